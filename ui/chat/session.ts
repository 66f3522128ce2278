// The page's model of engine sessions: one state per conversation tab, the reducer that
// applies the core's events to the right tab, and the operations that talk to the core.
import { errorText, invoke } from "../frame/api";
import { getState, initialState, newTab, setSlice, setState, subscribe, type State, type Tab } from "../frame/store";
import { addCoreError, coreRequest, registerCoreConsumer, type CoreEvent } from "../core/bridge";
import { refreshSessionTitle } from "../core/history";
import { appendCapped } from "../core/firstUser";
import { createWorktree } from "../core/worktrees";
import { m } from "../frame/i18n";
import { engineUnusableReason, sessionEngineChoice } from "../engines/engines";

export type SessionState = State["session"];
type Ev = CoreEvent;
type Msg = { state: string; text: string };

export const LOG_CAP = 5000;
export const MAX_TABS = 5;
export const TAB_LIMIT_TEXT = "limite de 5 abas — feche uma para abrir outra";
const FINAL = new Set(["delivered", "removed", "returned"]);

export const freshSession = (): SessionState => initialState().session;

const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const append = (log: unknown[], ...evs: unknown[]) => appendCapped(log, evs, LOG_CAP);
const replaceById = (list: unknown[], ev: Ev) => [
  ...list.filter((x) => (x as Ev).request_id !== ev.request_id),
  ev,
];

function endResume(s: SessionState, reason: string | null): SessionState {
  const r = s.resuming as { text?: string } | null;
  return {
    ...s,
    starting: false,
    active: false,
    busy: false,
    resuming: null,
    composerInbox: r?.text ? [...(s.composerInbox as string[]), r.text] : s.composerInbox,
    lastError: reason ?? s.lastError,
  };
}

/** Applies one core event to one session state (a pure function). */
export function applySessionEvent(s: SessionState, ev: Ev): SessionState {
  const forThis = ev.sessionId === s.appSessionId && ev.project === s.project;
  const resuming = s.resuming !== null && !s.active;
  const matches = typeof ev.sessionId !== "string" || s.appSessionId === null || ev.sessionId === s.appSessionId;
  switch (ev.type) {
    case "session.started": {
      if (s.appSessionId !== ev.sessionId && (s.starting || s.active)) return s;
      const model = str(ev.model);
      if (resuming && s.appSessionId === ev.sessionId) {
        return {
          ...s,
          starting: false,
          active: true,
          busy: false,
          result: null,
          blocked: null,
          lastError: null,
          asks: [],
          permissions: [],
          tasks: [],
          modelSwitch: null,
          modelNotice: false,
          project: str(ev.project),
          command: "chat",
          sessionId: str(ev.session_id),
          model,
          engine: str(ev.engine),
          permissionMode: str(ev.permissionMode),
          endedWithReturned: false,
          returnedPending: false,
        };
      }
      if (s.active && s.sessionId === ev.session_id && s.project === ev.project) {
        const next = { ...s };
        if (model && model !== s.model) next.model = model;
        if (s.permissionMode === null) {
          next.engine = str(ev.engine);
          next.permissionMode = str(ev.permissionMode);
        }
        return next;
      }
      if (s.active && s.appSessionId === ev.sessionId) {
        return {
          ...s,
          project: str(ev.project),
          command: s.command ?? str(ev.command),
          sessionId: str(ev.session_id),
          model,
          engine: str(ev.engine),
          permissionMode: str(ev.permissionMode),
        };
      }
      const log: unknown[] = [ev];
      if (ev.command === "chat" && typeof s.pendingFirstMessage === "string")
        log.push({ type: "user.message", project: ev.project, text: s.pendingFirstMessage });
      return {
        ...freshSession(),
        active: true,
        busy: true,
        project: str(ev.project),
        command: str(ev.command),
        sessionId: str(ev.session_id),
        appSessionId: str(ev.sessionId),
        model,
        engine: str(ev.engine),
        permissionMode: str(ev.permissionMode),
        selectedModel: s.appSessionId === ev.sessionId ? s.selectedModel : null,
        events: log,
        pendingFirstMessage: null,
      };
    }
    case "session.tasks":
      return forThis ? { ...s, tasks: Array.isArray(ev.tasks) ? ev.tasks : [] } : s;
    case "session.model":
      if (!forThis) return s;
      if (s.modelSwitch) return { ...s, model: str(ev.model), modelSwitch: null, modelNotice: true };
      return { ...s, model: str(ev.model), selectedModel: str(ev.model) || null, modelNotice: false };
    case "message.text":
    case "tool.use":
    case "permission.auto":
      return forThis ? { ...s, events: append(s.events, ev) } : s;
    case "session.autoEnd":
      if (!forThis) return s;
      return { ...s, events: append(s.events, ev), autoEndedPlanning: s.autoEndedPlanning || s.command === "planning" };
    case "session.turn":
      if (!forThis) return s;
      return { ...s, busy: false, turn: typeof ev.turn === "number" ? ev.turn : s.turn, events: append(s.events, ev), returnedPending: false };
    case "session.message": {
      if (!forThis) return s;
      const id = str(ev.messageId);
      if (id === null) return s;
      const messages = s.messages as Record<string, Msg>;
      const known = messages[id];
      if (known && FINAL.has(known.state)) return s;
      const state = String(ev.state ?? "");
      const textOf = str(ev.text) ?? known?.text ?? "";
      const next: SessionState = { ...s, messages: { ...messages, [id]: { state, text: textOf } } };
      if (state === "returned") {
        next.composerInbox = [...(s.composerInbox as string[]), textOf];
        next.returnedPending = true;
      }
      return next;
    }
    case "ask.user":
      return forThis ? { ...s, events: append(s.events, ev), asks: replaceById(s.asks, ev) } : s;
    case "permission.request":
      return forThis ? { ...s, events: append(s.events, ev), permissions: replaceById(s.permissions, ev) } : s;
    case "session.waiting": {
      if (!forThis) return s;
      const next = { ...s, events: append(s.events, ev) };
      if (ev.pending === false) {
        next.asks = s.asks.filter((a) => (a as Ev).request_id !== ev.request_id);
        next.permissions = s.permissions.filter((a) => (a as Ev).request_id !== ev.request_id);
        next.answered = s.answered.includes(ev.request_id) ? s.answered : [...s.answered, ev.request_id];
      }
      return next;
    }
    case "session.blocked":
      if (!matches) return s;
      if (resuming) return endResume(s, str(ev.reason));
      return { ...s, starting: false, active: false, busy: false, blocked: ev, events: append(s.events, ev), pendingFirstMessage: null };
    case "session.result": {
      if (resuming && forThis) return endResume(s, null);
      if (!forThis) return s;
      const next: SessionState = {
        ...s,
        starting: false,
        active: false,
        busy: false,
        blocked: null,
        result: ev,
        modelSwitch: null,
        modelNotice: false,
        asks: [],
        permissions: [],
        tasks: [],
        events: append(s.events, ev),
      };
      if (s.returnedPending) {
        next.endedWithReturned = true;
        next.returnedPending = false;
      }
      return next;
    }
    case "command.artifacts":
      return forThis ? { ...s, artifacts: ev } : s;
    case "command.diff":
      return forThis ? { ...s, diff: ev } : s;
    case "error": {
      if (ev.context !== "session" && ev.context !== "command") return s;
      if (!matches) return s;
      const message = str(ev.message) ?? "";
      if (resuming) return ev.context === "session" ? endResume(s, message) : s;
      let next = { ...s };
      if (next.starting) {
        next.starting = false;
        if (ev.context === "session") next.pendingFirstMessage = null;
      }
      const sendRefused = message.startsWith("session.send recusado:");
      if (ev.context === "session" && sendRefused) {
        next.busy = false;
        if (typeof ev.sessionId !== "string" || ev.sessionId === s.appSessionId) {
          const messages = { ...(s.messages as Record<string, Msg>) };
          const back: string[] = [];
          for (const [id, m] of Object.entries(messages)) {
            if (m.state === "pending") {
              messages[id] = { ...m, state: "returned" };
              back.push(m.text);
            }
          }
          next = { ...next, messages, composerInbox: [...(s.composerInbox as string[]), ...back] };
        }
      }
      if (ev.context === "session" && (typeof ev.sessionId !== "string" || ev.sessionId === s.appSessionId)) {
        next.lastError = message;
        if (next.modelSwitch && !sendRefused && !message.startsWith("session.queue recusado:")) {
          next.selectedModel = (next.modelSwitch as { previous: string | null }).previous;
          next.modelSwitch = null;
        }
      }
      return next;
    }
    default:
      return s;
  }
}

