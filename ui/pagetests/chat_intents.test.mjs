// Starting conversations by intent in the built page: the planning card and its start
// request, the AI guide's options that cannot be sent, and the plan card of a finished
// planning read through the stub bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { coreSent, emitCore as emit, ENGINES_CLAUDE_READY as ENGINES, openPage, pageSession, shot, PROJECT } from "./harness.mjs";

const session = pageSession();

const DEV = { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" };
const PHASES = "# Plano\n\n## Phase 1: Cadastro\n- [ ] tabela de clientes\n* [x] tela de cadastro\n\n## Phase 2: Login\n- [ ] sessão\n\n## Notas\n- [ ] fora de fase\n";


async function open(responses = {}) {
  const opened = await openPage(session.browser, session.baseUrl, {
    project: PROJECT,
    prefs: DEV,
    responses: { history_record_session: 7, history_list: { runs: [], sessions: [] }, ...responses },
  });
  await opened.page.keyboard.press("Control+2");
  await emit(opened.page, ENGINES);
  return opened;
}

describe("conversation intents", () => {
  it("starts a planning from its card and shows the plan of the finished session", async () => {
    const { page, errors } = await open({
      file_read: { text: PHASES, encoding: "utf8", eol: "lf", finalNewline: true, mtime: 1767000000000, readonly: false },
    });
    try {
      await page.getByText("O que você quer fazer?").waitFor();
      await page.getByRole("button", { name: /^Planejar uma funcionalidade/ }).click();
      const field = page.getByRole("textbox", { name: "Descrição da feature" });
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Descrição da feature");
      const send = page.getByRole("button", { name: "Planejar", exact: true });
      assert.equal(await send.isDisabled(), true);
      await page.getByText("descreva a feature").waitFor();
      await field.fill("  Login com e-mail e senha  ");
      await page.keyboard.press("Control+Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const [start] = await coreSent(page, "session.start");
      assert.equal(start.command, "planning");
      assert.equal(start.args, "Login com e-mail e senha");
      assert.equal(start.project, PROJECT.path);
      const base = { sessionId: start.sessionId, project: PROJECT.path };

      await emit(page, { type: "session.started", ...base, session_id: "eng-p", command: "planning", engine: "claude", model: "sonnet", permissionMode: "default" });
      await page.getByText("Entender em andamento").waitFor();
      const files = [
        { path: ".spec/features/login/SPEC.md", change: "criado" },
        { path: ".spec/features/login/PLAN.md", change: "criado" },
        { path: ".spec/features/login/PHASES.md", change: "alterado" },
      ];
      await emit(page, { type: "command.artifacts", ...base, files, slug: "login", phasesPath: ".spec/features/login/PHASES.md" });
      await page.getByText("Artefatos criados ou alterados").waitFor();
      await page.getByText("Fases concluído").waitFor();
      // The documents show in the centre by themselves; the header's toggle hides them,
      // and that choice holds while the conversation goes on.
      const docTabs = page.getByRole("tablist", { name: "Documentos da conversa" });
      await docTabs.waitFor();
      await page.getByRole("button", { name: "Esconder documentos" }).click();
      await docTabs.waitFor({ state: "detached" });
      await emit(page, { type: "command.artifacts", ...base, files, slug: "login", phasesPath: ".spec/features/login/PHASES.md" });
      await page.getByRole("button", { name: "Mostrar documentos" }).click();
      await docTabs.waitFor();
      await emit(page, { type: "session.autoEnd", ...base, criterion: "PHASES.md gravado" });
      await emit(page, { type: "session.result", ...base, session_id: "eng-p", is_error: false, cost_usd: 0.5, usage: {} });

      const card = page.getByRole("region", { name: "Plano pronto" });
      await card.getByText("Fase 1: Cadastro").waitFor();
      assert.deepEqual(await card.locator("li").allInnerTexts(), ["Fase 1: Cadastro\n2 tarefas", "Fase 2: Login\n1 tarefa"]);
      const reads = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "file_read").map((c) => c.args.path));
      assert.ok(reads.includes(`${PROJECT.path}/.spec/features/login/PHASES.md`), reads.join(", "));
      await shot(page, "chat-plan-ready");
      await card.getByRole("button", { name: "Construir agora" }).click();
      assert.equal(await page.getByRole("textbox", { name: "Documento de fases" }).inputValue(), ".spec/features/login/PHASES.md");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("describes the project: the block names the central tab, and offers Iniciar only once the session is over", async () => {
    const { page, errors } = await open();
    try {
      await page.getByRole("button", { name: /^Descrever o projeto/ }).click();
      await page.keyboard.press("Control+2");
      await page.getByRole("button", { name: "Começar", exact: true }).click();
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const [start] = await coreSent(page, "session.start");
      assert.equal(start.command, "init");
      const base = { sessionId: start.sessionId, project: PROJECT.path };
      await emit(page, { type: "session.started", ...base, session_id: "eng-i", command: "init", engine: "claude", model: "sonnet", permissionMode: "default" });
      const block = page.locator(".nv-notice-block").filter({ hasText: "Gera os documentos da base do projeto" });
      await block.waitFor();
      assert.equal(
        await block.locator("div").nth(1).innerText(),
        "Gera os documentos da base do projeto (.spec/init/) na aba central Descrever o projeto: descrição, user stories, modelo de dados e fases.",
      );
      assert.equal(await block.getByRole("button", { name: "Iniciar" }).count(), 0);
      await shot(page, "chat-init-running");
      await emit(page, { type: "session.result", ...base, session_id: "eng-i", is_error: false, cost_usd: 0.2, usage: {} });
      await block.getByRole("button", { name: "Iniciar" }).click();
      await page.getByText("Base do projeto").first().waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("sends the user from a conversation without documents back to its reply field", async () => {
    const { page, errors } = await open({ file_read: { __error: "No such file or directory (os error 2)" } });
    try {
      await page.getByText("O que você quer fazer?").waitFor();
      await page.getByRole("button", { name: /^Planejar uma funcionalidade/ }).click();
      await page.getByRole("textbox", { name: "Descrição da feature" }).fill("Busca por CEP");
      await page.keyboard.press("Control+Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const [start] = await coreSent(page, "session.start");
      const base = { sessionId: start.sessionId, project: PROJECT.path };
      await emit(page, { type: "session.started", ...base, session_id: "eng-c", command: "planning", engine: "claude", model: "sonnet", permissionMode: "default" });
      await emit(page, { type: "session.turn", ...base, turn: 1, cost_usd: 0.01 });
      // A feature folder named but nothing written yet: the centre says so and leads back.
      await emit(page, { type: "command.artifacts", ...base, files: [], slug: "cep" });
      await page.getByText("Esta conversa ainda não gerou especificação, plano nem fases.").waitFor();
      await page.getByRole("button", { name: "Ir para a conversa" }).click();
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Responder ao agente…");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("keeps the AI guide from starting while its options cannot be sent", async () => {
    const { page, errors } = await open();
    try {
      await page.getByRole("button", { name: /^Atualizar o guia da IA/ }).click();
      await page.getByText("A IA atualiza o guia com as opções escolhidas.").waitFor();
      await page.getByRole("button", { name: "Opções do guia da IA" }).click();
      const dialog = page.getByRole("dialog", { name: "Opções do comando" });
      await dialog.getByRole("radio", { name: "Somente os marcados (+id)" }).check();
      await dialog.getByText("Marque ao menos um artefato para o filtro +id.").waitFor();
      await dialog.getByRole("button", { name: "Fechar" }).click();
      const send = page.getByRole("button", { name: "Gerar contexto" });
      assert.equal(await send.isDisabled(), true);
      await page.getByText("Marque ao menos um artefato para o filtro +id.").waitFor();
      await page.keyboard.press("Control+Enter");
      assert.deepEqual(await coreSent(page, "session.start"), []);

      await page.getByRole("button", { name: "Opções do guia da IA" }).click();
      await dialog.getByRole("checkbox", { name: "tech_stack" }).check();
      await dialog.getByRole("checkbox", { name: "Adotar arquivos escritos à mão (--adopt)" }).check();
      await dialog.getByText("/ai-context +tech_stack --adopt").waitFor();
      await dialog.getByRole("button", { name: "Fechar" }).click();
      await send.click();
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const [start] = await coreSent(page, "session.start");
      assert.equal(start.command, "ai-context");
      assert.deepEqual(start.aiContext, { mode: "include", ids: ["tech_stack"], adopt: true });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});
