// The `git` slice's operations: reading the repository again, the runner every git action
// goes through (progress, result line, toasts), and the actions of the panel, the diff
// view, the branch bar and the status bar. Answers that arrive for an older refresh or
// another project are dropped.
import { invoke, errorText, guiLog, holdProjectWatch, listen } from "../../frame/api";
import { messageText as m, messageTextPlural } from "../../frame/i18n";
import { getState, setSlice } from "../../frame/store";
import {
  classifyError,
  defaultBranch,
  discardablePaths,
  emptyStatus,
  normalStatus,
  opLabel,
  type BranchesInfo,
  type CommitEntry,
  type CommitFile,
  type GitNotice,
  type GitOperation,
  type GitResult,
  type GitStatus,
  type Hunk,
  type OperationKind,
} from "./model";

export const REFRESH_LIMIT_MS = 30000;
export const FETCH_LIMIT_MS = 30000;
export const OK_CLEAR_MS = 5000;
export const TOAST_MS = 3000;
export const PAGE = 20;

type GitSlice = ReturnType<typeof getState>["git"];
const git = () => getState().git;
const setGit = (change: Partial<GitSlice> | ((g: GitSlice) => Partial<GitSlice>)) => setSlice("git", change);
const projectPath = () => getState().project.current?.path ?? null;

export const gitStatusOf = (): GitStatus | null => git().status as GitStatus | null;
export const branchesOf = (): BranchesInfo | null => git().branches as BranchesInfo | null;
export const logOf = (): CommitEntry[] => git().log as CommitEntry[];
export const operationOf = (): GitOperation | null => git().operation as GitOperation | null;
export const busy = (): boolean => git().operation !== null;

// ------------------------------------------------------------------ refresh

let refreshSeq = 0;

/**
 * Reads status, history and branches again; `report` puts a failure in the result line.
 * The history keeps the length already loaded (at least a page, or `logAtLeast`).
 */
async function refresh(root: string, report: boolean, logAtLeast = 0): Promise<void> {
  const seq = ++refreshSeq;
  const limit = Math.max(PAGE, logOf().length, logAtLeast);
  if (git().status === null) setGit({ loading: true });
  const [status, log, branches] = await Promise.allSettled([
    invoke<unknown>("git_status", { root }),
    invoke<unknown>("git_log", { root, limit }),
    invoke<unknown>("git_branches", { root }),
  ]);
  if (seq !== refreshSeq || projectPath() !== root) return;
  if (status.status === "rejected" || log.status === "rejected") {
    const text = errorText(status.status === "rejected" ? status.reason : (log as PromiseRejectedResult).reason);
    setGit({ loading: false, error: text });
    if (report) setResult({ kind: null, status: "error", message: text, finishedAt: Date.now() });
    throw new Error(text);
  }
  const commits = Array.isArray(log.value) ? (log.value as CommitEntry[]) : [];
  const change: Partial<GitSlice> = {
    status: status.value === null || status.value === undefined ? emptyStatus() : normalStatus(status.value),
    log: commits,
    logExhausted: commits.length < limit,
    loading: false,
  };
  if (branches.status === "fulfilled") {
    change.branches = branches.value ?? null;
    change.error = null;
  } else {
    change.branches = null;
    change.error = errorText(branches.reason);
  }
  const selected = git().commitSelected as string | null;
  if (selected && !commits.some((c) => c.hash === selected)) Object.assign(change, { commitSelected: null, commitFiles: null, commitFilesError: null, commitFile: null });
  setGit(change);
  if (branches.status === "rejected" && report) setResult({ kind: null, status: "error", message: change.error as string, finishedAt: Date.now() });
}

export function gitRefresh(root: string, logAtLeast = 0): Promise<void> {
  return refresh(root, true, logAtLeast).catch(() => {});
}

/** The refresh button's read: no result line, a failure or 30 s without answer throws. */
export function gitRefreshQuiet(root: string, limitMs = REFRESH_LIMIT_MS): Promise<void> {
  return race(refresh(root, false), limitMs, m("git.error.refreshTimeout"));
}

