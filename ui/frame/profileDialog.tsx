// The first run's choice of profile.
import { useState } from "react";
import { messageText } from "./i18n";
import { Icon } from "./icons";
import { Dialog } from "./controls";
import { getState, type Profile } from "./store";
import { applyProfile, applyStartMode } from "./profile";

export function ProfileDialog({ onDone }: { onDone: () => void }) {
  const [busy, setBusy] = useState(false);
  const choose = async (p: Profile) => {
    setBusy(true);
    const start = await applyProfile(p);
    applyStartMode(start, getState().ui.mode);
    onDone();
  };
  return (
    <Dialog title={messageText("onboarding.title")} onClose={() => {}} escapeDisabled className="nv-profile-dialog">
      <p className="nv-dialog-text">{messageText("onboarding.text")}</p>
      <div className="nv-profile-choices" role="group" aria-label={messageText("onboarding.choices")}>
        {(["guiado", "desenvolvedor"] as Profile[]).map((p) => (
          <button key={p} type="button" className="nv-profile-choice" aria-disabled={busy ? true : undefined} onClick={() => !busy && void choose(p)}>
            <span className="nv-profile-icon">
              <Icon name={p === "guiado" ? "sparkle" : "code"} size={18} />
            </span>
            <span className="nv-profile-name">{messageText(`profile.${p}`)}</span>
            <span className="nv-profile-hint">{messageText(`profile.${p}.hint`)}</span>
          </button>
        ))}
      </div>
    </Dialog>
  );
}
