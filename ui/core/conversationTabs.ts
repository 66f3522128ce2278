// The conversation tabs: which tab holds a session, switching, opening and closing tabs,
// the summaries the panel and the start rules read, and changes to a tab's session
// wherever it is kept (the active slice or the tab's copy).
import { errorText } from "../frame/api";
import { getState, newTab, setState, type State, type Tab } from "../frame/store";
import { addCoreError, coreRequest } from "./bridge";
import { m } from "../frame/i18n";
import { freshSession, inProgress, isFree, storedSession, type SessionState } from "./sessionReducer";

export const MAX_TABS = 5;
export const TAB_LIMIT_TEXT = "limite de 5 abas — feche uma para abrir outra";

/** Finds the tab of a page session id: the active one by the slice, the others by their copy. */
export function tabIndexOf(state: State, appSessionId: string): number {
  return state.tabs.items.findIndex((t) => {
    if (t.id === state.tabs.activeId) return state.session.appSessionId === appSessionId;
    const s = storedSession(t);
    return (s?.appSessionId ?? t.sessionId) === appSessionId;
  });
}

export function sessionOfTab(state: State, tab: Tab): SessionState {
  return tab.id === state.tabs.activeId ? state.session : (storedSession(tab) ?? freshSession());
}


export function activeTab(st: State = getState()): Tab {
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

export type TabStatus = "running" | "waiting" | "done" | "error" | "stopped";

export function summaryStatus(t: TabSummary): TabStatus | null {
  if (t.rejected || !t.hasSession) return null;
  // A session the user stopped (Parar) ended neither well nor in error.
  if (t.result) {
    const r = t.result as { is_error?: unknown; cancelled?: unknown };
    return r.cancelled === true ? "stopped" : r.is_error === true ? "error" : "done";
  }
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

/** The state of the tab holding a page session (the active slice or the tab's copy). */
export function sessionOf(appSessionId: string, st: State = getState()): { tab: Tab; session: SessionState; active: boolean } | null {
  const idx = tabIndexOf(st, appSessionId);
  if (idx < 0) return null;
  const tab = st.tabs.items[idx];
  const active = tab.id === st.tabs.activeId;
  return { tab, session: active ? st.session : (storedSession(tab) ?? freshSession()), active };
}


/** Changes the session of a tab wherever it is kept; false when no tab holds it any more. */
export function updateSession(appSessionId: string, fn: (s: SessionState) => Partial<SessionState>, tabChange: Partial<Tab> = {}): boolean {
  const st = getState();
  const found = sessionOf(appSessionId, st);
  if (!found) return false;
  const next = { ...found.session, ...fn(found.session) };
  const items = st.tabs.items.map((t) => (t.id === found.tab.id ? { ...t, ...tabChange, ...(found.active ? {} : { session: next }) } : t));
  setState(found.active ? { session: next, tabs: { ...st.tabs, items } } : { tabs: { ...st.tabs, items } });
  return true;
}

export function patchTab(tabId: string, change: Partial<Tab>): void {
  const st = getState();
  setState({ tabs: { ...st.tabs, items: st.tabs.items.map((t) => (t.id === tabId ? { ...t, ...change } : t)) } });
}

export function tabById(tabId: string, st: State = getState()): Tab | null {
  return st.tabs.items.find((t) => t.id === tabId) ?? null;
}

export function updateTabSession(tabId: string, change: Partial<SessionState>, tabChange: Partial<Tab> = {}): void {
  const st = getState();
  const tab = tabById(tabId, st);
  if (!tab) return;
  if (tab.id === st.tabs.activeId) {
    setState({ session: { ...st.session, ...change }, tabs: { ...st.tabs, items: st.tabs.items.map((t) => (t.id === tabId ? { ...t, ...tabChange } : t)) } });
  } else {
    patchTab(tabId, { ...tabChange, session: { ...sessionOfTab(st, tab), ...change } });
  }
}


/** The tab that already holds a row's engine session, if any. */
export function tabOfEngineSession(engineSessionId: string | null, st: State = getState()): Tab | null {
  if (!engineSessionId) return null;
  return st.tabs.items.find((t) => sessionOfTab(st, t).sessionId === engineSessionId) ?? null;
}

export function anyTabFree(st: State): boolean {
  return st.tabs.items.some((t) => isFree(sessionOfTab(st, t)));
}

