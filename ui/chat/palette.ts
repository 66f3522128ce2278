// The conversation commands of the command palette: one "Conversa: {label}" per intent,
// off with the reason a session of it cannot start now.
import { m } from "../frame/i18n";
import { openScreen } from "../frame/navigation";
import { registerPaletteEntries, type PaletteEntry } from "../frame/slots";
import { getState } from "../frame/store";
import { chooseIntent } from "./Intents";
import { INTENTS, type Intent } from "./intents";
import { intentLabel } from "./labels";
import { isFree, openFreeTab, sessionStartBlocker } from "./session";

/** Opens the intent's card in the planning column, in a fresh tab when the active one is taken. */
function openIntent(intent: Intent, showPanel: (panel: string) => void): void {
  showPanel("planejamento");
  if (!isFree(getState().session)) openFreeTab();
  // The project's description opens beside the home list; the others stay in the workbench.
  if (intent !== "init") openScreen("project");
  chooseIntent(intent);
}

export function conversationPaletteEntries(): PaletteEntry[] {
  const st = getState();
  return INTENTS.map((intent) => ({
    id: `conversation:${intent}`,
    kind: "command" as const,
    label: m("palette.conversation", { label: intentLabel(intent) }),
    disabledReason: sessionStartBlocker(st, intent),
    run: (ctx) => openIntent(intent, ctx.showPanel),
  }));
}

export const installConversationPalette = (): (() => void) => registerPaletteEntries(conversationPaletteEntries);
