// The metrics panel screen (with the history tabs) and its settings section join the frame.
import { lazyView, registerView } from "../frame/slots";

registerView("painel", lazyView(() => import("./PainelScreen").then((m) => m.PainelScreen)));
registerView("settings.budget", lazyView(() => import("./BudgetSection").then((m) => m.BudgetSection)));
