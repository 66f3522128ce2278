import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getState, reset, setSlice } from "../frame/store";
import { applyCoreDown, dispatchCoreEvent } from "../core/bridge";
import { historyCache, metricsCache } from "../core/history";
import { resetRunProgress } from "../core/runProgress";
import { uncataloguedTexts } from "../frame/catalogueCheck";
import { installEngines } from "../core/engines";
import { BuildView } from "./BuildView";
import { applyRunEvent, forgetExecution, showExecution, startBuildListeners } from "../core/runController";

const P = "/home/ana/loja";
type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[] = [];

function bridge(answers: Record<string, unknown> = {}) {
  calls = [];
  window.__norvane_bridge = {
    async invoke(cmd: string, args: unknown) {
      calls.push({ cmd, args: args as Record<string, unknown> });
      if (cmd in answers) {
        const a = answers[cmd];
        if (typeof a === "function") return (a as (x: unknown) => unknown)(args);
        if (a && typeof a === "object" && "__error" in a) throw (a as { __error: unknown }).__error;
        return a;
      }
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
  historyCache.clear();
  metricsCache.clear();
  resetRunProgress();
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

  const going = {
    run: { meta: { status: "running", run: "r-9", phase_total: "2", phase_cur: "1", cycle: "1", cycle_max: "3", gate: "G0", engine: "claude" }, phases: [], tasks: [] },
    live: { phase: 1, activity: "", model: "" },
    merged: {
      phases: [
        { num: 1, title: "Modelo", status: "running", attempt: 1, model: "", gates: ["run", "pending", "pending", "pending"] },
        { num: 2, title: "Sessão", status: "pending", attempt: 0, model: "", gates: ["pending", "pending", "pending", "pending"] },
      ],
      tasks: [], tokensTotal: 0, costTotal: 0, waiting: false,
    },
  };
  it.each<[string, () => void, string, string]>([
    ["its own failure says the phase ran out of attempts", () => {
      applyRunEvent({ type: "run.state", project: P, ...snapshot.state });
      applyRunEvent({ type: "run.finished", project: P, run: "r-9", status: "failed", exitCode: 1, meta: {}, endedAt: "" });
    }, "A fase 2 falhou depois de esgotar as tentativas.", "Falhou"],
    ["the fall of the core says so, and the phase it was on no longer shows as going", () => {
      applyRunEvent({ type: "run.state", project: P, ...going });
      const stop = startBuildListeners();
      applyCoreDown({ code: null, signal: 9, restarts: 1, restarting: true });
      stop();
    }, "O núcleo do app caiu e encerrou esta construção na fase 1.", "Falhou"],
  ])("%s", async (_name, end, intro, phasePill) => {
    applyRunEvent({ type: "run.started", project: P, run: "r-9", startedAt: "2026-01-01T00:00:00.000Z", options: {} });
    end();
    render(<BuildView />);
    await flush();
    expect(screen.getByText("A construção parou com erro")).toBeTruthy();
    expect(screen.getByText(intro)).toBeTruthy();
    expect(screen.queryByText("Em andamento")).toBeNull();
    expect(screen.getAllByText(phasePill).length).toBeGreaterThan(1);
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

const ENGINES_READY = {
  type: "engines.status",
  engines: ["claude", "codex", "agent"].map((name) => ({ name, path: `/usr/bin/${name}`, origin: "PATH", installed: true, auth: "conectado" })),
};
const WT = "/home/ana/.norvane/worktrees/loja-login-1";
const DOC = ".spec/features/login/PHASES.md";

function openAdvanced() {
  fireEvent.click(screen.getByRole("button", { name: /Avançado/ }));
}

describe("working in a separate copy", () => {
  it.each([
    ["the error as the reason", "disco indisponível", "disco indisponível"],
    ["a plain reason when this version has no worktrees", "Command worktree_availability not found",
      "Trabalhar numa cópia separada ainda não está disponível nesta versão."],
  ])("a failed availability check keeps the choice off, with %s", async (_n, error, reason) => {
    bridge({ worktree_availability: { __error: error } });
    render(<BuildView />);
    await flush();
    openAdvanced();
    const box = screen.getByRole("checkbox", { name: "Trabalhar numa cópia separada" }) as HTMLInputElement;
    expect(box.disabled).toBe(true);
    expect(screen.getByText(reason)).toBeTruthy();
    expect(screen.getByText("Cópia separada: desligada")).toBeTruthy();
  });

  it("starts the run in a new worktree and keeps its events apart from the main tree", async () => {
    bridge({
      worktree_availability: { available: true, code: null, reason: null, baseBranch: "main", head: "abc" },
      worktree_create: { id: "w1", project: P, path: WT, branch: "norvane/login-1", kind: "run" },
    });
    setSlice("run", { form: { engine: "codex", effort: "", from: "", maxCycles: "3", testCmd: "", verify: "always", keepGoing: false, doc: DOC, profile: null, engineManual: true, model: null } });
    render(<BuildView />);
    await flush();
    act(() => dispatchCoreEvent(ENGINES_READY));
    openAdvanced();
    fireEvent.click(screen.getByRole("checkbox", { name: "Trabalhar numa cópia separada" }));
    expect(screen.getByText("Cópia separada: ligada")).toBeTruthy();
    await act(async () => { fireEvent.click(screen.getByRole("button", { name: "Começar a construir" })); });
    await flush();
    expect(calls.find((c) => c.cmd === "worktree_create")?.args).toEqual({ project: P, kind: "run", slug: "login", doc: DOC });
    const start = calls.find((c) => c.cmd === "core_request" && (c.args.payload as { type: string }).type === "run.start")?.args.payload as Record<string, unknown>;
    expect(start).toMatchObject({ type: "run.start", project: WT });
    expect((start.options as { doc: string }).doc).toBe(DOC);

    act(() => {
      applyRunEvent({ type: "run.started", project: WT, run: "r-wt", startedAt: "2026-01-01T00:00:00.000Z", options: { doc: DOC } });
      applyRunEvent({ type: "run.started", project: P, run: "r-main", startedAt: "2026-01-01T00:00:00.000Z", options: { doc: DOC } });
    });
    expect(screen.getByText("Cópia separada: norvane/login-1")).toBeTruthy();
    expect((getState().run.started as { run: string }).run).toBe("r-wt");
    fireEvent.click(screen.getByRole("button", { name: "Exibir árvore principal" }));
    expect((getState().run.started as { run: string }).run).toBe("r-main");
    expect(screen.queryByText("Cópia separada: norvane/login-1")).toBeNull();
  });

  it("a worktree that cannot be made is the run's refusal", async () => {
    bridge({
      worktree_availability: { available: true, code: null, reason: null, baseBranch: "main", head: "abc" },
      worktree_create: { __error: "HEAD destacado: escolha um branch" },
    });
    render(<BuildView />);
    await flush();
    act(() => dispatchCoreEvent(ENGINES_READY));
    openAdvanced();
    fireEvent.click(screen.getByRole("checkbox", { name: "Trabalhar numa cópia separada" }));
    await act(async () => { fireEvent.click(screen.getByRole("button", { name: "Começar a construir" })); });
    await flush();
    expect(screen.getByText("Execução recusada: HEAD destacado: escolha um branch")).toBeTruthy();
    expect(getState().worktrees.error).toBe("HEAD destacado: escolha um branch");
    expect(calls.some((c) => c.cmd === "core_request" && (c.args.payload as { type: string }).type === "run.start")).toBe(false);
  });
});

describe("choosing the phases document", () => {
  it("lists the documents with their progress and sets the chosen one", async () => {
    const tree = [{ name: ".spec", path: `${P}/.spec`, kind: "dir", children: [
      { name: "features", path: `${P}/.spec/features`, kind: "dir", children: [
        { name: "login", path: "", kind: "dir", children: [{ name: "PHASES.md", path: "", kind: "file" }] },
        { name: "busca", path: "", kind: "dir", children: [{ name: "PHASES.md", path: "", kind: "file" }] },
      ] },
    ] }];
    bridge({
      fs_tree: tree,
      file_read: (a: unknown) => {
        const path = (a as { path: string }).path;
        if (path.endsWith("login/PHASES.md")) return { text: "## Phase 1: A\n## Phase 2: B\n## Phase 3: C\n", mtime: new Date(2026, 0, 2, 9, 5).getTime() };
        throw "arquivo ilegível";
      },
      history_list: { runs: [{ id: 1, input: DOC, status: "failed" }], sessions: [] },
      metrics_dataset: { runs: [{ id: 1 }], phases: [{ runRowId: 1, num: 1, status: "done" }, { runRowId: 1, num: 2, status: "done" }], sessions: [], projects: [] },
    });
    const { container } = render(<BuildView />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Trocar" }));
    await flush();
    await flush();
    expect(screen.getByText("O que a IA vai construir?")).toBeTruthy();
    expect(await screen.findByText("2 de 3 fases")).toBeTruthy();
    expect(screen.getByText("não foi possível ler o documento")).toBeTruthy();
    expect(screen.getByText("02/01/2026 09:05")).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: "Filtrar documentos" }), { target: { value: "xyz" } });
    expect(screen.getByText("Nenhum documento com esse nome.")).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: "Filtrar documentos" }), { target: { value: "LOG" } });
    expect(uncataloguedTexts(container.ownerDocument.body)).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: /login/ }));
    expect(screen.queryByText("O que a IA vai construir?")).toBeNull();
    expect(screen.getByTestId("build-command").textContent).toContain(DOC);
  });
});

