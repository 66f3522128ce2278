// The review mode and the worktree section in chromium with a stub bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { callsOf, emitCore, ENGINES_CLAUDE_READY, openPage, pageSession, shot, PROJECT } from "./harness.mjs";

const session = pageSession();

const RUN_START = Date.parse("2026-03-01T10:00:00Z") / 1000;
const GIT = {
  git_status: { staged: [], unstaged: [{ path: "src/app.ts", kind: "modificado" }], untracked: ["docs/nota.md"], conflicts: [] },
  git_branches: { current: "main", branches: ["main"], detached: false, upstream: null, ahead: null, behind: null, remotes: [], publishRemote: null, mergeInProgress: false, rebaseInProgress: false },
  git_log: [
    { hash: "bbbbbbb", message: "feat: (phase-2) carrinho", date: "2026-03-01T10:30:00Z" },
    { hash: "aaaaaaa", message: "feat: (phase-1) catálogo", date: "2026-03-01T10:10:00Z" },
  ],
  git_commit_files: [{ path: "src/carrinho.ts", kind: "novo" }],
  git_diff: { patch: "--- a/src/app.ts\n+++ b/src/app.ts\n@@ -1,2 +1,2 @@\n-const a = 1;\n+const a = 2;\n ok();\n", before: "const a = 1;\nok();\n", after: "const a = 2;\nok();\n" },
  git_commit_diff: { patch: "--- /dev/null\n+++ b/src/carrinho.ts\n@@ -0,0 +1,2 @@\n+export const itens = [];\n+export const total = 0;\n", before: "", after: "export const itens = [];\nexport const total = 0;\n" },
  history_list: { runs: [{ id: 1, projectPath: PROJECT.path, runId: "r1", startedAt: RUN_START, status: "finished" }], sessions: [] },
};

const WT = {
  id: "0123456789abcdef-20260301", project: PROJECT.path, path: "/dados/worktrees/0123456789abcdef/login-1", branch: "norvane/login-20260301",
  baseBranch: "main", baseCommit: "f".repeat(40), kind: "run", command: null, executionId: "run-20260301-101500-abcd",
  status: "concluida", outcome: "ok", orphanCause: null, commitsAhead: 3, dirtyFiles: 1, createdAt: RUN_START, endedAt: RUN_START + 600,
};
const ORPHAN = { ...WT, id: "o-1", path: "/dados/worktrees/x/old", branch: "norvane/chat-1", kind: "session", command: "chat", executionId: null,
  status: "orfa", outcome: null, orphanCause: "pasta-ausente", commitsAhead: 0, dirtyFiles: 0 };

