import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { deliver } from "../frame/bridge";
import { getState, newTab, reset, setSlice, setState } from "../frame/store";
import { CloseDialog } from "./CloseDialog";

let calls: string[];
let confirmFails: string | null;

beforeEach(() => {
  reset();
  calls = [];
  confirmFails = null;
  window.__norvane_bridge = {
    invoke: async (cmd: string) => {
      calls.push(cmd);
      if (cmd === "app_close_confirm" && confirmFails) throw confirmFails;
      if (cmd === "app_close_cancel") throw "falhou";
      return null;
    },
  };
});
afterEach(() => cleanup());

const request = (active: unknown) =>
  act(() => deliver("app://close-requested", JSON.stringify(active === undefined ? {} : { active })));
const lines = () => [...document.querySelectorAll("li[data-kind]")].map((li) => li.textContent);

describe("the close confirmation", () => {
  it("lists the work received, each kind in its word, a new request replacing the list and the error", async () => {
    render(<CloseDialog />);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await request([{ kind: "run", label: "developer.sh (run r1) em /p" }, { kind: "sessão", label: "/chat em /p" }, { kind: "outra", label: "x" }]);
    const dialog = screen.getByRole("dialog", { name: "Fechar o app com processo ativo?" });
    expect(dialog).toBeTruthy();
    expect(lines()).toEqual(["execução: construção em p", "sessão: Tirar uma dúvida em p", "outra: x"]);
    expect(document.activeElement?.textContent).toBe("Cancelar");
    confirmFails = "sidecar indisponível";
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Fechar mesmo assim" }));
    });
    expect(screen.getByRole("alert").textContent).toBe("Falha ao encerrar: sidecar indisponível");
    await request({ not: "a list" });
    expect(lines()).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("names the work as the window shows it, and speaks of a build only when one runs", async () => {
    const WT = "/home/ana/.local/share/com.norvane.app/worktrees/ab12/run-1";
    setSlice("executions", { entries: { [WT]: { mainProject: "/home/ana/loja", worktreeId: "w1", branch: "norvane/login-1" } } });
    setSlice("run", { started: { type: "run.started", project: WT, run: "run-7", options: { doc: ".spec/features/login/PHASES.md" } }, active: true });
    const tab = newTab({ sessionId: "app-1", project: "/home/ana/loja", conversationTitle: "Onde fica o carrinho?" });
    setState({ tabs: { items: [tab], activeId: tab.id }, session: { ...getState().session, appSessionId: "app-1", project: "/home/ana/loja", command: "chat", active: true } });
    render(<CloseDialog />);
    await request([{ kind: "sessão", label: "/chat em /home/ana/loja" }, { kind: "run", label: `developer.sh (run run-7) em ${WT}` }]);
    expect(lines()).toEqual(["sessão: conversa “Onde fica o carrinho?” em loja", "execução: construção de login numa cópia separada de loja"]);
    expect(screen.getByText(/uma construção em andamento/)).toBeTruthy();
    await request([{ kind: "sessão", label: "/chat em /home/ana/loja" }]);
    expect(screen.getByText("As conversas abaixo serão interrompidas; o app espera até 10 s pelo encerramento e depois fecha.")).toBeTruthy();
    expect(screen.queryByText(/construção/)).toBeNull();
  });

  it("confirming disables both buttons and ignores Escape; cancelling hides it even when the command fails", async () => {
    render(<CloseDialog />);
    await request([{ kind: "run", label: "r" }]);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Fechar mesmo assim" }));
    });
    expect(calls).toEqual(["app_close_confirm"]);
    const closing = screen.getByRole("button", { name: "encerrando…" }) as HTMLButtonElement;
    expect(closing.disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Cancelar" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(calls).toEqual(["app_close_confirm"]);

    await request([{ kind: "run", label: "r" }]);  // a new request clears the closing state
    await act(async () => {
      fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    });
    expect(calls).toEqual(["app_close_confirm", "app_close_cancel"]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
