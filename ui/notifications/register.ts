// The notifier, the notification centre and the settings sections "Notificações" and
// "Sobre e ajuda" join the frame.
import { registerCoreConsumer, registerRequestObserver } from "../core/bridge";
import { switchTab, tabIndexOf } from "../core/conversationTabs";
import { guiLog, invoke, listen, notifySound, onWindowFocus } from "../frame/api";
import { lazyView, registerStartup, registerView } from "../frame/slots";
import { getState, subscribe } from "../frame/store";
import { addItem, followOtherWindow, loadPrefs, trelloItemOf, watchLimitItemOf } from "../core/notificationCenter";
import { Notifier } from "./notifier";
import { Bell } from "./views";

registerView("topbar.bell", Bell);
registerView("settings.notifications", lazyView(() => import("./sections").then((m) => m.NotificationsSection)));
registerView("settings.about", lazyView(() => import("./sections").then((m) => m.AboutSection)));

function boardListName(listId: string): string | null {
  const board = getState().trello.board as { lists?: { id?: unknown; name?: unknown }[] } | null;
  const list = board?.lists?.find((l) => l.id === listId);
  return list && typeof list.name === "string" ? list.name : null;
}

registerStartup(() => {
  const notifier = new Notifier({
    getPrefs: () => {
      const n = getState().notifications;
      return n.loaded ? { muted: n.muted, sound: n.sound, popup: n.popup } : null;
    },
    isFocused: () => document.hasFocus(),
    playSound: () => notifySound(),
    showPopup: (title, body) => invoke("notify_popup", { title, body }),
    log: (line) => guiLog(line),
    record: (kind, title, body) => addItem(kind, title, body),
  });
  const stops: (() => void)[] = [];
  stops.push(registerCoreConsumer("notifications", (ev) => notifier.onEvent(ev)));
  stops.push(
    registerRequestObserver({
      userEndedSession: (project, sessionId) => notifier.markUserEnded(project, sessionId),
      requestAnswered: (sessionId, requestId) => notifier.markAnswered(sessionId, requestId),
    }),
  );
  stops.push(
    subscribe(() => {
      if (getState().notifications.loaded) notifier.flush();
    }),
  );
  // Back in the window after a question: the session that asked last comes to the front.
  stops.push(
    onWindowFocus(() => {
      const sessionId = notifier.lastPendingSession();
      if (sessionId === null) return;
      const st = getState();
      const index = tabIndexOf(st, sessionId);
      notifier.forgetPending(sessionId);
      if (index >= 0) switchTab(st.tabs.items[index].id);
    }),
  );
  stops.push(listen("prefs://changed", followOtherWindow));
  stops.push(
    listen("trello://automation", (p) => {
      const item = trelloItemOf(p, getState().project.current?.path ?? null, boardListName);
      if (item) addItem("trello", item.title, item.body);
    }),
  );
  // The backend says this once: past the limit, changes in more folders go unseen.
  stops.push(
    listen("fs://watch-limit", (p) => {
      const item = watchLimitItemOf(p);
      if (item) addItem("files", item.title, item.body);
    }),
  );
  void loadPrefs();
  return () => {
    for (const stop of stops) stop();
  };
});
