import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyCoreDown, dispatchCoreEvent, registerCoreConsumer } from "./bridge";
import { getState, reset, setSlice, subscribe } from "../frame/store";
import {
  RUN_LOCK_POLL_MS, currentForm, forgetEnginePick, loadEnginePick, missingDefaultEngine, pickEngine, pollRunLock, runSlice, startBuildListeners, startRun,
} from "./runController";
import { applyStatus, defaultItems } from "./engineItems";
import { runViewOf } from "./runState";
import { malformed } from "../testing/bridge";

let calls: { cmd: string; args: Record<string, unknown> }[] = [];
let prefs: Record<string, unknown> = {};
// What run_lock_get answers: a value, or a function (which may throw or wait).
let lockAnswer: unknown = null;

beforeEach(() => {
  reset();
  calls = [];
  prefs = {};
  lockAnswer = null;
  window.__norvane_bridge = {
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (cmd === "prefs_get") return prefs[args.key as string] ?? null;
      if (cmd === "prefs_set") prefs[args.key as string] = args.value;
      if (cmd === "run_lock_get") return typeof lockAnswer === "function" ? (lockAnswer as () => unknown)() : lockAnswer;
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

// An engine check as the core reports it: only the named programs were found.
function onlyInstalled(...names: string[]) {
  const engines = ["claude", "codex", "agent"].map((name) => ({
    name, path: names.includes(name) ? `/usr/bin/${name}` : null, origin: names.includes(name) ? "PATH" : "none",
    installed: names.includes(name), auth: names.includes(name) ? "conectado" : "desconhecido", installCmd: "x", loginCmd: "y",
  }));
  setSlice("engines", { items: applyStatus(defaultItems(), engines) } as never);
}

describe("the form's engine", () => {
  it("takes claude when only claude is installed, says so, and starts with it", async () => {
    onlyInstalled("claude");
    expect(currentForm().engine).toBe("claude");
    expect(missingDefaultEngine()).toBe("codex");
    expect(await startRun()).toBe(true);
    expect(runStart()).toMatchObject({ options: { engine: "claude" } });
  });

  it("goes back to the default once the default is installed", () => {
    onlyInstalled("claude");
    expect(currentForm().engine).toBe("claude");
    onlyInstalled("claude", "codex");
    expect(currentForm().engine).toBe("codex");
    expect(missingDefaultEngine()).toBeNull();
  });

  it("keeps the user's pick, remembers it for the project and brings it back with the project", async () => {
    onlyInstalled("claude", "codex");
    pickEngine("claude");
    expect(currentForm()).toMatchObject({ engine: "claude", engineManual: true });
    await Promise.resolve();
    expect(prefs["construir.engine:/p"]).toBe("claude");

    // another folder forgets the pick; coming back brings it again
    forgetEnginePick();
    setSlice("project", { current: { path: "/q", hasGit: true } });
    await loadEnginePick("/q");
    expect(currentForm().engine).toBe("codex");
    forgetEnginePick();
    setSlice("project", { current: { path: "/p", hasGit: true } });
    await loadEnginePick("/p");
    expect(currentForm()).toMatchObject({ engine: "claude", engineManual: true });
  });
});

describe("the run-lock poll", () => {
  const CLI = { runId: "r-cli", origin: "cli", reason: "outro processo (terminal) está construindo este projeto" };
  const looks = () => calls.filter((c) => c.cmd === "run_lock_get").length;
  const lock = () => runSlice().externalLock;

  it("asks at once and every 2 s, and asks nothing while a run of this page starts or runs", async () => {
    vi.useFakeTimers();
    try {
      const stop = startBuildListeners();
      await vi.advanceTimersByTimeAsync(0);
      expect(looks()).toBe(1);
      await vi.advanceTimersByTimeAsync(2 * RUN_LOCK_POLL_MS);
      expect(looks()).toBe(3);
      for (const going of [{ starting: true }, { active: true }]) {
        setSlice("run", { externalLock: { ...CLI, project: "/p" }, starting: false, active: false, ...going } as never);
        const before = looks();
        await vi.advanceTimersByTimeAsync(3 * RUN_LOCK_POLL_MS);
        expect(looks()).toBe(before);
        expect(lock()).toBeNull();
      }
      stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<[string, unknown, unknown]>([
    ["a lock of the command line", CLI, { ...CLI, project: "/p" }],
    ["no lock", null, null],
    ["a failed read counts as no lock", () => Promise.reject("estado corrompido"), null],
    ["an answer of another shape counts as no lock", malformed({ runId: 5 }), null],
  ])("%s", async (_n, answer, expected) => {
    setSlice("run", { externalLock: { runId: "r-velho", origin: "cli", reason: "x", project: "/p" } } as never);
    lockAnswer = answer;
    await pollRunLock();
    expect(lock()).toEqual(expected);
  });

  it("leaves the slice alone while the lock says the same", async () => {
    lockAnswer = CLI;
    await pollRunLock();
    let writes = 0;
    const stop = subscribe(() => writes++);
    await pollRunLock();
    await pollRunLock();
    stop();
    expect(writes).toBe(0);
  });

  it.each<[string, () => void]>([
    ["the project changed", () => setSlice("project", { current: { path: "/q", hasGit: true } })],
    ["a run of this page started", () => setSlice("run", { starting: true } as never)],
  ])("drops an answer that comes after %s", async (_n, meanwhile) => {
    lockAnswer = () => {
      meanwhile();
      return CLI;
    };
    await pollRunLock();
    expect(lock()).toBeNull();
  });
});

describe("the change counts after a run's commits", () => {
  const reads = () => calls.filter((c) => c.cmd === "git_status").map((c) => c.args.root);
  it.each<[string, Record<string, unknown>, string[]]>([
    ["the harness's commit line of the main tree", { type: "run.log", project: "/p", line: "[12:00:09] [fase 1] Commit criado: feat: (phase-1) Login (abc1234)", phase: 1, ts: "" }, ["/p"]],
    ["the end of the main tree's run", { type: "run.finished", project: "/p", run: "r-1", status: "finished", exitCode: 0, meta: {}, endedAt: "" }, ["/p"]],
    ["another line of the log", { type: "run.log", project: "/p", line: "[12:00:02] [fase 1] Read: src/a.ts", phase: 1, ts: "" }, []],
    ["a commit in a worktree", { type: "run.log", project: "/wt/p-login", line: "Commit criado: feat: (phase-1) x (abc)", phase: 1, ts: "" }, []],
  ])("%s", async (_n, ev, expected) => {
    // reads started by the runs that earlier tests ended land before this one begins
    await import("./git/ops");
    await vi.dynamicImportSettled();
    await new Promise((r) => setTimeout(r, 0));
    const stop = startBuildListeners();
    calls.length = 0;
    dispatchCoreEvent(ev);
    await vi.dynamicImportSettled();
    await vi.waitFor(() => expect(reads()).toEqual(expected));
    stop();
  });
});
