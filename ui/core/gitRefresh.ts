// Other views ask for a repository's git state to be read again (a run committed, a merge
// moved the project) through here. The operations' code and texts load only when the first
// request comes, so they stay out of the first script.

/** Asks for a fresh reading of the repository at `root`. */
export function requestGitRefresh(root: string): Promise<void> {
  return import("./git/ops").then((g) => g.gitRefresh(root));
}

/** Tells the git state that the repository at `root` moved: an operation outside the panel
 * moved its head or branches. */
export function requestRepositoryMoved(root: string): Promise<void> {
  return import("./git/ops").then((g) => g.repositoryMoved(root));
}
