// The git panel, the diff view and the status bar's git controls in chromium with a stub
// bridge whose git answers can change while the page runs.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { callsOf, checkAnswers, coreSent, emitCore, pageSession, shot, stubBridge, ENGINES_CLAUDE_READY, PROJECT } from "./harness.mjs";

const session = pageSession();
// git's own words for a sync of a branch that diverged, recorded from real git.
const DIVERGED = JSON.parse(readFileSync(new URL("../core/git/testdata/failures.json", import.meta.url), "utf8"))["sync-divergent"].text;
const P = PROJECT.path;
const DAY = 86400000;
const iso = (msAgo) => new Date(Date.now() - msAgo).toISOString();

const BRANCHES = {
  current: "main", branches: ["main", "feature/login", "dev"], detached: false, upstream: "origin/main", ahead: 1, behind: 0,
  remotes: ["origin"], publishRemote: "origin",
  branchDetails: [
    { name: "main", upstream: "origin/main", ahead: 1, behind: 0, lastCommitDate: iso(3600000) },
    { name: "feature/login", upstream: null, ahead: null, behind: null, lastCommitDate: iso(2 * DAY) },
    { name: "dev", upstream: null, ahead: null, behind: null, lastCommitDate: iso(40 * DAY) },
  ],
  remoteBranches: ["origin/HEAD", "origin/main", "origin/dev", "origin/feat-pagamento"], remoteDefault: "origin/main", rebaseBase: "origin/main",
  publishedSinceBase: 0, mergeInProgress: false, mergeMessage: null, rebaseInProgress: false,
};
const STATUS = {
  staged: [{ path: "src/app.ts", kind: "modificado" }],
  unstaged: [{ path: "src/components/Login.tsx", kind: "modificado" }, { path: "README.md", kind: "removido" }],
  untracked: ["notas.txt"],
  conflicts: [],
};
const LOG = [
  { hash: "a1b2c3d", message: "feat(auth)!: (phase-2) tela de login", author: "Ana", date: iso(3600000), refs: [{ name: "main", kind: "local" }], head: true, parents: ["b"], trailers: { phase: null, card: null, spec: null }, inUpstream: false },
  { hash: "b1b2c3d", message: "fix: corrige rota", author: "Bruno", date: iso(2 * DAY), refs: [{ name: "origin/main", kind: "remote" }, { name: "build-12", kind: "tag" }, { name: "v1.2", kind: "tag" }], head: false, parents: ["c"], trailers: { phase: "3", card: null, spec: "login-google" }, inUpstream: true },
  { hash: "c1b2c3d", message: "Merge branch 'dev'", author: "Ana", date: iso(30 * DAY), refs: [], head: false, parents: ["d", "e"], trailers: { phase: null, card: null, spec: null }, inUpstream: true },
];
const BEFORE = "linha 1\nlinha 2\nlinha 3\nlinha 4\nlinha 5\nlinha 6\nlinha 7\nlinha 8\n";
const AFTER = "linha 1\nLINHA 2\nlinha 3\nlinha 4\nlinha 5\nlinha 6\nlinha 7\nnova\nlinha 8\n";

