// The session log: replies, grouped tool activity, question forms and permission cards.
import { lazy, memo, startTransition, Suspense, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactElement } from "react";
import { m, messageTextPlural } from "../frame/i18n";
import { useAppState } from "../frame/store";
import { classifyPermissionRisk, editsOutside, toolLabelKey } from "./risk";
import {
  adjustmentTarget,
  buildAskAnswers,
  canSendAnswers,
  chooseInForm,
  emptyForm,
  groupScanStart,
  groupToolActivity,
  isAdjustOption,
  permissionOutcome,
  toolLinks,
  toolSummaryLine,
  usageTokens,
  usdText,
  toolUsesNotGranted,
  visibleEvents,
  type ActivityKind,
  type AskQuestion,
  type QuestionForm,
  type ToolLinks,
} from "./logic";
import { answerAsk, editQueuedMessage, isIdle, removeQueuedMessage, respondPermission, type SessionState } from "./session";
import { newestEntry } from "../core/firstUser";
import { intentLabel } from "./labels";
import { requestAdjustments } from "./adjustments";
import { splitAttachmentsSection, withAttachmentsSection, type Attachment } from "./attachments";
import { previewOf } from "./AttachmentTray";
import "./log.css";

type Ev = { type: string; [k: string]: unknown };
type MessageEntry = { state: string; text: string };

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

const NO_DECISIONS: Record<string, string> = {};
const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);

// Only the newest rows are drawn; older ones come back on request.
const LOG_WINDOW = 300;
// Drawn while the log follows its end; doubled while that does not fill the log and a
// quarter more: a fast stream replaces these rows every frame, so each one drawn beyond what
// can be seen is work for nothing.
const FOLLOW_WINDOW = 16;
const FOLLOW_FILL = 1.25;
// How close to its end the log counts as following it.
const END_SLACK_PX = 24;
// How long after the wheel, a key or a touch a scroll is still the user's (smooth scrolling
// goes on moving the log after the event).
const USER_SCROLL_MS = 1000;

/** Whether a row holds something the user may be typing into or must answer. */
function waitsForUser(e: Ev, openAsks: Set<unknown>, openPerms: Set<unknown>, messages: Record<string, MessageEntry | undefined>): boolean {
  if (e.type === "ask.user") return openAsks.has(e.request_id);
  if (e.type === "permission.request") return openPerms.has(e.request_id);
  if (e.type !== "user.message" || typeof e.messageId !== "string") return false;
  const st = messages[e.messageId]?.state;
  return st === "queued" || st === "sent";
}

// The frame's Markdown viewer (same sanitising and link policy as every document) loads with
// the first reply; until then the reply shows as plain text.
const loadMarkdown = () => import("../frame/markdown");
const Markdown = lazy(() => loadMarkdown().then((mod) => ({ default: mod.Markdown })));
// The first texts the viewer parses cost many times later ones (its code is still cold): a
// frame's worth together. A few samples are parsed once the viewer has loaded, each in a
// task of its own, rather than in the frame of the first formatted reply; then the link
// finder's patterns are made ready, a kind of address per task, as each would otherwise be
// compiled in the frame of the first reply holding one.
const WARM_UP = ["Uma resposta.", "Com **negrito**, `código` e _ênfase_.", "- item\n1. passo\n\n> nota"];
let warmed = false;
function warmMarkdown(mod: { renderMarkdown: (source: string) => unknown; LINK_WARM_UP: readonly (() => unknown)[] }) {
  if (warmed) return;
  warmed = true;
  const steps = [...WARM_UP.map((text) => () => mod.renderMarkdown(text)), ...mod.LINK_WARM_UP];
  // In the page's idle moments where the browser tells them, so that a stream that has just
  // begun keeps its frames.
  const later = (fn: () => void) => (typeof requestIdleCallback === "function" ? requestIdleCallback(fn, { timeout: 500 }) : setTimeout(fn, 0));
  const next = (i: number) => {
    if (i >= steps.length) return;
    steps[i]();
    later(() => next(i + 1));
  };
  later(() => next(0));
}

