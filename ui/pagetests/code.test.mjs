// The code workspace in chromium with a stub bridge: the file tree, the editor with its
// save and outside-change banner, the find panel, the project search and the terminals.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { callsOf, shot, stubBridge, PROJECT } from "./harness.mjs";
import { pageSession } from "./harness.mjs";

const session = pageSession();
const R = PROJECT.path;

const TREE = [
  { name: "node_modules", path: `${R}/node_modules`, kind: "dir", ignored: true },
  {
    name: "src",
    path: `${R}/src`,
    kind: "dir",
    children: [
      { name: "app.ts", path: `${R}/src/app.ts`, kind: "file" },
      { name: "logo.png", path: `${R}/src/logo.png`, kind: "file" },
    ],
  },
  { name: "README.md", path: `${R}/README.md`, kind: "file" },
];

const FILES = {
  [`${R}/src/app.ts`]: { text: "export const a = 1;\nconst Alvo = 'a';\n", encoding: "utf8", eol: "crlf", finalNewline: true, mtime: 1000, readonly: false },
  [`${R}/README.md`]: { text: "# Loja\n", encoding: "utf8", eol: "lf", finalNewline: true, mtime: 1000, readonly: false },
  [`${R}/src/logo.png`]: { text: "\uFFFDPNG", encoding: "binary", eol: "lf", finalNewline: false, mtime: 1000, readonly: true },
};

