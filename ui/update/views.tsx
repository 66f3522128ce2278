// The update banner, the confirmation of an installation with active work, and the
// settings section "Atualizações" with its check dialog.
import { useEffect, useRef, useState } from "react";
import { appVersion } from "../frame/api";
import { Button, Card, Dialog, LinkButton } from "../frame/controls";
import { Icon } from "../frame/icons";
import { messageText as m } from "../frame/i18n";
import { LINKS } from "../frame/links";
import { useAppState } from "../frame/store";
import {
  cancelConfirm,
  checkWithBroadcast,
  classify,
  confirmInstall,
  dismiss,
  requestInstall,
  type ActiveProcess,
  type CheckOutcome,
  type UpdateInfo,
} from "./logic";
import "./update.css";

export function UpdateBanner() {
  const check = useAppState((s) => s.update.check) as UpdateInfo | null;
  const error = useAppState((s) => s.update.error);
  const installing = useAppState((s) => s.update.installing);
  if (check?.available) {
    return (
      <div className="nv-banner nv-banner-info nv-update-banner" role="region" aria-label={m("update.banner.label")}>
        <Icon name="info" size={16} />
        <div className="nv-update-body">
          <strong data-free-text="">{m("update.banner.title", { version: check.version ?? "—" })}</strong>
          {check.notes && (
            <span className="nv-update-notes" title={check.notes} data-free-text="">
              {check.notes}
            </span>
          )}
          {error && (
            <span className="nv-update-error" role="alert" data-free-text="">
              {error}
            </span>
          )}
        </div>
        <div className="nv-update-actions">
          {installing && <span className="nv-update-note">{m("update.banner.installing")}</span>}
          <button type="button" className="nv-btn nv-btn-primary nv-btn-sm" disabled={installing} onClick={() => void requestInstall()}>
            {m("update.banner.install")}
          </button>
          <button type="button" className="nv-btn nv-btn-ghost nv-btn-sm" disabled={installing} onClick={dismiss}>
            {m("update.banner.dismiss")}
          </button>
        </div>
      </div>
    );
  }
  if (!error) return null;
  return (
    <div className="nv-banner nv-banner-warning nv-update-banner" role="alert" aria-label={m("update.banner.label")}>
      <Icon name="warning" size={16} />
      <strong data-free-text="">{error}</strong>
    </div>
  );
}

const KIND_KEYS: Record<string, string> = { run: "update.confirm.kind.run", "sessão": "update.confirm.kind.session" };
const kindWord = (kind: string) => (KIND_KEYS[kind] ? m(KIND_KEYS[kind]) : kind);

export function UpdateConfirmDialog() {
  const confirm = useAppState((s) => s.update.confirm) as ActiveProcess[] | null;
  const confirming = useAppState((s) => s.update.confirming);
  const error = useAppState((s) => s.update.confirmError);
  const cancelRef = useRef<HTMLButtonElement>(null);
  if (!confirm) return null;
  return (
    <Dialog
      title={m("update.confirm.title")}
      onClose={cancelConfirm}
      escapeDisabled={confirming}
      initialFocus={cancelRef}
      footer={
        <>
          <button type="button" className="nv-btn nv-btn-ghost" ref={cancelRef} disabled={confirming} onClick={cancelConfirm}>
            {m("update.confirm.cancel")}
          </button>
          <button type="button" className="nv-btn nv-btn-primary" disabled={confirming} onClick={() => void confirmInstall()}>
            {m(confirming ? "update.confirm.going" : "update.confirm.go")}
          </button>
        </>
      }
    >
      <p>{m("update.confirm.text")}</p>
      <ul className="nv-update-list font-mono" aria-label={m("update.confirm.list")}>
        {confirm.map((p, i) => (
          <li key={`${p.kind}:${i}`} data-free-text="">
            {kindWord(p.kind)}: {p.label}
          </li>
        ))}
      </ul>
      {error && (
        <div role="alert" className="nv-update-confirm-error" data-free-text="">
          {error}
        </div>
      )}
    </Dialog>
  );
}

type DialogState = { kind: "searching" } | CheckOutcome;

/** The check dialog: a check with broadcast at every start; only the latest one counts. */
export function CheckDialog({ onClose }: { onClose: () => void }) {
  const [state, setState] = useState<DialogState>({ kind: "searching" });
  const [installed, setInstalled] = useState<string | null>(null);
  const seq = useRef(0);
  const open = useRef(true);
  const closeRef = useRef<HTMLButtonElement>(null);

  const start = () => {
    const mine = ++seq.current;
    setState({ kind: "searching" });
    void checkWithBroadcast().then((r) => {
      if (!open.current || mine !== seq.current) return;
      setState(r.ok ? classify(r.raw) : { kind: "error", reason: r.error });
    });
  };
  useEffect(() => {
    open.current = true;
    start();
    appVersion().then(
      (v) => open.current && setInstalled(typeof v === "string" && v !== "" ? v : null),
      () => undefined,
    );
    return () => {
      open.current = false;
    };
    // One check when the dialog opens; "Tentar de novo" starts the others.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    // A change of state while nothing has the focus gives it back to "Fechar".
    if (document.activeElement === null || document.activeElement === document.body) closeRef.current?.focus();
  }, [state]);

  return (
    <Dialog
      title={m("update.dialog.title")}
      onClose={onClose}
      initialFocus={closeRef}
      footer={
        <button type="button" className="nv-btn nv-btn-secondary" ref={closeRef} onClick={onClose}>
          {m("update.dialog.close")}
        </button>
      }
    >
      {state.kind === "searching" && (
        <div className="nv-update-status" role="status">
          <Icon name="refresh" size={16} className="nv-update-spin" />
          <span>{m("update.dialog.searching")}</span>
        </div>
      )}
      {state.kind === "upToDate" && <p role="status">{m("update.dialog.upToDate")}</p>}
      {state.kind === "available" && (
        <div>
          <dl className="nv-update-versions">
            <dt>{m("update.dialog.installed")}</dt>
            <dd className="font-mono" data-free-text="">
              {installed ?? "—"}
            </dd>
            <dt>{m("update.dialog.available")}</dt>
            <dd className="font-mono" data-free-text="">
              {state.version ?? "—"}
            </dd>
          </dl>
          <LinkButton url={LINKS.download} variant="primary">
            {m("update.dialog.download")}
          </LinkButton>
        </div>
      )}
      {state.kind === "error" && (
        <div>
          <div role="alert" className="nv-update-alert">
            {m("update.dialog.error")}
          </div>
          <p className="nv-update-reason" data-free-text="">
            {state.reason}
          </p>
          <Button onClick={start}>{m("update.dialog.retry")}</Button>
        </div>
      )}
    </Dialog>
  );
}

export function UpdatesSection() {
  const [open, setOpen] = useState(false);
  const buttonRef = useRef<HTMLButtonElement>(null);
  return (
    <div className="nv-settings-section">
      <h2 className="nv-settings-title">{m("settings.section.updates")}</h2>
      <p className="nv-settings-intro">{m("update.section.subtitle")}</p>
      <Card className="nv-settings-card nv-update-card">
        <Button variant="primary" buttonRef={buttonRef} onClick={() => setOpen(true)}>
          {m("update.section.check")}
        </Button>
      </Card>
      {open && (
        <CheckDialog
          onClose={() => {
            setOpen(false);
            buttonRef.current?.focus();
          }}
        />
      )}
    </div>
  );
}
