// The session log: replies, grouped tool activity, question forms and permission cards.
import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactElement } from "react";
import MarkdownIt from "markdown-it";
import { m, messageTextPlural } from "../frame/i18n";
import { useAppState } from "../frame/store";
import { classifyPermissionRisk } from "./risk";
import { buildAskAnswers, canSendAnswers, chooseInForm, emptyForm, groupToolActivity, isAdjustOption, type AskQuestion, type QuestionForm } from "./logic";
import { answerAsk, editQueuedMessage, removeQueuedMessage, respondPermission, type SessionState } from "./session";
import { intentLabel } from "./labels";

type Ev = { type: string; [k: string]: unknown };

// Raw HTML stays off and markdown-it's link check drops javascript: and data: targets.
const md = new MarkdownIt({ html: false, linkify: true, breaks: false });

const Markdown = memo(function Markdown({ text }: { text: string }) {
  const html = useMemo(() => md.render(text), [text]);
  return <div className="nv-chat-md" data-free-text dangerouslySetInnerHTML={{ __html: html }} />;
});

// Rows keep their identity by event, not by position, so trimming the head of a long log
// does not re-render (and re-parse the Markdown of) every row below it.
const eventKeys = new WeakMap<object, number>();
let lastKey = 0;
function keyOf(e: object): number {
  let k = eventKeys.get(e);
  if (k === undefined) {
    k = ++lastKey;
    eventKeys.set(e, k);
  }
  return k;
}

// Only the newest rows are drawn; older ones come back on request.
const LOG_WINDOW = 300;


function formatUsd(v: unknown): string {
  return typeof v === "number" && Number.isFinite(v) ? `US$ ${v.toFixed(2)}` : m("chat.costUnknown");
}


function firstLine(text: string, limit = 120): string {
  const line = text.split("\n")[0] ?? "";
  const chars = Array.from(line);
  return chars.length > limit ? chars.slice(0, limit - 3).join("") + "…" : line;
}

function ToolRow({ ev }: { ev: Ev }) {
  const [open, setOpen] = useState(false);
  const name = String(ev.name ?? "");
  const summary = String(ev.input_summary ?? "");
  return (
    <div className="nv-chat-tool">
      <button
        className="nv-chat-tool-row"
        aria-expanded={open}
        aria-label={m(open ? "chat.hideDetails" : "chat.showDetails", { name })}
        onClick={() => setOpen(!open)}
      >
        <span className="nv-chat-tool-name" data-free-text>
          {name}
        </span>
        <span className="nv-chat-tool-sum" data-free-text>
          {firstLine(summary)}
        </span>
      </button>
      {open && (
        <pre className="nv-chat-pre" data-free-text>
          {summary}
        </pre>
      )}
    </div>
  );
}

