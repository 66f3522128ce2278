// One file's change: the two texts side by side (with one revert button per changed
// region of a working-tree change) or as one unified text. Self-contained, so the editor's
// tabs, the review screen and dialogs can host it.
import { useEffect, useRef, useState } from "react";
import { EditorState, type Extension } from "@codemirror/state";
import { EditorView, lineNumbers } from "@codemirror/view";
import { MergeView, unifiedMergeView } from "@codemirror/merge";
import { invoke, errorText, listen } from "../../frame/api";
import { messageText as m } from "../../frame/i18n";
import { useAppState, setSlice } from "../../frame/store";
import { SegmentedControl, Button } from "../../frame/controls";
import { hunkOf, shortHash, type DiffResult, type Hunk } from "./model";
import { onRepositoryChange, revertHunk } from "./ops";
import "./git.css";

export type DiffViewMode = "unstaged" | "staged" | "untracked" | "commit";

export interface DiffViewProps {
  root: string;
  path: string;
  mode: DiffViewMode;
  hash?: string;
  oldPath?: string;
  readOnly?: boolean;
  onDiff?: (d: DiffResult) => void;
}

const EMPTY: DiffResult = { patch: "", before: "", after: "" };

// The diff colours are the design's code colours ("--code-diff…"), in both layouts: the
// old side and the unified view's deleted lines in red, the new side and inserted lines
// in green, the changed words on a stronger tint of the same colour.
const theme = EditorView.theme(
  {
    "&": { backgroundColor: "var(--color-bg-sunken)", color: "var(--color-text)", fontSize: "12px", height: "100%" },
    ".cm-scroller": { fontFamily: "var(--font-mono)", overflow: "auto" },
    ".cm-gutters": { backgroundColor: "var(--color-bg-panel)", color: "var(--color-text-3)", border: "none" },
    // As specific as the merge view's own dark rules, which they replace.
    "&.cm-editor .cm-changedLine, &.cm-editor.cm-merge-b .cm-changedLine, &.cm-editor .cm-inlineChangedLine": {
      backgroundColor: "var(--code-diffInsertedLine)",
    },
    "&.cm-editor.cm-merge-a .cm-changedLine, &.cm-editor .cm-deletedChunk": { backgroundColor: "var(--code-diffRemovedLine)" },
    "&.cm-editor .cm-changedText, &.cm-editor.cm-merge-b .cm-changedText": { background: "var(--code-diffInsertedText)" },
    "&.cm-editor.cm-merge-a .cm-changedText, &.cm-editor .cm-deletedChunk .cm-deletedText": { background: "var(--code-diffRemovedText)" },
  },
  { dark: true },
);

// The texts are shown byte for byte: only a line feed breaks a line, so a carriage return
// stays part of its line and positions match the text the hunk is built from.
const paneExtensions = (): Extension[] => [
  EditorState.lineSeparator.of("\n"),
  EditorState.readOnly.of(true),
  EditorView.editable.of(false),
  lineNumbers(),
  theme,
];

/** Loads the diff of one change; a newer load or the view's end drops an older answer. */
function useDiff(props: DiffViewProps) {
  const { root, path, mode, hash, oldPath } = props;
  const [diff, setDiff] = useState<DiffResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);
  const onDiff = useRef(props.onDiff);
  onDiff.current = props.onDiff;
  const load = useRef<() => void>(() => {});
  load.current = () => {
    const mine = ++seq.current;
    const call =
      mode === "commit"
        ? invoke<DiffResult | null>("git_commit_diff", { root, hash: hash ?? "", path, ...(oldPath ? { old_path: oldPath } : {}) })
        : invoke<DiffResult | null>("git_diff", { root, path, mode });
    call.then(
      (r) => {
        if (mine !== seq.current) return;
        const d = r ? { patch: r.patch ?? "", before: r.before ?? "", after: r.after ?? "" } : EMPTY;
        setDiff(d);
        setError(null);
        onDiff.current?.(d);
      },
      (err) => {
        if (mine !== seq.current) return;
        setError(errorText(err));
      },
    );
  };
  useEffect(() => {
    setDiff(null);
    setError(null);
    load.current();
    return () => {
      seq.current += 1;
    };
  }, [root, path, mode, hash, oldPath]);
  useEffect(() => {
    if (mode === "commit") return;
    return listen("fs://tree-changed", (payload: unknown) => {
      const r = (payload as { root?: unknown } | null)?.root;
      if (typeof r === "string" && r !== root) return;
      load.current();
    });
  }, [root, mode]);
  // A commit diff never changes; the others follow the panel's own operations too.
  useEffect(() => {
    if (mode === "commit") return;
    return onRepositoryChange((r) => {
      if (r === root) load.current();
    });
  }, [root, mode]);
  const change = useAppState((s) => s.git.worktreeChange) as { seq: number; path: string } | null;
  const seen = useRef(change?.seq ?? 0);
  useEffect(() => {
    if (!change || change.seq === seen.current) return;
    seen.current = change.seq;
    if ((mode === "unstaged" || mode === "untracked") && change.path === path) load.current();
  }, [change, mode, path]);
  return { diff, error };
}

