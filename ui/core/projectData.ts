// What the project home reads from the backend besides the store's own slices: the
// project tree (read when the home shows, when a run or a session ends and when files
// change) and
// the git status and branch snapshot behind the chips.
import { useEffect } from "react";
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { invoke, listen } from "../frame/api";
import { getState, setSlice } from "../frame/store";
import { registerCoreConsumer } from "./bridge";
import { mainProjectOf } from "./history";
import type { TreeNode } from "./projectHome";

/** The page's tree of one project root; nodes null until read. */
export const projectTree = createStore<{ root: string | null; nodes: TreeNode[] | null }>(() => ({ root: null, nodes: null }));

let treeRead = 0;
export async function loadProjectTree(root: string): Promise<void> {
  const mine = ++treeRead;
  if (projectTree.getState().root !== root) projectTree.setState({ root, nodes: null });
  let nodes: TreeNode[];
  try {
    const answer = await invoke<unknown>("fs_tree", { root });
    nodes = Array.isArray(answer) ? (answer as TreeNode[]) : [];
  } catch {
    // An unreadable tree shows as a project without features rather than loading forever.
    nodes = [];
  }
  if (mine === treeRead) projectTree.setState({ root, nodes });
}

export function useProjectTree(root: string): TreeNode[] | null {
  return useStore(projectTree, (s) => (s.root === root ? s.nodes : null));
}

let gitRead = 0;
export async function loadGitState(root: string): Promise<void> {
  const mine = ++gitRead;
  const [branches, status] = await Promise.allSettled([invoke<unknown>("git_branches", { root }), invoke<unknown>("git_status", { root })]);
  if (mine !== gitRead || getState().project.current?.path !== root) return;
  setSlice("git", {
    branches: branches.status === "fulfilled" ? branches.value : null,
    status: status.status === "fulfilled" ? status.value : null,
  });
}

/**
 * Reads the tree and the git state now, again whenever a run or a session of the project
 * ends, and whenever the project's files change on disk (the window's tree watch).
 */
export function useProjectData(root: string, hasGit: boolean): void {
  useEffect(() => {
    const refresh = () => {
      void loadProjectTree(root);
      if (hasGit) void loadGitState(root);
    };
    refresh();
    const stopCore = registerCoreConsumer("project", (ev) => {
      if (ev.type !== "run.finished" && ev.type !== "session.result") return;
      if (typeof ev.project === "string" && mainProjectOf(ev.project) !== root) return;
      refresh();
    });
    const stopTree = listen("fs://tree-changed", refresh);
    return () => {
      stopCore();
      stopTree();
    };
  }, [root, hasGit]);
}
