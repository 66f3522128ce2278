import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getState, reset, setSlice } from "../frame/store";
import { dispatchCoreEvent } from "../core/bridge";
import { uncataloguedTexts } from "../frame/catalogueCheck";
import { BuildView } from "./BuildView";
import { applyRunEvent } from "./controller";

const P = "/home/ana/loja";
type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[] = [];

function bridge(answers: Record<string, unknown> = {}) {
  calls = [];
  window.__norvane_bridge = {
    async invoke(cmd: string, args: unknown) {
      calls.push({ cmd, args: args as Record<string, unknown> });
      if (cmd in answers) return answers[cmd];
      return null;
    },
  };
}

const row = (more: Record<string, unknown> = {}) => ({
  id: 7, projectPath: P, runId: "r-7", input: ".spec/features/login/PHASES.md", engine: "claude", status: "failed",
  startedAt: 1767225600, endedAt: 1767225960, costUsd: 1.25, tokensIn: 1000, tokensOut: 200, tokensCacheRead: 30, tokensCacheCreate: 4,
  options: { engine: "claude", maxCycles: 3, verify: "always", keepGoing: false }, ...more,
});

const snapshot = {
  type: "run.snapshot", project: P, runId: "r-7", matched: true,
  state: {
    run: { meta: { status: "failed", run: "r-7", phase_total: "2", phase_cur: "2", cycle: "3", cycle_max: "3", gate: "G2", engine: "claude" }, phases: [], tasks: [] },
    live: { phase: 2, activity: "", model: "" },
    merged: {
      phases: [
        { num: 1, title: "Modelo", status: "done", attempt: 1, model: "", gates: ["pass", "pass", "pass", "pass"] },
        { num: 2, title: "Sessão", status: "failed", attempt: 3, model: "", gates: ["pass", "pass", "fail", "pending"] },
      ],
      tasks: [], tokensTotal: 5000, costTotal: 0.9, waiting: false,
    },
  },
};

const flush = () => act(async () => { await Promise.resolve(); await Promise.resolve(); });

beforeEach(() => {
  reset();
  bridge();
  setSlice("project", { current: { path: P, hasGit: true } });
  setSlice("ui", { mode: "construir" });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__norvane_bridge;
});

