// What the review view does with the repository beyond the git panel's own operations
// (which it calls directly, so the panel's operation line, the open diffs and every other
// view of the git slice follow): saving a version of chosen files, the files of phase
// commits, and handing a file to a new conversation.
import { invoke } from "../frame/api";
import { openMode } from "../frame/navigation";
import { getState, setSlice, type State } from "../frame/store";
import { runInline } from "../core/git/ops";
import { discardablePaths } from "../core/git/model";
import { chosenPaths, unsavedItems, type BranchesLike, type CommitFile, type GitStatusLike } from "./logic";

export { suggestCommitMessage, suggestionBlocker as suggestReason } from "../core/git/suggest";

const statusOf = (st: State = getState()) => st.git.status as GitStatusLike | null;
export const branchesOf = (st: State = getState()) => st.git.branches as BranchesLike | null;
export const gitBusy = (st: State = getState()) => st.git.operation !== null && st.git.operation !== undefined;

// The phase groups look this far back in the history.
export const REVIEW_LOG_DEPTH = 100;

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

/** Saves the chosen files as one commit: unchosen staged files leave the index first. Throws the git error. */
export async function saveVersion(root: string, choice: readonly string[] | null, message: string): Promise<string> {
  const status = statusOf();
  const unsaved = unsavedItems(status).map((i) => i.path);
  const chosen = chosenPaths(choice, unsaved);
  const staged = (status?.staged ?? []).map((e) => e.path).filter((p) => !chosen.includes(p));
  let hash = "";
  const answer = await runInline(root, "commit", 1, async () => {
    if (staged.length > 0) await invoke("git_unstage", { root, paths: staged });
    await invoke("git_add", { root, paths: chosen });
    hash = String(await invoke<unknown>("git_commit", { root, message: message.trim() }));
  });
  if (!answer.ok) throw answer.error;
  return hash;
}

/** Whether the review can undo anything at once (a conflicted file is left to be resolved). */
export function somethingToUndo(status: GitStatusLike | null): boolean {
  const { tracked, untracked } = discardablePaths(status);
  return tracked.length + untracked.length > 0;
}

/** Hands the file to a new chat in Conversar as an attachment. */
export function explainFile(fullPath: string): void {
  setSlice("ui", { chatAttachments: [fullPath], commandScreen: "chat" });
  openMode("conversar");
}
