// Puts the git panel in the sidebar and its toolbar in the status bar, and keeps the git
// state of the window's project fresh while the project has git, even with the tab closed.
import { lazyView, registerStartup, registerView, viewFor } from "../frame/slots";
import { getState, subscribe } from "../frame/store";
import { loadLaterMessages } from "../frame/i18n";
import { createElement } from "react";
import { registerEditorTabKind, type TabDescriptor } from "../core/editorTabs";
import "../core/git/git.css";
import "./git.css";

// The panel, the status bar's toolbar and the operations behind them are needed only
// once a project with git is open, which the first view never waits for.
registerView("sidebar.git", lazyView(() => import("./GitPanel").then((m) => m.GitPanel)));
// The panel draws its own header (title, refresh and menu beside the focus controls).
registerView("sidebar.git.header", () => null);
registerView("statusbar.git", lazyView(() => import("./StatusBarGit").then((m) => m.StatusBarGit)));
const DiffTabs = lazyView(() => import("./DiffTabs").then((m) => m.DiffTabs));
// The panel's diffs open as editor tabs drawn by its diff view.
const DiffTab = lazyView(() => import("./DiffTabs").then((m) => m.DiffTab));
registerEditorTabKind("diff", { component: ({ tab }: { tab: TabDescriptor }) => createElement(DiffTab, { tab }) });

registerStartup(() => {
  // Diff tabs stand in the code mode's centre only while no editor hosts tabs there.
  const unregister = viewFor("mode.codigo") ? () => {} : registerView("mode.codigo", DiffTabs);
  let ops: typeof import("../core/git/ops") | null = null;
  let loading = false;
  let stopped = false;
  let held: { root: string; release: () => void } | null = null;
  const follow = () => {
    const p = getState().project.current;
    const root = p?.hasGit ? p.path : null;
    if (held?.root === root) return;
    if (root && !ops) {
      // Held once the operations' code (and the texts it shows) is in; the hold reads the
      // state at once then.
      if (!loading) {
        loading = true;
        void loadLaterMessages().then(() => import("../core/git/ops")).then(
          (m) => {
            ops = m;
            if (!stopped) follow();
          },
          () => {
            loading = false;
          },
        );
      }
      return;
    }
    held?.release();
    held = root && ops ? { root, release: ops.holdGitProject(root) } : null;
  };
  follow();
  const unsubscribe = subscribe(follow);
  return () => {
    stopped = true;
    unsubscribe();
    held?.release();
    unregister();
  };
});
