import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getState, reset, setSlice, useAppState } from "../frame/store";
import { bridge } from "../testing/bridge";
import { Composer } from "./Composer";
import { freshSession } from "./session";
import { StartComposer, usePreparedTexts } from "./StartComposer";

const PROJECT = { path: "/home/ana/loja", hasGit: true };

function renderComposer() {
  return render(<StartComposer s={getState().session} selectors={null} />);
}
const field = (name: string) => screen.getByRole("textbox", { name }) as HTMLTextAreaElement;

beforeEach(() => {
  reset();
  setSlice("project", { current: PROJECT });
  setSlice("engines", { items: [{ name: "claude", path: "/usr/bin/claude", installed: true, auth: "conectado" }] });
});
afterEach(cleanup);

describe("prepared texts", () => {
  it.each<[string, string, string]>([
    ["fills an empty description", "", "Card: login social"],
    ["fills a blank description", "   \n", "Card: login social"],
  ])("a planning draft %s", (_n, typed, expected) => {
    setSlice("ui", { commandScreen: "planning" });
    renderComposer();
    fireEvent.change(field("Descrição da feature"), { target: { value: typed } });
    act(() => setSlice("ui", { planningDraft: "Card: login social" }));
    expect(field("Descrição da feature").value).toBe(expected);
    expect(getState().ui.planningDraft).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each<[string, string]>([
    ["Manter meu texto", "Minha ideia"],
    ["Substituir", "Card: login social"],
  ])("over typed text asks first; %s leaves %j", (button, expected) => {
    setSlice("ui", { commandScreen: "chat" });
    renderComposer();
    act(() => setSlice("ui", { commandScreen: "planning" }));
    fireEvent.change(field("Descrição da feature"), { target: { value: "Minha ideia" } });
    act(() => setSlice("ui", { planningDraft: { text: "Card: login social" } }));
    const dialog = screen.getByRole("dialog", { name: "Substituir o texto digitado?" });
    expect(dialog.textContent).toContain("O card do Trello vai substituir a descrição que você já digitou.");
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(field("Descrição da feature").value).toBe(expected);
  });

  it("appends a chat draft after a blank line and switches to the chat", () => {
    setSlice("ui", { commandScreen: "planning" });
    renderComposer();
    act(() => setSlice("ui", { chatDraft: "Primeiro pedido" }));
    expect(getState().ui.commandScreen).toBe("chat");
    fireEvent.change(field("Primeira mensagem"), { target: { value: "Olá  \n\n" } });
    act(() => setSlice("ui", { chatDraft: "A construção parou.\n\nErro:\nfalhou" }));
    expect(field("Primeira mensagem").value).toBe("Olá\n\nA construção parou.\n\nErro:\nfalhou");
    expect(getState().ui.chatDraft).toBeNull();
  });
});

describe("focus and reasons", () => {
  it.each<[string, string]>([
    ["planning", "Descrição da feature"],
    ["chat", "Primeira mensagem"],
    ["init", "Começar"],
    ["ai-context", "Gerar contexto"],
  ])("modeFocus %s focuses %s once", (intent, name) => {
    renderComposer();
    act(() => setSlice("ui", { commandScreen: intent, modeFocus: intent }));
    expect(document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent).toBe(name);
    expect(getState().ui.modeFocus).toBeNull();
  });

  it.each<[string | null, string | null]>([
    ["planning", "descreva a feature"],
    ["chat", "Escreva a primeira mensagem"],
    [null, "Escreva a primeira mensagem"],
    ["init", null],
    ["ai-context", null],
  ])("intent %s without input gives %s", (intent, reason) => {
    setSlice("ui", { commandScreen: intent });
    renderComposer();
    const send = screen.getAllByRole("button").at(-1) as HTMLButtonElement;
    expect(send.disabled).toBe(reason !== null);
    expect(send.title || null).toBe(reason);
  });

  it("shows the start blocker before the intent's own reason", () => {
    setSlice("project", { current: null });
    setSlice("ui", { commandScreen: "init" });
    renderComposer();
    expect(screen.getByRole("button", { name: "Começar" }).title).toBe("Abra um projeto");
  });
});

describe("files prepared for a new chat", () => {
  const FILE = "/home/ana/loja/src/a.ts";
  function Panel() {
    usePreparedTexts();
    return <Composer s={useAppState((st) => st.session)} />;
  }
  const flush = () =>
    act(async () => {
      for (let i = 0; i < 10; i++) await Promise.resolve();
    });

  it.each<[string, boolean]>([
    ["in a free tab", false],
    ["while the active tab holds a conversation", true],
  ])("are attached once to a new chat %s", async (_n, busy) => {
    bridge({ attachments_inspect: (a: unknown) => ({ name: "a.ts", path: (a as { path: string }).path, bytes: 10, image: false }) });
    if (busy) {
      setSlice("session", { ...freshSession(), appSessionId: "app-1", active: true, turn: 1, engine: "claude", project: PROJECT.path, sessionId: "eng-1" });
      setSlice("tabs", (t) => ({ items: t.items.map((x) => ({ ...x, sessionId: "app-1", project: PROJECT.path })) }));
    }
    const before = getState().tabs.items.length;
    render(<Panel />);
    act(() => setSlice("ui", { chatAttachments: [FILE] }));
    await flush();
    expect(getState().tabs.items.length).toBe(busy ? before + 1 : before);
    expect(getState().session.appSessionId ?? null).toBeNull();
    expect(screen.getAllByRole("button", { name: "Remover anexo a.ts" })).toHaveLength(1);
    expect(getState().ui.chatAttachments).toBeNull();
  });
});

describe("the conversation's model control", () => {
  const models = (over: Record<string, unknown>) =>
    setSlice("models", (all) => ({ claude: { ...all.claude, defaultState: "ready", enginePath: "/usr/bin/claude", ...over } }) as never);

  it.each<[string, Record<string, unknown>, string | null, string[]]>([
    ["marks a set model not verified while the list loads", { status: "loading" }, "Modelo da sessão: opus, não verificado", ["Carregando modelos…"]],
    ["gives the reason of a failed list", { status: "loading", fail: true }, "Modelo da sessão: opus, não verificado", [
      "Não foi possível pedir a lista de modelos: sem rede",
    ]],
    ["shows a model that left the list under the controls", { status: "ok", models: [{ id: "sonnet", label: "Sonnet" }], warnings: ["opus-velho"] }, null, [
      "O modelo opus-velho saiu da lista de claude. A escolha voltou para Padrão da engine.",
    ]],
  ])("%s", async (_n, { fail, ...slot }, name, texts) => {
    bridge(fail ? { core_request: { __error: "sem rede" } } : {});
    models(slot);
    if (name) setSlice("ui", { nextSessionModels: { claude: "opus" } } as never);
    render(<Composer s={getState().session} />);
    // The control's code comes after the first view: the cap covers a busy machine.
    if (name) expect(await screen.findByRole("button", { name }, { timeout: 15000 })).toBeTruthy();
    for (const t of texts) expect(await screen.findByText(t, {}, { timeout: 15000 })).toBeTruthy();
  });

  it("searches the engine's models", async () => {
    bridge({});
    models({ status: "ok", models: [{ id: "sonnet", label: "Sonnet" }, { id: "opus", label: "Opus" }] });
    render(<Composer s={getState().session} />);
    fireEvent.click(await screen.findByRole("button", { name: "Modelo da sessão: Padrão da engine" }, { timeout: 15000 }));
    fireEvent.change(screen.getByRole("searchbox", { name: "Buscar modelo" }), { target: { value: "OPU" } });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Padrão da engine", "Opusopus"]);
    // Enter in the search takes the model found, not the engine's default above it
    fireEvent.keyDown(screen.getByRole("searchbox", { name: "Buscar modelo" }), { key: "Enter" });
    expect(await screen.findByRole("button", { name: "Modelo da sessão: Opus" })).toBeTruthy();
  });
});
