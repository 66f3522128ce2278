// Diff and file tabs in the editor area: descriptors and keys as the editor keeps them, so
// a tab opened here is the same tab the editor would open for that change.
import { getState, setSlice } from "../frame/store";
import { switchMode } from "../frame/navigation";

export type DiffMode = "unstaged" | "staged" | "untracked";
export type TabDescriptor =
  | { kind: "file"; path: string }
  | { kind: "diff"; path: string; mode: DiffMode }
  | { kind: "diff"; mode: "commit"; hash: string; path: string; oldPath?: string };

export function tabKey(t: TabDescriptor): string {
  if (t.kind === "file") return `file:${t.path}`;
  if (t.mode === "commit") return `diff:commit:${t.hash}:${t.path}`;
  return `diff:${t.mode}:${t.path}`;
}

/** Appends the tab unless one has its key, makes it active and shows the code mode. */
export function openTab(t: TabDescriptor): void {
  const key = tabKey(t);
  setSlice("editor", (e) => {
    const tabs = e.tabs as TabDescriptor[];
    return { tabs: tabs.some((x) => tabKey(x) === key) ? tabs : [...tabs, t], active: key };
  });
  switchMode("codigo");
}

export const openDiff = (path: string, mode: DiffMode) => openTab({ kind: "diff", path, mode });

export const openCommitDiff = (hash: string, path: string, oldPath?: string | null) =>
  openTab(oldPath ? { kind: "diff", mode: "commit", hash, path, oldPath } : { kind: "diff", mode: "commit", hash, path });

export function openFile(path: string): void {
  setSlice("editor", (e) => {
    const prev = e.reveal as { nonce?: number } | null;
    return { reveal: { path, line: 1, start: 0, end: 0, nonce: (prev?.nonce ?? 0) + 1 } };
  });
  openTab({ kind: "file", path });
}

/** Closes one tab; the tab now at its place (or the last one) becomes active. */
export function closeTab(key: string): void {
  const e = getState().editor;
  const tabs = e.tabs as TabDescriptor[];
  const index = tabs.findIndex((t) => tabKey(t) === key);
  if (index < 0) return;
  const rest = tabs.filter((_, i) => i !== index);
  let active = e.active;
  if (active === key) active = rest.length === 0 ? null : tabKey(rest[Math.min(index, rest.length - 1)]);
  const keys = { ...(e.keys as Record<string, unknown>) };
  delete keys[key];
  setSlice("editor", { tabs: rest, active, keys });
}
