// The settings screen with its sections, and the appearance section the frame keeps itself.
import { prefSet } from "./api";
import { messageText } from "./i18n";
import { EmptyState, IconButton, SegmentedControl, Switch } from "./controls";
import { openScreen } from "./navigation";
import { setSlice, useAppState, type Profile } from "./store";
import { Slot } from "./workbench";
import { applyProfile } from "./profile";

export const SETTINGS_SECTIONS = ["engines", "notifications", "appearance", "integrations", "budget", "updates", "about"] as const;

function AppearanceSection() {
  const ui = useAppState((s) => s.ui);
  const profile = ui.profile;
  const startMode = ui.startMode ?? "inicio";
  return (
    <div className="nv-settings-section">
      <h2 className="nv-settings-title">{messageText("settings.section.appearance")}</h2>
      <p className="nv-settings-intro">{messageText("settings.appearance.intro")}</p>
      <div className="nv-card rounded-card nv-settings-card">
        <div className="nv-field">
          <div className="nv-field-label">{messageText("settings.appearance.profile")}</div>
          <SegmentedControl<Profile>
            flavour="radio"
            label={messageText("settings.appearance.profile")}
            value={profile}
            onChange={(p) => void applyProfile(p)}
            items={(["guiado", "desenvolvedor"] as Profile[]).map((p) => ({ value: p, label: messageText(`profile.${p}`), title: messageText(`profile.${p}.hint`) }))}
          />
          <div className="nv-field-hint">{messageText("settings.appearance.profileHint")}</div>
        </div>
        <div className="nv-field">
          <div className="nv-field-label">{messageText("settings.appearance.startMode")}</div>
          <SegmentedControl<"inicio" | "codigo">
            flavour="radio"
            label={messageText("settings.appearance.startMode")}
            value={startMode}
            onChange={(m) => {
              setSlice("ui", { startMode: m });
              void prefSet("ui.startMode", m);
            }}
            items={[
              { value: "inicio", label: messageText("mode.inicio") },
              { value: "codigo", label: messageText("mode.codigo") },
            ]}
          />
          <div className="nv-field-hint">{messageText("settings.appearance.startModeHint")}</div>
        </div>
        <Switch
          checked={ui.technicalDetails}
          label={messageText("settings.appearance.technical")}
          hint={messageText("settings.appearance.technicalHint")}
          onChange={(v) => {
            setSlice("ui", { technicalDetails: v });
            void prefSet("ui.technicalDetails", v);
          }}
        />
        <Switch
          checked={!ui.hideToolCommands}
          label={messageText("settings.appearance.toolCommands")}
          hint={messageText("settings.appearance.toolCommandsHint")}
          onChange={(v) => {
            setSlice("ui", { hideToolCommands: !v });
            void prefSet("ui.hideToolCommands", !v);
          }}
        />
      </div>
    </div>
  );
}

export function SettingsScreen() {
  const section = useAppState((s) => s.ui.settingsSection);
  return (
    <div className="nv-settings">
      <div className="nv-settings-nav">
        <div className="nv-settings-head">
          <h1>{messageText("settings.title")}</h1>
          <IconButton icon="close" label={messageText("settings.close")} onClick={() => openScreen("project")} />
        </div>
        <SegmentedControl
          flavour="navigation"
          className="nv-settings-sections"
          label={messageText("settings.sections")}
          value={section}
          onChange={(s) => setSlice("ui", { settingsSection: s })}
          items={SETTINGS_SECTIONS.map((s) => ({ value: s, label: messageText(`settings.section.${s}`) }))}
        />
      </div>
      <div className="nv-settings-content">
        {section === "appearance" ? (
          <AppearanceSection />
        ) : (
          <Slot
            name={`settings.${section}`}
            fallback={
              <div className="nv-settings-section">
                <h2 className="nv-settings-title">{messageText(`settings.section.${section}`)}</h2>
                <EmptyState icon="settings" text={messageText("settings.notAvailable")} />
              </div>
            }
          />
        )}
      </div>
    </div>
  );
}
