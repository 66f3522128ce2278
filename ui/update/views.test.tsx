import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { uncataloguedTexts } from "../frame/catalogueCheck";
import { getState, reset, setSlice } from "../frame/store";
import { UpdateBanner, UpdateConfirmDialog, UpdatesSection } from "./views";

let calls: { cmd: string; args: unknown }[];
let handlers: Record<string, (args: unknown) => unknown>;

beforeEach(() => {
  reset();
  calls = [];
  handlers = {};
  window.__norvane_bridge = {
    invoke: async (cmd: string, args: unknown) => {
      calls.push({ cmd, args });
      const h = handlers[cmd];
      return h ? h(args) : null;
    },
  };
});
afterEach(() => cleanup());

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("the update banner", () => {
  it("offers the version with its notes; installing disables both buttons and says so", async () => {
    handlers.app_active_processes = () => [];
    let finish: (v: unknown) => void = () => {};
    handlers.update_install = () => new Promise((resolve) => (finish = resolve));
    setSlice("update", { check: { available: true, version: "2.1.0", notes: "Correções de rede" } });
    const { container } = render(<UpdateBanner />);
    expect(screen.getByText("Nova versão 2.1.0 disponível.")).toBeTruthy();
    expect(screen.getByText("Correções de rede")).toBeTruthy();
    expect(uncataloguedTexts(container)).toEqual([]);
    await act(async () => {
      fireEvent.click(button("Atualizar e reiniciar"));
    });
    expect(calls.map((c) => c.cmd)).toEqual(["app_active_processes", "update_install"]);
    expect(button("Atualizar e reiniciar").disabled).toBe(true);
    expect(button("Agora não").disabled).toBe(true);
    expect(screen.getByText("baixando e verificando a atualização…")).toBeTruthy();
    finish(null);
  });

  it("shows a failed installation under the title, and an error alone as a warning", async () => {
    handlers.app_active_processes = () => [];
    handlers.update_install = () => Promise.reject("atualização 2.1.0 recusada: assinatura do pacote não confere");
    setSlice("update", { check: { available: true } });
    render(<UpdateBanner />);
    expect(screen.getByText("Nova versão — disponível.")).toBeTruthy();
    await act(async () => {
      fireEvent.click(button("Atualizar e reiniciar"));
    });
    expect(screen.getByRole("alert").textContent).toBe(
      "Falha ao instalar a atualização: atualização 2.1.0 recusada: assinatura do pacote não confere",
    );
    expect(button("Atualizar e reiniciar").disabled).toBe(false);
    act(() => fireEvent.click(button("Agora não")));
    // Not available any more, but the error still stands as a warning banner.
    const warning = screen.getByRole("alert");
    expect(warning.className).toContain("nv-banner-warning");
    expect(warning.textContent).toContain("Falha ao instalar a atualização");
    act(() => setSlice("update", { error: null }));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("the confirmation with active work", () => {
  it("lists every process in its kind's word and cancels them before installing", async () => {
    let active: unknown[] = [{ kind: "run", label: "developer.sh em /p" }];
    const cancelled: unknown[] = [];
    handlers.app_active_processes = () => active;
    handlers.core_request = (args) => {
      cancelled.push(args);
      active = [];
      return null;
    };
    handlers.update_install = () => new Promise(() => {});  // the app restarts
    setSlice("update", {
      confirm: [
        { kind: "run", label: "developer.sh em /p" },
        { kind: "sessão", label: "/chat em /q" },
        { kind: "outra", label: "x" },
      ],
    });
    render(<UpdateConfirmDialog />);
    expect(screen.getByRole("dialog", { name: "Atualizar com processos ativos?" })).toBeTruthy();
    const list = screen.getByRole("list", { name: "Processos ativos" });
    expect([...list.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "execução: developer.sh em /p",
      "sessão: /chat em /q",
      "outra: x",
    ]);
    expect(document.activeElement?.textContent).toBe("Cancelar");
    await act(async () => {
      fireEvent.click(button("Cancelar processos e atualizar"));
    });
    await waitFor(() => expect(calls.some((c) => c.cmd === "update_install")).toBe(true));
    expect(cancelled).toEqual([{ payload: { type: "core.cancelAll" } }]);
    expect(getState().update.installing).toBe(true);
  });

  it("while confirming both buttons are disabled and Escape does not close it", async () => {
    handlers.core_request = () => new Promise(() => {});
    setSlice("update", { confirm: [{ kind: "run", label: "r" }] });
    render(<UpdateConfirmDialog />);
    await act(async () => {
      fireEvent.click(button("Cancelar processos e atualizar"));
    });
    expect(button("cancelando processos e atualizando…").disabled).toBe(true);
    expect(button("Cancelar").disabled).toBe(true);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});

describe("the section Atualizações", () => {
  it("checks with broadcast, shows both versions and gives the focus back on closing", async () => {
    handlers["plugin:app|version"] = () => "2.0.0";
    handlers.update_check = () => ({ available: true, version: "2.1.0" });
    const { container } = render(<UpdatesSection />);
    expect(screen.getByText("Confira se há uma versão nova do Norvane.")).toBeTruthy();
    const open = button("Verificar atualizações");
    await act(async () => {
      fireEvent.click(open);
    });
    const dialog = await screen.findByRole("dialog", { name: "Verificar atualizações" });
    expect(calls.find((c) => c.cmd === "update_check")?.args).toEqual({ broadcast: true });
    await waitFor(() => expect(dialog.textContent).toContain("Versão disponível:2.1.0"));
    expect(dialog.textContent).toContain("Versão instalada:2.0.0");
    expect(button("Baixar atualização")).toBeTruthy();
    expect(uncataloguedTexts(container)).toEqual([]);
    act(() => fireEvent.click(button("Fechar")));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(open);
  });

  it("shows the error with its reason; only the latest check's result counts", async () => {
    const pending: ((v: unknown) => void)[] = [];
    handlers.update_check = () => new Promise((resolve) => pending.push(resolve));
    render(<UpdatesSection />);
    await act(async () => {
      fireEvent.click(button("Verificar atualizações"));
    });
    expect(screen.getByText("Buscando atualizações…")).toBeTruthy();
    await act(async () => pending[0]({ available: false, reason: "não foi possível contatar o servidor de atualização" }));
    expect(screen.getByRole("alert").textContent).toBe("Não foi possível verificar as atualizações.");
    expect(screen.getByText("não foi possível contatar o servidor de atualização")).toBeTruthy();
    await act(async () => {
      fireEvent.click(button("Tentar de novo"));
    });
    await act(async () => {
      fireEvent.click(button("Fechar"));
    });
    await act(async () => {
      fireEvent.click(button("Verificar atualizações"));
    });
    // The second check (of the closed dialog) answers late and is dropped; the third counts.
    await act(async () => pending[1]({ available: true, version: "9.9.9" }));
    expect(screen.getByText("Buscando atualizações…")).toBeTruthy();
    await act(async () => pending[2]({ available: false }));
    expect(screen.getByText("Você já está na versão mais recente.")).toBeTruthy();
  });
});
