import { beforeEach, describe, expect, it } from "vitest";
import { getState, reset, setSlice } from "../frame/store";
import {
  applyAvailableEvent,
  cancelConfirm,
  checkForUpdate,
  classify,
  confirmInstall,
  dismiss,
  normaliseInfo,
  requestInstall,
  startPeriodicCheck,
  type UpdateDeps,
} from "./logic";
import { isMalformed, malformed, noteAnswer } from "../testing/bridge";

type Answer = unknown | { reject: string };

/** A backend of scripted answers per command, with a clock that the sleeps move. */
function fakeDeps(answers: Record<string, Answer[] | ((args?: unknown) => unknown)>) {
  const calls: { cmd: string; args?: unknown }[] = [];
  const core: unknown[] = [];
  let clock = 1_000;
  const deps: UpdateDeps = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      const a = answers[cmd];
      const next = typeof a === "function" ? a(args) : a && a.length > 1 ? a.shift() : a?.[0];
      if (next && typeof next === "object" && "reject" in (next as object)) throw (next as { reject: string }).reject;
      if (!isMalformed(next)) noteAnswer(cmd, next);
      return next ?? null;
    },
    coreRequest: async (m) => {
      core.push(m);
      return null;
    },
    now: () => clock,
    sleep: async (ms) => {
      clock += ms;
    },
  };
  return { deps, calls, core, elapsed: () => clock - 1_000 };
}

beforeEach(() => reset());

describe("answers of update_check", () => {
  it("normalises what the slice keeps", () => {
    const cases: [unknown, unknown][] = [
      [{ available: true, version: "2.1.0", notes: "n" }, { available: true, version: "2.1.0", notes: "n" }],
      [{ available: false, reason: "offline", version: 3 }, { available: false, reason: "offline" }],
      [{ available: "yes" }, { available: false }],
      [null, { available: false }],
      ["texto", { available: false }],
    ];
    for (const [raw, expected] of cases) expect(normaliseInfo(raw)).toEqual(expected);
  });

  it("classifies for the check dialog", () => {
    const invalid = { kind: "error", reason: "resposta inválida do verificador de atualizações" };
    const cases: [unknown, unknown][] = [
      [{ available: true, version: "2.1.0" }, { kind: "available", version: "2.1.0" }],
      [{ available: true, version: "" }, { kind: "available", version: null }],
      [{ available: true }, { kind: "available", version: null }],
      [{ available: false }, { kind: "upToDate" }],
      [{ available: false, reason: null }, { kind: "upToDate" }],
      [{ available: false, reason: "servidor fora" }, { kind: "error", reason: "servidor fora" }],
      [{ available: false, reason: "" }, invalid],
      [{ available: false, reason: 5 }, invalid],
      [{ available: "true" }, invalid],
      [[], invalid],
      [null, invalid],
    ];
    for (const [raw, expected] of cases) expect(classify(raw)).toEqual(expected);
  });
});

describe("checking", () => {
  it("stores the answer, or the rejection as a banner error", async () => {
    const ok = fakeDeps({ update_check: [{ available: false, reason: "sem rede" }] });
    const r = await checkForUpdate(undefined, ok.deps);
    expect(r.ok).toBe(true);
    // A failed check is an answer: no banner error.
    expect(getState().update).toMatchObject({ check: { available: false, reason: "sem rede" }, checking: false, error: null, checkedAt: 1000 });

    const rejected = fakeDeps({ update_check: [{ reject: "Command update_check not found" }] });
    await checkForUpdate({ broadcast: true }, rejected.deps);
    expect(rejected.calls).toEqual([{ cmd: "update_check", args: { broadcast: true } }]);
    expect(getState().update).toMatchObject({
      check: { available: false, reason: "Command update_check not found" },
      error: "Falha ao verificar atualizações: Command update_check not found",
      checking: false,
    });
  });

  it("runs at once and daily, follows update://available, and dismissing hides until the next one", async () => {
    const { deps, calls } = fakeDeps({ update_check: [{ available: false }, { available: true, version: "2.2.0" }] });
    let handler: ((p: unknown) => void) | null = null;
    let tick: (() => void) | null = null;
    const stop = startPeriodicCheck(
      (event, cb) => {
        expect(event).toBe("update://available");
        handler = cb;
        return () => (handler = null);
      },
      deps,
      (fn, ms) => {
        expect(ms).toBe(86_400_000);
        tick = fn;
        return () => (tick = null);
      },
    );
    await Promise.resolve();
    expect(calls.map((c) => c.cmd)).toEqual(["update_check"]);
    handler!({ available: false, version: "9.0.0" });  // ignored
    expect((getState().update.check as { available: boolean }).available).toBe(false);
    handler!({ available: true, version: "2.1.0", notes: "n" });
    expect(getState().update.check).toEqual({ available: true, version: "2.1.0", notes: "n" });
    dismiss();
    expect(getState().update.check).toEqual({ available: false, version: "2.1.0", notes: "n" });
    tick!();
    await Promise.resolve();
    await Promise.resolve();
    expect(getState().update.check).toEqual({ available: true, version: "2.2.0" });
    stop();
    expect(handler).toBeNull();
    expect(tick).toBeNull();
    applyAvailableEvent("nada", deps);
  });
});

