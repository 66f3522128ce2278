// The update banner, its confirmation dialog, the periodic check and the settings
// section "Atualizações" join the frame.
import { listen } from "../frame/api";
import { registerStartup, registerView } from "../frame/slots";
import { startPeriodicCheck } from "./logic";
import { UpdateBanner, UpdateConfirmDialog, UpdatesSection } from "./views";

registerView("banner.update", UpdateBanner);
registerView("updateDialog", UpdateConfirmDialog);
registerView("settings.updates", UpdatesSection);

registerStartup(() => startPeriodicCheck(listen));