// A burst of replies (a long reply list replayed, a tab opened on a long log, a fast stream)
// would parse and draw every reply in one frame. The newest replies are formatted at once;
// the others show as plain text until they come into view, or until no reply has arrived
// for a moment; then a few are formatted per frame, newest first. A reply that scrolls past
// during a stream is never parsed for nothing.
const EAGER_EVENTS = 12;
const FORMATS_PER_FRAME = 4;
// A draw that brings more entries than this is a fast stream: its replies are replaced by the
// next ones before they could be read, so they arrive as plain text and are formatted only
// once they stay in view for a frame or the stream pauses.
const SLOW_ARRIVALS = 4;
const QUIET_MS = 250;
const waiting = new Map<number, () => void>();
const inView = new Set<number>();
const idOfRow = new WeakMap<Element, number>();
let pumpFrame = 0;
let quiet = false;
let quietTimer: ReturnType<typeof setTimeout> | undefined;
let lastArrival = 0;
// One timer for the whole stream, not one per reply: it looks again until replies stop.
function checkQuiet() {
  const left = lastArrival + QUIET_MS - performance.now();
  if (left > 0) {
    quietTimer = setTimeout(checkQuiet, left);
    return;
  }
  quietTimer = undefined;
  quiet = true;
  schedulePump();
}
const viewWatch =
  typeof IntersectionObserver === "undefined"
    ? null
    : new IntersectionObserver((entries) => {
        for (const e of entries) {
          const id = idOfRow.get(e.target);
          if (id === undefined) continue;
          if (e.isIntersecting) inView.add(id);
          else inView.delete(id);
        }
        schedulePump();
      });

function schedulePump() {
  if (!pumpFrame && waiting.size > 0) pumpFrame = requestAnimationFrame(pumpFormats);
}

function pumpFormats() {
  pumpFrame = 0;
  const newestFirst = (ids: Iterable<number>) => [...ids].filter((k) => waiting.has(k)).sort((a, b) => b - a);
  let next = newestFirst(inView).slice(0, FORMATS_PER_FRAME);
  if (quiet && next.length < FORMATS_PER_FRAME) next = next.concat(newestFirst(waiting.keys()).filter((k) => !next.includes(k)).slice(0, FORMATS_PER_FRAME - next.length));
  for (const k of next) {
    const format = waiting.get(k)!;
    waiting.delete(k);
    inView.delete(k);
    format();
  }
  if (next.length > 0 && (quiet || newestFirst(inView).length > 0)) schedulePump();
}

function awaitFormat(id: number, row: Element | null, format: () => void): () => void {
  waiting.set(id, format);
  if (row) {
    idOfRow.set(row, id);
    viewWatch?.observe(row);
  }
  quiet = false;
  lastArrival = performance.now();
  if (!quietTimer) quietTimer = setTimeout(checkQuiet, QUIET_MS);
  return () => {
    waiting.delete(id);
    inView.delete(id);
    if (row) viewWatch?.unobserve(row);
  };
}

/**
 * How many entries follow `previous` at the end of `list`; more than `most` when it is not
 * among the last ones, as after a burst. Nothing drawn before counts as nothing arrived.
 */
function arrivalsAfter(list: readonly unknown[], previous: unknown, most: number): number {
  if (previous === undefined || previous === null) return 0;
  for (let i = list.length - 1, n = 0; i >= 0 && n <= most; i--, n++) if (list[i] === previous) return n;
  return most + 1;
}

// One task after another without the clamp of nested timers.
const laterTasks: (() => void)[] = [];
let laterPort: MessagePort | null = null;
function afterThisTask(fn: () => void) {
  if (typeof MessageChannel === "undefined") return void setTimeout(fn, 0);
  if (!laterPort) {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => laterTasks.shift()?.();
    laterPort = ch.port2;
  }
  laterTasks.push(fn);
  laterPort.postMessage(null);
}

/**
 * The session as the log draws it. A burst of entries is drawn in a task of its own after
 * the one that brought it, so the rows' making is not added to the work of a frame that the
 * burst arrived in, and bursts that come before that task are drawn once. Entries that come
 * one or a few at a time, and every other change, are drawn at once.
 * The burst's draw is a transition: the store's updates are drawn synchronously, and one
 * arriving before that task would otherwise take the pending draw into its own task; a
 * transition is also cut into slices when long.
 */
function useDrawnSession(current: SessionState): SessionState {
  // The newest entry drawn is kept with the state: a stream grows its log in place, and the
  // drawn state's own log has the newer entries by the time they are compared.
  const [drawn, setDrawn] = useState(() => drawnOf(current));
  let shown = drawn.s;
  if (drawn.s !== current && arrivalsAfter(current.events, drawn.last, SLOW_ARRIVALS) <= SLOW_ARRIVALS) {
    setDrawn(drawnOf(current));
    shown = current;
  }
  const latest = useRef(current);
  const pending = useRef(false);
  useEffect(() => {
    latest.current = current;
    if (shown === current || pending.current) return;
    pending.current = true;
    afterThisTask(() => {
      pending.current = false;
      startTransition(() => setDrawn(drawnOf(latest.current)));
    });
  });
  return shown;
}

const drawnOf = (s: SessionState) => ({ s, last: newestEntry(s.events) });

