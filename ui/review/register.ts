// Puts the review view in the frame's "Revisar" mode.
import { lazyView, registerView } from "../frame/slots";

registerView("mode.revisar", lazyView(() => import("./ReviewView").then((m) => m.ReviewView)));
