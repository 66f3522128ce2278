import { describe, expect, it } from "vitest";
import { activityList, cleanLogLine, liveActivityLine } from "./runActivity";
import { estimateRun, forecastMinutes, minutesText, costText, type EstimateSample } from "./runEstimate";
import { parsePhasesDocument, phasesFrom } from "./phasesDocument";
import {
  FailedGateMemory, commitSeconds, durationText, elapsedClock, failedPhaseOf, freshRun, helpRequestText, isRunCommit, reduceRun,
  gateNumberOf, logOfPhase, logPhaseNumbers, phaseLogLine, panelFactsOf, resumePhaseOf, retryPhaseOf, retryReasons, runNameOf, runTimes, runViewOf,
  tokensText, type RunEvent, type PhaseRow,
} from "./runState";

describe("parsePhasesDocument", () => {
  it("counts the tasks of a phase closed by another heading", () => {
    const doc = "# Plano\r\n## Phase 2: Login \r\n- [ ] formulário\r\n* [x] sessão\r\n## Notas\r\n- [ ] não conta\r\n";
    expect(parsePhasesDocument(doc)).toEqual([{ num: 2, title: "Login", tasks: 2 }]);
  });

  it.each<[string, string, { num: number; title: string; tasks: number }[]]>([
    ["several phases", "## Phase 1: A\n- [ ] a\n## Phase 2:B\n- [X] b\n- [ ] c", [{ num: 1, title: "A", tasks: 1 }, { num: 2, title: "B", tasks: 2 }]],
    ["a heading without a number is not a phase", "## Phase x: A\n- [ ] a", []],
    ["a task line needs the box and a blank", "## Phase 1: A\n- [ ]a\n- item\n-  [ ] ok", [{ num: 1, title: "A", tasks: 1 }]],
    ["### does not close a phase", "## Phase 1: A\n### detalhe\n- [ ] a", [{ num: 1, title: "A", tasks: 1 }]],
    ["an empty document", "", []],
  ])("%s", (_n, text, phases) => {
    expect(parsePhasesDocument(text)).toEqual(phases);
  });

  it("counts the phases from the start phase on", () => {
    const phases = parsePhasesDocument("## Phase 1: a\n## Phase 2: b\n## Phase 3: c");
    expect([phasesFrom(phases, ""), phasesFrom(phases, "2"), phasesFrom(phases, "0"), phasesFrom(phases, "x")]).toEqual([3, 2, 3, 3]);
  });
});

describe("liveActivityLine", () => {
  it.each<[string, string | null]>([
    ["Read: src/app.ts", "Leu app.ts"],
    ["Read: README", null],
    ["[12:05:09]  [fase 2] Write \"src/novo.ts\"", "Criou novo.ts"],
    ["[FASE 3] Edit: C:\\proj\\main.c", "Editou main.c"],
    ["MultiEdit lib/x.py", "Editou x.py"],
    ["\u001b[32mNotebookEdit: n/a.ipynb\u001b[0m", "Editou a.ipynb"],
    ["lendo o projeto (Grep)", "Leu arquivos do projeto"],
    ["lendo o projeto (Bash)", null],
    ["[2/5] Phase 2:  Login ", "Começou a fase 2: Login"],
    ["task 3 em execucao", "Começou a tarefa 3"],
    ["task 3 concluida", "Concluiu a tarefa 3"],
    ["Gate 2 — rodando a suite (npm test)", "Rodando os testes do projeto"],
    ["Gate 2 — suite verde em 3s", "Os testes passaram"],
    ["Gate 2 vermelho: 2 falhas", "Os testes falharam; a IA vai tentar corrigir"],
    ["Commit criado: abc123: (phase-4) feat: login", "Salvou uma versão da fase 4"],
    ["[fase 1]   ", null],
    ["qualquer outra coisa", null],
  ])("%j", (line, sentence) => {
    expect(liveActivityLine(line)).toBe(sentence);
  });

  it("drops consecutive repeats and lines without a sentence", () => {
    expect(activityList(["Read: a.ts", "Read: a.ts", "ruído", "Read: b.ts", "Read: a.ts"])).toEqual(["Leu a.ts", "Leu b.ts", "Leu a.ts"]);
  });

  it("removes terminal controls", () => {
    expect(cleanLogLine("\u001b[1;31mErro\u001b[0m\r\u001b(B\u001b=\u009b2Kfim")).toBe("Errofim");
  });
});

const sample = (i: number, minutes: number, cost: number, done = 1, status = "finished"): EstimateSample => ({
  runId: `r${i}`, status, startedAt: i * 10_000, endedAt: i * 10_000 + minutes * 60 * done, costUsd: cost * done, donePhases: done,
});

