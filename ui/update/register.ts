// The update banner, its confirmation dialog, the periodic check and the settings
// section "Atualizações" join the frame.
import { createElement } from "react";
import { listen } from "../frame/api";
import { lazyView, registerStartup, registerView } from "../frame/slots";
import { useAppState } from "../frame/store";
import { startPeriodicCheck } from "./logic";

// The banner shows only once a check has found something, the dialog only when an
// install is asked for: their code comes after the first view.
const UpdateConfirmDialog = lazyView(() => import("./views").then((m) => m.UpdateConfirmDialog));

function PendingConfirm() {
  const asking = useAppState((s) => !!s.update.confirm);
  return asking ? createElement(UpdateConfirmDialog) : null;
}

registerView("banner.update", lazyView(() => import("./views").then((m) => m.UpdateBanner)));
registerView("updateDialog", PendingConfirm);
registerView("settings.updates", lazyView(() => import("./views").then((m) => m.UpdatesSection)));

registerStartup(() => startPeriodicCheck(listen));
