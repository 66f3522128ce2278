// Other views ask the git panel to read a repository again (a run committed, a merge moved
// the project) through here: the git view answers with its own operations, whose code and
// texts load only when the first request comes, so they stay out of the first script.

export interface GitRefresher {
  /** the git state of the repository at `root` is read again */
  refresh(root: string): Promise<void>;
  /** an operation outside the panel moved the repository's head or branches */
  moved(root: string): Promise<void>;
}

let refresher: GitRefresher | null = null;

/** The git view puts its operations here; returns the removal. */
export function registerGitRefresher(r: GitRefresher): () => void {
  refresher = r;
  return () => {
    if (refresher === r) refresher = null;
  };
}

/** Asks for a fresh reading of the repository at `root`; without a git view, nothing. */
export function requestGitRefresh(root: string): Promise<void> {
  return refresher ? refresher.refresh(root) : Promise.resolve();
}

/** Tells the git view that the repository at `root` moved; without a git view, nothing. */
export function requestRepositoryMoved(root: string): Promise<void> {
  return refresher ? refresher.moved(root) : Promise.resolve();
}
