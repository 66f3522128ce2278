import { describe, expect, it } from "vitest";
import {
  adjustmentTarget,
  buildAskAnswers,
  canSendAnswers,
  chooseInForm,
  discussSignal,
  emptyForm,
  groupScanStart,
  groupToolActivity,
  offersAdjustments,
  PENDING_SIGNAL,
  permissionOutcome,
  toolLinks,
  toolSummaryLine,
  toolUsesNotGranted,
  usageTokens,
  usdText,
  visibleEvents,
  type AskQuestion,
  type QuestionForm,
} from "./logic";

const use = (name: string, input_summary = "") => ({ type: "tool.use", name, input_summary });
const auto = (tool: string, input_summary = "") => ({ type: "permission.auto", tool, input_summary });

describe("groupToolActivity", () => {
  it("groups runs of tool activity, one line per kind in first-seen order", () => {
    const events = [
      { type: "session.started" },
      use("Read"),
      use("Bash", "npm test -- --watch=false"),
      { type: "session.tasks" },
      use("Grep"),
      auto("Edit"),
      auto("Edit"),
      use("Bash", "ls"),
      { type: "message.text" },
      use("mcp__x"),
      { type: "session.result" },
      auto("Bash", "rm x"),
    ];
    const g = groupToolActivity(events, "npm test");
    expect(g.map((x) => [x.start, x.indices, x.lines.map((l) => [l.kind, l.count, l.indices])])).toEqual([
      [
        1,
        [1, 2, 4, 5, 6, 7],
        [
          ["read", 2, [1, 4]],
          ["tests", 1, [2]],
          ["edit", 2, [5, 6]],
          ["commands", 1, [7]],
        ],
      ],
      [9, [9], [["tools", 1, [9]]]],
      [11, [11], [["commands", 1, [11]]]],
    ]);
  });

  it("grouping from a scan start sees the cut group whole and keeps log indices", () => {
    const events = [use("Read"), { type: "message.text" }, use("Read"), { type: "session.turn" }, auto("Edit"), use("Glob"), { type: "message.text" }, use("Bash", "ls")];
    const whole = groupToolActivity(events, null);
    for (const i of [3, 4, 5]) {
      const from = groupScanStart(events, i);
      expect(from).toBe(2);
      expect(groupToolActivity(events, null, from)).toEqual(whole.slice(1));
    }
    expect(groupScanStart(events, 7)).toBe(7);
    expect(groupScanStart(events, 0)).toBe(0);
    expect(groupScanStart([use("Read"), use("Read")], 1)).toBe(0);
  });

  it("a line with both kinds of event counts only the tool uses", () => {
    const g = groupToolActivity([auto("Read"), use("Read"), auto("Glob")], null);
    expect(g[0].lines).toEqual([{ kind: "read", count: 1, indices: [0, 1, 2] }]);
  });
});

const single: AskQuestion = {
  question: "Qual banco?",
  options: [{ label: "SQLite" }, { label: "Postgres" }, { label: "Ajustar o esquema" }],
};
const multi: AskQuestion = { ...single, question: "Quais telas?", multiSelect: true };
const free: AskQuestion = { question: "Algo mais?" };
const form = (f: Partial<QuestionForm>): QuestionForm => ({ ...emptyForm(), ...f });

