// The sessions a core carried when it went down. Their engines died with it and no
// session.result will come, so each one ends here, through the same road as a real end:
// the history row gets its end, the worktree notice and the notification follow, and
// the tab stops showing a reply on its way.
import { getState } from "../frame/store";
import { dispatchCoreEvent } from "../core/bridge";
import { m } from "../frame/i18n";
import { endResume, storedSession, type Ev, type Msg, type SessionState } from "../core/sessionReducer";
import { updateSession } from "../core/conversationTabs";

const FINAL = new Set(["delivered", "removed", "returned"]);
const USAGE_KEYS = ["input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"] as const;

function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

/**
 * The events the core would have sent at the end of a session it lost: each message not
 * yet delivered comes back, then the result, failed, with what the turns so far counted.
 */
export function lostSessionEnd(s: SessionState, endedAt: string): Ev[] {
  const base = { sessionId: s.appSessionId, project: s.project };
  const out: Ev[] = [];
  for (const [messageId, msg] of Object.entries(s.messages as Record<string, Msg>)) {
    if (!FINAL.has(msg.state)) out.push({ type: "session.message", ...base, messageId, state: "returned", text: msg.text });
  }
  const usage: Record<string, number> = Object.fromEntries(USAGE_KEYS.map((k) => [k, 0]));
  let cost = 0;
  for (const e of s.events as Ev[]) {
    if (e?.type !== "session.turn") continue;
    const u = (e.usage && typeof e.usage === "object" ? e.usage : {}) as Record<string, unknown>;
    for (const k of USAGE_KEYS) usage[k] += num(u[k]);
    cost = num(e.cost_usd);
  }
  out.push({
    type: "session.result",
    ...base,
    session_id: s.sessionId,
    model: s.model,
    is_error: true,
    usage,
    cost_usd: cost,
    endedAt,
  });
  return out;
}

/** Ends every session of the page that was starting, going or resuming when the core went down. */
export function endSessionsOfLostCore(now: Date = new Date()): void {
  const st = getState();
  const sessions: SessionState[] = [];
  for (const tab of st.tabs.items) {
    const s = tab.id === st.tabs.activeId ? st.session : storedSession(tab);
    if (s && s.appSessionId && (s.active || s.starting || s.resuming !== null)) sessions.push(s);
  }
  const endedAt = now.toISOString();
  const why = m("chat.coreDown.ended");
  for (const s of sessions) {
    const id = s.appSessionId!;
    if (s.active) {
      for (const ev of lostSessionEnd(s, endedAt)) dispatchCoreEvent(ev);
      updateSession(id, () => ({ lastError: why }));
    } else if (s.resuming !== null) {
      // The resume never reached its engine: its text goes back to the composer.
      updateSession(id, (cur) => endResume(cur, why));
    } else {
      updateSession(id, () => ({ starting: false, lastError: why }));
    }
  }
}
