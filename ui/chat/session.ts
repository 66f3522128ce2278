// The page's model of engine sessions: one state per conversation tab, routed from the
// core's events to the tab they belong to. The reducer, the tabs, starting and resuming,
// the live session's operations and the conversation files each have their module;
// this one puts them into the core event fan-out and gathers them for the views.
import { getState, setSlice, setState, type Tab } from "../frame/store";
import { onCoreDown, registerCoreConsumer } from "../core/bridge";
import { appendAfterEvent, noteBeforeEvent, resetConversationFiles } from "../core/conversationFiles";
import { onPluginInstallEvent, resetSessionStarts } from "../core/sessionStart";
import { PLUGIN_CODES, applySessionEvent, freshSession, isFree, storedSession, str, type Ev, type SessionState } from "../core/sessionReducer";
import { tabIndexOf } from "../core/conversationTabs";
import { endSessionsOfLostCore } from "./lostCore";
import { growingWithinTask } from "../core/firstUser";

export * from "../core/sessionReducer";
export * from "../core/conversationTabs";
export * from "../core/conversationFiles";
export * from "../core/liveSession";
export * from "../core/sessionStart";
export * from "./lostCore";

const ROUTED = new Set([
  "session.started",
  "session.tasks",
  "session.model",
  "message.text",
  "tool.use",
  "tool.failed",
  "permission.auto",
  "session.notice",
  "session.status",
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

function clearRefusal(tab: Tab, s: SessionState, ev: Ev): [Tab, SessionState] {
  const code = (s.blocked as { code?: unknown } | null)?.code;
  const after = applySessionEvent(s, ev);
  if (tab.rejection === null || PLUGIN_CODES.has(String(code))) return [tab, after];
  return [{ ...tab, rejection: null }, after];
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
    let session = st.session;
    const items = st.tabs.items.map((t, i) => {
      if (i === activeIdx) {
        const [tab, s] = clearRefusal(t, st.session, ev);
        session = s;
        return tab;
      }
      const stored = storedSession(t);
      if (!stored) return t;
      const [tab, s] = clearRefusal(t, stored, ev);
      return s === stored ? tab : { ...tab, session: s };
    });
    setState({ tabs: { ...st.tabs, items }, session });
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
  let after = growingWithinTask(() => applySessionEvent(before, ev));
  // A streaming reply changes only the session: the tab, the tab list and the page's ui
  // slice keep their identity then, so the views that read them are not run again for
  // every delta.
  const sessionId = after.appSessionId ?? tab.sessionId;
  const project = after.project ?? tab.project;
  let nextTab: Tab = sessionId === tab.sessionId && project === tab.project ? tab : { ...tab, sessionId, project };
  let ui = st.ui;
  if (ev.type === "session.result" && typeof ev.project === "string" && ev.project in ui.attachmentsByProject) {
    const copy = { ...ui.attachmentsByProject };
    delete copy[ev.project];
    ui = { ...ui, attachmentsByProject: copy };
  }
  if (ev.type === "session.started") {
    const models = { ...ui.nextSessionModels };
    if (typeof ev.engine === "string") delete models[ev.engine];
    ui = { ...ui, nextSessionModels: models };
    if (!nextTab.conversationId) nextTab = { ...nextTab, conversationId: str(ev.sessionId) };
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
  if (isActive && after === before && nextTab === tab && ui === st.ui) return;
  const patch: Partial<typeof st> = {};
  if (ui !== st.ui) patch.ui = ui;
  if (isActive) {
    if (after !== before) patch.session = after;
    if (nextTab !== tab) {
      const items = st.tabs.items.slice();
      items[idx] = nextTab;
      patch.tabs = { ...st.tabs, items };
    }
  } else {
    const items = st.tabs.items.slice();
    items[idx] = { ...nextTab, session: after };
    patch.tabs = { ...st.tabs, items };
  }
  setState(patch);
}

export function resetSessionModel(): void {
  resetConversationFiles();
  resetSessionStarts();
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
      onCoreDown(() => endSessionsOfLostCore()),
    ];
    installed = () => {
      offs.forEach((o) => o());
      installed = null;
    };
  }
  return installed;
}