const ROUTED = new Set([
  "session.started",
  "session.tasks",
  "session.model",
  "message.text",
  "tool.use",
  "permission.auto",
  "session.autoEnd",
  "session.turn",
  "session.message",
  "ask.user",
  "permission.request",
  "session.waiting",
  "session.blocked",
  "session.result",
  "command.artifacts",
  "command.diff",
  "engines.status",
  "error",
]);

const PLUGIN_CODES = new Set(["plugin_missing", "plugin_outdated"]);

function clearRefusal(tab: Tab, s: SessionState): [Tab, SessionState] {
  const code = (s.blocked as { code?: unknown } | null)?.code;
  if (tab.rejection === null || PLUGIN_CODES.has(String(code))) return [tab, s];
  return [{ ...tab, rejection: null }, s];
}

function storedSession(tab: Tab): SessionState | null {
  return (tab.session as SessionState | undefined) ?? null;
}

/** Finds the tab of a page session id: the active one by the slice, the others by their copy. */
export function tabIndexOf(state: State, appSessionId: string): number {
  return state.tabs.items.findIndex((t) => {
    if (t.id === state.tabs.activeId) return state.session.appSessionId === appSessionId;
    const s = storedSession(t);
    return (s?.appSessionId ?? t.sessionId) === appSessionId;
  });
}

export function isFree(s: SessionState): boolean {
  return s.appSessionId === null && !s.active;
}

/** Routes one core event to the state of the tab it belongs to. */
export function routeSessionEvent(ev: Ev): void {
  const state = getState();
  if (ev.type === "core.ready") {
    setSlice("core", { ready: true, harnessRoot: str(ev.harnessRoot), harnessVersion: str(ev.harnessVersion), down: null });
    return;
  }
  // The frame root lists every "error" once; here only the session's own matter.
  if (ev.type === "error" && ev.context !== "session" && ev.context !== "command") return;
  if (!ROUTED.has(ev.type)) return;
  const st = getState();
  if (ev.type === "engines.status") {
    const activeIdx = st.tabs.items.findIndex((t) => t.id === st.tabs.activeId);
    const items = st.tabs.items.map((t, i) => {
      if (i === activeIdx) return clearRefusal(t, st.session)[0];
      const s = storedSession(t);
      return s ? clearRefusal(t, s)[0] : t;
    });
    setState({ tabs: { ...st.tabs, items } });
    return;
  }
  if (typeof ev.sessionId !== "string") {
    setState({ session: applySessionEvent(st.session, ev) });
    return;
  }
  let idx = tabIndexOf(st, ev.sessionId);
  const activeIdx = st.tabs.items.findIndex((t) => t.id === st.tabs.activeId);
  if (idx < 0) {
    if (ev.type === "session.started" && isFree(st.session)) idx = activeIdx;
    else return;
  }
  void state;
  const tab = st.tabs.items[idx];
  const isActive = idx === activeIdx;
  const before = isActive ? st.session : (storedSession(tab) ?? freshSession());
  let after = applySessionEvent(before, ev);
  let nextTab: Tab = { ...tab, sessionId: after.appSessionId ?? tab.sessionId, project: after.project ?? tab.project };
  const ui = { ...st.ui };
  if (ev.type === "session.result" && typeof ev.project === "string") {
    const copy = { ...ui.attachmentsByProject };
    delete copy[ev.project];
    ui.attachmentsByProject = copy;
  }
  if (ev.type === "session.started") {
    const models = { ...ui.nextSessionModels };
    if (typeof ev.engine === "string") delete models[ev.engine];
    ui.nextSessionModels = models;
    if (!nextTab.conversationId) nextTab.conversationId = str(ev.sessionId);
  }
  const rejectedBy =
    ev.type === "session.blocked"
      ? str(ev.reason) ?? ""
      : ev.type === "error" && ev.context === "session" && String(ev.message ?? "").startsWith("session.start recusado:")
        ? String(ev.message)
        : null;
  if (rejectedBy !== null && before.resuming === null) {
    after = { ...freshSession(), blocked: ev.type === "session.blocked" ? ev : null };
    nextTab = {
      ...nextTab,
      sessionId: null,
      project: null,
      worktree: null,
      resumed: false,
      firstMessageSent: false,
      conversationId: null,
      historyNotice: null,
      conversationTitle: null,
      rejection: rejectedBy,
    };
  }
  const items = st.tabs.items.slice();
  items[idx] = isActive ? nextTab : { ...nextTab, session: after };
  setState(isActive ? { session: after, tabs: { ...st.tabs, items }, ui } : { tabs: { ...st.tabs, items }, ui });
}

// ---- conversation files -------------------------------------------------------------------