function AskForm({ ev, open, readOnly, discussAllowed }: { ev: Ev; open: boolean; readOnly: boolean; discussAllowed: boolean }) {
  const questions = (Array.isArray(ev.questions) ? ev.questions : []) as AskQuestion[];
  const [forms, setForms] = useState<QuestionForm[]>(() => questions.map(() => emptyForm()));
  const [sending, setSending] = useState(false);
  const disabled = readOnly || !open || sending;
  const set = (i: number, f: QuestionForm) => setForms(forms.map((x, j) => (j === i ? f : x)));
  const send = async () => {
    setSending(true);
    const ok = await answerAsk(String(ev.request_id), buildAskAnswers(questions, forms, discussAllowed));
    if (!ok) setSending(false);
  };
  return (
    <div className="nv-chat-card nv-chat-ask">
      {questions.map((q, i) => {
        const f = forms[i] ?? emptyForm();
        const type = q.multiSelect ? "checkbox" : "radio";
        const name = `ask-${String(ev.request_id)}-${i}`;
        return (
          <fieldset key={i} disabled={disabled}>
            <div className="nv-chat-ask-counter">{m("chat.ask.counter", { n: i + 1, total: questions.length })}</div>
            {q.header && (
              <div className="nv-chat-ask-header" data-free-text>
                {q.header}
              </div>
            )}
            <div className="nv-chat-ask-q" data-free-text>
              {q.question}
            </div>
            {!q.options?.length ? (
              <textarea rows={3} value={f.text} onChange={(e) => set(i, { ...f, text: e.target.value })} aria-label={q.question} />
            ) : (
              <div className="nv-chat-options">
                {q.options.map((o) => (
                  <div key={o.label}>
                    <label className="nv-chat-option">
                      <input type={type} name={name} checked={f.selected.includes(o.label)} onChange={() => set(i, chooseInForm(q, f, { option: o.label }))} />
                      <span data-free-text>
                        {o.label}
                        {o.description ? ` — ${o.description}` : ""}
                      </span>
                    </label>
                    {isAdjustOption(o.label) && f.selected.includes(o.label) && (
                      <input
                        className="nv-chat-input"
                        aria-label={m("chat.ask.adjustFor", { question: q.question })}
                        placeholder={m("chat.ask.adjustPlaceholder")}
                        value={f.adjustText[o.label] ?? ""}
                        onChange={(e) => set(i, { ...f, adjustText: { ...f.adjustText, [o.label]: e.target.value } })}
                      />
                    )}
                  </div>
                ))}
                <label className="nv-chat-option">
                  <input type={type} name={name} checked={f.other} onChange={() => set(i, chooseInForm(q, f, { other: true }))} />
                  <span>{m("chat.ask.other")}</span>
                </label>
                {f.other && (
                  <input
                    className="nv-chat-input"
                    aria-label={m("chat.ask.otherFor", { question: q.question })}
                    placeholder={m("chat.ask.otherPlaceholder")}
                    value={f.otherText}
                    onChange={(e) => set(i, { ...f, otherText: e.target.value })}
                  />
                )}
                {discussAllowed && (
                  <label className="nv-chat-option">
                    <input type={type} name={name} checked={f.discuss} onChange={() => set(i, chooseInForm(q, f, { discuss: true }))} />
                    <span>{m("chat.ask.discuss")}</span>
                  </label>
                )}
                {f.discuss && <div className="nv-chat-hint">{m("chat.ask.discussHint")}</div>}
              </div>
            )}
          </fieldset>
        );
      })}
      <div className="nv-chat-actions">
        <button className="nv-btn is-primary" disabled={disabled || !canSendAnswers(questions, forms, discussAllowed)} onClick={send}>
          {open ? m("chat.ask.send") : m("chat.ask.sent")}
        </button>
      </div>
    </div>
  );
}

function PermissionCard({ ev, open, readOnly, testCmd }: { ev: Ev; open: boolean; readOnly: boolean; testCmd: string | null }) {
  const tool = String(ev.tool ?? "");
  const summary = String(ev.input_summary ?? "");
  const r = classifyPermissionRisk(tool, summary, testCmd);
  const [busy, setBusy] = useState(false);
  const first = useRef<HTMLButtonElement>(null);
  const live = open && !readOnly;
  useEffect(() => {
    if (live) first.current?.focus();
  }, [live]);
  const respond = async (d: "allow" | "allow_session" | "deny") => {
    setBusy(true);
    await respondPermission(String(ev.request_id), d);
    setBusy(false);
  };
  return (
    <div className={`nv-chat-card nv-chat-perm is-${r.risk}`}>
      <div className="nv-chat-perm-title">{m("chat.perm.title", { tool })}</div>
      <div className="nv-chat-perm-phrase">{m(`chat.phrase.${r.phraseKey}`, r.phraseParams)}</div>
      <div className="nv-chat-perm-risk">
        <span className={`nv-chat-badge is-${r.risk}`}>{m("chat.perm.risk", { risk: m(`chat.risk.${r.risk}`) })}</span>
        <span>{m(`chat.consequence.${r.risk}`)}</span>
      </div>
      <details>
        <summary>{m("chat.perm.showCommand")}</summary>
        <pre className="nv-chat-pre" data-free-text>{`${tool}: ${summary}`}</pre>
      </details>
      {live ? (
        <div className="nv-chat-actions">
          <button ref={first} className="nv-btn is-primary" disabled={busy} onClick={() => respond("allow")}>
            {m("chat.perm.allow")}
          </button>
          <button className="nv-btn" disabled={busy} onClick={() => respond("allow_session")}>
            {m("chat.perm.allowSession")}
          </button>
          <button className="nv-btn is-danger" disabled={busy} onClick={() => respond("deny")}>
            {m("chat.perm.deny")}
          </button>
        </div>
      ) : (
        <div className="nv-chat-muted">{m("chat.perm.answered")}</div>
      )}
    </div>
  );
}

