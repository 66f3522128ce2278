// The reconnect prompt (shown wherever a write was refused for lack of permission), the
// token form it shares with the connection views, the automation's banner notices and the
// Trello items of the status bar.
import { useState, type FormEvent } from "react";
import { Button, Callout } from "../frame/controls";
import { messageText as m } from "../frame/i18n";
import { openHome } from "../frame/navigation";
import { useAppState } from "../frame/store";
import { moveFailedText } from "../core/notificationCenter";
import { dismissAutomationWarning, eventListName, retryAutomationMove, type Warning } from "./automation";
import { boardSummary, clearActiveCard, connectToken, startAuthorization, type ActiveCard, type BoardSnapshot } from "../core/trelloState";

/** The token field and its button; submitting empties the field and checks the token. */
export function TokenForm({ hint, submitVariant = "secondary" }: { hint?: boolean; submitVariant?: "primary" | "secondary" }) {
  const [token, setToken] = useState("");
  const connecting = useAppState((s) => s.trello.connecting);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (token.trim() === "" || connecting) return;
    const t = token;
    setToken("");
    void connectToken(t);
  };
  return (
    <form className="nv-trello-token" onSubmit={submit}>
      {hint && <p className="nv-trello-hint">{m("trello.token.hint")}</p>}
      <label className="nv-trello-field">
        <span className="nv-field-label">{m("trello.token.label")}</span>
        <input
          className="nv-input"
          type="password"
          autoComplete="off"
          spellCheck={false}
          placeholder={m("trello.token.placeholder")}
          value={token}
          onChange={(e) => setToken(e.target.value)}
        />
      </label>
      <Button type="submit" variant={submitVariant} reason={token.trim() === "" || connecting ? m("trello.token.submit") : null}>
        {m("trello.token.submit")}
      </Button>
    </form>
  );
}

export function ReconnectPrompt() {
  const needed = useAppState((s) => s.trelloAutomation.writePermissionRequired);
  const tokenInput = useAppState((s) => s.trello.tokenInput);
  if (!needed) return null;
  return (
    <Callout
      tone="warning"
      title={m("trello.reconnect.title")}
      actions={<Button size="sm" onClick={() => void startAuthorization()}>{m("trello.reconnect.button")}</Button>}
    >
      {tokenInput && <TokenForm />}
    </Callout>
  );
}

function WarningNotice({ warning }: { warning: Warning }) {
  const [busy, setBusy] = useState(false);
  const list = eventListName(warning.listName, warning.listId);
  return (
    <Callout
      tone="warning"
      title={m("center.trello.failed", { list })}
      actions={
        <>
          <Button
            size="sm"
            aria-busy={busy || undefined}
            reason={busy ? m("trello.warning.retry") : null}
            onClick={() => {
              setBusy(true);
              void retryAutomationMove(warning).finally(() => setBusy(false));
            }}
          >
            {m("trello.warning.retry")}
          </Button>
          <Button size="sm" variant="ghost" onClick={() => dismissAutomationWarning(warning.listId)}>{m("trello.warning.close")}</Button>
        </>
      }
    >
      {moveFailedText(warning.error)}
    </Callout>
  );
}

/** The banner of the automation: the reconnect prompt alone while needed, else one notice per warning. */
export function AutomationBanner() {
  const project = useAppState((s) => s.project.current?.path ?? null);
  const needed = useAppState((s) => s.trelloAutomation.writePermissionRequired);
  const warnings = useAppState((s) => s.trelloAutomation.warnings) as Warning[];
  if (!project) return null;
  if (needed) return <ReconnectPrompt />;
  const mine = warnings.filter((w) => w.project === project);
  if (mine.length === 0) return null;
  return (
    <div className="nv-trello-notices">
      {mine.map((w) => <WarningNotice key={`${w.project}|${w.listId}`} warning={w} />)}
    </div>
  );
}

export function StatusCard() {
  const project = useAppState((s) => s.project.current?.path ?? null);
  const card = useAppState((s) => s.trelloAutomation.activeCard) as ActiveCard | null;
  const saved = useAppState((s) => s.trelloAutomation.savedBoardId);
  if (!project || !card) return null;
  return (
    <span className="nv-status-item nv-trello-status" role="group" aria-label={m("trello.status.group")}>
      <span data-free-text="">{m("trello.status.card", { name: card.name })}</span>
      {saved && saved !== card.boardId && <span className="text-3">{m("trello.status.otherBoard")}</span>}
      <button type="button" className="nv-status-btn" onClick={() => openHome("board")}>{m("trello.status.change")}</button>
      <button type="button" className="nv-status-btn" onClick={() => void clearActiveCard(project)}>{m("trello.status.end")}</button>
    </span>
  );
}

export function StatusBoard() {
  const board = useAppState((s) => s.trello.board) as BoardSnapshot | null;
  if (!board) return null;
  return <span className="nv-status-item">{boardSummary(board)}</span>;
}
