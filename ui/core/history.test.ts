import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deliver } from "../frame/bridge";
import { getState, reset, setSlice, setState } from "../frame/store";
import { dispatchCoreEvent, registerCoreConsumer, subscribeCore, waitRunSnapshot, CORE_STEPS } from "./bridge";
import {
  conversationTitle,
  decimalText,
  historyCache,
  installHistoryRecorder,
  intText,
  refreshSessionTitle,
  resetRecorder,
  timeSeconds,
  titleFromText,
} from "./history";

type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[];
let answer: (cmd: string, args: Record<string, unknown>) => unknown;
let nextId: number;

function installStub() {
  calls = [];
  nextId = 1;
  answer = (cmd) => (cmd === "history_record_session" || cmd === "history_record_run" ? nextId++ : null);
  window.__norvane_bridge = {
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      return answer(cmd, args);
    },
  };
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
const writes = () => calls.filter((c) => c.cmd.startsWith("history_"));

let uninstall: () => void;
beforeEach(() => {
  reset();
  resetRecorder();
  historyCache.clear();
  installStub();
  uninstall = installHistoryRecorder();
});
afterEach(() => {
  uninstall();
  vi.useRealTimers();
  delete window.__norvane_bridge;
});

const started = (over: Record<string, unknown> = {}) => ({
  type: "session.started",
  sessionId: "app1",
  session_id: "eng1",
  project: "/p",
  command: "chat",
  engine: "claude",
  model: "sonnet",
  startedAt: "2026-01-02T03:04:05.678Z",
  ...over,
});
const result = (over: Record<string, unknown> = {}) => ({
  type: "session.result",
  sessionId: "app1",
  session_id: "eng1",
  project: "/p",
  startedAt: "2026-01-02T03:04:05.000Z",
  endedAt: "2026-01-02T03:10:00.000Z",
  cost_usd: 0.25,
  usage: { input_tokens: 10 },
  is_error: false,
  ...over,
});

describe("value conversions", () => {
  it.each([
    ["2026-01-02T03:04:05.999Z", 1767323045],
    ["", null],
    ["not a date", null],
    [undefined, null],
  ])("time %s", (v, want) => expect(timeSeconds(v)).toBe(want));
  it.each([
    ["123abc", 123],
    ["", 0],
    ["abc", 0],
    [42, 42],
    [null, 0],
  ])("integer text %s", (v, want) => expect(intText(v)).toBe(want));
  it.each([
    ["1.5", 1.5],
    ["x", 0],
    [undefined, 0],
  ])("decimal text %s", (v, want) => expect(decimalText(v)).toBe(want));
});

describe("conversation titles", () => {
  const long80 = "a".repeat(80);
  const exact60 = "b".repeat(60);
  it.each([
    [long80, "a".repeat(59) + "…"],
    [exact60, exact60],
    ["\n   \n  olá mundo  \nsegunda", "olá mundo"],
    ["   \n ", null],
    ["Veja o erro\n\n## Anexos\n- tela.png — /tmp/nv/tela.png", "Veja o erro"],
    ["## Anexos\n- tela.png — /tmp/nv/tela.png\n- b.txt — /b.txt", "tela.png"],
  ])("from the first user message %#", (textIn, want) => expect(titleFromText(textIn)).toBe(want));

  it("prefers the planning slug, then the stored title, then the first user line", () => {
    setSlice("session", { appSessionId: "app1", events: [{ type: "user.message", text: "pergunta" }] });
    expect(conversationTitle("app1")).toBe("pergunta");
    const tab = getState().tabs.items[0];
    setSlice("tabs", { items: [{ ...tab, conversationTitle: "guardado" }] });
    expect(conversationTitle("app1")).toBe("guardado");
    setSlice("session", { artifacts: { slug: "login" } });
    expect(conversationTitle("app1")).toBe("login");
    expect(conversationTitle("nobody")).toBeNull();
  });
});

