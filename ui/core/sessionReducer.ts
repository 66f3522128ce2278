// One conversation's session state and the pure reducer that applies the core's events
// to it, with the questions the views ask of a state.
import { initialState, type State, type Tab } from "../frame/store";
import { type CoreEvent } from "./bridge";
import { appendCapped } from "./firstUser";

export type SessionState = State["session"];
export type Ev = CoreEvent;
export type Msg = { state: string; text: string };

export const LOG_CAP = 5000;
const FINAL = new Set(["delivered", "removed", "returned"]);

export const freshSession = (): SessionState => initialState().session;

export const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
export const append = (log: unknown[], ...evs: unknown[]) => appendCapped(log, evs, LOG_CAP);
const replaceById = (list: unknown[], ev: Ev) => [
  ...list.filter((x) => (x as Ev).request_id !== ev.request_id),
  ev,
];

export function endResume(s: SessionState, reason: string | null): SessionState {
  const r = s.resuming as { text?: string } | null;
  return {
    ...s,
    starting: false,
    active: false,
    busy: false,
    resuming: null,
    composerInbox: r?.text ? [...(s.composerInbox as string[]), r.text] : s.composerInbox,
    lastError: reason ?? s.lastError,
  };
}

/** Applies one core event to one session state (a pure function). */
export function applySessionEvent(s: SessionState, ev: Ev): SessionState {
  const forThis = ev.sessionId === s.appSessionId && ev.project === s.project;
  const resuming = s.resuming !== null && !s.active;
  const matches = typeof ev.sessionId !== "string" || s.appSessionId === null || ev.sessionId === s.appSessionId;
  switch (ev.type) {
    case "session.started": {
      if (s.appSessionId !== ev.sessionId && (s.starting || s.active)) return s;
      const model = str(ev.model);
      if (resuming && s.appSessionId === ev.sessionId) {
        return {
          ...s,
          starting: false,
          active: true,
          busy: false,
          result: null,
          blocked: null,
          lastError: null,
          asks: [],
          permissions: [],
          tasks: [],
          modelSwitch: null,
          modelNotice: false,
          project: str(ev.project),
          command: "chat",
          sessionId: str(ev.session_id),
          model,
          engine: str(ev.engine),
          permissionMode: str(ev.permissionMode),
          endedWithReturned: false,
          returnedPending: false,
        };
      }
      if (s.active && s.sessionId === ev.session_id && s.project === ev.project) {
        const next = { ...s };
        if (model && model !== s.model) next.model = model;
        if (s.permissionMode === null) {
          next.engine = str(ev.engine);
          next.permissionMode = str(ev.permissionMode);
        }
        return next;
      }
      if (s.active && s.appSessionId === ev.sessionId) {
        return {
          ...s,
          project: str(ev.project),
          command: s.command ?? str(ev.command),
          sessionId: str(ev.session_id),
          model,
          engine: str(ev.engine),
          permissionMode: str(ev.permissionMode),
        };
      }
      const log: unknown[] = [ev];
      if (ev.command === "chat" && typeof s.pendingFirstMessage === "string")
        log.push({ type: "user.message", project: ev.project, text: s.pendingFirstMessage });
      return {
        ...freshSession(),
        active: true,
        busy: true,
        project: str(ev.project),
        command: str(ev.command),
        sessionId: str(ev.session_id),
        appSessionId: str(ev.sessionId),
        model,
        engine: str(ev.engine),
        permissionMode: str(ev.permissionMode),
        selectedModel: s.appSessionId === ev.sessionId ? s.selectedModel : null,
        events: log,
        pendingFirstMessage: null,
      };
    }
    case "session.tasks":
      return forThis ? { ...s, tasks: Array.isArray(ev.tasks) ? ev.tasks : [] } : s;
    case "session.model":
      if (!forThis) return s;
      if (s.modelSwitch) return { ...s, model: str(ev.model), modelSwitch: null, modelNotice: true };
      return { ...s, model: str(ev.model), selectedModel: str(ev.model) || null, modelNotice: false };
    case "message.text":
    case "tool.use":
    case "tool.failed":
    case "permission.auto":
      return forThis ? { ...s, events: append(s.events, ev), engineStatus: null } : s;
    // Kept in the log, so a stored conversation keeps it: a line of its own.
    case "session.notice":
      return forThis ? { ...s, events: append(s.events, ev) } : s;
    // A passing notice of the engine (a retry): shown while the turn runs, not logged.
    case "session.status":
      return forThis ? { ...s, engineStatus: str(ev.text) } : s;
    case "session.autoEnd":
      if (!forThis) return s;
      return { ...s, events: append(s.events, ev), autoEndedPlanning: s.autoEndedPlanning || s.command === "planning" };
    case "session.turn":
      if (!forThis) return s;
      return { ...s, busy: false, turn: typeof ev.turn === "number" ? ev.turn : s.turn, events: append(s.events, ev), returnedPending: false, engineStatus: null };
    case "session.message": {
      if (!forThis) return s;
      const id = str(ev.messageId);
      if (id === null) return s;
      const messages = s.messages as Record<string, Msg>;
      const known = messages[id];
      if (known && FINAL.has(known.state)) return s;
      const state = String(ev.state ?? "");
      const textOf = str(ev.text) ?? known?.text ?? "";
      const next: SessionState = { ...s, messages: { ...messages, [id]: { state, text: textOf } } };
      if (state === "returned") {
        next.composerInbox = [...(s.composerInbox as string[]), textOf];
        next.returnedPending = true;
      }
      return next;
    }
    case "ask.user":
      return forThis ? { ...s, events: append(s.events, ev), asks: replaceById(s.asks, ev) } : s;
    case "permission.request":
      return forThis ? { ...s, events: append(s.events, ev), permissions: replaceById(s.permissions, ev) } : s;
    case "session.waiting": {
      if (!forThis) return s;
      const next = { ...s, events: append(s.events, ev) };
      if (ev.pending === false) {
        next.asks = s.asks.filter((a) => (a as Ev).request_id !== ev.request_id);
        next.permissions = s.permissions.filter((a) => (a as Ev).request_id !== ev.request_id);
        next.answered = s.answered.includes(ev.request_id) ? s.answered : [...s.answered, ev.request_id];
      }
      return next;
    }
    case "session.blocked":
      if (!matches) return s;
      if (resuming) return endResume(s, str(ev.reason));
      return { ...s, starting: false, active: false, busy: false, blocked: ev, events: append(s.events, ev), pendingFirstMessage: null };
    case "session.result": {
      if (resuming && forThis) return endResume(s, null);
      if (!forThis) return s;
      const next: SessionState = {
        ...s,
        starting: false,
        active: false,
        busy: false,
        blocked: null,
        result: ev,
        modelSwitch: null,
        modelNotice: false,
        asks: [],
        permissions: [],
        tasks: [],
        events: append(s.events, ev),
      };
      if (s.returnedPending) {
        next.endedWithReturned = true;
        next.returnedPending = false;
      }
      return next;
    }
    case "engines.status":
      // A fresh engine check answers a refusal of the engine check; a plug-in refusal
      // waits for its own consent.
      return s.blocked && !PLUGIN_CODES.has(String((s.blocked as { code?: unknown }).code)) ? { ...s, blocked: null } : s;
    case "command.artifacts":
      return forThis ? { ...s, artifacts: ev } : s;
    case "command.diff":
      return forThis ? { ...s, diff: ev } : s;
    case "error": {
      if (ev.context !== "session" && ev.context !== "command") return s;
      if (!matches) return s;
      const message = str(ev.message) ?? "";
      if (resuming) return ev.context === "session" ? endResume(s, message) : s;
      let next = { ...s };
      if (next.starting) {
        next.starting = false;
        if (ev.context === "session") next.pendingFirstMessage = null;
      }
      const sendRefused = message.startsWith("session.send recusado:");
      if (ev.context === "session" && sendRefused) {
        next.busy = false;
        if (typeof ev.sessionId !== "string" || ev.sessionId === s.appSessionId) {
          const messages = { ...(s.messages as Record<string, Msg>) };
          const back: string[] = [];
          for (const [id, m] of Object.entries(messages)) {
            if (m.state === "pending") {
              messages[id] = { ...m, state: "returned" };
              back.push(m.text);
            }
          }
          next = { ...next, messages, composerInbox: [...(s.composerInbox as string[]), ...back] };
        }
      }
      if (ev.context === "session" && (typeof ev.sessionId !== "string" || ev.sessionId === s.appSessionId)) {
        next.lastError = message;
        if (next.modelSwitch && !sendRefused && !message.startsWith("session.queue recusado:")) {
          next.selectedModel = (next.modelSwitch as { previous: string | null }).previous;
          next.modelSwitch = null;
        }
      }
      return next;
    }
    default:
      return s;
  }
}

