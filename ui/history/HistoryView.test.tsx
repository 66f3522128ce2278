import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getState, reset, setSlice } from "../frame/store";
import { historyCache } from "../core/history";
import { bridge, calls } from "../testing/bridge";
import { HistoryView, PainelHistory, initialHistoryState, type HistoryState } from "./HistoryView";
import { uncataloguedTexts } from "../frame/catalogueCheck";
import { keptRunOf, pageRunLog, runFolderOf } from "../core/historyRows";
import { dispatchCoreEvent } from "../core/bridge";
import { historicalRunOf, snapshotMatches } from "../core/pastRun";

const P = "/home/ana/loja";
const OTHER = "/home/ana/outro";
const START = Math.floor(Date.now() / 1000) - 3600;
const OLD = { id: 1, projectPath: P, runId: "r-old", input: "PHASES.md", engine: "codex", status: "finished", startedAt: START, endedAt: START + 600 };
const NEWER = { id: 2, projectPath: P, runId: "r-new", input: "PHASES.md", engine: "codex", status: "finished", startedAt: START + 1200, endedAt: START + 1800 };
const line = (at: number, text: string) => ({ type: "run.log", project: P, line: text, phase: null, ts: new Date(at * 1000).toISOString() });

// A cap for a busy machine, never a measure of speed.
const CAP = { timeout: 15000 };

function View() {
  const [state, setState] = useState<HistoryState>(initialHistoryState());
  return <HistoryView tab="runs" state={state} onState={setState} />;
}

beforeEach(() => {
  reset();
  historyCache.clear();
  setSlice("project", { current: { path: P, hasGit: true }, recent: [{ path: OTHER, lastOpenedAt: 1 }] } as never);
});
afterEach(cleanup);

