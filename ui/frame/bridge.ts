// The page's only road to the backend: one script-message handler with reply for
// commands, and one page function that the backend calls with each event.

export type EventHandler = (payload: unknown) => void;

interface ReplyHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { norvane?: ReplyHandler } };
    __norvane_event?: (name: string, payloadJson: string) => void;
    // Events the window sent before this script set its entry, in order.
    __norvane_early?: [string, string][];
    __norvane_bridge?: { invoke(cmd: string, args: unknown): Promise<unknown> };
  }
}

const listeners = new Map<string, Set<EventHandler>>();

function handler(): ReplyHandler | undefined {
  return window.webkit?.messageHandlers?.norvane;
}

/** Calls a backend command; rejects with the command's error text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = handler();
  try {
    if (h) return (await h.postMessage({ cmd, args })) as T;
    // Page tests install a stub bridge instead of WebKit's handler.
    if (window.__norvane_bridge) return (await window.__norvane_bridge.invoke(cmd, args)) as T;
  } catch (err) {
    // Views key their behaviour on the backend's text, so a refusal is that text alone.
    throw rejectionText(err);
  }
  throw "ponte indisponível";
}

/** The text of a rejection: itself when it is text, an error's message, else its text form. */
export function rejectionText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string") {
    return (err as { message: string }).message;
  }
  return String(err);
}

/** Calls a raw-body command: the bytes go as the body, the headers beside them. */
export async function invokeRaw<T = unknown>(cmd: string, body: Uint8Array, headers: Record<string, string>): Promise<T> {
  // Relative to the page, so the request stays on norvane://app/ where the shell serves it.
  const res = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
    method: "POST",
    body: body as unknown as BodyInit,
    headers,
  });
  const text = await res.text();
  if (!res.ok) throw text;
  return (text ? JSON.parse(text) : null) as T;
}

/** Listens to a backend event; returns the function that stops listening. */
export function listen(event: string, fn: EventHandler): () => void {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(fn);
  return () => {
    set!.delete(fn);
  };
}

/** Delivers one event to its listeners; the backend calls it with the payload as JSON text. */
export function deliver(name: string, payloadJson: string): void {
  let payload: unknown = null;
  try {
    payload = JSON.parse(payloadJson);
  } catch {
    payload = null;
  }
  for (const fn of [...(listeners.get(name) ?? [])]) {
    try {
      fn(payload);
    } catch (err) {
      console.error(`[ui] evento ${name}:`, err);
    }
  }
}

window.__norvane_event = deliver;

// WebKit can report the page loaded before this script has run, and the window sends what
// it queued at that moment: those events wait in the page until the modules that listen
// have registered, instead of being dropped.
const early = window.__norvane_early;
if (early) {
  delete window.__norvane_early;
  setTimeout(() => {
    for (const [name, payload] of early) deliver(name, payload);
  }, 0);
}