function race<T>(work: Promise<T>, ms: number, timeoutText: string): Promise<T> {
  return new Promise<T>((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(timeoutText)), ms);
    work.then(
      (v) => {
        clearTimeout(timer);
        ok(v);
      },
      (e) => {
        clearTimeout(timer);
        fail(e);
      },
    );
  });
}

/** The next page of the history, once at a time. */
export async function gitLoadMore(root: string): Promise<void> {
  const g = git();
  if (g.logExhausted || g.logLoadingMore) return;
  const seq = refreshSeq;
  const skip = g.log.length;
  setGit({ logLoadingMore: true });
  try {
    const page = await invoke<CommitEntry[] | null>("git_log", { root, limit: PAGE, skip });
    if (seq !== refreshSeq || projectPath() !== root) return;
    const got = Array.isArray(page) ? page : [];
    const known = new Set(logOf().map((c) => c.hash));
    setGit({ log: [...logOf(), ...got.filter((c) => !known.has(c.hash))], logExhausted: got.length < PAGE });
  } catch (err) {
    guiLog(`git.log: falha ao carregar mais commits de ${root}: ${errorText(err)}`);
  } finally {
    setGit({ logLoadingMore: false });
  }
}

// Registrations of a project: the first one reads at once and follows the tree's events.
const holders = new Map<string, { count: number; release: () => void }>();

export function holdGitProject(root: string): () => void {
  const held = holders.get(root);
  if (held) held.count += 1;
  else {
    const unwatch = holdProjectWatch(root);
    const unlisten = listen("fs://tree-changed", (payload: unknown) => {
      const r = (payload as { root?: unknown } | null)?.root;
      if (typeof r === "string" && r !== root) return;
      if (projectPath() === root) void gitRefresh(root);
    });
    holders.set(root, {
      count: 1,
      release: () => {
        unlisten();
        unwatch();
      },
    });
    if (projectPath() === root) void gitRefresh(root);
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const h = holders.get(root);
    if (!h) return;
    h.count -= 1;
    if (h.count <= 0) {
      holders.delete(root);
      h.release();
    }
  };
}

// ------------------------------------------------------------------ changes made here

// A commit, a stage or a checkout moves the index and HEAD without any file event of the
// tree, so the open diffs hear it from the operation itself.
const changeListeners = new Set<(root: string) => void>();

/** `fn(root)` after each operation of this module ended and the state was read again. */
export function onRepositoryChange(fn: (root: string) => void): () => void {
  changeListeners.add(fn);
  return () => void changeListeners.delete(fn);
}

function repositoryChanged(root: string): void {
  for (const fn of [...changeListeners]) {
    try {
      fn(root);
    } catch (err) {
      guiLog(`git: falha ao avisar uma mudança em ${root}: ${errorText(err)}`);
    }
  }
}

/** The read after an operation; a failed one may still have changed something (a commit before a failed push). */
async function afterOperation(root: string): Promise<void> {
  await gitRefresh(root);
  repositoryChanged(root);
}

/**
 * The same read after work done on the repository outside this module (a worktree
 * integrated, kept or discarded): the status, the branch bar and the history follow it
 * without waiting for a file event, which a merge into HEAD alone does not give.
 */
export const repositoryMoved = afterOperation;

// ------------------------------------------------------------------ result line and toasts

let okTimer: ReturnType<typeof setTimeout> | null = null;
let toastTimer: ReturnType<typeof setTimeout> | null = null;
let toastSeq = 0;

function setResult(result: GitResult | null): void {
  if (okTimer) clearTimeout(okTimer);
  okTimer = null;
  setGit({ result });
  if (result?.status === "ok") {
    okTimer = setTimeout(() => {
      okTimer = null;
      if (git().result === result) setGit({ result: null });
    }, OK_CLEAR_MS);
  }
}

export const dismissResult = () => setResult(null);

// Whether the git panel's result line is on screen: a view that started an action while it
// is hidden tells the outcome itself, and stops when the line shows it, so a failure is
// never told in two places at once.
let resultLines = 0;
const resultLineWatchers = new Set<() => void>();

