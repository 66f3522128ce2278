// What the project home decides: the next step, the features' states, the base documents'
// summary and how a recent project's last run reads.

export type NextStepKind = "needsYou" | "running" | "failed" | "planReady" | "changes" | "staleBase" | "noBase" | "neutral";

export interface NextStepInput {
  openQuestion: boolean;
  runActive: boolean;
  lastRunStatus: string | null;
  planReadyDoc: string | null;
  hasChanges: boolean;
  baseStale: boolean;
  baseMissing: boolean;
}

export interface NextStep {
  kind: NextStepKind;
  phraseKey: string;
  actionKey: string;
  doc?: string;
}

const step = (kind: NextStepKind, doc?: string): NextStep => ({
  kind, phraseKey: `home.next.${kind}`, actionKey: `home.next.${kind}.action`, ...(doc ? { doc } : {}),
});

export function nextStepOf(s: NextStepInput): NextStep {
  if (s.openQuestion) return step("needsYou");
  if (s.runActive) return step("running");
  if (s.lastRunStatus !== null && isFailedRun(s.lastRunStatus)) return step("failed");
  if (s.planReadyDoc) return step("planReady", s.planReadyDoc);
  if (s.hasChanges) return step("changes");
  if (s.baseStale) return step("staleBase");
  if (s.baseMissing) return step("noBase");
  return step("neutral");
}

function isFailedRun(status: string): boolean {
  return status !== "running" && status !== "finished" && status !== "cancelado";
}

