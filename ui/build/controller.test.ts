import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { applyCoreDown, dispatchCoreEvent, registerCoreConsumer } from "../core/bridge";
import { getState, reset, setSlice } from "../frame/store";
import { runSlice, startBuildListeners, startRun } from "./controller";
import { runViewOf } from "./run";

let calls: { cmd: string; args: Record<string, unknown> }[] = [];

beforeEach(() => {
  reset();
  calls = [];
  window.__norvane_bridge = {
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      return null;
    },
  };
  setSlice("project", { current: { path: "/p", hasGit: true } });
});
afterEach(() => {
  delete window.__norvane_bridge;
});

const runStart = () =>
  calls.filter((c) => c.cmd === "core_request").map((c) => c.args.payload as Record<string, unknown>).find((p) => p.type === "run.start");

describe("startRun", () => {
  it.each([
    ["the PATH the engines were found on", "/home/ana/.local/bin:/usr/bin", "/home/ana/.local/bin:/usr/bin"],
    ["an empty text when no PATH is known", null, ""],
  ])("sends %s", async (_name, path, sent) => {
    setSlice("engines", { path } as never);
    expect(await startRun()).toBe(true);
    expect(runStart()).toMatchObject({ project: "/p", pathEnv: sent });
  });
});

describe("a core that goes down while runs go", () => {
  const WT = "/wt/p-login";
  const started = (project: string, run: string) => ({ type: "run.started", project, run, startedAt: "2026-01-01T00:00:00.000Z", options: {} });
  const state = { type: "run.state", project: "/p", run: { meta: { status: "running", phase_cur: "2", tokens_in: "10" } } };

  it("ends every run it carried as failed, through the fan-out, and leaves ended runs alone", () => {
    const seen: Record<string, unknown>[] = [];
    const stopSeen = registerCoreConsumer("notifications", (ev) => void (ev.type === "run.finished" && seen.push(ev)));
    const stop = startBuildListeners();
    setSlice("executions", { entries: { [WT]: { mainProject: "/p", worktreeId: "w1", branch: "b" }, "/wt/p-done": { mainProject: "/p", worktreeId: "w2", branch: "c" } } } as never);
    dispatchCoreEvent(started("/p", "r-main"));
    dispatchCoreEvent(state);
    dispatchCoreEvent(started(WT, "r-wt"));
    dispatchCoreEvent(started("/wt/p-done", "r-done"));
    dispatchCoreEvent({ type: "run.finished", project: "/wt/p-done", run: "r-done", status: "finished", exitCode: 0, meta: {}, endedAt: "" });
    seen.length = 0;

    applyCoreDown({ code: null, signal: 9, restarts: 1, restarting: true });

    expect(seen.map((e) => [e.project, e.run, e.status])).toEqual([
      ["/p", "r-main", "failed"],
      [WT, "r-wt", "failed"],
    ]);
    expect(seen[0].meta).toMatchObject({ status: "failed", phase_cur: "2", tokens_in: "10" });
    const run = runSlice();
    expect(run.active).toBe(false);
    expect(runViewOf(run).status).toBe("failed");
    const entries = getState().executions.entries as Record<string, { run?: { active: boolean; finished: { status: string } | null } }>;
    expect(entries[WT].run).toMatchObject({ active: false, finished: { status: "failed" } });

    // a second fall finds nothing going
    seen.length = 0;
    applyCoreDown({ code: null, signal: 9, restarts: 2, restarting: true });
    expect(seen).toEqual([]);
    stop();
    stopSeen();
  });

  it("ends a run that was still starting", () => {
    const stop = startBuildListeners();
    setSlice("run", { starting: true } as never);
    applyCoreDown({ code: 1, signal: null, restarts: 1, restarting: true });
    expect(runSlice()).toMatchObject({ starting: false, active: false, finished: { status: "failed", project: "/p" } });
    stop();
  });
});