function UserBubble({ ev, s, readOnly }: { ev: Ev; s: SessionState; readOnly: boolean }) {
  const id = typeof ev.messageId === "string" ? ev.messageId : null;
  const msg = id ? (s.messages as Record<string, { state: string; text: string }>)[id] : undefined;
  const text = msg?.text ?? String(ev.text ?? "");
  const [editing, setEditing] = useState<string | null>(null);
  const queued = msg && (msg.state === "queued" || msg.state === "sent");
  const onKey = async (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") setEditing(null);
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing && editing && editing.trim() !== "") {
      if (await editQueuedMessage(id!, editing)) setEditing(null);
    }
  };
  return (
    <div className="nv-chat-user">
      <div className="nv-chat-user-head">
        <span>{m("chat.you")}</span>
        {queued && <span className="nv-chat-tag">{m("chat.queued")}</span>}
        {msg?.state === "delivered" && <span className="nv-chat-tag is-ok">{m("chat.delivered")}</span>}
      </div>
      {editing !== null ? (
        <input className="nv-chat-input" autoFocus value={editing} onChange={(e) => setEditing(e.target.value)} onKeyDown={onKey} aria-label={m("chat.edit")} />
      ) : (
        <div className="nv-chat-user-text" data-free-text>
          {text}
        </div>
      )}
      {msg?.state === "queued" && !readOnly && editing === null && (
        <div className="nv-chat-actions is-small">
          <button className="nv-link" onClick={() => setEditing(text)}>
            {m("chat.edit")}
          </button>
          <button className="nv-link" onClick={() => removeQueuedMessage(id!)}>
            {m("chat.remove")}
          </button>
        </div>
      )}
    </div>
  );
}

function usageTokens(u: unknown): number {
  const o = (u && typeof u === "object" ? u : {}) as Record<string, unknown>;
  const n = (k: string) => (typeof o[k] === "number" ? (o[k] as number) : 0);
  return n("input_tokens") + n("output_tokens") + n("cache_read_input_tokens") + n("cache_creation_input_tokens");
}