/** Paths as the runs record them: slashes, no leading "./", trimmed. */
export function normalDocPath(p: string): string {
  return p.trim().replace(/\\/g, "/").replace(/^\.\//, "");
}

/** Equal, or one is a path ending with "/" followed by the other. */
export function samePhasesDoc(a: string, b: string): boolean {
  const x = normalDocPath(a);
  const y = normalDocPath(b);
  if (x === "" || y === "") return false;
  return x === y || x.endsWith("/" + y) || y.endsWith("/" + x);
}

export type FeatureStatus = "building" | "planning" | "done" | "planReady";

export interface RecordedRun {
  input: string;
  status: string;
  startedAt: number;
  endedAt?: number | null;
  tokens?: number;
}

export function featureDoc(slug: string): string {
  return `.spec/features/${slug}/PHASES.md`;
}

export function featureStatusOf(
  feature: { name: string; hasPhases: boolean },
  activeRunInput: string | null,
  runs: readonly RecordedRun[],
): FeatureStatus {
  const doc = featureDoc(feature.name);
  if (activeRunInput !== null && samePhasesDoc(activeRunInput, doc)) return "building";
  if (!feature.hasPhases) return "planning";
  const newest = [...runs].filter((r) => samePhasesDoc(r.input, doc)).sort((a, b) => b.startedAt - a.startedAt)[0];
  if (newest && newest.status === "finished") return "done";
  return "planReady";
}

/** How a recorded run reads in the recent list. */
export function recentRunStatusKey(run: RecordedRun): string {
  if (run.status === "running") return "home.runStatus.running";
  if (run.status === "finished") return "home.runStatus.finished";
  if (run.status === "cancelado") return "home.runStatus.cancelado";
  if (run.endedAt !== null && run.endedAt !== undefined && run.endedAt - run.startedAt < 1 && (run.tokens ?? 0) === 0) return "home.runStatus.notStarted";
  return "home.runStatus.failed";
}

export const BASE_IDS = ["project-description", "user-stories", "database-schema", "project-phases"] as const;

export interface BaseStep {
  id: string;
  file: string;
  status: string;
  staleInputs: string[];
}

export function baseStepsOf(steps: readonly BaseStep[] | null): BaseStep[] {
  return BASE_IDS.map((id) => steps?.find((s) => s.id === id) ?? { id, file: `.spec/init/${id}.md`, status: "ausente", staleInputs: [] });
}

/** A stale input named by its document's label key when it is a base document, else its path. */
export function staleInputName(path: string): { key: string } | { text: string } {
  const file = path.replace(/\\/g, "/").split("/").pop() ?? path;
  const id = file.endsWith(".md") ? file.slice(0, -3) : file;
  return (BASE_IDS as readonly string[]).includes(id) ? { key: `home.base.${id}` } : { text: path };
}

export type BaseSummary =
  | { kind: "unknown" }
  | { kind: "ready"; total: number }
  | { kind: "missing"; steps: string[] }
  | { kind: "stale"; steps: string[]; inputs: string[] | null };

/** The base strip's line; stale wins over missing. */
export function baseSummaryOf(steps: readonly BaseStep[] | null): BaseSummary {
  if (steps === null) return { kind: "unknown" };
  const all = baseStepsOf(steps);
  const stale = all.filter((s) => s.status === "stale");
  if (stale.length) {
    const inputs = stale.length === 1 && stale[0].staleInputs.length ? stale[0].staleInputs : null;
    return { kind: "stale", steps: stale.map((s) => s.id), inputs };
  }
  const missing = all.filter((s) => s.status === "ausente");
  if (missing.length) return { kind: "missing", steps: missing.map((s) => s.id) };
  return { kind: "ready", total: all.length };
}

/** The first missing or stale base document. */
export function nextBaseStep(steps: readonly BaseStep[] | null): BaseStep | null {
  return baseStepsOf(steps).find((s) => s.status === "ausente" || s.status === "stale") ?? null;
}

export function folderName(path: string): string {
  const parts = path.replace(/\/+$/, "").split("/");
  return parts[parts.length - 1] || path;
}

// ---- the project tree, the git chips, the recent list and the environment --------------

/** One node of the project tree as the backend lists it. */
export interface TreeNode {
  name: string;
  path?: string;
  kind: "dir" | "file";
  children?: TreeNode[];
  ignored?: boolean;
}

export interface Feature {
  name: string;
  path: string;
  hasPhases: boolean;
}

const byName = (a: { name: string }, b: { name: string }) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

/** The folders of ".spec/features", by name; null while the tree is unread. */
export function featuresOf(tree: readonly TreeNode[] | null): Feature[] | null {
  if (tree === null) return null;
  const spec = tree.find((n) => n.kind === "dir" && n.name === ".spec");
  const features = spec?.children?.find((n) => n.kind === "dir" && n.name === "features");
  return (features?.children ?? [])
    .filter((n) => n.kind === "dir")
    .map((n) => ({
      name: n.name,
      path: n.path ?? `.spec/features/${n.name}`,
      hasPhases: !!n.children?.some((c) => c.kind === "file" && c.name === "PHASES.md"),
    }))
    .sort(byName);
}

export interface BranchState {
  current?: string | null;
  detached?: boolean;
  upstream?: string | null;
  ahead?: number | null;
  behind?: number | null;
}

export interface StatusLists {
  staged?: unknown[];
  unstaged?: unknown[];
  untracked?: unknown[];
}

/** Staged, unstaged and untracked together. */
export function pendingChangesOf(status: StatusLists | null): number {
  if (!status) return 0;
  const n = (l: unknown) => (Array.isArray(l) ? l.length : 0);
  return n(status.staged) + n(status.unstaged) + n(status.untracked);
}

export type Chip = { key: string; params?: Record<string, unknown> } | { text: string };

/** The project's state in chips: branch, upstream, pending changes and features. */
export function projectChipsOf(branches: BranchState | null, status: StatusLists | null, features: number): Chip[] {
  const chips: Chip[] = [];
  if (branches) {
    chips.push(branches.detached || !branches.current ? { key: "home.chip.detached" } : { text: branches.current });
    const { upstream, ahead, behind } = branches;
    if (!upstream || typeof ahead !== "number" || typeof behind !== "number") chips.push({ key: "home.chip.noUpstream" });
    else if (ahead === 0 && behind === 0) chips.push({ key: "home.chip.synced" });
    else chips.push({ key: "home.chip.aheadBehind", params: { ahead, behind } });
  }
  const changes = pendingChangesOf(status);
  if (changes > 0) chips.push({ key: changes === 1 ? "home.chip.changes.one" : "home.chip.changes.other", params: { n: changes } });
  if (features > 0) chips.push({ key: features === 1 ? "home.chip.features.one" : "home.chip.features.other", params: { n: features } });
  return chips;
}

/** A recorded run as the history lists it. */
export interface HistoryRun extends RecordedRun {
  id?: number;
  projectPath?: string;
  tokensIn?: number;
  tokensOut?: number;
  tokensCacheRead?: number;
  tokensCacheCreate?: number;
}

/** The history's run row as the home reads it: tokens summed. */
export function recordedRunOf(row: unknown): HistoryRun | null {
  if (!row || typeof row !== "object") return null;
  const r = row as Record<string, unknown>;
  if (typeof r.input !== "string" || typeof r.status !== "string") return null;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return {
    id: num(r.id),
    projectPath: typeof r.projectPath === "string" ? r.projectPath : undefined,
    input: r.input,
    status: r.status,
    startedAt: num(r.startedAt),
    endedAt: typeof r.endedAt === "number" ? r.endedAt : null,
    tokens: num(r.tokensIn) + num(r.tokensOut) + num(r.tokensCacheRead) + num(r.tokensCacheCreate),
  };
}

/** The newest recorded run, of one project when given. */
export function newestRunOf(rows: readonly unknown[], project?: string): HistoryRun | null {
  let best: HistoryRun | null = null;
  for (const row of rows) {
    const r = recordedRunOf(row);
    if (!r || (project !== undefined && r.projectPath !== project)) continue;
    if (!best || r.startedAt > best.startedAt || (r.startedAt === best.startedAt && (r.id ?? 0) > (best.id ?? 0))) best = r;
  }
  return best;
}

/** Where a run stopped: the feature folder of a feature document, else the file name. */
export function runWhereOf(input: string): string {
  const p = normalDocPath(input);
  const feature = /(?:^|\/)\.spec\/features\/([^/]+)\//.exec(p);
  if (feature) return feature[1];
  return p.replace(/\/+$/, "").split("/").pop() || p;
}

export type Readiness = "checking" | "ready" | "pending";

export interface EngineLike {
  installed?: boolean;
  auth?: string;
}

/** Ready with some engine installed and connected; checking until the first check ends. */
export function engineReadinessOf(engines: { items: readonly unknown[]; checkedAt: number | null; error: string | null }): Readiness {
  if ((engines.items as EngineLike[]).some((e) => e && e.installed === true && e.auth === "conectado")) return "ready";
  if (engines.checkedAt === null && engines.error === null) return "checking";
  return "pending";
}

export function notificationsReadinessOf(n: { loaded: boolean; muted: boolean; sound: boolean; popup: boolean }): Readiness {
  return n.loaded && !n.muted && (n.sound || n.popup) ? "ready" : "pending";
}

interface SessionLike {
  asks?: unknown[];
  permissions?: unknown[];
  artifacts?: unknown;
}

/** The session of every tab: the active one lives in the session slice, the others in their tab. */
export function tabSessionsOf(st: { session: unknown; tabs: { items: readonly { id: string; session?: unknown }[]; activeId: string } }): { tabId: string; session: SessionLike }[] {
  return st.tabs.items.map((t) => ({
    tabId: t.id,
    session: ((t.id === st.tabs.activeId ? st.session : t.session) ?? {}) as SessionLike,
  }));
}

export function openQuestionOf(sessions: readonly { session: SessionLike }[]): boolean {
  return sessions.some(({ session: s }) => (Array.isArray(s.asks) && s.asks.length > 0) || (Array.isArray(s.permissions) && s.permissions.length > 0));
}

/** The tab whose session's artefacts belong to a feature. */
export function featureTabOf(sessions: readonly { tabId: string; session: SessionLike }[], slug: string): string | null {
  for (const { tabId, session } of sessions) {
    const a = session.artifacts as { slug?: unknown; phasesPath?: unknown } | null | undefined;
    if (!a || typeof a !== "object") continue;
    if (a.slug === slug) return tabId;
    if (typeof a.phasesPath === "string" && samePhasesDoc(a.phasesPath, featureDoc(slug))) return tabId;
  }
  return null;
}

// ---- the week summary ----------------------------------------------------------------

/** The last seven days as the metrics panel counts them: 00:00 six days ago to 23:59:59 today. */
export function weekWindow(now: Date): { from: number; to: number } {
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 6, 0, 0, 0);
  const end = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 23, 59, 59);
  return { from: Math.floor(start.getTime() / 1000), to: Math.floor(end.getTime() / 1000) };
}