describe("estimateRun", () => {
  it("needs three finished runs", () => {
    expect(estimateRun([sample(1, 10, 1), sample(2, 10, 1)], 3)).toBeNull();
    expect(estimateRun([sample(1, 10, 1), sample(2, 10, 1), sample(3, 10, 1)], 3)).not.toBeNull();
  });

  it.each<[string, EstimateSample[], number, unknown]>([
    ["quartiles scaled by the phases", [sample(1, 4, 1), sample(2, 8, 2), sample(3, 12, 3), sample(4, 16, 4), sample(5, 20, 5)], 2,
      { minutes: { low: 15, high: 30 }, cost: { low: 4, high: 8 } }],
    ["zero cost gives time without cost", [sample(1, 10, 0), sample(2, 10, 0), sample(3, 10, 0)], 1, { minutes: { low: 10, high: 10 }, cost: null }],
    ["small values round up to the minimum", [sample(1, 1, 0.1), sample(2, 1, 0.1), sample(3, 1, 0.1)], 1, { minutes: { low: 5, high: 5 }, cost: { low: 1, high: 1 } }],
    ["runs that failed or built nothing do not count", [sample(1, 10, 1), sample(2, 10, 1), sample(3, 10, 1, 0), sample(4, 10, 1, 1, "failed")], 1, null],
    ["no phases gives none", [sample(1, 10, 1), sample(2, 10, 1), sample(3, 10, 1)], 0, null],
  ])("%s", (_n, samples, n, expected) => {
    const est = estimateRun(samples, n);
    if (expected === null) expect(est).toBeNull();
    else expect(est).toMatchObject(expected as object);
  });

  it("uses the ten newest runs only", () => {
    const old = [1, 2, 3, 4, 5].map((i) => sample(i, 100, 1));
    const recent = [6, 7, 8, 9, 10, 11, 12, 13, 14, 15].map((i) => sample(i, 10, 1));
    expect(estimateRun([...old, ...recent], 1)?.minutes).toEqual({ low: 10, high: 10 });
  });

  it.each([[7, 2, 15], [1, 2, 5], [0.1, 1, 5]])("a median of %d min over %d phases forecasts %d min", (median, remaining, expected) => {
    const est = estimateRun([sample(1, median, 1), sample(2, median, 1), sample(3, median, 1)], 1)!;
    expect(forecastMinutes(est, remaining)).toBe(expected);
  });

  it("writes ranges and single values", () => {
    expect([minutesText(10), minutesText(10, 20), costText(2), costText(2, 4)]).toEqual(["10 min", "10 a 20 min", "~US$ 2", "~US$ 2 a 4"]);
  });
});

const ev = (type: string, more: Record<string, unknown> = {}): RunEvent => ({ type, project: "/p", ...more });
const state = (phases: Partial<PhaseRow>[], extra: Record<string, unknown> = {}) =>
  ev("run.state", { run: { meta: { status: "running", phase_total: "3", phase_cur: "2", ...extra }, phases: [], tasks: [] }, live: {}, merged: { phases, tasks: [], tokensTotal: 1234, costTotal: 0.5, waiting: false } });

