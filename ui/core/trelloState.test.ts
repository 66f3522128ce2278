import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../frame/api", async () => (await import("../testing/bridge")).apiMock);

import { backend } from "../testing/bridge";
import { getState, reset, setSlice } from "../frame/store";
import { boardErrorText, classifyTrelloError, formErrorOf, formErrorText, labelLoadText } from "./trelloErrors";
import {
  boardSummary, connectToken, copyApiKey, createCardFromForm, disconnectTrello, dropPosition, finishCard, handleTrelloError, isNoOpMove, loadActiveCard, loadBoard,
  loadDoneList, loadTrelloStatus, moveCard, openCardSheet, openTrelloUrl, prefObject, refreshTrello, saveApiKey, saveDoneList, selectBoard, setActiveCard, sheetOf,
  syncLabel, updateCardFromForm, type BoardCard, type BoardSnapshot,
} from "./trelloState";

const P = "/home/ana/loja";
const card = (id: string, idList: string, pos: number, extra: Partial<BoardCard> = {}): BoardCard => ({
  id, idList, name: `Card ${id}`, pos, url: `https://trello.com/c/${id}`, due: null, labels: [], members: [], attachmentCount: 0, ...extra,
});
const SNAP: BoardSnapshot = {
  lists: [{ id: "todo", name: "A fazer", pos: 1 }, { id: "doing", name: "Fazendo", pos: 2 }, { id: "done", name: "Feito", pos: 3 }],
  cards: [card("a", "todo", 100), card("b", "todo", 200), card("c", "todo", 300), card("d", "doing", 131072)],
  members: [],
};

function connectedWith(board: BoardSnapshot | null = SNAP) {
  setSlice("trello", { connected: true, hasApiKey: true, boards: [{ id: "b1", name: "Loja", url: "https://trello.com/b/b1" }], selectedBoardId: "b1", board });
}
const cardOf = (id: string) => (getState().trello.board as BoardSnapshot).cards.find((c) => c.id === id)!;
const deferred = <T,>() => {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, ko) => ((resolve = ok), (reject = ko)));
  return { promise, resolve, reject };
};

beforeEach(() => {
  reset();
  backend.reset();
  setSlice("project", { current: { path: P, hasGit: true } });
});

describe("error texts", () => {
  it.each([
    ["http_503: serviço indisponível", "http", 503],
    ["http_5031: estranho", "other", null],
    ["http_50: curto", "other", null],
    ["sem dois pontos", "other", null],
    ["  invalid_token : revogado", "invalid_token", null],
    ["rate_limited: espere", "rate_limited", null],
    ["offline: sem rede", "offline", null],
    ["not_connected: conecte", "not_connected", null],
    ["no_api_key: falta", "no_api_key", null],
    ["invalid_api_key: ruim", "invalid_api_key", null],
    ["write_permission_required: só leitura", "other", null],
  ])("%s is kind %s", (text, kind, status) => {
    expect(classifyTrelloError(text)).toEqual({ kind, status, message: text });
  });

  it.each([
    ["rate_limited: x", "Atingido o limite de requisições do Trello. Aguarde alguns segundos e clique em Atualizar."],
    ["offline: x", "Você está sem rede: não foi possível falar com o Trello. Verifique a conexão e clique em Atualizar."],
    ["http_502: x", "O Trello respondeu com erro (502). Clique em Atualizar."],
    ["invalid_token: x", "Trello: token inválido ou revogado. Conecte de novo."],
    ["not_connected: x", "Conecte sua conta do Trello para ver seus quadros."],
    ["no_api_key: x", "Informe a API key do Trello em Configurações › Integrações para conectar."],
    ["bad_response: resposta inesperada do Trello", "Falha ao falar com o Trello: bad_response: resposta inesperada do Trello"],
    ["keychain indisponível: nenhum serviço de chaveiro (Secret Service) está rodando nesta sessão",
      "Não foi possível usar o chaveiro do sistema, onde ficam as credenciais do Trello: nenhum serviço de chaveiro (Secret Service) está rodando nesta sessão"],
  ])("the board shows %s as its fixed text", (text, shown) => expect(boardErrorText(classifyTrelloError(text))).toBe(shown));

  it.each([
    ["offline: x", "create", "Sem rede: o card não foi criado."],
    ["rate_limited: x", "update", "Limite de requisições do Trello atingido: as alterações não foram salvas."],
    ["write_permission_required: x", "create", "Sem permissão de escrita no Trello: o card não foi criado. Reconecte sua conta."],
    ["invalid_id: id ruim", "create", "Outro erro: o card não foi criado (invalid_id: id ruim)."],
    ["http_500: falhou", "update", "Outro erro: as alterações não foram salvas (http_500: falhou)."],
  ] as const)("form error %s while %s", (text, what, shown) => expect(formErrorText(formErrorOf(text), what)).toBe(shown));

  it.each([
    ["offline: x", "Sem rede: não foi possível ler as etiquetas do quadro."],
    ["rate_limited: x", "Limite de requisições do Trello atingido ao ler as etiquetas."],
    ["invalid_token: x", "Token do Trello inválido ou revogado. Conecte de novo."],
    ["http_404: x", "Outro erro ao ler as etiquetas: o Trello respondeu 404."],
    ["bad_response: x", "Outro erro ao ler as etiquetas: o Trello respondeu bad_response."],
  ])("labels failing with %s", (text, shown) => expect(labelLoadText(text)).toBe(shown));
});