const Reply = memo(function Reply({ id, text, eager, adjust, onAdjust }: { id: number; text: string; eager: boolean; adjust: boolean; onAdjust: () => void }) {
  const [formatted, setFormatted] = useState(eager);
  const row = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (formatted) return;
    return awaitFormat(id, row.current, () => startTransition(() => setFormatted(true)));
  }, [formatted, id]);
  // Blank lines around the reply are no part of it (the Markdown drops them too).
  const plain = (
    <div className="nv-chat-md nv-chat-plain" data-free-text>
      {text.trim()}
    </div>
  );
  return (
    <div ref={row} className="nv-chat-reply">
      {formatted ? (
        <Suspense fallback={plain}>
          <Markdown source={text} className="nv-chat-md" />
        </Suspense>
      ) : (
        plain
      )}
      {adjust && (
        <div className="nv-chat-actions is-small">
          <button className="nv-btn is-small" onClick={onAdjust}>
            {m("chat.log.adjust")}
          </button>
        </div>
      )}
    </div>
  );
});

const ToolRow = memo(function ToolRow({ ev, links }: { ev: Ev; links: ToolLinks }) {
  const [open, setOpen] = useState(false);
  const name = String(ev.name ?? "");
  const summary = String(ev.input_summary ?? "");
  const id = typeof ev.tool_use_id === "string" ? ev.tool_use_id : null;
  const failed = id !== null && links.failed.has(id);
  // What a sub-agent did is this line's activity.
  const sub = id !== null ? links.subAgent.get(id) : undefined;
  return (
    <div className="nv-chat-tool">
      <button
        className="nv-chat-tool-row"
        aria-expanded={open}
        // The label stands for the row's text: a failure is said in it too.
        aria-label={m(open ? "chat.hideDetails" : "chat.showDetails", { name }) + (failed ? ` — ${m("chat.tool.failed")}` : "")}
        onClick={() => setOpen(!open)}
      >
        <span className="nv-chat-tool-name" data-free-text>
          {name}
        </span>
        <span className="nv-chat-tool-sum" data-free-text>
          {toolSummaryLine(summary)}
        </span>
        {failed && <span className="nv-chat-tag is-failed">{m("chat.tool.failed")}</span>}
        {sub && <span className="nv-chat-tag">{messageTextPlural("chat.activity.tools", sub.length, { n: sub.length })}</span>}
      </button>
      {open && (
        <pre className="nv-chat-pre" data-free-text>
          {summary}
        </pre>
      )}
      {open && sub && (
        <div className="nv-chat-subagent">
          {sub.map((e) => (
            <ToolRow key={keyOf(e)} ev={e} links={links} />
          ))}
        </div>
      )}
    </div>
  );
});

const AutoRow = memo(function AutoRow({ ev }: { ev: Ev }) {
  return (
    <div className="nv-chat-muted" data-free-text>
      {m("chat.permissionAuto", { tool: String(ev.tool ?? ""), input: String(ev.input_summary ?? "") })}
    </div>
  );
});

interface GroupLine {
  kind: ActivityKind;
  count: number;
  events: Ev[];
  open: boolean;
  // What later events said of its tool uses: how many failed, how many sub-agent uses.
  marks: number;
}

// A group changes only by events joining its end, a line being toggled, or a later event
// marking one of its tool uses.
const sameGroup = (a: { lines: GroupLine[] }, b: { lines: GroupLine[] }) =>
  a.lines.length === b.lines.length &&
  a.lines.every((l, i) => {
    const o = b.lines[i];
    return l.kind === o.kind && l.count === o.count && l.open === o.open && l.events.length === o.events.length && l.marks === o.marks;
  });

const marksOf = (events: Ev[], links: ToolLinks) =>
  events.reduce((n, e) => {
    const id = typeof e.tool_use_id === "string" ? e.tool_use_id : null;
    return id === null ? n : n + (links.failed.has(id) ? 1 : 0) + (links.subAgent.get(id)?.length ?? 0) * 2;
  }, 0);

const ActivityGroupRow = memo(
  function ActivityGroupRow({ groupKey, lines, links, onToggle }: { groupKey: number; lines: GroupLine[]; links: ToolLinks; onToggle: (key: string) => void }) {
    return (
      <div className="nv-chat-activity">
        {lines.map((l) => {
          const label = l.kind === "tests" ? m("chat.activity.tests") : messageTextPlural(`chat.activity.${l.kind}`, l.count, { n: l.count });
          // A closed line still says that some of its tools failed.
          const failed = l.events.filter((e) => typeof e.tool_use_id === "string" && links.failed.has(e.tool_use_id)).length;
          return (
            <div key={l.kind}>
              <button className="nv-chat-activity-line" aria-expanded={l.open} onClick={() => onToggle(`${groupKey}:${l.kind}`)}>
                <span className="nv-chat-chevron">{l.open ? "▾" : "▸"}</span>
                {label}
                {failed > 0 && <span className="nv-chat-tag is-failed">{messageTextPlural("chat.activity.failed", failed)}</span>}
              </button>
              {l.open && l.events.map((ev) => (ev.type === "tool.use" ? <ToolRow key={keyOf(ev)} ev={ev} links={links} /> : <AutoRow key={keyOf(ev)} ev={ev} />))}
            </div>
          );
        })}
      </div>
    );
  },
  (a, b) => a.onToggle === b.onToggle && a.groupKey === b.groupKey && sameGroup(a, b),
);