export interface WeekSummary {
  /** Phases finished ("done") by the runs of the week. */
  phases: number;
  /** Percentage of the finished or failed phases done at the first attempt; null without any. */
  firstTry: number | null;
  /** US dollars of the runs and of the sessions with a known cost; null without any cost. */
  spent: number | null;
}

type Row = Record<string, unknown>;
const rowsOf = (d: Row, key: string): Row[] => (Array.isArray(d[key]) ? (d[key] as unknown[]).filter((r): r is Row => !!r && typeof r === "object") : []);
const numberOf = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** The week's figures from the metrics dataset of the window; "empty" without runs or sessions. */
export function weekSummaryOf(dataset: unknown): WeekSummary | "empty" {
  const d = (dataset && typeof dataset === "object" ? dataset : {}) as Row;
  const runs = rowsOf(d, "runs");
  const sessions = rowsOf(d, "sessions");
  if (runs.length === 0 && sessions.length === 0) return "empty";
  const runIds = new Set(runs.map((r) => r.id));
  const phases = rowsOf(d, "phases").filter((p) => runIds.has(p.runRowId));
  const finished = phases.filter((p) => p.status === "done" || p.status === "failed");
  const done = phases.filter((p) => p.status === "done");
  const firstTry = finished.length === 0 ? null : (finished.filter((p) => p.status === "done" && p.attempt === 1).length / finished.length) * 100;
  const costs = [...runs.map((r) => numberOf(r.costUsd)), ...sessions.map((s) => numberOf(s.costUsd))].filter((c): c is number => c !== null);
  return { phases: done.length, firstTry, spent: costs.length === 0 ? null : costs.reduce((a, b) => a + b, 0) };
}

/** "80%" or "66,7%": one decimal at most, with the Brazilian decimal comma. */
export function percentText(pct: number): string {
  return `${(Math.round(pct * 10) / 10).toLocaleString("pt-BR", { maximumFractionDigits: 1 })}%`;
}
