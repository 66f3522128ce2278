// The keyboard shortcuts, as a table from a key press to an action.
import type { Mode } from "./store";
import { MODES } from "./layout";

export type ShortcutAction =
  | { kind: "palette" }
  | { kind: "search" }
  | { kind: "mode"; mode: Mode }
  | { kind: "toggle"; panel: "sidebar" | "terminal" | "planejamento" }
  | { kind: "focus" }
  | { kind: "escapeFocus" }
  | { kind: "escapeScreen" };

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  isComposing?: boolean;
  defaultPrevented?: boolean;
}

export interface ShortcutContext {
  hasProject: boolean;
  screen: "project" | "settings" | "painel";
  focusMode: boolean;
  inTerminal: boolean;
  /** A dialog or menu is open (the palette included). */
  overlayOpen: boolean;
  /** The editor's own search is open. */
  editorSearchOpen: boolean;
}

const DIGIT = /^(?:Digit|Numpad)([1-5])$/;

/** The action of a key press, or null when it is not a shortcut here and now. */
export function shortcutAction(e: KeyLike, ctx: ShortcutContext): ShortcutAction | null {
  if (e.isComposing || e.defaultPrevented || ctx.inTerminal) return null;
  const ctrl = e.ctrlKey || e.metaKey;
  if (!ctrl) {
    if (e.key !== "Escape" || e.altKey || e.shiftKey) return null;
    if (ctx.overlayOpen) return null;
    if (ctx.focusMode && ctx.screen === "project" && !ctx.editorSearchOpen) return { kind: "escapeFocus" };
    if (ctx.screen !== "project") return { kind: "escapeScreen" };
    return null;
  }
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (key === "k" && !e.altKey && !e.shiftKey) return { kind: "palette" };
  if (key === "f" && e.shiftKey && !e.altKey) return ctx.hasProject ? { kind: "search" } : null;
  if (e.altKey) return null;
  const digit = DIGIT.exec(e.code ?? "")?.[1] ?? (/^[1-5]$/.test(e.key) ? e.key : null);
  if (digit && !e.shiftKey) return ctx.hasProject ? { kind: "mode", mode: MODES[Number(digit) - 1] } : null;
  if (e.shiftKey) return null;
  if (key === "b") return { kind: "toggle", panel: "sidebar" };
  if (key === "j") return { kind: "toggle", panel: "terminal" };
  if (key === "l") return { kind: "toggle", panel: "planejamento" };
  if (key === ".") return ctx.screen === "project" ? { kind: "focus" } : null;
  return null;
}
