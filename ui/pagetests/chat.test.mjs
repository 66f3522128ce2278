// A whole conversation in the built page: the stub bridge answers the commands and a recorded
// core event stream is replayed through the page's event entry.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { callsOf as calls, coreSent, emitCore as emit, ENGINES_CLAUDE_READY, openPage, pageSession, shot, PROJECT } from "./harness.mjs";

const session = pageSession();

const DEV = { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" };

/** A chat started from the first-message composer whose claude session has begun; its event base. */
async function startedChat(page, text, engineSession) {
  await page.keyboard.press("Control+2");
  await emit(page, ENGINES_CLAUDE_READY);
  const first = page.getByRole("textbox", { name: "Primeira mensagem" });
  await first.fill(text);
  await first.press("Enter");
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
  const [start] = await coreSent(page, "session.start");
  const base = { sessionId: start.sessionId, project: PROJECT.path };
  await emit(page, { type: "session.started", ...base, session_id: engineSession, command: "chat", engine: "claude", model: "", permissionMode: "default" });
  return base;
}

describe("conversation panel", () => {
  it("starts a chat, answers a question, allows a permission, switches model and records the history", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, {
      project: PROJECT,
      prefs: DEV,
      responses: { history_record_session: 41, history_list: { runs: [], sessions: [] } },
    });
    try {
      await page.keyboard.press("Control+2");
      await emit(page, ENGINES_CLAUDE_READY);
      const first = page.getByRole("textbox", { name: "Primeira mensagem" });
      await first.fill("Como o carrinho calcula o frete?");
      await first.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const [start] = await coreSent(page, "session.start");
      assert.equal(start.project, PROJECT.path);
      assert.equal(start.command, "chat");
      assert.equal(start.engine, "claude");
      assert.equal(start.enginePath, "/usr/bin/claude");
      const sid = start.sessionId;
      const base = { sessionId: sid, project: PROJECT.path };

      await emit(page, { type: "models.list", engine: "claude", enginePath: "/usr/bin/claude", status: "ok", models: [{ id: "sonnet", label: "Sonnet" }, { id: "opus", label: "Opus" }] });
      await emit(page, { type: "session.started", ...base, session_id: "eng-1", command: "chat", engine: "claude", model: "sonnet", startedAt: "2026-03-01T10:00:00Z", permissionMode: "default" });
      await emit(page, { type: "tool.use", ...base, name: "Read", input_summary: "src/frete.ts" });
      await emit(page, { type: "tool.use", ...base, name: "Grep", input_summary: "calcularFrete" });
      await emit(page, {
        type: "ask.user",
        ...base,
        request_id: "q1",
        questions: [{ question: "Considero o frete grátis?", header: "Regra", multiSelect: false, options: [{ label: "Sim", description: "acima de R$ 200" }, { label: "Não" }] }],
      });
      const log = page.getByRole("log", { name: "Mensagens da sessão" });
      await log.getByText("Leu 2 arquivos").waitFor();
      await log.getByText("Sim — acima de R$ 200").click();
      await log.getByRole("button", { name: "Enviar" }).click();
      await page.waitForFunction(() => window.__calls.some((c) => c.args?.payload?.type === "session.answer"));
      const [answer] = await coreSent(page, "session.answer");
      assert.deepEqual(answer.answers, [{ questionIndex: 0, selected: ["Sim"] }]);
      await log.getByRole("button", { name: "Enviado" }).waitFor();

      await emit(page, { type: "permission.request", ...base, request_id: "p1", tool: "Bash", input_summary: "npm test" });
      await log.getByText("Risco: Altera arquivos").waitFor();
      await log.getByRole("button", { name: "Permitir sempre nesta conversa" }).click();
      await log.getByText("Permitido sempre nesta conversa", { exact: true }).waitFor();
      const [perm] = await coreSent(page, "permission.respond");
      assert.equal(perm.decision, "allow_session");
      assert.equal(perm.request_id, "p1");

      await emit(page, { type: "message.text", ...base, text: "O frete usa a **tabela** de `faixas`.\n\n<img src=x onerror=alert(1)>" });
      await emit(page, { type: "session.turn", ...base, turn: 1, cost_usd: 0.12 });
      await page.getByText("Aguardando sua resposta").waitFor();
      // The header writes the cost as every other view of the app does.
      await page.locator(".nv-chat-meta dd", { hasText: "US$ 0,12" }).waitFor();
      assert.equal(await log.locator("img").count(), 0);
      await shot(page, "chat-conversation");

      await page.getByRole("button", { name: "Modelo da sessão: Padrão da engine" }).click();
      await page.getByRole("searchbox", { name: "Buscar modelo" }).fill("op");
      await page.getByRole("option", { name: /^Opus/ }).click();
      await page.waitForFunction(() => window.__calls.some((c) => c.args?.payload?.type === "session.setModel"));
      await emit(page, { type: "session.model", ...base, model: "opus" });
      await page.getByText("O novo modelo vale a partir do próximo turno.").waitFor();
      await page.getByRole("button", { name: "Modelo da sessão: Opus" }).waitFor();

      const reply = page.getByRole("textbox", { name: "Responder ao agente…" });
      await reply.fill("E para o Norte?");
      await reply.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.args?.payload?.type === "session.send"));
      const [send] = await coreSent(page, "session.send");
      await emit(page, { type: "session.message", ...base, messageId: send.messageId, state: "delivered", text: "E para o Norte?" });
      await emit(page, {
        type: "session.result",
        ...base,
        session_id: "eng-1",
        is_error: false,
        cost_usd: 0.31,
        usage: { input_tokens: 1000, output_tokens: 200, cache_read_input_tokens: 30, cache_creation_input_tokens: 4 },
        model: "opus",
        startedAt: "2026-03-01T10:00:00Z",
        endedAt: "2026-03-01T10:05:00Z",
      });
      await log.getByText("Sessão encerrada — 1234 tokens, US$ 0,31").waitFor();
      await page.locator(".nv-chat-meta dd", { hasText: "US$ 0,31" }).waitFor();
      await page.getByText("Sessão encerrada; o chat está somente leitura.").waitFor();
      await shot(page, "chat-ended");

      await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "history_record_session").length >= 2);
      const rows = (await calls(page, "history_record_session")).map((a) => a.record);
      assert.deepEqual(rows[0], {
        projectPath: PROJECT.path,
        command: "chat",
        sessionId: "eng-1",
        model: "sonnet",
        startedAt: 1772359200,
        costUsd: null,
        tokens: {},
        engine: "claude",
        worktreePath: null,
        conversationId: sid,
        title: "Como o carrinho calcula o frete?",
      });
      const end = rows.at(-1);
      assert.deepEqual(
        [end.id, end.model, end.endedAt, end.costUsd, end.title],
        [41, "opus", 1772359500, 0.31, "Como o carrinho calcula o frete?"],
      );
      const appended = (await calls(page, "conversation_append")).flatMap((a) => {
        assert.equal(a.conversationId, sid);
        return a.items.map((i) => i.type);
      });
      assert.deepEqual(appended, [
        "session.started",
        "user.message",
        "tool.use",
        "tool.use",
        "ask.user",
        "permission.request",
        "message.text",
        "session.turn",
        "user.message",
        "session.result",
      ]);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("leaves no empty room for blank texts of the engine or blank lines around a reply", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, {
      project: PROJECT,
      prefs: DEV,
      responses: { history_record_session: 41, history_list: { runs: [], sessions: [] } },
    });
    try {
      const base = await startedChat(page, "Onde fica o frete?\n", "eng-gap");
      for (const text of ["\n\n", "Fica em src/frete.ts.", "  ", "\n\nE o cálculo usa a tabela dos Correios.\n\n\n"])
        await emit(page, { type: "message.text", ...base, text });
      await emit(page, { type: "session.turn", ...base, turn: 1, cost_usd: 0.01 });
      const log = page.getByRole("log", { name: "Mensagens da sessão" });
      await log.getByText("E o cálculo usa a tabela dos Correios.").waitFor();
      assert.equal(await log.locator(".nv-chat-reply").count(), 2);
      // every row of the log is about as tall as its text: no blank lines kept around it
      const rows = await log.locator(".nv-chat-reply, .nv-chat-user").evaluateAll((els) =>
        els.map((el) => {
          const text = el.querySelector(".nv-chat-md, .nv-chat-user-text");
          const lh = parseFloat(getComputedStyle(text).lineHeight);
          return Math.round(text.getBoundingClientRect().height / lh);
        }));
      assert.deepEqual(rows, [1, 1, 1]);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("keeps following its end after the user answers a card, at the smallest window", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: DEV }, { width: 1024, height: 700 });
    try {
      const base = await startedChat(page, "Crie o módulo de frete", "eng-3");
      for (let i = 1; i <= 6; i++) await emit(page, { type: "message.text", ...base, text: `Passo ${i}: ${"o frete é calculado por faixa de CEP e peso. ".repeat(8)}` });
      const log = page.getByRole("log", { name: "Mensagens da sessão" });
      const answer = async (id, how) => {
        await emit(page, { type: "tool.use", ...base, name: "Write", input_summary: `src/frete-${id}.ts` });
        await emit(page, { type: "permission.request", ...base, request_id: id, tool: "Write", input_summary: `src/frete-${id}.ts` });
        const button = log.getByRole("button", { name: "Permitir", exact: true });
        await button.waitFor();
        if (how === "mouse") await button.click();
        else {
          await button.focus();
          await page.keyboard.press("Enter");
        }
        await page.waitForFunction((rid) => window.__calls.some((c) => c.args?.payload?.type === "permission.respond" && c.args.payload.request_id === rid), id);
        // Right after the answer the log moves without the user (the card shrinks to its
        // answer, rows change size): the click was not a scroll, so the log goes back to its end.
        await log.evaluate((el) => {
          el.scrollTop = Math.max(0, el.scrollTop - 80);
        });
        await page
          .waitForFunction(() => {
            const el = document.querySelector('[role="log"]');
            return el && el.classList.contains("is-following") && el.scrollHeight - el.clientHeight - el.scrollTop <= 24;
          }, null, { timeout: 5000 })
          .catch(() => assert.fail(`o clique em ${id} (${how}) contou como o usuário rolando o log`));
        await emit(page, { type: "session.waiting", ...base, request_id: id, pending: false });
        // the reply streams in after the answer: the log stays at its end
        await emit(page, { type: "message.text", ...base, text: `Criei o arquivo ${id}. ${"Agora sigo com os testes da tabela de faixas. ".repeat(10)}` });
        await page
          .waitForFunction(() => {
            const el = document.querySelector('[role="log"]');
            return el && el.scrollHeight - el.clientHeight - el.scrollTop <= 24;
          })
          .catch(() => assert.fail(`o log parou de acompanhar depois de responder ${id} (${how})`));
      };
      await answer("p1", "mouse");
      await answer("p2", "keyboard");
      await shot(page, "chat-follow-after-card");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("words a permission card in Portuguese and counts a write only once it was allowed", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: DEV });
    try {
      const base = await startedChat(page, "Anote as faixas", "eng-4");
      const log = page.getByRole("log", { name: "Mensagens da sessão" });
      const ask = async (id, path) => {
        await emit(page, { type: "tool.use", ...base, name: "Write", input_summary: path });
        await emit(page, { type: "permission.request", ...base, request_id: id, tool: "Write", input_summary: path });
        await emit(page, { type: "session.waiting", ...base, request_id: id, pending: true });
        await log.getByRole("button", { name: "Negar" }).waitFor();
      };
      await ask("p1", "/tmp/faixas.md");
      await log.getByText("Permissão para criar ou substituir arquivo").waitFor();
      await log.getByText("A IA vai criar ou alterar um arquivo fora da pasta do projeto.").waitFor();
      assert.equal(await log.getByText("Editou 1 arquivo").count(), 0, "uma escrita ainda sem resposta não conta como feita");
      await log.getByRole("button", { name: "Negar" }).click();
      await log.getByText("Negado", { exact: true }).waitFor();
      assert.equal(await log.getByText("Editou 1 arquivo").count(), 0, "uma escrita negada não conta como feita");

      await ask("p2", `${PROJECT.path}/faixas.md`);
      await log.getByText("A IA vai criar ou alterar arquivos do projeto.").waitFor();
      await log.getByRole("button", { name: "Permitir", exact: true }).click();
      await log.getByText("Permitido", { exact: true }).waitFor();
      await log.getByText("Editou 1 arquivo").waitFor();
      await shot(page, "chat-permission-answers");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("asks for adjustments, keeps a refused permission open, offers discussion and hides a returned message", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: DEV });
    try {
      await page.keyboard.press("Control+2");
      await emit(page, ENGINES_CLAUDE_READY);
      const first = page.getByRole("textbox", { name: "Primeira mensagem" });
      await first.fill("Revise o frete");
      await first.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.args?.payload?.type === "session.start"));
      const [start] = await coreSent(page, "session.start");
      const base = { sessionId: start.sessionId, project: PROJECT.path };
      await emit(page, { type: "session.started", ...base, session_id: "eng-2", command: "chat", engine: "claude", model: "" });
      const log = page.getByRole("log", { name: "Mensagens da sessão" });
      await log.getByText("Conversa iniciada: Tirar uma dúvida · claude (padrão da engine)").waitFor();

      await emit(page, { type: "message.text", ...base, text: "Sugestões:\n\n1. Ajustar a faixa do Norte\n2. Manter o resto\n\n[link](javascript:alert(1))" });
      await emit(page, { type: "session.turn", ...base, turn: 1 });
      const adjust = log.getByRole("button", { name: "Pedir ajustes" });
      await adjust.click();
      const reply = page.getByRole("textbox", { name: "Responder ao agente…" });
      assert.equal(await reply.evaluate((el) => el === document.activeElement), true);
      assert.equal(await log.locator('a[href^="javascript"]').count(), 0);

      // A refused answer leaves the permission card open for another try.
      await emit(page, { type: "permission.request", ...base, request_id: "p9", tool: "Bash", input_summary: "rm -rf build && npm test" });
      await log.getByText("Apagar arquivos ou versões", { exact: true }).waitFor();
      await log.getByText("Risco: Apaga").waitFor();
      assert.equal(await adjust.count(), 0);
      await page.evaluate(() => {
        const real = window.__norvane_bridge.invoke;
        window.__realInvoke = real;
        window.__norvane_bridge.invoke = async (cmd, args) => {
          if (args?.payload?.type === "permission.respond") {
            window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
            throw "sessão não encontrada";
          }
          return real(cmd, args);
        };
      });
      await log.getByRole("button", { name: "Negar" }).click();
      await page.waitForFunction(() => window.__calls.some((c) => c.args?.payload?.type === "permission.respond"));
      await log.getByRole("button", { name: "Negar" }).and(page.locator(":enabled")).waitFor();
      assert.equal(await log.getByText("Negado", { exact: true }).count(), 0);
      await page.evaluate(() => (window.__norvane_bridge.invoke = window.__realInvoke));
      await log.getByRole("button", { name: "Negar" }).click();
      await log.getByText("Negado", { exact: true }).waitFor();
      assert.deepEqual((await coreSent(page, "permission.respond")).map((p) => [p.request_id, p.decision]), [["p9", "deny"], ["p9", "deny"]]);

      await emit(page, {
        type: "ask.user",
        ...base,
        request_id: "q9",
        questions: [
          { question: "Qual transportadora?", options: [{ label: "Correios" }, { label: "Ajustar a tabela" }] },
          { question: "Qual prazo?", options: [{ label: "5 dias" }, { label: "10 dias" }] },
        ],
      });
      await log.getByText('Ainda em dúvida? Escolha "Conversar sobre isso" para tirar dúvidas no chat antes de responder.').waitFor();
      assert.equal(await log.getByRole("radio", { name: "Correios" }).evaluate((el) => el === document.activeElement), true);
      const send = log.getByRole("button", { name: "Enviar" });
      await log.getByRole("radio", { name: "Ajustar a tabela" }).check();
      await log.getByRole("textbox", { name: "Seu ajuste para: Qual transportadora?" }).waitFor();
      await log.getByRole("radio", { name: "Conversar sobre isso" }).first().check();
      await log.getByText("Ao enviar, o agente aguardará suas dúvidas no chat").waitFor();
      await send.click();
      await page.waitForFunction(() => window.__calls.some((c) => c.args?.payload?.type === "session.answer"));
      const [answer] = await coreSent(page, "session.answer");
      assert.equal(answer.answers.length, 2);
      assert.match(answer.answers[0].selected[0], /^\[CONVERSAR SOBRE ISSO\].*"Qual transportadora\?"; "Qual prazo\?"/);
      assert.deepEqual(answer.answers[1], { questionIndex: 1, selected: ["[SEM RESPOSTA] O usuário ainda não respondeu esta pergunta; ela faz parte das perguntas pendentes."] });
      await log.getByRole("button", { name: "Enviado" }).waitFor();
      assert.equal(await log.getByText("Ainda em dúvida?").count(), 0);

      // A queued message can be edited; once it comes back to the composer it leaves the log.
      await reply.fill("Use a faixa nova");
      await reply.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.args?.payload?.type === "session.send"));
      const [sent] = await coreSent(page, "session.send");
      await emit(page, { type: "session.message", ...base, messageId: sent.messageId, state: "queued", text: "Use a faixa nova" });
      const bubble = log.locator(".nv-chat-user", { hasText: "Use a faixa nova" });
      await bubble.getByText("na fila").waitFor();
      await bubble.getByRole("button", { name: "Editar" }).click();
      const edit = log.getByRole("textbox", { name: "Editar" });
      await edit.fill("Use a faixa de 2026");
      await edit.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.args?.payload?.type === "session.queue.edit"));
      const [edited] = await coreSent(page, "session.queue.edit");
      assert.deepEqual([edited.messageId, edited.text], [sent.messageId, "Use a faixa de 2026"]);
      await emit(page, { type: "session.message", ...base, messageId: sent.messageId, state: "returned", text: "Use a faixa de 2026" });
      await log.getByText("Use a faixa de 2026").waitFor({ state: "detached" });
      assert.equal(await log.locator(".nv-chat-user").count(), 1);

      await emit(page, { type: "session.result", ...base, session_id: "eng-2", is_error: true, cost_usd: null, usage: { input_tokens: 7 } });
      await log.getByText("Sessão encerrada com erro — 7 tokens, não informado").waitFor();
      assert.equal(await log.getByRole("button", { name: "Pedir ajustes" }).count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("marks the command codex said failed and shows codex's notices, also in the stored conversation", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: DEV });
    try {
      const base = await startedChat(page, "Liste nao-existe.md", "eng-f");
      // As the core relays the real codex (tests/core_sessions/fixtures/real/codex-command-fails.json).
      await emit(page, { type: "session.notice", ...base, text: "This session was recorded with model `gpt-5.5` but is resuming with `gpt-5.4`." });
      await emit(page, { type: "tool.use", ...base, name: "Bash", input_summary: "ls nao-existe.md", tool_use_id: "1:item_0" });
      await emit(page, { type: "tool.use", ...base, name: "Bash", input_summary: "ls -1", tool_use_id: "1:item_1" });
      const log = page.getByRole("log", { name: "Mensagens da sessão" });
      await log.getByText("Rodou 2 comandos").waitFor();
      assert.equal(await log.getByText("falhou", { exact: true }).count(), 0);
      await emit(page, { type: "tool.failed", ...base, tool_use_id: "1:item_0" });
      // The closed line says so; opened, the command's own line does.
      const line = log.getByRole("button", { name: /Rodou 2 comandos/ });
      await line.getByText("1 falhou", { exact: true }).waitFor();
      if ((await line.getAttribute("aria-expanded")) !== "true") await line.click();
      const failed = log.locator(".nv-chat-tool-row", { hasText: "ls nao-existe.md" });
      await failed.getByText("falhou", { exact: true }).waitFor();
      assert.equal(await log.locator(".nv-chat-tool-row", { hasText: "ls -1" }).getByText("falhou").count(), 0);
      await log.getByText("claude avisa: This session was recorded with model `gpt-5.5` but is resuming with `gpt-5.4`.").waitFor();
      await emit(page, { type: "message.text", ...base, text: "O arquivo não existe." });
      await emit(page, { type: "session.turn", ...base, turn: 1, cost_usd: null });
      // codex reports no cost: the header says so rather than a free conversation.
      await page.locator(".nv-chat-meta dd", { hasText: "não informado" }).waitFor();
      await shot(page, "chat-tool-failed");
      const appended = (await calls(page, "conversation_append")).flatMap((a) => a.items.map((i) => i.type));
      assert.ok(appended.includes("tool.failed") && appended.includes("session.notice"), appended.join(" "));
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});