describe("question forms", () => {
  it.each<[string, AskQuestion[], Partial<QuestionForm>[], boolean, unknown]>([
    ["free text trimmed", [free], [{ text: "  sim  " }], true, [{ questionIndex: 0, selected: [], text: "sim" }]],
    ["single other", [single], [{ other: true, otherText: " MySQL " }], true, [{ questionIndex: 0, selected: ["MySQL"] }]],
    [
      "multi in option order with adjust text and other last",
      [multi],
      [{ selected: ["Ajustar o esquema", "SQLite"], adjustText: { "Ajustar o esquema": " mais índices " }, other: true, otherText: " x " }],
      true,
      [{ questionIndex: 0, selected: ["SQLite", "Ajustar o esquema: mais índices", "x"] }],
    ],
  ])("%s", (_n, qs, fs, allowed, want) => {
    expect(canSendAnswers(qs, fs.map(form), allowed)).toBe(true);
    expect(buildAskAnswers(qs, fs.map(form), allowed)).toEqual(want);
  });

  it.each<[string, AskQuestion[], Partial<QuestionForm>[]]>([
    ["blank free text", [free], [{ text: "   " }]],
    ["nothing chosen", [single], [{}]],
    ["multi with other and an adjust option without its text", [multi], [{ other: true, otherText: "x", selected: ["Ajustar o esquema"] }]],
    ["other chosen but blank", [single], [{ other: true, otherText: " " }]],
  ])("cannot send: %s", (_n, qs, fs) => expect(canSendAnswers(qs, fs.map(form), true)).toBe(false));

  it("discussing one question and leaving another unanswered sends the two signals", () => {
    const qs = [single, { ...single, question: "Qual cache?" }, free];
    const fs = [form({ discuss: true }), form({}), form({ text: "ok" })];
    expect(canSendAnswers(qs, fs, true)).toBe(true);
    expect(canSendAnswers(qs, fs, false)).toBe(false);
    expect(buildAskAnswers(qs, fs, true)).toEqual([
      { questionIndex: 0, selected: [discussSignal(["Qual banco?", "Qual cache?"])] },
      { questionIndex: 1, selected: [PENDING_SIGNAL] },
      { questionIndex: 2, selected: [], text: "ok" },
    ]);
    expect(discussSignal(["a", "b"])).toContain('perguntas pendentes: "a"; "b". Responda');
  });

  it("choosing follows single and multiple choice rules", () => {
    let f = chooseInForm(single, form({ discuss: true }), { option: "SQLite" });
    expect([f.selected, f.discuss]).toEqual([["SQLite"], false]);
    f = chooseInForm(single, f, { other: true });
    expect([f.selected, f.other]).toEqual([[], true]);
    let m = chooseInForm(multi, form({ selected: ["SQLite"] }), { option: "Postgres" });
    m = chooseInForm(multi, m, { option: "SQLite" });
    expect(m.selected).toEqual(["Postgres"]);
    m = chooseInForm(multi, { ...m, other: true }, { discuss: true });
    expect([m.selected, m.other, m.discuss]).toEqual([[], false, true]);
  });
});

describe("log lines", () => {
  it("hides removed and returned messages but keeps the rest in order", () => {
    const events = [
      { type: "session.started" },
      { type: "user.message", messageId: "a", text: "1" },
      { type: "user.message", messageId: "b", text: "2" },
      { type: "user.message", messageId: "c", text: "3" },
      { type: "user.message", text: "first, without id" },
      { type: "user.message", messageId: "d", text: "4" },
    ];
    const messages = { a: { state: "removed", text: "1" }, b: { state: "returned", text: "2" }, c: { state: "queued", text: "3" } };
    expect(visibleEvents(events, messages).map((e) => e.text ?? e.type)).toEqual(["session.started", "3", "first, without id", "4"]);
  });

  it.each<[string, string]>([
    ["src/a.ts\nsecond line", "src/a.ts"],
    ["x".repeat(120), "x".repeat(120)],
    ["x".repeat(121), "x".repeat(117) + "…"],
    ["ç".repeat(130), "ç".repeat(117) + "…"],
    ["", ""],
  ])("tool summary line of %j", (summary, want) => expect(toolSummaryLine(summary)).toBe(want));

  it("adds every token count of the usage and writes the cost in the Brazilian money format", () => {
    expect(usageTokens({ input_tokens: 1000, output_tokens: 200, cache_read_input_tokens: 30, cache_creation_input_tokens: 4 })).toBe(1234);
    expect(usageTokens({ input_tokens: 5, output_tokens: null })).toBe(5);
    expect(usageTokens(undefined)).toBe(0);
    expect([usdText(0.305), usdText(2), usdText(1234.5), usdText(null), usdText(undefined), usdText(Infinity)]).toEqual([
      "US$ 0,31",
      "US$ 2,00",
      "US$ 1.234,50",
      null,
      null,
      null,
    ]);
  });
});

describe("adjustments", () => {
  it.each<[string, string, boolean]>([
    ["numbered item with a dot", "Plano:\n1. Criar a tabela\n2. Ajustar o cálculo", true],
    ["parenthesis and leading blanks", "  3) posso AJUSTAR depois", true],
    ["not numbered", "- ajustar o frete", false],
    ["no blank after the number", "1.ajustar", false],
    ["inside a fenced block", "```\n1. ajustar\n```", false],
    ["after a closed fence", "```js\nx\n  ```\n2. Ajustes finais", true],
    ["numbered without the word", "1. Criar\n2. Testar", false],
  ])("%s", (_n, text, want) => expect(offersAdjustments(text)).toBe(want));

  const reply = (text: string) => ({ type: "message.text", text });
  const offer = reply("1. Ajustar o layout");
  it.each<[string, { type: string; [k: string]: unknown }[], number]>([
    ["the latest reply offers them", [offer, use("Read"), { type: "session.turn" }], 0],
    ["a later reply without the offer", [offer, reply("pronto")], -1],
    ["a question after the reply", [offer, { type: "ask.user" }], -1],
    ["a message of the user after it", [offer, { type: "user.message", text: "ok" }], -1],
    ["only the latest reply counts", [reply("1. ajuste"), { type: "user.message" }, offer], 2],
    ["empty log", [], -1],
  ])("%s", (_n, events, want) => expect(adjustmentTarget(events)).toBe(want));
});

