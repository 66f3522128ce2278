import { describe, expect, it } from "vitest";
import { agoText, costText, durationText, recentGroups, timeText, type OpenInTabs } from "./recents";
import type { SessionRow } from "./session";

let nextId = 1;
const row = (over: Partial<SessionRow>): SessionRow => ({
  id: nextId++,
  projectPath: "/p",
  command: "chat",
  sessionId: "e" + nextId,
  model: null,
  startedAt: 1000,
  endedAt: 1100,
  costUsd: null,
  tokens: {},
  engine: "claude",
  worktreePath: null,
  title: null,
  conversationId: null,
  ...over,
});
const none: OpenInTabs = { conversations: new Set(), engineSessions: new Set() };

describe("recentGroups", () => {
  it("joins the sessions of one conversation, newest row first, and titles it", () => {
    const rows = [
      row({ id: 1, conversationId: "c", startedAt: 100, command: "planning", title: null }),
      row({ id: 2, conversationId: "c", startedAt: 300, title: null, command: "chat" }),
      row({ id: 3, conversationId: "c", startedAt: 200, title: "Frete grátis" }),
      row({ id: 4, startedAt: 250, command: "init" }),
    ];
    const groups = recentGroups(rows, none);
    expect(groups.map((g) => [g.key, g.rows.map((r) => r.id), g.title, g.titled])).toEqual([
      ["c:c", [2, 3, 1], "Frete grátis", true],
      ["r:4", [4], "Descrever o projeto", false],
    ]);
    expect(groups[0].latest.id).toBe(2);
    expect(groups[0].command).toBe("planning");
  });

  it.each([
    ["the newest titled row gives the title", [row({ title: "velho", startedAt: 1 }), row({ title: "novo", startedAt: 2 })], "novo"],
    ["without titles, the oldest row's intent", [row({ command: "ai-context", startedAt: 1 }), row({ command: "chat", startedAt: 2 })], "Atualizar o guia da IA"],
    ["an unknown command shows as a command", [row({ command: "review" })], "/review"],
    ["a command written with its slash", [row({ command: "/planning" })], "Planejar uma funcionalidade"],
    ["a blank title does not count", [row({ title: "  ", command: "init" })], "Descrever o projeto"],
  ])("%s", (_n, rows, title) => {
    const same = rows.map((r) => ({ ...r, conversationId: "x" }));
    expect(recentGroups(same, none)[0].title).toBe(title);
  });

  it.each([
    ["its conversation is open in a tab", { conversations: new Set(["c"]), engineSessions: new Set<string>() }, 0],
    ["one of its engine sessions is open in a tab", { conversations: new Set<string>(), engineSessions: new Set(["old"]) }, 0],
    ["nothing of it is open", none, 1],
  ])("a group is left out when %s", (_n, open, count) => {
    const rows = [row({ conversationId: "c", sessionId: "old", startedAt: 1 }), row({ conversationId: "c", sessionId: "new", startedAt: 2 })];
    expect(recentGroups(rows, open)).toHaveLength(count);
  });

  it("a conversation without any engine session cannot be resumed and is left out", () => {
    expect(recentGroups([row({ sessionId: null }), row({ conversationId: "c", sessionId: null }), row({ conversationId: "c", sessionId: "" })], none)).toEqual([]);
  });

  it("keeps the five newest groups, newest first", () => {
    const rows = Array.from({ length: 7 }, (_, i) => row({ conversationId: "c" + i, startedAt: i * 10 }));
    expect(recentGroups(rows, none).map((g) => g.conversationId)).toEqual(["c6", "c5", "c4", "c3", "c2"]);
  });
});

describe("texts of a recent conversation", () => {
  it.each([
    [0, "0s"],
    [59, "59s"],
    [60, "1m 0s"],
    [125, "2m 5s"],
    [3599, "59m 59s"],
    [3600, "1h 0m"],
    [7322, "2h 2m"],
  ])("%i seconds last %s", (s, text) => {
    expect(durationText(s)).toBe(text);
  });

  const H = 3600;
  const D = 86400;
  it.each([
    [0, "agora"],
    [59, "agora"],
    [60, "há 1 min"],
    [H - 1, "há 59 min"],
    [H, "há 1 h"],
    [D - 1, "há 23 h"],
    [D, "há 1 d"],
    [29 * D, "há 29 d"],
    [30 * D, "há 1 meses"],
    [364 * D, "há 12 meses"],
    [365 * D, "há 1 anos"],
    [800 * D, "há 2 anos"],
    [-50, "agora"],
  ])("%i seconds ago reads %s", (d, text) => {
    expect(agoText(1_000_000 - d, 1_000_000)).toBe(text);
  });

  it("a session without end shows how long ago it began", () => {
    expect(timeText(row({ startedAt: 1000, endedAt: null }), 1000 + 2 * H)).toBe("em andamento · há 2 h");
    expect(timeText(row({ startedAt: 1000, endedAt: 1090 }), 99999)).toBe("1m 30s");
  });

  it.each([
    ["sums the costs in the Brazilian format", [0.5, 0.255, null], "US$ 0,76"],
    ["groups thousands", [1234.5], "US$ 1.234,50"],
    ["a zero cost is a cost", [0], "US$ 0,00"],
    ["no cost at all", [null, null], "não informado"],
  ])("%s", (_n, costs, text) => {
    expect(costText(costs.map((c) => row({ costUsd: c as number | null })))).toBe(text);
  });
});
