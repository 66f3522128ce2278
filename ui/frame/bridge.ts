// The page's road to the backend: commands go over the window's direct link when its
// web process has one (a few times quicker than WebKit's message round trip), else
// through one script-message handler with reply; one page function receives the events.
import { holdingViews } from "./store";

export type EventHandler = (payload: unknown) => void;

interface ReplyHandler {
  postMessage(message: unknown): Promise<unknown>;
}

/**
 * What the window's web process gives the page: `send` is false once the link is gone.
 * `sendBytes` asks for a command whose answer is bytes: they come to `onbytes` as they
 * are, a failure to `onreply`.
 */
export interface PageLink {
  send(id: number, message: string): boolean;
  sendBytes?(id: number, message: string): boolean;
  onreply?: (id: number, ok: boolean, text: string) => void;
  onbytes?: (id: number, bytes: Uint8Array | ArrayBuffer) => void;
  onclosed?: () => void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { norvane?: ReplyHandler } };
    __norvane_event?: (name: string, payloadJson: string) => void;
    // The window sends what it queued as one batch of [name, payload JSON text] pairs.
    __norvane_events?: (batch: [string, string][]) => void;
    // Events the window sent before this script set its entry, in order.
    __norvane_early?: [string, string][];
    __norvane_bridge?: { invoke(cmd: string, args: unknown): Promise<unknown> };
    __norvane_link?: PageLink;
  }
}

const listeners = new Map<string, Set<EventHandler>>();

function handler(): ReplyHandler | undefined {
  return window.webkit?.messageHandlers?.norvane;
}

interface Waiting {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}
const waiting = new Map<number, Waiting>();
let lastId = 0;
let linkReady: PageLink | undefined;

function link(): PageLink | undefined {
  const l = window.__norvane_link;
  if (!l) return undefined;
  if (l !== linkReady) {
    linkReady = l;
    l.onreply = (id, ok, text) => {
      const w = waiting.get(id);
      if (!w) return;
      waiting.delete(id);
      let value: unknown = null;
      try {
        value = text ? JSON.parse(text) : null;
      } catch {
        return w.reject("resposta inválida");
      }
      if (ok) w.resolve(value);
      else w.reject(value);
    };
    l.onbytes = (id, bytes) => {
      const w = waiting.get(id);
      if (!w) return;
      waiting.delete(id);
      w.resolve(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes));
    };
    // The window's process went away: what was asked never gets an answer this way.
    l.onclosed = () => {
      for (const w of waiting.values()) w.reject("ponte indisponível");
      waiting.clear();
    };
  }
  return l;
}

/** A call over the direct link; undefined when there is none (or it is gone). */
function overLink(l: PageLink, cmd: string, args: Record<string, unknown>, bytes = false): Promise<unknown> | undefined {
  const id = ++lastId;
  const message = JSON.stringify({ cmd, args });
  const answer = new Promise<unknown>((resolve, reject) => waiting.set(id, { resolve, reject }));
  if (bytes ? l.sendBytes?.(id, message) : l.send(id, message)) return answer;
  waiting.delete(id);
  return undefined;
}

/** Calls a backend command; rejects with the command's error text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = handler();
  try {
    const l = link();
    const viaLink = l && overLink(l, cmd, args);
    if (viaLink) return (await viaLink) as T;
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

/**
 * Calls a command whose answer is bytes (the clipboard's pixels), never as a JSON list of
 * numbers that a screen-sized image would make tens of megabytes long: over the window's
 * direct link, which hands them over in one piece, else over the raw road (the arguments
 * as a JSON body), which WebKit feeds to the page in small pieces, several times slower.
 */
export async function invokeBytes(cmd: string, args: Record<string, unknown> = {}): Promise<Uint8Array> {
  const l = link();
  const viaLink = l && overLink(l, cmd, args, true);
  if (viaLink) {
    let answer: unknown;
    try {
      answer = await viaLink;
    } catch (err) {
      throw rejectionText(err);
    }
    if (!(answer instanceof Uint8Array)) throw "resposta inválida";
    return answer;
  }
  const res = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
    method: "POST",
    body: JSON.stringify(args),
    headers: { "content-type": "application/json" },
  });
  if (!res.ok) throw await res.text();
  return new Uint8Array(await res.arrayBuffer());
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

/** Delivers a batch of events in order; the views draw its outcome once. */
export function deliverAll(batch: readonly (readonly [string, string])[]): void {
  holdingViews(() => {
    // Each goes through the page's one-event entry, which a test may have wrapped.
    for (const [name, payload] of batch) (window.__norvane_event ?? deliver)(name, payload);
  });
}

window.__norvane_event = deliver;
window.__norvane_events = (batch) => deliverAll(batch);

// WebKit can report the page loaded before this script has run, and the window sends what
// it queued at that moment: those events wait in the page until the modules that listen
// have registered, instead of being dropped.
const early = window.__norvane_early;
if (early) {
  delete window.__norvane_early;
  setTimeout(() => {
    deliverAll(early);
  }, 0);
}