describe("run reducer and view", () => {
  it("follows a run from start to failure", () => {
    let run = { ...freshRun(), starting: true };
    run = reduceRun(run, ev("run.started", { run: "r1", startedAt: "2026-01-01T00:00:00.000Z", options: { doc: ".spec/features/login/PHASES.md" } }));
    expect(run).toMatchObject({ starting: false, active: true });
    run = reduceRun(run, state([{ num: 1, status: "done" }, { num: 2, status: "failed" }]));
    run = reduceRun(run, ev("run.log", { line: "x", phase: 2 }));
    run = reduceRun(run, ev("run.finished", { status: "failed", meta: { ended: "1767225700" } }));
    const view = runViewOf(run);
    expect(view).toMatchObject({ status: "failed", total: 3, currentPhase: 2, done: 1, tokens: 1234, cost: 0.5 });
    expect(run.active).toBe(false);
    expect(resumePhaseOf(view)).toBe(2);
    expect(runTimes(run)).toEqual({ start: 1767225600, end: 1767225700 });
  });

  it.each<[string, RunEvent, Record<string, unknown>]>([
    ["blocked stops the start", ev("run.blocked", { reason: "ocupado" }), { starting: false, blocked: { reason: "ocupado" } }],
    ["a runner error while starting stops it", ev("error", { context: "runner" }), { starting: false }],
    ["another error leaves it starting", ev("error", { context: "session" }), { starting: true }],
  ])("%s", (_n, event, expected) => {
    expect(reduceRun({ ...freshRun(), starting: true }, event)).toMatchObject(expected);
  });

  it("keeps the last 5000 log lines", () => {
    let run = { ...freshRun(), log: Array.from({ length: 5000 }, (_, i) => ev("run.log", { line: String(i) })) };
    run = reduceRun(run, ev("run.log", { line: "novo" }));
    expect(run.log).toHaveLength(5000);
    expect(run.log[0].line).toBe("1");
    expect(run.log[4999].line).toBe("novo");
  });

  it.each<[string, Partial<PhaseRow>[], number]>([
    ["first phase not done", [{ num: 1, status: "done" }, { num: 2, status: "pending" }], 2],
    ["every phase done gives the last", [{ num: 1, status: "done" }, { num: 2, status: "done" }], 2],
    ["no phases gives 1", [], 1],
  ])("resume: %s", (_n, phases, n) => {
    expect(resumePhaseOf(runViewOf(reduceRun(freshRun(), state(phases))))).toBe(n);
  });

  it("resumes from the run file's phases when the merged view has none", () => {
    const st = ev("run.state", { run: { meta: {}, phases: [{ num: 4, status: "done" }, { num: 5, status: "failed" }] }, live: {}, merged: {} });
    expect(resumePhaseOf(runViewOf(reduceRun(freshRun(), st)))).toBe(5);
  });

  it("reads META from the run table, as the core sends it", () => {
    const st = ev("run.state", {
      run: { meta: { status: "waiting", phase_total: "4", phase_cur: "3", activity: "esperando", engine: "claude", cycle: "2", cycle_max: "3", gate: "G2", run: "r9" } },
      live: { phase: null, activity: "", model: "opus" },
      merged: { phases: [], tasks: [], tokensTotal: 0, costTotal: 0, waiting: true },
    });
    const run = reduceRun(freshRun(), st);
    expect(runViewOf(run)).toMatchObject({ status: "waiting", total: 4, currentPhase: 3, activity: "esperando", waiting: true });
    expect(panelFactsOf(run)).toMatchObject({ runId: "r9", engine: "claude", cycle: "2", cycleMax: "3", gate: "G2", model: "opus", phaseCur: "3" });
    // a META map at the top of the event is not where the core puts it
    expect(runViewOf(reduceRun(freshRun(), ev("run.state", { meta: { status: "failed", phase_total: "9" } }))).total).toBe(0);
  });

  it.each<[string, Partial<PhaseRow>[], number]>([
    ["the failed phase", [{ num: 1, status: "done" }, { num: 2, status: "pending" }, { num: 3, status: "failed" }], 3],
    ["else the first not done", [{ num: 1, status: "done" }, { num: 2, status: "pending" }], 2],
    ["else 1", [{ num: 1, status: "done" }, { num: 2, status: "done" }], 1],
  ])("try again from %s", (_n, phases, n) => {
    expect(retryPhaseOf(runViewOf(reduceRun(freshRun(), state(phases))))).toBe(n);
  });

  it("picks the failed phase for the summary", () => {
    const view = runViewOf(reduceRun(freshRun(), state([{ num: 1, status: "done" }, { num: 2, status: "pending" }, { num: 3, status: "failed" }])));
    expect(failedPhaseOf(view)?.num).toBe(3);
  });
});

describe("log view", () => {
  const log = [ev("run.log", { line: "a", phase: 3 }), ev("run.log", { line: "b", phase: null }), ev("run.log", { line: "c", phase: 1 }), ev("run.log", { line: "d", phase: 3 })];
  it("offers every phase known from the phases and the log, ascending", () => {
    expect(logPhaseNumbers([{ num: 2 }, { num: 1 }], log)).toEqual([1, 2, 3]);
    expect(logPhaseNumbers([], [])).toEqual([]);
  });
  it.each<[number | null, string[]]>([[null, ["a", "b", "c", "d"]], [3, ["a", "d"]], [2, []]])("phase %s", (phase, lines) => {
    expect(logOfPhase(log, phase).map((l) => l.line)).toEqual(lines);
  });
  // The harness stamps its lines itself; the phase log shows one time, the event's.
  it.each<[string, unknown, string]>([
    ["[18:04:37] [fase 2] Edit: a.txt", new Date(2026, 0, 1, 18, 4, 38).getTime(), "18:04:38 [fase 2] Edit: a.txt"],
    ["\u001b[32m[18:04:40] Execução concluída\u001b[0m\r", new Date(2026, 0, 1, 9, 5, 0).getTime(), "09:05:00 Execução concluída"],
    ["sem hora [12:00:00] no meio", undefined, "sem hora [12:00:00] no meio"],
  ])("phase log line %j", (line, ts, shown) => {
    expect(phaseLogLine(ev("run.log", { line, ts, phase: 2 }))).toBe(shown);
  });
  it.each<[string, number | null]>([["G0", 0], ["3", 3], [" G2 ", 2], ["G4", null], ["revisão", null], ["", null]])("gate %j", (g, n) => {
    expect(gateNumberOf(g)).toBe(n);
  });
});

