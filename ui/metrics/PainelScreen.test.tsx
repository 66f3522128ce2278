import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getState, reset, setSlice } from "../frame/store";
import { historyCache, metricsCache } from "../core/history";
import { uncataloguedTexts } from "../frame/catalogueCheck";
import { registerView } from "../frame/slots";
import { PainelScreen } from "./PainelScreen";
import { exportErrorText, resetPainel, setPainelFilters, suggestedName, base64url } from "./painel";

const P = "/home/ana/loja";
type Call = { cmd: string; args: Record<string, unknown>; headers?: Record<string, string> };
let calls: Call[] = [];
type Answer = unknown | ((args: Record<string, unknown>) => unknown);

function bridge(answers: Record<string, Answer>) {
  calls = [];
  const answer = async (cmd: string, args: Record<string, unknown>) => {
    const a = answers[cmd];
    if (typeof a === "function") return (a as (x: Record<string, unknown>) => unknown)(args);
    if (a && typeof a === "object" && "__error" in a) throw (a as { __error: unknown }).__error;
    return a ?? null;
  };
  window.__norvane_bridge = {
    async invoke(cmd: string, args: unknown) {
      calls.push({ cmd, args: args as Record<string, unknown> });
      return answer(cmd, args as Record<string, unknown>);
    },
  };
  // raw-body commands go to the page's own scheme
  globalThis.fetch = (async (url: string, init: { body: Uint8Array; headers: Record<string, string> }) => {
    const cmd = decodeURIComponent(String(url).replace(/^.*\/ipc\//, ""));
    calls.push({ cmd, args: { size: init.body.length, head: String.fromCharCode(...init.body.slice(0, 8)) }, headers: init.headers });
    try {
      const value = await answer(cmd, {});
      return { ok: true, text: async () => JSON.stringify(value) };
    } catch (e) {
      return { ok: false, text: async () => String(e) };
    }
  }) as never;
}

const now = Math.floor(Date.now() / 1000);
const dataset = {
  runs: [{ id: 1, project: P, runId: "run-1", engine: "codex", model: "gpt-5", cardId: null, startedAt: now - 3600, endedAt: now - 3000, status: "finished",
    tokensIn: 1500, tokensOut: 20, tokensCacheRead: 0, tokensCacheCreate: 0, costUsd: 2.5 }],
  sessions: [], phases: [{ runRowId: 1, num: 1, title: "Código", status: "done", attempt: 1, model: null, effort: null }], projects: [P],
};
const historyList = {
  runs: [
    { id: 1, projectPath: P, runId: "run-1", input: ".spec/features/login/PHASES.md", engine: "codex", options: {}, startedAt: now - 3600, endedAt: now - 3000,
      status: "finished", tokensIn: 1500, tokensOut: 20, tokensCacheRead: 0, tokensCacheCreate: 0, costUsd: 2.5, origin: "gui" },
    { id: 2, projectPath: "/outro", runId: "run-2", input: "plano.md", engine: "claude", options: {}, startedAt: now - 7200, endedAt: now - 7200,
      status: "failed", tokensIn: 0, tokensOut: 0, tokensCacheRead: 0, tokensCacheCreate: 0, costUsd: null, origin: "cli" },
  ],
  sessions: [],
};

const flush = () => act(async () => { for (let i = 0; i < 8; i++) await Promise.resolve(); });

beforeEach(() => {
  reset();
  resetPainel();
  historyCache.clear();
  metricsCache.clear();
  setSlice("project", { current: { path: P, hasGit: true } });
  setSlice("ui", { painelTab: "overview" });
  bridge({ metrics_dataset: dataset, history_list: historyList });
});
afterEach(() => {
  cleanup();
  delete window.__norvane_bridge;
});

describe("the overview", () => {
  it("opens on the open project, reads both datasets and shows the figures", async () => {
    const { container } = render(<PainelScreen />);
    await flush();
    const queries = calls.filter((c) => c.cmd === "metrics_dataset").map((c) => (c.args.query as Record<string, unknown>).project);
    expect(queries).toEqual([P, null]);
    // Not connected: Trello is asked for its status and for nothing else.
    expect(calls.filter((c) => c.cmd.startsWith("trello_")).map((c) => c.cmd)).toEqual(["trello_status"]);
    const kpis = within(screen.getByRole("region", { name: "Indicadores principais" }));
    expect(kpis.getByText("US$ 2,50")).toBeTruthy();
    expect(kpis.getAllByText("Trello não conectado. Conecte em Configurações › Integrações.")).toHaveLength(3);
    expect(kpis.getByText("Sem orçamento. Defina em Configurações › Orçamento e metas.")).toBeTruthy();
    expect(screen.getByText("Trello ainda não lido")).toBeTruthy();
    expect(screen.getByRole("table").textContent).toContain("gpt-5");
    expect(uncataloguedTexts(container)).toEqual([]);
  });

  it("asks the backend whether Trello is connected, whatever the Trello views have loaded", async () => {
    // The panel opened first: the Trello slice has never been filled.
    expect(getState().trello.connected).not.toBe(true);
    bridge({
      metrics_dataset: dataset,
      history_list: historyList,
      trello_status: { connected: true, hasApiKey: true, apiKeyMasked: "abcd…wxyz" },
      trello_boards: [{ id: "b1", name: "Loja" }],
      trello_board_moves: { moves: [], cards: [], lists: [{ id: "l1", name: "Feito" }] },
      prefs_get: ({ key }: Record<string, unknown>) => (key === `trello.board:${P}` ? { boardId: "b1" } : null),
    });
    render(<PainelScreen />);
    await flush();
    await flush();
    expect(calls.filter((c) => c.cmd === "trello_board_moves").map((c) => c.args.boardId)).toEqual(["b1"]);
    const kpis = within(screen.getByRole("region", { name: "Indicadores principais" }));
    expect(kpis.queryAllByText("Trello não conectado. Conecte em Configurações › Integrações.")).toHaveLength(0);
  });

  it("a currency change only recomputes; a failing dataset keeps the figures under a banner", async () => {
    render(<PainelScreen />);
    await flush();
    const before = calls.length;
    fireEvent.click(screen.getByRole("radio", { name: "R$" }));
    await flush();
    expect(calls.length).toBe(before);
    expect(within(screen.getByRole("region", { name: "Indicadores principais" })).getAllByText("Câmbio não configurado. Defina em Configurações › Orçamento e metas.").length).toBeGreaterThan(0);

    bridge({ metrics_dataset: { __error: "falha de disco" }, history_list: historyList });
    await act(() => setPainelFilters({ period: "7d" }));
    expect(screen.getByRole("alert").textContent).toBe("Não foi possível carregar os dados do Painel: falha de disco");
    expect(screen.getByRole("region", { name: "Indicadores principais" })).toBeTruthy();
  });

  it("exports with the suggested name and reports each answer", async () => {
    render(<PainelScreen />);
    await flush();
    const answers: unknown[] = [
      { saved: false, path: null },
      { __error: "write_failed: não foi possível gravar o PDF no local escolhido" },
      { saved: true, path: "/tmp/painel.pdf" },
    ];
    const texts = ["Exportação cancelada.", "Não foi possível exportar o PDF: não foi possível gravar o arquivo no local escolhido.", "PDF do Painel salvo em /tmp/painel.pdf."];
    for (let i = 0; i < answers.length; i++) {
      bridge({ metrics_dataset: dataset, painel_export_pdf: answers[i] });
      fireEvent.click(screen.getByRole("button", { name: "Exportar" }));
      await flush();
      expect(screen.getByText(texts[i])).toBeTruthy();
      const call = calls.find((c) => c.cmd === "painel_export_pdf");
      expect(call?.args.head).toBe("%PDF-1.4");
      expect(call?.headers?.["x-norvane-suggested-name"]).toBe(base64url(suggestedName("30d", new Date())));
    }
    expect(getState().painel.exportStatus.state).toBe("saved");
  });

  it("names and error texts of the export", () => {
    expect(suggestedName("7d", new Date(2026, 2, 5, 12))).toBe("painel-7d-2026-03-05.pdf");
    expect(base64url("relatório")).toBe("cmVsYXTDs3Jpbw");
    expect(exportErrorText("invalid_pdf: x")).toBe("Não foi possível exportar o PDF: o PDF gerado é inválido.");
    expect(exportErrorText("outra: coisa ")).toBe("Não foi possível exportar o PDF: coisa");
    expect(exportErrorText("sem código")).toBe("Não foi possível exportar o PDF: sem código");
  });
});

describe("the history tabs", () => {
  it("show the history's view with the tab, one view for both tabs and a fresh one after the overview", async () => {
    let mounts = 0;
    function History({ tab }: { tab: string }) {
      const [mount] = useState(() => ++mounts);
      return <p>{`${tab} ${mount}`}</p>;
    }
    const remove = registerView("painel.history", History);
    try {
      setSlice("ui", { painelTab: "runs" });
      render(<PainelScreen />);
      await flush();
      expect(screen.getByText("runs 1")).toBeTruthy();
      act(() => setSlice("ui", { painelTab: "sessions" }));
      expect(screen.getByText("sessions 1")).toBeTruthy();
      act(() => setSlice("ui", { painelTab: "overview" }));
      await flush();
      act(() => setSlice("ui", { painelTab: "runs" }));
      expect(screen.getByText("runs 2")).toBeTruthy();
    } finally {
      remove();
    }
  });
});

