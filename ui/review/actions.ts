// What the review view does with the repository: keeping the git picture current, saving
// a version, publishing, undoing files and switching branch, through the git panel's own
// refresh and operation runner, so the panel's operation line, the open diffs and every
// other view of the git slice follow.
import { invoke } from "../frame/api";
import { openMode } from "../frame/navigation";
import { getState, setSlice, type State } from "../frame/store";
import { gitRefresh, runInline, type Work } from "../git/ops";
import type { OperationKind } from "../git/model";
import { chosenPaths, unsavedItems, type BranchesLike, type CommitFile, type GitStatusLike } from "./logic";

export { suggestCommitMessage, suggestionBlocker as suggestReason } from "../git/suggest";

const statusOf = (st: State = getState()) => st.git.status as GitStatusLike | null;
export const branchesOf = (st: State = getState()) => st.git.branches as BranchesLike | null;
export const gitBusy = (st: State = getState()) => st.git.operation !== null && st.git.operation !== undefined;

// The phase groups look this far back in the history.
export const REVIEW_LOG_DEPTH = 100;

/** Reads status, branches and recent history of the project into the git slice. */
export function refreshGit(root: string): Promise<void> {
  return gitRefresh(root, REVIEW_LOG_DEPTH);
}

/** Runs one git operation through the panel's runner; a failure comes back as its text. */
async function operation<T>(root: string, kind: OperationKind, body: () => Promise<T>): Promise<T> {
  let value: T | undefined;
  const work: Work = async () => {
    value = await body();
  };
  const answer = await runInline(root, kind, 1, work);
  if (!answer.ok) throw answer.error;
  return value as T;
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
  // A push is the panel's "sync" kind, as its own push is.
  return operation(root, run === "publish" ? "publish" : "sync", () => invoke(run === "publish" ? "git_publish" : "git_push", { root }));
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

/** Hands the file to a new chat in Conversar as an attachment. */
export function explainFile(fullPath: string): void {
  setSlice("ui", { chatAttachments: [fullPath], commandScreen: "chat" });
  openMode("conversar");
}
