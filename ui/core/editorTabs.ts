// The editor's tab model: the `editor` slice of the store and every operation other views
// use on it (the file tree, the search view, the git panel, links to documents). The pure
// functions take and give a slice; the exported operations apply them to the store.
//
// A tab is a descriptor with a `kind`. "file" tabs are the editor's own; any other kind
// ("diff" for the git panel's diff view) is drawn by the component its owner registers
// with `registerEditorTabKind`, so a view can host its own tabs in the editor strip.
import type { ComponentType } from "react";
import { getState, setSlice } from "../frame/store";
import { switchMode } from "../frame/navigation";
import { messageText } from "../frame/i18n";

export interface FileTab {
  kind: "file";
  path: string;
}
export interface DiffTab {
  kind: "diff";
  path: string;
  mode: string;
  hash?: string;
  oldPath?: string;
}
export interface OtherTab {
  kind: string;
  path: string;
  [field: string]: unknown;
}
export type TabDescriptor = FileTab | DiffTab | OtherTab;

export interface Place {
  line?: number;
  start?: number;
  end?: number;
}
export interface Reveal extends Place {
  path: string;
  nonce: number;
}

export interface EditorSlice {
  tabs: TabDescriptor[];
  active: string | null;
  reveal: Reveal | null;
  dirty: Set<string>;
  keys: Record<string, string>;
}

/** What a view that hosts a kind of tab gives the editor: its panel and, optionally, its key and label. */
export interface TabKind {
  /** Drawn inside the tab's panel; `active` tells whether the tab is the one shown. */
  component: ComponentType<{ tab: TabDescriptor; root: string; active: boolean }>;
  key?: (tab: TabDescriptor) => string;
  label?: (tab: TabDescriptor) => string;
}
const kinds = new Map<string, TabKind>();
const kindListeners = new Set<() => void>();
let kindsVersion = 0;

/**
 * Lets a view show tabs of its own kind in the editor strip (the git panel registers "diff"
 * with its diff view). Returns the function that takes the kind out again.
 */
export function registerEditorTabKind(kind: string, def: TabKind): () => void {
  kinds.set(kind, def);
  kindsVersion += 1;
  for (const fn of [...kindListeners]) fn();
  return () => {
    if (kinds.get(kind) !== def) return;
    kinds.delete(kind);
    kindsVersion += 1;
    for (const fn of [...kindListeners]) fn();
  };
}
export function tabKindOf(kind: string): TabKind | undefined {
  return kinds.get(kind);
}
export function subscribeTabKinds(fn: () => void): () => void {
  kindListeners.add(fn);
  return () => kindListeners.delete(fn);
}
export function tabKindsVersion(): number {
  return kindsVersion;
}

export function tabKey(tab: TabDescriptor): string {
  if (tab.kind === "file") return `file:${tab.path}`;
  if (tab.kind === "diff") {
    const d = tab as DiffTab;
    return d.mode === "commit" ? `diff:commit:${d.hash ?? ""}:${d.path}` : `diff:${d.mode}:${d.path}`;
  }
  const own = kinds.get(tab.kind)?.key;
  return own ? own(tab) : `${tab.kind}:${tab.path}`;
}

/** The last "/"-separated segment of a path, or the whole path when that segment is empty. */
export function baseName(path: string): string {
  const i = path.lastIndexOf("/");
  const last = path.slice(i + 1);
  return last === "" ? path : last;
}

export function tabLabel(tab: TabDescriptor): string {
  const name = baseName(tab.path);
  if (tab.kind === "file") return messageText("editor.tab.label", { name });
  if (tab.kind === "diff") {
    const d = tab as DiffTab;
    return d.mode === "commit"
      ? messageText("editor.tab.commitDiffLabel", { name, hash: d.hash ?? "" })
      : messageText("editor.tab.diffLabel", { name });
  }
  const own = kinds.get(tab.kind)?.label;
  return own ? own(tab) : name;
}

