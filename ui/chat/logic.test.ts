import { describe, expect, it } from "vitest";
import {
  buildAskAnswers,
  canSendAnswers,
  chooseInForm,
  discussSignal,
  emptyForm,
  groupToolActivity,
  PENDING_SIGNAL,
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