/** The result line is showing until the returned function is called. */
export function showResultLine(): () => void {
  resultLines += 1;
  resultLineWatchers.forEach((fn) => fn());
  let done = false;
  return () => {
    if (done) return;
    done = true;
    resultLines -= 1;
    resultLineWatchers.forEach((fn) => fn());
  };
}
export const resultLineShown = (): boolean => resultLines > 0;
export function watchResultLine(fn: () => void): () => void {
  resultLineWatchers.add(fn);
  return () => void resultLineWatchers.delete(fn);
}

export function gitToast(message: string): void {
  if (toastTimer) clearTimeout(toastTimer);
  const toast = { id: ++toastSeq, message };
  setGit({ toast });
  toastTimer = setTimeout(() => {
    toastTimer = null;
    if ((git().toast as { id: number } | null)?.id === toast.id) setGit({ toast: null });
  }, TOAST_MS);
}

// ------------------------------------------------------------------ the runner

export interface Outcome {
  status: "ok" | "warning";
  message: string;
  /** what the action did; kept in `notice` only when it ran with the result line */
  notice?: GitNotice;
}
export interface StepControl {
  step(n: number, call?: GitOperation["call"]): void;
}
export type Work = (ctl: StepControl) => Promise<Outcome | void>;
export type InlineAnswer = { ok: true; outcome?: Outcome | void } | { ok: false; error: string };

function begin(kind: OperationKind, total: number, inline: boolean, call?: GitOperation["call"]): StepControl {
  const op: GitOperation = { kind, step: 1, total, startedAt: Date.now(), ...(call ? { call } : {}) };
  if (!inline) {
    setResult(null);
    setGit({ error: null, lastCommit: null, notice: null });
  }
  setGit({ operation: op });
  return {
    step(n, c) {
      const cur = operationOf();
      if (!cur) return;
      setGit({ operation: { ...cur, step: Math.min(n, cur.total), ...(c ? { call: c } : {}) } });
    },
  };
}

/** Runs one action with the result line's feedback; true on success. */
export async function runOperation(root: string, kind: OperationKind, total: number, work: Work, call?: GitOperation["call"]): Promise<boolean> {
  const ctl = begin(kind, total, false, call);
  let outcome: Outcome | void = undefined;
  let error: string | null = null;
  try {
    outcome = await work(ctl);
  } catch (err) {
    error = errorText(err);
  }
  setGit({ operation: null });
  await afterOperation(root);
  if (error !== null) {
    setGit({ error });
    setResult({ kind, status: "error", message: error, finishedAt: Date.now() });
    return false;
  }
  if (outcome?.notice) setGit({ notice: outcome.notice });
  const left = git().result as GitResult | null;
  if (left && left.kind === null && left.status === "error") return true;
  setResult({ kind, status: outcome?.status ?? "ok", message: outcome?.message ?? m("git.op.done", { op: opLabel(kind) }), finishedAt: Date.now() });
  return true;
}

/** Runs one action whose view shows its own error box or toast. */
export async function runInline(root: string, kind: OperationKind, total: number, work: Work, call?: GitOperation["call"]): Promise<InlineAnswer> {
  const ctl = begin(kind, total, true, call);
  let answer: InlineAnswer;
  try {
    answer = { ok: true, outcome: await work(ctl) };
  } catch (err) {
    answer = { ok: false, error: errorText(err) };
  }
  setGit({ operation: null });
  await afterOperation(root);
  return answer;
}

// ------------------------------------------------------------------ change lists

export function stage(root: string, paths: string[]): Promise<boolean> {
  return runOperation(root, "stage", 1, async () => void (await invoke("git_add", { root, paths })));
}

export function unstage(root: string, paths: string[]): Promise<boolean> {
  return runOperation(root, "unstage", 1, async () => void (await invoke("git_unstage", { root, paths })));
}

export function stageAll(root: string): Promise<boolean> {
  const s = gitStatusOf();
  const paths = s ? [...s.unstaged.map((e) => e.path), ...s.untracked] : [];
  if (paths.length === 0) return Promise.resolve(false);
  return stage(root, paths);
}

