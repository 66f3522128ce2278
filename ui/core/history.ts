// Records sessions and runs in the store's history as their core events pass, and keeps the
// page-wide, version-stamped cache of the history lists every view reads.
import { useEffect, useSyncExternalStore } from "react";
import { errorText, invoke } from "../frame/api";
import { getState, setSlice, subscribe, useAppState, type State, type Tab } from "../frame/store";
import { addCoreError, registerCoreConsumer, waitRunSnapshot, type CoreEvent } from "./bridge";
import { firstUserIndex } from "./firstUser";
import { splitAttachmentsSection } from "./attachmentsSection";

// ---- value conversions -------------------------------------------------------------

/** An ISO time text as whole seconds since the epoch, or null when empty or not a date. */
export function timeSeconds(v: unknown): number | null {
  if (typeof v !== "string" || v.trim() === "") return null;
  const ms = Date.parse(v);
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
}

/** The leading base-10 integer of a text (or an integer number), else 0. */
export function intText(v: unknown): number {
  if (typeof v === "number") return Number.isFinite(v) ? Math.trunc(v) : 0;
  if (typeof v !== "string") return 0;
  const n = Number.parseInt(v, 10);
  return Number.isFinite(n) ? n : 0;
}

/** A decimal text (or number) as its value, else 0. */
export function decimalText(v: unknown): number {
  if (typeof v === "number") return Number.isFinite(v) ? v : 0;
  if (typeof v !== "string") return 0;
  const n = Number.parseFloat(v);
  return Number.isFinite(n) ? n : 0;
}

// ---- sessions, tabs and titles ---------------------------------------------------------

interface ExecutionEntry {
  mainProject?: unknown;
}

/** The project a path belongs to: a known worktree's main project, else the path itself. */
export function mainProjectOf(path: string, state: State = getState()): string {
  const entry = (state.executions.entries as Record<string, ExecutionEntry | undefined>)[path];
  return entry && typeof entry.mainProject === "string" ? entry.mainProject : path;
}

/** The worktree path of an event's project: the project when it is not its own main project. */
export function worktreePathOf(path: string, state: State = getState()): string | null {
  return mainProjectOf(path, state) !== path ? path : null;
}

interface SessionLike {
  appSessionId?: unknown;
  artifacts?: unknown;
  events?: unknown;
}

/** The tab holding a page session, with the session state it shows. */
export function findSessionTab(appSessionId: string, state: State = getState()): { tab: Tab; session: SessionLike } | null {
  const active = state.tabs.items.find((t) => t.id === state.tabs.activeId);
  if (active && state.session.appSessionId === appSessionId) return { tab: active, session: state.session };
  for (const tab of state.tabs.items) {
    if (tab.id === state.tabs.activeId) continue;
    const stored = tab.session as SessionLike | undefined;
    const id = stored && typeof stored.appSessionId === "string" ? stored.appSessionId : tab.sessionId;
    if (id === appSessionId) return { tab, session: stored ?? {} };
  }
  return null;
}

export const TITLE_LIMIT = 60;

// The title is asked for on every event of a session while its first user message stays the
// same text: the last answer is kept rather than splitting that text again each time.
let titled: { text: string; title: string | null } | null = null;

/** The first non-blank line of a text, trimmed, cut to 59 characters plus "…" past 60. */
export function titleFromText(text: string): string | null {
  if (titled?.text === text) return titled.title;
  // The attachments section is not what the user wrote: a message of attachments alone is
  // named by its first attachment.
  const { body, items } = splitAttachmentsSection(text);
  const title = firstLineTitle(body) ?? (items.length > 0 ? firstLineTitle(items[0].name) : null);
  titled = { text, title };
  return title;
}

function firstLineTitle(text: string): string | null {
  const line = text.split(/\r?\n/).map((l) => l.trim()).find((l) => l !== "");
  if (!line) return null;
  const chars = Array.from(line);
  return chars.length > TITLE_LIMIT ? chars.slice(0, TITLE_LIMIT - 1).join("") + "…" : line;
}

/** The title of a conversation: the planning slug, the stored title, else the first user line. */
export function conversationTitle(appSessionId: string, state: State = getState()): string | null {
  const found = findSessionTab(appSessionId, state);
  if (!found) return null;
  const artifacts = found.session.artifacts as { slug?: unknown } | null | undefined;
  if (artifacts && typeof artifacts.slug === "string" && artifacts.slug !== "") return artifacts.slug;
  if (typeof found.tab.conversationTitle === "string" && found.tab.conversationTitle !== "") return found.tab.conversationTitle;
  const events = Array.isArray(found.session.events) ? (found.session.events as CoreEvent[]) : [];
  const at = firstUserIndex(events);
  const first = at < 0 ? undefined : events[at];
  if (first && typeof first.text === "string") return titleFromText(first.text);
  return null;
}

