import { describe, expect, it } from "vitest";
import { historicalRunOf, pastRunFields, rowFinished, rowOptions, rowStarted, snapshotMatches } from "./pastRun";
import { panelFactsOf, runTimes, runViewOf } from "./runState";

const P = "/home/ana/loja";
const row = (more: Record<string, unknown> = {}) => ({
  id: 7, projectPath: P, runId: "r-7", input: ".spec/features/login/PHASES.md", engine: "claude", status: "failed",
  startedAt: 1767225600, endedAt: 1767225960, costUsd: 1.25, tokensIn: 1000, tokensOut: 200, tokensCacheRead: 30, tokensCacheCreate: 4,
  options: { doc: ".spec/features/login/PHASES.md", effort: "high", engine: "claude", keepGoing: true, maxCycles: 5, model: "opus", verify: "auto" },
  ...more,
});

describe("options of a past run", () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["everything recorded", row(), { doc: ".spec/features/login/PHASES.md", effort: "high", engine: "claude", keepGoing: true, maxCycles: 5, model: "opus", verify: "auto" }],
    ["defaults for a row without options", row({ options: {}, engine: "codex" }), { doc: ".spec/features/login/PHASES.md", engine: "codex", keepGoing: false, maxCycles: 3, verify: "always" }],
    ["an unknown engine counts as codex", row({ engine: "gemini", options: {} }), { engine: "codex" }],
    ["a blank input runs the default document", row({ input: "  ", options: {} }), { doc: ".spec/init/project-phases.md" }],
    ["cursor takes no effort and no model", row({ engine: "cursor" }), { engine: "cursor", keepGoing: true, maxCycles: 5, verify: "auto" }],
    ["from and testCmd when present", row({ options: { from: 2, testCmd: "npm test" } }), { from: 2, testCmd: "npm test" }],
  ])("%s", (_n, r, expected) => {
    const opts = rowOptions(r);
    expect(opts).toMatchObject(expected);
    expect(Object.keys(opts)).toEqual([...Object.keys(opts)].sort());
    if (r.engine === "cursor") expect(opts).not.toHaveProperty("effort");
    if (r.engine === "cursor") expect(opts).not.toHaveProperty("model");
  });
});

describe("events made from a row", () => {
  it("starts with the row's options and an ISO start", () => {
    expect(rowStarted(row())).toMatchObject({ type: "run.started", project: P, run: "r-7", startedAt: "2026-01-01T00:00:00.000Z", scriptSha256: "", argv: [] });
  });

  it.each<[string, string, string]>([["finished", "finished", "finished"], ["failed", "failed", "failed"], ["cancelado", "cancelado", "failed"]])(
    "a %s row ends with status %s and META status %s",
    (status, evStatus, metaStatus) => {
      const fin = rowFinished(row({ status }))!;
      expect(fin).toMatchObject({ type: "run.finished", status: evStatus, exitCode: null, endedAt: "2026-01-01T00:06:00.000Z" });
      expect(fin.meta).toEqual({
        run: "r-7", project: P, engine: "claude", input: ".spec/features/login/PHASES.md", status: metaStatus,
        tokens_in: "1000", tokens_out: "200", tokens_cache_read: "30", tokens_cache_create: "4", cost_usd: "1.25",
      });
    },
  );

  it("a running row has no end; a row without an end time ends with an empty text", () => {
    expect(rowFinished(row({ status: "running" }))).toBeNull();
    expect(rowFinished(row({ endedAt: null }))?.endedAt).toBe("");
  });
});

const snapshot = (more: Record<string, unknown> = {}) => ({
  type: "run.snapshot", project: P, runId: "r-7", matched: true,
  state: {
    run: { meta: { status: "failed", run: "r-7", phase_total: "2", phase_cur: "2", cycle: "3", cycle_max: "3", gate: "G2", engine: "claude", started: "1767225600" },
      phases: [], tasks: [] },
    live: { phase: 2, activity: "", model: "" },
    merged: { phases: [{ num: 1, title: "Modelo", status: "done", attempt: 1, model: "", gates: ["pass", "pass", "pass", "pass"] },
      { num: 2, title: "Sessão", status: "failed", attempt: 3, model: "", gates: ["pass", "pass", "fail", "pending"] }],
      tasks: [], tokensTotal: 5000, costTotal: 0.9, waiting: false },
    ts: "2026-01-01T00:06:01.000Z",
  },
  ...more,
});

describe("a past run shown read-only", () => {
  it("is drawn from a matching snapshot, ended by the row", () => {
    const run = pastRunFields({ entry: row(), snapshot: snapshot(), log: [{ line: "Gate 2 vermelho", phase: 2, ts: "x" }], phaseFilterEnabled: true });
    expect(runViewOf(run)).toMatchObject({ status: "failed", total: 2, done: 1, currentPhase: 2, tokens: 5000, cost: 0.9 });
    expect(panelFactsOf(run)).toMatchObject({ runId: "r-7", cycle: "3", gate: "G2", exitCode: null });
    expect(runTimes(run)).toEqual({ start: 1767225600, end: 1767225960 });
    expect(run.log).toEqual([{ type: "run.log", project: P, line: "Gate 2 vermelho", phase: 2, ts: "x" }]);
    expect(run.active || run.starting).toBe(false);
  });

  it.each<[string, Record<string, unknown> | null]>([
    ["no snapshot", null],
    ["a snapshot that did not match", { type: "run.snapshot", project: P, runId: "r-7", matched: false, reason: "run_id_mismatch" }],
    ["a snapshot of another run", snapshot({ runId: "r-8" })],
    ["a matched snapshot without a state", { type: "run.snapshot", project: P, runId: "r-7", matched: true }],
  ])("falls back to the row alone with %s", (_n, snap) => {
    const view = runViewOf(pastRunFields({ entry: row(), snapshot: snap, log: [], phaseFilterEnabled: false }));
    expect(view).toMatchObject({ status: "failed", phases: [], tasks: [], tokens: 1234, cost: 1.25 });
  });

  it("keeps a running row running", () => {
    const run = pastRunFields({ entry: row({ status: "running", endedAt: null }), snapshot: null, log: ["linha solta"], phaseFilterEnabled: false });
    expect(runViewOf(run).status).toBe("running");
    expect(run.finished).toBeNull();
    expect(run.log[0]).toMatchObject({ line: "linha solta", phase: null });
  });

  it("only takes a hand-over that carries a row", () => {
    expect(historicalRunOf(null)).toBeNull();
    expect(historicalRunOf({ entry: {} })).toBeNull();
    expect(historicalRunOf({ entry: row(), snapshot: snapshot() })).toMatchObject({ log: [], phaseFilterEnabled: false });
    expect(snapshotMatches(row(), snapshot())).toBe(true);
  });
});
