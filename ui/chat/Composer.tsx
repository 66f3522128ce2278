// The composer with its engine and model choices, queue and start reasons.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { m } from "../frame/i18n";
import { setSlice, useAppState } from "../frame/store";
import { changeSessionModel, endOrCancel, inProgress, modelLockReason, sendUserMessage, sessionStartBlocker, startFromComposer, type SessionState } from "./session";
import { SESSION_ENGINES, engineUnusableReason, useEngineModels, type SessionEngine } from "../engines/engines";
import { ChoiceMenu } from "./ChoiceMenu";
import { intentLabel, tabStatus } from "./labels";
import { ConversationOptions, StartComposer } from "./StartComposer";
import { listenAdjustmentRequests } from "./SessionLog";



function ModelSelect({ s }: { s: SessionState }) {
  const engine = (useAppState((st) => st.ui.sessionEngine) ?? "claude") as SessionEngine;
  const live = s.active ? ((s.engine as SessionEngine) ?? engine) : engine;
  const slot = useAppState((st) => st.models[live]);
  const next = useAppState((st) => st.ui.nextSessionModels[live]);
  useEffect(() => useEngineModels(live), [live]);
  const value = s.active ? s.selectedModel : (next ?? slot.defaultModel ?? null);
  const lock = modelLockReason(s) ?? engineUnusableReason(live);
  const models = (slot.status === "ok" ? slot.models : []) as { id: string; label?: string }[];
  const options = value && !models.some((x) => x.id === value) ? [{ id: value, label: value }, ...models] : models;
  return (
    <ChoiceMenu
        label={m("chat.composer.model")}
        value={value ?? ""}
        disabled={!!lock}
        title={lock ?? (slot.status === "loading" ? m("chat.model.loading") : undefined)}
        choices={[{ value: "", label: m("chat.model.default") }, ...options.map((o) => ({ value: o.id, label: o.label ?? o.id }))]}
        onChoose={(v) => void changeSessionModel(v || null)}
      />
  );
}

function EngineSelect({ s }: { s: SessionState }) {
  const engine = useAppState((st) => st.ui.sessionEngine) ?? "claude";
  useAppState((st) => st.engines.items);
  const locked = inProgress(s);
  return (
    <ChoiceMenu
      label={m("chat.composer.engine")}
      value={engine}
      disabled={locked}
      title={locked ? m("chat.composer.engineLocked", { command: intentLabel(s.command) }) : undefined}
      choices={SESSION_ENGINES.map((e) => {
        const reason = engineUnusableReason(e);
        return { value: e, label: reason ? `${e} — ${reason}` : e, disabled: !!reason };
      })}
      onChoose={(v) => setSlice("ui", { sessionEngine: v })}
    />
  );
}

export function Composer({ s }: { s: SessionState }) {
  const [text, setText] = useState("");
  const [stopped, setStopped] = useState(false);
  const startMode = !s.appSessionId || (s.starting && !s.resuming);
  const blocker = useAppState((st) => sessionStartBlocker(st, "chat"));
  const inbox = s.composerInbox as string[];
  const taken = useRef(0);
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(
    () =>
      listenAdjustmentRequests(() => {
        const el = field.current;
        if (!el) return;
        el.focus();
        el.setSelectionRange(el.value.length, el.value.length);
      }),
    [],
  );
  useEffect(() => {
    if (inbox.length > taken.current) {
      const back = inbox.slice(taken.current).join("\n\n");
      setText((t) => (t.trim() ? `${t.replace(/\s+$/, "")}\n\n${back}` : back));
    }
    taken.current = inbox.length;
  }, [inbox]);
  useEffect(() => {
    setStopped(false);
  }, [s.appSessionId, s.events.length, s.busy, s.asks.length, s.permissions.length, s.active]);
  const readOnly = !!s.result;
  const reason = startMode ? (blocker ?? (text.trim() === "" ? m("chat.composer.firstEmpty") : null)) : text.trim() === "" || !s.active ? "" : null;
  const send = async () => {
    if (reason !== null) return;
    const ok = startMode ? await startFromComposer("chat", { args: text }) : await sendUserMessage(s.appSessionId!, text);
    if (ok) setText("");
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };
  const status = tabStatus(s);
  const tasks = s.tasks as { task_id?: string; description?: string }[];
  const statusText =
    status === "running"
      ? tasks.length
        ? m("chat.composer.workingTasks", { count: tasks.length })
        : m("chat.composer.working")
      : status === "waiting"
        ? m("chat.composer.waiting")
        : status === "done"
          ? m("chat.composer.done")
          : status === "error"
            ? m("chat.composer.doneError")
            : null;
  return (
    <div className="nv-chat-composer">
      {statusText && (
        <div className="nv-chat-statusline">
          <span className={`nv-chat-dot is-${status}`} />
          <span title={tasks.map((t) => t.description || t.task_id).join("\n") || undefined}>{statusText}</span>
          {s.active && (
            <button
              className="nv-btn is-small"
              disabled={stopped}
              onClick={() => {
                setStopped(true);
                void endOrCancel();
              }}
            >
              {m("chat.composer.stop")}
            </button>
          )}
        </div>
      )}
      {startMode ? (
        <StartComposer
          s={s}
          selectors={
            <>
              <EngineSelect s={s} />
              <ModelSelect s={s} />
            </>
          }
        />
      ) : !readOnly && (
        <div className="nv-chat-field">
          <textarea
            ref={field}
            rows={startMode ? 2 : 3}
            value={text}
            aria-label={startMode ? m("chat.composer.first") : m("chat.composer.reply")}
            placeholder={startMode ? m("chat.composer.firstPlaceholder") : m("chat.composer.replyPlaceholder")}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={onKey}
          />
          <div className="nv-chat-controls">
            <EngineSelect s={s} />
            <ModelSelect s={s} />
            <ConversationOptions />
            <span className="nv-grow" />
            <button className="nv-btn is-primary" disabled={reason !== null} title={reason || undefined} onClick={() => void send()}>
              {m("chat.composer.send")}
            </button>
          </div>
          {startMode && reason && <div className="nv-chat-hint">{reason}</div>}
        </div>
      )}
    </div>
  );
}
