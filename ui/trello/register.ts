// The Trello views join the frame: the settings section, the status bar items, the
// automation's banner, the new-card mode in the chat; and the listeners that keep the
// Trello state in step with the automation, the core's events and the window's project.
import { registerCoreConsumer } from "../core/bridge";
import { listen } from "../frame/api";
import { registerProjectReset } from "../frame/project";
import { lazyView, registerStartup, registerView } from "../frame/slots";
import { applyAutomationEvent } from "./automation";
import { onNewCardCoreEvent } from "../core/trelloNewCard";
import { AutomationBanner, StatusBoard, StatusCard } from "./Notices";
import { loadActiveCard, resetTrelloForProject } from "../core/trelloState";
import "./trello.css";

registerView("settings.integrations", lazyView(() => import("./SettingsSection").then((m) => m.TrelloSettingsSection)));
// The home's board view is drawn only once the user picks "Quadro"; its code comes after
// the first view.
registerView("home.board", lazyView(() => import("./HomeBoard").then((m) => m.HomeBoard)));
registerView("statusbar.card", StatusCard);
registerView("statusbar.board", StatusBoard);
registerView("banner.trello", AutomationBanner);
// The new-card mode's panel and preview show only once that mode is chosen.
registerView("chat.trelloNewCard", lazyView(() => import("./NewCardViews").then((m) => m.NewCardModePanel)));
registerView("chat.trelloPreview", lazyView(() => import("./NewCardViews").then((m) => m.NewCardPreview)));

registerProjectReset((_from, to) => {
  resetTrelloForProject();
  if (to) void loadActiveCard(to.path);
});

registerStartup(() => {
  const stops = [
    listen("trello://automation", applyAutomationEvent),
    registerCoreConsumer("trello", (ev) => onNewCardCoreEvent(ev as Record<string, unknown>)),
  ];
  return () => {
    for (const stop of stops) stop();
  };
});