describe("review", () => {
  it("lists the unsaved changes and each phase's files, and shows a diff with its counts", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { "ui.profile": "guiado" }, responses: GIT });
    try {
      await page.locator(".nv-mode-btn", { hasText: "Revisar" }).click();
      await page.getByRole("region", { name: "Fase 2" }).waitFor();
      const titles = await page.locator(".nv-review-group").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
      assert.deepEqual(titles, ["Ainda não salvas", "Fase 1", "Fase 2"]);
      // The save button and its menu arrow read as one control: same top and height.
      const halves = await page.locator(".nv-review-savebar .nv-split > button").evaluateAll((els) =>
        els.map((el) => { const r = el.getBoundingClientRect(); return [Math.round(r.top), Math.round(r.height)]; }));
      assert.equal(halves.length, 2);
      assert.deepEqual(halves[1], halves[0]);
      await page.getByRole("button", { name: "Ver o diff de src/app.ts (editado)" }).click();
      const unsaved = page.getByRole("region", { name: "Diff de src/app.ts" });
      await unsaved.getByText("const a = 2;").waitFor();
      await unsaved.getByRole("button", { name: "Reverter trecho 1" }).waitFor();
      await page.getByRole("button", { name: "Ver o diff de src/app.ts (editado)" }).getByText("+1").waitFor();
      await shot(page, "review-unsaved");
      await page.getByRole("region", { name: "Fase 2" }).getByRole("button", { name: "Ver o diff de src/carrinho.ts (novo)" }).click();
      const phase = page.getByRole("region", { name: "Diff de src/carrinho.ts" });
      await phase.getByText("export const total = 0;").waitFor();
      assert.equal(await phase.getByRole("button", { name: /^Reverter trecho/ }).count(), 0);
      assert.equal(await page.getByRole("button", { name: "Desfazer arquivo" }).count(), 0);
      await shot(page, "review-phase");
      assert.deepEqual((await callsOf(page, "git_commit_diff"))[0], { root: PROJECT.path, hash: "bbbbbbb", path: "src/carrinho.ts" });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("lists the worktrees in the git tab and announces an execution that ended in one", async () => {
    const RUNNING = { ...WT, id: "r-2", path: "/dados/worktrees/x/busca-2", branch: "norvane/busca-2", status: "ativa", outcome: null, commitsAhead: 0, dirtyFiles: 0 };
    const { page, errors } = await openPage(session.browser, session.baseUrl, {
      project: PROJECT,
      prefs: { "ui.profile": "guiado" },
      responses: { ...GIT, worktree_list: [ORPHAN, WT, RUNNING], worktree_availability: { available: true, baseBranch: "main", head: "f".repeat(40) } },
    });
    try {
      await page.getByRole("button", { name: "Git", exact: true }).first().click();
      const panel = page.getByTestId("worktree-panel");
      await panel.getByText("norvane/login-20260301").waitFor();
      const cards = await panel.locator(".nv-wt-card .nv-wt-branch").allTextContents();
      assert.deepEqual(cards, ["norvane/busca-2", "norvane/login-20260301", "norvane/chat-1"]);
      await panel.getByText("3 commits à frente · 1 arquivo não commitado").waitFor();
      await panel.getByText("Não integrada").waitFor();
      await panel.getByText("run-2026…-abcd").first().waitFor();
      await panel.getByText("Órfã: pasta ausente").waitFor();
      await shot(page, "worktree-panel");

      await panel.getByRole("button", { name: "Ver alterações" }).click();
      const changes = page.getByRole("dialog", { name: "Alterações de norvane/login-20260301" });
      await changes.getByText("Commits à frente da origem").waitFor();
      await changes.getByRole("button", { name: "Fechar" }).click();

      // Opening the running copy's execution makes the window follow it; its end leaves a notice.
      await panel.getByRole("button", { name: "Abrir execução" }).click();
      await emitCore(page, { type: "run.finished", project: RUNNING.path, runId: "r", status: "failed" });
      const notice = page.getByTestId("worktree-notices");
      await notice.getByText("Execução em norvane/busca-2 terminou: Falhou.").waitFor();
      await shot(page, "worktree-notice");
      await notice.getByRole("button", { name: "Fechar aviso" }).click();
      await notice.waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  for (const size of [{ width: 1024, height: 700 }, { width: 1440, height: 900 }]) {
    it(`a notice that asks for Parar names the conversation by its title and leaves Parar uncovered at ${size.width}×${size.height}`, async () => {
      const RUNNING = { ...WT, id: "r-2", path: "/dados/worktrees/x/busca-2", branch: "norvane/busca-2", status: "ativa", outcome: null, commitsAhead: 0, dirtyFiles: 0 };
      const refusal = `Há uma sessão em execução na árvore principal (/chat em ${PROJECT.path}); encerre-a com Parar, na conversa, antes de integrar.`;
      const { page, errors } = await openPage(session.browser, session.baseUrl, {
        project: PROJECT,
        prefs: { "ui.profile": "guiado" },
        responses: { ...GIT, history_record_session: 7, worktree_list: [RUNNING], worktree_integrate: { __error: refusal },
          worktree_availability: { available: true, baseBranch: "main", head: "f".repeat(40) } },
      }, size);
      try {
        await emitCore(page, ENGINES_CLAUDE_READY);
        await page.getByRole("button", { name: "Git", exact: true }).first().click();
        await page.getByTestId("worktree-panel").getByRole("button", { name: "Abrir execução" }).click();
        await page.keyboard.press("Control+2");
        const first = page.getByRole("textbox", { name: "Primeira mensagem" });
        await first.fill("Onde fica o carrinho?");
        await first.press("Enter");
        await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
        const start = (await callsOf(page, "core_request")).map((a) => a.payload).find((p) => p.type === "session.start");
        await emitCore(page, { type: "session.started", sessionId: start.sessionId, project: PROJECT.path, session_id: "eng-1", command: "chat", engine: "claude", model: "sonnet", permissionMode: "default" });
        const stop = page.getByRole("button", { name: "Parar", exact: true });
        await stop.waitFor();

        await emitCore(page, { type: "run.finished", project: RUNNING.path, runId: "r", status: "finished" });
        const notice = page.getByTestId("worktree-notices");
        await notice.getByRole("button", { name: "Integrar" }).click();
        await page.getByRole("dialog").getByRole("button", { name: "Integrar" }).click().catch(() => {});
        await notice.getByText("A conversa “Onde fica o carrinho?” está em andamento na árvore principal; encerre-a com Parar, na conversa, antes de integrar.").waitFor();
        const [n, b] = [await notice.boundingBox(), await stop.boundingBox()];
        const overlap = n.x < b.x + b.width && b.x < n.x + n.width && n.y < b.y + b.height && b.y < n.y + n.height;
        assert.equal(overlap, false, `notice ${JSON.stringify(n)} over Parar ${JSON.stringify(b)}`);
        assert.ok(n.y >= 48, `notice top ${n.y}`);
        await shot(page, `worktree-notice-parar-${size.width}`);
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    });
  }
});