describe("fan-out", () => {
  it("reaches consumers in step order and survives a consumer that throws", () => {
    const seen: string[] = [];
    const offs = [...CORE_STEPS].reverse().map((step) =>
      registerCoreConsumer(step, () => {
        seen.push(step);
        if (step === "session") throw new Error("boom");
      }),
    );
    vi.spyOn(console, "error").mockImplementation(() => {});
    dispatchCoreEvent({ type: "x" });
    dispatchCoreEvent({ nope: 1 });
    dispatchCoreEvent("text");
    offs.forEach((o) => o());
    expect(seen).toEqual([...CORE_STEPS]);
  });

  it("core down and an unsubscribe that comes before the listener is in place", async () => {
    const stop = subscribeCore();
    deliver("core://down", JSON.stringify({ code: 3, signal: null, restarts: 2, restarting: true }));
    expect(getState().core.down).toEqual({ code: 3, restarting: true, restarts: 2 });
    expect(getState().core.ready).toBe(false);
    stop();
    const early = subscribeCore();
    early();
    await flush();
    deliver("core://down", JSON.stringify({ code: 9, restarts: 0, restarting: false }));
    expect(getState().core.down?.code).toBe(3);
  });
});

describe("run snapshot request", () => {
  it("ignores another run of the same project, then times out after 3000 ms", async () => {
    vi.useFakeTimers();
    const p = waitRunSnapshot("/p", "r1");
    const outcome = p.then(
      () => "resolved",
      (e: Error) => e.message,
    );
    await flush();
    expect(calls[0]).toEqual({ cmd: "core_request", args: { payload: { type: "run.snapshot", project: "/p", runId: "r1" } } });
    dispatchCoreEvent({ type: "run.snapshot", project: "/p", runId: "r2", matched: true });
    dispatchCoreEvent({ type: "run.snapshot", project: "/q", runId: "r1", matched: true });
    vi.advanceTimersByTime(2999);
    await flush();
    vi.advanceTimersByTime(1);
    expect(await outcome).toBe("run.snapshot timeout");
  });

  it("resolves with the matching answer and fails with the request's error", async () => {
    const p = waitRunSnapshot("/p", "r1");
    await flush();
    dispatchCoreEvent({ type: "run.snapshot", project: "/p", runId: "r1", matched: false });
    expect((await p).matched).toBe(false);
    answer = () => {
      throw "núcleo indisponível";
    };
    await expect(waitRunSnapshot("/p", "r9")).rejects.toThrow("núcleo indisponível");
  });
});

