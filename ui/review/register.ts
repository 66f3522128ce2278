// Puts the review view in the frame's "Revisar" mode.
import { registerView } from "../frame/slots";
import { ReviewView } from "./ReviewView";

registerView("mode.revisar", ReviewView);