export function SessionLog({ s }: { s: SessionState }) {
  const hideTools = useAppState((st) => st.ui.hideToolCommands);
  const testCmd = useAppState((st) => st.project.testCmd);
  const readOnly = !!s.result;
  const events = s.events as Ev[];
  const visible = useMemo(
    () =>
      events.filter((e) => {
        if (e.type !== "user.message") return true;
        const st = (s.messages as Record<string, { state: string }>)[String(e.messageId)]?.state;
        return st !== "removed" && st !== "returned";
      }),
    [events, s.messages],
  );
  const groups = useMemo(() => groupToolActivity(visible, testCmd), [visible, testCmd]);
  const [toggled, setToggled] = useState<Record<string, boolean>>({});
  const firstEvent = visible[0];
  useEffect(() => {
    setToggled({});
  }, [hideTools, firstEvent]);
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: "end" });
  }, [visible.length]);
  const openAsks = new Set((s.asks as Ev[]).map((a) => a.request_id));
  const openPerms = new Set((s.permissions as Ev[]).map((a) => a.request_id));
  const discussAllowed = s.command === "planning" || s.command === "chat";
  const groupAt = new Map(groups.map((g) => [g.start, g]));
  const inGroup = new Set(groups.flatMap((g) => g.indices));
  const [shown, setShown] = useState(LOG_WINDOW);
  const from = Math.max(0, visible.length - shown);
  const out: ReactElement[] = [];
  if (from > 0)
    out.push(
      <button key="earlier" className="nv-link nv-chat-earlier" onClick={() => setShown(shown + LOG_WINDOW)}>
        {m("chat.showEarlier", { n: from })}
      </button>,
    );
  visible.forEach((e, i) => {
    if (i < from) return;
    const g = groupAt.get(i);
    if (g) {
      out.push(
        <div key={`g${keyOf(e)}`} className="nv-chat-activity">
          {g.lines.map((l) => {
            const key = `${keyOf(e)}:${l.kind}`;
            const isOpen = hideTools ? !!toggled[key] : !toggled[key];
            const label = l.kind === "tests" ? m("chat.activity.tests") : messageTextPlural(`chat.activity.${l.kind}`, l.count, { n: l.count });
            return (
              <div key={key}>
                <button className="nv-chat-activity-line" aria-expanded={isOpen} onClick={() => setToggled({ ...toggled, [key]: !toggled[key] })}>
                  <span className="nv-chat-chevron">{isOpen ? "▾" : "▸"}</span>
                  {label}
                </button>
                {isOpen &&
                  l.indices.map((j) => {
                    const ev = visible[j];
                    return ev.type === "tool.use" ? (
                      <ToolRow key={keyOf(ev)} ev={ev} />
                    ) : (
                      <div key={keyOf(ev)} className="nv-chat-muted" data-free-text>
                        {m("chat.permissionAuto", { tool: String(ev.tool ?? ""), input: String(ev.input_summary ?? "") })}
                      </div>
                    );
                  })}
              </div>
            );
          })}
        </div>,
      );
    }
    if (inGroup.has(i)) return;
    switch (e.type) {
      case "session.started":
        out.push(
          <div key={keyOf(e)} className="nv-chat-sys" data-free-text>
            {m("chat.started", { command: intentLabel(String(e.command ?? "")), engine: String(e.engine ?? ""), model: String(e.model || m("chat.engineDefault")) })}
          </div>,
        );
        break;
      case "message.text":
        out.push(
          <div key={keyOf(e)} className="nv-chat-reply">
            <Markdown text={String(e.text ?? "")} />
          </div>,
        );
        break;
      case "ask.user":
        out.push(<AskForm key={`a${String(e.request_id)}`} ev={e} open={openAsks.has(e.request_id)} readOnly={readOnly} discussAllowed={discussAllowed} />);
        break;
      case "permission.request":
        out.push(<PermissionCard key={`p${String(e.request_id)}`} ev={e} open={openPerms.has(e.request_id)} readOnly={readOnly} testCmd={testCmd} />);
        break;
      case "user.message":
        out.push(<UserBubble key={keyOf(e)} ev={e} s={s} readOnly={readOnly} />);
        break;
      case "session.autoEnd":
        out.push(
          <div key={keyOf(e)} className="nv-chat-sys" data-free-text>
            {m("chat.autoEnd", { criterion: String(e.criterion ?? "") })}
          </div>,
        );
        break;
      case "session.blocked":
        out.push(
          <div key={keyOf(e)} role="alert" className="nv-chat-alert" data-free-text>
            {m("chat.blocked", { reason: String(e.reason ?? "") })}
          </div>,
        );
        break;
      case "session.result":
        out.push(
          <div key={keyOf(e)} className={`nv-chat-sys is-end${e.is_error ? " is-error" : ""}`} data-free-text>
            {m(e.is_error ? "chat.resultError" : "chat.result", { tokens: usageTokens(e.usage), cost: formatUsd(e.cost_usd) })}
          </div>,
        );
        break;
    }
  });
  return (
    <div className="nv-chat-log" role="log" aria-label={m("chat.log")}>
      {out}
      <div ref={end} />
    </div>
  );
}
