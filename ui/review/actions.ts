// What the review view does with the repository: keeping the git picture current, saving
// a version, publishing, undoing files, switching branch and asking an engine for a
// commit message. One git operation at a time, marked in the git slice while it runs.
import { errorText, invoke } from "../frame/api";
import { messageText as m } from "../frame/i18n";
import { openMode } from "../frame/navigation";
import { getState, setSlice, type State } from "../frame/store";
import { addCoreError, coreRequest, registerCoreConsumer, type CoreEvent } from "../core/bridge";
import { sessionStartBlocker, startChat } from "../chat/session";
import {
  chosenPaths, suggestionAnswer, suggestionPrompt, unsavedItems,
  type BranchesLike, type CommitFile, type GitStatusLike, type SuggestScope,
} from "./logic";

const statusOf = (st: State = getState()) => st.git.status as GitStatusLike | null;
export const branchesOf = (st: State = getState()) => st.git.branches as BranchesLike | null;
export const gitBusy = (st: State = getState()) => st.git.operation !== null && st.git.operation !== undefined;

let reads = 0;

/** Reads status, branches and recent history of the project into the git slice. */
export async function refreshGit(root: string): Promise<void> {
  const mine = ++reads;
  if (getState().git.status === null) setSlice("git", { loading: true });
  const [status, branches, log] = await Promise.allSettled([
    invoke<unknown>("git_status", { root }),
    invoke<unknown>("git_branches", { root }),
    invoke<unknown>("git_log", { root, limit: 100 }),
  ]);
  if (mine !== reads || getState().project.current?.path !== root) return;
  const failed = [status, branches, log].find((r) => r.status === "rejected") as PromiseRejectedResult | undefined;
  setSlice("git", {
    loading: false,
    status: status.status === "fulfilled" ? status.value : getState().git.status,
    branches: branches.status === "fulfilled" ? branches.value : null,
    log: log.status === "fulfilled" && Array.isArray(log.value) ? log.value : getState().git.log,
    error: failed ? errorText(failed.reason) : null,
  });
}

/** Runs one git operation with the slice marked busy; the picture is read again afterwards. */
async function operation<T>(root: string, kind: string, body: () => Promise<T>): Promise<T> {
  setSlice("git", { operation: { kind, step: 1, total: 1, startedAt: Date.now() } });
  try {
    return await body();
  } finally {
    setSlice("git", { operation: null });
    await refreshGit(root);
  }
}

// Files of phase commits, read once per project and commit; a failure is not kept.
const commitFiles = new Map<string, CommitFile[]>();
const commitReads = new Map<string, Promise<void>>();
const fileKey = (root: string, hash: string) => `${root}\u0000${hash}`;

export function knownCommitFiles(root: string, hash: string): CommitFile[] | undefined {
  return commitFiles.get(fileKey(root, hash));
}

export function loadCommitFiles(root: string, hash: string): Promise<void> {
  const key = fileKey(root, hash);
  if (commitFiles.has(key)) return Promise.resolve();
  let read = commitReads.get(key);
  if (!read) {
    read = invoke<unknown>("git_commit_files", { root, hash })
      .then((files) => {
        commitFiles.set(key, Array.isArray(files) ? (files as CommitFile[]) : []);
      })
      .catch(() => undefined)
      .finally(() => commitReads.delete(key));
    commitReads.set(key, read);
  }
  return read;
}

/** Saves the chosen files as one commit: unchosen staged files leave the index first. */
export async function saveVersion(root: string, choice: readonly string[] | null, message: string): Promise<string> {
  const status = statusOf();
  const unsaved = unsavedItems(status).map((i) => i.path);
  const chosen = chosenPaths(choice, unsaved);
  const staged = (status?.staged ?? []).map((e) => e.path).filter((p) => !chosen.includes(p));
  return operation(root, "commit", async () => {
    if (staged.length > 0) await invoke("git_unstage", { root, paths: staged });
    await invoke("git_add", { root, paths: chosen });
    return String(await invoke<unknown>("git_commit", { root, message: message.trim() }));
  });
}

export function publish(root: string, run: "publish" | "push"): Promise<unknown> {
  return operation(root, run, () => invoke(run === "publish" ? "git_publish" : "git_push", { root }));
}

export function switchBranch(root: string, branch: string): Promise<unknown> {
  return operation(root, "checkout", () => invoke("git_checkout", { root, branch }));
}

/** Puts one file back as it was saved: a new file is deleted, any other restored. */
export function undoFile(root: string, path: string, untracked: boolean): Promise<unknown> {
  return operation(root, "discard", () => invoke(untracked ? "git_remove_untracked" : "git_restore_worktree", { root, paths: [path] }));
}

/** Undoes every working-tree change and deletes every new file. */
export function undoAll(root: string): Promise<void> {
  const status = statusOf();
  const changed = (status?.unstaged ?? []).map((e) => e.path);
  const untracked = status?.untracked ?? [];
  return operation(root, "discard", async () => {
    if (changed.length > 0) await invoke("git_restore_worktree", { root, paths: changed });
    if (untracked.length > 0) await invoke("git_remove_untracked", { root, paths: untracked });
  });
}

