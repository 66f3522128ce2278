import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";

vi.mock("../frame/api", async () => (await import("../testing/bridge")).apiMock);

import { backend } from "../testing/bridge";
import { reset, setSlice } from "../frame/store";
import { uncataloguedTexts } from "../frame/catalogueCheck";
import { TrelloSettingsSection } from "./SettingsSection";
import { SheetFrame, relativeTime, trapTab } from "./CardSheet";
import { AutomationBanner, StatusCard } from "./Notices";

const flush = () => act(async () => {
  await new Promise((r) => setTimeout(r, 0));
});

beforeEach(() => {
  reset();
  backend.reset();
  setSlice("project", { current: { path: "/p", hasGit: true } });
});
afterEach(cleanup);

describe("Integrações", () => {
  it.each([
    ["no key", { connected: false, hasApiKey: false }, ["API key do Trello", "Informe a API key para conectar."], ["Copiar"]],
    ["a key, not connected", { connected: false, hasApiKey: true, apiKeyMasked: "********abcd" }, ["********abcd", "Conectar Trello"], ["API key do Trello"]],
    ["connected", { connected: true, hasApiKey: true, apiKeyMasked: null }, ["********", "Conectado ao Trello.", "Desconectar"], ["Conectar Trello"]],
    ["a revoked token", { connected: false, hasApiKey: true, revoked: true }, ["Trello: token inválido ou revogado. Conecte de novo."], []],
    ["an error of another kind", { connected: true, hasApiKey: true, error: "http_500: erro interno" }, ["Falha ao falar com o Trello: http_500: erro interno"], []],
    ["no key reported as an error", { connected: false, hasApiKey: false, error: "no_api_key: falta" }, [], ["Falha ao falar com o Trello: no_api_key: falta"]],
    ["a keyring that cannot store the key", { connected: false, hasApiKey: false,
      error: "keychain (trello-api-key): falha ao gravar: o chaveiro padrão do sistema não existe; crie um no gerenciador de senhas" },
      ["Não foi possível usar o chaveiro do sistema, onde ficam as credenciais do Trello: falha ao gravar: o chaveiro padrão do sistema não existe; crie um no gerenciador de senhas"],
      ["Falha ao falar com o Trello"]],
  ])("with %s", async (_name, status, shown, hidden) => {
    backend.on("trello_status", () => new Promise(() => {}));
    setSlice("trello", status as never);
    render(<TrelloSettingsSection />);
    for (const t of shown) expect(screen.getAllByText((_, el) => el?.textContent === t || el?.getAttribute("aria-label") === t).length).toBeGreaterThan(0);
    for (const t of hidden) expect(document.body.textContent).not.toContain(t);
    expect(uncataloguedTexts(document.body)).toEqual([]);
  });

  it("asks to connect again only after a key took another's place", async () => {
    backend.on("trello_status", { connected: false, hasApiKey: false, apiKeyMasked: null });
    backend.on("trello_set_api_key", { connected: false, hasApiKey: true, apiKeyMasked: "********wxyz" });
    render(<TrelloSettingsSection />);
    await flush();
    const save = async (key: string) => {
      fireEvent.change(screen.getByLabelText("API key do Trello"), { target: { value: key } });
      fireEvent.submit(screen.getByLabelText("API key do Trello").closest("form")!);
      await flush();
    };
    await save("abcdef0123456789wxyz");
    screen.getByText("********wxyz");
    expect(screen.queryByText("API key salva. Conecte sua conta do Trello de novo.")).toBeNull();
    fireEvent.click(screen.getByText("Trocar"));
    await save("0123456789abcdefwxyz");
    screen.getByText("API key salva. Conecte sua conta do Trello de novo.");
  });

  it("Trocar then Cancelar returns to the masked key with the field emptied; a failed copy says so", async () => {
    backend.on("trello_status", { connected: true, hasApiKey: true, apiKeyMasked: "********abcd" });
    backend.on("trello_reveal_api_key", null);
    render(<TrelloSettingsSection />);
    await flush();
    fireEvent.click(screen.getByText("Trocar"));
    screen.getByText("Trocar a API key desconecta a conta atual do Trello.");
    fireEvent.change(screen.getByLabelText("API key do Trello"), { target: { value: "nova" } });
    fireEvent.click(screen.getByText("Cancelar"));
    screen.getByText("********abcd");
    fireEvent.click(screen.getByText("Trocar"));
    expect((screen.getByLabelText("API key do Trello") as HTMLInputElement).value).toBe("");
    fireEvent.click(screen.getByText("Cancelar"));
    fireEvent.click(screen.getByText("Copiar"));
    await flush();
    screen.getByText("Não foi possível copiar a API key.");
  });
});