/** The identity under which a tab's view lives: a moved file tab keeps its editor. */
export function identityOf(slice: Pick<EditorSlice, "keys">, key: string): string {
  return slice.keys[key] ?? key;
}

const under = (path: string, base: string) => path === base || path.startsWith(base + "/");

// -- pure operations on the slice ------------------------------------------------------

export function withTab(s: EditorSlice, tab: TabDescriptor): EditorSlice {
  const key = tabKey(tab);
  const has = s.tabs.some((t) => tabKey(t) === key);
  return { ...s, tabs: has ? s.tabs : [...s.tabs, tab], active: key };
}

export function withActive(s: EditorSlice, key: string): EditorSlice {
  return s.tabs.some((t) => tabKey(t) === key) ? { ...s, active: key } : s;
}

/** Removes the tabs at the given indexes; the active one moves to the tab now in its place. */
export function withoutIndexes(s: EditorSlice, indexes: Iterable<number>): EditorSlice {
  const gone = new Set(indexes);
  if (gone.size === 0) return s;
  const kept: TabDescriptor[] = [];
  const dirty = new Set(s.dirty);
  const keys = { ...s.keys };
  let activeIndex = -1;
  let keptBeforeActive = 0;
  s.tabs.forEach((t, i) => {
    const key = tabKey(t);
    if (key === s.active) activeIndex = i;
    if (gone.has(i)) {
      if (t.kind === "file") dirty.delete(t.path);
      delete keys[key];
      return;
    }
    if (activeIndex < 0) keptBeforeActive += 1;
    kept.push(t);
  });
  let active = s.active;
  if (activeIndex >= 0 && gone.has(activeIndex)) {
    const next = kept[keptBeforeActive] ?? kept[kept.length - 1];
    active = next ? tabKey(next) : null;
  }
  return { ...s, tabs: kept, active, dirty, keys };
}

export function withoutKey(s: EditorSlice, key: string): EditorSlice {
  const idx: number[] = [];
  s.tabs.forEach((t, i) => tabKey(t) === key && idx.push(i));
  return withoutIndexes(s, idx);
}

export function withoutUnder(s: EditorSlice, path: string): EditorSlice {
  const idx: number[] = [];
  s.tabs.forEach((t, i) => t.kind === "file" && under(t.path, path) && idx.push(i));
  return withoutIndexes(s, idx);
}

/** After an item got a new name: file tabs at or under `from` follow it to `to`, keeping their editors. */
export function withMove(s: EditorSlice, from: string, to: string): EditorSlice {
  const moved = (p: string) => to + p.slice(from.length);
  const movedIdx = new Set<number>();
  s.tabs.forEach((t, i) => t.kind === "file" && under(t.path, from) && movedIdx.add(i));
  if (movedIdx.size === 0) return s;
  const newKeys = new Set<string>();
  for (const i of movedIdx) newKeys.add(tabKey({ kind: "file", path: moved(s.tabs[i].path) }));
  // A tab that already stood at one of the new paths, and was not moved itself, gives way.
  const clash: number[] = [];
  s.tabs.forEach((t, i) => !movedIdx.has(i) && newKeys.has(tabKey(t)) && clash.push(i));
  const clashKeys = new Set(clash.map((i) => tabKey(s.tabs[i])));
  const clashPaths = new Set(clash.map((i) => s.tabs[i].path));

  const keys: Record<string, string> = {};
  for (const [k, v] of Object.entries(s.keys)) if (!clashKeys.has(k)) keys[k] = v;
  let active = s.active;
  const tabs: TabDescriptor[] = [];
  s.tabs.forEach((t, i) => {
    if (clash.includes(i)) return;
    if (!movedIdx.has(i)) {
      tabs.push(t);
      return;
    }
    const oldKey = tabKey(t);
    const next: FileTab = { kind: "file", path: moved(t.path) };
    const newKey = tabKey(next);
    const identity = s.keys[oldKey] ?? oldKey;
    delete keys[oldKey];
    keys[newKey] = identity;
    if (active === oldKey) active = newKey;
    tabs.push(next);
  });
  // An active tab that gave way keeps its key, now the moved tab's.
  const dirty = new Set<string>();
  for (const p of s.dirty) {
    if (under(p, from)) dirty.add(moved(p));
    else if (!clashPaths.has(p)) dirty.add(p);
  }
  const reveal = s.reveal && under(s.reveal.path, from) ? { ...s.reveal, path: moved(s.reveal.path) } : s.reveal;
  return { ...s, tabs, active, keys, dirty, reveal };
}

