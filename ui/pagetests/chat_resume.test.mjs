// Stored conversations in the built page: the recent list groups the history's session rows,
// a click resumes one with its stored log, a reply after its end restarts it first, and a
// running tab asks before it is closed.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { callsOf as calls, CLAUDE_READY as CLAUDE, coreSent, emitCore as emit, openPage, pageSession, shot, PROJECT } from "./harness.mjs";

const session = pageSession();

const DEV = { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" };
const waitSent = (page, type, count = 1) =>
  page.waitForFunction(
    ([t, n]) => window.__calls.filter((c) => c.cmd === "core_request" && c.args.payload.type === t).length >= n,
    [type, count],
  );

const row = (over) => ({
  id: 1,
  projectPath: PROJECT.path,
  command: "chat",
  sessionId: "eng-1",
  model: "sonnet",
  startedAt: 1772359200,
  endedAt: 1772359325,
  costUsd: null,
  tokens: {},
  engine: "claude",
  worktreePath: null,
  title: null,
  conversationId: null,
  ...over,
});

const SESSIONS = [
  row({ id: 14, sessionId: "eng-frete-2", conversationId: "conv-frete", startedAt: 1772400000, endedAt: 1772400090, costUsd: 0.25, title: "Frete grátis" }),
  row({ id: 12, sessionId: "eng-frete-1", conversationId: "conv-frete", startedAt: 1772300000, endedAt: 1772300100, costUsd: 0.5, title: "Frete" }),
  row({ id: 11, sessionId: "eng-guia", command: "ai-context", startedAt: 1772200000, endedAt: 1772203725, costUsd: null }),
  row({ id: 9, sessionId: "eng-copia", command: "planning", conversationId: "conv-copia", startedAt: 1772100000, endedAt: null, worktreePath: "/dados/wt/copia", title: "Cupom" }),
  row({ id: 8, sessionId: null, conversationId: "conv-vazia", startedAt: 1772000000, title: "Sem sessão" }),
  row({ id: 5, sessionId: "eng-outro", projectPath: "/home/ana/projetos/outro", conversationId: "conv-outro", title: "De outro projeto" }),
];
const STORED = [
  { type: "session.started", sessionId: "antiga", project: PROJECT.path, session_id: "eng-frete-2", command: "chat", engine: "claude", model: "sonnet" },
  { type: "user.message", project: PROJECT.path, text: "O frete é grátis acima de quanto?" },
  { type: "message.text", sessionId: "antiga", project: PROJECT.path, text: "Acima de R$ 200 para o Sudeste." },
];

describe("stored conversations", () => {
  it("lists the recent conversations, resumes one, restarts it for a reply and asks before closing it", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, {
      project: PROJECT,
      prefs: DEV,
      responses: {
        history_list: { runs: [], sessions: SESSIONS },
        conversation_read: { items: STORED, incomplete: false },
        worktree_list: [{ id: "w-copia", path: "/dados/wt/copia", branch: "norvane/planning", status: "integrada" }],
      },
    });
    try {
      await page.keyboard.press("Control+2");
      await emit(page, { type: "engines.status", engines: [CLAUDE] });

      const recents = page.locator(".nv-recent-list");
      const items = recents.locator("> li");
      await items.first().waitFor();
      await page.waitForFunction(() => document.querySelectorAll(".nv-recent-reason").length > 0);
      const texts = await items.allInnerTexts();
      assert.equal(texts.length, 3);
      assert.match(texts[0], /Frete grátis/);
      assert.match(texts[0], /Tirar uma dúvida/);
      assert.match(texts[0], /1m 30s/);
      assert.match(texts[0], /US\$ 0,75/);
      assert.match(texts[1], /Atualizar o guia da IA/);
      assert.match(texts[1], /1h 2m/);
      assert.match(texts[1], /não informado/);
      assert.match(texts[2], /Cupom/);
      assert.match(texts[2], /cópia separada/);
      assert.match(texts[2], /em andamento · há/);
      assert.match(texts[2], /a cópia separada desta conversa não existe mais/);
      assert.deepEqual((await calls(page, "worktree_list"))[0], { project: PROJECT.path });
      await shot(page, "chat-recents");

      // the discarded copy cannot be resumed
      await items.nth(2).locator(".nv-recent-open").click({ force: true });
      assert.deepEqual(await coreSent(page, "session.start"), []);

      await items.first().locator(".nv-recent-open").click();
      await waitSent(page, "session.start");
      const [start] = await coreSent(page, "session.start");
      assert.deepEqual(
        [start.resumeSessionId, start.project, start.command, start.engine, start.enginePath],
        ["eng-frete-2", PROJECT.path, "chat", "claude", "/usr/bin/claude"],
      );
      assert.deepEqual(await calls(page, "conversation_read"), [{ conversationId: "conv-frete" }]);
      const log = page.getByRole("log", { name: "Mensagens da sessão" });
      await log.getByText("Acima de R$ 200 para o Sudeste.").waitFor();
      await log.getByText("O frete é grátis acima de quanto?").waitFor();
      await page.getByRole("tab", { name: /Frete grátis/ }).waitFor();
      // the resumed conversation leaves the recent list
      await page.waitForFunction(() => !document.querySelector(".nv-recent-list")?.textContent?.includes("Frete grátis"));

      const base = { sessionId: start.sessionId, project: PROJECT.path };
      await emit(page, { type: "session.started", ...base, session_id: "eng-frete-2", command: "chat", engine: "claude", model: "sonnet", startedAt: "2026-12-17T10:00:00Z" });
      await emit(page, { type: "session.result", ...base, session_id: "eng-frete-2", is_error: false, cost_usd: 0.1, usage: {}, endedAt: "2026-12-17T10:01:00Z" });

      // ended, but resumed: the reply restarts the engine session before it is sent
      const reply = page.getByRole("textbox", { name: "Responder ao agente…" });
      await reply.waitFor();
      assert.equal(await page.getByText("Sessão encerrada; o chat está somente leitura.").count(), 0);
      await reply.fill("E para o Norte?\n");
      await reply.press("Enter");
      await waitSent(page, "session.start", 2);
      const again = (await coreSent(page, "session.start"))[1];
      assert.equal(again.resumeSessionId, "eng-frete-2");
      assert.notEqual(again.sessionId, start.sessionId);
      await page.getByText("Retomando a conversa…").first().waitFor();
      assert.equal(await reply.isDisabled(), true);
      assert.deepEqual(await coreSent(page, "session.send"), []);
      const live = { sessionId: again.sessionId, project: PROJECT.path };
      await emit(page, { type: "session.started", ...live, session_id: "eng-frete-2", command: "chat", engine: "claude", model: "sonnet" });
      await waitSent(page, "session.send");
      const [send] = await coreSent(page, "session.send");
      assert.deepEqual([send.sessionId, send.text], [again.sessionId, "E para o Norte?\n".replace(/\n$/, "")]);
      await emit(page, { type: "session.message", ...live, messageId: "m-queued", state: "queued", text: "outra" });
      await shot(page, "chat-resumed-reply");

      // a running tab asks before closing; keeping it sends nothing
      const close = page.getByRole("button", { name: "Fechar a conversa Frete grátis" });
      await close.click();
      const dialog = page.getByRole("dialog", { name: "Fechar a conversa Tirar uma dúvida?" });
      await dialog.getByText("A conversa Tirar uma dúvida está em andamento e será cancelada ao fechar.").waitFor();
      await dialog.getByText("Mensagens ainda não entregues ao agente que serão descartadas: 1.").waitFor();
      await dialog.getByRole("button", { name: "Manter aberta" }).click();
      assert.deepEqual(await coreSent(page, "session.cancel"), []);
      await close.click();
      await page.getByRole("dialog").getByRole("button", { name: "Cancelar sessão e fechar" }).click();
      await waitSent(page, "session.cancel");
      const [cancel] = await coreSent(page, "session.cancel");
      assert.deepEqual(cancel, { type: "session.cancel", sessionId: again.sessionId, project: PROJECT.path });
      await page.getByRole("tab", { name: /Frete grátis/ }).waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("a conversation resumed in its separate copy shows its title beside the badge and the status", async () => {
    const copy = row({ id: 9, sessionId: "eng-copia", command: "chat", conversationId: "conv-copia", worktreePath: "/dados/wt/copia", title: "Cupom de desconto no checkout" });
    const { page, errors } = await openPage(session.browser, session.baseUrl, {
      project: PROJECT,
      prefs: DEV,
      responses: {
        history_list: { runs: [], sessions: [copy] },
        conversation_read: { items: [], incomplete: false },
        worktree_list: [{ id: "w-copia", path: "/dados/wt/copia", branch: "norvane/chat-1", status: "concluida" }],
      },
    }, { width: 1024, height: 700 });
    try {
      await page.keyboard.press("Control+2");
      await emit(page, { type: "engines.status", engines: [CLAUDE] });
      await page.locator(".nv-recent-list > li .nv-recent-open").first().click();
      const tab = page.getByRole("tab", { name: /Cupom de desconto/ });
      await tab.getByText("cópia separada").waitFor();
      const widths = await tab.evaluate((el) => {
        const w = (sel) => el.querySelector(sel)?.getBoundingClientRect().width ?? 0;
        const title = el.querySelector(".nv-chat-tab-title");
        return { title: w(".nv-chat-tab-title"), badge: w(".nv-chat-tab-badge"), status: w(".nv-chat-dot"), clipped: el.scrollWidth > el.clientWidth + 1, text: title?.textContent };
      });
      assert.equal(widths.text, "Cupom de desconto no checkout");
      assert.ok(widths.title >= 64, `title ${widths.title}px`);
      assert.ok(widths.badge > 0 && widths.status > 0);
      assert.equal(widths.clipped, false);
      await shot(page, "chat-tab-copy-1024");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("deletes a recent conversation after confirming, and invites to a first one when there is none", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, {
      project: { ...PROJECT, hasGit: false },
      prefs: DEV,
      responses: { history_list: { runs: [], sessions: [SESSIONS[2]] }, conversation_delete: { __error: "disco somente leitura" } },
    });
    try {
      await page.keyboard.press("Control+2");
      await emit(page, { type: "engines.status", engines: [CLAUDE] });
      await page.getByRole("button", { name: "Excluir a conversa Atualizar o guia da IA" }).click();
      const dialog = page.getByRole("dialog", { name: "Excluir a conversa Atualizar o guia da IA?" });
      await dialog.getByText("O gasto desta conversa sai dos indicadores do Painel.").waitFor();
      await dialog.getByRole("button", { name: "Excluir conversa" }).click();
      await page.getByText("Não foi possível excluir a conversa: disco somente leitura").waitFor();
      assert.deepEqual(await calls(page, "conversation_delete"), [{ conversationId: null, rowId: 11 }]);
      assert.deepEqual(await calls(page, "worktree_list"), []);
      await page.getByRole("button", { name: "Ver todas no Histórico" }).click();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }

    const empty = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: DEV, responses: { history_list: { runs: [], sessions: [] } } });
    try {
      await empty.page.keyboard.press("Control+2");
      await empty.page.getByText(/^Nenhuma conversa ainda\./).waitFor();
      await empty.page.getByRole("button", { name: "Começar uma conversa" }).click();
      assert.deepEqual(empty.errors, []);
    } finally {
      await empty.page.close();
    }
  });
});