interface ConvQueue {
  inFlight: boolean;
  items: unknown[];
  gap: boolean;
  reading?: boolean;
}
const convQueues = new Map<string, ConvQueue>();
let noted: { tabId: string; last: unknown; length: number; messageState: string | null } | null = null;
const seenStarts = new Set<string>();

export function resetSessionModel(): void {
  convQueues.clear();
  seenStarts.clear();
  noted = null;
  rememberedStarts.clear();
  creatingWorktree = false;
}

function sessionOfTab(state: State, tab: Tab): SessionState {
  return tab.id === state.tabs.activeId ? state.session : (storedSession(tab) ?? freshSession());
}

/** Before the reducer: remembers where the tab's log ended. */
export function noteBeforeEvent(ev: Ev): void {
  noted = null;
  if (typeof ev.sessionId !== "string") return;
  const st = getState();
  const idx = tabIndexOf(st, ev.sessionId);
  if (idx < 0) return;
  const tab = st.tabs.items[idx];
  const s = sessionOfTab(st, tab);
  const msgs = s.messages as Record<string, Msg>;
  noted = {
    tabId: tab.id,
    last: s.events.length ? s.events[s.events.length - 1] : undefined,
    length: s.events.length,
    messageState: ev.type === "session.message" ? (msgs[String(ev.messageId)]?.state ?? null) : null,
  };
}

function flushConversation(id: string, tabId: string): void {
  const q = convQueues.get(id);
  if (!q || q.inFlight || q.reading || q.items.length === 0) return;
  const items = q.items.splice(0);
  q.inFlight = true;
  const args: Record<string, unknown> = { conversationId: id, items };
  if (q.gap) args.gap = true;
  invoke("conversation_append", args).then(
    () => {
      q.gap = false;
      q.inFlight = false;
      flushConversation(id, tabId);
    },
    (e) => {
      q.gap = true;
      q.inFlight = false;
      invoke("gui_log", { message: `histórico da conversa: gravação falhou: ${errorText(e)}` }).catch(() => undefined);
      const st = getState();
      const items2 = st.tabs.items.map((t) => (t.id === tabId && t.historyNotice !== "write" ? { ...t, historyNotice: "write" } : t));
      setState({ tabs: { ...st.tabs, items: items2 } });
      flushConversation(id, tabId);
    },
  );
}

export function appendConversation(conversationId: string, tabId: string, items: unknown[]): void {
  if (items.length === 0) return;
  const q = convQueues.get(conversationId) ?? { inFlight: false, items: [], gap: false };
  convQueues.set(conversationId, q);
  q.items.push(...items);
  flushConversation(conversationId, tabId);
}

/** After the reducer: appends what the event added to the tab's conversation file. */
export function appendAfterEvent(ev: Ev): void {
  const n = noted;
  noted = null;
  if (ev.type === "session.started" && typeof ev.sessionId === "string") seenStarts.add(ev.sessionId);
  if (typeof ev.sessionId !== "string") return;
  const st = getState();
  const idx = tabIndexOf(st, ev.sessionId);
  if (idx < 0) return;
  const tab = st.tabs.items[idx];
  if (!tab.conversationId || tab.rejection) return;
  const s = sessionOfTab(st, tab);
  if (ev.type === "session.message") {
    const m = (s.messages as Record<string, Msg>)[String(ev.messageId)];
    if (m && m.state === "delivered" && n?.messageState !== "delivered")
      appendConversation(tab.conversationId, tab.id, [{ type: "user.message", project: s.project, text: m.text }]);
    return;
  }
  if (!tab.resumed && !seenStarts.has(ev.sessionId)) return;
  let from = 0;
  if (n && n.tabId === tab.id && n.length > 0) {
    const at = s.events.lastIndexOf(n.last);
    from = at >= 0 ? at + 1 : 0;
  }
  const added = s.events.slice(from).filter((e) => !isStoredEvent(e));
  appendConversation(tab.conversationId, tab.id, added);
}

// ---- operations ---------------------------------------------------------------------------

function activeTab(st: State = getState()): Tab {
  return st.tabs.items.find((t) => t.id === st.tabs.activeId) ?? st.tabs.items[0];
}

/** Moves the active state into its tab and brings up another tab. */
export function switchTab(id: string): void {
  const st = getState();
  if (id === st.tabs.activeId) return;
  const target = st.tabs.items.find((t) => t.id === id);
  if (!target) return;
  const items = st.tabs.items.map((t) =>
    t.id === st.tabs.activeId
      ? {
          ...t,
          sessionId: st.session.appSessionId,
          project: st.session.project ?? t.project,
          commandScreen: st.ui.commandScreen,
          engine: st.ui.sessionEngine,
          session: st.session,
        }
      : t,
  );
  setState({
    tabs: { items, activeId: id },
    session: storedSession(target) ?? freshSession(),
    ui: { ...st.ui, commandScreen: target.commandScreen, sessionEngine: target.engine },
  });
}

export function newConversationTab(): boolean {
  const st = getState();
  if (st.tabs.items.length >= MAX_TABS) return false;
  const tab = newTab({ engine: st.ui.sessionEngine, commandScreen: null });
  const activeId = st.tabs.activeId;
  setState({ tabs: { items: [...st.tabs.items, tab], activeId } });
  switchTab(tab.id);
  return true;
}

/** "Nova conversa": the first tab without session, else a new one. */
export function openFreeTab(): boolean {
  const st = getState();
  const free = st.tabs.items.find((t) => !(sessionOfTab(st, t).appSessionId || sessionOfTab(st, t).active));
  if (free) {
    switchTab(free.id);
    return true;
  }
  return newConversationTab();
}

export function inProgress(s: SessionState): boolean {
  return !!s.command && !s.result && (s.starting || s.active);
}

export function closeTab(id: string): void {
  const st = getState();
  const tab = st.tabs.items.find((t) => t.id === id);
  if (!tab) return;
  const s = sessionOfTab(st, tab);
  const cancel = inProgress(s) && s.appSessionId ? { sessionId: s.appSessionId, project: s.project } : null;
  if (st.tabs.items.length === 1) {
    const fresh = newTab({ commandScreen: st.ui.commandScreen, engine: st.ui.sessionEngine });
    setState({ tabs: { items: [fresh], activeId: fresh.id }, session: freshSession() });
  } else {
    if (id === st.tabs.activeId) {
      const i = st.tabs.items.indexOf(tab);
      const other = st.tabs.items[i + 1] ?? st.tabs.items[i - 1];
      switchTab(other.id);
    }
    const cur = getState();
    setState({ tabs: { ...cur.tabs, items: cur.tabs.items.filter((t) => t.id !== id) } });
  }
  if (cancel)
    coreRequest({ type: "session.cancel", ...cancel }).catch((e) => addCoreError("session", errorText(e)));
}