export function withDirty(s: EditorSlice, path: string, flag: boolean): EditorSlice {
  if (s.dirty.has(path) === flag) return s;
  const dirty = new Set(s.dirty);
  if (flag) dirty.add(path);
  else dirty.delete(path);
  return { ...s, dirty };
}

export function dirtyUnder(s: Pick<EditorSlice, "dirty">, path: string): number {
  let n = 0;
  for (const p of s.dirty) if (under(p, path)) n += 1;
  return n;
}

// -- the operations on the store ---------------------------------------------------------

const slice = () => getState().editor as unknown as EditorSlice;
function apply(next: EditorSlice): void {
  if (next !== slice()) setSlice("editor", next as unknown as Partial<ReturnType<typeof getState>["editor"]>);
}

let nonce = 0;

/** Opens (or activates) a tab and shows the code mode. */
export function openTab(tab: TabDescriptor): void {
  apply(withTab(slice(), tab));
  switchMode("codigo");
}

/** Opens a file by its full path; with a place, selects it once the editor is ready. */
/** The place of a file's first line: opening there shows the file from its top. */
export const FIRST_LINE: Place = { line: 1, start: 0, end: 0 };

export function openFile(path: string, place?: Place): void {
  if (place) {
    nonce += 1;
    apply({ ...slice(), reveal: { path, line: place.line, start: place.start, end: place.end, nonce } });
  }
  openTab({ kind: "file", path });
}

/** A change of the working tree ("working", "staged", "untracked"…) of one path. */
export function openDiff(path: string, mode: string): void {
  openTab({ kind: "diff", path, mode });
}

/** A change made by one commit. */
export function openCommitDiff(hash: string, path: string, oldPath?: string): void {
  const tab: DiffTab = { kind: "diff", mode: "commit", hash, path };
  if (oldPath) tab.oldPath = oldPath;
  openTab(tab);
}

export function activateTab(key: string): void {
  apply(withActive(slice(), key));
}
export function closeTab(key: string): void {
  apply(withoutKey(slice(), key));
}
export function closeTabsUnder(path: string): void {
  apply(withoutUnder(slice(), path));
}
export function moveTabs(from: string, to: string): void {
  apply(withMove(slice(), from, to));
}
export function setDirty(path: string, flag: boolean): void {
  apply(withDirty(slice(), path, flag));
}
export function countDirtyUnder(path: string): number {
  return dirtyUnder(slice(), path);
}
/** Clears the reveal once it has been handled (only when it is still the one handled). */
export function clearReveal(handled: number): void {
  const r = slice().reveal;
  if (r && r.nonce === handled) apply({ ...slice(), reveal: null });
}

/**
 * Other views that only set `reveal` to a path (a document link) get the file opened:
 * such a reveal without its own nonce opens the file's tab and is numbered here.
 */
export function adoptBareReveal(): void {
  const r = slice().reveal as (Partial<Reveal> & { path?: unknown }) | null;
  if (!r || typeof r.path !== "string" || typeof r.nonce === "number") return;
  nonce += 1;
  const path = r.path;
  apply({ ...slice(), reveal: { path, line: r.line, start: r.start, end: r.end, nonce } });
  apply(withTab(slice(), { kind: "file", path }));
}