describe("handleTrelloError", () => {
  it.each([
    ["invalid_token: revogado", { connected: false, revoked: true, error: null, hasApiKey: true }],
    ["not_connected: sem token", { connected: false, revoked: false, error: null, hasApiKey: true }],
    ["no_api_key: falta", { connected: false, revoked: false, hasApiKey: false, apiKeyMasked: null }],
  ])("%s empties the board state", (text, expected) => {
    connectedWith();
    setSlice("trello", { apiKeyMasked: "********abcd", tokenInput: true, moving: ["a"], moveError: "x", filters: { query: "q", labelKeys: ["k"], memberIds: [] } });
    const generation = sheetOf().generation;
    handleTrelloError(text);
    const t = getState().trello;
    expect(t).toMatchObject({ ...expected, boards: [], selectedBoardId: null, board: null, moving: [], moveError: null, tokenInput: true });
    expect(t.filters).toEqual({ query: "", labelKeys: [], memberIds: [] });
    expect(sheetOf().generation).toBe(generation + 1);
    if (text.startsWith("no_api_key")) expect(t.error).toMatchObject({ kind: "no_api_key" });
  });

  it("keeps the board for any other error and records it", () => {
    connectedWith();
    handleTrelloError("http_500: erro");
    expect(getState().trello).toMatchObject({ connected: true, selectedBoardId: "b1", error: { kind: "http", status: 500 } });
  });
});

