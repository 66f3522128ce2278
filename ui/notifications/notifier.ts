// Turns core events into at most one notification each: which events notify, their
// texts, the user's preferences and the window's focus. One notifier per page; it
// remembers every key it raised, so a repeated event never notifies twice.
import { messageText as m } from "../frame/i18n";

export type NotificationKind = "ask" | "permission" | "session" | "run";
export interface Prefs {
  muted: boolean;
  sound: boolean;
  popup: boolean;
}
interface Candidate {
  key: string;
  kind: NotificationKind;
  title: string;
  body: string;
}
export interface NotifierDeps {
  getPrefs: () => Prefs | null;
  isFocused: () => boolean;
  playSound: () => Promise<unknown>;
  showPopup: (title: string, body: string) => Promise<unknown>;
  log: (line: string) => void;
  record: (kind: NotificationKind, title: string, body: string) => void;
}
type Ev = { type: string; [k: string]: unknown };

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

// Every event of a stream names the same project: its name is worked out once, not per event.
let named: { path: string; name: string } | null = null;

/** The last component of a project path, or the whole path when it has none. */
export function projectName(path: string): string {
  if (named?.path === path) return named.name;
  const name = lastComponent(path);
  named = { path, name };
  return name;
}

function lastComponent(path: string): string {
  const parts = path.split(/[/\\]+/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : path;
}

// Harness commands whose end is worth telling the user about.
const NOTIFIED_COMMANDS = new Set(["init", "planning", "ai-context"]);

export class Notifier {
  private sessions = new Map<string, { command: string | null; project: string | null; sessionId: string | null }>();
  private current = new Map<string, string>();
  private bySessionId = new Map<string, string>();
  private userEnded = new Set<string>();
  private pendingUserEnd = new Set<string>();
  private pendingProjectEnd = new Set<string>();
  private notified = new Set<string>();
  private queue: Candidate[] = [];
  private pending: { sessionId: string; requestId: string }[] = [];

  constructor(private deps: NotifierDeps) {}

  onEvent(ev: Ev): void {
    this.track(ev);
    const candidate = this.rule(ev);
    if (ev.type === "session.result") this.cleanUp(ev);
    if (!candidate || this.notified.has(candidate.key)) return;
    this.notified.add(candidate.key);
    if (ev.type === "ask.user" || ev.type === "permission.request") {
      const sessionId = text(ev.sessionId) ?? "";
      const requestId = text(ev.request_id) ?? "";
      this.removePending(sessionId, requestId);
      this.pending.push({ sessionId, requestId });
    }
    try {
      this.deps.record(candidate.kind, candidate.title, candidate.body);
    } catch {
      // the centre's trouble does not stop the sound or the popup
    }
    this.queue.push(candidate);
    this.flush();
  }

  markUserEnded(project: string | null, sessionId: string | null): void {
    if (sessionId) {
      this.forgetPending(sessionId);
      const core = this.bySessionId.get(sessionId);
      if (core !== undefined) this.userEnded.add(core);
      else if (![...this.sessions.values()].some((s) => s.sessionId === sessionId)) this.pendingUserEnd.add(sessionId);
      return;
    }
    if (project === null) return;
    const core = this.current.get(project);
    if (core !== undefined) this.userEnded.add(core);
    else if (![...this.sessions.values()].some((s) => s.project === project)) this.pendingProjectEnd.add(project);
  }

  markAnswered(sessionId: string | null, requestId: string | null): void {
    this.removePending(sessionId ?? "", requestId ?? "");
  }

  forgetPending(sessionId: string): void {
    this.pending = this.pending.filter((p) => p.sessionId !== sessionId);
  }

  lastPendingSession(): string | null {
    return this.pending.length ? this.pending[this.pending.length - 1].sessionId : null;
  }

  flush(): void {
    if (this.queue.length === 0) return;
    const prefs = this.deps.getPrefs();
    if (!prefs) return;
    const batch = this.queue.splice(0);
    const focused = this.deps.isFocused();
    for (const n of batch) {
      if (prefs.muted) {
        this.deps.log(`notificação ${n.key}: silenciada`);
        continue;
      }
      const popup = prefs.popup && !focused;
      this.deps.log(`notificação ${n.key}: som=${prefs.sound} popup=${popup} (preferência popup=${prefs.popup}, foco=${focused})`);
      if (prefs.sound) this.start(n.key, "som", () => this.deps.playSound());
      if (popup) this.start(n.key, "popup", () => this.deps.showPopup(n.title, n.body));
    }
  }

  private start(key: string, what: string, fn: () => Promise<unknown>) {
    const fail = (e: unknown) =>
      this.deps.log(`notificação ${key}: ${what} falhou: ${e instanceof Error ? e.message : String(e)}`);
    try {
      fn().catch(fail);
    } catch (e) {
      fail(e);
    }
  }

  private removePending(sessionId: string, requestId: string) {
    this.pending = this.pending.filter((p) => !(p.sessionId === sessionId && p.requestId === requestId));
  }

  private track(ev: Ev) {
    if (ev.type === "session.started") {
      const core = text(ev.session_id);
      if (core === null) return;
      const project = text(ev.project);
      const sessionId = text(ev.sessionId);
      this.sessions.set(core, { command: text(ev.command), project, sessionId });
      if (project !== null) {
        this.current.set(project, core);
        if (this.pendingProjectEnd.delete(project)) this.userEnded.add(core);
      }
      if (sessionId !== null) {
        this.bySessionId.set(sessionId, core);
        if (this.pendingUserEnd.delete(sessionId)) this.userEnded.add(core);
      }
    } else if (ev.type === "session.waiting" && ev.pending !== true) {
      this.removePending(text(ev.sessionId) ?? "", text(ev.request_id) ?? "");
    }
  }

  private rule(ev: Ev): Candidate | null {
    const project = text(ev.project) ?? "";
    const name = projectName(project);
    switch (ev.type) {
      case "ask.user":
        return { key: `ask:${text(ev.sessionId) ?? ""}:${text(ev.request_id) ?? ""}`, kind: "ask", title: m("notify.ask.title"), body: name };
      case "permission.request":
        return { key: `permission:${text(ev.sessionId) ?? ""}:${text(ev.request_id) ?? ""}`, kind: "permission", title: m("notify.permission.title"), body: name };
      case "session.result": {
        const core = text(ev.session_id);
        const known = core === null ? undefined : this.sessions.get(core);
        const command = known?.command ?? "";
        if (!core || !NOTIFIED_COMMANDS.has(command) || this.userEnded.has(core) || this.pendingProjectEnd.has(project)) return null;
        const sessionId = text(ev.sessionId);
        if (sessionId !== null && this.pendingUserEnd.has(sessionId)) return null;
        return { key: `session:${core}`, kind: "session", title: m(`notify.${command}.${ev.is_error === true ? "error" : "done"}`), body: name };
      }
      case "run.finished": {
        if (ev.status !== "finished" && ev.status !== "failed") return null;
        const run = ev.run !== undefined && ev.run !== null && ev.run !== "" ? String(ev.run) : String(ev.endedAt ?? "");
        const key = `run:${project}|${run}`;
        if (ev.status === "finished") return { key, kind: "run", title: m("notify.run.finished"), body: m("notify.run.finishedBody", { project: name }) };
        const meta = ev.meta && typeof ev.meta === "object" ? (ev.meta as Record<string, unknown>) : {};
        const phase = meta.phase_cur;
        const set = phase !== undefined && phase !== null && phase !== "";
        return { key, kind: "run", title: m("notify.run.failed"), body: set ? m("notify.run.failedBody", { project: name, phase: String(phase) }) : name };
      }
      default:
        return null;
    }
  }

  private cleanUp(ev: Ev) {
    const project = text(ev.project);
    const core = text(ev.session_id);
    if (project !== null) {
      this.pendingProjectEnd.delete(project);
      if (core !== null && this.current.get(project) === core) this.current.delete(project);
    }
    const sessionId = text(ev.sessionId);
    if (sessionId !== null) {
      this.pendingUserEnd.delete(sessionId);
      this.bySessionId.delete(sessionId);
      this.forgetPending(sessionId);
    }
  }
}
