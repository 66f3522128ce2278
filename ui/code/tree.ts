// The file tree's rules, free of React: the loader of one root's tree, the listings of
// ignored folders spliced into it, which folders are shown open, the rows drawn, and the
// checks of a typed name.
import { errorText } from "../frame/api";

export interface TreeNode {
  name: string;
  path: string;
  kind: "dir" | "file";
  children?: TreeNode[];
  ignored?: boolean;
}

// -- loader ------------------------------------------------------------------------------

export interface LoaderState {
  nodes: TreeNode[] | null;
  error: string | null;
  generation: number;
}

/**
 * Loads one root's tree and reloads it on tree changes: a burst of changes while a load
 * runs leads to one more load after it, never to overlapping ones.
 */
export class TreeLoader {
  private s: LoaderState = { nodes: null, error: null, generation: 0 };
  private listeners = new Set<() => void>();
  private issued = 0;
  private newestApplied = 0;
  private inFlight = 0;
  private wanted = false;
  private disposed = false;

  constructor(
    readonly root: string,
    private fetch: (root: string) => Promise<unknown>,
  ) {}

  state(): LoaderState {
    return this.s;
  }
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private set(patch: Partial<LoaderState>): void {
    this.s = { ...this.s, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  load(): Promise<void> {
    const mine = ++this.issued;
    this.inFlight += 1;
    return this.fetch(this.root).then(
      (answer) => this.finish(mine, () => this.set({ nodes: Array.isArray(answer) ? (answer as TreeNode[]) : [], generation: this.s.generation + 1, error: null })),
      (err) => this.finish(mine, () => this.set({ error: errorText(err) })),
    );
  }

  private finish(mine: number, apply: () => void): void {
    this.inFlight -= 1;
    if (this.disposed) return;
    if (mine > this.newestApplied) {
      this.newestApplied = mine;
      apply();
    }
    if (this.inFlight === 0 && this.wanted) {
      this.wanted = false;
      void this.load();
    }
  }

  /** "fs://tree-changed": load now, or once more after the load in flight. */
  changed(): void {
    if (this.disposed) return;
    if (this.inFlight > 0) this.wanted = true;
    else void this.load();
  }

  dispose(): void {
    this.disposed = true;
    this.listeners.clear();
  }
}

// -- ignored folders' listings -----------------------------------------------------------

export interface Listing {
  status: "loading" | "ok" | "error";
  children: TreeNode[];
  message?: string;
  generation: number;
  request: number;
}
export type Listings = Map<string, Listing>;

/** The tree with each ignored folder's listing spliced in (recursively). */
export function splice(nodes: TreeNode[], listings: Listings): TreeNode[] {
  return nodes.map((n) => {
    if (n.kind !== "dir") return n;
    const l = n.ignored ? listings.get(n.path) : undefined;
    if (l && l.children.length > 0) return { ...n, children: splice(l.children, listings) };
    if (n.children) return { ...n, children: splice(n.children, listings) };
    return n;
  });
}

export interface IgnoredToList {
  path: string;
  /** the ignored folder whose listing holds this one, or null */
  parent: string | null;
}

/** Every open ignored folder whose ancestors are all open, with its parent when that is ignored too. */
export function ignoredToList(nodes: TreeNode[], expanded: ReadonlySet<string>): IgnoredToList[] {
  const out: IgnoredToList[] = [];
  const walk = (list: TreeNode[], ignoredParent: string | null) => {
    for (const n of list) {
      if (n.kind !== "dir" || !expanded.has(n.path)) continue;
      if (n.ignored) out.push({ path: n.path, parent: ignoredParent });
      walk(n.children ?? [], n.ignored ? n.path : null);
    }
  };
  walk(nodes, null);
  return out;
}

/** The folders of a tree (all of them, or only those not ignored and not inside an ignored one). */
export function folderPaths(nodes: TreeNode[], onlyPlain = false): Set<string> {
  const out = new Set<string>();
  const walk = (list: TreeNode[]) => {
    for (const n of list) {
      if (n.kind !== "dir") continue;
      if (onlyPlain && n.ignored) continue;
      out.add(n.path);
      walk(n.children ?? []);
    }
  };
  walk(nodes);
  return out;
}

export function allPaths(nodes: TreeNode[]): Set<string> {
  const out = new Set<string>();
  const walk = (list: TreeNode[]) => {
    for (const n of list) {
      out.add(n.path);
      walk(n.children ?? []);
    }
  };
  walk(nodes);
  return out;
}

/**
 * Keeps an open folder while it is a folder of the shown tree, or lies below an ignored
 * folder whose listing is still loading or belongs to an older tree.
 */
export function pruneExpanded(expanded: ReadonlySet<string>, shown: TreeNode[], listings: Listings, generation: number): Set<string> {
  const folders = folderPaths(shown);
  const pending = [...listings.entries()].filter(([, l]) => l.status === "loading" || l.generation !== generation).map(([p]) => p);
  const out = new Set<string>();
  for (const p of expanded) {
    if (folders.has(p) || pending.some((base) => p.startsWith(base + "/"))) out.add(p);
  }
  return out;
}

export type Row =
  | { type: "node"; node: TreeNode; depth: number; open: boolean }
  | { type: "loading"; path: string; depth: number }
  | { type: "error"; path: string; depth: number; message: string };

/** The rows drawn: open folders' children under them, and the state of ignored folders' listings. */
export function visibleRows(nodes: TreeNode[], expanded: ReadonlySet<string>, listings: Listings): Row[] {
  const rows: Row[] = [];
  const walk = (list: TreeNode[], depth: number) => {
    for (const n of list) {
      const open = n.kind === "dir" && expanded.has(n.path);
      rows.push({ type: "node", node: n, depth, open });
      if (!open) continue;
      walk(n.children ?? [], depth + 1);
      const l = n.ignored ? listings.get(n.path) : undefined;
      if (l?.status === "loading") rows.push({ type: "loading", path: n.path, depth: depth + 1 });
      else if (l?.status === "error") rows.push({ type: "error", path: n.path, depth: depth + 1, message: l.message ?? "" });
    }
  };
  walk(nodes, 0);
  return rows;
}

export function findNode(nodes: TreeNode[], path: string): TreeNode | null {
  for (const n of nodes) {
    if (n.path === path) return n;
    if (n.children && path.startsWith(n.path + "/")) {
      const hit = findNode(n.children, path);
      if (hit) return hit;
    }
  }
  return null;
}

export function parentOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

/** The children of a folder of the shown tree (the root's entries for the root). */
export function childrenOf(nodes: TreeNode[], folder: string, root: string): TreeNode[] {
  if (folder === root) return nodes;
  return findNode(nodes, folder)?.children ?? [];
}

// -- names ----------------------------------------------------------------------------------

/** The catalogue key of what is wrong with a typed name, or null. */
export function nameProblem(raw: string, siblings: string[], own: string | null): string | null {
  const name = raw.trim();
  if (name === "") return "files.name.error.empty";
  if (name.includes("/") || name.includes("\\")) return "files.name.error.separator";
  if (/[\u0000-\u001f\u007f]/.test(name)) return "files.name.error.control";
  if (name === "." || name === "..") return "files.name.error.dot";
  if (siblings.some((s) => s === name && s !== own)) return "files.name.error.exists";
  return null;
}

/** The part of a name selected when it is given a new name: before the last "." for a file. */
export function renameSelection(name: string, isDir: boolean): [number, number] {
  const i = name.lastIndexOf(".");
  if (isDir || i <= 0) return [0, name.length];
  return [0, i];
}