/** The stub bridge plus answers that depend on the arguments (file reads, listings, terminals). */
async function open(extra = {}) {
  const page = await session.browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await stubBridge(page, { project: PROJECT, prefs: { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" }, responses: { fs_tree: TREE, pty_open: 7, ...extra } });
  await page.addInitScript(
    ({ files }) => {
      const base = window.__norvane_bridge.invoke;
      window.__files = files;
      window.__norvane_bridge.invoke = async (cmd, args) => {
        if (cmd === "file_read") {
          window.__calls.push({ cmd, args });
          const f = window.__files[args.path];
          if (!f) throw `não foi possível ler \`${args.path}\`: No such file or directory (os error 2)`;
          return window.__answer(cmd, f);
        }
        if (cmd === "file_write") {
          window.__calls.push({ cmd, args });
          if (window.__writeError) throw window.__writeError;
          return window.__answer(cmd, 2000);
        }
        if (cmd === "fs_list_dir") {
          window.__calls.push({ cmd, args });
          return window.__answer(cmd, [{ name: "left-pad", path: `${args.dir}/left-pad`, kind: "dir", ignored: true }]);
        }
        return base(cmd, args);
      };
    },
    { files: FILES },
  );
  await page.goto(session.baseUrl);
  await page.waitForSelector(".nv-topbar");
  return { page, errors };
}

/** A file's row in the tree: named by the file's name, with where it lies as its tooltip. */
const treeFile = (page, rel) =>
  page
    .locator(".nv-tree-body")
    .getByRole("button", { name: rel.split("/").pop(), exact: true })
    .and(page.locator(`[title="Abrir ${R}/${rel} no editor"]`));

const event = (page, name, payload) => page.evaluate(([n, p]) => window.__norvane_event(n, JSON.stringify(p)), [name, payload]);

describe("code workspace", () => {
  it("opens a file from the tree, edits, saves with the file's own line ends and announces outside changes", async () => {
    const { page, errors } = await open();
    try {
      await page.getByRole("button", { name: "Expandir src" }).click();
      await treeFile(page, "src/app.ts").click();
      const editor = page.getByRole("textbox", { name: "Conteúdo de app.ts" });
      await editor.waitFor();
      // The row's tooltip gives way to its context menu, and comes back after it.
      const row = page.locator(`.nv-tree-body [data-path="${R}/src/app.ts"]`);
      await row.click({ button: "right" });
      await page.getByRole("menu", { name: /app\.ts/ }).waitFor();
      assert.equal(await row.getAttribute("title"), null);
      await page.keyboard.press("Escape");
      await page.getByRole("menu").waitFor({ state: "detached" });
      assert.equal(await row.getAttribute("title"), `Abrir ${R}/src/app.ts no editor`);
      const save = page.getByRole("button", { name: "Salvar" });
      assert.equal(await save.getAttribute("title"), "sem alterações");
      await editor.click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type("// fim");
      await page.getByLabel("modificado").waitFor();
      await page.keyboard.press("Control+s");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "file_write"));
      const [write] = await callsOf(page, "file_write");
      assert.equal(write.path, `${R}/src/app.ts`);
      assert.equal(write.text, "export const a = 1;\nconst Alvo = 'a';\n// fim");
      assert.deepEqual(write.options, { encoding: "utf8", eol: "crlf", finalNewline: true });
      await page.getByLabel("modificado").waitFor({ state: "detached" });

      // The save's own change is quiet; another one is announced, and a removal too.
      await event(page, "fs://changed", { path: `${R}/src/app.ts`, mtime: 2000 });
      await event(page, "fs://changed", { path: `/outro${R}/src/app.ts`, mtime: 3000 });
      assert.equal(await page.getByText("Este arquivo foi alterado fora do editor.").count(), 0);
      await event(page, "fs://changed", { path: `${R}/src/app.ts`, mtime: 3000 });
      await page.getByText("Este arquivo foi alterado fora do editor.").waitFor();
      assert.equal(await page.getByRole("button", { name: "Manter minha versão" }).count(), 0);
      await editor.click();
      await page.keyboard.type("x");
      await page.getByText("Este arquivo foi alterado fora do editor e você tem alterações não salvas.").waitFor();
      await page.getByRole("button", { name: "Manter minha versão" }).click();
      await page.getByText("Este arquivo foi alterado fora do editor e você tem alterações não salvas.").waitFor({ state: "detached" });
      await event(page, "fs://changed", { path: `${R}/src/app.ts`, mtime: null });
      await page.getByText("Este arquivo foi removido do disco.").waitFor();

      // A refused save keeps the edits and says why.
      await page.evaluate(() => (window.__writeError = "não foi possível gravar `x`: Permission denied (os error 13)"));
      await page.getByRole("button", { name: "Salvar" }).click();
      await page.getByText("Falha ao salvar: não foi possível gravar `x`: Permission denied (os error 13)").waitFor();
      await shot(page, "code-editor");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("shows a binary file read-only and a missing file's error, and finds in a file", async () => {
    const { page, errors } = await open();
    try {
      await page.getByRole("button", { name: "Expandir src" }).click();
      await treeFile(page, "src/logo.png").click();
      await page.getByText("Somente leitura: o arquivo não pôde ser decodificado como UTF-8").waitFor();
      assert.equal(await page.getByRole("button", { name: "Salvar" }).getAttribute("title"), "arquivo somente leitura");

      await treeFile(page, "src/app.ts").click();
      const editor = page.getByRole("textbox", { name: "Conteúdo de app.ts" });
      await editor.click();
      await page.keyboard.press("Control+f");
      const find = page.getByRole("textbox", { name: "Localizar" });
      await find.waitFor();
      await find.fill("a");
      const panel = page.getByRole("search", { name: "Localizar no arquivo" });
      const count = () => panel.locator(".nv-find-count").textContent();
      await page.waitForFunction(() => /de \d+$/.test(document.querySelector(".nv-find-count")?.textContent ?? ""));
      const loose = await count();
      await panel.getByRole("button", { name: "Diferenciar maiúsculas e minúsculas" }).click();
      const strict = await count();
      assert.notEqual(loose, strict);
      await find.fill("zzz");
      assert.equal(await count(), "Sem resultados");
      await find.fill("");
      assert.equal(await count(), "");
      await page.keyboard.press("Escape");
      await panel.waitFor({ state: "detached" });

      // A file that is gone shows the backend's text in place of the editor.
      await page.evaluate((p) => delete window.__files[p], `${R}/README.md`);
      await treeFile(page, "README.md").click();
      await page.getByText(`Falha ao abrir o arquivo: não foi possível ler \`${R}/README.md\``).waitFor();
      // Three tabs; closing the active last one activates the new last.
      await page.getByRole("button", { name: "Fechar README.md" }).click();
      assert.equal(await page.getByRole("tablist", { name: "Abas do editor" }).getByRole("tab", { selected: true }).locator("[data-free-text]").textContent(), "app.ts");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("lists an ignored folder on demand and creates a file with the name trimmed", async () => {
    const { page, errors } = await open({ fs_create_file: `${R}/notes.md` });
    try {
      await page.getByRole("button", { name: "Expandir node_modules" }).click();
      await page.getByRole("button", { name: "Expandir left-pad" }).waitFor();
      const [list] = await callsOf(page, "fs_list_dir");
      assert.deepEqual(list, { root: R, dir: `${R}/node_modules` });

      await page.locator(".nv-tree-body").click({ position: { x: 5, y: 300 } });
      await page.getByRole("button", { name: "Novo arquivo" }).click();
      const name = page.getByRole("textbox", { name: "Nome do item" });
      await name.fill("a/b");
      await name.press("Enter");
      await page.getByText("O nome não pode conter / nem \\.").waitFor();
      await name.fill("  notes.md  ");
      await name.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "fs_create_file"));
      assert.deepEqual((await callsOf(page, "fs_create_file"))[0], { root: R, parent: R, name: "notes.md" });
      await name.waitFor({ state: "detached" });
      await shot(page, "code-tree");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("puts the caret in the search field when the search is opened from the activity bar", async () => {
    const { page, errors } = await open();
    try {
      await page.getByRole("navigation", { name: "Barra de atividades" }).getByRole("button", { name: "Pesquisar", exact: true }).click();
      await page.getByRole("textbox", { name: "Termo da pesquisa no projeto" }).waitFor();
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Termo da pesquisa no projeto");
      await page.keyboard.type("Alvo");
      assert.equal(await page.getByRole("textbox", { name: "Termo da pesquisa no projeto" }).inputValue(), "Alvo");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("searches the project and opens a match with its text selected", async () => {
    const result = {
      files: [{ path: "src/app.ts", matches: [{ line: 2, start: 6, end: 10, text: "const Alvo = 'a';" }] }],
      total: 1,
      truncated: false,
    };
    const { page, errors } = await open({ project_search: result });
    try {
      await page.keyboard.press("Control+Shift+F");
      const input = page.getByRole("textbox", { name: "Termo da pesquisa no projeto" });
      await input.waitFor();
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Termo da pesquisa no projeto");
      await input.fill("   ");
      await input.press("Enter");
      assert.equal((await callsOf(page, "project_search")).length, 0);
      await input.fill(" Alvo");
      await input.press("Enter");
      await page.getByText("1 resultados em 1 arquivos").waitFor();
      assert.deepEqual((await callsOf(page, "project_search"))[0], { root: R, query: " Alvo", caseSensitive: false });
      await page.getByRole("button", { name: "Abrir src/app.ts na linha 2" }).click();
      await page.getByRole("textbox", { name: "Conteúdo de app.ts" }).waitFor();
      await page.waitForFunction(() => window.getSelection()?.toString() === "Alvo");
      await shot(page, "code-search");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("runs a shell in the project, shows its output and sends what is typed", async () => {
    const { page, errors } = await open();
    try {
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "pty_open"));
      const [opened] = await callsOf(page, "pty_open");
      assert.deepEqual(opened, { options: { cwd: R, envExtra: {}, cols: 80, rows: 24 } });
      await page.getByRole("tab", { name: "Terminal" }).waitFor();
      await event(page, "pty://data/7", "ola do shell\r\n");
      await page.locator(".xterm-rows", { hasText: "ola do shell" }).waitFor();
      await page.locator(".nv-term-view .xterm").click();
      await page.keyboard.type("ls");
      await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "pty_write").map((c) => c.args.data).join("") === "ls");

      // A shell that exits closes its tab.
      await page.evaluate(() => window.__norvane_event("pty://exit/7", JSON.stringify({ code: 0 })));
      await page.getByRole("tab", { name: "Terminal" }).waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Novo terminal" }).click();
      await page.getByRole("tab", { name: "Terminal 2" }).waitFor();
      await shot(page, "code-terminal");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});
