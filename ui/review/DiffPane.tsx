// The diff of one reviewed file, read-only: the unified patch with its added and removed
// lines marked. Every load takes a number so an older answer never replaces a newer one.
import { useEffect, useRef, useState } from "react";
import { errorText, invoke, listen } from "../frame/api";
import { messageText as m } from "../frame/i18n";
import { cx } from "../frame/controls";
import type { DiffContent, ReviewItem } from "./logic";

export function loadDiff(root: string, item: ReviewItem): Promise<DiffContent | null> {
  if (item.mode === "commit") {
    const args: Record<string, unknown> = { root, hash: item.hash, path: item.path };
    if (item.oldPath) args.old_path = item.oldPath;
    return invoke<DiffContent | null>("git_commit_diff", args);
  }
  return invoke<DiffContent | null>("git_diff", { root, path: item.path, mode: item.mode });
}

function lineClass(line: string): string | false {
  if (line.startsWith("@@")) return "is-hunk";
  if (line.startsWith("+++") || line.startsWith("---")) return "is-meta";
  if (line.startsWith("+")) return "is-add";
  if (line.startsWith("-")) return "is-del";
  // Context lines start with a blank; anything else is git's header (mode, index, rename).
  return line === "" || line.startsWith(" ") ? false : "is-meta";
}

/** A patch to show: the backend's, else the whole new text as added lines. */
function shownPatch(d: DiffContent): string {
  if (typeof d.patch === "string" && d.patch.trim() !== "") return d.patch;
  const before = d.before ?? "";
  const after = d.after ?? "";
  if (before === after) return "";
  const mark = (t: string, sign: string) => (t === "" ? [] : t.replace(/\n$/, "").split("\n").map((l) => sign + l));
  return [...mark(before, "-"), ...mark(after, "+")].join("\n");
}

export function DiffPane({ root, item, onDiff }: { root: string; item: ReviewItem; onDiff: (d: DiffContent) => void }) {
  const key = `${root}\u0000${item.mode}\u0000${item.hash ?? ""}\u0000${item.path}`;
  const [loaded, setLoaded] = useState<{ key: string; diff: DiffContent | null; error: string | null } | null>(null);
  const [reload, setReload] = useState(0);
  const seq = useRef(0);
  const report = useRef(onDiff);
  report.current = onDiff;
  useEffect(() => {
    const mine = ++seq.current;
    loadDiff(root, item)
      .then((d) => {
        if (mine !== seq.current) return;
        const diff = d ?? { patch: "", before: "", after: "" };
        setLoaded({ key, diff, error: null });
        report.current(diff);
      })
      .catch((e) => {
        if (mine === seq.current) setLoaded({ key, diff: null, error: errorText(e) });
      });
    // The item is named by its key; its other fields follow from it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, reload]);
  useEffect(() => {
    // A commit never changes; working files are read again when the tree changes on disk.
    if (item.mode === "commit") return;
    return listen("fs://tree-changed", () => setReload((n) => n + 1));
  }, [item.mode]);
  const state = loaded && loaded.key === key ? loaded : { diff: null, error: null };

  if (state.error !== null) return <p className="nv-review-diffnote nv-review-err">{m("review.gitError", { message: state.error })}</p>;
  if (state.diff === null) return <p className="nv-review-diffnote text-3">{m("review.diff.loading")}</p>;
  const patch = shownPatch(state.diff);
  if (patch === "") return <p className="nv-review-diffnote text-3">{m("review.diff.empty")}</p>;
  return (
    <pre className="nv-review-patch font-mono" data-testid="review-patch" data-free-text="">
      {patch.replace(/\n$/, "").split("\n").map((line, i) => (
        <div key={i} className={cx("nv-review-line", lineClass(line))}>{line === "" ? " " : line}</div>
      ))}
    </pre>
  );
}
