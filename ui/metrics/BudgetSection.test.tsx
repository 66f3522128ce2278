import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getState, reset, setSlice } from "../frame/store";
import { BudgetSection } from "./BudgetSection";

const P = "/home/ana/loja";
type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[] = [];

function bridge(answers: Record<string, unknown>) {
  calls = [];
  window.__norvane_bridge = {
    async invoke(cmd: string, args: unknown) {
      calls.push({ cmd, args: args as Record<string, unknown> });
      const a = answers[cmd];
      if (typeof a === "function") return (a as (x: unknown) => unknown)(args);
      if (a && typeof a === "object" && "__error" in a) throw (a as { __error: unknown }).__error;
      return a ?? null;
    },
  };
}

const flush = () => act(async () => { for (let i = 0; i < 8; i++) await Promise.resolve(); });

beforeEach(() => {
  reset();
  setSlice("project", { current: { path: P, hasGit: true } });
});
afterEach(() => {
  cleanup();
  delete window.__norvane_bridge;
});

describe("the boards' in-progress list", () => {
  it("reads each board's name and lists from the backend, whatever the Trello views have loaded", async () => {
    // Settings opened before any Trello view: the slice knows no connection and no board.
    expect(getState().trello.connected).not.toBe(true);
    bridge({
      prefs_get: ({ key }: { key: string }) => (key === `trello.board:${P}` ? { boardId: "b1" } : null),
      trello_boards: [{ id: "b1", name: "Loja" }],
      trello_board: { lists: [{ id: "l2", name: "Feito", pos: 2 }, { id: "l1", name: "Fazendo", pos: 1 }], cards: [] },
    });
    render(<BudgetSection />);
    await flush();
    await flush();
    const choice = screen.getByRole("combobox", { name: "Lista \"Em andamento\" do quadro Loja" }) as HTMLSelectElement;
    expect(Array.from(choice.options).map((o) => o.textContent)).toEqual(["Não configurada", "Fazendo", "Feito"]);
    expect(screen.queryByText("Não foi possível ler as listas do quadro.")).toBeNull();
  });

  it("a Trello that is not connected marks the board's lists as failed", async () => {
    bridge({
      prefs_get: ({ key }: { key: string }) => (key === `trello.board:${P}` ? { boardId: "b1" } : null),
      trello_boards: { __error: "not_connected: conecte o Trello em Configurações › Trello" },
      trello_board: { __error: "not_connected: conecte o Trello em Configurações › Trello" },
    });
    render(<BudgetSection />);
    await flush();
    await flush();
    expect(screen.getByText("Não foi possível ler as listas do quadro.")).toBeTruthy();
    expect(getState().trello.connected).toBe(false);
  });
});