function bumpWorktree(paths: string[]): void {
  for (const path of paths) setGit((g) => ({ worktreeChange: { seq: ((g.worktreeChange as { seq: number } | null)?.seq ?? 0) + 1, path } }));
}

export async function discard(root: string, path: string, untracked: boolean, feedback: Feedback = "banner"): Promise<InlineAnswer> {
  const call = untracked ? "removeUntracked" : "restore";
  const answer = await runAs(
    root,
    "discard",
    1,
    feedback,
    async () => void (await invoke(untracked ? "git_remove_untracked" : "git_restore_worktree", { root, paths: [path] })),
    call,
  );
  if (answer.ok) bumpWorktree([path]);
  return answer;
}

/** Every change the working tree can give back: tracked files restored, new files removed; conflicts stay. */
export async function discardAll(root: string, feedback: Feedback = "banner"): Promise<InlineAnswer | null> {
  const { tracked, untracked } = discardablePaths(gitStatusOf());
  const total = (tracked.length > 0 ? 1 : 0) + (untracked.length > 0 ? 1 : 0);
  if (total === 0) return null;
  const answer = await runAs(
    root,
    "discard",
    total,
    feedback,
    async (ctl) => {
      if (tracked.length > 0) await invoke("git_restore_worktree", { root, paths: tracked });
      if (untracked.length > 0) {
        ctl.step(total, "removeUntracked");
        await invoke("git_remove_untracked", { root, paths: untracked });
      }
    },
    tracked.length > 0 ? "restore" : "removeUntracked",
  );
  if (answer.ok) bumpWorktree([...tracked, ...untracked]);
  return answer;
}

/** Puts one region of a working file back; answers the error text, or null on success. */
export async function revertHunk(root: string, path: string, hunk: Hunk): Promise<string | null> {
  setResult(null);
  setGit({ operation: { kind: "revertHunk", step: 1, total: 1, startedAt: Date.now() } });
  let error: string | null = null;
  try {
    await invoke("git_revert_hunk", { root, path, hunk });
  } catch (err) {
    error = errorText(err);
  }
  setGit({ operation: null });
  await afterOperation(root);
  if (error !== null) return error;
  bumpWorktree([path]);
  setResult({ kind: "revertHunk", status: "ok", message: m("git.op.done", { op: opLabel("revertHunk") }), finishedAt: Date.now() });
  return null;
}

// ------------------------------------------------------------------ commits

export interface CommitAnswer {
  ok: boolean;
  committed: boolean;
}

export async function commit(root: string, message: string, then: "push" | "sync" | null = null): Promise<CommitAnswer> {
  let hash: string | null = null;
  const kind: OperationKind = then === "push" ? "commitAndPush" : then === "sync" ? "commitAndSync" : "commit";
  const ok = await runOperation(root, kind, then ? 2 : 1, async (ctl) => {
    hash = String(await invoke<string>("git_commit", { root, message: message.trim() }));
    setGit({ lastCommit: hash });
    if (!then) return { status: "ok", message: m("git.outcome.commit", { hash }) };
    ctl.step(2);
    try {
      const r = (await invoke<{ branch?: string; upstream?: string } | null>(then === "push" ? "git_push" : "git_sync", { root })) ?? {};
      const branch = r.branch ?? branchesOf()?.current ?? "";
      const upstream = r.upstream ?? branchesOf()?.upstream ?? "";
      return then === "push"
        ? { status: "ok", message: m("git.outcome.push", { branch, upstream }), notice: { kind: "push", branch, upstream } }
        : { status: "ok", message: m("git.outcome.sync", { branch }), notice: { kind: "sync", branch } };
    } catch (err) {
      throw new Error(m(then === "push" ? "git.outcome.pushFailed" : "git.outcome.syncFailed", { hash, message: errorText(err) }));
    }
  });
  return { ok, committed: hash !== null };
}

export type AmendAnswer = { status: "published"; upstream: string } | { status: "done" } | { status: "failed" };