/** A page whose git commands read their answers from window.__git (changeable per test). */
async function open(browser, baseUrl, git = {}) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await stubBridge(page, { project: PROJECT, prefs: { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" } });
  await page.addInitScript((answers) => {
    window.__git = answers;
    const inner = window.__norvane_bridge.invoke;
    window.__norvane_bridge.invoke = async (cmd, args) => {
      if (!Object.prototype.hasOwnProperty.call(window.__git, cmd)) return inner(cmd, args);
      window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      let v = window.__git[cmd];
      if (typeof v === "string" && v.startsWith("fn:")) v = new Function("args", v.slice(3))(args);
      if (v && typeof v === "object" && "__error" in v) throw v.__error;
      return window.__answer(cmd, v ?? null);
    };
  }, checkAnswers({ git_status: STATUS, git_log: LOG, git_branches: BRANCHES, ...git }));
  await page.goto(baseUrl);
  await page.waitForSelector(".nv-topbar");
  return { page, errors };
}
const setGit = (page, answers) => page.evaluate((a) => Object.assign(window.__git, a), checkAnswers(answers));
const treeChanged = (page) => page.evaluate((root) => window.__norvane_event("fs://tree-changed", JSON.stringify({ root })), P);

async function openPanel(page) {
  await page.getByRole("button", { name: "Git", exact: true }).click();
  await page.getByText("Controle de versão").waitFor();
}

describe("git panel", () => {
  it("lists the changes, commits with the staged files and reads the repository again", async () => {
    const { page, errors } = await open(session.browser, session.baseUrl, { git_commit: "a9f8e7d" });
    try {
      await openPanel(page);
      await page.getByRole("button", { name: "Mostrar diff de src/components/Login.tsx" }).waitFor();
      assert.equal(await page.getByRole("button", { name: "↑ Enviar 1" }).count(), 1);
      await page.getByText("1 commit para enviar").waitFor();
      // the staged list, then the change rows: unstaged first, the untracked file last
      const rows = await page.locator(".nv-git-row .nv-git-row-main").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
      assert.deepEqual(rows, ["Mostrar diff de src/app.ts", "Mostrar diff de src/components/Login.tsx", "Mostrar diff de README.md", "Mostrar diff de notas.txt"]);
      const commitBtn = page.getByRole("button", { name: "Commit em main" });
      assert.equal(await commitBtn.getAttribute("title"), "Escreva a mensagem do commit");
      await page.getByText("1 arquivo será incluído").waitFor();
      await shot(page, "git-panel");

      await page.getByLabel("Mensagem do commit").fill("feat: login com Google");
      assert.equal(await commitBtn.getAttribute("aria-disabled"), null);
      const before = (await callsOf(page, "git_status")).length;
      await page.getByLabel("Mensagem do commit").press("Control+Enter");
      await page.getByText("Commit a9f8e7d criado.").waitFor();
      assert.deepEqual((await callsOf(page, "git_commit"))[0], { root: P, message: "feat: login com Google" });
      assert.equal(await page.getByLabel("Mensagem do commit").inputValue(), "");
      assert.ok((await callsOf(page, "git_status")).length > before, "the panel reads the repository after the commit");

      // a tree event reads it again; an emptied repository shows the empty list
      await setGit(page, { git_status: { staged: [], unstaged: [], untracked: [], conflicts: [] } });
      await treeChanged(page);
      await page.getByText("Nenhuma alteração. Tudo commitado.").waitFor();
      assert.equal(await commitBtn.getAttribute("title"), "Escreva a mensagem do commit");
      await page.getByLabel("Mensagem do commit").fill("x");
      assert.equal(await commitBtn.getAttribute("title"), "Nenhum arquivo preparado");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("confirms a discard, shows a failed action and keeps the panel usable", async () => {
    const { page, errors } = await open(session.browser, session.baseUrl, {
      git_remove_untracked: null,
      git_add: { __error: "`git add -- notas.txt` falhou (exit status: 128): fatal: índice travado\nmais detalhes" },
    });
    try {
      await openPanel(page);
      const row = page.locator(".nv-git-row", { hasText: "notas.txt" });
      await row.hover();
      await page.getByRole("button", { name: "Desfazer alterações de notas.txt" }).click();
      const dialog = page.getByRole("dialog", { name: "Desfazer alterações?" });
      await dialog.getByText("notas.txt não é rastreado pelo git e será removido do disco definitivamente — não vai para a lixeira.").waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancelar");
      await dialog.getByRole("button", { name: "Desfazer" }).click();
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "git_remove_untracked"));
      assert.deepEqual((await callsOf(page, "git_remove_untracked"))[0].paths, ["notas.txt"]);

      await row.hover();
      await page.getByRole("button", { name: "Preparar notas.txt" }).click();
      // A failure no rule reads keeps the command that failed; git's words are its details.
      await page.getByText("Stage falhou: `git add -- notas.txt` falhou (exit status: 128)", { exact: true }).waitFor();
      await page.getByRole("button", { name: "Ver detalhes" }).click();
      await page.getByText(/fatal: índice travado\s+mais detalhes/).waitFor();
      await shot(page, "git-panel-error");
      // the panel stays usable: another action runs
      await page.getByRole("button", { name: "Fechar aviso" }).click();
      await page.getByRole("button", { name: "Mais ações", exact: true }).click();
      await page.getByRole("menuitem", { name: "Desfazer todas as alterações" }).click();
      await page.getByText("2 arquivos voltarão ao conteúdo do índice e 1 arquivo não rastreado será removido do disco definitivamente.").waitFor();
      await page.getByRole("button", { name: "Cancelar" }).click();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("tells a repository git refuses to read instead of waiting on it or calling its history empty", async () => {
    const refusal = `recusado: o git de \`${P}\` trabalha em outra pasta, \`/home/ana\`; o Norvane só usa o git na pasta do projeto`;
    const { page, errors } = await open(session.browser, session.baseUrl, {
      git_status: { __error: refusal }, git_log: { __error: refusal }, git_branches: { __error: refusal },
    });
    try {
      await openPanel(page);
      await page.getByText(`Erro do git: ${refusal}`).waitFor();
      assert.equal(await page.getByText("Consultando o git…").count(), 0);
      assert.equal(await page.getByText("Nenhum commit ainda.").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("gives a change row's file name the row's width until its actions show on hover or focus", async () => {
    const name = "ConfiguracoesGerais.tsx";
    const { page, errors } = await open(session.browser, session.baseUrl, {
      git_status: { staged: [], unstaged: [{ path: `src/${name}`, kind: "modificado" }], untracked: [], conflicts: [] },
    });
    try {
      await page.setViewportSize({ width: 1024, height: 700 });
      await openPanel(page);
      const row = page.locator(".nv-git-row", { hasText: name });
      const main = row.getByRole("button", { name: `Mostrar diff de src/${name}` });
      await main.waitFor();
      await page.mouse.move(600, 650);
      // The hidden actions keep no room, so the name is drawn whole.
      const cut = () => row.locator(".nv-git-row-main .truncate").first().evaluate((el) => el.scrollWidth > el.clientWidth);
      assert.equal(await cut(), false, `${name} is cut at 1024 px`);
      assert.equal(await row.getByRole("button", { name: `Preparar src/${name}` }).count(), 0);
      await shot(page, "git-rows-1024");
      // The pointer shows them…
      await main.hover();
      await row.getByRole("button", { name: `Preparar src/${name}` }).waitFor();
      // Over the name's end, beside the status letter, and the name itself did not move.
      const place = await row.evaluate((li) => {
        const box = (sel) => li.querySelector(sel).getBoundingClientRect();
        return { actions: box(".nv-git-row-actions"), badge: box(".nv-badge"), main: box(".nv-git-row-main") };
      });
      assert.ok(place.actions.right <= place.badge.left && place.actions.left > place.main.left, JSON.stringify(place));
      assert.equal(await cut(), false);
      await page.mouse.move(600, 650);
      await row.getByRole("button", { name: `Preparar src/${name}` }).waitFor({ state: "hidden" });
      // …and so does the keyboard: Tab from the row reaches them in order.
      await main.focus();
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), `Ver diferenças de src/${name}`);
      await page.keyboard.press("Tab");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), `Preparar src/${name}`);
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "git_add"));
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("shows a merge with conflicts: banner, conflict rows first and the commit refused", async () => {
    const { page, errors } = await open(session.browser, session.baseUrl, {
      git_branches: { ...BRANCHES, mergeInProgress: true, mergeMessage: "Merge branch 'dev'" },
      git_status: { staged: [{ path: "a.ts", kind: "modificado" }], unstaged: [{ path: "b.ts", kind: "modificado" }, { path: "c.ts", kind: "modificado" }], untracked: [], conflicts: ["c.ts", "b.ts"] },
    });
    try {
      await openPanel(page);
      await page.getByText("Conflito em 2 arquivos").waitFor();
      const commitBtn = page.getByRole("button", { name: "Commit em main" });
      assert.equal(await commitBtn.getAttribute("title"), "Resolva os conflitos primeiro");
      assert.equal(await page.getByRole("button", { name: "↑ Enviar 1" }).getAttribute("title"), "Resolva os conflitos primeiro");
      assert.equal(await page.locator(".nv-git-row .nv-badge").evaluateAll((els) => els.map((e) => e.textContent).join("")), "MUU");
      // git restores no unmerged path: a conflicted file is not discarded, and discarding
      // everything leaves it alone.
      await page.locator(".nv-git-row", { hasText: "c.ts" }).hover();
      const discardConflict = page.getByRole("button", { name: "Desfazer alterações de c.ts" });
      assert.equal(await discardConflict.getAttribute("aria-disabled"), "true");
      assert.equal(await discardConflict.getAttribute("title"), "Arquivo em conflito: resolva o conflito antes de desfazer");
      await setGit(page, {
        git_status: { staged: [], unstaged: [{ path: "c.ts", kind: "modificado" }, { path: "d.ts", kind: "modificado" }], untracked: [], conflicts: ["c.ts"] },
        git_restore_worktree: null,
      });
      await treeChanged(page);
      await page.getByRole("button", { name: "Mais ações", exact: true }).click();
      await page.getByRole("menuitem", { name: "Desfazer todas as alterações" }).click();
      await page.getByRole("dialog", { name: "Desfazer todas as alterações?" }).getByRole("button", { name: "Desfazer tudo" }).click();
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "git_restore_worktree"));
      assert.deepEqual((await callsOf(page, "git_restore_worktree"))[0].paths, ["d.ts"]);
      // conflicts resolved: the merge waits for its commit with the prepared message
      await setGit(page, { git_status: { staged: [{ path: "a.ts", kind: "modificado" }], unstaged: [], untracked: [], conflicts: [] } });
      await treeChanged(page);
      await page.getByRole("button", { name: "Concluir merge" }).waitFor();
      assert.equal(await page.getByLabel("Mensagem do commit").inputValue(), "Merge branch 'dev'");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});

describe("commit box suggestion", () => {
  it("asks an engine through the core and puts its answer in the box", async () => {
    const { page, errors } = await open(session.browser, session.baseUrl, { git_diff: { patch: "diff --git a/src/app.ts b/src/app.ts\n+nova linha\n", before: "", after: "" } });
    try {
      await openPanel(page);
      const suggest = page.getByRole("button", { name: "Sugerir com IA" });
      await suggest.waitFor();
      await emitCore(page, ENGINES_CLAUDE_READY);
      await page.waitForFunction(() => !document.querySelector(".nv-git-commit-foot [aria-disabled='true']"));
      await suggest.click();
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const [start] = await coreSent(page, "session.start");
      assert.equal(start.command, "chat");
      assert.equal(start.project, P);
      assert.match(start.args, /^Escreva a mensagem de commit para o diff staged abaixo\./);
      assert.ok(start.args.includes("```diff\ndiff --git a/src/app.ts b/src/app.ts\n+nova linha\n"));
      assert.deepEqual((await callsOf(page, "git_diff")).map((a) => [a.path, a.mode]), [["src/app.ts", "staged"]]);
      const sid = start.sessionId;
      await emitCore(page, { type: "session.started", project: P, sessionId: sid, session_id: "eng-1", command: "chat", model: "x", engine: "claude", permissionMode: "prompt", startedAt: new Date().toISOString() });
      await emitCore(page, { type: "message.text", project: P, sessionId: sid, text: "```\nfeat: adiciona nova linha\n```" });
      await emitCore(page, { type: "session.turn", project: P, sessionId: sid, session_id: "eng-1", turn: 1, is_error: false, usage: {}, cost_usd: null, endedAt: new Date().toISOString() });
      await page.waitForFunction(() => document.querySelector("textarea[aria-label='Mensagem do commit']")?.value === "feat: adiciona nova linha");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.end"));
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});

describe("diff view", () => {
  it("opens a change as a diff tab, reverts a region and shows the backend's refusal", async () => {
    const { page, errors } = await open(session.browser, session.baseUrl, {
      git_diff: { patch: "", before: BEFORE, after: AFTER },
      git_revert_hunk: { __error: "arquivo mudou: src/components/Login.tsx" },
    });
    try {
      await openPanel(page);
      await page.getByRole("button", { name: "Mostrar diff de src/components/Login.tsx" }).click();
      const view = page.getByRole("region", { name: "Diff de src/components/Login.tsx" });
      await view.getByText("working tree × índice").waitFor();
      await view.getByRole("button", { name: "Reverter trecho 2" }).waitFor();
      assert.equal(await view.getByRole("button", { name: /^Reverter trecho/ }).count(), 2);
      assert.ok(await view.locator(".cm-mergeView").count());
      await shot(page, "git-diff");

      await view.getByRole("button", { name: "Reverter trecho 2" }).click();
      await view.getByText("Erro do git: arquivo mudou: src/components/Login.tsx").waitFor();
      const [sent] = await callsOf(page, "git_revert_hunk");
      assert.equal(sent.path, "src/components/Login.tsx");
      assert.deepEqual({ ...sent.hunk, expected_sha256: undefined }, { from_a: 7, to_a: 7, from_b: 7, to_b: 8, expected_sha256: undefined });
      assert.match(sent.hunk.expected_sha256, /^[0-9a-f]{64}$/);

      // success: the view reloads and the remaining region is numbered from 1
      await setGit(page, { git_revert_hunk: null });
      await view.getByRole("button", { name: "Reverter trecho 2" }).click();
      await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "git_diff").length >= 2);
      await setGit(page, { git_diff: { patch: "", before: BEFORE, after: BEFORE.replace("linha 2", "LINHA 2") } });
      await treeChanged(page);
      await page.waitForFunction(() => document.querySelectorAll("[aria-label^='Diff de'] .nv-diff-hunks button").length === 1);

      // The design's diff colours, whichever side and layout draws the change.
      const colours = () =>
        page.evaluate(() => {
          const bg = (sel) => {
            const el = document.querySelector(`[aria-label^='Diff de'] ${sel}`);
            return el ? getComputedStyle(el).backgroundColor : null;
          };
          return {
            removedLine: bg(".cm-merge-a .cm-changedLine") ?? bg(".cm-deletedChunk"),
            insertedLine: bg(".cm-merge-b .cm-changedLine") ?? bg(".cm-content > .cm-changedLine"),
            removedText: bg(".cm-merge-a .cm-changedText") ?? bg(".cm-deletedChunk .cm-deletedText"),
            insertedText: bg(".cm-merge-b .cm-changedText") ?? bg(".cm-content > .cm-changedLine .cm-changedText"),
          };
        });
      const DIFF_COLOURS = {
        removedLine: "rgba(255, 0, 0, 0.2)",
        insertedLine: "rgba(155, 185, 85, 0.2)",
        removedText: "rgba(255, 0, 0, 0.2)",
        insertedText: "rgba(156, 204, 44, 0.2)",
      };
      assert.deepEqual(await colours(), DIFF_COLOURS);
      await view.getByRole("radio", { name: "Unificado" }).click();
      assert.equal(await view.getByRole("button", { name: /^Reverter trecho/ }).count(), 0);
      await view.locator(".cm-editor").first().waitFor();
      await page.waitForFunction(() => document.querySelector("[aria-label^='Diff de'] .cm-deletedChunk") !== null);
      assert.deepEqual(await colours(), DIFF_COLOURS);
      await view.getByRole("radio", { name: "Lado a lado" }).click();
      await view.getByRole("button", { name: "Reverter trecho 1" }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("never offers a revert for staged changes and shows a load failure", async () => {
    const { page, errors } = await open(session.browser, session.baseUrl, { git_diff: { patch: "", before: BEFORE, after: AFTER } });
    try {
      await openPanel(page);
      await page.getByRole("button", { name: "Mostrar diff de src/app.ts" }).click();
      const view = page.getByRole("region", { name: "Diff de src/app.ts" });
      await view.getByText("índice × HEAD").waitFor();
      await view.locator(".cm-mergeView").waitFor();
      assert.equal(await view.getByRole("button", { name: /^Reverter trecho/ }).count(), 0);
      await setGit(page, { git_diff: { __error: "arquivo binário: logo.png" } });
      await page.getByRole("button", { name: "Mostrar diff de notas.txt" }).click();
      await page.getByRole("region", { name: "Diff de notas.txt" }).getByText("Erro do git: arquivo binário: logo.png").waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});

describe("branch bar", () => {
  it("searches branches, offers creation, and switches with a stash when git refuses", async () => {
    const { page, errors } = await open(session.browser, session.baseUrl, {
      git_checkout: { __error: "error: Your local changes to the following files would be overwritten by checkout:\n\tsrc/app.ts" },
      git_stash: { stash: "f".repeat(40), files: 3 },
      git_stash_pop: null,
    });
    try {
      await openPanel(page);
      // Enter in the empty search takes the first option: the new-branch form
      await page.getByRole("button", { name: "Trocar ou criar branch" }).click();
      await page.getByPlaceholder("Buscar ou criar branch…").press("Enter");
      const form = page.getByPlaceholder("Nome do branch (Enter confirma, Esc cancela)");
      await form.waitFor();
      await form.press("Escape");
      await page.getByRole("button", { name: "Trocar ou criar branch" }).click();
      const search = page.getByPlaceholder("Buscar ou criar branch…");
      await search.fill("feat");
      await page.getByRole("option", { name: "Criar branch 'feat'" }).waitFor();
      await page.getByRole("option", { name: "origin/feat-pagamento" }).waitFor();
      assert.equal(await page.getByRole("option", { name: "origin/HEAD" }).count(), 0);
      await shot(page, "git-branch-selector");
      await search.fill("dev");
      assert.equal(await page.getByRole("option", { name: "Criar branch 'dev'" }).count(), 0);
      // the remote copy of a local branch switches to the local branch
      await page.getByRole("option", { name: "origin/dev" }).click();
      const dialog = page.getByRole("dialog", { name: "Trocar de branch com alterações locais?" });
      await dialog.waitFor();
      assert.deepEqual((await callsOf(page, "git_checkout")).map((a) => a.branch), ["dev"]);
      await setGit(page, { git_checkout: null });
      await dialog.getByRole("button", { name: "Guardar alterações (stash) e trocar" }).click();
      await page.getByText("Branch dev ativo.").waitFor();
      const order = await page.evaluate(() => window.__calls.map((c) => c.cmd).filter((c) => ["git_stash", "git_checkout", "git_stash_pop"].includes(c)));
      assert.deepEqual(order, ["git_checkout", "git_stash", "git_checkout", "git_stash_pop"]);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("a rejected push offers pulling first; the menu keeps its reasons", async () => {
    const { page, errors } = await open(session.browser, session.baseUrl, {
      git_push: { __error: "`git push` falhou (exit status: 1): ! [rejected] main -> main (fetch first)" },
      git_pull: { branch: "main", output: "" },
    });
    try {
      await openPanel(page);
      await page.getByRole("button", { name: "↑ Enviar 1" }).click();
      await page.getByText("O remoto tem commits novos").waitFor();
      await setGit(page, { git_push: { branch: "main", upstream: "origin/main", output: "" } });
      await page.getByRole("button", { name: "Baixar e tentar de novo" }).click();
      await page.getByText("Push de main para origin/main concluído.").waitFor();
      assert.deepEqual(await page.evaluate(() => window.__calls.map((c) => c.cmd).filter((c) => c === "git_push" || c === "git_pull")), ["git_push", "git_pull", "git_push"]);

      await page.getByRole("button", { name: "Branch", exact: true }).click();
      const menu = page.getByRole("menu", { name: "Ações de branch" });
      assert.equal(await menu.getByRole("menuitem", { name: "Abrir pull request no GitHub" }).getAttribute("title"), "Abrir pull request ainda não está disponível no Norvane");
      assert.equal(await menu.getByRole("menuitem", { name: /rebase/ }).getAttribute("title"), "O branch atual é a própria base (origin/main)");
      await shot(page, "git-branch-menu");
      await menu.getByRole("menuitem", { name: "Excluir branch…" }).click();
      const list = page.getByRole("menu", { name: "Excluir qual branch?" });
      assert.equal(await list.getByRole("menuitem", { name: /^main/ }).getAttribute("title"), "main é o branch padrão do projeto e não pode ser excluído");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});

describe("history", () => {
  it("shows types, chips and badges, lists a commit's files and opens a commit diff", async () => {
    const { page, errors } = await open(session.browser, session.baseUrl, {
      git_commit_files: [{ path: "src/rota.ts", kind: "modificado" }],
      git_commit_diff: { patch: "", before: "a\n", after: "b\n" },
    });
    try {
      await openPanel(page);
      const first = page.getByRole("button", { name: "Ver arquivos do commit a1b2c3d" });
      await first.waitFor();
      assert.match(await first.innerText(), /feat\s+tela de login/);
      await page.getByText("phase-2", { exact: true }).waitFor();
      await page.getByText("↑ não enviado").waitFor();
      await page.getByText("origin ✓").waitFor();
      await page.getByRole("button", { name: "3 — abrir a SPEC de login-google" }).waitFor();
      assert.equal(await page.getByText("build-12").count(), 0);
      await page.getByText("v1.2").waitFor();
      await page.getByRole("switch", { name: "Mostrar builds" }).check();
      await page.getByText("build-12").waitFor();
      await page.waitForFunction((k) => window.__prefs[k]?.showBuilds === true, `git.panel:${P}`);

      // git's abbreviated hash, as the log gives it, is what the row shows, copies and names
      await page.evaluate(() => {
        navigator.clipboard.writeText = async (t) => void (window.__copied = t);
      });
      await page.locator(".nv-git-commit-row", { hasText: "tela de login" }).hover();
      await page.getByRole("button", { name: "Copiar hash a1b2c3d" }).click();
      await page.getByText("Hash a1b2c3d copiado").waitFor();
      assert.equal(await page.evaluate(() => window.__copied), "a1b2c3d");

      await page.getByRole("button", { name: "Ver arquivos do commit b1b2c3d" }).click();
      await page.getByRole("button", { name: "Mostrar diff de src/rota.ts em b1b2c3d" }).click();
      await page.getByRole("region", { name: "Diff de src/rota.ts" }).getByText("commit b1b2c3d × pai").waitFor();
      assert.deepEqual((await callsOf(page, "git_commit_diff"))[0], { root: P, hash: "b1b2c3d", path: "src/rota.ts" });

      await page.getByRole("button", { name: "Buscar no histórico" }).click();
      await page.getByLabel("Texto da busca no histórico").fill("bruno");
      assert.equal(await page.getByRole("button", { name: /^Ver arquivos do commit/ }).count(), 1);
      await page.getByLabel("Texto da busca no histórico").fill("nada disso");
      await page.getByText("Nenhum commit carregado corresponde à busca.").waitFor();
      await shot(page, "git-history");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});

describe("status bar", () => {
  it("tells a failed sync where the user is, in Portuguese, and once", async () => {
    const { page, errors } = await open(session.browser, session.baseUrl, { git_sync: { __error: DIVERGED } });
    try {
      const bar = page.getByRole("toolbar", { name: "Barra de status do git" });
      await bar.getByRole("button", { name: "Sincronizar: pull e push do branch atual" }).click();
      const notice = bar.getByRole("alert");
      const lead =
        "Sincronizar falhou: O remoto tem commits que você não tem. E o seu branch tem commits que o remoto não tem: " +
        "use “Atualizar main sobre origin/main (rebase)” no menu Branch e sincronize de novo.";
      await notice.getByText(lead, { exact: true }).waitFor();
      assert.equal(await page.getByText("Controle de versão").count(), 0);
      assert.equal(await notice.locator("pre").count(), 0, "git's text waits behind its button");
      await notice.getByRole("button", { name: "Ver detalhes" }).click();
      assert.match(await notice.locator("pre").textContent(), /fatal: Need to specify how to reconcile divergent branches/);
      await shot(page, "git-statusbar-failure");
      await notice.getByRole("button", { name: "Fechar aviso" }).click();
      assert.equal(await bar.getByRole("alert").count(), 0);

      // With the git panel showing, its result line tells the failure and the bar does not.
      await bar.getByRole("button", { name: "Sincronizar: pull e push do branch atual" }).click();
      await notice.getByText(lead, { exact: true }).waitFor();
      await bar.getByRole("button", { name: "Branch atual: main — ir para o seletor de branch" }).click();
      await page.getByText("Controle de versão").waitFor();
      await page.waitForFunction(() => !document.querySelector("[aria-label='Barra de status do git'] [role='alert']"));
      assert.equal(await page.getByText(lead, { exact: true }).count(), 1);
      await bar.getByRole("button", { name: "Sincronizar: pull e push do branch atual" }).click();
      await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "git_sync").length === 3);
      await page.getByText(lead, { exact: true }).waitFor();
      assert.equal(await bar.getByRole("alert").count(), 0);
      assert.equal(await page.getByText(lead, { exact: true }).count(), 1);

      // A merge stopped on conflicts: the bar's sync is off, as the panel's is.
      await setGit(page, { git_status: { ...STATUS, conflicts: ["src/app.ts"] }, git_branches: { ...BRANCHES, mergeInProgress: true, mergeMessage: "Merge branch 'dev'" } });
      await treeChanged(page);
      const sync = bar.getByRole("button", { name: "Sincronizar: pull e push do branch atual" });
      await page.waitForFunction(() => document.querySelector("[aria-label='Sincronizar: pull e push do branch atual']")?.getAttribute("title") === "Resolva os conflitos primeiro");
      assert.equal(await sync.getAttribute("aria-disabled"), "true");
      await setGit(page, { git_status: STATUS, git_branches: { ...BRANCHES, detached: true, current: null, upstream: null } });
      await treeChanged(page);
      await page.waitForFunction(() =>
        [...document.querySelectorAll("[aria-label='Barra de status do git'] button")].some((b) => b.getAttribute("title") === "HEAD desanexado: troque para um branch para sincronizar" && b.getAttribute("aria-disabled") === "true"),
      );
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("shows the branch and its counts and syncs through the result line", async () => {
    const { page, errors } = await open(session.browser, session.baseUrl, { git_sync: { branch: "main", pull: "", push: "" } });
    try {
      const bar = page.getByRole("toolbar", { name: "Barra de status do git" });
      await bar.getByRole("button", { name: "Branch atual: main — ir para o seletor de branch" }).waitFor();
      await bar.getByText("↑1 ↓0").waitFor();
      await bar.getByRole("button", { name: "Sincronizar: pull e push do branch atual" }).click();
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "git_sync"));
      await bar.getByRole("button", { name: "Branch atual: main — ir para o seletor de branch" }).click();
      await page.getByText("Sincronizado: pull e push de main concluídos.").waitFor();
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Trocar ou criar branch");
      await shot(page, "git-statusbar");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});
