// The Trello views in chromium with a stub bridge: the settings' connection steps, the
// home's board with drags, keyboard moves, filters and a failed move, the card sheet,
// and the automation's notices.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { callsOf, checkAnswers, coreSent, emitCore, ENGINES_CLAUDE_READY, openPage, pageSession, shot, PROJECT } from "./harness.mjs";

const session = pageSession();

const BOARDS = [{ id: "b1", name: "Loja virtual", url: "https://trello.com/b/b1" }, { id: "b2", name: "Site", url: "https://trello.com/b/b2" }];
const member = (id, fullName, initials) => ({ id, fullName, initials });
const card = (id, idList, pos, name, extra = {}) => ({ id, idList, name, pos, url: `https://trello.com/c/${id}`, due: null, labels: [], members: [], attachmentCount: 0, ...extra });
const SNAP = {
  lists: [{ id: "todo", name: "A fazer", pos: 1 }, { id: "doing", name: "Fazendo", pos: 2 }, { id: "done", name: "Feito", pos: 3 }],
  cards: [
    card("c1", "todo", 65536, "Página de preços", { labels: [{ name: "Front", color: "blue" }], members: [member("m1", "Ana Souza", "AS")], attachmentCount: 2, due: "2026-03-05T12:00:00.000Z" }),
    card("c2", "todo", 131072, "Login com Google", { labels: [{ name: "Bug", color: "red" }] }),
    card("c3", "doing", 65536, "Relatório de vendas", { members: [member("m2", "Bruno Lima", "BL")] }),
  ],
  members: [member("m1", "Ana Souza", "AS"), member("m2", "Bruno Lima", "BL")],
};
const CONNECTED = {
  trello_status: { connected: true, hasApiKey: true, apiKeyMasked: "********abcd" },
  trello_boards: BOARDS,
  trello_board: SNAP,
  trello_board_labels: [{ id: "g1", name: "Bug", color: "red" }, { id: "g2", name: "Front", color: "blue" }],
  trello_card_detail: {
    name: "Página de preços", desc: "Mostrar os **planos**.", url: "https://trello.com/c/c1", labels: [{ name: "Front", color: "blue" }], labelIds: ["g2"], memberIds: ["m1"],
    checklists: [{ name: "Tarefas", items: [{ name: "Tabela", complete: true }, { name: "Botão", complete: false }] }, { name: "  ", items: [] }],
    attachments: [{ name: "mock.png", mimeType: "image/png", kind: "file" }, { name: "Figma", mimeType: null, kind: "link" }],
    comments: [{ authorName: "Ana Souza", authorInitials: "AS", date: "data estranha", text: "Primeira linha\nsegunda" }], commentsError: null,
  },
};
const PREFS = { "ui.profile": "guiado", "ui.startMode": "inicio", [`trello.board:${PROJECT.path}`]: { boardId: "b1" } };

/** Lets a test change what one command answers from now on (an error text or a value). */
async function answer(page, cmd, value, isError = false) {
  if (!isError) checkAnswers({ [cmd]: value });
  await page.evaluate(({ cmd, value, isError }) => {
    window.__overrides = window.__overrides ?? {};
    if (!window.__wrapped) {
      const orig = window.__norvane_bridge.invoke.bind(window.__norvane_bridge);
      window.__norvane_bridge.invoke = async (c, a) => {
        const o = window.__overrides[c];
        if (!o) return orig(c, a);
        window.__calls.push({ cmd: c, args: JSON.parse(JSON.stringify(a ?? {})) });
        if (o.isError) throw o.value;
        return window.__answer(c, o.value);
      };
      window.__wrapped = true;
    }
    window.__overrides[cmd] = { value, isError };
  }, { cmd, value, isError });
}

async function openBoard(responses = CONNECTED) {
  const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: PREFS, responses });
  await page.getByRole("radio", { name: "Quadro" }).click();
  await page.getByRole("region", { name: "Trello" }).waitFor();
  return { page, errors };
}

const tile = (page, id) => page.locator(`[data-card-id="${id}"]`);
const center = async (loc) => {
  const b = await loc.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};

