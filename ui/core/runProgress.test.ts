import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { reset } from "../frame/store";
import { requestRunProgress, resetRunProgress, runProgress, runProgressSamples, subscribeRunProgress } from "./runProgress";

const P = "/home/ana/loja";
const Q = "/home/ana/outro";
const NOW = Date.UTC(2026, 2, 7, 12, 0, 0);

// A bridge whose answers are released by the test, in any order.
type Pending = { project: unknown; query: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void };
let pending: Pending[] = [];
let notified = 0;
let unsubscribe: () => void = () => {};

const dataset = {
  runs: [{ id: 1, runId: "run-1" }, { id: 2, runId: "run-2" }],
  phases: [
    { runRowId: 1, num: 1, status: "done" },
    { runRowId: 1, num: 1, status: "done" }, // a retried phase counts once
    { runRowId: 1, num: 2, status: "done" },
    { runRowId: 1, num: 3, status: "failed" },
    { runRowId: 2, num: 1, status: "running" },
  ],
  projects: [P],
};
const history = {
  runs: [
    { id: 1, runId: "run-1", status: "finished", startedAt: 100, endedAt: 200, costUsd: 1.5 },
    { id: 2, runId: "run-2", status: "running", startedAt: 300, endedAt: null, costUsd: null },
    { id: 9, runId: "run-9", status: "failed", startedAt: 400, endedAt: 410, costUsd: 0 },
  ],
  sessions: [],
};

const flush = async () => { for (let i = 0; i < 6; i++) await Promise.resolve(); };

beforeEach(() => {
  reset();
  resetRunProgress();
  pending = [];
  notified = 0;
  unsubscribe = subscribeRunProgress(() => { notified++; });
  window.__norvane_bridge = {
    invoke(cmd: string, args: unknown) {
      expect(cmd).toBe("metrics_dataset");
      const query = (args as { query: Record<string, unknown> }).query;
      return new Promise((resolve, reject) => pending.push({ project: query.project, query, resolve, reject }));
    },
  };
});
afterEach(() => {
  unsubscribe();
  delete window.__norvane_bridge;
});

describe("the run-progress cache", () => {
  it("loads a project's whole history once per version and counts distinct done phases per run", async () => {
    requestRunProgress(P, 0, () => NOW);
    requestRunProgress(P, 0, () => NOW);
    expect(pending.map((p) => p.query)).toEqual([{ project: P, from: 0, to: Math.floor(NOW / 1000) }]);
    expect(runProgress(P, 0)).toEqual({ status: "loading", dataset: null });
    expect(notified).toBe(1);
    pending[0].resolve(dataset);
    await flush();
    expect(runProgress(P, 0).status).toBe("ready");
    expect(notified).toBe(2);
    expect(runProgressSamples(P, history, 0)).toEqual([
      { runId: "run-1", status: "finished", startedAt: 100, endedAt: 200, costUsd: 1.5, donePhases: 2 },
      { runId: "run-2", status: "running", startedAt: 300, endedAt: null, costUsd: null, donePhases: 0 },
      { runId: "run-9", status: "failed", startedAt: 400, endedAt: 410, costUsd: 0, donePhases: 0 },
    ]);
  });

  // Each row: the steps, then what the cache shows for each (project, version) afterwards.
  type Step = ["request", string, number] | ["answer", number, unknown] | ["fail", number];
  const cases: { name: string; steps: Step[]; expect: [string, number, string | null, number][] }[] = [
    {
      name: "a new history version drops the old entry and its late answer changes nothing",
      steps: [["request", P, 0], ["request", P, 1], ["answer", 0, dataset], ["answer", 1, { runs: [{ id: 1 }], phases: [] }]],
      expect: [[P, 0, null, 0], [P, 1, "ready", 0]],
    },
    {
      name: "a late answer after the newer one is ignored too",
      steps: [["request", P, 0], ["request", P, 1], ["answer", 1, dataset], ["answer", 0, { runs: [], phases: [] }]],
      expect: [[P, 0, null, 0], [P, 1, "ready", 2]],
    },
    {
      name: "a failed read is an error entry, not a crash, and another project is unaffected",
      steps: [["request", P, 3], ["request", Q, 3], ["fail", 0], ["answer", 1, dataset]],
      expect: [[P, 3, "error", 0], [Q, 3, "ready", 2]],
    },
    {
      name: "a failure of a dropped entry leaves the newer one loading",
      steps: [["request", P, 0], ["request", P, 1], ["fail", 0]],
      expect: [[P, 1, "loading", 0]],
    },
    {
      name: "missing lists in the answer count as empty",
      steps: [["request", P, 0], ["answer", 0, null]],
      expect: [[P, 0, "ready", 0]],
    },
  ];
  it.each(cases)("$name", async ({ steps, expect: want }) => {
    for (const step of steps) {
      if (step[0] === "request") requestRunProgress(step[1], step[2], () => NOW);
      else if (step[0] === "answer") pending[step[1]].resolve(step[2]);
      else pending[step[1]].reject(new Error("internal: disco cheio"));
      await flush();
    }
    for (const [project, version, status, doneOfRun1] of want) {
      expect(runProgress(project, version).status).toBe(status);
      expect(runProgressSamples(project, history, version)[0].donePhases).toBe(doneOfRun1);
    }
  });

  it("asks again for a version whose entry was dropped", () => {
    requestRunProgress(P, 0, () => NOW);
    requestRunProgress(P, 1, () => NOW);
    requestRunProgress(P, 0, () => NOW);
    expect(pending.map((p) => p.project)).toEqual([P, P, P]);
    expect(runProgress(P, 1).status).toBeNull();
    expect(runProgress(P, 0).status).toBe("loading");
  });
});