describe("status and boards", () => {
  it("restores the project's saved board and remembers a new choice", async () => {
    backend.on("trello_status", { connected: true, hasApiKey: true, apiKeyMasked: "********wxyz" });
    backend.on("trello_boards", [{ id: "b1", name: "Loja", url: "u1" }, { id: "b2", name: "Site", url: "u2" }]);
    backend.on("trello_board", SNAP);
    backend.prefs.set(`trello.board:${P}`, JSON.stringify({ boardId: "b2" }));
    await loadTrelloStatus(P);
    expect(getState().trello).toMatchObject({ connected: true, selectedBoardId: "b2", apiKeyMasked: "********wxyz" });
    expect(backend.callsOf("trello_board")).toEqual([{ boardId: "b2" }]);
    await selectBoard(P, "b1");
    expect(backend.prefs.get(`trello.board:${P}`)).toEqual({ boardId: "b1" });
    expect(getState().trelloAutomation.savedBoardId).toBe("b1");
  });

  it("leaves no board selected when the saved one is gone, without rewriting the preference", async () => {
    backend.on("trello_status", { connected: true, hasApiKey: true });
    backend.on("trello_boards", [{ id: "b1", name: "Loja", url: "u1" }]);
    backend.prefs.set(`trello.board:${P}`, { boardId: "apagado" });
    await loadTrelloStatus(P);
    expect(getState().trello).toMatchObject({ connected: true, selectedBoardId: null, board: null });
    expect(backend.callsOf("prefs_set")).toEqual([]);
    expect(backend.callsOf("trello_board")).toEqual([]);
  });

  it("a status that is not connected keeps the revoked mark and loads nothing", async () => {
    setSlice("trello", { revoked: true });
    backend.on("trello_status", { connected: false, hasApiKey: true, apiKeyMasked: null });
    await loadTrelloStatus(P);
    expect(getState().trello).toMatchObject({ connected: false, revoked: true, hasApiKey: true });
    expect(backend.callsOf("trello_boards")).toEqual([]);
  });

  it("drops a board answer that arrives after another board was picked, and still ends loading", async () => {
    connectedWith(null);
    const slow = deferred<BoardSnapshot>();
    backend.on("trello_board", ({ boardId }) => (boardId === "b1" ? slow.promise : { ...SNAP, cards: [] }));
    const first = loadBoard("b1");
    setSlice("trello", { selectedBoardId: "b2" });
    slow.resolve(SNAP);
    expect(await first).toBe(false);
    expect(getState().trello).toMatchObject({ board: null, loadingBoard: false });
  });

  it("a new snapshot keeps the query and drops filter values no card carries; it closes the sheet of a vanished card", async () => {
    connectedWith({ ...SNAP, cards: [card("a", "todo", 1, { labels: [{ name: "Bug", color: "red" }], members: [{ id: "m1", fullName: "Ana", initials: "A" }] })] });
    setSlice("trello", { filters: { query: "lo", labelKeys: ["Bug|red", "Velho|"], memberIds: ["m1", "m9"] }, sheet: { cardId: "zz", generation: 3, status: "ok", data: null, error: null } });
    backend.on("trello_board", { ...SNAP, cards: [card("a", "todo", 1, { labels: [{ name: "Bug", color: "red" }], members: [{ id: "m1", fullName: "Ana", initials: "A" }] })] });
    await loadBoard("b1", () => 5000);
    expect(getState().trello.filters).toEqual({ query: "lo", labelKeys: ["Bug|red"], memberIds: ["m1"] });
    expect(sheetOf()).toMatchObject({ cardId: null, generation: 4 });
    expect(getState().trello.lastSyncedAt).toBe(5000);
  });

  it("a refresh whose board left the account unselects it", async () => {
    connectedWith();
    backend.on("trello_boards", [{ id: "b9", name: "Outro", url: "u" }]);
    expect(await refreshTrello()).toBe(false);
    expect(getState().trello).toMatchObject({ selectedBoardId: null, board: null });
  });

  it("a failed boards load records the sync error and applies the error's effect", async () => {
    connectedWith();
    backend.fail("trello_boards", "invalid_token: revogado");
    expect(await refreshTrello()).toBe(false);
    expect(getState().trello).toMatchObject({ connected: false, revoked: true, board: null });
  });
});