describe("notices and status bar", () => {
  it("shows only the reconnect prompt while the permission is missing, else one notice per warning of the project", () => {
    setSlice("trelloAutomation", {
      warnings: [
        { project: "/p", listId: "l1", listName: "Feito", error: "offline" },
        { project: "/outro", listId: "l2", listName: "Outra", error: "offline" },
      ],
    });
    const { rerender } = render(<AutomationBanner />);
    screen.getByText('Não foi possível mover o card ativo para "Feito".');
    screen.getByText("Sem rede: o Trello não respondeu.");
    expect(document.body.textContent).not.toContain("Outra");
    act(() => setSlice("trelloAutomation", { writePermissionRequired: true }));
    rerender(<AutomationBanner />);
    expect(document.body.textContent).not.toContain("Feito");
    screen.getByText("O Norvane agora precisa de permissão de leitura e escrita no Trello para mover cards. Reconecte sua conta.");
  });

  it.each([
    [null, false],
    ["b1", false],
    ["b2", true],
  ])("the active card with the saved board %s notes another board: %s", (saved, note) => {
    setSlice("trelloAutomation", { activeCard: { cardId: "c1", name: "Login", boardId: "b1", url: "u" }, savedBoardId: saved });
    render(<StatusCard />);
    screen.getByText("Trello: Login");
    expect(document.body.textContent?.includes("card de outro quadro")).toBe(note);
  });
});

describe("sheet frame", () => {
  function setup() {
    const dismiss = vi.fn();
    render(
      <>
        <button>fora</button>
        <SheetFrame label="Card" onDismiss={dismiss}>
          <button>primeiro</button>
          <input aria-label="meio" />
          <button>último</button>
        </SheetFrame>
      </>,
    );
    return { dismiss, panel: screen.getByRole("dialog"), first: screen.getByText("primeiro"), last: screen.getByText("último"), outside: screen.getByText("fora") };
  }

  it.each([
    ["Tab on the last", "last", false, "first"],
    ["Shift+Tab on the first", "first", true, "last"],
    ["Shift+Tab on the panel", "panel", true, "last"],
    ["Tab from outside", "outside", false, "first"],
    ["Shift+Tab from outside", "outside", true, "last"],
  ] as const)("%s goes to the %s element", (_n, from, shift, to) => {
    const els = setup();
    els[from].focus();
    const e = { key: "Tab", shiftKey: shift, preventDefault: vi.fn() };
    trapTab(els.panel, e, document.activeElement);
    expect(document.activeElement).toBe(els[to]);
    expect(e.preventDefault).toHaveBeenCalled();
  });

  it("Escape and a press on the layer dismiss; a press inside does not", () => {
    const { dismiss, panel, first } = setup();
    fireEvent.mouseDown(first);
    expect(dismiss).not.toHaveBeenCalled();
    fireEvent.keyDown(first, { key: "Escape" });
    expect(dismiss).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(panel.parentElement!);
    expect(dismiss).toHaveBeenCalledTimes(2);
  });

  it("with nothing to focus, Tab is consumed", () => {
    render(<SheetFrame label="Vazio" onDismiss={() => {}}>texto</SheetFrame>);
    const e = { key: "Tab", shiftKey: false, preventDefault: vi.fn() };
    trapTab(screen.getByRole("dialog"), e, document.body);
    expect(e.preventDefault).toHaveBeenCalled();
  });
});

describe("relative time of comments", () => {
  const NOW = Date.parse("2026-03-10T12:00:00Z");
  it.each([
    ["2026-03-10T11:59:30Z", "há 30 segundos"],
    ["2026-03-10T11:00:00Z", "há 1 hora"],
    ["2026-03-09T12:00:00Z", "ontem"],
    ["2026-03-02T12:00:00Z", "semana passada"],
    ["2025-03-10T12:00:00Z", "ano passado"],
    ["não é data", "não é data"],
  ])("%s reads %s", (date, text) => expect(relativeTime(date, NOW)).toBe(text));
});
