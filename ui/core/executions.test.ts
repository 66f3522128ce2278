import { describe, expect, it } from "vitest";
import { applyToExecutions, executionsOf, removeExecution, runTargetOf, showRun, type Executions } from "./executions";
import { freshRun, type RunEvent, type RunFields } from "./runState";

const MAIN = "/home/ana/loja";
const WT = "/home/ana/.norvane/worktrees/loja-login";
const entry = { mainProject: MAIN, worktreeId: "w1", branch: "norvane/login" };
const ex = (more: Partial<Executions> = {}): Executions => ({ entries: { [WT]: entry }, displayedRun: null, mainRun: null, ...more });
const started = (project: string, run: string): RunEvent => ({ type: "run.started", project, run, startedAt: "2026-01-01T00:00:00.000Z", options: {} });
const log = (project: string, line: string): RunEvent => ({ type: "run.log", project, line, phase: 1 });

describe("where a run event lands", () => {
  it.each<[string, Partial<Executions>, string, string]>([
    ["main tree shown, main event", {}, MAIN, "displayed"],
    ["main tree shown, worktree event", {}, WT, "entry"],
    ["worktree shown, its own event", { displayedRun: WT }, WT, "displayed"],
    ["worktree shown, main event", { displayedRun: WT }, MAIN, "main"],
  ])("%s", (_n, more, project, kind) => {
    expect(runTargetOf(ex(more), project).kind).toBe(kind);
  });

  it("keeps a worktree run and a main run apart whatever is displayed", () => {
    let cur = { displayed: freshRun() as RunFields, executions: ex() };
    const feed = (e: RunEvent) => (cur = applyToExecutions(cur.executions, cur.displayed, e));
    feed(started(MAIN, "r-main"));
    feed(started(WT, "r-wt"));
    feed(log(WT, "no worktree"));
    expect(cur.displayed.started?.run).toBe("r-main");
    expect(cur.displayed.log).toEqual([]);

    cur = showRun(cur.executions, cur.displayed, WT);
    expect(cur.displayed.started?.run).toBe("r-wt");
    expect(cur.displayed.log.map((l) => l.line)).toEqual(["no worktree"]);
    feed(log(MAIN, "na árvore principal"));
    feed({ type: "run.finished", project: WT, run: "r-wt", status: "finished", exitCode: 0, meta: {}, endedAt: "" });
    expect(cur.displayed.finished?.status).toBe("finished");
    expect(cur.executions.mainRun?.log.map((l) => l.line)).toEqual(["na árvore principal"]);
    expect(cur.executions.mainRun?.active).toBe(true);

    cur = showRun(cur.executions, cur.displayed, null);
    expect(cur.displayed.started?.run).toBe("r-main");
    expect(cur.executions).toMatchObject({ displayedRun: null, mainRun: null });
    expect(cur.executions.entries[WT].run?.finished?.status).toBe("finished");
  });

  it("shows a fresh run for a worktree without one, and nothing for an unknown path", () => {
    const mine = { ...freshRun(), active: true };
    const shown = showRun(ex(), mine, WT);
    expect(shown.displayed).toEqual(freshRun());
    expect(shown.executions.mainRun?.active).toBe(true);
    expect(showRun(ex(), mine, "/outro").displayed).toBe(mine);
  });

  it("a discarded worktree that was shown gives the screen back to the main tree", () => {
    const main = { ...freshRun(), active: true };
    const out = removeExecution(ex({ displayedRun: WT, mainRun: main }), freshRun(), WT);
    expect(out.displayed.active).toBe(true);
    expect(out.executions.entries).toEqual({});
    expect(out.executions.displayedRun).toBeNull();
  });

  it("reads the store slice as it starts", () => {
    expect(executionsOf({ entries: {}, displayedRun: null, mainRun: null })).toEqual({ entries: {}, displayedRun: null, mainRun: null });
  });
});
