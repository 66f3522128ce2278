// Puts the worktree section, the finished-execution notices and the worktree reading of
// each opened project into the frame.
import { registerProjectApplied } from "../frame/project";
import { registerStartup, registerView, viewFor } from "../frame/slots";
import { registerCoreConsumer } from "../core/bridge";
import { WorktreeNoticeStack, WorktreePanel } from "./WorktreePanel";
import { loadWorktreeAvailability, loadWorktrees, noteWorktreeExecutionEnd } from "./worktrees";

// The git panel shows this section among its own; the slot is how it finds it.
registerView("git.worktrees", WorktreePanel);
registerView("notices", WorktreeNoticeStack);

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
