// Puts the worktree section, the finished-execution notices and the worktree reading of
// each opened project into the frame.
import { createElement } from "react";
import { registerProjectApplied } from "../frame/project";
import { lazyView, registerStartup, registerView, viewFor } from "../frame/slots";
import { useAppState } from "../frame/store";
import { registerCoreConsumer } from "../core/bridge";
import { loadWorktreeAvailability, loadWorktrees, noteWorktreeExecutionEnd } from "./worktrees";

// The section and the notices are drawn only in the git panel or after an execution ends
// in a copy, never in the first view: their code comes after it.
const WorktreePanel = lazyView(() => import("./WorktreePanel").then((m) => m.WorktreePanel));
const NoticeStack = lazyView(() => import("./WorktreePanel").then((m) => m.WorktreeNoticeStack));

function WorktreeNotices() {
  const any = useAppState((s) => s.worktrees.notices.length > 0);
  return any ? createElement(NoticeStack) : null;
}

// The git panel shows this section among its own; the slot is how it finds it.
registerView("git.worktrees", WorktreePanel);
registerView("notices", WorktreeNotices);

registerStartup(() => {
  // Without a git panel the sidebar's git tab still lists the worktrees.
  const fallback = viewFor("sidebar.git") ? null : registerView("sidebar.git", WorktreePanel);
  const stopNotices = registerCoreConsumer("worktreeNotices", noteWorktreeExecutionEnd);
  const stopApplied = registerProjectApplied((project) => {
    if (!project) return;
    void loadWorktreeAvailability(project.path);
    if (project.hasGit) void loadWorktrees(project.path);
  });
  return () => {
    fallback?.();
    stopNotices();
    stopApplied();
  };
});