/** The window's folder changed: every tab's starting or active session is cancelled and the tabs start afresh. */
export function resetForProject(): void {
  const st = getState();
  const cancels = st.tabs.items
    .map((t) => sessionOfTab(st, t))
    .filter((s) => inProgress(s) && s.appSessionId)
    .map((s) => ({ sessionId: s.appSessionId, project: s.project }));
  const fresh = newTab({ commandScreen: st.ui.commandScreen, engine: st.ui.sessionEngine });
  setState({ tabs: { items: [fresh], activeId: fresh.id }, session: freshSession() });
  for (const c of cancels) coreRequest({ type: "session.cancel", ...c }).catch((e) => addCoreError("session", errorText(e)));
}

export function randomId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// ---- starting sessions ----------------------------------------------------------------------

export const START_COMMANDS = ["planning", "init", "ai-context", "chat"] as const;
export type StartCommand = (typeof START_COMMANDS)[number];

/** One tab as the panel and the start rules see it, in tab order. */
export interface TabSummary {
  tabId: string;
  sessionId: string | null;
  project: string | null;
  command: string | null;
  resumed: boolean;
  firstMessageSent: boolean;
  starting: boolean;
  active: boolean;
  busy: boolean;
  pending: number;
  result: unknown;
  rejected: boolean;
  hasSession: boolean;
}

export function tabSummaries(state: Pick<State, "tabs" | "session"> = getState()): TabSummary[] {
  return state.tabs.items.map((tab) => {
    const s = tab.id === state.tabs.activeId ? state.session : storedSession(tab);
    const hasSession = !!s && (s.appSessionId !== null || s.active || s.starting);
    return {
      tabId: tab.id,
      sessionId: s?.appSessionId ?? null,
      project: s?.project ?? tab.project,
      command: s?.command ?? (tab.resumed ? "chat" : null),
      resumed: tab.resumed,
      firstMessageSent: tab.firstMessageSent,
      starting: !!s?.starting,
      active: !!s?.active,
      busy: !!s?.busy,
      pending: s ? s.asks.length + s.permissions.length : 0,
      result: s?.result ?? null,
      rejected: !!tab.rejection && !hasSession,
      hasSession,
    };
  });
}

export type TabStatus = "running" | "waiting" | "done" | "error";

export function summaryStatus(t: TabSummary): TabStatus | null {
  if (t.rejected || !t.hasSession) return null;
  if (t.result) return (t.result as { is_error?: unknown }).is_error === true ? "error" : "done";
  if ((t.resumed && !t.firstMessageSent) || t.pending > 0) return "waiting";
  if (t.starting) return "running";
  if (t.active) return t.busy ? "running" : "waiting";
  return null;
}

/** A tab that waits for the user's answer to a question or a permission. */
export const summaryHighlighted = (t: TabSummary) => summaryStatus(t) === "waiting" && t.pending > 0;

export function summaryInProgress(t: TabSummary): boolean {
  return !t.rejected && t.hasSession && !!t.command && !t.result && (t.starting || t.active);
}

export const effectiveCommand = (t: TabSummary) => (t.resumed ? "chat" : t.command);

const commandLabel = (command: string) => m(`chat.intent.${command}`);

/**
 * One folder, one exclusive command: a chat never conflicts, and a second planning is only
 * refused with the hint that a separate copy would allow it.
 */
export function exclusivityReason(state: State, command: string): string | null {
  if (command === "chat") return null;
  const here = state.project.current?.path ?? null;
  const running = tabSummaries(state)
    .filter((t) => summaryInProgress(t) && t.project === here)
    .map(effectiveCommand)
    .filter((c): c is string => !!c && c !== "chat");
  const other = running.find((c) => !(c === "planning" && command === "planning"));
  if (other) return m("chat.start.exclusive", { command: commandLabel(other) });
  if (command === "planning" && running.includes("planning")) return m("chat.start.secondPlanning");
  return null;
}

/** The exclusive command in progress in the current folder, for the chat's write-risk note. */
export function exclusiveCommandInFolder(state: State = getState()): string | null {
  const here = state.project.current?.path ?? null;
  const t = tabSummaries(state).find((x) => summaryInProgress(x) && x.project === here && effectiveCommand(x) !== "chat");
  return t ? effectiveCommand(t) : null;
}

function worktreeUnavailable(state: State): string | null {
  const a = state.worktrees.availability as { available?: unknown; reason?: unknown } | null;
  if (!a || a.available !== false) return null;
  return typeof a.reason === "string" ? a.reason : null;
}

/** Why a session of `command` cannot start now, or null. */
export function sessionStartBlocker(state: State = getState(), command?: string | null): string | null {
  const cmd = command ?? state.ui.commandScreen ?? "chat";
  if (!state.project.current) return m("chat.openProject");
  if (state.ui.sessionInWorktree) {
    const r = worktreeUnavailable(state);
    if (r) return r;
  } else {
    const r = exclusivityReason(state, cmd);
    if (r) return r;
    const blocked = state.session.blocked as { code?: unknown; reason?: unknown } | null;
    if (blocked && blocked.code !== "session_active" && !PLUGIN_CODES.has(String(blocked.code)) && typeof blocked.reason === "string")
      return blocked.reason;
  }
  if (!isFree(state.session) && state.tabs.items.length >= MAX_TABS) return TAB_LIMIT_TEXT;
  const engine = sessionEngineChoice(state);
  const why = engineUnusableReason(engine, state);
  if (why) return m("chat.requires", { name: engine, reason: why });
  return null;
}

export interface EngineInfo {
  engine: string;
  enginePath: string;
  pathEnv: string;
}
let engineInfo: (engine: string) => EngineInfo = (engine) => ({ engine, enginePath: "", pathEnv: "" });
/** The engine settings supply the resolved program path and PATH of an engine. */
export function setEngineInfoSource(fn: (engine: string) => EngineInfo): void {
  engineInfo = fn;
}
let modelForNext: (engine: string) => string | null = (engine) => getState().ui.nextSessionModels[engine] ?? null;
export function setNextModelSource(fn: (engine: string) => string | null): void {
  modelForNext = fn;
}
// The model of a new session is only known once the engine's stored default has been read.
let defaultModelRead: (engine: string) => Promise<void> = () => Promise.resolve();
export function setDefaultModelReader(fn: (engine: string) => Promise<void>): void {
  defaultModelRead = fn;
}