// Made outside the log's render so that the handler keeps no render's events alive.
const toggler = (set: (f: (t: Record<string, boolean>) => Record<string, boolean>) => void) => (key: string) =>
  set((t) => ({ ...t, [key]: !t[key] }));

/**
 * A card waiting for the user is scrolled into the log's view once it is laid out, its
 * end first so that its buttons show, then its start when it is taller than the log.
 */
function bringIntoView(el: HTMLElement | null) {
  if (!el || typeof el.scrollIntoView !== "function") return;
  requestAnimationFrame(() => {
    if (!el.isConnected) return;
    el.scrollIntoView({ block: "end" });
    const log = el.closest<HTMLElement>(".nv-chat-log");
    if (log && el.getBoundingClientRect().top < log.getBoundingClientRect().top) el.scrollIntoView({ block: "start" });
  });
}

const AskForm = memo(function AskForm({
  ev,
  open,
  answered,
  readOnly,
  discussAllowed,
}: {
  ev: Ev;
  open: boolean;
  answered: boolean;
  readOnly: boolean;
  discussAllowed: boolean;
}) {
  const questions = (Array.isArray(ev.questions) ? ev.questions : []) as AskQuestion[];
  const [forms, setForms] = useState<QuestionForm[]>(() => questions.map(() => emptyForm()));
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const done = sent || answered;
  // A question the session no longer waits for (an ended or reloaded session) cannot be answered.
  const disabled = readOnly || done || !open || sending;
  const card = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (disabled) return;
    bringIntoView(card.current);
    card.current?.querySelector<HTMLElement>("input, textarea")?.focus({ preventScroll: true });
    // Only when the form becomes usable; later changes of its fields keep the user's focus.
  }, [disabled]);
  const set = (i: number, f: QuestionForm) => setForms(forms.map((x, j) => (j === i ? f : x)));
  const send = async () => {
    setSending(true);
    const ok = await answerAsk(String(ev.request_id), buildAskAnswers(questions, forms, discussAllowed));
    // A refused answer leaves the question open for another try.
    setSending(false);
    if (ok) setSent(true);
  };
  const offersDiscussion = discussAllowed && questions.some((q) => Array.isArray(q.options) && q.options.length > 0);
  return (
    <div ref={card} className="nv-chat-card nv-chat-ask">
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
                {discussAllowed && f.discuss && <div className="nv-chat-hint">{m("chat.ask.discussHint")}</div>}
              </div>
            )}
          </fieldset>
        );
      })}
      {offersDiscussion && !done && <div className="nv-chat-hint">{m("chat.log.discussTip", { option: m("chat.ask.discuss") })}</div>}
      <div className="nv-chat-actions">
        <button className="nv-btn is-primary" disabled={disabled || !canSendAnswers(questions, forms, discussAllowed)} onClick={send}>
          {done ? m("chat.ask.sent") : m("chat.ask.send")}
        </button>
      </div>
    </div>
  );
});

const PermissionCard = memo(function PermissionCard({
  ev,
  open,
  readOnly,
  testCmd,
  project,
  decision,
  answered,
}: {
  ev: Ev;
  open: boolean;
  readOnly: boolean;
  testCmd: string | null;
  project: string | null;
  decision: string | undefined;
  answered: ReadonlySet<unknown>;
}) {
  const tool = String(ev.tool ?? "");
  const summary = String(ev.input_summary ?? "");
  const r = useMemo(() => classifyPermissionRisk(tool, summary, testCmd), [tool, summary, testCmd]);
  const outside = editsOutside(tool, summary, project);
  const label = toolLabelKey(tool);
  const [busy, setBusy] = useState(false);
  const first = useRef<HTMLButtonElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const live = open && !readOnly;
  useEffect(() => {
    if (!live) return;
    bringIntoView(card.current);
    first.current?.focus({ preventScroll: true });
  }, [live]);
  const respond = async (d: "allow" | "allow_session" | "deny") => {
    setBusy(true);
    // A refused answer leaves the request open: the buttons come back for another try.
    await respondPermission(String(ev.request_id), d);
    setBusy(false);
  };
  return (
    <div ref={card} className={`nv-chat-card nv-chat-perm is-${r.risk}`}>
      <div className="nv-chat-perm-title" data-free-text>
        {m("chat.perm.title", { tool: label ? m(label) : tool })}
      </div>
      <div className="nv-chat-perm-phrase" data-free-text>
        {m(`chat.phrase.${r.phraseKey}`, r.phraseParams)}
      </div>
      <div className="nv-chat-perm-risk">
        <span className={`nv-chat-badge is-${r.risk}`}>{m("chat.perm.risk", { risk: m(`chat.risk.${r.risk}`) })}</span>
        <span>{m(outside && r.risk === "writes" ? "chat.consequence.writesOutside" : `chat.consequence.${r.risk}`)}</span>
      </div>
      {typeof ev.plan === "string" && ev.plan !== "" ? (
        // A plan to approve is read whole before the answer.
        <div className="nv-chat-perm-plan" aria-label={m("chat.perm.plan")}>
          <Suspense fallback={<div className="nv-chat-md nv-chat-plain" data-free-text>{ev.plan}</div>}>
            <Markdown source={ev.plan} className="nv-chat-md" />
          </Suspense>
        </div>
      ) : (
        <details>
          <summary>{m("chat.perm.showCommand")}</summary>
          <pre className="nv-chat-pre" data-free-text>{`${tool}: ${summary}`}</pre>
        </details>
      )}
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
        <div className="nv-chat-muted">{m(permissionOutcome(ev.request_id, decision, answered))}</div>
      )}
    </div>
  );
});

