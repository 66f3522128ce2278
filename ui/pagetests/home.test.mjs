// The welcome screen and the project home in chromium with a stub bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { emitCore, ENGINES_CLAUDE_READY, openPage, pageSession, shot, PROJECT } from "./harness.mjs";

const session = pageSession();

const RECENT = [
  { path: "/home/ana/projetos/loja-virtual", lastOpenedAt: 1700000000 },
  { path: "/home/ana/projetos/api-pagamentos", lastOpenedAt: 1690000000 },
];

describe("home", () => {
  it("welcomes without a project, lists the recent projects and removes one", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: null, recent: RECENT, prefs: { "ui.profile": "guiado" } });
    try {
      await page.getByRole("heading", { name: "O que vamos construir?" }).waitFor();
      await page.getByRole("button", { name: "Abrir api-pagamentos" }).waitFor();
      const idea = page.getByRole("button", { name: "Escolher onde criar" });
      assert.equal(await idea.getAttribute("title"), "Digite o nome da pasta");
      await page.getByPlaceholder("minha-ideia").fill("minha-loja");
      assert.equal(await idea.getAttribute("aria-disabled"), null);
      await shot(page, "home-welcome");
      await page.getByRole("button", { name: "Opções de api-pagamentos" }).click();
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "projects_remove" && c.args.path === "/home/ana/projetos/api-pagamentos"));
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("shows the project home with the base documents and the next step", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { "ui.profile": "guiado", "ui.startMode": "inicio" } });
    try {
      await page.getByText("Projeto ativo").waitFor();
      await page.evaluate((p) => window.__norvane_event("core://event", JSON.stringify({
        type: "init.status", project: p, steps: [
          { id: "project-description", file: ".spec/init/project-description.md", status: "presente", staleInputs: [] },
          { id: "user-stories", file: ".spec/init/user-stories.md", status: "presente", staleInputs: [] },
          { id: "database-schema", file: ".spec/init/database-schema.md", status: "ausente", staleInputs: [] },
          { id: "project-phases", file: ".spec/init/project-phases.md", status: "stale", staleInputs: [".spec/init/user-stories.md"] },
        ],
      })), PROJECT.path);
      await page.getByText("Desatualizado: Fases do projeto (Mudou: Histórias de uso)").waitFor();
      await page.getByText("A base do projeto está desatualizada.").waitFor();
      await shot(page, "home-project");

      // Updating the base starts init at once, but only once an engine can run it.
      const update = page.getByRole("button", { name: "Atualizar a base" });
      assert.equal(await update.getAttribute("aria-disabled"), "true");
      assert.ok(await update.getAttribute("title"));
      await emitCore(page, ENGINES_CLAUDE_READY);
      await page.waitForFunction(() => !document.querySelector("[aria-disabled='true'][title]")?.textContent?.includes("Atualizar a base"));
      await update.click();
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const start = await page.evaluate(() => window.__calls.find((c) => c.cmd === "core_request" && c.args.payload.type === "session.start").args.payload);
      assert.equal(start.command, "init");
      assert.equal(start.project, PROJECT.path);
      assert.equal(await page.evaluate(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "init.start")), false);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("opens Nova funcionalidade in a fresh conversation tab when the open one holds a session", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, {
      project: PROJECT,
      prefs: { "ui.profile": "guiado", "ui.startMode": "inicio" },
      responses: { history_record_session: 7, history_list: { runs: [], sessions: [] } },
    });
    try {
      await emitCore(page, ENGINES_CLAUDE_READY);
      await page.getByRole("button", { name: "Perguntar sobre o projeto" }).first().click();
      const first = page.getByRole("textbox", { name: "Primeira mensagem" });
      await first.fill("Onde fica o carrinho?");
      await first.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const start = await page.evaluate(() => window.__calls.find((c) => c.cmd === "core_request" && c.args.payload.type === "session.start").args.payload);
      await emitCore(page, { type: "session.started", sessionId: start.sessionId, project: PROJECT.path, session_id: "eng-1", command: "chat", engine: "claude", model: "sonnet", permissionMode: "default" });
      await page.getByRole("tab", { name: /Onde fica o carrinho/ }).waitFor();

      await page.keyboard.press("Control+1");
      await page.getByRole("button", { name: "Nova funcionalidade" }).first().click();
      const field = page.getByRole("textbox", { name: "Descrição da feature" });
      await field.waitFor();
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Descrição da feature");
      // the conversation goes on in its own tab, beside the fresh one
      assert.equal(await page.getByRole("tab").count(), 2);
      assert.equal(await page.getByRole("tab", { name: /Onde fica o carrinho/ }).getAttribute("aria-selected"), "false");
      assert.equal(await page.getByRole("tab", { selected: true }).innerText(), "Nova conversa");
      await shot(page, "home-new-feature-tab");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("lists the features with their status and the project's state in chips", async () => {
    const P = PROJECT.path;
    const dir = (rel, children) => ({ name: rel.split("/").pop(), path: `${P}/${rel}`, kind: "dir", children });
    const file = (rel) => ({ name: rel.split("/").pop(), path: `${P}/${rel}`, kind: "file" });
    const tree = [
      dir(".spec", [dir(".spec/features", [
        dir(".spec/features/busca", [file(".spec/features/busca/PHASES.md")]),
        dir(".spec/features/login", [file(".spec/features/login/PHASES.md")]),
        dir(".spec/features/perfil", [file(".spec/features/perfil/SPEC.md")]),
      ])]),
      dir("src", [file("src/main.ts")]),
    ];
    const responses = {
      fs_tree: tree,
      git_branches: { current: "main", branches: ["main"], detached: false, upstream: "origin/main", ahead: 2, behind: 1 },
      git_status: { staged: [{ path: "a.ts", kind: "modificado" }], unstaged: [{ path: "b.ts", kind: "novo" }], untracked: ["c.ts"], conflicts: [] },
      history_list: { runs: [{ id: 7, projectPath: P, input: ".spec/features/login/PHASES.md", status: "finished", startedAt: 100, endedAt: 900, tokensIn: 10 }], sessions: [] },
      metrics_dataset: {
        runs: [{ id: 7, project: P, costUsd: 1.2 }],
        sessions: [{ id: 3, project: P, costUsd: 0.3 }],
        phases: [
          { runRowId: 7, num: 1, status: "done", attempt: 1 },
          { runRowId: 7, num: 2, status: "done", attempt: 2 },
        ],
        projects: [P],
      },
    };
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, responses, prefs: { "ui.profile": "guiado", "ui.startMode": "inicio" } });
    try {
      await page.getByText("Projeto ativo").waitFor();
      const chips = page.locator(".nv-home-chip");
      await page.getByText("3 features em .spec").waitFor();
      assert.deepEqual(await chips.allTextContents(), ["main", "↑2 ↓1", "3 alterações pendentes", "3 features em .spec"]);
      const features = page.getByRole("region", { name: "Funcionalidades" });
      const row = (name) => features.locator(".nv-home-feature", { hasText: name });
      await row("login").getByText("Concluída").waitFor();
      await row("login").getByRole("button", { name: "Revisar" }).waitFor();
      await row("busca").getByText("Plano pronto").waitFor();
      await row("busca").getByRole("button", { name: "Construir" }).waitFor();
      await row("perfil").getByText("Planejando").waitFor();
      await row("perfil").getByRole("button", { name: "Continuar" }).waitFor();
      // A plan is ready, which comes before the unsaved changes.
      await page.getByText("Há um plano pronto para construir.").waitFor();
      // The week's figures come from the metrics dataset of the last seven days.
      const week = page.locator(".nv-home-weekstats");
      await week.waitFor();
      assert.deepEqual(await week.locator(".nv-stat-value").allTextContents(), ["2", "50%", "US$ 1,50"]);
      const queries = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "metrics_dataset").map((c) => c.args.query));
      // Only the week asks: nothing reads the metrics of no project at all.
      assert.equal(queries.length, 1);
      const [query] = queries;
      assert.equal(query.project, P);
      assert.equal(query.to - query.from, 7 * 86400 - 1);
      await shot(page, "home-features");

      // The end of a run of this project reads the tree and the git state again.
      const count = (cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c && x.args.root === "/home/ana/projetos/loja-virtual").length, cmd);
      const before = { tree: await count("fs_tree"), status: await count("git_status") };
      await page.evaluate((p) => window.__norvane_event("core://event", JSON.stringify({ type: "run.finished", project: p, run: "r1", status: "finished" })), P);
      await page.waitForFunction((n) => window.__calls.filter((x) => x.cmd === "fs_tree").length > n, before.tree);
      await page.waitForFunction((n) => window.__calls.filter((x) => x.cmd === "git_status").length > n, before.status);
      // So does a change of the files on disk, which the window's tree watch reports.
      const again = await count("fs_tree");
      await page.evaluate((p) => window.__norvane_event("fs://tree-changed", JSON.stringify({ root: p })), P);
      await page.waitForFunction((n) => window.__calls.filter((x) => x.cmd === "fs_tree").length > n, again);
      assert.ok((await page.evaluate(() => window.__calls.filter((c) => c.cmd === "project_watch").map((c) => c.args.root))).includes(P));
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("shows a detached HEAD without upstream and a project without features", async () => {
    const responses = {
      fs_tree: [{ name: "src", path: `${PROJECT.path}/src`, kind: "dir", children: [] }],
      git_branches: { current: null, branches: ["main"], detached: true, upstream: null, ahead: null, behind: null },
      git_status: { staged: [], unstaged: [], untracked: [], conflicts: [] },
    };
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, responses, prefs: { "ui.profile": "guiado", "ui.startMode": "inicio" } });
    try {
      await page.locator(".nv-home-chip", { hasText: "HEAD desanexado" }).waitFor();
      assert.deepEqual(await page.locator(".nv-home-chip").allTextContents(), ["HEAD desanexado", "sem upstream"]);
      await page.getByText("Nenhuma funcionalidade planejada ainda. Descreva a primeira para a IA montar o plano.").waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  // After a restart the build view keeps nothing of the run: its summary and log come from
  // the history row, the state the core reads from disk and the developer script's log file.
  it("opens the failed last run's summary and log from Ver a falha", async () => {
    const started = 1700000000;
    const at = (s) => new Date((started + s) * 1000).toISOString().slice(11, 19);
    const responses = {
      history_list: { runs: [
        { id: 3, projectPath: PROJECT.path, runId: "run-1", input: ".spec/features/login/PHASES.md", engine: "claude", status: "failed", startedAt: started, endedAt: started + 60, tokensIn: 9 },
      ], sessions: [] },
      file_read: { text: `[${at(5)}] Fase 1: início\n[${at(30)}] Gate 2 vermelho: testes falharam\n` },
    };
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, responses, prefs: { "ui.profile": "guiado", "ui.startMode": "inicio" } });
    try {
      await page.getByText("A última construção falhou.").waitFor();
      await page.getByRole("button", { name: "Ver a falha" }).click();
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "run.snapshot"));
      const asked = await page.evaluate(() => window.__calls.find((c) => c.cmd === "core_request" && c.args.payload.type === "run.snapshot").args.payload);
      assert.deepEqual({ project: asked.project, runId: asked.runId }, { project: PROJECT.path, runId: "run-1" });
      await emitCore(page, { type: "run.snapshot", project: PROJECT.path, runId: "run-1", matched: false, reason: "no_state" });
      await page.getByText("Execução histórica run-1 — somente leitura").waitFor();
      await page.getByRole("tab", { name: "Log" }).click();
      await page.getByText("Gate 2 vermelho: testes falharam").waitFor();
      const log = await page.evaluate(() => window.__calls.find((c) => c.cmd === "file_read").args.path);
      assert.equal(log, `${PROJECT.path}/.phases/logs/developer.log`);
      await shot(page, "home-failed-run");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("shows where each recent project stopped and whether the environment is ready", async () => {
    const responses = {
      history_list: { runs: [
        { id: 1, projectPath: "/home/ana/projetos/loja-virtual", input: ".spec/features/login/PHASES.md", status: "finished", startedAt: 100, endedAt: 500, tokensIn: 9 },
        { id: 2, projectPath: "/home/ana/projetos/loja-virtual", input: "/home/ana/projetos/loja-virtual/.spec/features/carrinho/PHASES.md", status: "failed", startedAt: 600, endedAt: 900, tokensIn: 9 },
      ], sessions: [] },
    };
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: null, recent: RECENT, responses, prefs: { "ui.profile": "guiado" } });
    try {
      const loja = page.getByRole("button", { name: "Abrir loja-virtual" });
      await loja.getByText("Parou em carrinho").waitFor();
      await loja.getByText("Falhou").waitFor();
      await page.getByRole("button", { name: "Abrir api-pagamentos" }).getByText("Nenhuma construção ainda").waitFor();
      const env = page.getByRole("region", { name: "Seu ambiente" });
      await env.getByText("Assistente de IA conectado").waitFor();
      await env.getByText("Notificações ligadas").waitFor();
      await page.evaluate(() => window.__norvane_event("core://event", JSON.stringify({
        type: "engines.status", engines: [{ name: "claude", installed: false, auth: "desconhecido" }, { name: "codex", installed: true, auth: "desconectado" }],
      })));
      await env.getByRole("button", { name: "Conectar assistente" }).waitFor();
      await page.evaluate(() => window.__norvane_event("core://event", JSON.stringify({
        type: "engines.status", engines: [{ name: "claude", installed: true, auth: "conectado" }],
      })));
      await env.getByRole("button", { name: "Conectar assistente" }).waitFor({ state: "detached" });
      await shot(page, "home-welcome-environment");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});
