import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getState, reset, setSlice } from "../frame/store";
import { historyCache } from "../core/history";
import { bridge, calls } from "../review/stubBridge";
import { HistoryView, initialHistoryState, type HistoryState } from "./HistoryView";
import { keptRunOf, pageRunLog } from "./history";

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