export async function amend(root: string, message: string, allowPublished: boolean): Promise<AmendAnswer> {
  setResult(null);
  setGit({ operation: { kind: "amend", step: 1, total: 1, startedAt: Date.now() }, notice: null });
  let answer: { status?: string; hash?: string; upstream?: string } | null = null;
  let error: string | null = null;
  try {
    answer = await invoke("git_commit_amend", { root, message: message.trim(), allowPublished });
  } catch (err) {
    error = errorText(err);
  }
  setGit({ operation: null });
  if (!error && answer?.status === "published") return { status: "published", upstream: answer.upstream ?? branchesOf()?.upstream ?? "" };
  setGit({ error: null });
  await afterOperation(root);
  if (error !== null) {
    setGit({ error });
    setResult({ kind: "amend", status: "error", message: error, finishedAt: Date.now() });
    return { status: "failed" };
  }
  const message2 = answer?.status === "amended" ? m("git.outcome.amend", { hash: answer.hash ?? "" }) : m("git.op.done", { op: opLabel("amend") });
  if (answer?.status === "amended") setGit({ notice: { kind: "amend", hash: answer.hash ?? "" } });
  setResult({ kind: "amend", status: "ok", message: message2, finishedAt: Date.now() });
  return answer?.status === "amended" ? { status: "done" } : { status: "failed" };
}

// ------------------------------------------------------------------ branches

export type CreateAnswer = { ok: true } | { ok: false; message: string };

/** Creates and checks out a branch; a refusal comes back to the form, not the result line. */
export async function createBranch(root: string, name: string): Promise<CreateAnswer> {
  let refusal: string | null = null;
  const ok = await runOperation(root, "createBranch", 1, async () => {
    const r = await invoke<{ status?: string; branch?: string; reason?: string } | null>("git_create_branch", { root, name });
    const branch = r?.branch ?? name;
    if (r?.status === "invalid") {
      refusal = r.reason === "exists" ? m("git.create.exists", { branch }) : m("git.create.invalid", { branch });
      return;
    }
    return { status: "ok", message: m("git.outcome.create", { branch }), notice: { kind: "create", branch } };
  });
  if (refusal !== null) {
    setResult(null);
    return { ok: false, message: refusal };
  }
  return ok ? { ok: true } : { ok: false, message: "" };
}

const isStashConflict = (text: string) => /^\s*stash-conflict:/i.test(text);

export interface GuardedAnswer {
  kept: boolean;
}

/**
 * A checkout or pull that git refused over local changes, run again with the changes put
 * aside in a stash and brought back afterwards.
 */
async function withStash<T>(root: string, ctl: StepControl, action: () => Promise<T>): Promise<{ value: T; kept: boolean }> {
  const s = await invoke<{ stash?: string } | null>("git_stash", { root });
  const stash = s?.stash ?? "";
  ctl.step(2);
  let value: T;
  try {
    value = await action();
  } catch (err) {
    try {
      await invoke("git_stash_pop", { root, stash });
    } catch (popErr) {
      if (!isStashConflict(errorText(popErr))) throw popErr;
    }
    throw err;
  }
  ctl.step(3);
  try {
    await invoke("git_stash_pop", { root, stash });
  } catch (popErr) {
    if (isStashConflict(errorText(popErr))) return { value, kept: true };
    throw popErr;
  }
  return { value, kept: false };
}

export type Feedback = "inline" | "banner";

async function runAs(root: string, kind: OperationKind, total: number, feedback: Feedback, work: Work, call?: GitOperation["call"]): Promise<InlineAnswer> {
  if (feedback === "inline") return runInline(root, kind, total, work, call);
  let error = "";
  let outcome: Outcome | void = undefined;
  const ok = await runOperation(root, kind, total, async (ctl) => {
    try {
      outcome = await work(ctl);
      return outcome;
    } catch (err) {
      error = errorText(err);
      throw err;
    }
  }, call);
  return ok ? { ok: true, outcome } : { ok: false, error };
}

