// "Alterações de {branch}": the commits a worktree made, each opening its files as the
// commit history lists them, and its files not yet committed, with the chosen file's
// change in the shared git diff view, read-only.
import { useEffect, useRef, useState } from "react";
import { errorText, invoke } from "../frame/api";
import { messageText as m } from "../frame/i18n";
import { Badge, Button, Dialog, cx } from "../frame/controls";
import { DiffView } from "../core/git";
import { CommitFileList } from "../core/git/CommitFileList";
import {
  BADGE, changeRows, commitView, normalStatus, relativeAge, shortHash, stagedRows,
  type ChangeRow, type CommitEntry, type CommitFile, type GitStatus,
} from "../core/git/model";
import { worktreeTitle, type WorktreeRecord } from "./worktrees";

type Chosen = { mode: "commit"; hash: string; path: string; oldPath?: string } | { mode: ChangeRow["mode"]; path: string };
const chosenKey = (c: Chosen) => `${c.mode}:${"hash" in c ? c.hash : ""}:${c.path}`;

export function WorktreeChangesDialog({ w, onClose }: { w: WorktreeRecord; onClose: () => void }) {
  const [loaded, setLoaded] = useState<{ commits: CommitEntry[]; status: GitStatus } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [files, setFiles] = useState<{ list: CommitFile[] | null; error: string | null }>({ list: null, error: null });
  const [chosen, setChosen] = useState<Chosen | null>(null);
  const fileRead = useRef(0);
  useEffect(() => {
    let alive = true;
    Promise.all([
      w.commitsAhead > 0 ? invoke<unknown>("git_log", { root: w.path, limit: w.commitsAhead }) : Promise.resolve([]),
      invoke<unknown>("git_status", { root: w.path }),
    ])
      .then(([log, status]) => alive && setLoaded({ commits: Array.isArray(log) ? (log as CommitEntry[]) : [], status: normalStatus(status) }))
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
    setFiles({ list: null, error: null });
    try {
      const list = await invoke<unknown>("git_commit_files", { root: w.path, hash });
      if (mine === fileRead.current) setFiles({ list: Array.isArray(list) ? (list as CommitFile[]) : [], error: null });
    } catch (e) {
      if (mine === fileRead.current) setFiles({ list: null, error: errorText(e) });
    }
  };
  const now = Date.now();
  const rows = loaded ? [...stagedRows(loaded.status), ...changeRows(loaded.status)] : [];
  return (
    <Dialog
      title={m("worktree.changes.title", { branch: worktreeTitle(w) })}
      onClose={onClose}
      className="nv-wt-changes"
      footer={<Button onClick={onClose}>{m("worktree.changes.close")}</Button>}
    >
      {error !== null ? (
        <p className="nv-wt-error" role="alert" data-free-text="">{m("git.error.git", { message: error })}</p>
      ) : (
        <div className="nv-wt-changespanes">
          <div className="nv-wt-changeslist">
            <p className="nv-smallcaps">{m("worktree.changes.commits")}</p>
            <ul className="nv-wt-commits">
              {(loaded?.commits ?? []).map((c) => {
                const view = commitView(c, []);
                const hash = shortHash(c.hash);
                return (
                  <li key={c.hash}>
                    <button type="button" className="nv-git-commit-btn nv-wt-commit" aria-label={m("git.history.row", { hash })} aria-expanded={open === c.hash} onClick={() => void expand(c.hash)}>
                      <span className="nv-git-subject">
                        {view.type && <span className={cx("nv-git-type", `is-${view.type}`)}>{view.type}</span>}
                        <span className="nv-git-subject-text" data-free-text="">{view.subject.split("\n")[0]}</span>
                      </span>
                      <span className="nv-git-meta text-12 text-3" data-free-text="">
                        <span className="font-mono">{hash}</span> · {c.author} · <span title={c.date}>{relativeAge(c.date, now)}</span>
                      </span>
                    </button>
                    {open === c.hash && (
                      <CommitFileList
                        hash={c.hash}
                        files={files.list}
                        error={files.error}
                        openPath={chosen && "hash" in chosen && chosen.hash === c.hash ? chosen.path : null}
                        onOpen={(f) => setChosen({ mode: "commit", hash: c.hash, path: f.path, ...(f.old_path ? { oldPath: f.old_path } : {}) })}
                      />
                    )}
                  </li>
                );
              })}
            </ul>
            <p className="nv-smallcaps">{m("worktree.changes.uncommitted")}</p>
            <ul className="nv-wt-commitfiles">
              {rows.map((r) => {
                const badge = BADGE[r.kind] ?? BADGE.modificado;
                const item: Chosen = { mode: r.mode, path: r.path };
                return (
                  <li key={`${r.mode}:${r.path}`}>
                    <button
                      type="button"
                      className={cx("nv-wt-change", chosen && chosenKey(chosen) === chosenKey(item) && "is-selected")}
                      aria-label={m("git.row.show", { path: r.path })}
                      onClick={() => setChosen(item)}
                    >
                      <span className="font-mono grow truncate" data-free-text="">{r.path}</span>
                      <Badge tone={badge.tone} title={m(badge.tip)}>{badge.letter}</Badge>
                    </button>
                  </li>
                );
              })}
            </ul>
          </div>
          <div className="nv-wt-changesdiff">
            {chosen ? (
              <DiffView
                key={chosenKey(chosen)}
                root={w.path}
                path={chosen.path}
                mode={chosen.mode}
                {...("hash" in chosen ? { hash: chosen.hash, oldPath: chosen.oldPath } : {})}
                readOnly
              />
            ) : (
              <p className="text-3">{m("review.pick")}</p>
            )}
          </div>
        </div>
      )}
    </Dialog>
  );
}
