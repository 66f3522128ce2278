// Puts the git panel in the sidebar and its toolbar in the status bar, and keeps the git
// state of the window's project fresh while the project has git, even with the tab closed.
import { lazyView, registerStartup, registerView, viewFor } from "../frame/slots";
import { getState, subscribe } from "../frame/store";
import { StatusBarGit } from "./StatusBarGit";
import { DiffTabs } from "./DiffTabs";
import { holdGitProject } from "./ops";
import "./git.css";

registerView("sidebar.git", lazyView(() => import("./GitPanel").then((m) => m.GitPanel)));
// The panel draws its own header (title, refresh and menu beside the focus controls).
registerView("sidebar.git.header", () => null);
registerView("statusbar.git", StatusBarGit);

registerStartup(() => {
  // Diff tabs stand in the code mode's centre only while no editor hosts tabs there.
  const unregister = viewFor("mode.codigo") ? () => {} : registerView("mode.codigo", DiffTabs);
  let held: { root: string; release: () => void } | null = null;
  const follow = () => {
    const p = getState().project.current;
    const root = p?.hasGit ? p.path : null;
    if (held?.root === root) return;
    held?.release();
    held = root ? { root, release: holdGitProject(root) } : null;
  };
  follow();
  const unsubscribe = subscribe(follow);
  return () => {
    unsubscribe();
    held?.release();
    unregister();
  };
});