// ---- the recorder ------------------------------------------------------------------------

type RowId = number | null;

interface PendingSession {
  started: CoreEvent;
  id: Promise<RowId>;
  record: Record<string, unknown>;
  title: string | null;
  chain: Promise<unknown>;
}

const pendingSessions = new Map<string, PendingSession>();
const pendingRuns = new Map<string, Promise<RowId>>();

/** Forgets every session and run in flight (a page reload does the same). */
export function resetRecorder(): void {
  pendingSessions.clear();
  pendingRuns.clear();
}

function bumpVersion() {
  setSlice("history", (h) => ({ version: h.version + 1 }));
}

/** Sends one history write; a success bumps the version, a failure goes to the error list. */
async function write(cmd: string, args: Record<string, unknown>): Promise<RowId> {
  try {
    const r = await invoke<unknown>(cmd, args);
    bumpVersion();
    return typeof r === "number" && Number.isFinite(r) ? r : null;
  } catch (e) {
    addCoreError("history", errorText(e));
    return null;
  }
}

function text(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

function sessionStarted(ev: CoreEvent): void {
  const appId = text(ev.sessionId);
  if (appId === null) return;
  const state = getState();
  const previous = pendingSessions.get(appId);
  if (previous && previous.started.session_id === ev.session_id) return;
  const project = text(ev.project) ?? "";
  const record: Record<string, unknown> = {
    projectPath: mainProjectOf(project, state),
    command: ev.command ?? null,
    sessionId: ev.session_id ?? null,
    model: ev.model ?? null,
    startedAt: timeSeconds(ev.startedAt),
    // Unknown until the engine reports one; codex and the agent never do.
    costUsd: null,
    tokens: {},
    engine: ev.engine ?? null,
    worktreePath: worktreePathOf(project, state),
  };
  const found = findSessionTab(appId, state);
  if (found && typeof found.tab.conversationId === "string") record.conversationId = found.tab.conversationId;
  const title = conversationTitle(appId, state);
  if (title !== null) record.title = title;
  const id = write("history_record_session", { record });
  pendingSessions.set(appId, { started: ev, id, record, title, chain: id });
}

function sessionResult(ev: CoreEvent): void {
  const appId = text(ev.sessionId);
  if (appId === null) return;
  const pending = pendingSessions.get(appId);
  if (!pending) return;
  pendingSessions.delete(appId);
  const state = getState();
  const project = text(ev.project) ?? "";
  const model = text(ev.model) || text(pending.started.model) || null;
  const title = conversationTitle(appId, state) ?? pending.title;
  const startedAt = timeSeconds(ev.startedAt) ?? timeSeconds(pending.started.startedAt);
  const end = async () => {
    await pending.chain.catch(() => undefined);
    const id = await pending.id;
    const record: Record<string, unknown> = {};
    if (id !== null) record.id = id;
    Object.assign(record, {
      projectPath: mainProjectOf(project, state),
      command: pending.started.command ?? null,
      sessionId: ev.session_id ?? null,
      model,
      startedAt,
      endedAt: timeSeconds(ev.endedAt),
      costUsd: typeof ev.cost_usd === "number" && Number.isFinite(ev.cost_usd) ? ev.cost_usd : null,
      tokens: ev.usage && typeof ev.usage === "object" ? ev.usage : {},
      engine: pending.started.engine ?? null,
      worktreePath: worktreePathOf(project, state),
    });
    if (title !== null) record.title = title;
    await write("history_record_session", { record });
  };
  void end();
}

/**
 * Writes a session's title again when it has become known or changed. Called for the core
 * events of a session and by the composer each time the user sends a message.
 */
export function refreshSessionTitle(appSessionId: string): void {
  const pending = pendingSessions.get(appSessionId);
  if (!pending) return;
  const title = conversationTitle(appSessionId);
  if (title === null || title === pending.title) return;
  pending.title = title;
  pending.chain = pending.chain
    .catch(() => undefined)
    .then(async () => {
      const id = await pending.id;
      if (id === null) return;
      await write("history_record_session", { record: { id, ...pending.record, title } });
    });
}

function runStarted(ev: CoreEvent): void {
  const project = text(ev.project);
  if (project === null) return;
  const options = ev.options && typeof ev.options === "object" ? (ev.options as Record<string, unknown>) : {};
  const id = write("history_record_run", {
    record: {
      projectPath: mainProjectOf(project),
      runId: ev.run ?? null,
      input: options.doc ?? null,
      engine: options.engine ?? null,
      options,
      startedAt: timeSeconds(ev.startedAt),
    },
  });
  pendingRuns.set(project, id);
}

export interface PhaseInput {
  num: unknown;
  title: unknown;
  status: unknown;
  attempt: unknown;
  model: unknown;
  effort: unknown;
}

/** The phases of a finished run from its snapshot; [] on any failure or mismatch. */
export async function runPhases(project: string, runId: string): Promise<PhaseInput[]> {
  try {
    const snap = await waitRunSnapshot(project, runId);
    if (snap.matched !== true || !snap.state || typeof snap.state !== "object") return [];
    const run = (snap.state as { run?: { phases?: unknown } }).run;
    if (!run || !Array.isArray(run.phases)) return [];
    return run.phases
      .filter((p): p is Record<string, unknown> => !!p && typeof p === "object")
      .map((p) => ({ num: p.num, title: p.title, status: p.status, attempt: p.attempt, model: p.model, effort: p.effort }));
  } catch {
    return [];
  }
}

function runFinished(ev: CoreEvent): void {
  const project = text(ev.project);
  if (project === null) return;
  const pending = pendingRuns.get(project);
  if (!pending) return;
  pendingRuns.delete(project);
  const meta = (ev.meta && typeof ev.meta === "object" ? ev.meta : {}) as Record<string, unknown>;
  const update = {
    status: ev.status ?? null,
    endedAt: timeSeconds(ev.endedAt),
    tokensIn: intText(meta.tokens_in),
    tokensOut: intText(meta.tokens_out),
    tokensCacheRead: intText(meta.tokens_cache_read),
    tokensCacheCreate: intText(meta.tokens_cache_create),
    costUsd: decimalText(meta.cost_usd),
  };
  const phases = runPhases(project, text(ev.run) ?? "");
  void Promise.all([pending, phases]).then(async ([id, list]) => {
    if (id === null) return;
    await write("history_update_run", { id, update: { ...update, phases: list } });
  });
}

/** The recorder's consumer of core events. */
export function recordCoreEvent(ev: CoreEvent): void {
  switch (ev.type) {
    case "session.started":
      sessionStarted(ev);
      return;
    case "session.result":
      sessionResult(ev);
      return;
    case "run.started":
      runStarted(ev);
      return;
    case "run.finished":
      runFinished(ev);
      return;
    default:
      if (typeof ev.sessionId === "string") refreshSessionTitle(ev.sessionId);
  }
}

/** The run of another process that holds the open project's lock: its id, "" before it has one, else null. */
function externalRunOf(s: State): string | null {
  const lock = s.run.externalLock as { runId?: unknown } | null;
  return lock ? (typeof lock.runId === "string" ? lock.runId : "") : null;
}

/**
 * A run of another process (the command line) changes the history without an event of
 * this page's core: that process records it, or, when it died, the backend marks it
 * failed. Each change of the lock's run reads the lists again.
 */
function reloadOnExternalRuns(): () => void {
  let seen = externalRunOf(getState());
  return subscribe(() => {
    const now = externalRunOf(getState());
    if (now === seen) return;
    seen = now;
    bumpVersion();
  });
}

let recorderInstalled: (() => void) | null = null;
/** Puts the recorder in the fan-out (once per page). */
export function installHistoryRecorder(): () => void {
  if (!recorderInstalled) {
    const off = registerCoreConsumer("history", recordCoreEvent);
    const offExternal = reloadOnExternalRuns();
    recorderInstalled = () => {
      off();
      offExternal();
      recorderInstalled = null;
    };
  }
  return recorderInstalled;
}

// ---- the history cache -------------------------------------------------------------------

export interface HistoryList {
  runs: unknown[];
  sessions: unknown[];
}
interface Entry<T> {
  version: number;
  status: "loading" | "ready" | "error";
  data: T | null;
  error: string | null;
}
export interface CacheView<T> {
  data: T | null;
  loading: boolean;
  error: string | null;
  reload: () => void;
}

const ALL = "\u0000all";

/** A version-stamped cache: one entry per key (the newest version asked) plus the last good value. */
export class VersionedCache<T> {
  private entries = new Map<string, Entry<T>>();
  private lastGood = new Map<string, T>();
  private listeners = new Set<() => void>();
  private views = new Map<string, CacheView<T>>();
  constructor(private load: (key: string | null) => Promise<T>) {}

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  private notify() {
    this.views.clear();
    for (const fn of Array.from(this.listeners)) fn();
  }

  /** Makes sure the entry for (key, version) exists, loading it when it does not. */
  ensure(key: string | null, version: number): void {
    const k = key ?? ALL;
    const cur = this.entries.get(k);
    if (cur && cur.version === version) return;
    const entry: Entry<T> = { version, status: "loading", data: null, error: null };
    this.entries.set(k, entry);
    this.notify();
    this.load(key).then(
      (data) => {
        if (this.entries.get(k) !== entry) return;
        this.entries.set(k, { version, status: "ready", data, error: null });
        this.lastGood.set(k, data);
        this.notify();
      },
      (e) => {
        if (this.entries.get(k) !== entry) return;
        this.entries.set(k, { version, status: "error", data: null, error: errorText(e) });
        this.notify();
      },
    );
  }

  /** What a view shows for (key, version); stable between changes so hooks can compare it. */
  read(key: string | null, version: number): CacheView<T> {
    const k = key ?? ALL;
    const vk = `${version}\u0000${k}`;
    const cached = this.views.get(vk);
    if (cached) return cached;
    const cur = this.entries.get(k);
    const entry = cur && cur.version === version ? cur : null;
    let data: T | null = null;
    if (entry?.data) data = entry.data;
    else if (entry?.status !== "error") data = this.lastGood.get(k) ?? null;
    const view: CacheView<T> = {
      data,
      loading: !entry || entry.status === "loading",
      error: entry?.error ?? null,
      reload: () => {
        if (this.entries.get(k)?.version === version) this.entries.delete(k);
        this.ensure(key, version);
      },
    };
    this.views.set(vk, view);
    return view;
  }

  clear(): void {
    this.entries.clear();
    this.lastGood.clear();
    this.notify();
  }
}

function asHistoryList(v: unknown): HistoryList {
  const o = (v && typeof v === "object" ? v : {}) as Partial<HistoryList>;
  return { runs: Array.isArray(o.runs) ? o.runs : [], sessions: Array.isArray(o.sessions) ? o.sessions : [] };
}

export const historyCache = new VersionedCache<HistoryList>(async (project) =>
  asHistoryList(await invoke("history_list", { project })),
);

function useCache<T>(cache: VersionedCache<T>, key: string | null): CacheView<T> {
  const version = useAppState((s) => s.history.version);
  useEffect(() => cache.ensure(key, version), [cache, key, version]);
  return useSyncExternalStore(cache.subscribe, () => cache.read(key, version));
}

/** The history of one project (or of all, with null): {history, loading, error, reload}. */
export function useHistory(project: string | null): {
  history: HistoryList | null;
  loading: boolean;
  error: string | null;
  reload: () => void;
} {
  const v = useCache(historyCache, project);
  return { history: v.data, loading: v.loading, error: v.error, reload: v.reload };
}

// ---- the metrics cache ---------------------------------------------------------------------

export interface MetricsDataset {
  runs: Record<string, unknown>[];
  phases: Record<string, unknown>[];
  [list: string]: unknown;
}

function asDataset(v: unknown): MetricsDataset {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const out: MetricsDataset = { runs: [], sessions: [], phases: [], projects: [] };
  for (const k of ["sessions", "projects"]) out[k] = Array.isArray(o[k]) ? o[k] : [];
  out.runs = Array.isArray(o.runs) ? (o.runs as Record<string, unknown>[]) : [];
  out.phases = Array.isArray(o.phases) ? (o.phases as Record<string, unknown>[]) : [];
  return out;
}

export const metricsCache = new VersionedCache<MetricsDataset>(async (project) =>
  asDataset(await invoke("metrics_dataset", { query: { project, from: 0, to: Math.floor(Date.now() / 1000) } })),
);

export function useMetrics(project: string | null): CacheView<MetricsDataset> {
  return useCache(metricsCache, project);
}

/** Per run row id of the dataset: how many distinct phase numbers are "done". */
export function donePhasesByRun(ds: MetricsDataset): Map<unknown, number> {
  const nums = new Map<unknown, Set<unknown>>();
  for (const run of ds.runs) nums.set(run.id, new Set());
  for (const p of ds.phases) {
    if (p.status !== "done") continue;
    const set = nums.get(p.runRowId);
    if (set) set.add(p.num);
  }
  return new Map(Array.from(nums, ([id, s]) => [id, s.size]));
}

export interface EstimateSample {
  runId: unknown;
  status: unknown;
  startedAt: unknown;
  endedAt: unknown;
  costUsd: unknown;
  donePhases: number;
}

/** One sample per history run, once both the history and the dataset are ready. */
export function estimateSamples(history: HistoryList | null, ds: MetricsDataset | null): EstimateSample[] | null {
  if (!history || !ds) return null;
  const done = donePhasesByRun(ds);
  return history.runs.map((r) => {
    const run = r as Record<string, unknown>;
    return {
      runId: run.runId,
      status: run.status,
      startedAt: run.startedAt,
      endedAt: run.endedAt,
      costUsd: run.costUsd,
      donePhases: done.get(run.id) ?? 0,
    };
  });
}
