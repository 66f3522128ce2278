// The conversation files: what each event adds to a tab's log is appended to its
// conversation file in order, and a resumed conversation's stored items are read back
// before its log.
import { errorText, invoke } from "../frame/api";
import { getState, setSlice, setState } from "../frame/store";
import { append, freshSession, storedSession, type Ev, type Msg } from "./sessionReducer";
import { patchTab, sessionOfTab, tabById, tabIndexOf } from "./conversationTabs";

interface ConvQueue {
  inFlight: boolean;
  items: unknown[];
  gap: boolean;
  reading?: boolean;
}
const convQueues = new Map<string, ConvQueue>();
let noted: { tabId: string; last: unknown; length: number; messageState: string | null } | null = null;
const seenStarts = new Set<string>();

export function resetConversationFiles(): void {
  convQueues.clear();
  seenStarts.clear();
  noted = null;
}

/** Before the reducer: remembers where the tab's log ended. */
export function noteBeforeEvent(ev: Ev): void {
  noted = null;
  if (typeof ev.sessionId !== "string") return;
  const st = getState();
  const idx = tabIndexOf(st, ev.sessionId);
  if (idx < 0) return;
  const tab = st.tabs.items[idx];
  const s = sessionOfTab(st, tab);
  const msgs = s.messages as Record<string, Msg>;
  noted = {
    tabId: tab.id,
    last: s.events.length ? s.events[s.events.length - 1] : undefined,
    length: s.events.length,
    messageState: ev.type === "session.message" ? (msgs[String(ev.messageId)]?.state ?? null) : null,
  };
}

function flushConversation(id: string, tabId: string): void {
  const q = convQueues.get(id);
  if (!q || q.inFlight || q.reading || q.items.length === 0) return;
  const items = q.items.splice(0);
  q.inFlight = true;
  const args: Record<string, unknown> = { conversationId: id, items };
  if (q.gap) args.gap = true;
  invoke("conversation_append", args).then(
    () => {
      q.gap = false;
      q.inFlight = false;
      flushConversation(id, tabId);
    },
    (e) => {
      q.gap = true;
      q.inFlight = false;
      invoke("gui_log", { message: `histórico da conversa: gravação falhou: ${errorText(e)}` }).catch(() => undefined);
      const st = getState();
      const items2 = st.tabs.items.map((t) => (t.id === tabId && t.historyNotice !== "write" ? { ...t, historyNotice: "write" } : t));
      setState({ tabs: { ...st.tabs, items: items2 } });
      flushConversation(id, tabId);
    },
  );
}

function queueOf(conversationId: string): ConvQueue {
  let q = convQueues.get(conversationId);
  if (!q) convQueues.set(conversationId, (q = { inFlight: false, items: [], gap: false }));
  return q;
}

export function appendConversation(conversationId: string, tabId: string, items: unknown[]): void {
  if (items.length === 0) return;
  queueOf(conversationId).items.push(...items);
  flushConversation(conversationId, tabId);
}

/** After the reducer: appends what the event added to the tab's conversation file. */
export function appendAfterEvent(ev: Ev): void {
  const n = noted;
  noted = null;
  if (ev.type === "session.started" && typeof ev.sessionId === "string") seenStarts.add(ev.sessionId);
  if (typeof ev.sessionId !== "string") return;
  const st = getState();
  const idx = tabIndexOf(st, ev.sessionId);
  if (idx < 0) return;
  const tab = st.tabs.items[idx];
  if (!tab.conversationId || tab.rejection) return;
  const s = sessionOfTab(st, tab);
  if (ev.type === "session.message") {
    const m = (s.messages as Record<string, Msg>)[String(ev.messageId)];
    if (m && m.state === "delivered" && n?.messageState !== "delivered")
      appendConversation(tab.conversationId, tab.id, [{ type: "user.message", project: s.project, text: m.text }]);
    return;
  }
  if (!tab.resumed && !seenStarts.has(ev.sessionId)) return;
  let from = 0;
  if (n && n.tabId === tab.id && n.length > 0) {
    const at = s.events.lastIndexOf(n.last);
    from = at >= 0 ? at + 1 : 0;
  }
  // Straight into the file's queue: one event at a time, a stream would otherwise make two
  // short lists per event.
  let q: ConvQueue | undefined;
  for (let i = from; i < s.events.length; i++) {
    const e = s.events[i];
    if (isStoredEvent(e)) continue;
    q ??= queueOf(tab.conversationId);
    q.items.push(e);
  }
  if (q) flushConversation(tab.conversationId, tab.id);
}

export const STORED_MARK = "__stored";
export const isStoredEvent = (e: unknown) => !!e && typeof e === "object" && (e as Record<string, unknown>)[STORED_MARK] === true;

function setHistoryNotice(tabId: string, notice: "read" | "incomplete"): void {
  const tab = tabById(tabId);
  if (tab && tab.historyNotice !== "write") patchTab(tabId, { historyNotice: notice });
}


/** Puts a conversation's stored items before the tab's log; appends wait until it is read. */
export async function loadConversation(conversationId: string, tabId: string): Promise<void> {
  const q = convQueues.get(conversationId) ?? { inFlight: false, items: [], gap: false };
  convQueues.set(conversationId, q);
  q.reading = true;
  try {
    const answer = await invoke<{ items?: unknown; incomplete?: unknown } | null>("conversation_read", { conversationId });
    const items = (Array.isArray(answer?.items) ? answer!.items : [])
      .filter((x): x is Record<string, unknown> => !!x && typeof x === "object" && !Array.isArray(x) && typeof (x as { type?: unknown }).type === "string")
      .map((x) => ({ ...x, [STORED_MARK]: true }));
    const st = getState();
    const tab = tabById(tabId, st);
    if (tab && items.length) {
      const cur = tab.id === st.tabs.activeId ? st.session : (storedSession(tab) ?? freshSession());
      const events = append(items, ...cur.events);
      if (tab.id === st.tabs.activeId) setSlice("session", { events });
      else patchTab(tabId, { session: { ...cur, events } });
    }
    if (answer?.incomplete === true) setHistoryNotice(tabId, "incomplete");
  } catch (e) {
    invoke("gui_log", { message: `histórico da conversa: leitura falhou: ${errorText(e)}` }).catch(() => undefined);
    setHistoryNotice(tabId, "read");
  } finally {
    q.reading = false;
    flushConversation(conversationId, tabId);
  }
}
