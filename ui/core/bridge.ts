// The page's single door to the core engine: requests go out through `core_request`, and
// every "core://event" is handed to the consumers in one fixed order, so that the session
// state is up to date before the history recorder or the notifications look at it.
import { errorText, invoke, listenWindow, type Unlisten } from "../frame/api";
import { getState, setSlice } from "../frame/store";

export type CoreEvent = { type: string; [field: string]: unknown };
export type CoreMessage = { type: string; [field: string]: unknown };

// The order in which a core event reaches its consumers. A view registers under its step;
// several consumers of one step run in registration order.
export const CORE_STEPS = [
  "conversationBefore",
  "session",
  "conversationAppend",
  "pluginInstall",
  "run",
  "project",
  "engines",
  "worktreeNotices",
  "history",
  "trello",
  "notifications",
] as const;
export type CoreStep = (typeof CORE_STEPS)[number];

type Consumer = (event: CoreEvent) => void | Promise<unknown>;
// A step's list is replaced, never changed in place, when a consumer comes or goes: an event
// being handed out keeps the list it started with, without a copy per event and step.
const consumers = new Map<CoreStep, Consumer[]>();

/** Adds a consumer of core events at its step; returns the removal. */
export function registerCoreConsumer(step: CoreStep, fn: Consumer): () => void {
  consumers.set(step, [...(consumers.get(step) ?? []), fn]);
  return () => {
    const cur = consumers.get(step) ?? [];
    consumers.set(
      step,
      cur.filter((f) => f !== fn),
    );
  };
}

/** The notification tracker learns from requests that the user ended or answered something. */
export interface RequestObserver {
  userEndedSession?(project: string | null, sessionId: string | null): void;
  requestAnswered?(sessionId: string | null, requestId: string | null): void;
}
const observers: RequestObserver[] = [];
export function registerRequestObserver(o: RequestObserver): () => void {
  observers.push(o);
  return () => {
    const i = observers.indexOf(o);
    if (i >= 0) observers.splice(i, 1);
  };
}

function str(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

/** Sends one message to the core engine. A failure comes back to the caller unchanged. */
export async function coreRequest<T = unknown>(message: CoreMessage): Promise<T> {
  if (message.type === "session.end" || message.type === "session.cancel") {
    for (const o of observers.slice()) {
      try {
        o.userEndedSession?.(str(message.project), str(message.sessionId));
      } catch {
        // the tracker's trouble is not the request's
      }
    }
  }
  const answer = await invoke<T>("core_request", { payload: message });
  if (message.type === "session.answer" || message.type === "permission.respond") {
    for (const o of observers.slice()) {
      try {
        o.requestAnswered?.(str(message.sessionId), str(message.request_id));
      } catch {
        // ignored, as above
      }
    }
  }
  return answer;
}

/**
 * Hands one "core://event" payload to every consumer in step order. Each consumer is kept
 * apart from the others: a view that throws must not stop the history from being recorded.
 */
export function dispatchCoreEvent(payload: unknown): void {
  if (!payload || typeof payload !== "object" || Array.isArray(payload)) return;
  const event = payload as CoreEvent;
  if (typeof event.type !== "string") return;
  // Indexed loops and the call kept apart: a stream hands out tens of thousands of events, and
  // a closure over the loop's step would cost each event and step an allocation.
  for (let i = 0; i < CORE_STEPS.length; i++) {
    const list = consumers.get(CORE_STEPS[i]);
    if (list) for (let j = 0; j < list.length; j++) handOver(CORE_STEPS[i], list[j], event);
  }
}

function handOver(step: CoreStep, fn: Consumer, event: CoreEvent): void {
  try {
    const r = fn(event);
    if (r && typeof (r as Promise<unknown>).catch === "function") watchFailure(step, r as Promise<unknown>);
  } catch (e) {
    console.error(`core event ${step}:`, e);
  }
}

// Apart from the call, whose every run would otherwise make room for the closure's step.
function watchFailure(step: CoreStep, r: Promise<unknown>): void {
  r.catch((e) => console.error(`core event ${step}:`, e));
}

const downListeners: (() => void)[] = [];

/** Called after each "core://down": work the dead core carried will never report its end. */
export function onCoreDown(fn: () => void): () => void {
  downListeners.push(fn);
  return () => {
    const i = downListeners.indexOf(fn);
    if (i >= 0) downListeners.splice(i, 1);
  };
}

/** "core://down" {code, signal, restarts, restarting}: the frame shows the alert from this. */
export function applyCoreDown(payload: unknown): void {
  const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
  const code = typeof p.code === "number" ? p.code : null;
  const restarts = typeof p.restarts === "number" ? p.restarts : 0;
  setSlice("core", { ready: false, down: { code, restarting: p.restarting === true, restarts } });
  for (const fn of downListeners.slice()) {
    try {
      fn();
    } catch (e) {
      console.error("core down:", e);
    }
  }
}

/**
 * Listens to the core's events on this window. The returned action may come before the
 * listeners are in place; they are then released as soon as they arrive.
 */
export function subscribeCore(): () => void {
  let stopped = false;
  const held: Unlisten[] = [];
  const hold = (p: Promise<Unlisten>) =>
    p.then(
      (un) => {
        if (stopped) un();
        else held.push(un);
      },
      (e) => console.error("core events:", e),
    );
  hold(listenWindow("core://event", dispatchCoreEvent));
  hold(listenWindow("core://down", applyCoreDown));
  return () => {
    stopped = true;
    for (const un of held.splice(0)) un();
  };
}

export const RUN_SNAPSHOT_TIMEOUT_MS = 3000;

/**
 * Asks the core for the saved state of one run and resolves with the "run.snapshot" event
 * that answers it. Only an answer naming the same project and run counts.
 */
export function waitRunSnapshot(project: string, runId: string, timeoutMs = RUN_SNAPSHOT_TIMEOUT_MS): Promise<CoreEvent> {
  return new Promise<CoreEvent>((resolve, reject) => {
    let settled = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const finish = () => {
      settled = true;
      if (timer !== null) clearTimeout(timer);
      off();
    };
    const off = registerCoreConsumer("run", (ev) => {
      if (settled || ev.type !== "run.snapshot") return;
      if (ev.project !== project || ev.runId !== runId) return;
      finish();
      resolve(ev);
    });
    timer = setTimeout(() => {
      if (settled) return;
      finish();
      reject(new Error("run.snapshot timeout"));
    }, timeoutMs);
    coreRequest({ type: "run.snapshot", project, runId }).catch((e) => {
      if (settled) return;
      finish();
      reject(e instanceof Error ? e : new Error(errorText(e)));
    });
  });
}

/** The installed harness version, or null when the backend does not say. */
export async function harnessVersion(): Promise<string | null> {
  const info = await invoke<{ version?: unknown } | null>("harness_info");
  return info && typeof info.version === "string" ? info.version : null;
}

/** Appends an error to the frame's list, keeping the last 100. */
export function addCoreError(context: string, message: string): void {
  const errors = [...getState().core.errors, { context, message }];
  setSlice("core", { errors: errors.slice(-100) });
}