describe("formats of a run", () => {
  it.each([[0, "0s"], [59, "59s"], [61, "1m 01s"], [3599, "59m 59s"], [3660, "1h 01m"]])("duration %d s", (s, t) => {
    expect(durationText(s)).toBe(t);
  });
  it.each([[5, "0:05"], [65, "1:05"], [3725, "1:02:05"]])("elapsed %d s", (s, t) => {
    expect(elapsedClock(s)).toBe(t);
  });
  it.each([[999, "999"], [1000, "1,0 k"], [1999, "1,9 k"], [999_999, "999,9 k"], [2_590_000, "2,5 M"]])("tokens %d", (n, t) => {
    expect(tokensText(n)).toBe(t);
  });
  it.each([[".spec/features/login/PHASES.md", "login"], ["./.spec/features/a b/PHASES.md", "a b"], ["docs/plano.md", "plano.md"]])("name of %s", (input, name) => {
    expect(runNameOf(input)).toBe(name);
  });
  it.each<[string, number, boolean]>([
    ["feat: (phase-2) login", 100, true],
    ["feat(auth)!: (phase-2) login", 100, true],
    ["atualiza: (phase-12) x", 100, true],
    ["feat: login (phase-2)", 100, false],
    ["feat: (phase-2) antigo", 99, false],
    ["feat: (phase-x) y", 100, false],
  ])("commit %j at %d belongs to a run started at 100.7: %s", (subject, time, yes) => {
    expect(isRunCommit(subject, time, 100.7)).toBe(yes);
  });
  it.each<[unknown, number | null]>([["2026-01-01T00:06:00Z", 1767225960], ["2026-01-01T00:06:00.900-03:00", 1767236760], ["", null], [1767225960, null]])(
    "git_log date %j in seconds",
    (date, seconds) => {
      expect(commitSeconds(date)).toBe(seconds);
    },
  );
  it("a commit whose date cannot be read is not counted for a run with a start", () => {
    expect(isRunCommit("feat: (phase-1) x", commitSeconds("ontem"), 100)).toBe(false);
  });
});

describe("help request and retries", () => {
  it("quotes the failed phase's last lines", () => {
    const log = [ev("run.log", { line: "fase 1 ok", phase: 1 }), ev("run.log", { line: "\u001b[31mErro: x\u001b[0m   ", phase: 2 }), ev("run.log", { line: "  ", phase: 2 })];
    const text = helpRequestText("login", { num: 2, title: "Sessão", status: "failed", attempt: 3, model: "", gates: [] }, log);
    expect(text).toBe('A construção de "login" parou com erro na fase 2 (Sessão). Pode me ajudar a entender o que aconteceu e como corrigir?\n\nErro:\nErro: x');
    expect(helpRequestText("x", null, [])).toContain("fase em andamento");
    expect(helpRequestText("x", null, [])).toMatch(/\(sem registro do erro\)$/);
  });

  it("remembers failed gates and tells how each retry went", () => {
    const mem = new FailedGateMemory();
    mem.note("r1", [{ num: 2, title: "", status: "running", attempt: 2, model: "", gates: ["pass", "pass", "fail", "pending"] }]);
    const phase: PhaseRow = { num: 2, title: "", status: "running", attempt: 2, model: "", gates: ["pass", "pass", "run", "pending"] };
    expect(retryReasons(phase, mem.failed("r1", 2))).toEqual([{ gate: 2, state: "fixing" }]);
    expect(retryReasons({ ...phase, status: "done", gates: ["pass", "pass", "pass", "pass"] }, mem.failed("r1", 2))).toEqual([{ gate: 2, state: "fixed" }]);
    expect(retryReasons({ ...phase, status: "failed" }, mem.failed("r1", 2))).toEqual([{ gate: 2, state: "failed" }]);
    expect(retryReasons({ ...phase, attempt: 1 }, mem.failed("r1", 2))).toEqual([]);
    for (let i = 0; i < 8; i++) mem.note(`x${i}`, []);
    expect(mem.has("r1")).toBe(false);
  });
});
