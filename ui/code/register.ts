// The code workspace joins the frame: the editor in the code mode, the file tree and the
// project search in the sidebar, the terminals in the terminal area.
import { lazyView, registerStartup, registerView } from "../frame/slots";
import { loadLaterMessages } from "../frame/i18n";
import { subscribe } from "../frame/store";
import { useAppState } from "../frame/store";
import { createElement } from "react";
// The workspace's styles stay in the page's own sheet: the file tree and the search use
// them from the first view on.
import "./code.css";
import { adoptBareReveal } from "../core/editorTabs";

// The editor and the terminals carry CodeMirror and xterm.js, the largest parts of the
// page: they are fetched and parsed after the first view is drawn, not before it.
const EditorArea = lazyView(() => import("./EditorArea").then((m) => m.EditorArea));
const TerminalPanel = lazyView(() => import("./TerminalPanel").then((m) => m.TerminalPanel));
// The side bar's file tree and project search are drawn only once their panel is open.
const FileTree = lazyView(() => import("./FileTree").then((m) => m.FileTree));
const SearchView = lazyView(() => import("./SearchView").then((m) => m.SearchView));

function FilesSidebar() {
  const root = useAppState((s) => s.project.current?.path ?? null);
  return root ? createElement(FileTree, { key: root, root }) : null;
}

registerView("mode.codigo", EditorArea);
registerView("sidebar.files", FilesSidebar);
registerView("sidebar.search", SearchView);
registerView("terminal", TerminalPanel);
// Links elsewhere that only name a file to reveal get its tab opened.
registerStartup(() => subscribe(adoptBareReveal));
// The command palette lists the open project's files and feature folders; the tree's code
// comes after the first view.
registerStartup(() => {
  let stop: (() => void) | null = null;
  let live = true;
  void loadLaterMessages()
    .then(() => import("./projectTree"))
    .then((m) => {
      if (live) stop = m.installPaletteFiles();
    });
  return () => {
    live = false;
    stop?.();
  };
});
