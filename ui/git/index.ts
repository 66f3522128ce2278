// What other views use of the git panel: the diff view (for the editor's tabs, the review
// screen and dialogs), the tab operations and the slice's operations.
export type { DiffViewProps } from "./DiffView";
export { DiffView, DiffTab, tabLabel } from "./DiffTabs";
export { openDiff, openCommitDiff, openTab, tabKey, type TabDescriptor } from "./tabs";
export * as gitOps from "./ops";
