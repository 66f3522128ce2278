// The engines' settings section joins the frame.
import { registerView } from "../frame/slots";
import { EnginesSection } from "./EnginesSection";

registerView("settings.engines", EnginesSection);