describe("session recording", () => {
  it("records a start, a repeated start once, and the end with the row id", async () => {
    setSlice("session", { appSessionId: "app1", events: [{ type: "user.message", text: "Olá\nmais" }] });
    dispatchCoreEvent(started());
    dispatchCoreEvent(started({ model: "opus" }));
    await flush();
    dispatchCoreEvent(result({ model: "" }));
    await flush();
    expect(writes()).toEqual([
      {
        cmd: "history_record_session",
        args: {
          record: {
            projectPath: "/p",
            command: "chat",
            sessionId: "eng1",
            model: "sonnet",
            startedAt: 1767323045,
            costUsd: null,
            tokens: {},
            engine: "claude",
            worktreePath: null,
            title: "Olá",
          },
        },
      },
      {
        cmd: "history_record_session",
        args: {
          record: {
            id: 1,
            projectPath: "/p",
            command: "chat",
            sessionId: "eng1",
            model: "sonnet",
            startedAt: 1767323045,
            endedAt: 1767323400,
            costUsd: 0.25,
            tokens: { input_tokens: 10 },
            engine: "claude",
            worktreePath: null,
            title: "Olá",
          },
        },
      },
    ]);
    expect(getState().history.version).toBe(2);
  });

  // codex and the agent report no cost: "no cost" is stored, never a free session.
  it.each([
    ["no cost", null],
    ["a cost that is not a number", "0.1"],
  ])("a session whose engine reports %s is stored without a cost", async (_name, cost) => {
    dispatchCoreEvent(started({ engine: "codex" }));
    await flush();
    dispatchCoreEvent(result({ cost_usd: cost }));
    await flush();
    expect(writes().map((w) => (w.args.record as { costUsd: unknown }).costUsd)).toEqual([null, null]);
  });

  it("a new engine session id in the same page session is a second row", async () => {
    dispatchCoreEvent(started());
    dispatchCoreEvent(started({ session_id: "eng2" }));
    await flush();
    expect(writes().map((w) => (w.args.record as { sessionId: string }).sessionId)).toEqual(["eng1", "eng2"]);
  });

  it("a result without a start records nothing", async () => {
    dispatchCoreEvent(result());
    await flush();
    expect(writes()).toEqual([]);
  });

  it("a failed start is listed and the end becomes a row of its own", async () => {
    answer = (cmd) => {
      if (calls.filter((c) => c.cmd === cmd).length === 1) throw "disco cheio";
      return 7;
    };
    dispatchCoreEvent(started());
    await flush();
    dispatchCoreEvent(result());
    await flush();
    const end = writes()[1].args.record as Record<string, unknown>;
    expect(end.id).toBeUndefined();
    expect(end.startedAt).toBe(1767323045);
    expect(end.endedAt).toBe(1767323400);
    expect(getState().core.errors).toEqual([{ context: "history", message: "disco cheio" }]);
    expect(getState().history.version).toBe(1);
  });

  it("a worktree session records its main project and a title learnt later, in order", async () => {
    setState({ executions: { ...getState().executions, entries: { "/wt/a": { mainProject: "/p", worktreeId: "w", branch: "b" } } } });
    setSlice("session", { appSessionId: "app1", events: [] });
    let release!: (v: number) => void;
    answer = () => new Promise<number>((ok) => (release = ok));
    dispatchCoreEvent(started({ project: "/wt/a" }));
    setSlice("session", { events: [{ type: "user.message", text: "título novo" }] });
    refreshSessionTitle("app1");
    dispatchCoreEvent(result({ project: "/wt/a" }));
    await flush();
    expect(writes()).toHaveLength(1);
    release(5);
    answer = () => 5;
    await flush();
    const recs = writes().map((w) => w.args.record as Record<string, unknown>);
    expect(recs.map((r) => [r.id, r.projectPath, r.worktreePath, r.title, r.endedAt ?? null])).toEqual([
      [undefined, "/p", "/wt/a", undefined, null],
      [5, "/p", "/wt/a", "título novo", null],
      [5, "/p", "/wt/a", "título novo", 1767323400],
    ]);
  });

  it("writes the title again only when the first user message changes, as a stream's events pass", async () => {
    const reply = { type: "message.text", sessionId: "app1", project: "/p", text: "ok" };
    setSlice("session", { appSessionId: "app1", events: [{ type: "user.message", text: "primeira\nlinha" }] });
    dispatchCoreEvent(started());
    await flush();
    // The same text in a new string, as a log read back from the conversation file holds it.
    setSlice("session", { events: [{ type: "user.message", text: ["primeira", "linha"].join("\n") }, reply] });
    dispatchCoreEvent(reply);
    await flush();
    setSlice("session", { events: [{ type: "user.message", text: "outra pergunta" }, reply] });
    dispatchCoreEvent(reply);
    dispatchCoreEvent(reply);
    await flush();
    setSlice("session", { events: [{ type: "user.message", text: "primeira\nlinha" }, reply] });
    dispatchCoreEvent(reply);
    await flush();
    const titles = writes().map((w) => (w.args.record as Record<string, unknown>).title);
    expect(titles).toEqual(["primeira", "outra pergunta", "primeira"]);
  });
});