/** Whether the review can undo anything at once. */
export function somethingToUndo(status: GitStatusLike | null): boolean {
  return (status?.unstaged?.length ?? 0) + (status?.untracked?.length ?? 0) > 0;
}

let suggesting = false;

/** Why the suggestion cannot start now, or null. */
export function suggestReason(scope: SuggestScope, st: State = getState()): string | null {
  const status = statusOf(st);
  const none = scope === "staged" ? (status?.staged?.length ?? 0) === 0 : unsavedItems(status).length === 0;
  if (none) return m(scope === "staged" ? "review.suggest.nothingStaged" : "review.suggest.nothing");
  if (gitBusy(st)) return m("review.busy");
  // The suggestion always talks in the project itself, never in a separate copy.
  const blocker = sessionStartBlocker({ ...st, ui: { ...st.ui, sessionInWorktree: false } }, "chat");
  if (blocker) return blocker;
  if (suggesting) return m("review.suggest.running");
  return null;
}

async function patchesOf(root: string, scope: SuggestScope): Promise<string[]> {
  const status = statusOf();
  const wanted: { path: string; mode: string }[] = (status?.staged ?? []).map((e) => ({ path: e.path, mode: "staged" }));
  if (scope === "unsaved") {
    for (const e of status?.unstaged ?? []) wanted.push({ path: e.path, mode: "unstaged" });
    for (const p of status?.untracked ?? []) wanted.push({ path: p, mode: "untracked" });
  }
  const out: string[] = [];
  for (const w of wanted) {
    const d = await invoke<{ patch?: unknown } | null>("git_diff", { root, path: w.path, mode: w.mode });
    if (d && typeof d.patch === "string" && d.patch !== "") out.push(d.patch);
  }
  return out;
}

/**
 * Asks the conversation engine for a commit message of the changes, in a chat of its own,
 * and ends that chat once it answered. Rejects with the text to show under the box.
 */
export async function suggestMessage(root: string, scope: SuggestScope = "unsaved"): Promise<string> {
  const first = suggestReason(scope);
  if (first) throw first;
  suggesting = true;
  let stop: (() => void) | null = null;
  let appSessionId: string | null = null;
  try {
    const prompt = suggestionPrompt(await patchesOf(root, scope), scope);
    suggesting = false;
    const again = suggestReason(scope);
    if (again) throw again;
    suggesting = true;
    const texts: string[] = [];
    const answer = new Promise<string>((resolve, reject) => {
      stop = registerCoreConsumer("worktreeNotices", (ev: CoreEvent) => {
        const mine = appSessionId !== null && ev.sessionId === appSessionId;
        if (ev.type === "message.text" && mine) texts.push(typeof ev.text === "string" ? ev.text : "");
        else if (ev.type === "session.turn" && mine) {
          const text = suggestionAnswer(texts);
          if (ev.is_error === true || text === "") reject(m("review.suggest.empty"));
          else resolve(text);
        } else if (ev.type === "session.result" && mine) reject(m("review.suggest.empty"));
        else if (ev.type === "session.blocked" && (mine || ev.sessionId === undefined || ev.sessionId === null))
          reject(typeof ev.reason === "string" ? ev.reason : m("review.suggest.empty"));
        else if (ev.type === "error" && ev.context === "session" && (mine || ev.sessionId === undefined))
          reject(typeof ev.message === "string" ? ev.message : m("review.suggest.empty"));
      });
    });
    const errorsBefore = getState().core.errors.length;
    const inWorktree = getState().ui.sessionInWorktree;
    setSlice("ui", { sessionInWorktree: false });
    const before = getState().session.appSessionId;
    const started = startChat(prompt);
    // A start refused before it began leaves the active tab's own session in place: never end that one.
    const after = getState().session.appSessionId;
    appSessionId = after !== before ? after : null;
    setSlice("ui", { sessionInWorktree: inWorktree });
    if (!(await started)) {
      const errors = getState().core.errors;
      throw errors.length > errorsBefore ? errors[errors.length - 1].message : m("review.suggest.empty");
    }
    return await answer;
  } finally {
    suggesting = false;
    (stop as (() => void) | null)?.();
    if (appSessionId !== null) await endIfActive(appSessionId);
  }
}

async function endIfActive(appSessionId: string): Promise<void> {
  const st = getState();
  const tab = st.tabs.items.find((t) => t.sessionId === appSessionId);
  const s = (st.session.appSessionId === appSessionId ? st.session : (tab?.session as typeof st.session | undefined)) ?? null;
  if (!s || s.result !== null || !(s.active || s.starting)) return;
  try {
    await coreRequest({ type: "session.end", sessionId: appSessionId, project: s.project });
  } catch (e) {
    addCoreError("session", errorText(e));
  }
}

/** Hands the file to a new chat in Conversar as an attachment. */
export function explainFile(fullPath: string): void {
  setSlice("ui", { chatAttachments: [fullPath], commandScreen: "chat" });
  openMode("conversar");
}
