// The git panel's diff and file tabs are the editor's own (ui/code/tabs.ts); this names the
// descriptors the panel opens, so a tab opened here is the one the editor would open.
import * as editor from "../code/tabs";

export type DiffMode = "unstaged" | "staged" | "untracked";
export type TabDescriptor =
  | { kind: "file"; path: string }
  | { kind: "diff"; path: string; mode: DiffMode }
  | { kind: "diff"; mode: "commit"; hash: string; path: string; oldPath?: string };

export const tabKey = (t: TabDescriptor): string => editor.tabKey(t);

/** Appends the tab unless one has its key, makes it active and shows the code mode. */
export const openTab = (t: TabDescriptor): void => editor.openTab(t);

export const openDiff = (path: string, mode: DiffMode): void => editor.openDiff(path, mode);

export const openCommitDiff = (hash: string, path: string, oldPath?: string | null): void =>
  editor.openCommitDiff(hash, path, oldPath ?? undefined);

/** Opens a file with its first line in view. */
export const openFile = (path: string): void => editor.openFile(path, { line: 1, start: 0, end: 0 });

/** Closes one tab; the tab now at its place (or the last one) becomes active. */
export const closeTab = (key: string): void => editor.closeTab(key);