/** Switches branch; `guard` puts local changes aside first. */
export function checkout(root: string, branch: string, guard = false, feedback: Feedback = "inline"): Promise<InlineAnswer> {
  const act = () => invoke("git_checkout", { root, branch });
  return runAs(root, "checkout", guard ? 3 : 1, feedback, async (ctl) => {
    const notice = { kind: "checkout", branch } as const;
    if (!guard) {
      await act();
      return { status: "ok", message: m("git.outcome.checkout", { branch }), notice };
    }
    const { kept } = await withStash(root, ctl, act);
    return { status: kept ? "warning" : "ok", message: kept ? m("git.outcome.stashKept") : m("git.outcome.checkout", { branch }), notice };
  });
}

export function checkoutRemote(root: string, remoteBranch: string, guard = false): Promise<InlineAnswer> {
  const act = async () => (await invoke<{ branch?: string } | null>("git_checkout_remote", { root, remoteBranch }))?.branch ?? remoteBranch;
  return runInline(root, "checkoutRemote", guard ? 3 : 1, async (ctl) => {
    if (!guard) return { status: "ok", message: m("git.outcome.checkout", { branch: await act() }) };
    const { value, kept } = await withStash(root, ctl, act);
    return { status: kept ? "warning" : "ok", message: kept ? m("git.outcome.stashKept") : m("git.outcome.checkout", { branch: value }) };
  });
}

export function pull(root: string, guard = false): Promise<InlineAnswer> {
  const act = async () => (await invoke<{ branch?: string } | null>("git_pull", { root }))?.branch ?? branchesOf()?.current ?? "";
  return runInline(root, "pull", guard ? 3 : 1, async (ctl) => {
    if (!guard) return { status: "ok", message: m("git.outcome.pull", { branch: await act() }) };
    const { value, kept } = await withStash(root, ctl, act);
    return { status: kept ? "warning" : "ok", message: kept ? m("git.outcome.stashKept") : m("git.outcome.pull", { branch: value }) };
  });
}

export function push(root: string, feedback: Feedback = "inline"): Promise<InlineAnswer> {
  return runAs(root, "push", 1, feedback, async () => {
    const r = (await invoke<{ branch?: string; upstream?: string } | null>("git_push", { root })) ?? {};
    const branch = r.branch ?? "";
    const upstream = r.upstream ?? "";
    return { status: "ok", message: m("git.outcome.push", { branch, upstream }), notice: { kind: "push", branch, upstream } };
  });
}

export function sync(root: string, feedback: Feedback = "inline"): Promise<InlineAnswer> {
  return runAs(root, "sync", 1, feedback, async () => {
    const r = (await invoke<{ branch?: string } | null>("git_sync", { root })) ?? {};
    const branch = r.branch ?? branchesOf()?.current ?? "";
    return { status: "ok", message: m("git.outcome.sync", { branch }), notice: { kind: "sync", branch } };
  });
}

export function publish(root: string, feedback: Feedback = "inline"): Promise<InlineAnswer> {
  return runAs(root, "publish", 1, feedback, async () => {
    const r = (await invoke<{ branch?: string; remote?: string } | null>("git_publish", { root })) ?? {};
    const branch = r.branch ?? "";
    const remote = r.remote ?? "";
    return { status: "ok", message: m("git.outcome.publish", { branch, remote }), notice: { kind: "publish", branch, remote } };
  });
}

/**
 * Asks the remote for news. The button gives up after 30 s, but the fetch itself stays
 * the panel's operation until git answers.
 */
export function fetchRemote(root: string, limitMs = FETCH_LIMIT_MS): Promise<InlineAnswer> {
  const run = runInline(root, "fetch", 1, async () => {
    const r = (await invoke<{ upstream?: string } | null>("git_fetch", { root })) ?? {};
    return { status: "ok", message: m("git.outcome.fetch", { upstream: r.upstream ?? "" }) };
  });
  return race(run, limitMs, m("git.error.fetchTimeout")).catch((err) => ({ ok: false as const, error: errorText(err) }));
}

export function stash(root: string): Promise<InlineAnswer> {
  return runInline(root, "stash", 1, async () => {
    await invoke("git_stash", { root });
    return { status: "ok", message: m("git.outcome.stashed") };
  });
}

