// Starting a repository in the project's folder: the home screen offers it before the
// base documents, and the git panel offers it when the project has none.
import { errorText, invoke } from "../frame/api";
import { messageText as m } from "../frame/i18n";
import { setSlice } from "../frame/store";
import { applyProject } from "../frame/project";

/** Runs `git init` in the folder; the project is read again with its repository, a failure is the project's error. */
export async function gitInit(path: string) {
  setSlice("project", { gitInitRunning: true, error: null });
  try {
    const info = await invoke<{ path: string; hasGit: boolean } | null>("project_git_init", { path });
    applyProject(info ?? { path, hasGit: true });
  } catch (err) {
    setSlice("project", { error: m("home.error.gitInit", { message: errorText(err) }) });
  } finally {
    setSlice("project", { gitInitRunning: false });
  }
}
