// The engines' settings section joins the frame.
import { registerView } from "../frame/slots";
import { EnginesSection } from "./EnginesSection";
import { StatusEngines } from "./StatusEngines";

registerView("settings.engines", EnginesSection);
registerView("statusbar.engines", StatusEngines);
