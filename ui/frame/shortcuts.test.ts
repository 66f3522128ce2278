import { describe, expect, it } from "vitest";
import { shortcutAction, type KeyLike, type ShortcutContext } from "./shortcuts";
import { filterEntries, moveSelection, PALETTE_LIMIT } from "./palette";
import type { PaletteEntry } from "./slots";

const ctx = (c: Partial<ShortcutContext> = {}): ShortcutContext => ({
  hasProject: true,
  screen: "project",
  focusMode: false,
  inTerminal: false,
  overlayOpen: false,
  editorSearchOpen: false,
  ...c,
});
const key = (k: Partial<KeyLike> & { key: string }): KeyLike => ({ ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...k });

describe("shortcuts", () => {
  it.each([
    ["Ctrl+K", key({ key: "k", ctrlKey: true }), ctx(), { kind: "palette" }],
    ["Cmd+K", key({ key: "k", metaKey: true }), ctx(), { kind: "palette" }],
    ["Ctrl+Shift+K", key({ key: "K", ctrlKey: true, shiftKey: true }), ctx(), null],
    ["Ctrl+Alt+K", key({ key: "k", ctrlKey: true, altKey: true }), ctx(), null],
    ["Ctrl+Shift+F", key({ key: "F", ctrlKey: true, shiftKey: true }), ctx(), { kind: "search" }],
    ["Ctrl+Shift+F without project", key({ key: "F", ctrlKey: true, shiftKey: true }), ctx({ hasProject: false }), null],
    ["Ctrl+2", key({ key: "2", code: "Digit2", ctrlKey: true }), ctx(), { kind: "mode", mode: "conversar" }],
    ["Ctrl+keypad 5", key({ key: "5", code: "Numpad5", ctrlKey: true }), ctx(), { kind: "mode", mode: "codigo" }],
    ["Ctrl+2 without project", key({ key: "2", code: "Digit2", ctrlKey: true }), ctx({ hasProject: false }), null],
    ["Ctrl+6", key({ key: "6", code: "Digit6", ctrlKey: true }), ctx(), null],
    ["Ctrl+B", key({ key: "b", ctrlKey: true }), ctx(), { kind: "toggle", panel: "sidebar" }],
    ["Ctrl+J", key({ key: "j", ctrlKey: true }), ctx({ screen: "settings" }), { kind: "toggle", panel: "terminal" }],
    ["Ctrl+L", key({ key: "l", ctrlKey: true }), ctx(), { kind: "toggle", panel: "planejamento" }],
    ["Ctrl+.", key({ key: ".", ctrlKey: true }), ctx(), { kind: "focus" }],
    ["Ctrl+. on settings", key({ key: ".", ctrlKey: true }), ctx({ screen: "settings" }), null],
    ["Escape in focus mode", key({ key: "Escape" }), ctx({ focusMode: true }), { kind: "escapeFocus" }],
    ["Escape in focus mode with the palette open", key({ key: "Escape" }), ctx({ focusMode: true, overlayOpen: true }), null],
    ["Escape in focus mode with editor search open", key({ key: "Escape" }), ctx({ focusMode: true, editorSearchOpen: true }), null],
    ["Escape on settings", key({ key: "Escape" }), ctx({ screen: "settings" }), { kind: "escapeScreen" }],
    ["Escape on painel", key({ key: "Escape" }), ctx({ screen: "painel" }), { kind: "escapeScreen" }],
    ["Escape on the workbench", key({ key: "Escape" }), ctx(), null],
    ["Shift+Escape", key({ key: "Escape", shiftKey: true }), ctx({ screen: "settings" }), null],
    ["Ctrl+K inside the terminal", key({ key: "k", ctrlKey: true }), ctx({ inTerminal: true }), null],
    ["Ctrl+K while composing", key({ key: "k", ctrlKey: true, isComposing: true }), ctx(), null],
    ["Ctrl+K already handled", key({ key: "k", ctrlKey: true, defaultPrevented: true }), ctx(), null],
    ["a plain letter", key({ key: "k" }), ctx(), null],
  ])("%s", (_n, e, c, want) => {
    expect(shortcutAction(e, c)).toEqual(want);
  });
});

describe("palette", () => {
  const entry = (label: string): PaletteEntry => ({ id: label, label, kind: "file", run: () => {} });

  it("matches labels containing the trimmed, lower-cased text; empty matches all", () => {
    const all = ["Modo Início", "src/Main.cpp", "docs/MAIN.md", "README.md"].map(entry);
    expect(filterEntries(all, "  main ").map((e) => e.label)).toEqual(["src/Main.cpp", "docs/MAIN.md"]);
    expect(filterEntries(all, "")).toHaveLength(4);
    expect(filterEntries(all, "nada")).toEqual([]);
  });

  it("lists at most 50 entries even with thousands of files", () => {
    const many = Array.from({ length: 5000 }, (_, i) => entry(`src/file${i}.ts`));
    expect(filterEntries(many, "")).toHaveLength(PALETTE_LIMIT);
    expect(filterEntries(many, "file1")).toHaveLength(PALETTE_LIMIT);
  });

  it.each([
    ["ArrowDown", 0, 3, 1],
    ["ArrowDown", 2, 3, 0],
    ["ArrowUp", 0, 3, 2],
    ["Home", 2, 3, 0],
    ["End", 0, 3, 2],
    ["ArrowDown", 0, 0, null],
    ["x", 1, 3, null],
  ])("%s from %i of %i → %s", (k, i, n, want) => {
    expect(moveSelection(k, i, n)).toBe(want);
  });
});
