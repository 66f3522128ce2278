// The composer of a tab without session: one form per intent, the AI guide's command
// options, the conversation options, and the texts other views prepare for the chat.
import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { m } from "../frame/i18n";
import { errorText, invoke, pickFile, prefSet } from "../frame/api";
import { availabilityLoadedFor, loadWorktreeAvailability } from "../core/worktrees";
import { Dialog, useOutsidePress } from "../frame/controls";
import { getState, setSlice, useAppState } from "../frame/store";
import { isFree, openFreeTab, startChat, startSession, type SessionState } from "./session";
import {
  AI_CONTEXT_ARTIFACTS,
  INTENTS,
  INTENT_TECHNICAL,
  aiContextPreview,
  aiContextReason,
  appendPrepared,
  composerIntent,
  defaultAiContextOptions,
  projectRelative,
  toggleArtifact,
  type AiContextMode,
  type AiContextOptions,
  type Intent,
} from "./intents";
import { intentLabel } from "./labels";
import { ChoiceMenu } from "./ChoiceMenu";
import { startBlocker } from "./Intents";
import { AttachButton, AttachmentTray, useAttachments } from "./AttachmentTray";
import "./intents.css";
import { newCardComposing, sendNewCardMessage } from "../core/trelloNewCard";

function draftText(v: unknown): string | null {
  if (typeof v === "string") return v;
  const t = (v as { text?: unknown } | null)?.text;
  return typeof t === "string" ? t : null;
}

/**
 * A prepared planning or chat text, or files prepared for a new chat, that arrive while the
 * active tab holds a session go to a free tab (a new one when possible); the start composer
 * there takes them.
 */
export function usePreparedTexts(): void {
  const planning = useAppState((s) => s.ui.planningDraft);
  const chat = useAppState((s) => s.ui.chatDraft);
  const files = useAppState((s) => s.ui.chatAttachments);
  const busy = useAppState((s) => !isFree(s.session));
  useEffect(() => {
    const chatFiles = files !== null && files !== undefined;
    const intent: Intent | null = draftText(planning) !== null ? "planning" : draftText(chat) !== null || chatFiles ? "chat" : null;
    if (!intent) return;
    if (busy && !openFreeTab()) return;
    if (getState().ui.commandScreen !== intent) setSlice("ui", { commandScreen: intent });
  }, [planning, chat, files, busy]);
}

/** Reads whether the project can work in a separate copy; a failed read means it cannot. */
export function useWorktreeAvailability(project: string | null): void {
  useEffect(() => {
    if (project && !availabilityLoadedFor(project)) void loadWorktreeAvailability(project);
  }, [project]);
}

function SmallSwitch({ label, checked, reason, onChange }: { label: string; checked: boolean; reason: string | null; onChange: (v: boolean) => void }) {
  const id = useId();
  return (
    <div className="nv-convopt">
      <div className="nv-convopt-text">
        <label htmlFor={id}>{label}</label>
        {reason && (
          <div className="nv-convopt-reason" data-free-text>
            {reason}
          </div>
        )}
      </div>
      <button
        id={id}
        type="button"
        role="switch"
        aria-checked={checked}
        aria-disabled={reason ? true : undefined}
        className={`nv-switch${checked ? " is-on" : ""}`}
        onClick={() => !reason && onChange(!checked)}
      >
        <span className="nv-switch-knob" />
      </button>
    </div>
  );
}