/** The attachments a message carried, as the composer's tray showed them (without the remove button). */
function MessageAttachments({ items }: { items: readonly Attachment[] }) {
  const [previews, setPreviews] = useState<Record<string, string>>({});
  useEffect(() => {
    let gone = false;
    const made: string[] = [];
    for (const it of items) {
      if (!it.image) continue;
      void previewOf(it.path).then((url) => {
        if (!url) return;
        if (gone) return URL.revokeObjectURL(url);
        made.push(url);
        setPreviews((cur) => ({ ...cur, [it.path]: url }));
      });
    }
    return () => {
      gone = true;
      made.forEach((u) => URL.revokeObjectURL(u));
    };
  }, [items]);
  return (
    <ul className="nv-attach-tray nv-chat-user-attach" aria-label={m("chat.attach.tray")}>
      {items.map((it) => (
        <li key={it.path} className="nv-attach-item" title={it.path}>
          {it.image ? (
            previews[it.path] ? <img src={previews[it.path]} alt="" className="nv-attach-thumb" /> : <span className="nv-attach-thumb" aria-hidden="true" />
          ) : (
            <span className="nv-attach-icon" aria-hidden="true" />
          )}
          <span className="truncate" data-free-text="">
            {it.name}
          </span>
        </li>
      ))}
    </ul>
  );
}

