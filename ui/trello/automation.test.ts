import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../frame/api", async () => (await import("../testing/bridge")).apiMock);

import { backend } from "../testing/bridge";
import { getState, reset, setSlice } from "../frame/store";
import { addRule, applyAutomationEvent, dismissAutomationWarning, loadFlow, removeRule, retryAutomationMove, rulesOf, type Warning } from "./automation";

const P = "/home/ana/loja";
const warnings = () => getState().trelloAutomation.warnings as Warning[];

beforeEach(() => {
  reset();
  backend.reset();
  setSlice("project", { current: { path: P, hasGit: true } });
});

describe("stored rules", () => {
  it.each([
    ["valid rules in stored order", { rules: [{ command: "run", moment: "started", listId: "l1" }, { command: "chat", moment: "failed", listId: "l2", extra: 1 }] },
      [{ command: "run", moment: "started", listId: "l1" }, { command: "chat", moment: "failed", listId: "l2" }]],
    ["only the first rule of a pair", { rules: [{ command: "run", moment: "started", listId: "l1" }, { command: "run", moment: "started", listId: "l2" }] },
      [{ command: "run", moment: "started", listId: "l1" }]],
    ["a command outside the five dropped", { rules: [{ command: "deploy", moment: "started", listId: "l1" }, { command: "init", moment: "succeeded", listId: "l3" }] },
      [{ command: "init", moment: "succeeded", listId: "l3" }]],
    ["an empty list id dropped", { rules: [{ command: "run", moment: "failed", listId: "" }] }, []],
    ["a JSON text", JSON.stringify({ rules: [{ command: "planning", moment: "started", listId: "l1" }] }), [{ command: "planning", moment: "started", listId: "l1" }]],
    ["rules that are not a list", { rules: "x" }, []],
    ["null", null, []],
  ])("%s", (_name, stored, expected) => expect(rulesOf(stored)).toEqual(expected));

  it("adding a rule for a pair another window saved meanwhile answers false and shows the stored rules", async () => {
    await loadFlow("b1");
    backend.prefs.set("trello.flow:b1", { rules: [{ command: "run", moment: "started", listId: "outra" }] });
    expect(await addRule("b1", { command: "run", moment: "started", listId: "l1" })).toBe(false);
    expect(getState().trelloAutomation.flow).toMatchObject({ boardId: "b1", rules: [{ command: "run", moment: "started", listId: "outra" }] });
  });

  it("adds and removes rules through the stored value", async () => {
    backend.prefs.set("trello.flow:b1", { rules: [{ command: "run", moment: "started", listId: "l1" }] });
    expect(await addRule("b1", { command: "chat", moment: "succeeded", listId: "l2" })).toBe(true);
    expect(backend.prefs.get("trello.flow:b1")).toEqual({ rules: [{ command: "run", moment: "started", listId: "l1" }, { command: "chat", moment: "succeeded", listId: "l2" }] });
    expect(await removeRule("b1", "run", "started")).toBe(true);
    expect(backend.prefs.get("trello.flow:b1")).toEqual({ rules: [{ command: "chat", moment: "succeeded", listId: "l2" }] });
    expect(await addRule("b1", { command: "chat", moment: "nunca" as never, listId: "l2" })).toBe(false);
  });

  it("a failed write keeps the rules and says so", async () => {
    await loadFlow("b1");
    backend.fail("prefs_set", "io_error: disco");
    expect(await addRule("b1", { command: "run", moment: "failed", listId: "l1" })).toBe(false);
    expect(getState().trelloAutomation.flow).toMatchObject({ rules: [], error: "Não foi possível salvar as regras do quadro." });
  });

  it("rules read for a board no longer in the panel are dropped", async () => {
    let release!: (v: unknown) => void;
    backend.on("prefs_get", () => new Promise((ok) => (release = ok)));
    const first = loadFlow("b1");
    backend.handlers.delete("prefs_get");
    await loadFlow("b2");
    release({ rules: [{ command: "run", moment: "started", listId: "l1" }] });
    await first;
    expect(getState().trelloAutomation.flow).toMatchObject({ boardId: "b2", rules: [] });
  });
});

describe("automation events", () => {
  const failed = (listId: string, error?: string) => ({ project: P, kind: "move_failed", listId, listName: `Lista ${listId}`, error });

  it("ignores events of another project", () => {
    applyAutomationEvent({ ...failed("l1"), project: "/outro" });
    applyAutomationEvent({ project: "/outro", kind: "write_permission_required", listId: "l1" });
    expect(warnings()).toEqual([]);
    expect(getState().trelloAutomation.writePermissionRequired).toBe(false);
  });

  it("a failure for a list with a warning replaces it and moves it to the end", () => {
    applyAutomationEvent(failed("l1", "offline"));
    applyAutomationEvent(failed("l2", "http_502"));
    applyAutomationEvent(failed("l1"));
    expect(warnings()).toEqual([
      { project: P, listId: "l2", listName: "Lista l2", error: "http_502" },
      { project: P, listId: "l1", listName: "Lista l1", error: "other" },
    ]);
  });

  it("a missing permission drops that list's warning and asks to reconnect; a move clears both", () => {
    applyAutomationEvent(failed("l1"));
    applyAutomationEvent(failed("l2"));
    applyAutomationEvent({ project: P, kind: "write_permission_required", listId: "l1" });
    expect(warnings().map((w) => w.listId)).toEqual(["l2"]);
    expect(getState().trelloAutomation.writePermissionRequired).toBe(true);
    applyAutomationEvent({ project: P, kind: "moved", listId: "l3", listName: "Feito" });
    expect(warnings()).toEqual([]);
    expect(getState().trelloAutomation.writePermissionRequired).toBe(false);
  });

  it("a successful retry removes every warning of the project", async () => {
    applyAutomationEvent(failed("l1"));
    applyAutomationEvent(failed("l2"));
    setSlice("trelloAutomation", (a) => ({ warnings: [...(a.warnings as Warning[]), { project: "/outro", listId: "l1", listName: null, error: "other" }] }));
    expect(await retryAutomationMove(warnings()[0])).toBe(true);
    expect(backend.callsOf("trello_move_active_card")).toEqual([{ project: P, listId: "l1" }]);
    expect(warnings()).toEqual([{ project: "/outro", listId: "l1", listName: null, error: "other" }]);
  });

  it.each([
    ["write_permission_required: só leitura", ["l2"], true, null],
    ["rate_limited: calma", ["l1", "l2"], false, "rate_limited"],
  ])("a retry refused with %s", async (text, left, permission, code) => {
    applyAutomationEvent(failed("l1", "offline"));
    applyAutomationEvent(failed("l2"));
    backend.fail("trello_move_active_card", text);
    expect(await retryAutomationMove(warnings()[0])).toBe(false);
    expect(warnings().map((w) => w.listId)).toEqual(left);
    expect(getState().trelloAutomation.writePermissionRequired).toBe(permission);
    if (code) expect(warnings()[0].error).toBe(code);
  });

  it("dismissing drops the warnings of one list of the current project", () => {
    applyAutomationEvent(failed("l1"));
    applyAutomationEvent(failed("l2"));
    dismissAutomationWarning("l1");
    expect(warnings().map((w) => w.listId)).toEqual(["l2"]);
  });
});
