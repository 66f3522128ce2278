// The recent stored conversations of a project: session rows grouped into conversations,
// with the texts the list shows for each.
import { formatCost } from "../frame/formats";
import { m } from "../frame/i18n";
import type { SessionRow } from "./session";

export const RECENT_LIMIT = 5;
const INTENTS = new Set(["chat", "planning", "init", "ai-context"]);

export interface RecentGroup {
  key: string;
  conversationId: string | null;
  /** newest first */
  rows: SessionRow[];
  latest: SessionRow;
  title: string;
  titled: boolean;
  command: string | null;
}

/** What is open in the tabs: conversations and engine sessions. */
export interface OpenInTabs {
  conversations: Set<string>;
  engineSessions: Set<string>;
}

const newestFirst = (a: SessionRow, b: SessionRow) => (b.startedAt ?? 0) - (a.startedAt ?? 0) || (b.id ?? 0) - (a.id ?? 0);

/** The label of a stored command: the intent's name, else "/" and the command. */
export function commandTitle(command: string | null): string {
  const bare = (command ?? "").replace(/^\//, "");
  return INTENTS.has(bare) ? m(`chat.intent.${bare}`) : `/${bare}`;
}

export function groupTitle(rows: SessionRow[]): { title: string; titled: boolean } {
  const titled = rows.find((r) => typeof r.title === "string" && r.title.trim() !== "");
  if (titled) return { title: titled.title!, titled: true };
  return { title: commandTitle(rows[rows.length - 1].command), titled: false };
}

/**
 * Groups the session rows by conversation (a row without one stands alone), leaves out what a
 * tab shows and what cannot be resumed, and keeps the newest groups, newest first.
 */
export function recentGroups(sessions: SessionRow[], open: OpenInTabs, limit = RECENT_LIMIT): RecentGroup[] {
  const byKey = new Map<string, SessionRow[]>();
  for (const row of sessions) {
    const key = row.conversationId ? `c:${row.conversationId}` : `r:${row.id}`;
    const list = byKey.get(key) ?? [];
    list.push(row);
    byKey.set(key, list);
  }
  const groups: RecentGroup[] = [];
  for (const [key, list] of byKey) {
    const rows = list.slice().sort(newestFirst);
    const conversationId = rows[0].conversationId || null;
    if (conversationId && open.conversations.has(conversationId)) continue;
    if (rows.some((r) => r.sessionId && open.engineSessions.has(r.sessionId))) continue;
    if (!rows.some((r) => !!r.sessionId)) continue;
    const { title, titled } = groupTitle(rows);
    groups.push({ key, conversationId, rows, latest: rows[0], title, titled, command: rows[rows.length - 1].command });
  }
  return groups.sort((a, b) => newestFirst(a.latest, b.latest)).slice(0, limit);
}

/** "{s}s", "{m}m {s}s" or "{h}h {m}m". */
export function durationText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return m("chat.recent.seconds", { s });
  if (s < 3600) return m("chat.recent.minutes", { m: Math.floor(s / 60), s: s % 60 });
  return m("chat.recent.hours", { h: Math.floor(s / 3600), m: Math.floor((s % 3600) / 60) });
}

/** How long ago a moment was: "agora", "há {n} min", … "há {n} anos". */
export function agoText(thenSeconds: number, nowSeconds: number): string {
  const d = Math.max(0, nowSeconds - thenSeconds);
  if (d < 60) return m("chat.recent.now");
  if (d < 3600) return m("chat.recent.agoMin", { n: Math.floor(d / 60) });
  if (d < 86400) return m("chat.recent.agoHours", { n: Math.floor(d / 3600) });
  const days = Math.floor(d / 86400);
  if (days < 30) return m("chat.recent.agoDays", { n: days });
  if (days < 365) return m("chat.recent.agoMonths", { n: Math.floor(days / 30) });
  return m("chat.recent.agoYears", { n: Math.floor(days / 365) });
}

/** The latest row's duration, or how long ago a session still without end began. */
export function timeText(row: SessionRow, nowSeconds: number): string {
  const started = row.startedAt ?? nowSeconds;
  if (typeof row.endedAt === "number") return durationText(row.endedAt - started);
  return m("chat.recent.running", { when: agoText(started, nowSeconds) });
}

/** The summed cost of a conversation, or "não informado" when no row has one. */
export function costText(rows: SessionRow[]): string {
  const costs = rows.map((r) => r.costUsd).filter((c): c is number => typeof c === "number" && Number.isFinite(c));
  return formatCost(costs.length ? costs.reduce((a, b) => a + b, 0) : null);
}
