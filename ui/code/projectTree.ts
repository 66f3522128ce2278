// One reading of a project's tree, shared by whoever shows it (the file tree, the command
// palette's files): the first holder reads it and follows the project watch's changes,
// the last one to let go stops.
import { holdProjectWatch, invoke, listen } from "../frame/api";
import { registerPaletteEntries, paletteEntriesChanged, setPaletteFilesPending, type PaletteEntry } from "../frame/slots";
import { getState, subscribe } from "../frame/store";
import { FIRST_LINE, openFile } from "../core/editorTabs";
import { TreeLoader, type TreeNode } from "./tree";

const held = new Map<string, { loader: TreeLoader; count: number; stop: () => void }>();

/** The shared loader of a root's tree; `release` once it is no longer shown. */
export function holdTree(root: string): { loader: TreeLoader; release: () => void } {
  let h = held.get(root);
  if (!h) {
    const loader = new TreeLoader(root, (r) => invoke("fs_tree", { root: r }));
    const unwatch = holdProjectWatch(root);
    const unlisten = listen("fs://tree-changed", (payload: unknown) => {
      const r = (payload as { root?: unknown } | null)?.root;
      if (typeof r === "string" && r !== root) return;
      loader.changed();
    });
    void loader.load();
    h = {
      loader,
      count: 0,
      stop: () => {
        unlisten();
        unwatch();
        loader.dispose();
      },
    };
    held.set(root, h);
  }
  h.count += 1;
  const entry = h;
  let done = false;
  return {
    loader: entry.loader,
    release: () => {
      if (done) return;
      done = true;
      entry.count -= 1;
      if (entry.count === 0 && held.get(root) === entry) {
        held.delete(root);
        entry.stop();
      }
    },
  };
}

// ---- the palette's files and feature folders ---------------------------------------------

const FEATURES = ".spec/features/";

/** The palette's entries of a loaded tree: each feature folder (opens its SPEC.md), then each file. */
export function treePaletteEntries(root: string, nodes: readonly TreeNode[]): PaletteEntry[] {
  const base = root.replace(/\/+$/, "") + "/";
  const rel = (p: string) => (p.startsWith(base) ? p.slice(base.length) : p);
  const specs: PaletteEntry[] = [];
  const files: PaletteEntry[] = [];
  const walk = (list: readonly TreeNode[]) => {
    for (const n of list) {
      const path = rel(n.path);
      if (n.kind === "dir") {
        const inner = path.startsWith(FEATURES) ? path.slice(FEATURES.length) : null;
        if (inner && !inner.includes("/")) {
          specs.push({ id: `spec:${path}`, kind: "spec", label: inner, run: () => openFile(`${base}${path}/SPEC.md`, FIRST_LINE) });
        }
        if (n.children) walk(n.children);
      } else files.push({ id: `file:${path}`, kind: "file", label: path, run: () => openFile(n.path, FIRST_LINE) });
    }
  };
  walk(nodes);
  return [...specs, ...files];
}

/** While a project is open its tree is held, so the palette can list its files at once. */
export function installPaletteFiles(): () => void {
  let current: { root: string; release: () => void; stopListen: () => void } | null = null;
  const follow = () => {
    const root = getState().project.current?.path ?? null;
    if (current?.root === root) return;
    current?.stopListen();
    current?.release();
    current = null;
    if (root) {
      const { loader, release } = holdTree(root);
      current = { root, release, stopListen: loader.subscribe(paletteEntriesChanged) };
    }
    paletteEntriesChanged();
  };
  const loaderOf = () => (current ? held.get(current.root)?.loader ?? null : null);
  setPaletteFilesPending(() => {
    const s = loaderOf()?.state();
    return !!s && s.nodes === null && s.error === null;
  });
  const unregister = registerPaletteEntries(() => {
    const loader = loaderOf();
    const nodes = loader?.state().nodes;
    return current && nodes ? treePaletteEntries(current.root, nodes) : [];
  });
  follow();
  const unsubscribe = subscribe(follow);
  return () => {
    unsubscribe();
    unregister();
    current?.stopListen();
    current?.release();
    current = null;
  };
}