/** "Opções da conversa": the separate-copy switch and whether the AI's commands are shown. */
export function ConversationOptions() {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const project = useAppState((s) => s.project.current?.path ?? null);
  const availability = useAppState((s) => s.worktrees.availability) as { available?: unknown; reason?: unknown } | null;
  const inWorktree = useAppState((s) => s.ui.sessionInWorktree);
  const hideTools = useAppState((s) => s.ui.hideToolCommands);
  const unavailable = availability !== null && availability.available !== true;
  const worktreeReason = !project
    ? m("chat.start.options.noProject")
    : unavailable
      ? typeof availability?.reason === "string"
        ? availability.reason
        : ""
      : null;
  useEffect(() => {
    if (inWorktree && unavailable) setSlice("ui", { sessionInWorktree: false });
  }, [inWorktree, unavailable]);
  useOutsidePress(open, [box], () => setOpen(false));
  return (
    <div className="nv-choice" ref={box}>
      <button
        type="button"
        className="nv-chat-select"
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        onKeyDown={(e) => e.key === "Escape" && setOpen(false)}
      >
        {m("chat.start.options")}
      </button>
      {open && (
        <div className="nv-choice-menu nv-convopts" role="group" aria-label={m("chat.start.options")}>
          <SmallSwitch
            label={m("chat.start.options.worktree")}
            checked={inWorktree && !worktreeReason}
            reason={worktreeReason}
            onChange={(v) => setSlice("ui", { sessionInWorktree: v })}
          />
          <SmallSwitch
            label={m("chat.start.options.toolCommands")}
            checked={!hideTools}
            reason={null}
            onChange={(show) => {
              setSlice("ui", { hideToolCommands: !show });
              void prefSet("ui.hideToolCommands", !show).catch(() => undefined);
            }}
          />
        </div>
      )}
    </div>
  );
}

function AiContextDialog({ options, onChange, onClose }: { options: AiContextOptions; onChange: (o: AiContextOptions) => void; onClose: () => void }) {
  const reason = aiContextReason(options);
  const modes: AiContextMode[] = ["all", "include", "exclude"];
  return (
    <Dialog
      title={m("chat.start.aiContext.dialog")}
      onClose={onClose}
      footer={
        <button type="button" className="nv-btn nv-btn-primary" onClick={onClose}>
          {m("chat.start.aiContext.close")}
        </button>
      }
    >
      <div className="nv-aictx">
        <div role="radiogroup" aria-label={m("chat.start.aiContext.modeGroup")} className="nv-aictx-group">
          <div className="nv-aictx-legend">{m("chat.start.aiContext.modeGroup")}</div>
          {modes.map((mode) => (
            <label key={mode} className="nv-aictx-choice">
              <input type="radio" name="nv-aictx-mode" checked={options.mode === mode} onChange={() => onChange({ ...options, mode })} />
              {m(`chat.start.aiContext.mode.${mode}`)}
            </label>
          ))}
        </div>
        {options.mode !== "all" && (
          <div className="nv-aictx-ids">
            {AI_CONTEXT_ARTIFACTS.map((a) => (
              <label key={a.id} className="nv-aictx-choice" title={a.path} data-free-text>
                <input type="checkbox" checked={options.ids.includes(a.id)} onChange={(e) => onChange(toggleArtifact(options, a.id, e.target.checked))} />
                <span className="font-mono">{a.id}</span>
              </label>
            ))}
          </div>
        )}
        <label className="nv-aictx-choice">
          <input type="checkbox" checked={options.adopt} onChange={(e) => onChange({ ...options, adopt: e.target.checked })} />
          {m("chat.start.aiContext.adopt")}
        </label>
        <div className="nv-chat-hint">{m("chat.start.aiContext.adoptHint")}</div>
        <div className="nv-aictx-preview font-mono" data-free-text>
          {aiContextPreview(options)}
        </div>
        {reason && (
          <div className="nv-chat-warn" role="alert">
            {reason}
          </div>
        )}
      </div>
    </Dialog>
  );
}

const SEND_KEY: Record<Intent, string> = {
  planning: "chat.start.planning.send",
  chat: "chat.composer.send",
  init: "chat.start.init.send",
  "ai-context": "chat.start.aiContext.send",
};

