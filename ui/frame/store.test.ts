import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { getState, holdingViews, initialState, reset, setSlice, setState, subscribe, useAppState } from "./store";

beforeEach(() => reset());

describe("store defaults", () => {
  it.each([
    ["screen", (s: ReturnType<typeof getState>) => s.screen, "project"],
    ["ui.mode", (s: ReturnType<typeof getState>) => s.ui.mode, "codigo"],
    ["ui.sidebarTab", (s: ReturnType<typeof getState>) => s.ui.sidebarTab, "files"],
    ["ui.hideToolCommands", (s: ReturnType<typeof getState>) => s.ui.hideToolCommands, true],
    ["ui.gitSections", (s: ReturnType<typeof getState>) => s.ui.gitSections, { staged: true, changes: true, graph: true, worktrees: true }],
    ["models.cursor.status", (s: ReturnType<typeof getState>) => s.models.cursor.status, "loading"],
    ["git.diffLayout", (s: ReturnType<typeof getState>) => s.git.diffLayout, "side-by-side"],
    ["painel.filters", (s: ReturnType<typeof getState>) => s.painel.filters, { period: "30d", project: null, boardId: "all", currency: "USD" }],
    ["trello.sheet.status", (s: ReturnType<typeof getState>) => s.trello.sheet.status, "idle"],
    ["terminal.nextId", (s: ReturnType<typeof getState>) => s.terminal.nextId, 1],
    ["core", (s: ReturnType<typeof getState>) => s.core, { ready: false, harnessRoot: null, harnessVersion: null, down: null, errors: [] }],
  ])("%s", (_name, pick, want) => {
    expect(pick(getState())).toEqual(want);
  });

  it("has one tab, active, with a tab-<n> id", () => {
    const { tabs } = getState();
    expect(tabs.items).toHaveLength(1);
    expect(tabs.activeId).toBe(tabs.items[0].id);
    expect(tabs.items[0].id).toMatch(/^tab-\d+$/);
  });

  it("builds fresh sets and objects each time", () => {
    const a = initialState();
    const b = initialState();
    expect(a.editor.dirty).not.toBe(b.editor.dirty);
    expect(a.files.expanded).not.toBe(b.files.expanded);
    expect(a.ui).not.toBe(b.ui);
  });
});

describe("store operations", () => {
  it("setSlice changes one field and keeps every other identity", () => {
    const before = getState();
    setSlice("ui", { mode: "revisar" });
    const after = getState();
    expect(after).not.toBe(before);
    expect(after.ui).not.toBe(before.ui);
    expect(after.ui.mode).toBe("revisar");
    const { mode: _a, ...restBefore } = before.ui;
    const { mode: _b, ...restAfter } = after.ui;
    for (const k of Object.keys(restBefore)) {
      expect((restAfter as Record<string, unknown>)[k]).toBe((restBefore as Record<string, unknown>)[k]);
    }
    for (const k of Object.keys(before) as (keyof typeof before)[]) {
      if (k !== "ui") expect(after[k]).toBe(before[k]);
    }
  });

  it("setSlice and setState accept a function of the current value", () => {
    setSlice("history", (h) => ({ version: h.version + 1 }));
    setSlice("history", (h) => ({ version: h.version + 1 }));
    expect(getState().history.version).toBe(2);
    setState((s) => ({ screen: s.screen === "project" ? "settings" : "project" }));
    expect(getState().screen).toBe("settings");
  });

  it("setState merges at the top level only", () => {
    const ui = getState().ui;
    setState({ screen: "painel" });
    expect(getState().screen).toBe("painel");
    expect(getState().ui).toBe(ui);
  });

  it("calls listeners in order on every change, even an empty one", () => {
    const calls: string[] = [];
    subscribe(() => calls.push("a"));
    subscribe(() => calls.push("b"));
    setState({});
    setSlice("core", {});
    reset();
    expect(calls).toEqual(["a", "b", "a", "b", "a", "b"]);
  });

  it("a listener added while notifying is called from the next change; a removed one never again", () => {
    const late = vi.fn();
    let added = false;
    const first = vi.fn(() => {
      if (!added) {
        added = true;
        subscribe(late);
      }
    });
    const stop = subscribe(first);
    setState({});
    expect(late).not.toHaveBeenCalled();
    setState({});
    expect(late).toHaveBeenCalledTimes(1);
    stop();
    setState({});
    expect(first).toHaveBeenCalledTimes(2);
  });

  it("reset brings screen back and gives the first tab a new id", () => {
    const oldTab = getState().tabs.activeId;
    setState({ screen: "settings" });
    setSlice("terminal", { nextId: 9 });
    reset();
    expect(getState().screen).toBe("project");
    expect(getState().terminal.nextId).toBe(1);
    expect(getState().tabs.activeId).not.toBe(oldTab);
    expect(getState().tabs.items[0].id).toBe(getState().tabs.activeId);
  });

  it("keeps nothing in browser storage", () => {
    localStorage.clear();
    sessionStorage.clear();
    setSlice("ui", { mode: "construir", technicalDetails: true });
    reset();
    expect(localStorage.length + sessionStorage.length).toBe(0);
  });
});

describe("views and a batch of changes", () => {
  // A view's selector counts its runs; the store hook runs it once more on each render.
  function watch() {
    const seen: number[] = [];
    let runs = 0;
    const { result } = renderHook(() =>
      useAppState((s) => {
        runs++;
        return s.history.version;
      }),
    );
    const heard = subscribe(() => seen.push(getState().history.version));
    return { result, seen, runs: () => runs, stop: heard };
  }
  const bump = () => setSlice("history", (h) => ({ version: h.version + 1 }));

  it("runs no selector until the batch ends, draws its outcome once, and tells listeners of every change", () => {
    const w = watch();
    const before = w.runs();
    act(() =>
      holdingViews(() => {
        for (let i = 0; i < 5; i++) bump();
        expect(w.runs()).toBe(before);
      }),
    );
    expect(w.result.current).toBe(5);
    const held = w.runs() - before;
    expect(w.seen).toEqual([1, 2, 3, 4, 5]);
    // The same five changes outside a batch run the selector after each of them.
    const start = w.runs();
    act(() => {
      for (let i = 0; i < 5; i++) bump();
    });
    expect(w.result.current).toBe(10);
    expect(w.runs() - start).toBeGreaterThanOrEqual(held + 4);
    w.stop();
  });

  it("tells the views at the outermost end, also when the batch throws", () => {
    const w = watch();
    const before = w.runs();
    act(() => {
      expect(() =>
        holdingViews(() => {
          holdingViews(bump);
          expect(w.runs()).toBe(before);
          throw new Error("falhou");
        }),
      ).toThrow("falhou");
    });
    expect(w.result.current).toBe(1);
    // Nothing is held after it: a change outside a batch reaches the view at once.
    act(bump);
    expect(w.result.current).toBe(2);
    w.stop();
  });
});