describe("installing", () => {
  it("installs at once without active work; a rejection becomes the banner error", async () => {
    const { deps, calls } = fakeDeps({ app_active_processes: [[]], update_install: [{ reject: "nenhuma atualização disponível" }] });
    await requestInstall(deps);
    expect(calls.map((c) => c.cmd)).toEqual(["app_active_processes", "update_install"]);
    expect(getState().update).toMatchObject({ installing: false, error: "Falha ao instalar a atualização: nenhuma atualização disponível", confirm: null });
  });

  it("asks first when work is active, keeping only well-formed entries; nothing is installed", async () => {
    const { deps, calls } = fakeDeps({
      app_active_processes: [malformed([{ kind: "sessão", label: "/chat em /p" }, { kind: 3, label: "r" }, { label: 9 }, "x"])],
    });
    await requestInstall(deps);
    expect(calls.map((c) => c.cmd)).toEqual(["app_active_processes"]);
    expect(getState().update).toMatchObject({
      confirm: [{ kind: "sessão", label: "/chat em /p" }, { kind: "", label: "r" }],
      confirming: false,
      installing: false,
    });
    // While the dialog is open, or while installing, a new request does nothing.
    await requestInstall(deps);
    setSlice("update", { confirm: null, installing: true });
    await requestInstall(deps);
    expect(calls).toHaveLength(1);
    // A failed list counts as none.
    setSlice("update", { installing: false });
    const failing = fakeDeps({ app_active_processes: [{ reject: "x" }] });
    await requestInstall(failing.deps);
    expect(failing.calls.map((c) => c.cmd)).toEqual(["app_active_processes", "update_install"]);
  });

  it("confirming cancels everything, waits for the list to empty, then installs", async () => {
    const busy = [{ kind: "run", label: "r" }];
    const f = fakeDeps({ app_active_processes: [busy, busy, []], update_install: [null] });
    setSlice("update", { confirm: busy });
    await confirmInstall(f.deps);
    expect(f.core).toEqual([{ type: "core.cancelAll" }]);
    expect(f.calls.map((c) => c.cmd)).toEqual(["app_active_processes", "app_active_processes", "app_active_processes", "update_install"]);
    expect(f.elapsed()).toBe(400);
    expect(getState().update).toMatchObject({ confirm: null, confirming: false, installing: true, confirmError: null });
  });

  it("gives up after 10 s with the dialog open and nothing installed", async () => {
    const f = fakeDeps({ app_active_processes: () => [{ kind: "run", label: "r" }] });
    setSlice("update", { confirm: [{ kind: "run", label: "r" }] });
    await confirmInstall(f.deps);
    expect(f.calls.some((c) => c.cmd === "update_install")).toBe(false);
    expect(f.elapsed()).toBe(10_000);
    expect(getState().update).toMatchObject({
      confirming: false,
      installing: false,
      confirm: [{ kind: "run", label: "r" }],
      confirmError: "Falha ao instalar a atualização: os processos não terminaram em 10 s; a atualização não foi instalada",
    });
  });

  it("a refused installation keeps the dialog with the error; cancelling is ignored while confirming", async () => {
    const f = fakeDeps({ app_active_processes: [[]], update_install: [{ reject: "atualização 2.1.0 recusada: assinatura do pacote não confere" }] });
    setSlice("update", { confirm: [{ kind: "run", label: "r" }] });
    await confirmInstall(f.deps);
    expect(getState().update).toMatchObject({
      installing: false,
      confirming: false,
      confirmError: "Falha ao instalar a atualização: atualização 2.1.0 recusada: assinatura do pacote não confere",
    });
    setSlice("update", { confirming: true });
    cancelConfirm();
    expect(getState().update.confirm).not.toBeNull();
    setSlice("update", { confirming: false });
    cancelConfirm();
    expect(getState().update).toMatchObject({ confirm: null, confirmError: null });
  });
});