describe("tool uses whose permission was not granted", () => {
  // What claude's stream gives for a write outside the project: the use, then its request.
  const write = use("Write", "/tmp/notas.md");
  const request = { type: "permission.request", request_id: "p1", tool: "Write", input_summary: "/tmp/notas.md" };
  const waiting = { type: "session.waiting", request_id: "p1", pending: true };
  const read = use("Read", "/p/a.ts");
  const events = [{ type: "message.text", text: "vou anotar" }, read, write, request, waiting];
  it.each<[string, Set<unknown>, Record<string, string>, unknown[], unknown[]?]>([
    ["a request still open holds its use back", new Set(["p1"]), {}, [write]],
    ["a refused request holds its use back", new Set(), { p1: "deny" }, [write]],
    ["an allowed request lets its use count", new Set(), { p1: "allow" }, []],
    ["an answer given elsewhere counts as granted", new Set(), {}, [], [{ type: "session.waiting", request_id: "p1", pending: false }]],
    ["a request the turn ended before an answer holds its use back", new Set(), {}, [write], [{ type: "session.result", cancelled: true }]],
  ])("%s", (_n, open, decisions, held, after: unknown[] = []) => {
    const log = [...events, ...(after as typeof events)];
    const out = toolUsesNotGranted(log, open, decisions);
    expect([...out]).toEqual(held);
    const shown = visibleEvents(events, {}, out);
    expect(groupToolActivity(shown, null).flatMap((g) => g.lines.map((l) => [l.kind, l.count]))).toEqual(
      held.length ? [["read", 1]] : [["read", 1], ["edit", 1]],
    );
  });

  it("two uses of one tool are matched with their own requests", () => {
    const a = use("Write", "/tmp/a"), b = use("Write", "/tmp/b");
    const reqA = { type: "permission.request", request_id: "a", tool: "Write", input_summary: "/tmp/a" };
    const reqB = { type: "permission.request", request_id: "b", tool: "Write", input_summary: "/tmp/b" };
    expect([...toolUsesNotGranted([a, b, reqA, reqB], new Set(["b"]), { a: "allow" })]).toEqual([b]);
  });
});

describe("what later events say of tool lines and cards", () => {
  // The shapes the core gives for claude's stream: a Task line, its sub-agent's Read, a
  // failed Read of the assistant's own.
  const task = { type: "tool.use", name: "Task", input_summary: "Ler o README", tool_use_id: "t1" };
  const subRead = { type: "tool.use", name: "Read", input_summary: "/p/README.md", tool_use_id: "t2", parent_tool_use_id: "t1" };
  const missing = { type: "tool.use", name: "Read", input_summary: "/p/nao-existe.md", tool_use_id: "t3" };
  const events = [task, subRead, missing, { type: "tool.failed", tool_use_id: "t3" }, { type: "message.text", text: "pronto" }];

  it("a sub-agent's tools are its line's activity, not lines of their own", () => {
    expect(groupToolActivity(events, null).flatMap((g) => g.lines.map((l) => [l.kind, l.count]))).toEqual([["tools", 1], ["read", 1]]);
    const links = toolLinks(events);
    expect(links.subAgent.get("t1")).toEqual([subRead]);
    expect([...links.failed]).toEqual(["t3"]);
  });

  it.each<[string, string | undefined, unknown[], string]>([
    ["allowed", "allow", [], "chat.perm.answered.allow"],
    ["refused", "deny", [], "chat.perm.answered.deny"],
    ["answered where this page did not see the choice", undefined, [{ type: "session.waiting", request_id: "p1", pending: false }], "chat.perm.answered"],
    ["the turn ended before an answer", undefined, [{ type: "session.waiting", request_id: "p1", pending: true }], "chat.perm.cancelled"],
  ])("a permission card no longer open: %s", (_n, decision, log, key) => {
    expect(permissionOutcome("p1", decision, toolLinks(log as never[]).answered)).toBe(key);
  });
});
