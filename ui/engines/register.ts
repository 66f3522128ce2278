// The engines' settings section joins the frame.
import { lazyView, registerView } from "../frame/slots";
import { StatusEngines } from "./StatusEngines";

registerView("settings.engines", lazyView(() => import("./EnginesSection").then((m) => m.EnginesSection)));
registerView("statusbar.engines", StatusEngines);
