// Small texts shared by the panel's tabs, header, log and composer.
import { m } from "../frame/i18n";
import type { SessionState } from "./session";

export const intentLabel = (command: string | null) => (command ? m(`chat.intent.${command}`) : "");

export function tabStatus(s: SessionState): "running" | "waiting" | "done" | "error" | "stopped" | null {
  if (!s.appSessionId && !s.active) return null;
  const result = s.result as { is_error?: boolean; cancelled?: boolean } | null;
  if (result) return result.cancelled === true ? "stopped" : result.is_error ? "error" : "done";
  if (s.asks.length + s.permissions.length > 0) return "waiting";
  if (s.starting) return "running";
  if (s.active) return s.busy ? "running" : "waiting";
  return null;
}