export const PLUGIN_CODES = new Set(["plugin_missing", "plugin_outdated"]);

export function storedSession(tab: Tab): SessionState | null {
  return (tab.session as SessionState | undefined) ?? null;
}


export function isFree(s: SessionState): boolean {
  return s.appSessionId === null && !s.active;
}


export function inProgress(s: SessionState): boolean {
  return !!s.command && !s.result && (s.starting || s.active);
}

export function isResumable(s: SessionState): boolean {
  return (
    !s.active &&
    !s.starting &&
    s.resuming === null &&
    !!s.result &&
    !!s.sessionId &&
    !!s.engine &&
    !!s.project &&
    (s.autoEndedPlanning || s.resumedSession || s.endedWithReturned)
  );
}


export function modelLockReason(s: SessionState): string | null {
  if (s.starting) return "A sessão está iniciando.";
  if (s.active && s.modelSwitch) return "Aplicando a troca de modelo.";
  if (s.asks.length > 0 || s.permissions.length > 0) return "Responda ao pedido pendente para trocar o modelo.";
  if (s.busy) return "Aguarde o fim do turno para trocar o modelo.";
  return null;
}

export function isIdle(s: SessionState): boolean {
  return s.active && !s.busy && !s.modelSwitch && s.asks.length === 0 && s.permissions.length === 0;
}

// The views around the log read a session's fields, not its log, and of its turn only
// whether one has ended. A streaming reply only grows the log, and an engine at work ends
// turn after turn while it streams, so those views get the same object back for as long as
// every other field keeps its value, and are not drawn again for each entry or turn. Its
// `events` may be behind the live state's: only the log view (which reads the live state)
// may read them; its `turn` too, once past the first.
let seenLive: SessionState | null = null;
let seenSteady: SessionState | null = null;
function sameButLog(a: SessionState, b: SessionState): boolean {
  for (const k in a) {
    if (k === "events" || (k === "turn" && a.turn > 0 && b.turn > 0)) continue;
    if (a[k as keyof SessionState] !== b[k as keyof SessionState]) return false;
  }
  for (const k in b) if (!(k in a)) return false;
  return true;
}
/** The session as the views around the log see it: unchanged while only its log grows. */
export function steadySession(s: SessionState): SessionState {
  if (s === seenLive) return seenSteady!;
  if (seenSteady === null || !sameButLog(seenSteady, s)) seenSteady = s;
  seenLive = s;
  return seenSteady;
}