describe("the page's own log of a past run", () => {
  const shown = (more: object = {}) => ({ log: [], active: false, starting: false, started: null, finished: null, ...more });
  it.each<[string, string, object, string | null]>([
    ["the open project's main tree", P, { displayedRun: null, mainRun: null, entries: {} }, "shown"],
    ["the open project while a copy is shown", P, { displayedRun: "/wt", mainRun: shown({ active: true }), entries: {} }, "main"],
    ["a copy that is shown", "/wt", { displayedRun: "/wt", mainRun: null, entries: {} }, "shown"],
    ["a copy kept aside", "/wt", { displayedRun: null, mainRun: null, entries: { "/wt": { run: shown({ starting: true }) } } }, "stored"],
    ["another project", OTHER, { displayedRun: null, mainRun: null, entries: {} }, null],
  ])("of %s", (_n, project, executions, want) => {
    const s = shown();
    const got = keptRunOf(project, P, s, executions as never);
    expect(got === null ? null : got === s ? "shown" : got.active ? "main" : "stored").toBe(want);
  });

  it.each<[string, object, object, string]>([
    ["a copy kept aside that ran it", {}, { displayedRun: null, entries: { "/wt": { mainProject: P, run: shown({ finished: { run: "r1" } }) } } }, "/wt"],
    ["the copy shown that ran it", { started: { run: "r1" } }, { displayedRun: "/wt", entries: { "/wt": { mainProject: P } } }, "/wt"],
    ["a copy that ran another run", {}, { displayedRun: null, entries: { "/wt": { mainProject: P, run: shown({ started: { run: "r2" } }) } } }, P],
    ["a copy of another project", {}, { displayedRun: null, entries: { "/wt": { mainProject: OTHER, run: shown({ started: { run: "r1" } }) } } }, P],
    ["the main tree", { started: { run: "r1" } }, { displayedRun: null, entries: {} }, P],
  ])("a run is looked for where it ran: %s", (_n, showing, executions, want) => {
    expect(runFolderOf(P, "r1", shown(showing), { mainRun: null, ...executions } as never)).toBe(want);
  });

  it.each<[string, object, string]>([
    ["a listed copy made for the run", {}, "/wt"],
    ["a listed copy made for another run", { executionId: "r2" }, P],
    ["a listed copy of a conversation", { kind: "session" }, P],
    ["a listed copy whose folder is gone", { orphanCause: "pasta-ausente" }, P],
    ["a listed copy of another project", { project: OTHER }, P],
  ])("a run no page kept is looked for in %s", (_n, over, want) => {
    const copy = { project: P, path: "/wt", kind: "run", executionId: "r1", orphanCause: null, ...over };
    expect(runFolderOf(P, "r1", shown(), { displayedRun: null, mainRun: null, entries: {} }, [copy] as never)).toBe(want);
  });

  it("keeps the lines stamped within the run, or all of them for the build view's own run", () => {
    const log = [line(START - 1, "antes"), line(START, "início"), line(START + 600, "fim"), line(START + 601, "depois")];
    expect(pageRunLog(log, false, START, START + 600, 0).map((l) => (l as { line: string }).line)).toEqual(["início", "fim"]);
    expect(pageRunLog(log, true, START, START + 600, 0)).toHaveLength(4);
    expect(pageRunLog(log, false, START, null, (START + 601) * 1000)).toHaveLength(3);
  });

  it("an older run of the open project is shown with the page's lines of its time, not the log file", async () => {
    bridge({ history_list: { runs: [NEWER, OLD], sessions: [] }, core_request: { __error: "sem núcleo" }, file_read: { text: "[00:00:00] do arquivo\n" } });
    setSlice("run", { log: [line(START + 10, "fase 1 do antigo"), line(START + 1300, "fase 1 do novo")], started: { type: "run.started", run: "r-new" } } as never);
    render(<View />);
    fireEvent.click(await screen.findByText("r-old", {}, CAP));
    // the snapshot failed and a log was found: the detail has read everything
    await screen.findByText("O estado salvo do projeto já não corresponde a esta execução; os números vêm do histórico local.", {}, CAP);
    fireEvent.click(await screen.findByRole("button", { name: "Ver execução" }, CAP));
    await waitFor(() => expect(getState().ui.historicalRun).not.toBeNull(), CAP);
    const handed = (getState().ui.historicalRun as { log: { line: string }[] }).log.map((l) => l.line);
    expect(handed).toEqual(["fase 1 do antigo"]);
    expect(calls.some((c) => c.cmd === "file_read")).toBe(false);
  });

  it("a run made in a separate copy hands the build view the state read in the copy", async () => {
    const COPY = "/home/ana/.dados/worktrees/abc/1218-1000";
    const state = { run: { meta: { status: "finished", run: "r-old" }, phases: [], tasks: [] }, live: {}, merged: { phases: [{ num: 1, title: "Modelo", status: "done" }], tasks: [] } };
    bridge({
      history_list: { runs: [NEWER, OLD], sessions: [] },
      file_read: { text: "" },
      core_request: ({ payload }: { payload: { type: string; project: string; runId: string } }) => {
        if (payload.type === "run.snapshot" && payload.project === COPY)
          setTimeout(() => dispatchCoreEvent({ type: "run.snapshot", project: COPY, runId: payload.runId, matched: true, state }));
        return null;
      },
    });
    act(() => setSlice("worktrees", { items: [{ project: P, path: COPY, kind: "run", executionId: "r-old", orphanCause: null }] } as never));
    render(<View />);
    fireEvent.click(await screen.findByText("r-old", {}, CAP));
    await screen.findByText("1 de 1 fases concluídas", { exact: false }, CAP);
    fireEvent.click(await screen.findByRole("button", { name: "Ver execução" }, CAP));
    await waitFor(() => expect(getState().ui.historicalRun).not.toBeNull(), CAP);
    const given = historicalRunOf(getState().ui.historicalRun)!;
    expect(snapshotMatches(given.entry, given.snapshot)).toBe(true);
  });

  it("a run made in a separate copy is read where it ran: the copy's lines, state and log file", async () => {
    const COPY = "/home/ana/.dados/worktrees/abc/1218-1000";
    const copyLine = { ...line(START + 10, "fase 1 na cópia"), project: COPY };
    bridge({ history_list: { runs: [NEWER, OLD], sessions: [] }, core_request: { __error: "sem núcleo" }, file_read: { text: "[00:00:00] do arquivo\n" } });
    setSlice("executions", { displayedRun: null, mainRun: null, entries: { [COPY]: { mainProject: P, worktreeId: "w1", branch: "norvane/run", run: { log: [copyLine], active: false, starting: false, started: { type: "run.started", run: "r-old" }, finished: null } } } } as never);
    render(<View />);
    fireEvent.click(await screen.findByText("r-old", {}, CAP));
    await screen.findByText("O estado salvo do projeto já não corresponde a esta execução; os números vêm do histórico local.", {}, CAP);
    const snapshotOf = calls.find((c) => c.cmd === "core_request" && JSON.stringify(c.args).includes("run.snapshot"));
    expect(JSON.stringify(snapshotOf?.args)).toContain(COPY);
    fireEvent.click(await screen.findByRole("button", { name: "Ver execução" }, CAP));
    await waitFor(() => expect(getState().ui.historicalRun).not.toBeNull(), CAP);
    expect((getState().ui.historicalRun as { log: { line: string }[] }).log.map((l) => l.line)).toEqual(["fase 1 na cópia"]);
  });
});

