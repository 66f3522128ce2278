// Starting sessions: the start rules, new sessions in the active or a new tab (in a
// separate copy when asked), resuming stored or ended conversations, and the retry of a
// start refused for a missing plug-in.
import { errorText, invoke } from "../frame/api";
import { getState, setSlice, setState, subscribe, type State, type Tab } from "../frame/store";
import { addCoreError, coreRequest } from "./bridge";
import { createWorktree } from "./worktrees";
import { m } from "../frame/i18n";
import { engineUnusableReason, sessionEngineChoice } from "./engineChoice";
import { loadConversation } from "./conversationFiles";
import { bindAttachments, sendUserMessage } from "./liveSession";
import { PLUGIN_CODES, endResume, freshSession, isFree, isResumable, steadySession, str, type Ev, type SessionState } from "./sessionReducer";
import {
  MAX_TABS,
  TAB_LIMIT_TEXT,
  activeTab,
  anyTabFree,
  exclusivityReason,
  newConversationTab,
  sessionOf,
  sessionOfTab,
  switchTab,
  tabIndexOf,
  tabOfEngineSession,
  patchTab,
  updateSession,
  updateTabSession,
} from "./conversationTabs";

export const START_COMMANDS = ["planning", "init", "ai-context", "chat"] as const;
export type StartCommand = (typeof START_COMMANDS)[number];

function worktreeUnavailable(state: State): string | null {
  const a = state.worktrees.availability as { available?: unknown; reason?: unknown } | null;
  if (!a || a.available !== false) return null;
  return typeof a.reason === "string" ? a.reason : null;
}

// Several views ask on every change of the store (a streaming reply makes many); the answer
// only moves with the slices below, and a growing log is not among them.
const blockerMemo = new Map<string, { inputs: unknown[]; out: string | null }>();

/** Why a session of `command` cannot start now, or null. */
export function sessionStartBlocker(state: State = getState(), command?: string | null): string | null {
  const cmd = command ?? state.ui.commandScreen ?? "chat";
  const inputs = [state.project.current, state.ui, state.worktrees.availability, state.tabs, steadySession(state.session), state.engines];
  const known = blockerMemo.get(cmd);
  if (known && known.inputs.every((v, i) => v === inputs[i])) return known.out;
  const out = startBlocker(state, cmd);
  blockerMemo.set(cmd, { inputs, out });
  return out;
}

function startBlocker(state: State, cmd: string): string | null {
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

export function resetSessionStarts(): void {
  rememberedStarts.clear();
  creatingWorktree = false;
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

interface Blocked {
  sessionId?: unknown;
  code?: unknown;
}

/** The tab whose refusal came from the session `sessionId` (a plug-in refusal keeps it). */
function tabOfRefusal(sessionId: string, st: State = getState()): Tab | null {
  return st.tabs.items.find((t) => (sessionOfTab(st, t).blocked as Blocked | null)?.sessionId === sessionId) ?? null;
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
