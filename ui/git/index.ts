// What other views use of the git panel: the diff view (for the editor's tabs, the review
// screen and dialogs), the tab operations and the slice's operations.
export type { DiffViewProps } from "./DiffView";
export { DiffView, DiffTab } from "./DiffTabs";
export * as gitOps from "./ops";