describe("connection and key", () => {
  it("a connected token clears the missing-permission prompt and restores the board", async () => {
    setSlice("trello", { connected: false, revoked: true, tokenInput: true });
    setSlice("trelloAutomation", { writePermissionRequired: true });
    backend.on("trello_boards", []);
    await connectToken("  tok123  ");
    expect(backend.callsOf("trello_connect")).toEqual([{ token: "tok123" }]);
    expect(getState().trello).toMatchObject({ connected: true, revoked: false, tokenInput: false, connecting: false });
    expect(getState().trelloAutomation.writePermissionRequired).toBe(false);
  });

  it("a refused token leaves the account not connected and revoked; a blank one sends nothing", async () => {
    await connectToken("   ");
    expect(backend.callsOf("trello_connect")).toEqual([]);
    backend.fail("trello_connect", "invalid_token: token recusado");
    await connectToken("ruim");
    expect(getState().trello).toMatchObject({ connected: false, revoked: true, connecting: false });
  });

  it("saving a key disconnects; a refused key answers false with its kind", async () => {
    connectedWith();
    backend.on("trello_set_api_key", { connected: false, hasApiKey: true, apiKeyMasked: "********1234" });
    expect(await saveApiKey(" k ")).toBe(true);
    expect(backend.callsOf("trello_set_api_key")).toEqual([{ apiKey: "k" }]);
    expect(getState().trello).toMatchObject({ connected: false, hasApiKey: true, apiKeyMasked: "********1234", board: null });
    backend.fail("trello_set_api_key", "invalid_api_key: formato");
    expect(await saveApiKey("x y")).toBe(false);
    expect(getState().trello.error).toMatchObject({ kind: "invalid_api_key" });
    expect(await saveApiKey("   ")).toBe(false);
  });

  it.each([
    ["a stored key", "chave123", true, true],
    ["no key", null, true, false],
    ["a refusing clipboard", "chave123", false, false],
  ])("copying with %s", async (_name, key, works, expected) => {
    backend.on("trello_reveal_api_key", key);
    backend.clipboardWorks = works;
    expect(await copyApiKey()).toBe(expected);
    expect(getState().trello.error).toBeNull();
  });

  it("disconnecting takes the status of the answer", async () => {
    connectedWith();
    backend.on("trello_disconnect", { connected: false, hasApiKey: true, apiKeyMasked: "********9" });
    await disconnectTrello();
    expect(getState().trello).toMatchObject({ connected: false, hasApiKey: true, apiKeyMasked: "********9", tokenInput: false, boards: [] });
  });

  it.each([
    ["invalid_url: fora", "Endereço do Trello inválido."],
    ["open_failed: nada abriu", "Não foi possível abrir o Trello no navegador."],
  ])("opening an address failing with %s", async (text, shown) => {
    backend.fail("trello_open_url", text);
    expect(await openTrelloUrl("https://trello.com/b/x")).toBe(false);
    expect(getState().trello.openError).toBe(shown);
  });
});

