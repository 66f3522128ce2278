// Puts the build view in the frame and starts following run events when the page starts.
import { registerStartup, registerView } from "../frame/slots";
import { BuildView } from "./BuildView";
import { startBuildListeners } from "./controller";

registerView("mode.construir", BuildView);
registerStartup(startBuildListeners);