describe("the project selector", () => {
  it("follows the open project after the user picked another", async () => {
    bridge({ history_list: { runs: [], sessions: [] } });
    render(<View />);
    fireEvent.click(await screen.findByRole("button", { name: "Projeto" }, CAP));
    fireEvent.click(screen.getByRole("option", { name: "outro" }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "history_list" && (c.args as { project?: string }).project === OTHER)).toBe(true), CAP);
    act(() => setSlice("project", { current: { path: "/home/ana/terceiro", hasGit: true } }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "history_list" && (c.args as { project?: string }).project === "/home/ana/terceiro")).toBe(true), CAP);
  });
});

describe("the panel screen's history", () => {
  const now = Math.floor(Date.now() / 1000);
  const runs = [
    { id: 1, projectPath: P, runId: "run-1", input: ".spec/features/login/PHASES.md", engine: "codex", options: {}, startedAt: now - 3600, endedAt: now - 3000,
      status: "finished", tokensIn: 1500, tokensOut: 20, tokensCacheRead: 0, tokensCacheCreate: 0, costUsd: 2.5, origin: "gui" },
    { id: 2, projectPath: "/outro", runId: "run-2", input: "plano.md", engine: "claude", options: {}, startedAt: now - 7200, endedAt: now - 7200,
      status: "failed", tokensIn: 0, tokensOut: 0, tokensCacheRead: 0, tokensCacheCreate: 0, costUsd: null, origin: "cli" },
  ];
  const flush = () => act(async () => { for (let i = 0; i < 8; i++) await Promise.resolve(); });
  beforeEach(() => bridge({ history_list: { runs, sessions: [] } }));

  it("lists the builds, opens a detail with its callout and keeps the state across tabs", async () => {
    const { container, rerender } = render(<PainelHistory tab="runs" />);
    const table = await screen.findByRole("table", { name: "Execuções do developer.sh" }, CAP);
    await waitFor(() => expect(within(table).getAllByRole("row")).toHaveLength(3), CAP);
    expect(screen.getByText("1 concluída · 1 não iniciou")).toBeTruthy();
    fireEvent.click(within(table).getByText("login"));
    const detail = await screen.findByRole("complementary", { name: "Detalhe da execução" }, CAP);
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Fechar detalhe");
    await within(detail).findByText("Execução concluída", {}, CAP);
    expect(uncataloguedTexts(container)).toEqual([]);

    rerender(<PainelHistory tab="sessions" />);
    expect(screen.getByText("Nenhuma sessão registrada.")).toBeTruthy();
    expect(screen.getByRole("complementary", { name: "Detalhe da execução" })).toBeTruthy();

    rerender(<PainelHistory tab="runs" />);
    fireEvent.change(screen.getByRole("searchbox", { name: "Buscar no histórico" }), { target: { value: "nada-disso" } });
    expect(screen.getByText("Nenhum registro corresponde aos filtros.")).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("complementary", { name: "Detalhe da execução" }), { key: "Escape" });
    expect(screen.queryByRole("complementary", { name: "Detalhe da execução" })).toBeNull();
  });

  it("a build of another project asks before reading its files", async () => {
    render(<PainelHistory tab="runs" />);
    await screen.findByRole("table", { name: "Execuções do developer.sh" }, CAP);
    await flush();
    fireEvent.change(screen.getByRole("searchbox", { name: "Buscar no histórico" }), { target: { value: "run-2" } });
    // the project selector is the open project; all projects list the other build
    historyCache.clear();
    fireEvent.click(screen.getByRole("button", { name: /Projeto/ }));
    fireEvent.click(screen.getByRole("option", { name: "Todos os projetos" }));
    fireEvent.click(await screen.findByText("plano.md", { selector: ".nv-history-spec" }, CAP));
    const detail = await screen.findByRole("complementary", { name: "Detalhe da execução" }, CAP);
    expect(within(detail).getByText("Execução não iniciou")).toBeTruthy();
    expect(within(detail).getAllByText("Esta execução é de outro projeto; abra o projeto para usar esta ação.").length).toBeGreaterThan(0);
    expect(calls.some((c) => c.cmd === "file_read" || c.cmd === "core_request")).toBe(false);
    fireEvent.click(within(detail).getByRole("button", { name: "Carregar fases e log deste projeto" }));
    fireEvent.click(screen.getByRole("button", { name: "Carregar somente leitura" }));
    await waitFor(() => expect(calls.filter((c) => c.cmd === "file_read").map((c) => c.args.path)).toEqual(["/outro/.phases/logs/developer.log"]), CAP);
  });
});
