// The status bar along the window's foot, with the failed core requests it counts.
import { useState } from "react";
import { messageText, messageTextPlural } from "./i18n";
import { Button, Dialog, cx } from "./controls";
import { setSlice, useAppState } from "./store";
import { Slot } from "./workbench";
import { runView } from "./topBar";

export function StatusBar() {
  const technical = useAppState((s) => s.ui.technicalDetails);
  const mode = useAppState((s) => s.ui.mode);
  const hasGit = useAppState((s) => !!s.project.current?.hasGit);
  const run = useAppState((s) => s.run);
  const rv = runView(run);
  const detailed = technical || mode === "codigo";
  let runText = messageText("statusbar.run.none");
  if (rv.active) {
    runText = rv.waiting
      ? messageText("statusbar.run.waiting")
      : messageText(technical ? "statusbar.run.activeTech" : "statusbar.run.active", { phase: rv.phase, cycle: rv.cycle, max: rv.max });
  }
  return (
    <footer className="nv-statusbar" aria-label={messageText("statusbar.label")}>
      {hasGit && <Slot name="statusbar.git" props={{ detailed }} fallback={null} />}
      <Slot name="statusbar.engines" props={{ detailed }} fallback={null} />
      <Slot name="statusbar.card" fallback={null} />
      <span className="grow" />
      <Slot name="statusbar.board" fallback={null} />
      <CoreErrors />
      <span className={cx("nv-status-item", rv.active && technical && "font-mono")}>
        {rv.active && <span className="nv-dot nv-dot-accent" aria-hidden="true" />}
        {runText}
      </span>
    </footer>
  );
}

/** Failed core requests and history writes: a count in the status bar that opens the list. */
function CoreErrors() {
  const errors = useAppState((s) => s.core.errors);
  const [open, setOpen] = useState(false);
  if (errors.length === 0) return null;
  return (
    <>
      <button type="button" className="nv-status-item nv-status-btn nv-status-errors" title={messageText("statusbar.errors.title")} onClick={() => setOpen(true)}>
        <span className="nv-dot nv-dot-danger" aria-hidden="true" />
        {messageTextPlural("statusbar.errors", errors.length)}
      </button>
      {open && (
        <Dialog
          title={messageText("errors.dialog.title")}
          onClose={() => setOpen(false)}
          footer={
            <>
              <Button
                variant="ghost"
                onClick={() => {
                  setSlice("core", { errors: [] });
                  setOpen(false);
                }}
              >
                {messageText("errors.dialog.clear")}
              </Button>
              <Button variant="secondary" onClick={() => setOpen(false)}>
                {messageText("errors.dialog.close")}
              </Button>
            </>
          }
        >
          <p>{messageText("errors.dialog.intro")}</p>
          <ul className="nv-error-list" aria-label={messageText("errors.dialog.title")}>
            {[...errors].reverse().map((e, i) => (
              <li key={errors.length - i} className="nv-error-item" data-free-text="">
                <span className="nv-error-context font-mono">{e.context}</span>: {e.message}
              </li>
            ))}
          </ul>
        </Dialog>
      )}
    </>
  );
}
