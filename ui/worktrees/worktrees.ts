// The window's worktrees: listing them, what each card shows and offers, integrating,
// keeping and discarding, and the notices of executions that ended in a separate copy.
import { errorText, invoke } from "../frame/api";
import { messageText as m, messageTextPlural } from "../frame/i18n";
import { getState, setSlice } from "../frame/store";
import { forgetExecution } from "../core/runController";
import type { CoreEvent } from "../core/bridge";
import { readActiveWork } from "../core/activeWork";
import { requestRepositoryMoved } from "../core/gitRefresh";

export { createWorktree, loadWorktreeAvailability, worktreeSlugFor } from "../core/worktrees";

export type WorktreeStatus = "ativa" | "concluida" | "mantida" | "integrada" | "orfa";
export type Outcome = "ok" | "falha" | "cancelada";

export interface WorktreeRecord {
  id: string;
  project: string;
  path: string;
  branch: string;
  baseBranch: string;
  baseCommit: string;
  kind: "run" | "session";
  command: string | null;
  executionId: string | null;
  status: WorktreeStatus;
  outcome: Outcome | null;
  orphanCause: "sem-execucao" | "nao-registrada" | "pasta-ausente" | null;
  commitsAhead: number;
  dirtyFiles: number;
  createdAt: number;
  endedAt: number | null;
}

export interface IntegrateResult {
  status: "merged" | "up_to_date" | "conflict_aborted";
  head: string;
  conflicts: string[];
  commit: string | null;
}

export interface WorktreeNotice {
  worktreeId: string;
  path: string;
  branch: string;
  outcome: Outcome | null;
}

interface ExecutionEntry {
  mainProject: string;
  worktreeId: string;
  branch: string;
}

export const itemsOf = (): WorktreeRecord[] => getState().worktrees.items as WorktreeRecord[];
export const noticesOf = (): WorktreeNotice[] => getState().worktrees.notices as WorktreeNotice[];
const entriesOf = () => getState().executions.entries as Record<string, ExecutionEntry>;
const currentProject = () => getState().project.current?.path ?? null;

// ---- what a card shows --------------------------------------------------------------

const hasWork = (w: WorktreeRecord) => w.commitsAhead > 0 || w.dirtyFiles > 0;

/** The order of the cards: running, then finished with work, then the rest, integrated last; list order inside. */
export function worktreeGroup(w: WorktreeRecord): number {
  if (w.status === "ativa") return 0;
  if (w.status === "integrada") return 3;
  return hasWork(w) ? 1 : 2;
}

export function orderedWorktrees(items: readonly WorktreeRecord[]): WorktreeRecord[] {
  return items.map((w, i) => ({ w, i })).sort((a, b) => worktreeGroup(a.w) - worktreeGroup(b.w) || a.i - b.i).map((x) => x.w);
}

/**
 * The name a card gives its worktree: the branch, or the folder's own name for a copy git no
 * longer lists (an orphan found only on disk has no branch).
 */
export function worktreeTitle(w: Pick<WorktreeRecord, "branch" | "path">): string {
  if (w.branch) return w.branch;
  const parts = w.path.split("/").filter(Boolean);
  return parts[parts.length - 1] ?? w.path;
}

/** An execution id as a card shows it: long ids keep their first 8 and last 5 characters. */
export function shortExecutionId(id: string): string {
  const chars = [...id];
  return chars.length > 14 ? `${chars.slice(0, 8).join("")}…${chars.slice(-5).join("")}` : id;
}

export function summaryText(w: WorktreeRecord): string {
  if (!hasWork(w)) return m("worktree.summary.none");
  return [messageTextPlural("worktree.row.ahead", w.commitsAhead), messageTextPlural("worktree.row.dirty", w.dirtyFiles)].join(" · ");
}

export function executionText(w: WorktreeRecord): string {
  if (!w.executionId) return m("worktree.execution.none");
  return m("worktree.execution.command", { command: w.kind === "run" ? "developer.sh" : w.command ?? "session" });
}

export type ButtonId = "open" | "changes" | "integrate" | "keep" | "openFolder" | "clean" | "discard";
export interface CardButton {
  id: ButtonId;
  reason: string | null;
}

