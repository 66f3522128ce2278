// The wrappers every view uses to reach the backend; no view touches the bridge itself.
import { deliver, invoke as bridgeInvoke, invokeBytes, invokeRaw as bridgeInvokeRaw, listen, rejectionText } from "./bridge";

export type Unlisten = () => void;

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridgeInvoke<T>(cmd, args);
}

export function invokeRaw<T = unknown>(cmd: string, body: Uint8Array, headers: Record<string, string>): Promise<T> {
  return bridgeInvokeRaw<T>(cmd, body, headers);
}

/**
 * Listens to an event sent to every window or to this one (the shell queues per window,
 * so whatever reaches this page is addressed to it). The callback gets the payload.
 */
export async function listenWindow<T = unknown>(event: string, callback: (payload: T) => void): Promise<Unlisten> {
  return listen(event, (p) => callback(p as T));
}

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

interface OpenOptions {
  title: string;
  directory: boolean;
  multiple: boolean;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}
function openDialog(options: OpenOptions): Promise<unknown> {
  return invoke("plugin:dialog|open", { options });
}

export async function pickFolder(title: string): Promise<string | null> {
  const r = await openDialog({ title, directory: true, multiple: false });
  return typeof r === "string" ? r : null;
}

export async function pickFile(title: string, defaultPath?: string, extensions?: string[]): Promise<string | null> {
  const options: OpenOptions = { title, directory: false, multiple: false };
  if (defaultPath) options.defaultPath = defaultPath;
  if (extensions && extensions.length) options.filters = [{ name: extensions.join(", "), extensions }];
  const r = await openDialog(options);
  return typeof r === "string" ? r : null;
}

export async function pickFiles(title: string): Promise<string[]> {
  const r = await openDialog({ title, directory: false, multiple: true });
  if (typeof r === "string") return [r];
  if (Array.isArray(r)) return r.filter((x): x is string => typeof x === "string");
  return [];
}

export async function copyText(text: string): Promise<boolean> {
  try {
    const cb = navigator.clipboard;
    if (!cb || typeof cb.writeText !== "function") return false;
    await cb.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export async function notificationsAllowed(): Promise<boolean> {
  const N = (globalThis as { Notification?: { permission: string } }).Notification;
  const perm = N?.permission;
  if (perm === "granted") return true;
  if (perm === "denied") return false;
  try {
    return (await invoke<boolean>("plugin:notification|is_permission_granted")) === true;
  } catch {
    return false;
  }
}

export async function requestNotifications(): Promise<string> {
  const N = (globalThis as { Notification?: { requestPermission(): Promise<string> } }).Notification;
  if (!N) return "denied";
  return N.requestPermission();
}

export function notifySound(): Promise<unknown> {
  return invoke("notify_sound");
}

export function guiLog(message: string): void {
  invoke("gui_log", { message }).catch(() => {});
}

export function onWindowFocus(callback: () => void): Unlisten {
  const fn = () => callback();
  window.addEventListener("focus", fn);
  return () => window.removeEventListener("focus", fn);
}

export interface DropEvent {
  type: string;
  paths?: string[];
  position?: { x: number; y: number };
}
/** Each drop on this window's web view: the dropped paths and where (enter, over and leave call nothing). */
export async function onFileDrop(callback: (paths: string[], position: { x: number; y: number }) => void): Promise<Unlisten> {
  return listen("window://drag-drop", (payload) => {
    const p = payload as DropEvent | null;
    if (!p || (p.type !== undefined && p.type !== "drop")) return;
    callback(Array.isArray(p.paths) ? p.paths : [], p.position ?? { x: 0, y: 0 });
  });
}

export function pixelRatio(): number {
  const r = window.devicePixelRatio;
  return typeof r === "number" && Number.isFinite(r) && r > 0 ? r : 1;
}

export function pastedImageFile(event: ClipboardEvent): File | null {
  const data = event.clipboardData;
  if (!data) return null;
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind === "file" && item.type.startsWith("image/")) return item.getAsFile();
  }
  const first = data.files?.[0];
  return first && first.type.startsWith("image/") ? first : null;
}

export async function clipboardImage(): Promise<{ rgba: Uint8Array; width: number; height: number } | null> {
  let rid: unknown;
  try {
    rid = await invoke("plugin:clipboard-manager|read_image");
  } catch {
    return null;
  }
  try {
    // The pixels as bytes over the raw road: as a JSON list of numbers a screen-sized image
    // took seconds to cross and to read.
    const [bytes, size] = await Promise.all([
      invokeBytes("plugin:image|rgba", { rid }),
      invoke<{ width: number; height: number }>("plugin:image|size", { rid }),
    ]);
    if (!size || !(size.width > 0) || !(size.height > 0) || bytes.length === 0) return null;
    return { rgba: bytes, width: size.width, height: size.height };
  } catch {
    return null;
  } finally {
    invoke("plugin:resources|close", { rid }).catch(() => {});
  }
}

export const errorText = rejectionText;

/** True when the backend does not know the command at all (a part this version lacks). */
export function unknownCommand(err: unknown, cmd: string): boolean {
  return errorText(err) === `Command ${cmd} not found`;
}

/** The leading snake_case code of an error text ("invalid_url: …" → "invalid_url"). */
export function errorCode(err: unknown): string | null {
  const m = /^([a-z_]+):/.exec(errorText(err));
  return m ? m[1] : null;
}

/** Preferences: a failed read gives the fallback, a failed write is ignored. */
export async function prefGet<T>(key: string, fallback: T, accept: (v: unknown) => v is T): Promise<T> {
  try {
    const v = await invoke("prefs_get", { key });
    return accept(v) ? v : fallback;
  } catch {
    return fallback;
  }
}
export function prefSet(key: string, value: unknown): Promise<void> {
  return invoke("prefs_set", { key, value }).then(
    () => undefined,
    () => undefined,
  );
}

/** Opens a web address in the user's browser. */
export function openUrl(url: string): Promise<unknown> {
  return invoke("norvane_open_url", { url });
}

// The page's watch of a project tree is shared: the first holder of a root starts it,
// the last one to let go stops it.
const projectWatches = new Map<string, number>();
export function holdProjectWatch(root: string): () => void {
  const n = projectWatches.get(root) ?? 0;
  projectWatches.set(root, n + 1);
  if (n === 0) invoke("project_watch", { root }).catch(() => {});
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    const left = (projectWatches.get(root) ?? 1) - 1;
    if (left > 0) projectWatches.set(root, left);
    else {
      projectWatches.delete(root);
      invoke("project_unwatch", { root }).catch(() => {});
    }
  };
}

// Names other parts of the page use for the same wrappers.
export const invokeCommand = invoke;
export const listenEvent = listenWindow;
export { listen, deliver };
export const clipboard_write = copyText;
