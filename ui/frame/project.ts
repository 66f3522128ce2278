// Applying a project to the window: the one road every change of the current project
// takes (start-up, "project://opened", opening a folder, git init). A change of folder
// resets what belonged to the former one; the views that hold such state register
// their own reset here.
import { initialState, getState, setSlice, type ProjectInfo } from "./store";
import { applyStartMode, readStartMode } from "./profile";
import { messageText } from "./i18n";

type Reset = (from: ProjectInfo | null, to: ProjectInfo | null) => void;
type Applied = (project: ProjectInfo | null) => void;

const resets = new Set<Reset>();
const applied = new Set<Applied>();

/** Work a view must do when the window's folder changes (sessions, runs, boards…). */
export function registerProjectReset(fn: Reset): () => void {
  resets.add(fn);
  return () => resets.delete(fn);
}
/** Work a view does after every application (worktree availability and listing). */
export function registerProjectApplied(fn: Applied): () => void {
  applied.add(fn);
  return () => applied.delete(fn);
}

const pathOf = (p: ProjectInfo | null) => p?.path ?? null;

/** The window's title as the page shows it: "<path> — Norvane", the product name alone without a project. */
export function documentTitle(project: ProjectInfo | null): string {
  const product = messageText("app.name");
  return project ? `${project.path} \u2014 ${product}` : product;
}

export function applyProject(next: ProjectInfo | null): void {
  const st = getState();
  const prev = st.project.current;
  const changed = pathOf(prev) !== pathOf(next);
  if (changed) {
    const fresh = initialState();
    setSlice("editor", fresh.editor);
    setSlice("git", fresh.git);
    setSlice("files", fresh.files);
    for (const fn of [...resets]) {
      try {
        fn(prev, next);
      } catch (err) {
        console.error("troca de projeto:", err);
      }
    }
    if (next) applyStartMode(readStartMode(st.ui.startMode), getState().ui.mode);
    // A notice of an execution that ended in a separate copy stays until it is dismissed,
    // whichever project the window shows meanwhile.
    setSlice("worktrees", { ...fresh.worktrees, notices: getState().worktrees.notices });
    setSlice("project", { current: next, error: null, testCmd: null, stackRule: null, initSteps: null });
    document.title = documentTitle(next);
  } else {
    setSlice("project", { current: next, error: null });
  }
  for (const fn of [...applied]) {
    try {
      fn(next);
    } catch (err) {
      console.error("projeto aplicado:", err);
    }
  }
}