export function DiffView(props: DiffViewProps) {
  const { root, path, mode, hash, readOnly } = props;
  const layout = useAppState((s) => s.git.diffLayout) as "side-by-side" | "unified";
  const busy = useAppState((s) => s.git.operation !== null);
  const { diff, error } = useDiff(props);
  const host = useRef<HTMLDivElement>(null);
  const [hunks, setHunks] = useState<Hunk[]>([]);
  const [reverting, setReverting] = useState(false);
  const [revertError, setRevertError] = useState<string | null>(null);
  const revertable = !readOnly && mode === "unstaged" && layout === "side-by-side" && !!diff && !error;

  useEffect(() => {
    const el = host.current;
    setHunks([]);
    if (!el || !diff || error) return;
    let alive = true;
    if (layout === "side-by-side") {
      const view = new MergeView({
        a: { doc: diff.before, extensions: paneExtensions() },
        b: { doc: diff.after, extensions: paneExtensions() },
        parent: el,
        gutter: true,
        highlightChanges: true,
      });
      const regions = view.chunks.map((c) => ({ fromA: c.fromA, toA: c.toA, fromB: c.fromB, toB: c.toB }));
      void Promise.all(regions.map((r) => hunkOf(diff.before, diff.after, r))).then((h) => alive && setHunks(h));
      return () => {
        alive = false;
        view.destroy();
      };
    }
    const view = new EditorView({
      parent: el,
      state: EditorState.create({
        doc: diff.after,
        extensions: [...paneExtensions(), unifiedMergeView({ original: diff.before, mergeControls: false, gutter: true, highlightChanges: true })],
      }),
    });
    return () => {
      alive = false;
      view.destroy();
    };
  }, [diff, error, layout]);

  const revert = async (h: Hunk) => {
    if (busy || reverting) return;
    setReverting(true);
    setRevertError(null);
    const err = await revertHunk(root, path, h);
    setReverting(false);
    if (err !== null) setRevertError(err);
  };

  const modeLabel = m(`git.diff.mode.${mode}`, { hash: shortHash(hash) });
  return (
    <section className="nv-diff" aria-label={m("git.diff.section", { path })}>
      <header className="nv-diff-head">
        <span className="font-mono text-12 truncate" title={path} data-free-text="">
          {path}
        </span>
        <span className="text-12 text-3">{modeLabel}</span>
        <span className="grow" />
        <SegmentedControl
          flavour="radio"
          size="sm"
          label={m("git.diff.layout")}
          value={layout}
          onChange={(v) => setSlice("git", { diffLayout: v })}
          items={[
            { value: "side-by-side", label: m("git.diff.sideBySide") },
            { value: "unified", label: m("git.diff.unified") },
          ]}
        />
      </header>
      {revertError && diff && (
        <div role="alert" className="nv-git-alert">
          {m("git.error.git", { message: revertError })}
        </div>
      )}
      {revertable && hunks.length > 0 && (
        <div className="nv-diff-hunks">
          {hunks.map((h, i) => (
            <Button key={`${i}-${h.from_b}`} size="sm" reason={busy || reverting ? m("git.reason.busy") : null} onClick={() => void revert(h)}>
              {m("git.diff.revert", { n: i + 1 })}
            </Button>
          ))}
        </div>
      )}
      {error ? (
        <div role="alert" className="nv-git-alert">
          {m("git.error.git", { message: error })}
        </div>
      ) : !diff ? (
        <div className="nv-diff-loading text-3">{m("git.diff.loading")}</div>
      ) : (
        <div className="nv-diff-body" ref={host} />
      )}
    </section>
  );
}
