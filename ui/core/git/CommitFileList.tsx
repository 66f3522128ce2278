// The files of one commit, as the git panel's history and the worktree's changes dialog list them.
import { messageText as m } from "../../frame/i18n";
import { cx } from "../../frame/controls";
import { shortHash, type CommitFile } from "./model";
import "./git.css";

/**
 * The files of one commit; `files` null while they are read.
 */
export function CommitFileList({ hash, files, error, openPath, onOpen }: {
  hash: string;
  files: CommitFile[] | null;
  error: string | null;
  openPath: string | null;
  onOpen: (f: CommitFile) => void;
}) {
  const short = shortHash(hash);
  if (error) return <div role="alert" className="nv-git-alert">{m("git.error.git", { message: error })}</div>;
  if (!files) return <div className="text-12 text-3">{m("git.history.loadingFiles", { hash: short })}</div>;
  if (files.length === 0) return <div className="text-12 text-3">{m("git.history.noFiles")}</div>;
  return (
    <ul className="nv-git-files" aria-label={m("git.history.files", { hash: short })}>
      {files.map((f) => {
        const pressed = openPath === f.path;
        return (
          <li key={f.path}>
            <button
              type="button"
              className={cx("nv-git-file", pressed && "is-pressed")}
              aria-pressed={pressed}
              aria-label={m("git.history.fileDiff", { path: f.path, hash: short })}
              onClick={() => onOpen(f)}
            >
              <span className="font-mono truncate grow" data-free-text="">
                {f.path}
              </span>
              <span className="text-12 text-3" data-free-text="">
                {f.kind}
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}
