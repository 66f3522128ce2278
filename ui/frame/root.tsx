// The application root: it assembles the top bar, the banners, the workbench with its overlay
// screens, the status bar, the command palette and the first-run profile choice, and runs
// the start-up and the shortcuts.
import { useState } from "react";
import { messageText } from "./i18n";
import { EmptyState } from "./controls";
import { useAppState } from "./store";
import { Slot, Workbench } from "./workbench";
import { TopBar } from "./topBar";
import { BannerQueue } from "./banners";
import { StatusBar } from "./statusBar";
import { SettingsScreen } from "./settingsScreen";
import { Palette } from "./paletteView";
import { ProfileDialog } from "./profileDialog";
import { useStartup } from "./startup";
import { useShortcuts } from "./appShortcuts";

export function AppRoot() {
  const screen = useAppState((s) => s.screen);
  const [palette, setPalette] = useState(false);
  const [profileDialog, setProfileDialog] = useState(false);
  useStartup(setProfileDialog);
  useShortcuts(palette, setPalette);
  const overlay = screen !== "project";
  return (
    <div className="nv-app">
      <div className="nv-app-frame" inert={profileDialog ? true : undefined}>
        <TopBar onPalette={() => setPalette(true)} />
        <BannerQueue />
        <main className="nv-main" aria-label={messageText("layout.mainArea")}>
          <div className="nv-main-inner" inert={overlay ? true : undefined} aria-hidden={overlay ? true : undefined}>
            <Workbench />
          </div>
          {screen === "settings" && (
            <div className="nv-screen-overlay">
              <SettingsScreen />
            </div>
          )}
          {screen === "painel" && (
            <div className="nv-screen-overlay">
              <Slot name="painel" fallback={<EmptyState icon="chart" title={messageText("nav.painel")} text={messageText("area.notAvailable")} />} />
            </div>
          )}
        </main>
        <StatusBar />
        <Slot name="closeDialog" fallback={null} />
        <Slot name="notices" fallback={null} />
        <Slot name="updateDialog" fallback={null} />
      </div>
      {palette && <Palette onClose={() => setPalette(false)} />}
      {profileDialog && <ProfileDialog onDone={() => setProfileDialog(false)} />}
    </div>
  );
}
