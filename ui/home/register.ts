// Puts the welcome screen and the project home in the frame.
import { registerView } from "../frame/slots";
import { HomeView } from "./HomeView";

registerView("mode.inicio", HomeView);
registerView("welcome", HomeView);
