// The diff view as the views show it (the git panel's tabs, the review, the worktree's
// changes dialog): it carries CodeMirror's merge view, fetched when a diff is first shown.
import { lazyView } from "../../frame/slots";
import type { DiffViewProps } from "./DiffView";

export type { DiffViewMode, DiffViewProps } from "./DiffView";
export const DiffView = lazyView<DiffViewProps>(() => import("./DiffView").then((m) => m.DiffView));