describe("trello", () => {
  it("connects in Integrações: key, authorisation page, token refused, token accepted", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, {
      project: PROJECT,
      prefs: PREFS,
      responses: { trello_status: { connected: false, hasApiKey: false, apiKeyMasked: null } },
    });
    try {
      await page.getByRole("button", { name: "Configurações" }).click();
      await page.getByRole("radio", { name: "Integrações" }).or(page.getByRole("tab", { name: "Integrações" })).or(page.getByRole("button", { name: "Integrações" })).first().click();
      await page.getByText("Informe a API key para conectar.").waitFor();
      const save = page.getByRole("button", { name: "Salvar", exact: true });
      assert.equal(await save.getAttribute("aria-disabled"), "true");
      await answer(page, "trello_set_api_key", "invalid_api_key: formato", true);
      await page.getByLabel("API key do Trello").fill("chave inválida");
      await save.click();
      await page.getByText("API key inválida: use só letras, números, - e _.").waitFor();
      assert.equal(await page.getByLabel("API key do Trello").inputValue(), "chave inválida");

      await answer(page, "trello_set_api_key", { connected: false, hasApiKey: true, apiKeyMasked: "********wxyz" });
      await page.getByLabel("API key do Trello").fill("abcdef0123456789wxyz");
      await save.click();
      await page.getByText("********wxyz").waitFor();
      // a first key ends no connection: nothing to connect "again"
      assert.equal(await page.getByText("API key salva. Conecte sua conta do Trello de novo.").count(), 0);
      await page.getByRole("button", { name: "Conectar Trello" }).click();
      await page.getByText("Autorize o Norvane na página do Trello aberta no navegador e cole o token.").waitFor();

      await answer(page, "trello_connect", "invalid_token: token recusado pelo Trello", true);
      await page.getByLabel("Token do Trello").fill("token-ruim");
      await page.getByRole("button", { name: "Salvar token" }).click();
      await page.getByText("Trello: token inválido ou revogado. Conecte de novo.").waitFor();
      assert.equal(await page.getByLabel("Token do Trello").inputValue(), "");
      await shot(page, "trello-settings-refused");

      await answer(page, "trello_connect", { connected: true, member: { fullName: "Ana" } });
      await answer(page, "trello_boards", BOARDS);
      await page.getByLabel("Token do Trello").fill("token-bom");
      await page.getByRole("button", { name: "Salvar token" }).click();
      await page.getByText("Conectado ao Trello.").waitFor();
      assert.deepEqual(await callsOf(page, "trello_connect"), [{ token: "token-ruim" }, { token: "token-bom" }]);
      await shot(page, "trello-settings-connected");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("shows the board, opens a card on a 4 px press and drags it to another list at 5 px", async () => {
    const { page, errors } = await openBoard();
    try {
      await tile(page, "c1").waitFor();
      await page.getByText("Sincronizado agora").waitFor();
      assert.equal(await page.getByLabel("2 cards nesta lista").count(), 1);
      await shot(page, "trello-board");

      // A press that moves 4 px is a click: the sheet opens.
      const a = await center(tile(page, "c1"));
      await page.mouse.move(a.x, a.y);
      await page.mouse.down();
      await page.mouse.move(a.x + 4, a.y);
      await page.mouse.up();
      const sheet = page.getByRole("dialog", { name: "Página de preços" });
      await sheet.waitFor();
      await sheet.getByText("Mostrar os").waitFor();
      await sheet.getByText("Atividade (1)").waitFor();
      assert.equal(await page.locator(".nv-trello-tile.is-open").count(), 1);
      await shot(page, "trello-sheet");
      await page.keyboard.press("Escape");
      await sheet.waitFor({ state: "detached" });
      await page.waitForFunction(() => document.activeElement?.getAttribute("data-card-id") === "c1");

      // 5 px starts a drag; dropping over "Fazendo" below its card puts it at the end.
      const doing = await page.locator('[data-list-id="doing"] .nv-trello-cards').boundingBox();
      await page.mouse.move(a.x, a.y);
      await page.mouse.down();
      await page.mouse.move(a.x + 5, a.y);
      await page.mouse.move(doing.x + doing.width / 2, doing.y + doing.height - 5, { steps: 8 });
      await page.locator(".nv-trello-ghost").waitFor();
      assert.equal(await page.locator('.nv-trello-column.is-target[data-list-id="doing"]').count(), 1);
      await page.mouse.up();
      await page.locator('[data-list-id="doing"] [data-card-id="c1"]').waitFor();
      assert.deepEqual(await callsOf(page, "trello_move_card"), [{ cardId: "c1", listId: "doing", pos: 131072 }]);
      assert.equal(await page.getByRole("dialog").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("moves with Alt + arrows, announces the place, filters, and rolls a refused move back", async () => {
    const { page, errors } = await openBoard();
    try {
      await tile(page, "c2").focus();
      await page.keyboard.press("Alt+ArrowUp");
      await page.getByText("Login com Google em A fazer, posição 1 de 2").waitFor();
      assert.deepEqual(await callsOf(page, "trello_move_card"), [{ cardId: "c2", listId: "todo", pos: 32768 }]);
      await page.waitForFunction(() => document.activeElement?.getAttribute("data-card-id") === "c2");

      await page.getByLabel("Buscar cards…").fill("relatório");
      await page.getByText("Nenhum card corresponde à busca ou aos filtros").first().waitFor();
      assert.equal(await page.getByLabel("2 cards nesta lista").count(), 1);
      await page.getByLabel("Buscar cards…").fill("");

      await answer(page, "trello_move_card", "write_permission_required: o token só lê", true);
      await tile(page, "c3").focus();
      await page.keyboard.press("Alt+ArrowLeft");
      await page.getByText("O token do Trello não tem permissão de escrita: reconecte para mover cards. O card voltou ao lugar.").waitFor();
      await page.locator('[data-list-id="doing"] [data-card-id="c3"]').waitFor();
      await page.getByText("O Norvane agora precisa de permissão de leitura e escrita no Trello para mover cards. Reconecte sua conta.").first().waitFor();

      // A token revoked meanwhile: the board goes, and the home asks to connect again.
      await answer(page, "trello_move_card", "invalid_token: token revogado", true);
      await tile(page, "c3").focus();
      await page.keyboard.press("Alt+ArrowRight");
      await page.getByText("Trello não conectado").waitFor();
      await answer(page, "trello_status", { connected: false, hasApiKey: true, apiKeyMasked: "********abcd" });
      await page.getByRole("button", { name: "Conectar Trello" }).click();
      await page.getByText("Trello: token inválido ou revogado. Conecte de novo.").waitFor();
      await shot(page, "trello-board-revoked");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("keeps usable with a board without lists and a card deleted meanwhile", async () => {
    const { page, errors } = await openBoard({ ...CONNECTED, trello_card_detail: { __error: "http_404: card não encontrado" } });
    try {
      await tile(page, "c1").click();
      const sheet = page.getByRole("dialog", { name: "Página de preços" });
      await sheet.getByText("O Trello respondeu com erro (404). Clique em Atualizar.").waitFor();
      assert.equal(await sheet.getByRole("button", { name: "Editar" }).getAttribute("title"), "Aguarde o card carregar para editar.");
      await sheet.getByRole("button", { name: "Fechar detalhe do card" }).click();

      await answer(page, "trello_board", { lists: [], cards: [], members: [] });
      await page.getByRole("toolbar").getByRole("button", { name: "Atualizar" }).click();
      await page.waitForFunction(() => !document.querySelector("[data-list-id]"));
      await page.getByRole("button", { name: "Novo card" }).first().waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  // The description boxes as drawn: rows of lines high, in the face the form asks for.
  const boxOf = (loc) =>
    loc.evaluate((el) => {
      const cs = getComputedStyle(el);
      const line = parseFloat(cs.lineHeight) || parseFloat(cs.fontSize) * 1.2;
      return { lines: Math.round((el.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom)) / line), mono: /mono/i.test(cs.fontFamily) };
    });
  const backgroundOf = (loc) => loc.evaluate((el) => getComputedStyle(el).backgroundColor);

  it("creates a card by hand: the form's fields, its first list, the coloured labels, and the new card's sheet", async () => {
    const created = { card: { cardId: "n1", name: "Cupom de desconto", boardId: "b1", url: "https://trello.com/c/n1", listId: "todo" }, checklist: "skipped", checklistError: null };
    const { page, errors } = await openBoard({ ...CONNECTED, trello_create_card: created });
    try {
      await tile(page, "c1").waitFor();
      // The build form's field styles, once in the page, must not flatten the form's boxes.
      await page.keyboard.press("Control+3");
      await page.getByRole("button", { name: "Começar a construir" }).waitFor();
      await page.keyboard.press("Control+1");
      await tile(page, "c1").waitFor();
      await page.getByRole("button", { name: "Mais opções de criação de card" }).first().click();
      await page.getByRole("menuitem", { name: "Criar manualmente" }).click();
      const sheet = page.getByRole("dialog", { name: "Novo card" });
      const title = sheet.getByRole("textbox", { name: "Título" });
      await title.waitFor();
      assert.equal(await title.evaluate((el) => el === document.activeElement), true);
      const submit = sheet.getByRole("button", { name: "Criar card" });
      assert.equal(await submit.isDisabled(), true);
      assert.deepEqual(await boxOf(sheet.getByRole("textbox", { name: "Descrição" })), { lines: 10, mono: true });
      assert.equal(await sheet.getByRole("combobox", { name: "Etapa" }).inputValue(), "todo");
      const bug = sheet.getByRole("button", { name: "Bug" });
      await bug.waitFor();
      // each label chip in its own colour, as on the board
      assert.equal(await backgroundOf(bug), "rgb(174, 46, 36)");
      assert.equal(await backgroundOf(sheet.getByRole("button", { name: "Front" })), "rgb(0, 85, 204)");
      await shot(page, "trello-manual-card");
      await bug.click();
      assert.equal(await bug.getAttribute("aria-pressed"), "true");
      await title.fill("  ");
      assert.equal(await submit.isDisabled(), true);
      await title.fill("Cupom de desconto");
      await sheet.getByRole("textbox", { name: "Descrição" }).fill("Aceitar **cupons**.");
      await sheet.getByRole("combobox", { name: "Etapa" }).selectOption("doing");
      await sheet.getByRole("button", { name: "Bruno Lima" }).click();
      await answer(page, "trello_board", { ...SNAP, cards: [...SNAP.cards, card("n1", "doing", 131072, "Cupom de desconto")] });
      await submit.click();
      await page.getByRole("dialog", { name: "Cupom de desconto" }).waitFor();
      assert.deepEqual(await callsOf(page, "trello_create_card"), [
        { input: { boardId: "b1", listId: "doing", name: "Cupom de desconto", desc: "Aceitar **cupons**.", labelIds: ["g1"], checklist: [], memberIds: ["m2"] } },
      ]);
      assert.deepEqual((await callsOf(page, "trello_card_detail")).at(-1), { cardId: "n1" });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("edits a card: the detail's values, labels the board lost left out, Escape back to the card and out", async () => {
    const detail = { ...CONNECTED.trello_card_detail, labelIds: ["g2", "g-gone"] };
    delete detail.memberIds;
    const { page, errors } = await openBoard({ ...CONNECTED, trello_card_detail: detail, trello_update_card: null });
    try {
      await tile(page, "c1").click();
      const view = page.getByRole("dialog", { name: "Página de preços" });
      await view.getByText("Mostrar os").waitFor();
      await view.getByRole("button", { name: "Editar" }).click();
      const edit = page.getByRole("dialog", { name: "Editar card" });
      const title = edit.getByRole("textbox", { name: "Título" });
      await title.waitFor();
      assert.equal(await title.inputValue(), "Página de preços");
      assert.equal(await edit.getByRole("textbox", { name: "Descrição" }).inputValue(), "Mostrar os **planos**.");
      assert.equal(await edit.getByRole("combobox", { name: "Etapa" }).count(), 0);
      await edit.getByRole("button", { name: "Front" }).waitFor();
      assert.equal(await edit.getByRole("button", { name: "Front" }).getAttribute("aria-pressed"), "true");
      // without memberIds in the detail, the card's own members are chosen
      assert.equal(await edit.getByRole("button", { name: "Ana Souza" }).getAttribute("aria-pressed"), "true");
      assert.equal(await edit.getByRole("button", { name: "Bruno Lima" }).getAttribute("aria-pressed"), "false");

      // Escape leaves the form unsaved; a second Escape closes the sheet.
      await title.fill("Preços novos");
      await page.keyboard.press("Escape");
      await view.getByRole("button", { name: "Editar" }).waitFor();
      assert.deepEqual(await callsOf(page, "trello_update_card"), []);
      await view.getByRole("button", { name: "Editar" }).click();
      await edit.getByRole("textbox", { name: "Título" }).fill("Preços novos");
      await edit.getByRole("button", { name: "Salvar alterações" }).click();
      await view.getByRole("button", { name: "Editar" }).waitFor();
      assert.deepEqual(await callsOf(page, "trello_update_card"), [
        { input: { cardId: "c1", name: "Preços novos", desc: "Mostrar os **planos**.", labelIds: ["g2"], memberIds: ["m1"] } },
      ]);
      await page.keyboard.press("Escape");
      await view.waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("shows the automation's failed move as a notice and in the notification centre", async () => {
    const { page, errors } = await openBoard();
    try {
      await tile(page, "c1").waitFor();
      await page.evaluate((p) => window.__norvane_event("trello://automation", JSON.stringify({ project: p, kind: "move_failed", listId: "done", error: "http_502" })), PROJECT.path);
      await page.getByText('Não foi possível mover o card ativo para "Feito".').first().waitFor();
      await page.getByText("Outro erro: o Trello respondeu 502.").first().waitFor();
      await page.getByRole("button", { name: "Mover agora" }).click();
      await page.waitForFunction(() => !document.body.textContent.includes("Mover agora"));
      assert.deepEqual(await callsOf(page, "trello_move_active_card"), [{ project: PROJECT.path, listId: "done" }]);
      await page.getByRole("button", { name: /^Notificações, 1 não lida/ }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("creates a card with the agent: the instructions go first, the last valid block is previewed, the card is created and becomes active", async () => {
    const { page, errors } = await openBoard({
      ...CONNECTED,
      history_record_session: 7,
      history_list: { runs: [], sessions: [] },
      trello_create_card: { card: { cardId: "c9", name: "Checkout com Pix", boardId: "b1", url: "https://trello.com/c/c9", listId: "doing" }, checklist: "failed", checklistError: "http_500" },
      trello_active_card_set: { cardId: "c9", name: "Checkout com Pix", boardId: "b1", url: "https://trello.com/c/c9" },
    });
    try {
      await tile(page, "c1").waitFor();
      await page.keyboard.press("Control+3");
      await page.getByRole("button", { name: "Começar a construir" }).waitFor();
      await page.keyboard.press("Control+1");
      await tile(page, "c1").waitFor();
      await emitCore(page, ENGINES_CLAUDE_READY);
      await page.getByRole("button", { name: "Novo card", exact: true }).click();
      const mode = page.getByRole("region", { name: "Novo card" }).or(page.locator(".nv-trello-mode"));
      await mode.getByText("Quadro: Loja virtual").waitFor();
      const first = page.getByRole("textbox", { name: "Primeira mensagem" });
      await first.fill("Quero pagar com Pix no checkout");
      await first.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const [start] = await coreSent(page, "session.start");
      assert.equal(start.command, "chat");
      assert.ok(start.args.startsWith("[Norvane · modo Novo card do Trello]\n"));
      assert.ok(start.args.endsWith("Mensagem do desenvolvedor:\n\nQuero pagar com Pix no checkout"));
      const base = { sessionId: start.sessionId, project: PROJECT.path };
      await emitCore(page, { type: "session.started", ...base, session_id: "eng-9", command: "chat", engine: "claude", model: "sonnet", startedAt: "2026-03-01T10:00:00Z", permissionMode: "default" });
      await emitCore(page, { type: "message.text", ...base, text: "Proposta:\n```trello-card\n{\"name\": \"Checkout\"\n```" });
      await page.getByText("Bloco trello-card inválido: o conteúdo não é JSON válido").waitFor();
      await emitCore(page, { type: "message.text", ...base, text: "```trello-card\n{\"name\":\"Checkout com Pix\",\"desc\":\"QR code\",\"checklist\":[\"Gerar QR\",\" \",\"Confirmar\"],\"labels\":[\"front\",\"Pagamentos\"]}\n```" });
      const preview = page.getByRole("region", { name: "Pré-visualização do card" }).or(page.locator(".nv-trello-preview"));
      await preview.getByText("Pagamentos — sugerida pela LLM, não existe no quadro").waitFor();
      assert.equal(await preview.getByLabel("Item 2 da checklist").inputValue(), "Confirmar");
      assert.equal(await preview.getByRole("checkbox", { name: "Front" }).isChecked(), true);
      assert.equal((await boxOf(preview.getByRole("textbox", { name: "Descrição" }))).lines, 4);
      await preview.getByRole("combobox").selectOption("doing");
      await shot(page, "trello-new-card-preview");
      await preview.getByRole("button", { name: "Criar no Trello" }).click();
      await preview.getByText("Card criado: Checkout com Pix").waitFor();
      await preview.getByText("Aviso: a checklist não foi criada.").waitFor();
      assert.deepEqual(await callsOf(page, "trello_create_card"), [{
        input: { boardId: "b1", listId: "doing", name: "Checkout com Pix", desc: "QR code", labelIds: ["g2"], checklist: ["Gerar QR", "Confirmar"] },
      }]);
      assert.deepEqual((await callsOf(page, "trello_active_card_set")).map((a) => a.card.cardId), ["c9"]);
      await page.getByText("Trello: Checkout com Pix").waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});