/** The buttons of a card, in order, each with why it is off (null when it works). */
export function cardButtons(w: WorktreeRecord, actionRunning: boolean): CardButton[] {
  const busy = w.status === "ativa";
  const gone = w.orphanCause === "pasta-ausente";
  const running = actionRunning ? m("worktree.busy") : null;
  const out: CardButton[] = [];
  if (busy) out.push({ id: "open", reason: null });
  if (!busy && !gone) out.push({ id: "changes", reason: null });
  if (busy || w.status === "concluida" || w.status === "mantida") {
    out.push({ id: "integrate", reason: busy ? m("worktree.busy") : !hasWork(w) ? m("worktree.integrate.nothing") : running });
  }
  if (busy || w.status === "concluida") out.push({ id: "keep", reason: busy ? m("worktree.busy") : running });
  if (!gone) out.push({ id: "openFolder", reason: null });
  if (w.status === "orfa") out.push({ id: "clean", reason: running });
  else out.push({ id: "discard", reason: busy ? m("worktree.busy") : running });
  return out;
}

/** Whether a conversation working in the folder waits for a permission or an answer. */
export function pendingIn(path: string, tabs: readonly { project: string | null; pending: number }[]): boolean {
  return tabs.some((t) => t.project === path && t.pending > 0);
}

/** The integrated worktrees the clean-up removes. */
export function cleanable(items: readonly WorktreeRecord[]): WorktreeRecord[] {
  return items.filter((w) => w.status === "integrada" && w.dirtyFiles === 0);
}

/** The message of the commit the backend makes of a worktree's pending files. */
export function worktreeCommitMessage(w: Pick<WorktreeRecord, "kind" | "command" | "executionId">): string {
  const label = w.kind === "run" ? "run" : w.command || "session";
  const id = (w.executionId ?? "").trim();
  return id ? `norvane: ${label} ${id}` : `norvane: ${label}`;
}

const BUSY_RUN = /^Há um run em execução na árvore principal \((.*)\); aguarde o fim ou pare-o no Construir antes de integrar\.$/;
const BUSY_SESSION = /^Há uma sessão em execução na árvore principal \((.*)\); encerre-a com Parar, na conversa, antes de integrar\.$/;

/**
 * A refusal to integrate as the user reads it: the work that holds the main tree by the
 * name this window gives it (the build's name, the conversation's title), not the
 * backend's label of script, run id and folder. Other refusals are shown as they come.
 */
export function integrateRefusalText(error: string): string {
  const run = BUSY_RUN.exec(error);
  const session = run ? null : BUSY_SESSION.exec(error);
  const work = run ? readActiveWork(run[1]) : session ? readActiveWork(session[1]) : null;
  if (!work) return error;
  if (work.kind === "run") return work.name ? m("worktree.busyMain.run", { name: work.name }) : m("worktree.busyMain.runUnnamed");
  return work.name ? m("worktree.busyMain.session", { title: work.name }) : m("worktree.busyMain.sessionUntitled", { what: work.what });
}

export function integrateResultText(r: IntegrateResult, base: string): string {
  if (r.status === "merged") return m("worktree.integrate.merged", { base, head: String(r.head ?? "").slice(0, 7) });
  if (r.status === "up_to_date") return m("worktree.integrate.upToDate", { base });
  return m("worktree.integrate.conflict");
}

// ---- operations -----------------------------------------------------------------------

/** Reads the project's worktrees; the answer is kept only while the window still shows it. */
export async function loadWorktrees(project: string | null = currentProject()): Promise<WorktreeRecord[]> {
  if (!project) return [];
  setSlice("worktrees", { loading: true });
  try {
    const list = await invoke<unknown>("worktree_list", { project });
    const items = Array.isArray(list) ? (list as WorktreeRecord[]) : [];
    if (currentProject() === project) setSlice("worktrees", { items, error: null });
    return items;
  } catch (e) {
    if (currentProject() === project) setSlice("worktrees", { error: errorText(e) });
    return [];
  } finally {
    setSlice("worktrees", { loading: false });
  }
}

/**
 * The base branch of a worktree: from the window's list, else (a notice of a project the
 * window no longer shows) from its main project's list; "" when neither knows it.
 */
async function baseBranchOf(id: string): Promise<string> {
  const listed = itemsOf().find((w) => w.id === id);
  if (listed) return listed.baseBranch;
  const main = Object.values(entriesOf()).find((e) => e.worktreeId === id)?.mainProject;
  if (!main) return "";
  try {
    const list = await invoke<unknown>("worktree_list", { project: main });
    return (Array.isArray(list) ? (list as WorktreeRecord[]) : []).find((w) => w.id === id)?.baseBranch ?? "";
  } catch {
    return "";
  }
}