describe("card moves", () => {
  it.each([
    ["end of a list whose last card is at 131072", "doing", null, 196608],
    ["before the first card (pos 100)", "todo", "a", 50],
    ["between 100 and 200", "todo", "b", 150],
    ["end of an empty list", "done", null, 65536],
    ["before a card not in the list", "todo", "zz", 65836],
  ])("%s", (_name, list, before, pos) => {
    const moved = "x";
    expect(dropPosition(SNAP.cards.filter((c) => c.idList === list), moved, before)).toBe(pos);
  });

  it.each([
    ["onto itself", "a", "todo", "a", true],
    ["before its follower", "a", "todo", "b", true],
    ["before the card after its follower", "a", "todo", "c", false],
    ["to the end of its list as the last card", "c", "todo", null, false],
    ["to another list", "a", "doing", null, false],
  ])("a move %s is a no-op: %s", (_name, id, list, before, noop) => {
    expect(isNoOpMove(SNAP.cards, SNAP.cards.find((c) => c.id === id)!, list, before)).toBe(noop);
  });

  it("a no-op move sends nothing and answers true", async () => {
    connectedWith();
    expect(await moveCard("a", "todo", "b")).toBe(true);
    expect(backend.callsOf("trello_move_card")).toEqual([]);
  });

  it("shows the card at once and keeps it there on success", async () => {
    connectedWith();
    const answer = deferred<null>();
    backend.on("trello_move_card", () => answer.promise);
    const done = moveCard("a", "doing", null);
    expect(cardOf("a")).toMatchObject({ idList: "doing", pos: 196608 });
    expect(getState().trello.moving).toEqual(["a"]);
    expect(await moveCard("a", "done", null)).toBe(false);
    answer.resolve(null);
    expect(await done).toBe(true);
    expect(getState().trello.moving).toEqual([]);
    expect(backend.callsOf("trello_move_card")).toEqual([{ cardId: "a", listId: "doing", pos: 196608 }]);
  });

  it.each([
    ["write_permission_required: só leitura", "O token do Trello não tem permissão de escrita: reconecte para mover cards. O card voltou ao lugar.", true, true],
    ["rate_limited: calma", "Limite de requisições do Trello: o card voltou ao lugar. Tente de novo em alguns segundos.", false, true],
    ["offline: sem rede", "Sem conexão com o Trello: o card voltou ao lugar.", false, true],
    ["http_500: erro", "Não foi possível mover o card no Trello: ele voltou ao lugar.", false, true],
    // A revoked token empties the board: the view asks to connect again instead.
    ["invalid_token: revogado", null, false, false],
  ])("a move refused with %s goes back", async (text, notice, permission, stillConnected) => {
    connectedWith();
    backend.fail("trello_move_card", text);
    expect(await moveCard("b", "doing", "d")).toBe(false);
    const t = getState().trello;
    expect(t.moveError).toBe(notice);
    expect(t.moving).toEqual([]);
    expect(getState().trelloAutomation.writePermissionRequired).toBe(permission);
    expect(t.connected).toBe(stillConnected);
    if (!stillConnected) expect(t.revoked).toBe(true);
    if (stillConnected) expect(cardOf("b")).toMatchObject({ idList: "todo", pos: 200 });
  });

  it("a failed move leaves the card where a reload meanwhile put it", async () => {
    connectedWith();
    const answer = deferred<null>();
    backend.on("trello_move_card", () => answer.promise);
    const done = moveCard("b", "doing", null);
    setSlice("trello", { board: { ...SNAP, cards: SNAP.cards.map((c) => (c.id === "b" ? { ...c, idList: "done", pos: 7 } : c)) } });
    answer.reject("offline: caiu");
    expect(await done).toBe(false);
    expect(cardOf("b")).toMatchObject({ idList: "done", pos: 7 });
  });

  it("finishing moves the card to the top of the final list, and only with one", async () => {
    connectedWith();
    expect(await finishCard("a")).toBe(false);
    backend.prefs.set("trello.doneList:b1", { listId: "doing" });
    await loadDoneList("b1");
    expect(await finishCard("a")).toBe(true);
    expect(backend.callsOf("trello_move_card")).toEqual([{ cardId: "a", listId: "doing", pos: 65536 }]);
  });

  it.each([
    [{ listId: "fantasma" }, null],
    [JSON.stringify({ listId: "done" }), "done"],
    [{ listId: "" }, null],
    [42, null],
  ])("a stored final list %j reads as %s", async (stored, expected) => {
    connectedWith();
    backend.prefs.set("trello.doneList:b1", stored);
    await loadDoneList("b1");
    expect((getState().trello.doneList as { listId: string | null }).listId === expected || expected === null).toBe(true);
    const { finalListOf } = await import("./trelloState");
    expect(finalListOf()).toBe(expected);
  });

  it("a failed save of the final list is shown", async () => {
    connectedWith();
    backend.fail("prefs_set", "io_error: disco");
    expect(await saveDoneList("b1", "done")).toBe(false);
    expect(getState().trello.moveError).toBe("Não foi possível salvar a etapa final do quadro.");
  });
});

