// "Alterações de {branch}": the commits a worktree made and its files not yet committed,
// with the chosen file's diff beside them.
import { useEffect, useRef, useState } from "react";
import { errorText, invoke } from "../frame/api";
import { messageText as m } from "../frame/i18n";
import { Button, Dialog, cx } from "../frame/controls";
import { DiffPane } from "../review/DiffPane";
import { statusWord, unsavedItems, type CommitFile, type GitStatusLike, type ItemKind, type ReviewItem } from "../review/logic";
import type { WorktreeRecord } from "./worktrees";

interface Commit {
  hash: string;
  message?: string;
}

const itemId = (i: ReviewItem) => `${i.mode}:${i.hash ?? ""}:${i.path}`;

export function WorktreeChangesDialog({ w, onClose }: { w: WorktreeRecord; onClose: () => void }) {
  const [loaded, setLoaded] = useState<{ commits: Commit[]; status: GitStatusLike | null } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [files, setFiles] = useState<CommitFile[] | null>(null);
  const [chosen, setChosen] = useState<ReviewItem | null>(null);
  const fileRead = useRef(0);
  useEffect(() => {
    let alive = true;
    Promise.all([
      w.commitsAhead > 0 ? invoke<unknown>("git_log", { root: w.path, limit: w.commitsAhead }) : Promise.resolve([]),
      invoke<GitStatusLike | null>("git_status", { root: w.path }),
    ])
      .then(([log, status]) => alive && setLoaded({ commits: Array.isArray(log) ? (log as Commit[]) : [], status }))
      .catch((e) => alive && setError(errorText(e)));
    return () => {
      alive = false;
    };
  }, [w.path, w.commitsAhead]);

  const expand = async (hash: string) => {
    const mine = ++fileRead.current;
    if (open === hash) {
      setOpen(null);
      return;
    }
    setOpen(hash);
    setFiles(null);
    try {
      const list = await invoke<unknown>("git_commit_files", { root: w.path, hash });
      if (mine === fileRead.current) setFiles(Array.isArray(list) ? (list as CommitFile[]) : []);
    } catch (e) {
      if (mine === fileRead.current) setError(errorText(e));
    }
  };
  const row = (item: ReviewItem) => (
    <li key={itemId(item)}>
      <button
        type="button"
        className={cx("nv-wt-change", chosen && itemId(chosen) === itemId(item) && "is-selected")}
        aria-label={m("review.row.label", { path: item.path, status: statusWord(item.kind) })}
        onClick={() => setChosen(item)}
      >
        <span className="nv-wt-changeword">{statusWord(item.kind)}</span>
        <span className="font-mono" data-free-text="">{item.path}</span>
      </button>
    </li>
  );
  return (
    <Dialog
      title={m("worktree.changes.title", { branch: w.branch })}
      onClose={onClose}
      className="nv-wt-changes"
      footer={<Button onClick={onClose}>{m("worktree.changes.close")}</Button>}
    >
      {error !== null ? (
        <p className="nv-wt-error" data-free-text="">{m("review.gitError", { message: error })}</p>
      ) : (
        <div className="nv-wt-changespanes">
          <div className="nv-wt-changeslist">
            <p className="nv-smallcaps">{m("worktree.changes.commits")}</p>
            <ul className="nv-wt-commits">
              {(loaded?.commits ?? []).map((c) => (
                <li key={c.hash}>
                  <button type="button" className="nv-wt-commit" aria-expanded={open === c.hash} onClick={() => void expand(c.hash)}>
                    <span className="font-mono" data-free-text="">{c.hash.slice(0, 7)}</span>{" "}
                    <span data-free-text="">{String(c.message ?? "").split("\n")[0]}</span>
                  </button>
                  {open === c.hash && files && (
                    <ul className="nv-wt-commitfiles">
                      {files.map((f) => {
                        const item: ReviewItem = { path: f.path, kind: f.kind as ItemKind, mode: "commit", hash: c.hash };
                        if (f.old_path) item.oldPath = f.old_path;
                        return row(item);
                      })}
                    </ul>
                  )}
                </li>
              ))}
            </ul>
            <p className="nv-smallcaps">{m("worktree.changes.uncommitted")}</p>
            <ul className="nv-wt-commitfiles">{unsavedItems(loaded?.status).map(row)}</ul>
          </div>
          <div className="nv-wt-changesdiff">
            {chosen ? <DiffPane key={itemId(chosen)} root={w.path} item={chosen} onDiff={() => undefined} /> : <p className="text-3">{m("review.pick")}</p>}
          </div>
        </div>
      )}
    </Dialog>
  );
}