describe("a document chosen elsewhere", () => {
  it("replaces the form's document, closes the summary and opens the build mode", async () => {
    const { startBuildListeners } = await import("../core/runController");
    const stop = startBuildListeners();
    try {
      setSlice("ui", { mode: "inicio" });
      setSlice("run", { form: { engine: "codex", effort: "", from: "", maxCycles: "3", testCmd: null, verify: "always", keepGoing: false, doc: "outro.md", profile: null, engineManual: true } });
      applyRunEvent({ type: "run.started", project: P, run: "r-1", startedAt: "2026-01-01T00:00:00.000Z", options: {} });
      applyRunEvent({ type: "run.finished", project: P, run: "r-1", status: "finished", exitCode: 0, meta: {}, endedAt: "" });
      setSlice("ui", { runDoc: ".spec/features/busca/PHASES.md" });
      expect(getState().ui).toMatchObject({ mode: "construir", buildSummaryClosed: "r-1" });
      expect((getState().run.form as { doc: unknown }).doc).toBeNull();
      render(<BuildView />);
      await flush();
      expect(screen.getByTestId("build-command").textContent).toContain(".spec/features/busca/PHASES.md");
    } finally {
      stop();
    }
  });
});

describe("the build form's model", () => {
  const FORM = { engine: "claude", effort: "", from: "", maxCycles: "3", testCmd: "npm test", verify: "always", keepGoing: false, doc: DOC, profile: null, engineManual: true };
  const models = (status: string, list: { id: string; label: string }[] = []) =>
    act(() => dispatchCoreEvent({ type: "models.list", engine: "claude", enginePath: "/usr/bin/claude", status, models: list, reason: null }));
  const modelButton = () => screen.getByRole("button", { name: /^Modelo: / }) as HTMLButtonElement;
  const runStart = () => calls.find((c) => c.cmd === "core_request" && (c.args.payload as { type: string }).type === "run.start")?.args.payload as
    { options: Record<string, unknown> } | undefined;

  let stopEngines: () => void;
  beforeEach(() => {
    stopEngines = installEngines();
  });
  afterEach(() => stopEngines());

  async function shown(form: Record<string, unknown> = FORM) {
    bridge();
    setSlice("run", { form });
    render(<BuildView />);
    await flush();
    act(() => dispatchCoreEvent(ENGINES_READY));
    openAdvanced();
    await flush();
  }

  it("is the engines' model control: the listed model picked goes to the run", async () => {
    await shown();
    // the control asked for the engine's list itself
    expect(calls.some((c) => c.cmd === "core_request" && (c.args.payload as { type: string; engine?: string }).type === "models.list")).toBe(true);
    models("ok", [{ id: "claude-opus-4", label: "Opus" }, { id: "claude-haiku-4", label: "Haiku" }]);
    expect(screen.getByRole("group", { name: "Modelo" }).querySelector("select")).toBeNull();
    expect(modelButton().textContent).toContain("Padrão da engine");
    fireEvent.click(modelButton());
    fireEvent.change(screen.getByRole("searchbox", { name: "Buscar modelo" }), { target: { value: "hai" } });
    fireEvent.click(screen.getByRole("option", { name: /Haiku/ }));
    expect(getState().run.form).toMatchObject({ model: "claude-haiku-4", profile: null });
    expect(modelButton().getAttribute("aria-label")).toBe("Modelo: Haiku");
    await act(async () => { fireEvent.click(screen.getByRole("button", { name: "Começar a construir" })); });
    await flush();
    expect(runStart()?.options.model).toBe("claude-haiku-4");
  });

  it.each<[string, () => void, string]>([
    ["for an engine without a model choice", () => models("unsupported"), "A escolha de modelo não está disponível nesta engine."],
    ["for an engine that is not installed", () => act(() => dispatchCoreEvent({ ...ENGINES_READY, engines: ENGINES_READY.engines.map((e) => (e.name === "claude" ? { ...e, installed: false } : e)) })),
      "não instalado"],
  ])("is closed %s, with the reason", async (_n, given, reason) => {
    await shown({ ...FORM, model: "claude-opus-4" });
    models("ok", [{ id: "claude-opus-4", label: "Opus" }]);
    given();
    await flush();
    expect(modelButton().disabled).toBe(true);
    expect(modelButton().title).toBe(reason);
  });
});