describe("a past run chosen in the history", () => {
  it("asks the core for the run's state and shows it read-only", async () => {
    setSlice("ui", { historicalRun: { entry: row(), snapshot: null, log: [{ line: "Gate 2 vermelho", phase: 2, ts: "2026-01-01T00:05:00.000Z" }], phaseFilterEnabled: false } });
    const { container } = render(<BuildView />);
    await flush();
    expect(calls.filter((c) => c.cmd === "core_request").map((c) => c.args.payload)).toContainEqual({ type: "run.snapshot", project: P, runId: "r-7" });
    expect(screen.getByText("Execução histórica r-7 — somente leitura")).toBeTruthy();
    expect(screen.queryByText("Sessão")).toBeNull();

    // an answer for another run of the project does not count
    act(() => dispatchCoreEvent({ ...snapshot, runId: "r-6" }));
    expect(screen.queryByText("Sessão")).toBeNull();
    act(() => dispatchCoreEvent(snapshot));
    await flush();
    expect(screen.getByText("Sessão")).toBeTruthy();
    expect(screen.getByText("1 de 2 fases concluídas")).toBeTruthy();
    expect(screen.getByText("execução histórica")).toBeTruthy();
    const fact = (label: string) => screen.getByText(label, { selector: "dt" }).nextElementSibling?.textContent;
    expect([fact("Gate"), fact("Ciclo"), fact("Fase corrente"), fact("Status")]).toEqual(["Testes", "3/3", "2/2", "falhou"]);
    expect(screen.queryByRole("button", { name: "Parar" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Cancelar" })).toBeNull();

    // the log of the matched run can be filtered by phase
    fireEvent.click(screen.getByRole("tab", { name: "Log" }));
    expect(screen.getByRole("combobox")).toBeTruthy();
    expect(uncataloguedTexts(container)).toEqual([]);
  });

  it("shows the row alone when the snapshot never comes", async () => {
    vi.useFakeTimers();
    setSlice("ui", { historicalRun: { entry: row(), snapshot: null, log: [], phaseFilterEnabled: false } });
    render(<BuildView />);
    await act(async () => { await vi.advanceTimersByTimeAsync(3000); });
    expect(screen.getByText("Execução histórica r-7 — somente leitura")).toBeTruthy();
    expect(screen.getByText("1,2 k")).toBeTruthy();
    expect(screen.getByText("6m 00s")).toBeTruthy();
    expect(screen.queryByText("Fases e tasks")).toBeNull();
    fireEvent.click(screen.getByRole("tab", { name: "Log" }));
    expect(screen.queryByRole("combobox")).toBeNull();
    expect(screen.getByText("Nenhuma linha de log ainda.")).toBeTruthy();
  });

  it("does not read another project's state without the history's approval", async () => {
    setSlice("ui", { historicalRun: { entry: row({ projectPath: "/outro" }), snapshot: null, log: [], phaseFilterEnabled: false } });
    render(<BuildView />);
    await flush();
    expect(calls.some((c) => c.cmd === "core_request")).toBe(false);
    expect(screen.getByText("Execução histórica r-7 — somente leitura")).toBeTruthy();
  });

  it.each<[string, () => void]>([
    ["Voltar à execução ao vivo", () => fireEvent.click(screen.getByRole("button", { name: "Voltar à execução ao vivo" }))],
    ["a run that starts", () => applyRunEvent({ type: "run.started", project: P, run: "r-8", startedAt: "2026-01-02T00:00:00.000Z", options: {} })],
  ])("%s ends the read-only display", async (_n, leave) => {
    setSlice("ui", { historicalRun: { entry: row(), snapshot, log: [], phaseFilterEnabled: true } });
    render(<BuildView />);
    await flush();
    expect(screen.getByText("Sessão")).toBeTruthy();
    act(leave);
    expect(getState().ui.historicalRun).toBeNull();
    expect(screen.queryByText("Execução histórica r-7 — somente leitura")).toBeNull();
  });
});

describe("a failed run's summary", () => {
  it("hands the help request to the conversation and opens it", async () => {
    const P2 = P;
    applyRunEvent({ type: "run.started", project: P2, run: "r-9", startedAt: "2026-01-01T00:00:00.000Z", options: { doc: ".spec/features/login/PHASES.md", engine: "codex" } });
    applyRunEvent({ type: "run.state", project: P2, ...snapshot.state });
    applyRunEvent({ type: "run.log", project: P2, line: "\u001b[31mFAIL tests/login.test.ts\u001b[0m  ", phase: 2, ts: "x" });
    applyRunEvent({ type: "run.log", project: P2, line: "outra fase", phase: 1, ts: "x" });
    applyRunEvent({ type: "run.finished", project: P2, run: "r-9", status: "failed", exitCode: 1, meta: {}, endedAt: "2026-01-01T00:06:00.000Z" });
    render(<BuildView />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Pedir ajuda à IA" }));
    expect(getState().ui.chatDraft).toBe(
      'A construção de "login" parou com erro na fase 2 (Sessão). Pode me ajudar a entender o que aconteceu e como corrigir?\n\nErro:\nFAIL tests/login.test.ts',
    );
    expect(getState().ui.mode).toBe("conversar");
  });

  it("shows the failed phase's log when asked for the error", async () => {
    applyRunEvent({ type: "run.started", project: P, run: "r-9", startedAt: "2026-01-01T00:00:00.000Z", options: {} });
    applyRunEvent({ type: "run.state", project: P, ...snapshot.state });
    applyRunEvent({ type: "run.log", project: P, line: "linha da fase 1", phase: 1, ts: "x" });
    applyRunEvent({ type: "run.log", project: P, line: "Gate 2 vermelho", phase: 2, ts: "x" });
    applyRunEvent({ type: "run.finished", project: P, run: "r-9", status: "failed", exitCode: 1, meta: {}, endedAt: "" });
    render(<BuildView />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Ver o erro" }));
    const log = screen.getByTestId("build-logview");
    expect(log.textContent).toContain("Gate 2 vermelho");
    expect(log.textContent).not.toContain("linha da fase 1");
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "" } });
    expect(screen.getByTestId("build-logview").textContent).toContain("linha da fase 1");
  });
});
