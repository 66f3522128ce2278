// The composer with its engine and model choices, queue and start reasons.
import { useState } from "react";
import { m } from "../frame/i18n";
import { setSlice, useAppState } from "../frame/store";
import { changeSessionModel, inProgress, isResumable, modelLockReason, sessionStartBlocker, startFromComposer, type SessionState } from "./session";
import { replyShown, StatusLine, useReplyComposer } from "./ReplyComposer";
import { SESSION_ENGINES, type SessionEngine } from "../core/engineItems";
import { engineUnusableReason } from "../core/engineChoice";
import { lazyView } from "../frame/slots";
import { ChoiceMenu } from "./ChoiceMenu";
import { intentLabel } from "./labels";
import { ConversationOptions, StartComposer } from "./StartComposer";

// The engines' model control (search, "não verificado", the list's failure) and the models
// that left the engine's list; their code and texts come after the first view.
const EngineModelSelect = lazyView(() => import("../core/ModelSelect").then((x) => x.ModelSelect));
const EngineModelWarnings = lazyView(() => import("../core/ModelSelect").then((x) => x.ModelWarnings));
const EngineModelNotes = lazyView(() => import("../core/ModelSelect").then((x) => x.ModelNotes));

/** The engine the model control speaks of: the live session's, else the one chosen for the next. */
function useModelEngine(s: SessionState): SessionEngine {
  const engine = (useAppState((st) => st.ui.sessionEngine) ?? "claude") as SessionEngine;
  return s.active ? ((s.engine as SessionEngine) ?? engine) : engine;
}

function ModelSelect({ s }: { s: SessionState }) {
  const live = useModelEngine(s);
  const slot = useAppState((st) => st.models[live]);
  const next = useAppState((st) => st.ui.nextSessionModels[live]);
  const value = s.active ? s.selectedModel : (next ?? slot.defaultModel ?? null);
  return <EngineModelSelect engine={live} label={m("chat.composer.model")} value={value ?? null} lockReason={modelLockReason(s)} notes="apart" onPick={(v) => void changeSessionModel(v)} />;
}

/** Under the controls, so that the row keeps its buttons whole: the model list's loading or failure, and the models that left it. */
function ModelWarnings({ s }: { s: SessionState }) {
  const live = useModelEngine(s);
  const slot = useAppState((st) => st.models[live]);
  const noted = slot.status === "loading" || (slot.status === "error" && !!slot.reason);
  return (
    <>
      {noted && <EngineModelNotes engine={live} />}
      {slot.warnings.length > 0 && <EngineModelWarnings engine={live} />}
    </>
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
  const tab = useAppState((st) => st.tabs.items.find((t) => t.id === st.tabs.activeId));
  const hasState = !!s.appSessionId || s.active;
  const startMode = !hasState || (s.starting && !s.resuming);
  const replyMode = !startMode && replyShown(s, tab);
  const reply = useReplyComposer(s);
  const blocker = useAppState((st) => sessionStartBlocker(st, "chat"));
  const readOnly = !!s.result && !isResumable(s) && !s.resuming;
  const startReason = blocker ?? (text.trim() === "" ? m("chat.composer.firstEmpty") : null);
  const reason = startMode ? startReason : replyMode ? reply.reason : "";
  const send = async () => {
    if (startMode) {
      if (startReason !== null) return;
      if (await startFromComposer("chat", { args: text })) setText("");
      return;
    }
    reply.send();
  };
  return (
    <div className="nv-chat-composer">
      {hasState && <StatusLine s={s} />}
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
          {replyMode && reply.field}
          <div className="nv-chat-controls">
            {replyMode && reply.attach}
            <EngineSelect s={s} />
            <ModelSelect s={s} />
            <ConversationOptions />
            <span className="nv-grow" />
            <button className="nv-btn is-primary" disabled={reason !== null} title={reason || undefined} onClick={() => void send()}>
              {m("chat.composer.send")}
            </button>
          </div>
        </div>
      )}
      {(startMode || !readOnly) && <ModelWarnings s={s} />}
    </div>
  );
}
