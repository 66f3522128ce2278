// The settings sections "Notificações" and "Sobre e ajuda", drawn only on the settings
// screen, so their code stays out of the first view's.
import { useEffect, useState } from "react";
import { appVersion, errorText, invoke } from "../frame/api";
import { Button, Card, LinkButton, Switch } from "../frame/controls";
import { Logo } from "../frame/icons";
import { messageText as m } from "../frame/i18n";
import { LINKS } from "../frame/links";
import { useAppState } from "../frame/store";
import { clearPopupNotice, toggleMuted, togglePopup, toggleSound } from "../core/notificationCenter";

export function NotificationsSection() {
  const n = useAppState((s) => s.notifications);
  useEffect(() => () => clearPopupNotice(), []);
  const reason = n.muted ? m("settings.notifications.mutedReason") : null;
  return (
    <div className="nv-settings-section">
      <h2 className="nv-settings-title">{m("settings.section.notifications")}</h2>
      <p className="nv-settings-intro">{m("settings.notifications.subtitle")}</p>
      <Card className="nv-settings-card">
        <Switch checked={n.muted} label={m("settings.notifications.muted")} onChange={() => void toggleMuted()} />
        <Switch checked={n.sound} label={m("settings.notifications.sound")} hint={reason ?? undefined} reason={reason} onChange={() => void toggleSound()} />
        <Switch checked={n.popup} label={m("settings.notifications.popup")} hint={reason ?? undefined} reason={reason} onChange={() => void togglePopup()} />
        {n.popupNotice && (
          <div className="nv-settings-alert" role="alert">
            {m("settings.notifications.popupDenied")}
          </div>
        )}
      </Card>
    </div>
  );
}

interface LauncherStatus {
  installed: boolean;
  path: string;
  installable: boolean;
  hint: string;
}
const isLauncher = (v: unknown): v is LauncherStatus =>
  !!v && typeof v === "object" && typeof (v as LauncherStatus).installed === "boolean" && typeof (v as LauncherStatus).path === "string";

function LauncherBlock() {
  const [status, setStatus] = useState<LauncherStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    invoke("norvane_installed").then(
      (s) => alive && isLauncher(s) && setStatus(s),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  const change = async () => {
    if (!status) return;
    setBusy(true);
    setError(null);
    try {
      const s = await invoke(status.installed ? "norvane_remove" : "norvane_install");
      if (isLauncher(s)) setStatus(s);
    } catch (e) {
      setError(m("about.norvane.error", { message: errorText(e) }));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="nv-about-entry">
      <div className="nv-about-head">{m("about.norvane")}</div>
      <div>{!status ? m("about.loading") : status.installed ? m("about.norvane.installed", { path: status.path }) : m("about.norvane.notInstalled")}</div>
      {status?.installable && (
        <Button size="sm" reason={busy ? m("about.norvane.busy") : null} onClick={() => void change()}>
          {m(status.installed ? "about.norvane.remove" : "about.norvane.install")}
        </Button>
      )}
      {status && !status.installable && (
        <>
          <div>{m("about.norvane.linux", { path: status.path })}</div>
          <pre className="nv-about-alias">{m("about.norvane.alias")}</pre>
        </>
      )}
      {error && (
        <div className="nv-settings-alert" role="alert">
          {error}
        </div>
      )}
      <div className="nv-field-hint">{m("about.norvane.hint")}</div>
    </div>
  );
}

export function AboutSection() {
  const [version, setVersion] = useState<string | null | undefined>(undefined);
  const [harness, setHarness] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let alive = true;
    appVersion().then(
      (v) => alive && setVersion(typeof v === "string" && v !== "" ? v : null),
      () => alive && setVersion(null),
    );
    invoke<{ version?: unknown } | null>("harness_info").then(
      (i) => alive && setHarness(i && typeof i.version === "string" ? i.version : null),
      () => alive && setHarness(null),
    );
    return () => {
      alive = false;
    };
  }, []);
  return (
    <div className="nv-settings-section">
      <h2 className="nv-settings-title">{m("about.title")}</h2>
      <Card className="nv-settings-card nv-about-brand">
        <span role="img" aria-label={m("about.logo")} className="nv-about-logo">
          <Logo size={96} />
        </span>
        <p>{m("about.tagline")}</p>
      </Card>
      <Card className="nv-settings-card">
        <h3 className="nv-about-cardtitle">{m("about.details")}</h3>
        <div className="nv-about-entry">
          <div className="nv-about-head">{m("about.version")}</div>
          <code data-free-text="">{version === undefined ? m("about.loading") : `Norvane ${version ?? "—"}`}</code>
        </div>
        <div className="nv-about-entry">
          <div className="nv-about-head">{m("about.harness")}</div>
          <div data-free-text="">
            {harness === undefined ? m("about.loading") : harness === null ? m("about.harness.unknown") : m("about.harness.version", { version: harness })}
          </div>
          <div className="nv-field-hint">{m("about.harness.hint")}</div>
        </div>
        <div className="nv-about-entry">
          <div className="nv-about-head">{m("about.documentation")}</div>
          <LinkButton url={LINKS.documentation}>{m("about.documentation.open")}</LinkButton>
        </div>
        <LauncherBlock />
      </Card>
    </div>
  );
}