describe("sheet, active card and forms", () => {
  it("drops a detail answer of an older opening", async () => {
    connectedWith();
    const slow = deferred<unknown>();
    backend.on("trello_card_detail", ({ cardId }) => (cardId === "a" ? slow.promise : { name: "B", desc: "", url: "u" }));
    const first = openCardSheet("a");
    await openCardSheet("b");
    slow.resolve({ name: "A", desc: "", url: "u" });
    await first;
    expect(sheetOf()).toMatchObject({ cardId: "b", status: "ok", data: { name: "B" } });
  });

  it.each([
    ["http_404: sumiu", { status: "error", cardId: "a" }, true],
    ["invalid_token: x", { status: "idle", cardId: null }, false],
  ])("a detail failing with %s", async (text, sheet, connected) => {
    connectedWith();
    backend.fail("trello_card_detail", text);
    await openCardSheet("a");
    expect(sheetOf()).toMatchObject(sheet);
    expect(getState().trello.connected).toBe(connected);
  });

  it("stores the active card only for the project still open", async () => {
    const slow = deferred<unknown>();
    backend.on("trello_active_card_get", () => slow.promise);
    const loading = loadActiveCard(P);
    setSlice("project", { current: { path: "/outro", hasGit: true } });
    slow.resolve({ cardId: "a", name: "A", boardId: "b1", url: "u" });
    await loading;
    expect(getState().trelloAutomation).toMatchObject({ activeCard: null, activeLoaded: false });
  });

  it.each([
    [{ cardId: "a", name: "A", boardId: "b1", url: "u" }, { cardId: "a", name: "A", boardId: "b1", url: "u" }],
    [{ cardId: "a", name: 5 }, null],
    ["texto", null],
  ])("an active card answer %j", async (answer, expected) => {
    backend.onMalformed("trello_active_card_get", answer);
    backend.prefs.set(`trello.board:${P}`, { boardId: "b1" });
    await loadActiveCard(P);
    expect(getState().trelloAutomation).toMatchObject({ activeCard: expected, activeLoaded: true, savedBoardId: "b1" });
  });

  it("setting the active card sends the card's record and keeps the stored answer", async () => {
    backend.on("trello_active_card_set", ({ card }) => card);
    await setActiveCard(P, card("a", "todo", 1), "b1");
    expect(backend.callsOf("trello_active_card_set")).toEqual([{ project: P, card: { cardId: "a", name: "Card a", boardId: "b1", url: "https://trello.com/c/a" } }]);
    expect(getState().trelloAutomation.activeCard).toMatchObject({ cardId: "a" });
  });

  it("form writes answer their error record and mark a missing write permission", async () => {
    connectedWith();
    backend.fail("trello_create_card", "write_permission_required: só leitura");
    const r = await createCardFromForm({ boardId: "b1", listId: "todo", name: "N", desc: "", labelIds: [], checklist: [], memberIds: [] });
    expect(r).toEqual({ cause: "write_permission_required", message: "write_permission_required: só leitura" });
    expect(getState().trelloAutomation.writePermissionRequired).toBe(true);
    backend.fail("trello_update_card", "http_500: x");
    expect(await updateCardFromForm("b1", { cardId: "a", name: "N", desc: "", labelIds: [], memberIds: [] })).toEqual({ cause: "other", message: "http_500: x" });
  });

  it("a successful edit reloads the board and the open sheet", async () => {
    connectedWith();
    backend.on("trello_board", SNAP);
    backend.on("trello_card_detail", { name: "Novo", desc: "", url: "u" });
    await openCardSheet("a");
    backend.calls = [];
    expect(await updateCardFromForm("b1", { cardId: "a", name: "Novo", desc: "", labelIds: [], memberIds: [] })).toBeNull();
    expect(backend.calls.map((c) => c.cmd)).toEqual(["trello_update_card", "trello_board", "trello_card_detail"]);
  });
});

describe("texts of the board", () => {
  const NOW = 10_000_000;
  it.each([
    [NOW - 59_999, null, "Sincronizado agora"],
    [NOW - 60_000, null, "Sincronizado há 1 min"],
    [NOW - 3_599_999, null, "Sincronizado há 59 min"],
    [NOW - 7_300_000, null, "Sincronizado há 2 h"],
    [null, null, "Sincronizando…"],
    [NOW, "rate_limited: x", "Limite de requisições do Trello"],
    [NOW, "offline: x", "Sem conexão com o Trello"],
    [NOW, "http_503: x", "Erro do Trello (HTTP 503)"],
    [NOW, "invalid_token: x", "Falha ao sincronizar"],
  ])("synced at %s with %s", (at, err, text) => expect(syncLabel(at, err ? classifyTrelloError(err) : null, NOW)).toBe(text));

  it.each([
    [1, 1, "Trello: 1 card · 1 coluna"],
    [0, 2, "Trello: 0 cards · 2 colunas"],
    [4, 3, "Trello: 4 cards · 3 colunas"],
  ])("%i cards in %i columns", (cards, columns, text) => {
    const b = { lists: SNAP.lists.slice(0, columns), cards: SNAP.cards.slice(0, cards), members: [] };
    expect(boardSummary(b)).toBe(text);
  });

  it.each([
    ['{"boardId":"b1"}', { boardId: "b1" }],
    ["não é json", null],
    [[1, 2], null],
    [null, null],
  ])("a preference %j reads as %j", (v, expected) => expect(prefObject(v)).toEqual(expected));
});
