// The reply field of a live or resumable session, and the status line with the stop button.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { m } from "../frame/i18n";
import { getState, setSlice, useAppState, type Tab } from "../frame/store";
import { endOrCancel, isIdle, isResumable, resumeAfterEnd, sendUserMessage, summaryStatus, tabSummaries, effectiveCommand, type SessionState } from "./session";
import { newestEntry } from "../core/firstUser";
import { intentLabel } from "./labels";
import { listenAdjustmentRequests } from "./adjustments";
import { AttachButton, AttachmentTray, liveAttachmentsId, useAttachments } from "./AttachmentTray";

const MAX_LINES = 6;

/**
 * Whether the reply field belongs under this session. A started session keeps it from its
 * first turn on: a message typed while the engine works waits in the session's queue, and
 * a composer without its field would leave the user nothing to type into.
 */
export function replyShown(s: SessionState, _tab: Tab | undefined): boolean {
  if (s.resuming !== null) return true;
  if (s.active) return true;
  return isResumable(s);
}

// "Pedir ajustes" in the log only brings the caret to the end of the reply.
const focusListeners = new Set<() => void>();
export function focusReply(): void {
  for (const fn of Array.from(focusListeners)) fn();
}

function grow(el: HTMLTextAreaElement) {
  el.style.height = "auto";
  const cs = getComputedStyle(el);
  const line = parseFloat(cs.lineHeight) || parseFloat(cs.fontSize) * 1.4 || 18;
  const extra = (parseFloat(cs.paddingTop) || 0) + (parseFloat(cs.paddingBottom) || 0) + (parseFloat(cs.borderTopWidth) || 0) + (parseFloat(cs.borderBottomWidth) || 0);
  const max = line * MAX_LINES + extra;
  const want = el.scrollHeight + (parseFloat(cs.borderTopWidth) || 0) + (parseFloat(cs.borderBottomWidth) || 0);
  el.style.height = `${Math.min(want, max)}px`;
  el.style.overflowY = want > max ? "auto" : "hidden";
}

export interface ReplyComposer {
  field: ReactNode;
  /** the attach button of the controls row */
  attach: ReactNode;
  send: () => void;
  /** why "Enviar" cannot send now (an empty text for a blank field), or null */
  reason: string | null;
}

export function useReplyComposer(s: SessionState): ReplyComposer {
  const [text, setText] = useState("");
  const ref = useRef<HTMLTextAreaElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const attachments = useAttachments(box, liveAttachmentsId());
  const attached = attachments.items.length > 0;
  const inbox = s.composerInbox as string[];
  const resuming = s.resuming !== null;
  const resumable = isResumable(s);
  const usable = !resuming && (s.active || resumable);

  useEffect(() => {
    if (inbox.length === 0) return;
    const back = inbox.join("\n\n");
    setText((t) => (t.trim() ? `${t.replace(/\s+$/, "")}\n\n${back}` : back));
    setSlice("session", { composerInbox: [] });
  }, [inbox]);

  useLayoutEffect(() => {
    if (ref.current) grow(ref.current);
  }, [text]);

  const wasUsable = useRef(false);
  useEffect(() => {
    if (usable && !wasUsable.current && (isIdle(s) || resumable)) ref.current?.focus();
    wasUsable.current = usable;
  });

  useEffect(() => {
    const fn = () => {
      const el = ref.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(el.value.length, el.value.length);
    };
    focusListeners.add(fn);
    return () => {
      focusListeners.delete(fn);
    };
  }, []);

  useEffect(
    () =>
      listenAdjustmentRequests(() => {
        const el = ref.current;
        if (!el) return;
        el.focus();
        el.setSelectionRange(el.value.length, el.value.length);
      }),
    [],
  );

  const reason = resuming ? m("chat.reply.resuming") : (text.trim() === "" && !attached) || !usable ? "" : null;
  const send = () => {
    if (reason !== null) return;
    const body = attachments.section(text.replace(/\n$/, ""));
    const id = attached ? attachments.id : undefined;
    if (resumable) {
      // the text travels with the resume and comes back to the field if it fails
      setText("");
      void resumeAfterEnd(body, id).then((ok) => ok && attachments.clear());
      return;
    }
    if (!s.appSessionId) return;
    void sendUserMessage(s.appSessionId, body, id).then((ok) => {
      if (ok) {
        setText((t) => (t === text ? "" : t));
        attachments.clear();
      }
    });
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    }
  };
  const field = (
    <div ref={box} className="nv-reply-box">
      <textarea
        ref={ref}
        className="nv-reply-field"
        rows={1}
        value={text}
        disabled={resuming}
        aria-label={m("chat.reply.field")}
        placeholder={m("chat.reply.field")}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKey}
        onPaste={attachments.onPaste}
      />
      <AttachmentTray a={attachments} />
      {resuming && <div className="nv-chat-hint">{m("chat.reply.resuming")}</div>}
    </div>
  );
  return { field, attach: <AttachButton a={attachments} />, send, reason };
}

/** "IA trabalhando…" and the others, the intent and the model, and "Parar" while live. */
export function StatusLine({ s }: { s: SessionState }) {
  const tabs = useAppState((st) => st.tabs);
  const summary = tabSummaries({ tabs, session: s }).find((t) => t.tabId === tabs.activeId);
  const [stopped, setStopped] = useState(false);
  // The live log's newest entry, read only while the button waits: `s` may be a steady copy,
  // and a log at its cap keeps its length as it moves on.
  const newest = useAppState((st) => (stopped ? newestEntry(st.session.events) : null));
  const [newestAtStop, setNewestAtStop] = useState<unknown>(null);
  useEffect(() => {
    setStopped(false);
  }, [s.appSessionId, s.busy, s.asks.length, s.permissions.length, s.active]);
  useEffect(() => {
    if (stopped && newest !== newestAtStop) setStopped(false);
  }, [stopped, newest, newestAtStop]);
  const status = summary ? summaryStatus(summary) : null;
  const tasks = s.tasks as { task_id?: string; description?: string }[];
  const working = s.starting || status === "running";
  const text = working
    ? tasks.length
      ? m("chat.composer.workingTasks", { count: tasks.length })
      : m("chat.composer.working")
    : status === "done"
      ? m("chat.composer.done")
      : status === "error"
        ? m("chat.composer.doneError")
        : status === "stopped"
          ? m("chat.composer.stopped")
          : m("chat.composer.waiting");
  const command = summary ? effectiveCommand(summary) : s.command;
  return (
    <div className="nv-chat-statusline" role="status">
      <span className={`nv-chat-dot is-${working ? "running" : (status ?? "waiting")}`} />
      <span title={working && tasks.length ? tasks.map((t) => t.description || t.task_id).join("\n") : undefined}>{text}</span>
      {command && <span className="nv-chat-tag">{intentLabel(command)}</span>}
      {s.model && (
        <span data-free-text title={s.model}>
          {s.model}
        </span>
      )}
      {s.active && (
        <button
          className="nv-btn is-small"
          disabled={stopped}
          onClick={() => {
            setNewestAtStop(newestEntry(getState().session.events));
            setStopped(true);
            void endOrCancel();
          }}
        >
          {m("chat.composer.stop")}
        </button>
      )}
    </div>
  );
}