export async function integrateWorktree(id: string, commitPending: boolean): Promise<IntegrateResult | null> {
  setSlice("worktrees", { integrateResult: null, error: null });
  const base = await baseBranchOf(id);
  let result: IntegrateResult | null = null;
  let error: string | null = null;
  try {
    result = (await invoke<IntegrateResult | null>("worktree_integrate", { id, commitPending })) ?? null;
  } catch (e) {
    error = errorText(e);
  }
  await loadWorktrees();
  setSlice("worktrees", { integrateResult: result, integrateBase: base, error });
  await gitPanelFollows();
  return result;
}

/** The git panel reads the window's project again: a merge, a kept or a deleted branch moved it. */
async function gitPanelFollows(): Promise<void> {
  const project = currentProject();
  if (project && getState().project.current?.hasGit) await requestRepositoryMoved(project);
}

export async function keepWorktree(id: string): Promise<WorktreeRecord | null> {
  try {
    const rec = (await invoke("worktree_keep", { id })) as WorktreeRecord | null;
    setSlice("worktrees", { items: itemsOf().map((w) => (w.id === id && rec ? rec : w)), error: null });
    await gitPanelFollows();
    return rec;
  } catch (e) {
    setSlice("worktrees", { error: errorText(e) });
    return null;
  }
}

export async function discardWorktree(id: string): Promise<boolean> {
  const path = itemsOf().find((w) => w.id === id)?.path ?? Object.entries(entriesOf()).find(([, e]) => e.worktreeId === id)?.[0] ?? null;
  try {
    await invoke("worktree_discard", { id });
  } catch (e) {
    setSlice("worktrees", { error: errorText(e) });
    return false;
  }
  setSlice("worktrees", { items: itemsOf().filter((w) => w.id !== id), notices: noticesOf().filter((n) => n.worktreeId !== id), error: null });
  if (path !== null) forgetExecution(path);
  await gitPanelFollows();
  return true;
}

/** The files not committed in a worktree folder: staged, changed and new, each once. */
export async function worktreeDirtyPaths(path: string): Promise<string[]> {
  const s = await invoke<{ staged?: { path: string }[]; unstaged?: { path: string }[]; untracked?: string[] } | null>("git_status", { root: path });
  if (!s) return [];
  const all = [...(s.staged ?? []).map((e) => e.path), ...(s.unstaged ?? []).map((e) => e.path), ...(s.untracked ?? [])];
  return [...new Set(all)];
}

/** Registers the worktree's execution when the window does not know it yet. */
export function rememberExecution(w: WorktreeRecord): void {
  if (entriesOf()[w.path]) return;
  setSlice("executions", (ex) => ({ entries: { ...ex.entries, [w.path]: { mainProject: w.project, worktreeId: w.id, branch: w.branch } } }));
}

// ---- notices --------------------------------------------------------------------------

export function outcomeOfEvent(ev: CoreEvent): Outcome | null {
  if (ev.type === "session.result") return ev.cancelled === true ? "cancelada" : ev.is_error === true ? "falha" : "ok";
  return ev.status === "finished" ? "ok" : ev.status === "failed" ? "falha" : ev.status === "cancelado" ? "cancelada" : null;
}

function putNotice(n: WorktreeNotice): void {
  setSlice("worktrees", { notices: [...noticesOf().filter((x) => x.worktreeId !== n.worktreeId), n] });
}

/** A run or session that ended in a known worktree leaves a notice (one per worktree). */
export async function noteWorktreeExecutionEnd(ev: CoreEvent): Promise<void> {
  if (ev.type !== "run.finished" && ev.type !== "session.result") return;
  if (typeof ev.project !== "string") return;
  const entry = entriesOf()[ev.project];
  if (!entry) return;
  const notice: WorktreeNotice = { worktreeId: entry.worktreeId, path: ev.project, branch: entry.branch, outcome: outcomeOfEvent(ev) };
  putNotice(notice);
  if (currentProject() !== entry.mainProject) return;
  const rec = (await loadWorktrees(entry.mainProject)).find((w) => w.id === entry.worktreeId);
  if (rec?.outcome && noticesOf().some((n) => n.worktreeId === entry.worktreeId)) putNotice({ ...notice, outcome: rec.outcome, branch: rec.branch });
}

export function dismissWorktreeNotice(id: string): void {
  setSlice("worktrees", { notices: noticesOf().filter((n) => n.worktreeId !== id) });
}