/** The start composer; `selectors` are the engine and model choices of the controls row. */
export function StartComposer({ s, selectors }: { s: SessionState; selectors: ReactNode }) {
  const screen = useAppState((st) => st.ui.commandScreen);
  const intent = composerIntent(screen);
  const technical = useAppState((st) => st.ui.technicalDetails);
  const root = useAppState((st) => st.project.current?.path ?? "");
  const blocker = useAppState((st) => startBlocker(st, intent));
  const modeFocus = useAppState((st) => st.ui.modeFocus);
  const planningDraft = useAppState((st) => st.ui.planningDraft);
  const chatDraft = useAppState((st) => st.ui.chatDraft);
  const [description, setDescription] = useState("");
  const [file, setFile] = useState<string | null>(null);
  const [chatText, setChatText] = useState("");
  const [aiOptions, setAiOptions] = useState<AiContextOptions>(defaultAiContextOptions);
  const [aiDialog, setAiDialog] = useState(false);
  const [replacing, setReplacing] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const sendButton = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const attachments = useAttachments(box, undefined, true);
  const [attachMenu, setAttachMenu] = useState(false);
  const attachBox = useRef<HTMLDivElement>(null);
  useOutsidePress(attachMenu, [attachBox], () => setAttachMenu(false));
  const attached = attachments.items.length > 0;

  useEffect(() => {
    const text = draftText(planningDraft);
    if (text === null) return;
    setSlice("ui", { planningDraft: null, commandScreen: "planning" });
    if (description.trim() === "") {
      setDescription(text);
      setFile(null);
    } else setReplacing(text);
    // Only a new draft is taken; the field's own changes do not re-run this.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [planningDraft]);

  useEffect(() => {
    const text = draftText(chatDraft);
    if (text === null) return;
    setSlice("ui", { chatDraft: null, commandScreen: "chat" });
    setChatText((cur) => appendPrepared(cur, text));
  }, [chatDraft]);

  useEffect(() => {
    if (modeFocus !== intent) return;
    const target = intent === "planning" || intent === "chat" ? field.current : sendButton.current;
    target?.focus();
    setSlice("ui", { modeFocus: null });
  }, [modeFocus, intent]);

  const ownReason =
    intent === "planning"
      ? !file && description.trim() === ""
        ? m("chat.start.planning.empty")
        : null
      : intent === "chat"
        ? chatText.trim() === "" && !attached
          ? m("chat.composer.firstEmpty")
          : null
        : intent === "ai-context"
          ? aiContextReason(aiOptions)
          : null;
  const reason = blocker ?? ownReason;

  const send = async () => {
    if (reason || sending) return;
    setSending(true);
    try {
      if (intent === "chat") {
        // In the Trello new-card mode the first message starts the card's conversation.
        const taken = newCardComposing(getState().project.current?.path ?? null)
          ? await sendNewCardMessage(chatText)
          : await startChat(attachments.section(chatText), attachments.id);
        if (taken) {
          setChatText("");
          attachments.clear();
        }
        return;
      }
      const planning = intent === "planning";
      const args = planning ? (file ? projectRelative(root, file) : attachments.section(description.trim())) : undefined;
      const opts = intent === "ai-context" ? { aiContext: aiOptions } : planning && attached ? { attachmentsId: attachments.id } : {};
      const ok = await startSession(intent, args, opts);
      if (ok) {
        setSlice("ui", (u) => ({ chatFocus: u.chatFocus + 1 }));
        if (planning) {
          setDescription("");
          setFile(null);
          attachments.clear();
        }
      }
    } finally {
      setSending(false);
    }
  };

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };

  const chooseFile = async () => {
    try {
      const path = await pickFile(m("chat.start.planning.dialog"), root || undefined, ["md", "txt"]);
      if (path) setFile(path);
    } catch (e) {
      void invoke("gui_log", { message: `diálogo de arquivo falhou: ${errorText(e)}` }).catch(() => undefined);
    }
  };

  const rel = file ? projectRelative(root, file) : "";
  return (
    <div className="nv-chat-field nv-start" onKeyDown={onKey} ref={box}>
      <div className="nv-start-intent">
        <ChoiceMenu
          label={m("chat.start.intent")}
          value={intent}
          choices={INTENTS.map((i) => ({ value: i, label: technical ? `${intentLabel(i)} · ${INTENT_TECHNICAL[i]}` : intentLabel(i) }))}
          onChoose={(v) => setSlice("ui", { commandScreen: v })}
        />
      </div>
      {intent === "planning" &&
        (file ? (
          <div className="nv-start-file">
            <span data-free-text>{m("chat.start.planning.file", { path: rel })}</span>
            <button type="button" className="nv-start-file-remove" aria-label={m("chat.start.planning.removeFile", { path: rel })} title={m("chat.start.planning.removeFile", { path: rel })} onClick={() => setFile(null)}>
              ×
            </button>
            <div className="nv-chat-hint">{m("chat.start.planning.fileHint")}</div>
          </div>
        ) : (
          <textarea
            ref={field}
            rows={2}
            value={description}
            aria-label={m("chat.start.planning.field")}
            placeholder={m("chat.start.planning.placeholder")}
            onChange={(e) => setDescription(e.target.value)}
            onPaste={attachments.onPaste}
          />
        ))}
      {intent === "chat" && (
        <textarea
          ref={field}
          rows={1}
          value={chatText}
          aria-label={m("chat.composer.first")}
          placeholder={m("chat.composer.firstPlaceholder")}
          onChange={(e) => setChatText(e.target.value)}
          onPaste={attachments.onPaste}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
      )}
      {intent === "init" && <div className="nv-start-text">{m("chat.start.init.text")}</div>}
      {intent === "ai-context" && (
        <div className="nv-start-text">
          <div>{m("chat.start.aiContext.text")}</div>
          {technical && (
            <div className="nv-start-command">
              {m("chat.start.aiContext.command")}: <code data-free-text>{aiContextPreview(aiOptions)}</code>
            </div>
          )}
        </div>
      )}
      {(intent === "planning" || intent === "chat") && <AttachmentTray a={attachments} />}
      <div className="nv-chat-controls">
        {intent === "planning" && (
          <div className="nv-choice" ref={attachBox}>
            <button type="button" className="nv-chat-select" aria-haspopup="menu" aria-expanded={attachMenu} onClick={() => setAttachMenu(!attachMenu)}>
              {m("chat.attach.menu")}
            </button>
            {attachMenu && (
              <div className="nv-choice-menu" role="menu" aria-label={m("chat.attach.menu")}>
                {(
                  [
                    ["chat.attach.files", () => void attachments.choose()],
                    ["chat.start.planning.pickFile", () => void chooseFile()],
                  ] as const
                ).map(([key, run]) => (
                  <button
                    key={key}
                    type="button"
                    role="menuitem"
                    className="nv-choice-item"
                    onClick={() => {
                      setAttachMenu(false);
                      run();
                    }}
                  >
                    {m(key)}
                  </button>
                ))}
              </div>
            )}
          </div>
        )}
        {intent === "chat" && <AttachButton a={attachments} />}
        {intent === "ai-context" && (
          <button type="button" className="nv-chat-select" onClick={() => setAiDialog(true)}>
            {m("chat.start.aiContext.options")}
          </button>
        )}
        {selectors}
        <ConversationOptions />
        <span className="nv-grow" />
        <button
          ref={sendButton}
          type="button"
          className="nv-btn is-primary"
          disabled={!!reason || sending || (s.starting && !s.resuming)}
          title={reason || undefined}
          onClick={() => void send()}
        >
          {m(SEND_KEY[intent])}
        </button>
      </div>
      {reason && (
        <div className="nv-chat-hint" data-free-text>
          {reason}
        </div>
      )}
      {aiDialog && <AiContextDialog options={aiOptions} onChange={setAiOptions} onClose={() => setAiDialog(false)} />}
      {replacing !== null && (
        <Dialog
          title={m("chat.start.replace.title")}
          onClose={() => setReplacing(null)}
          footer={
            <>
              <button type="button" className="nv-btn nv-btn-secondary" onClick={() => setReplacing(null)}>
                {m("chat.start.replace.keep")}
              </button>
              <button
                type="button"
                className="nv-btn nv-btn-primary"
                onClick={() => {
                  setDescription(replacing);
                  setFile(null);
                  setReplacing(null);
                }}
              >
                {m("chat.start.replace.replace")}
              </button>
            </>
          }
        >
          <p>{m("chat.start.replace.text")}</p>
        </Dialog>
      )}
    </div>
  );
}