export function merge(root: string, branch: string, feedback: Feedback = "inline"): Promise<InlineAnswer> {
  return runAs(root, "merge", 1, feedback, async () => {
    const current = branchesOf()?.current ?? "";
    const r = (await invoke<{ status?: string; conflicts?: string[] } | null>("git_merge", { root, branch })) ?? {};
    if (r.status === "conflict") {
      const n = r.conflicts?.length ?? 0;
      // Inline, the conflict banner and the change lists tell it; the result line needs words.
      return {
        status: "warning",
        message: feedback === "inline" ? "" : messageTextPlural("git.outcome.mergeConflict", n, { branch }),
        notice: { kind: "merge", branch, current, status: "conflict" },
      };
    }
    if (r.status === "up_to_date") return { status: "ok", message: m("git.outcome.mergeUpToDate", { current, branch }), notice: { kind: "merge", branch, current, status: "up_to_date" } };
    return { status: "ok", message: m("git.outcome.merged", { branch, current }), notice: { kind: "merge", branch, current, status: "merged" } };
  });
}

export function rebase(root: string): Promise<InlineAnswer> {
  return runInline(root, "rebase", 1, async () => {
    const branch = branchesOf()?.current ?? "";
    const r = (await invoke<{ status?: string; base?: string } | null>("git_rebase", { root })) ?? {};
    const base = r.base ?? branchesOf()?.rebaseBase ?? "";
    if (r.status === "conflict") return { status: "warning", message: "" };
    return { status: "ok", message: m(r.status === "up_to_date" ? "git.outcome.rebaseUpToDate" : "git.outcome.rebased", { branch, base }) };
  });
}

export interface Preview {
  branch: string;
  mergeCount: number;
  unintegrated: number;
  remote: string | null;
}

let previewSeq = 0;
/** The preview of a branch; null when a newer request started meanwhile. */
export async function branchPreview(root: string, branch: string): Promise<Preview | null> {
  const seq = ++previewSeq;
  const r = await invoke<Preview>("git_branch_preview", { root, branch });
  return seq === previewSeq ? r : null;
}

export type DeleteStep = "remote" | "checkout" | "local" | "all";
export type DeleteAnswer =
  | { ok: true; kept: boolean }
  | { ok: false; failedAt: DeleteStep; error: string; overwrite: boolean };

/** Runs the deletion's steps from `from`; the first failure stops and is remembered. */
export async function deleteBranch(
  root: string,
  branch: string,
  force: boolean,
  steps: DeleteStep[],
  from: DeleteStep,
  guardCheckout = false,
): Promise<DeleteAnswer> {
  let failedAt: DeleteStep = from;
  let kept = false;
  const start = Math.max(0, steps.indexOf(from));
  const answer = await runInline(root, "deleteBranch", 1, async () => {
    for (const step of steps.slice(start)) {
      failedAt = step;
      if (step === "checkout") {
        const target = defaultBranch(branchesOf());
        if (!target) throw new Error(m("git.reason.noDefault"));
        const act = () => invoke("git_checkout", { root, branch: target });
        if (guardCheckout) kept = (await withStash(root, { step() {} }, act)).kept;
        else await act();
        continue;
      }
      await invoke("git_delete_branch", { root, branch, force, step });
    }
  });
  if (answer.ok) return { ok: true, kept };
  return { ok: false, failedAt, error: answer.error, overwrite: failedAt === "checkout" && !guardCheckout && classifyError(answer.error) === "overwrite" };
}

// ------------------------------------------------------------------ history

let filesSeq = 0;

export async function selectCommit(root: string, hash: string): Promise<void> {
  if (git().commitSelected === hash) {
    filesSeq += 1;
    setGit({ commitSelected: null, commitFiles: null, commitFilesError: null, commitFile: null });
    return;
  }
  const seq = ++filesSeq;
  setGit({ commitSelected: hash, commitFiles: null, commitFilesError: null, commitFile: null });
  try {
    const files = await invoke<CommitFile[] | null>("git_commit_files", { root, hash });
    if (seq !== filesSeq || projectPath() !== root) return;
    setGit({ commitFiles: Array.isArray(files) ? files : [] });
  } catch (err) {
    if (seq !== filesSeq || projectPath() !== root) return;
    setGit({ commitFilesError: errorText(err) });
  }
}
