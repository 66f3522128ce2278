// The history's two tabs join the metrics panel screen, in the place it keeps for them.
import { lazyView, registerView } from "../frame/slots";

registerView("painel.history", lazyView(() => import("./HistoryView").then((m) => m.PainelHistory)));
