import { describe, expect, it } from "vitest";
import { invoke } from "../frame/api";
import { answerProblems, backend, malformed, shapeProblem } from "./bridge";

describe("the page test bridge keeps to the real answers", () => {
  it.each([
    // The page once read these keys of a created card; the handler never sent them.
    ["trello_create_card", { card: { id: "c9", name: "Login", url: "u", idList: "l1" }, checklist: "none" }, "trello_create_card.card.id"],
    ["trello_status", { connected: "sim" }, "trello_status.connected: string"],
    ["trello_boards", { id: "b1" }, "trello_boards: object"],
  ])("refuses a %s answer the handler never gives", (cmd, answer, where) => {
    expect(() => backend.on(cmd, answer as object)).toThrow(where);
  });

  it.each([
    ["trello_create_card", { card: { cardId: "c9", name: "Login", boardId: "b1", url: "u", listId: "l1" }, checklist: "failed", checklistError: "http_500" }],
    ["trello_status", { connected: true, hasApiKey: true, apiKeyMasked: null }],
    ["trello_boards", []],
    ["a_command_nobody_recorded", { anything: 1 }],
  ])("takes a %s answer in the real shape, or one of a command not recorded", (cmd, answer) => {
    expect(() => backend.on(cmd, answer as object)).not.toThrow();
  });

  it("checks what an answering function gives when it is called", async () => {
    backend.on("trello_status", () => ({ connected: 1 }));
    await expect(async () => backend.handlers.get("trello_status")!({})).rejects.toThrow("trello_status.connected: number");
    // The page may swallow the failed call: the problem is also kept for the test's end.
    expect(answerProblems.splice(0)).toEqual([expect.stringContaining("trello_status.connected: number")]);
    expect(shapeProblem([{ a: 1 }], [{ a: 2, b: "x" }])).toBeNull();
  });

  it("holds a test's own stand-in bridge to the recording, except an answer damaged on purpose", async () => {
    let answer: unknown = { connected: "sim" };
    window.__norvane_bridge = { invoke: async () => answer };
    try {
      await invoke("trello_status");
      expect(answerProblems.splice(0)).toEqual([expect.stringContaining("trello_status.connected: string")]);
      answer = malformed({ connected: "sim" });
      await invoke("trello_status");
      answer = { connected: true };
      await invoke("trello_status");
      expect(answerProblems).toEqual([]);
    } finally {
      delete window.__norvane_bridge;
    }
  });
});
