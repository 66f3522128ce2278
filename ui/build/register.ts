// Puts the build view in the frame and starts following run events when the page starts.
import { lazyView, registerStartup, registerView } from "../frame/slots";
import { registerProjectApplied, registerProjectReset } from "../frame/project";
import { forgetEnginePick, loadEnginePick, showExecution, startBuildListeners } from "../core/runController";

registerView("mode.construir", lazyView(() => import("./BuildView").then((m) => m.BuildView)));
registerStartup(startBuildListeners);
// Another folder: the build view goes back to the main tree's run.
registerProjectReset(() => {
  showExecution(null);
  forgetEnginePick();
});
// The engine the user picked for this project comes back with it.
registerProjectApplied((project) => {
  if (project) void loadEnginePick(project.path);
});