const UserBubble = memo(function UserBubble({ ev, msg, readOnly }: { ev: Ev; msg: MessageEntry | undefined; readOnly: boolean }) {
  const id = typeof ev.messageId === "string" ? ev.messageId : null;
  const sent = msg?.text || String(ev.text ?? "");
  // The text the user wrote; the composer's "## Anexos" section is shown as its chips.
  const { body: text, items } = useMemo(() => splitAttachmentsSection(sent), [sent]);
  const [editing, setEditing] = useState<string | null>(null);
  const queued = msg && (msg.state === "queued" || msg.state === "sent");
  const canEdit = msg?.state === "queued" && !readOnly && id !== null;
  const onKey = async (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      setEditing(null);
      return;
    }
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      if (editing !== null && (editing.trim() !== "" || items.length > 0) && (await editQueuedMessage(id!, withAttachmentsSection(editing, items)))) setEditing(null);
    }
  };
  return (
    <div className="nv-chat-user">
      <div className="nv-chat-user-head">
        <span>{m("chat.you")}</span>
        {queued && <span className="nv-chat-tag">{m("chat.queued")}</span>}
        {msg?.state === "delivered" && <span className="nv-chat-tag is-ok">{m("chat.delivered")}</span>}
      </div>
      {editing !== null && canEdit ? (
        <input className="nv-chat-input" autoFocus value={editing} onChange={(e) => setEditing(e.target.value)} onKeyDown={onKey} aria-label={m("chat.edit")} />
      ) : (
        text.trim() !== "" && (
          <div className="nv-chat-user-text" data-free-text>
            {text.trim()}
          </div>
        )
      )}
      {items.length > 0 && <MessageAttachments items={items} />}
      {canEdit && editing === null && (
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
});

const SystemRow = memo(function SystemRow({ ev, engine }: { ev: Ev; engine?: string | null }) {
  switch (ev.type) {
    case "session.started":
      return (
        <div className="nv-chat-sys" data-free-text>
          {m("chat.started", { command: intentLabel(String(ev.command ?? "")), engine: String(ev.engine ?? ""), model: String(ev.model || m("chat.engineDefault")) })}
        </div>
      );
    case "session.autoEnd":
      return (
        <div className="nv-chat-sys" data-free-text>
          {m("chat.autoEnd", { criterion: String(ev.criterion ?? "") })}
        </div>
      );
    case "session.notice":
      return (
        <div className="nv-chat-sys is-notice" data-free-text>
          {m("chat.engineStatus", { engine: engine ?? "", text: String(ev.text ?? "") })}
        </div>
      );
    case "session.blocked":
      return (
        <div role="alert" className="nv-chat-alert" data-free-text>
          {m("chat.blocked", { reason: String(ev.reason ?? "") })}
        </div>
      );
    case "session.result": {
      const stopped = ev.cancelled === true;
      return (
        <div className={`nv-chat-sys is-end${ev.is_error && !stopped ? " is-error" : ""}`} data-free-text>
          {m(stopped ? "chat.resultStopped" : ev.is_error ? "chat.resultError" : "chat.result", {
            tokens: usageTokens(ev.usage),
            cost: usdText(ev.cost_usd) ?? m("chat.costUnknown"),
          })}
        </div>
      );
    }
    default:
      return null;
  }
});

const SYSTEM = new Set(["session.started", "session.autoEnd", "session.notice", "session.blocked", "session.result"]);

/** Whether the reply composer is on screen for an idle session. */
const replyComposerShown = (s: SessionState) => s.active && (s.turn > 0 || s.resumedSession);

interface LogProps {
  s: SessionState;
  composerShown?: boolean;
  onRequestAdjustments?: () => void;
}

export function SessionLog({ s: current, composerShown, onRequestAdjustments = requestAdjustments }: LogProps) {
  return <DrawnLog s={useDrawnSession(current)} composerShown={composerShown} onRequestAdjustments={onRequestAdjustments} />;
}

// Every batch of a stream changes the live session, but a burst keeps the log as it was drawn
// until its own task: the rows, their grouping and the waits for the user are worked out then,
// not a second time with the same outcome in the batch's task.
const DrawnLog = memo(function DrawnLog({ s, composerShown, onRequestAdjustments = requestAdjustments }: LogProps) {
  const hideTools = useAppState((st) => st.ui.hideToolCommands);
  const testCmd = useAppState((st) => st.project.testCmd);
  const readOnly = !s.active;
  const messages = s.messages as Record<string, MessageEntry | undefined>;
  // A log grows in place while it streams: its length and newest entry say that it changed.
  const decisions = (s.decisions ?? NO_DECISIONS) as Record<string, string>;
  // A tool use still waiting for its permission, or refused, is not counted as done.
  const notGranted = useMemo(
    () => toolUsesNotGranted(s.events as Ev[], new Set((s.permissions as Ev[]).map((a) => a.request_id)), decisions),
    [s.events, s.events.length, newestEntry(s.events), s.permissions, decisions],
  );
  const visible = useMemo(() => visibleEvents(s.events as Ev[], messages, notGranted), [s.events, s.events.length, newestEntry(s.events), messages, notGranted]);
  const links = useMemo(() => toolLinks(s.events as Ev[]), [s.events, s.events.length, newestEntry(s.events)]);
  const [shown, setShown] = useState(LOG_WINDOW);
  const openAsks = new Set((s.asks as Ev[]).map((a) => a.request_id));
  const openPerms = new Set((s.permissions as Ev[]).map((a) => a.request_id));
  // While the log sits at its end only the newest rows are drawn, enough to fill it, so a
  // fast stream mounts what can be seen rather than rows already scrolled past.
  const [atEnd, setAtEnd] = useState(true);
  const [follow, setFollow] = useState(FOLLOW_WINDOW);
  const widest = Math.max(0, visible.length - shown);
  let from = atEnd ? Math.max(widest, visible.length - follow) : widest;
  // A card or message waiting for the user stays drawn, with what was typed into it. Mostly
  // nothing waits, and the rows are not looked through then.
  const anyWaits = openAsks.size > 0 || openPerms.size > 0 || Object.values(messages).some((msg) => msg?.state === "queued" || msg?.state === "sent");
  for (let i = visible.length - 1; anyWaits && i >= widest && i > 0 && from > widest; i--) {
    if (waitsForUser(visible[i], openAsks, openPerms, messages)) from = Math.min(from, i);
  }
  // Grouping starts where the group holding the first drawn row starts, not at the log's head.
  const scanFrom = groupScanStart(visible, from);
  const groups = useMemo(() => groupToolActivity(visible, testCmd, scanFrom), [visible, visible.length, newestEntry(visible), testCmd, scanFrom]);
  const [toggled, setToggled] = useState<Record<string, boolean>>({});
  const firstEvent = visible[0];
  useEffect(() => {
    setToggled({});
  }, [hideTools, firstEvent]);
  const onToggle = useRef(toggler(setToggled)).current;

  // Loaded with the log rather than with the first reply, so a stream never waits on it.
  useEffect(() => {
    void loadMarkdown()
      .then(warmMarkdown)
      .catch(() => {});
  }, []);

  // How many entries this draw brings; a first draw counts as none.
  const lastDrawn = useRef<Ev | null>(null);
  const newest = visible[visible.length - 1] ?? null;
  const arrived = arrivalsAfter(visible, lastDrawn.current, SLOW_ARRIVALS);
  useEffect(() => {
    lastDrawn.current = newest;
  }, [newest]);

  const log = useRef<HTMLDivElement>(null);
  const count = visible.length;
  // The log's own scroll to its end comes back as a scroll event only after newer rows may
  // have grown it: only a move up from where the log put itself leaves the end.
  const placedAt = useRef(0);
  const following = useRef({ atEnd, cut: from > widest });
  following.current = { atEnd, cut: from > widest };
  useEffect(() => {
    // Scrolling in the next frame lets the browser lay the log out once for both.
    const frame = requestAnimationFrame(() => {
      const el = log.current;
      if (!el) return;
      el.scrollTop = el.scrollHeight;
      placedAt.current = el.scrollTop;
      const f = following.current;
      // Brought back to its end, the log follows it again at once: the scroll event that
      // would say so may come after the newest rows grew (replies formatted as they came
      // into view), find the log no longer at its end and leave it stranded above it.
      if (!f.atEnd) {
        following.current = { ...f, atEnd: true };
        setAtEnd(true);
        return;
      }
      if (f.cut && el.scrollHeight < el.clientHeight * FOLLOW_FILL) setFollow((n) => Math.min(LOG_WINDOW, n * 2));
    });
    return () => cancelAnimationFrame(frame);
    // A grown window adds rows above the end, which the log then scrolls back to.
  }, [count, follow]);
  // A burst is drawn in a task of its own (see useDrawnSession): a log that follows its end is
  // laid out and put back at it in that task too, so the frame after it has little left but
  // to paint.
  const burst = arrived > SLOW_ARRIVALS;
  useLayoutEffect(() => {
    const el = log.current;
    if (!burst || !el || !following.current.atEnd) return;
    el.scrollTop = el.scrollHeight;
    placedAt.current = el.scrollTop;
  });

  // Rows change size after the log scrolled to its end: a reply formatted late, a row drawn
  // for the first time as it nears the view. A log that follows its end goes back to it
  // before the change is painted.
  const sizes = useRef<ResizeObserver | null>(null);
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      const el = log.current;
      if (!el || !following.current.atEnd) return;
      el.scrollTop = el.scrollHeight;
      placedAt.current = el.scrollTop;
    });
    sizes.current = ro;
    return () => ro.disconnect();
  }, []);
  const watched = useRef(new Set<Element>());
  // The log itself shrinks when the composer comes back at a turn's end: its end moves down
  // out of view though no row changed.
  const watchedLog = useRef<Element | null>(null);
  useLayoutEffect(() => {
    const ro = sizes.current;
    const el = log.current;
    if (!ro || !el) return;
    if (watchedLog.current !== el) {
      if (watchedLog.current) ro.unobserve(watchedLog.current);
      ro.observe(el);
      watchedLog.current = el;
    }
    for (const row of watched.current)
      if (row.parentNode !== el) {
        ro.unobserve(row);
        watched.current.delete(row);
      }
    for (const row of el.children)
      if (!watched.current.has(row)) {
        ro.observe(row);
        watched.current.add(row);
      }
  });

  // Leaving the end draws the wider window above the rows in view; the newest row keeps its
  // place on the screen while the rows above it come in.
  const anchor = useRef<{ row: Element; top: number } | null>(null);
  // Only the user takes the log away from its end. Under a fast stream the browser also moves
  // it: rows dropped above the drawn window shorten the log and clamp its offset, and the
  // scroll event that says so comes after newer rows have grown it again.
  const touchedAt = useRef(-Infinity);
  const held = useRef(false);
  const touched = () => {
    touchedAt.current = performance.now();
  };
  const onScroll = () => {
    const el = log.current;
    if (!el) return;
    const was = following.current.atEnd;
    const byUser = held.current || performance.now() - touchedAt.current < USER_SCROLL_MS;
    let end = el.scrollHeight - el.clientHeight - el.scrollTop <= END_SLACK_PX || (was && el.scrollTop >= placedAt.current - END_SLACK_PX);
    if (was && !end && !byUser) {
      el.scrollTop = el.scrollHeight;
      placedAt.current = el.scrollTop;
      end = true;
    }
    if (end === was) return;
    const row = el.lastElementChild;
    anchor.current = !end && row ? { row, top: row.getBoundingClientRect().top } : null;
    // At once, not at the next render: a row resized meanwhile must not pull the log back down.
    following.current = { ...following.current, atEnd: end };
    setAtEnd(end);
  };
  useLayoutEffect(() => {
    const a = anchor.current;
    anchor.current = null;
    const el = log.current;
    if (!a || !el || !a.row.isConnected) return;
    const moved = a.row.getBoundingClientRect().top - a.top;
    if (moved !== 0) el.scrollTop += moved;
  }, [atEnd]);

  const answered = new Set(s.answered as unknown[]);
  const discussAllowed = s.command === "planning" || s.command === "chat";
  // The newest reply's lines are read again only when the log changes, not for each draw.
  const offers = isIdle(s) && (composerShown ?? replyComposerShown(s));
  const adjustAt = useMemo(() => (offers ? adjustmentTarget(visible) : -1), [offers, visible, visible.length, newestEntry(visible)]);

  const out: ReactElement[] = [];
  if (from > 0)
    out.push(
      <button key="earlier" className="nv-link nv-chat-earlier" onClick={() => setShown(shown + LOG_WINDOW)}>
        {m("chat.showEarlier", { n: from })}
      </button>,
    );
  // A group cut by the window is drawn at the first row shown.
  const groupAt = new Map(groups.filter((g) => g.indices[g.indices.length - 1] >= from).map((g) => [Math.max(g.start, from), g]));
  for (let i = from; i < visible.length; i++) {
    const e = visible[i];
    const g = groupAt.get(i);
    if (g) {
      const key = keyOf(visible[g.start]);
      const lines = g.lines.map((l) => {
        const t = !!toggled[`${key}:${l.kind}`];
        const events = l.indices.map((j) => visible[j]);
        return { kind: l.kind, count: l.count, events, open: hideTools ? t : !t, marks: marksOf(events, links) };
      });
      out.push(<ActivityGroupRow key={`g${key}`} groupKey={key} lines={lines} links={links} onToggle={onToggle} />);
    }
    // Tool activity is drawn only inside its group.
    if (e.type === "tool.use" || e.type === "permission.auto") continue;
    switch (e.type) {
      case "message.text":
        // An engine may send a text block of blanks alone between its tools: it says nothing.
        if (String(e.text ?? "").trim() === "") break;
        out.push(
          <Reply
            key={keyOf(e)}
            id={keyOf(e)}
            text={String(e.text ?? "")}
            eager={i >= visible.length - EAGER_EVENTS && arrived <= SLOW_ARRIVALS}
            adjust={i === adjustAt}
            onAdjust={onRequestAdjustments}
          />,
        );
        break;
      case "ask.user":
        out.push(
          <AskForm
            key={`a${String(e.request_id)}:${keyOf(e)}`}
            ev={e}
            open={openAsks.has(e.request_id)}
            answered={answered.has(e.request_id)}
            readOnly={readOnly}
            discussAllowed={discussAllowed}
          />,
        );
        break;
      case "permission.request":
        out.push(
          <PermissionCard
            key={`p${String(e.request_id)}:${keyOf(e)}`}
            ev={e}
            open={openPerms.has(e.request_id)}
            readOnly={readOnly}
            testCmd={testCmd}
            project={s.project}
            decision={decisions[String(e.request_id)]}
            answered={links.answered}
          />,
        );
        break;
      case "user.message":
        out.push(<UserBubble key={keyOf(e)} ev={e} msg={typeof e.messageId === "string" ? messages[e.messageId] : undefined} readOnly={readOnly} />);
        break;
      default:
        if (SYSTEM.has(e.type)) out.push(<SystemRow key={keyOf(e)} ev={e} engine={s.engine as string | null} />);
    }
  }
  return (
    <div
      ref={log}
      className={atEnd ? "nv-chat-log is-following" : "nv-chat-log"}
      role="log"
      aria-label={m("chat.log")}
      onScroll={onScroll}
      onWheel={touched}
      onTouchMove={touched}
      onKeyDown={(e) => {
        // A key scrolls the log only when it is a scrolling key and no control of a card took it.
        if (SCROLL_KEYS.has(e.key) && !(e.target as HTMLElement).closest?.("button, input, textarea, select, a, [contenteditable]")) touched();
      }}
      onPointerDown={(e) => {
        // Only the scroll bar belongs to the log itself: a click on a card's button or in a
        // reply is not the user scrolling away from the end.
        if (e.target !== e.currentTarget) return;
        // Dragging the scroll bar moves the log for as long as the button is held.
        held.current = true;
        touched();
        const up = () => {
          held.current = false;
          touched();
        };
        const doc = e.currentTarget.ownerDocument;
        doc.addEventListener("pointerup", up, { once: true });
        doc.addEventListener("pointercancel", up, { once: true });
      }}
    >
      {out}
    </div>
  );
});
