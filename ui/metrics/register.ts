// The metrics panel screen (with the history tabs) and its settings section join the frame.
import { registerView } from "../frame/slots";
import { BudgetSection } from "./BudgetSection";
import { PainelScreen } from "./PainelScreen";

registerView("painel", PainelScreen);
registerView("settings.budget", BudgetSection);