describe("a finished run of a separate copy", () => {
  it("says so in its summary, and once the copy is discarded the view opens on the form, not on an older summary", async () => {
    bridge({ git_log: [] });
    const ended = (project: string, run: string) => {
      applyRunEvent({ type: "run.started", project, run, startedAt: "2026-01-01T00:00:00.000Z", options: { doc: DOC } });
      applyRunEvent({ type: "run.finished", project, run, status: "finished", exitCode: 0, meta: {}, endedAt: "2026-01-01T00:10:00.000Z" });
    };
    act(() => ended(P, "r-old"));
    setSlice("executions", (e) => ({ entries: { ...e.entries, [WT]: { mainProject: P, worktreeId: "w1", branch: "norvane/login-1" } } }));
    act(() => showExecution(WT));
    act(() => ended(WT, "r-wt"));
    render(<BuildView />);
    await flush();
    expect(screen.getByRole("heading", { name: "Construção concluída" })).toBeTruthy();
    expect(screen.getByText("Cópia separada: norvane/login-1")).toBeTruthy();
    act(() => forgetExecution(WT));
    await flush();
    expect(screen.queryByRole("heading", { name: "Construção concluída" })).toBeNull();
    expect(screen.getByRole("button", { name: "Começar a construir" })).toBeTruthy();
  });
});
