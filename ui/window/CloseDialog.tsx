// The answer to a close the backend held back: the window's runs and sessions, and the
// choice between keeping them or cancelling them and closing.
import { useEffect, useRef, useState } from "react";
import { errorText, invokeCommand, listenEvent, type Unlisten } from "../frame/api";
import { Dialog } from "../frame/controls";
import { messageText } from "../frame/i18n";
import { describeActiveWork } from "../core/activeWork";

interface Active {
  kind: string;
  label: string;
}

/** The active list of a "app://close-requested" payload; anything else is an empty list. */
export function activeOf(payload: unknown): Active[] {
  const list = payload && typeof payload === "object" ? (payload as { active?: unknown }).active : undefined;
  if (!Array.isArray(list)) return [];
  return list.map((e) => {
    const o = (e && typeof e === "object" ? e : {}) as { kind?: unknown; label?: unknown };
    return { kind: String(o.kind ?? ""), label: String(o.label ?? "") };
  });
}

const KIND_KEYS: Record<string, string> = { run: "close.kind.run", "sessão": "close.kind.session" };
const kindWord = (kind: string) => (KIND_KEYS[kind] ? messageText(KIND_KEYS[kind]) : kind);

export function CloseDialog() {
  const [request, setRequest] = useState<{ active: Active[] } | null>(null);
  const [closing, setClosing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let stop: Unlisten | null = null;
    let gone = false;
    void listenEvent("app://close-requested", (p) => {
      setRequest({ active: activeOf(p) });
      setClosing(false);
      setError(null);
    }).then((un) => {
      // Unmounted before the listening was set up: end it as soon as it exists.
      if (gone) un();
      else stop = un;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  if (!request) return null;
  const cancel = () => {
    if (closing) return;
    invokeCommand("app_close_cancel").catch(() => {});
    setRequest(null);
  };
  const confirm = async () => {
    setClosing(true);
    setError(null);
    try {
      await invokeCommand("app_close_confirm");
    } catch (e) {
      setClosing(false);
      setError(messageText("close.failed", { message: errorText(e) }));
    }
  };
  return (
    <Dialog
      title={messageText("close.title")}
      titleId="close-confirm-title"
      onClose={cancel}
      escapeDisabled={closing}
      initialFocus={cancelRef}
      footer={
        <>
          <button type="button" className="nv-btn nv-btn-ghost" ref={cancelRef} disabled={closing} onClick={cancel}>
            {messageText("close.cancel")}
          </button>
          <button type="button" className="nv-btn nv-btn-danger-outline" disabled={closing} onClick={() => void confirm()}>
            {messageText(closing ? "close.closing" : "close.confirm")}
          </button>
        </>
      }
    >
      <p>{messageText(request.active.some((a) => a.kind === "run") ? "close.text" : "close.text.sessions")}</p>
      <ul className="nv-close-list" aria-label={messageText("close.list")}>
        {request.active.map((a, i) => {
          // The work in the user's words; two conversations of one folder are told apart by order.
          const nth = request.active.slice(0, i).filter((b) => b.label === a.label).length;
          return (
            <li key={`${a.kind}:${i}`} data-kind={a.kind} data-free-text="">
              <span className="text-3">{kindWord(a.kind)}</span>: {describeActiveWork(a.label, nth) ?? a.label}
            </li>
          );
        })}
      </ul>
      {error && (
        <div role="alert" className="nv-close-error" data-free-text="">
          {error}
        </div>
      )}
    </Dialog>
  );
}
