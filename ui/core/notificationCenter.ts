// The window's notification centre and the user's notification preferences, kept in the
// page's store: the centre lives and dies with the page; the preferences are one stored
// value shared by every window.
import { notificationsAllowed, prefSet, requestNotifications } from "../frame/api";
import { messageText as m } from "../frame/i18n";
import { getState, setSlice } from "../frame/store";
import { readStoredPref, storedObject } from "./prefs";

export const CENTER_CAP = 200;
export type ItemKind = "ask" | "permission" | "session" | "run" | "trello" | "files";
export interface CenterItem {
  id: number;
  kind: ItemKind;
  title: string;
  body: string;
  at: number;
  read: boolean;
}
export interface NotificationPrefs {
  muted: boolean;
  sound: boolean;
  popup: boolean;
}
export const DEFAULT_PREFS: NotificationPrefs = { muted: false, sound: true, popup: true };

export const centerItems = (): CenterItem[] => getState().notificationCenter.items as CenterItem[];

export function addItem(kind: ItemKind, title: string, body: string, now: number = Date.now()): void {
  setSlice("notificationCenter", (c) => {
    const items = [...(c.items as CenterItem[]), { id: c.nextId, kind, title, body, at: now, read: false }];
    return { items: items.length > CENTER_CAP ? items.slice(items.length - CENTER_CAP) : items, nextId: c.nextId + 1 };
  });
}

export function markAllRead(): void {
  const items = centerItems();
  if (!items.some((i) => !i.read)) return;
  setSlice("notificationCenter", { items: items.map((i) => (i.read ? i : { ...i, read: true })) });
}

export const unreadCount = (items: readonly CenterItem[]): number => items.filter((i) => !i.read).length;

export function setCenterOpen(open: boolean): void {
  setSlice("notificationCenter", { open });
}

/** The stored value read leniently: text is parsed first; anything unusable takes its default. */
export function readPrefs(value: unknown): NotificationPrefs {
  const o = storedObject(value);
  if (!o) return { ...DEFAULT_PREFS };
  const pick = (k: keyof NotificationPrefs) => (typeof o[k] === "boolean" ? (o[k] as boolean) : DEFAULT_PREFS[k]);
  return { muted: pick("muted"), sound: pick("sound"), popup: pick("popup") };
}

function currentPrefs(): NotificationPrefs {
  const n = getState().notifications;
  return { muted: n.muted, sound: n.sound, popup: n.popup };
}

const save = () => prefSet("notifications", currentPrefs());

/** Once per page: the stored value, with the popup off when the permission is missing. */
export async function loadPrefs(): Promise<void> {
  let prefs = readPrefs(await readStoredPref("notifications"));
  let corrected = false;
  if (prefs.popup && !(await notificationsAllowed())) {
    prefs = { ...prefs, popup: false };
    corrected = true;
  }
  setSlice("notifications", { ...prefs, loaded: true });
  if (corrected) await save();
}

export function followOtherWindow(change: unknown): void {
  const c = change as { key?: unknown; value?: unknown } | null;
  if (!c || c.key !== "notifications") return;
  setSlice("notifications", readPrefs(c.value));
}

export function toggleMuted(): Promise<void> {
  setSlice("notifications", (n) => ({ muted: !n.muted }));
  return save();
}

export function toggleSound(): Promise<void> {
  if (getState().notifications.muted) return Promise.resolve();
  setSlice("notifications", (n) => ({ sound: !n.sound }));
  return save();
}

export async function togglePopup(): Promise<void> {
  const n = getState().notifications;
  if (n.muted) return;
  if (n.popup) {
    setSlice("notifications", { popup: false, popupNotice: false });
    return save();
  }
  let granted = false;
  try {
    granted = (await notificationsAllowed()) || (await requestNotifications()) === "granted";
  } catch {
    granted = false;
  }
  setSlice("notifications", { popup: granted, popupNotice: !granted });
  return save();
}

export function clearPopupNotice(): void {
  if (getState().notifications.popupNotice) setSlice("notifications", { popupNotice: false });
}

// Card moves of the Trello automation, for the window's own project only.
const MOVE_FAILED_BODY: Record<string, string> = {
  offline: "center.trello.offline",
  rate_limited: "center.trello.rateLimited",
  invalid_token: "center.trello.invalidToken",
};

/** What an automatic card move that failed with `code` tells the user (also the board's warning notices). */
export function moveFailedText(code: string): string {
  if (code in MOVE_FAILED_BODY) return m(MOVE_FAILED_BODY[code]);
  const status = /^http_\d+$/.test(code) ? code.slice(5) : code;
  return m("center.trello.other", { status });
}

/** The centre's item for the system's watch limit, met under a project the window shows. */
export function watchLimitItemOf(event: unknown): { title: string; body: string } | null {
  const e = (event && typeof event === "object" ? event : {}) as Record<string, unknown>;
  if (typeof e.path !== "string" || !e.path) return null;
  return { title: m("center.watchLimit.title"), body: m("center.watchLimit.body", { path: e.path }) };
}

export function trelloItemOf(
  event: unknown,
  currentProject: string | null,
  listNameOf: (listId: string) => string | null,
): { title: string; body: string } | null {
  const e = (event && typeof event === "object" ? event : {}) as Record<string, unknown>;
  if (currentProject === null || e.project !== currentProject) return null;
  const list =
    (typeof e.listName === "string" ? e.listName : null) ??
    (typeof e.listId === "string" ? listNameOf(e.listId) : null) ??
    m("center.trello.configuredList");
  switch (e.kind) {
    case "moved":
      return { title: m("center.trello.moved", { list }), body: m("center.trello.source") };
    case "move_failed":
      return { title: m("center.trello.failed", { list }), body: moveFailedText(typeof e.error === "string" ? e.error : "other") };
    case "write_permission_required":
      return { title: m("center.trello.writeTitle"), body: m("center.trello.writeBody") };
    default:
      return null;
  }
}