describe("run recording", () => {
  const runStarted = {
    type: "run.started",
    project: "/p",
    run: "r1",
    startedAt: "2026-01-02T03:04:05Z",
    options: { doc: ".spec/features/a/PHASES.md", engine: "claude", model: "x" },
  };
  const runFinished = {
    type: "run.finished",
    project: "/p",
    run: "r1",
    status: "finished",
    endedAt: "2026-01-02T03:05:05Z",
    meta: { tokens_in: "12x", tokens_out: "", tokens_cache_read: "7", tokens_cache_create: "n", cost_usd: "abc" },
  };

  it("updates the run with its snapshot's phases", async () => {
    dispatchCoreEvent(runStarted);
    dispatchCoreEvent(runFinished);
    await flush();
    dispatchCoreEvent({
      type: "run.snapshot",
      project: "/p",
      runId: "r1",
      matched: true,
      state: { run: { phases: [{ num: 1, title: "A", status: "done", attempt: 1, model: "m", effort: null, extra: 1 }] } },
    });
    await flush();
    expect(writes()[0]).toEqual({
      cmd: "history_record_run",
      args: {
        record: {
          projectPath: "/p",
          runId: "r1",
          input: ".spec/features/a/PHASES.md",
          engine: "claude",
          options: runStarted.options,
          startedAt: 1767323045,
        },
      },
    });
    expect(writes()[1]).toEqual({
      cmd: "history_update_run",
      args: {
        id: 1,
        update: {
          status: "finished",
          endedAt: 1767323105,
          tokensIn: 12,
          tokensOut: 0,
          tokensCacheRead: 7,
          tokensCacheCreate: 0,
          costUsd: 0,
          phases: [{ num: 1, title: "A", status: "done", attempt: 1, model: "m", effort: null }],
        },
      },
    });
  });

  it("a snapshot that never answers gives no phases after 3000 ms", async () => {
    vi.useFakeTimers();
    dispatchCoreEvent(runStarted);
    dispatchCoreEvent(runFinished);
    await flush();
    vi.advanceTimersByTime(3000);
    await flush();
    expect((writes()[1].args.update as { phases: unknown[] }).phases).toEqual([]);
  });

  it("a failed start sends no update", async () => {
    answer = (cmd) => {
      if (cmd === "history_record_run") throw "falhou";
      return null;
    };
    vi.useFakeTimers();
    dispatchCoreEvent(runStarted);
    dispatchCoreEvent(runFinished);
    vi.advanceTimersByTime(3000);
    await flush();
    expect(writes().map((w) => w.cmd)).toEqual(["history_record_run"]);
  });
});

describe("history cache", () => {
  it("loads per version, keeps the last good list while reloading, and shows errors", async () => {
    const run = {
      id: 1, projectPath: "/p", runId: "r-1", input: ".phases/PHASES.md", engine: "claude", options: {}, startedAt: 100, endedAt: 200,
      status: "finished", tokensIn: 1, tokensOut: 2, tokensCacheRead: 0, tokensCacheCreate: 0, costUsd: 0.1, origin: "gui",
    };
    let list: unknown = { runs: [run], sessions: [] };
    answer = (cmd) => {
      if (cmd !== "history_list") return null;
      if (list instanceof Error) throw list.message;
      return list;
    };
    historyCache.ensure("/p", 0);
    expect(historyCache.read("/p", 0)).toMatchObject({ data: null, loading: true });
    await flush();
    expect(historyCache.read("/p", 0)).toMatchObject({ data: { runs: [run], sessions: [] }, loading: false });
    list = null;
    historyCache.ensure("/p", 1);
    expect(historyCache.read("/p", 1)).toMatchObject({ data: { runs: [run] }, loading: true });
    await flush();
    expect(historyCache.read("/p", 1).data).toEqual({ runs: [], sessions: [] });
    list = new Error("banco trancado");
    historyCache.read("/p", 1).reload();
    await flush();
    expect(historyCache.read("/p", 1)).toMatchObject({ data: null, loading: false, error: "banco trancado" });
    expect(calls.filter((c) => c.cmd === "history_list").map((c) => c.args)).toEqual([
      { project: "/p" },
      { project: "/p" },
      { project: "/p" },
    ]);
    historyCache.ensure(null, 1);
    await flush();
    expect(calls.at(-1)).toEqual({ cmd: "history_list", args: { project: null } });
  });
});

describe("runs of other processes", () => {
  it("reads the lists again each time the lock's run changes, never for a repeated poll", () => {
    const version = () => getState().history.version;
    const lock = (runId: string, reason = "run em andamento") => ({ runId, origin: "cli", reason });
    const v0 = version();
    const steps: [unknown, number][] = [
      [lock(""), 1], // a command-line run took the lock
      [lock("r1"), 2], // it recorded its run
      [lock("r1", "outro texto"), 2], // the same run seen again
      [null, 3], // its process ended, or died and the backend marked the row failed
      [null, 3],
      [lock("r2"), 4],
    ];
    for (const [externalLock, bumps] of steps) {
      setSlice("run", { externalLock } as never);
      expect(version()).toBe(v0 + bumps);
    }
    setSlice("ui", { runDoc: null } as never);
    expect(version()).toBe(v0 + 4);
  });
});
