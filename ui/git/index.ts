// What other views use of the git panel: the diff view (for the editor's tabs, the review
// screen and dialogs), the tab operations and the slice's operations.
export { DiffView, type DiffViewProps } from "./DiffView";
export { DiffTab, tabLabel } from "./DiffTabs";
export { openDiff, openCommitDiff, openTab, tabKey, type TabDescriptor } from "./tabs";
export * as gitOps from "./ops";