/** A session id: a lower-case UUID, or 32 random hexadecimal digits without a generator. */
export function sessionUuid(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID().toLowerCase();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

// The start requests of recent sessions, kept for a retry after a plug-in installation.
const REMEMBERED_MAX = 20;
const rememberedStarts = new Map<string, Record<string, unknown>>();
function rememberStart(sessionId: string, message: Record<string, unknown>): void {
  rememberedStarts.delete(sessionId);
  rememberedStarts.set(sessionId, message);
  while (rememberedStarts.size > REMEMBERED_MAX) rememberedStarts.delete(rememberedStarts.keys().next().value as string);
}
export function rememberedStart(sessionId: string): Record<string, unknown> | null {
  return rememberedStarts.get(sessionId) ?? null;
}

function patchTab(tabId: string, change: Partial<Tab>): void {
  const st = getState();
  setState({ tabs: { ...st.tabs, items: st.tabs.items.map((t) => (t.id === tabId ? { ...t, ...change } : t)) } });
}

/** Puts the session's model into a start request and the tab's selectedModel. */
async function addModel(message: Record<string, unknown>, engine: string, appSessionId: string): Promise<void> {
  try {
    await defaultModelRead(engine);
  } catch {
    // an unreadable default leaves the engine's own default
  }
  const model = modelForNext(engine);
  if (model === null) return;
  message.model = model;
  const st = getState();
  if (st.session.appSessionId === appSessionId) setSlice("session", { selectedModel: model });
  else {
    const idx = tabIndexOf(st, appSessionId);
    const tab = st.tabs.items[idx];
    if (tab && tab.session) patchTab(tab.id, { session: { ...(tab.session as SessionState), selectedModel: model } });
  }
}

async function bindAttachments(project: string, sessionId: string, attachmentsId: string | undefined): Promise<void> {
  if (!attachmentsId) return;
  setSlice("ui", (u) => ({ attachmentsByProject: { ...u.attachmentsByProject, [project]: attachmentsId } }));
  try {
    await invoke("attachments_bind", { sessionId, attachmentsId });
  } catch (e) {
    invoke("gui_log", { message: `anexos: vínculo falhou: ${errorText(e)}` }).catch(() => undefined);
  }
}

interface Begin {
  appSessionId: string;
  project: string;
  command: string;
  engine: string;
  worktree: unknown;
  resumed: boolean;
  conversationId: string;
  conversationTitle: string | null;
}

/** Opens the session in the active tab, or in a new one when the active tab is taken. */
function beginSession(b: Begin, sessionOver: Partial<SessionState> = {}): boolean {
  let st = getState();
  const carried = st.session.pendingFirstMessage;
  if (!isFree(st.session)) {
    const from = st.tabs.activeId;
    if (!newConversationTab()) return false;
    st = getState();
    const left = st.tabs.items.find((t) => t.id === from);
    if (left?.session && carried !== null) patchTab(from, { session: { ...(left.session as SessionState), pendingFirstMessage: null } });
    st = getState();
  }
  const tab = activeTab(st);
  setState({
    session: {
      ...st.session,
      starting: true,
      blocked: null,
      appSessionId: b.appSessionId,
      command: b.command,
      pendingFirstMessage: carried,
      project: b.project,
      engine: b.engine,
      ...sessionOver,
    },
    tabs: {
      ...st.tabs,
      items: st.tabs.items.map((t) =>
        t.id === tab.id
          ? {
              ...t,
              sessionId: b.appSessionId,
              project: b.project,
              worktree: b.worktree,
              resumed: b.resumed,
              firstMessageSent: false,
              rejection: null,
              conversationId: b.conversationId,
              historyNotice: null,
              conversationTitle: b.conversationTitle,
            }
          : t,
      ),
    },
  });
  return true;
}

let creatingWorktree = false;

/** Makes the separate copy a session works in and records it as a known worktree path. */
async function sessionWorktree(project: string, command: string): Promise<{ path: string; worktree: { mainProject: string; worktreeId: string; branch: string } } | null> {
  if (creatingWorktree) return null;
  creatingWorktree = true;
  try {
    const rec = await createWorktree(project, "session", command);
    const worktree = { mainProject: project, worktreeId: String(rec.id), branch: String(rec.branch ?? "") };
    setSlice("executions", (ex) => ({ entries: { ...ex.entries, [rec.path]: worktree } }));
    return { path: rec.path, worktree };
  } catch (e) {
    const message = errorText(e);
    setSlice("worktrees", { error: message });
    addCoreError("session", message);
    return null;
  } finally {
    creatingWorktree = false;
  }
}

export interface StartOptions {
  aiContext?: unknown;
  attachmentsId?: string;
}

/** Starts a session of `command` in the active tab (or a new one); true when it was sent. */
export async function startSession(command: string, args?: string, opts: StartOptions = {}): Promise<boolean> {
  const st = getState();
  if (sessionStartBlocker(st, command)) return false;
  const main = st.project.current!.path;
  const engine = sessionEngineChoice(st);
  let project = main;
  let worktree: unknown = null;
  if (st.ui.sessionInWorktree) {
    const made = await sessionWorktree(main, command);
    if (!made) return false;
    project = made.path;
    worktree = made.worktree;
  }
  const appSessionId = sessionUuid();
  if (!beginSession({ appSessionId, project, command, engine, worktree, resumed: false, conversationId: appSessionId, conversationTitle: null })) return false;
  const info = engineInfo(engine);
  const message: Record<string, unknown> = {
    type: "session.start",
    sessionId: appSessionId,
    project,
    command,
    engine,
    enginePath: info.enginePath ?? "",
    pathEnv: info.pathEnv ?? "",
  };
  if (args !== undefined) message.args = args;
  if (opts.aiContext !== undefined) message.aiContext = opts.aiContext;
  await bindAttachments(project, appSessionId, opts.attachmentsId);
  await addModel(message, engine, appSessionId);
  rememberStart(appSessionId, message);
  try {
    await coreRequest(message as { type: string });
    return true;
  } catch (e) {
    failStart(appSessionId);
    addCoreError("session", errorText(e));
    return false;
  }
}

function failStart(appSessionId: string): void {
  const st = getState();
  if (st.session.appSessionId === appSessionId) {
    setSlice("session", { starting: false });
    return;
  }
  const tab = st.tabs.items[tabIndexOf(st, appSessionId)];
  if (tab?.session) patchTab(tab.id, { session: { ...(tab.session as SessionState), starting: false } });
}

/** Starts a chat with its first message in the active (or a new) tab. */
export async function startChat(text: string, attachmentsId?: string): Promise<boolean> {
  if (text.trim() === "") return false;
  setSlice("session", { pendingFirstMessage: text });
  const ok = await startSession("chat", text, { attachmentsId });
  if (ok) setSlice("ui", { commandScreen: null });
  else {
    const st = getState();
    // the text went with the tab that holds the session, or stays in the composer on refusal
    if (st.session.pendingFirstMessage === text) setSlice("session", { pendingFirstMessage: null });
  }
  return ok;
}

/**
 * A start from the composer of an intent: a planning needs a description or a file, a chat
 * goes through its first message. A successful start brings the focus to the conversation.
 */
export async function startFromComposer(command: string, input: { args?: string; aiContext?: unknown; attachmentsId?: string } = {}): Promise<boolean> {
  let ok: boolean;
  if (command === "chat") ok = await startChat(input.args ?? "", input.attachmentsId);
  else if (command === "planning") ok = (input.args ?? "").trim() === "" ? false : await startSession("planning", input.args, { attachmentsId: input.attachmentsId });
  else if (command === "ai-context") ok = await startSession("ai-context", undefined, { aiContext: input.aiContext, attachmentsId: input.attachmentsId });
  else ok = await startSession(command, undefined, { attachmentsId: input.attachmentsId });
  if (ok) setSlice("ui", (u) => ({ chatFocus: u.chatFocus + 1 }));
  return ok;
}

/** The state of the tab holding a page session (the active slice or the tab's copy). */
export function sessionOf(appSessionId: string, st: State = getState()): { tab: Tab; session: SessionState; active: boolean } | null {
  const idx = tabIndexOf(st, appSessionId);
  if (idx < 0) return null;
  const tab = st.tabs.items[idx];
  const active = tab.id === st.tabs.activeId;
  return { tab, session: active ? st.session : (storedSession(tab) ?? freshSession()), active };
}

/** Changes the session of a tab wherever it is kept; false when no tab holds it any more. */
function updateSession(appSessionId: string, fn: (s: SessionState) => Partial<SessionState>, tabChange: Partial<Tab> = {}): boolean {
  const st = getState();
  const found = sessionOf(appSessionId, st);
  if (!found) return false;
  const next = { ...found.session, ...fn(found.session) };
  const items = st.tabs.items.map((t) => (t.id === found.tab.id ? { ...t, ...tabChange, ...(found.active ? {} : { session: next }) } : t));
  setState(found.active ? { session: next, tabs: { ...st.tabs, items } } : { tabs: { ...st.tabs, items } });
  return true;
}

export async function sendUserMessage(appSessionId: string, text: string, attachmentsId?: string): Promise<boolean> {
  const found = sessionOf(appSessionId);
  if (!found || !found.session.active || text.trim() === "") return false;
  const project = found.session.project;
  const messageId = randomId().toLowerCase();
  updateSession(
    appSessionId,
    (cur) => ({
      events: append(cur.events, { type: "user.message", project: cur.project, text, messageId }),
      busy: true,
      modelNotice: false,
      lastError: null,
      messages: { ...cur.messages, [messageId]: { state: "pending", text } },
    }),
    found.tab.resumed ? { firstMessageSent: true } : {},
  );
  refreshSessionTitle(appSessionId);
  if (project) await bindAttachments(project, appSessionId, attachmentsId);
  try {
    await coreRequest({ type: "session.send", sessionId: appSessionId, project, text, messageId });
    return true;
  } catch (e) {
    updateSession(appSessionId, () => ({ busy: false }));
    addCoreError("session", errorText(e));
    return false;
  }
}

// ---- resuming ------------------------------------------------------------------------------

/** A session row of the history list, as `history_list` gives it. */
export interface SessionRow {
  id?: number | null;
  projectPath: string;
  command: string | null;
  sessionId: string | null;
  model: string | null;
  startedAt: number | null;
  endedAt: number | null;
  costUsd: number | null;
  tokens: unknown;
  engine: string | null;
  worktreePath: string | null;
  title: string | null;
  conversationId: string | null;
  [k: string]: unknown;
}

const LIVE_WORKTREE = new Set(["ativa", "concluida", "mantida"]);
export const GONE_WORKTREE_TEXT = "a cópia separada desta conversa não existe mais";

interface ListedWorktree {
  id?: unknown;
  path?: unknown;
  branch?: unknown;
  status?: unknown;
}
function liveWorktree(path: string, st: State): ListedWorktree | null {
  return (st.worktrees.items as ListedWorktree[]).find((w) => w && w.path === path && LIVE_WORKTREE.has(String(w.status))) ?? null;
}

/** The tab that already holds a row's engine session, if any. */
export function tabOfEngineSession(engineSessionId: string | null, st: State = getState()): Tab | null {
  if (!engineSessionId) return null;
  return st.tabs.items.find((t) => sessionOfTab(st, t).sessionId === engineSessionId) ?? null;
}

function anyTabFree(st: State): boolean {
  return st.tabs.items.some((t) => isFree(sessionOfTab(st, t)));
}

/** Why a stored session cannot be resumed now, or null (also null when a tab already shows it). */
export function resumeRefusal(row: SessionRow, st: State = getState()): string | null {
  if (tabOfEngineSession(row.sessionId, st)) return null;
  if (!st.project.current) return m("chat.openProject");
  if (row.worktreePath && !liveWorktree(row.worktreePath, st)) return GONE_WORKTREE_TEXT;
  if (st.tabs.items.length >= MAX_TABS && !anyTabFree(st)) return TAB_LIMIT_TEXT;
  const engine = row.engine ?? "claude";
  const why = engineUnusableReason(engine, st);
  if (why) return m("chat.requires", { name: engine, reason: why });
  return null;
}

export const STORED_MARK = "__stored";
export const isStoredEvent = (e: unknown) => !!e && typeof e === "object" && (e as Record<string, unknown>)[STORED_MARK] === true;

function tabById(tabId: string, st: State = getState()): Tab | null {
  return st.tabs.items.find((t) => t.id === tabId) ?? null;
}

function setHistoryNotice(tabId: string, notice: "read" | "incomplete"): void {
  const tab = tabById(tabId);
  if (tab && tab.historyNotice !== "write") patchTab(tabId, { historyNotice: notice });
}

/** Puts a conversation's stored items before the tab's log; appends wait until it is read. */
async function loadConversation(conversationId: string, tabId: string): Promise<void> {
  const q = convQueues.get(conversationId) ?? { inFlight: false, items: [], gap: false };
  convQueues.set(conversationId, q);
  q.reading = true;
  try {
    const answer = await invoke<{ items?: unknown; incomplete?: unknown } | null>("conversation_read", { conversationId });
    const items = (Array.isArray(answer?.items) ? answer!.items : [])
      .filter((x): x is Record<string, unknown> => !!x && typeof x === "object" && !Array.isArray(x) && typeof (x as { type?: unknown }).type === "string")
      .map((x) => ({ ...x, [STORED_MARK]: true }));
    const st = getState();
    const tab = tabById(tabId, st);
    if (tab && items.length) {
      const cur = tab.id === st.tabs.activeId ? st.session : (storedSession(tab) ?? freshSession());
      const events = append(items, ...cur.events);
      if (tab.id === st.tabs.activeId) setSlice("session", { events });
      else patchTab(tabId, { session: { ...cur, events } });
    }
    if (answer?.incomplete === true) setHistoryNotice(tabId, "incomplete");
  } catch (e) {
    invoke("gui_log", { message: `histórico da conversa: leitura falhou: ${errorText(e)}` }).catch(() => undefined);
    setHistoryNotice(tabId, "read");
  } finally {
    q.reading = false;
    flushConversation(conversationId, tabId);
  }
}

function startMessage(appSessionId: string, project: string, engine: string, resumeSessionId: string): Record<string, unknown> {
  const info = engineInfo(engine);
  return {
    type: "session.start",
    sessionId: appSessionId,
    resumeSessionId,
    project,
    command: "chat",
    engine,
    enginePath: info.enginePath ?? "",
    pathEnv: info.pathEnv ?? "",
  };
}

/** Continues a stored engine session in a tab; true when the start was sent (or it was already open). */
export async function resumeConversation(row: SessionRow): Promise<boolean> {
  const st = getState();
  const open = tabOfEngineSession(row.sessionId, st);
  if (open) {
    switchTab(open.id);
    return true;
  }
  if (resumeRefusal(row, st) || !row.sessionId) return false;
  const engine = row.engine ?? "claude";
  let project = st.project.current!.path;
  let worktree: { mainProject: string; worktreeId: string; branch: string } | null = null;
  if (row.worktreePath) {
    const listed = liveWorktree(row.worktreePath, st)!;
    project = row.worktreePath;
    worktree = { mainProject: row.projectPath, worktreeId: String(listed.id ?? ""), branch: String(listed.branch ?? "") };
    // the history of the resumed session belongs to the main project, as the first one did
    setSlice("executions", (x) => ({ entries: { ...x.entries, [project]: worktree } }));
  }
  setSlice("session", { pendingFirstMessage: null });
  const appSessionId = sessionUuid();
  const conversationId = row.conversationId || appSessionId;
  if (!beginSession({ appSessionId, project, command: "chat", engine, worktree, resumed: true, conversationId, conversationTitle: row.title ?? null })) return false;
  const tabId = getState().tabs.activeId;
  setState({
    session: {
      ...freshSession(),
      appSessionId,
      starting: false,
      active: true,
      busy: false,
      project,
      command: "chat",
      sessionId: row.sessionId,
      engine,
      model: row.model ?? null,
      resumedSession: true,
    },
  });
  setSlice("ui", { sessionEngine: engine });
  await loadConversation(conversationId, tabId);
  if (!row.conversationId) {
    const { id, projectPath, command, sessionId, model, startedAt, endedAt, costUsd, tokens, worktreePath, title } = row;
    try {
      await invoke("history_record_session", {
        record: { id, projectPath, command, sessionId, model, startedAt, endedAt, costUsd, tokens, engine: row.engine, worktreePath, title, conversationId },
      });
      setSlice("history", (h) => ({ version: h.version + 1 }));
    } catch (e) {
      addCoreError("history", errorText(e));
    }
  }
  const message = startMessage(appSessionId, project, engine, row.sessionId);
  await addModel(message, engine, appSessionId);
  rememberStart(appSessionId, message);
  try {
    await coreRequest(message as { type: string });
    return true;
  } catch (e) {
    addCoreError("session", errorText(e));
    return false;
  }
}

/** Whether an ended session may go on with a new message. */
export function isResumable(s: SessionState): boolean {
  return (
    !s.active &&
    !s.starting &&
    s.resuming === null &&
    !!s.result &&
    !!s.sessionId &&
    !!s.engine &&
    !!s.project &&
    (s.autoEndedPlanning || s.resumedSession || s.endedWithReturned)
  );
}

/** Waits until the resumed session is live (true) or its resume has ended (false). */
function resumeOutcome(appSessionId: string): Promise<boolean> {
  return new Promise((resolve) => {
    const check = (): boolean | null => {
      const found = sessionOf(appSessionId);
      if (!found || found.session.resuming === null) return false;
      return found.session.active ? true : null;
    };
    const now = check();
    if (now !== null) {
      resolve(now);
      return;
    }
    const off = subscribe(() => {
      const r = check();
      if (r === null) return;
      off();
      resolve(r);
    });
  });
}

/** Starts an ended session again and sends `text` once it is live. */
export async function resumeAfterEnd(text: string, attachmentsId?: string): Promise<boolean> {
  const st = getState();
  const s = st.session;
  if (!isResumable(s)) return false;
  const appSessionId = sessionUuid();
  const tabId = st.tabs.activeId;
  const resuming: { text: string; attachmentsId?: string } = { text };
  if (attachmentsId) resuming.attachmentsId = attachmentsId;
  setState({
    session: { ...s, appSessionId, starting: true, resuming, resumedSession: true, lastError: null, blocked: null },
    tabs: { ...st.tabs, items: st.tabs.items.map((t) => (t.id === tabId ? { ...t, sessionId: appSessionId, rejection: null } : t)) },
  });
  const message = startMessage(appSessionId, s.project!, s.engine!, s.sessionId!);
  await addModel(message, s.engine!, appSessionId);
  rememberStart(appSessionId, message);
  const live = resumeOutcome(appSessionId);
  try {
    await coreRequest(message as { type: string });
  } catch (e) {
    const why = errorText(e);
    updateSession(appSessionId, (cur) => (cur.resuming ? endResume(cur, why) : { lastError: why }));
    addCoreError("session", why);
    return false;
  }
  if (!(await live)) return false;
  updateSession(appSessionId, () => ({ resuming: null }));
  return sendUserMessage(appSessionId, text, attachmentsId);
}

async function queueOp(type: string, extra: Record<string, unknown>): Promise<boolean> {
  const s = getState().session;
  if (!s.active) return false;
  try {
    await coreRequest({ type, sessionId: s.appSessionId, project: s.project, ...extra });
    return true;
  } catch (e) {
    setSlice("session", { lastError: errorText(e) });
    addCoreError("session", errorText(e));
    return false;
  }
}
export const editQueuedMessage = (messageId: string, text: string) =>
  text.trim() === "" ? Promise.resolve(false) : queueOp("session.queue.edit", { messageId, text });
export const removeQueuedMessage = (messageId: string) => queueOp("session.queue.remove", { messageId });

/**
 * Answers a question or a permission request. The request leaves the open list only once
 * the core took the answer: a failed send keeps it open so the user can try again.
 */
async function answerRequest(list: "asks" | "permissions", requestId: string, message: Record<string, unknown>): Promise<boolean> {
  const s = getState().session;
  try {
    await coreRequest({ type: String(message.type), ...message, sessionId: s.appSessionId, project: s.project, request_id: requestId });
  } catch (e) {
    setSlice("session", { lastError: errorText(e) });
    addCoreError("session", errorText(e));
    return false;
  }
  setSlice("session", (cur) => ({
    [list]: (cur[list] as Ev[]).filter((r) => r.request_id !== requestId),
    answered: cur.answered.includes(requestId) ? cur.answered : [...cur.answered, requestId],
  }));
  return true;
}
export const answerAsk = (requestId: string, answers: unknown[]) => answerRequest("asks", requestId, { type: "session.answer", answers });
export const respondPermission = (requestId: string, decision: "allow" | "allow_session" | "deny") =>
  answerRequest("permissions", requestId, { type: "permission.respond", decision });

/** Why the model cannot be switched now, or null. */
export function modelLockReason(s: SessionState): string | null {
  if (s.starting) return "A sessão está iniciando.";
  if (s.active && s.modelSwitch) return "Aplicando a troca de modelo.";
  if (s.asks.length > 0 || s.permissions.length > 0) return "Responda ao pedido pendente para trocar o modelo.";
  if (s.busy) return "Aguarde o fim do turno para trocar o modelo.";
  return null;
}

export async function changeSessionModel(model: string | null): Promise<boolean> {
  const st = getState();
  const s = st.session;
  if (modelLockReason(s)) return false;
  if (!s.active) {
    const engine = st.ui.sessionEngine ?? "claude";
    setSlice("ui", (u) => ({ nextSessionModels: { ...u.nextSessionModels, [engine]: model as string } }));
    return true;
  }
  const previous = s.selectedModel;
  setSlice("session", { selectedModel: model, modelSwitch: { previous }, modelNotice: false, lastError: null });
  try {
    await coreRequest({ type: "session.setModel", sessionId: s.appSessionId, project: s.project, model });
    return true;
  } catch (e) {
    setSlice("session", { selectedModel: previous, modelSwitch: null, lastError: errorText(e) });
    addCoreError("session", errorText(e));
    return false;
  }
}

export function isIdle(s: SessionState): boolean {
  return s.active && !s.busy && !s.modelSwitch && s.asks.length === 0 && s.permissions.length === 0;
}

export async function endOrCancel(): Promise<boolean> {
  const s = getState().session;
  if (!s.appSessionId) return false;
  try {
    await coreRequest({ type: isIdle(s) ? "session.end" : "session.cancel", sessionId: s.appSessionId, project: s.project });
    return true;
  } catch (e) {
    addCoreError("session", errorText(e));
    return false;
  }
}

// ---- plug-in consent ------------------------------------------------------------------------

interface Blocked {
  sessionId?: unknown;
  code?: unknown;
}

/** The tab whose refusal came from the session `sessionId` (a plug-in refusal keeps it). */
function tabOfRefusal(sessionId: string, st: State = getState()): Tab | null {
  return st.tabs.items.find((t) => (sessionOfTab(st, t).blocked as Blocked | null)?.sessionId === sessionId) ?? null;
}

function updateTabSession(tabId: string, change: Partial<SessionState>, tabChange: Partial<Tab> = {}): void {
  const st = getState();
  const tab = tabById(tabId, st);
  if (!tab) return;
  if (tab.id === st.tabs.activeId) {
    setState({ session: { ...st.session, ...change }, tabs: { ...st.tabs, items: st.tabs.items.map((t) => (t.id === tabId ? { ...t, ...tabChange } : t)) } });
  } else {
    patchTab(tabId, { ...tabChange, session: { ...sessionOfTab(st, tab), ...change } });
  }
}

/** Installs the engine's plug-in for the refused start of the active tab. */
export async function installPlugin(): Promise<boolean> {
  const s = getState().session;
  const blockedId = (s.blocked as Blocked | null)?.sessionId;
  const req = typeof blockedId === "string" ? rememberedStart(blockedId) : null;
  if (!req || (s.pluginInstall as { status?: string } | null)?.status === "installing") return false;
  const tabId = getState().tabs.activeId;
  updateTabSession(tabId, { pluginInstall: { status: "installing" } });
  try {
    await coreRequest({ type: "plugin.install", project: req.project, sessionId: req.sessionId, engine: req.engine, enginePath: req.enginePath, pathEnv: req.pathEnv });
    return true;
  } catch (e) {
    updateTabSession(tabId, { pluginInstall: { status: "error", reason: errorText(e) } });
    return false;
  }
}

/** Gives up the plug-in installation: the refusal and its remembered start are dropped. */
export function cancelPluginConsent(): void {
  const st = getState();
  const blockedId = (st.session.blocked as Blocked | null)?.sessionId;
  if (typeof blockedId === "string") rememberedStarts.delete(blockedId);
  updateTabSession(st.tabs.activeId, { blocked: null, pluginInstall: null }, { rejection: null });
}

/** The core's answer to an installation: a failure is shown, a success retries the start. */
export function onPluginInstallEvent(ev: Ev): void {
  if (ev.type !== "plugin.install" || typeof ev.sessionId !== "string") return;
  const tab = tabOfRefusal(ev.sessionId);
  if (!tab) return;
  if (ev.status !== "ok") {
    updateTabSession(tab.id, { pluginInstall: { status: "error", reason: str(ev.reason) || m("chat.plugin.noReason") } });
    return;
  }
  const req = rememberedStart(ev.sessionId);
  updateTabSession(tab.id, { blocked: null, pluginInstall: null }, { rejection: null });
  if (!req) return;
  switchTab(tab.id);
  const project = String(req.project);
  const known = (getState().executions.entries as Record<string, unknown>)[project] ?? null;
  const appSessionId = String(req.sessionId);
  const began = beginSession({
    appSessionId,
    project,
    command: String(req.command),
    engine: String(req.engine),
    worktree: known,
    resumed: false,
    conversationId: appSessionId,
    conversationTitle: null,
  });
  if (!began) return;
  setSlice("session", {
    selectedModel: typeof req.model === "string" ? req.model : null,
    pendingFirstMessage: req.command === "chat" && typeof req.args === "string" ? req.args : null,
  });
  coreRequest(req as { type: string }).catch((e) => {
    failStart(appSessionId);
    addCoreError("session", errorText(e));
  });
}

let installed: (() => void) | null = null;
/** Puts the session model into the core event fan-out (once per page). */
export function installSessionModel(): () => void {
  if (!installed) {
    const offs = [
      registerCoreConsumer("conversationBefore", noteBeforeEvent),
      registerCoreConsumer("session", routeSessionEvent),
      registerCoreConsumer("conversationAppend", appendAfterEvent),
      registerCoreConsumer("pluginInstall", onPluginInstallEvent),
    ];
    installed = () => {
      offs.forEach((o) => o());
      installed = null;
    };
  }
  return installed;
}
