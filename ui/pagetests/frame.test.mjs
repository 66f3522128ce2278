// The built page in chromium with a stub bridge: screens, modes, panels, the palette.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { emitCore, openPage, pageSession, shot, ENGINES_CLAUDE_READY, PROJECT } from "./harness.mjs";

const session = pageSession();

const DEV = { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" };
const RECENT = [
  { path: PROJECT.path, lastOpenedAt: 1700000000 },
  { path: "/home/ana/projetos/api-pagamentos", lastOpenedAt: 1690000000 },
];

async function withPage(bridge, fn, viewport) {
  const { page, errors } = await openPage(session.browser, session.baseUrl, bridge, viewport);
  try {
    await fn(page);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
}

const waitPref = (page, key) => page.waitForFunction((k) => Object.prototype.hasOwnProperty.call(window.__prefs, k), key);

describe("screens and modes", () => {
  it("draws every mode of the workbench", async () => {
    await withPage({ project: PROJECT, prefs: DEV, recent: RECENT }, async (page) => {
      const modes = [
        ["1", "inicio", "Início"],
        ["2", "conversar", "Conversar"],
        ["3", "construir", "Construir"],
        ["4", "revisar", "Revisar"],
        ["5", "codigo", "Código"],
      ];
      for (const [digit, mode, label] of modes) {
        await page.keyboard.press(`Control+${digit}`);
        if (mode === "conversar") {
          // A conversation without documents leaves the centre to the planejamento panel.
          await page.locator('[data-panel-id="center"]').waitFor({ state: "detached" });
          await page.locator('[data-panel-id="planejamento"]').waitFor();
        } else {
          const region = page.getByRole("region", { name: `Tela do modo ${label}` });
          await region.waitFor({ state: "visible" });
        }
        const current = page.locator('.nv-modes [aria-current="page"]');
        assert.equal((await current.textContent()).trim(), label);
        await shot(page, `mode-${mode}`);
      }
    });
  });

  it("draws the settings and metrics screens over the workbench, and Escape returns", async () => {
    await withPage({ project: PROJECT, prefs: DEV, recent: RECENT }, async (page) => {
      await page.getByRole("button", { name: "Configurações" }).click();
      await page.getByRole("navigation", { name: "Seções das configurações" }).waitFor();
      await page.getByRole("button", { name: "Aparência e perfil" }).click();
      await page.getByRole("switch", { name: "Detalhes técnicos" }).waitFor();
      assert.equal(await page.locator(".nv-main-inner").getAttribute("aria-hidden"), "true");
      await shot(page, "screen-settings");
      await page.getByRole("switch", { name: "Detalhes técnicos" }).click();
      await waitPref(page, "ui.technicalDetails");
      assert.equal(await page.evaluate(() => window.__prefs["ui.technicalDetails"]), true);
      assert.equal(await page.getByRole("switch", { name: "Detalhes técnicos" }).getAttribute("aria-checked"), "true");
      await page.keyboard.press("Escape");
      await page.locator(".nv-screen-overlay").waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Painel" }).click();
      await page.locator(".nv-screen-overlay").waitFor();
      await shot(page, "screen-painel");
      await page.keyboard.press("Escape");
      await page.locator(".nv-screen-overlay").waitFor({ state: "detached" });
    });
  });

  it("welcomes a window without a project and asks for a profile on the first run", async () => {
    await withPage({ project: null }, async (page) => {
      const dialog = page.getByRole("dialog", { name: "Como você quer usar o Norvane?" });
      await dialog.waitFor();
      await shot(page, "first-run");
      await page.getByRole("button", { name: /Desenvolvedor/ }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => window.__prefs["ui.profile"]), "desenvolvedor");
      await shot(page, "welcome");
    });
  });

  it("shows the core banner on core://down", async () => {
    await withPage({ project: PROJECT, prefs: DEV, recent: RECENT }, async (page) => {
      await page.evaluate(() => window.__norvane_event("core://down", JSON.stringify({ code: 1, signal: null, restarts: 1, restarting: true })));
      const banner = page.getByRole("alert");
      await banner.waitFor();
      assert.match(await banner.textContent(), /O núcleo do app caiu \(código 1\)\..*Reiniciando…/);
      await shot(page, "core-down");
      await page.evaluate(() => window.__norvane_event("core://event", JSON.stringify({ type: "core.ready" })));
      await banner.waitFor({ state: "detached" });
    });
  });

  it("renders in its own typefaces with no network", async () => {
    await withPage({ project: PROJECT, prefs: DEV }, async (page) => {
      const ok = await page.evaluate(async () => {
        await document.fonts.ready;
        await Promise.all([document.fonts.load('400 13px "Geist"'), document.fonts.load('500 13px "Geist Mono"')]);
        return document.fonts.check('400 13px "Geist"') && document.fonts.check('500 13px "Geist Mono"');
      });
      assert.equal(ok, true);
    });
  });

  it("stops the progress bar under a reduced-motion preference", async () => {
    await withPage({ project: PROJECT, prefs: DEV }, async (page) => {
      await page.emulateMedia({ reducedMotion: "reduce" });
      const anim = await page.evaluate(() => {
        const el = document.createElement("div");
        el.className = "progress-indeterminate";
        document.body.append(el);
        const s = getComputedStyle(el, "::after");
        return { name: s.animationName, width: s.width, total: getComputedStyle(el).width };
      });
      assert.equal(anim.name, "none");
      assert.equal(anim.width, anim.total);
    });
  });
});

describe("panels", () => {
  it("resizes a panel by dragging and restores it from the preference", async () => {
    let saved;
    await withPage({ project: PROJECT, prefs: DEV }, async (page) => {
      const sidebar = page.locator('[data-panel-id="sidebar"]');
      const before = (await sidebar.boundingBox()).width;
      const sep = page.locator('.nv-sep[data-panel="sidebar"]');
      const box = await sep.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + 200);
      await page.mouse.down();
      await page.mouse.move(box.x + 60, box.y + 200, { steps: 6 });
      await page.mouse.move(box.x + 90, box.y + 200, { steps: 6 });
      await page.mouse.up();
      const afterDrag = (await sidebar.boundingBox()).width;
      assert.ok(Math.abs(afterDrag - (before + 90)) <= 2, `${before} → ${afterDrag}`);
      // A busy machine may pause the drag long enough for a save of a size on the way; the
      // one that counts is the save of where the drag ended.
      await page.waitForFunction((w) => Math.abs((window.__prefs.layout?.modes?.codigo?.sidebar?.size ?? -1e9) - w) <= 2, afterDrag);
      saved = await page.evaluate(() => window.__prefs.layout);
      assert.equal(saved.version, 2);
      assert.ok(Math.abs(saved.modes.codigo.sidebar.size - afterDrag) <= 2);
      await shot(page, "panels-resized");
    });
    await withPage({ project: PROJECT, prefs: { ...DEV, layout: saved } }, async (page) => {
      const w = (await page.locator('[data-panel-id="sidebar"]').boundingBox()).width;
      assert.ok(Math.abs(w - saved.modes.codigo.sidebar.size) <= 2, `${w}`);
    });
  });

  it("hides a panel for good, refuses to hide the last one, and focuses one alone", async () => {
    const layout = {
      version: 2,
      panels: { sidebar: "closed", planejamento: "closed", terminal: "closed" },
      modes: {},
    };
    await withPage({ project: PROJECT, prefs: { ...DEV, layout } }, async (page) => {
      const hide = page.getByRole("button", { name: "Esconder Área central" });
      assert.equal(await hide.getAttribute("title"), "Pelo menos um painel precisa ficar visível");
      await hide.click({ force: true });
      await page.locator('[data-panel-id="center"]').waitFor();
      assert.equal(await page.evaluate(() => window.__prefs.layout.panels.center ?? null), null);
      await page.keyboard.press("Control+b");
      await page.locator('[data-panel-id="sidebar"]').waitFor();
      await page.waitForFunction(() => window.__prefs.layout.panels.sidebar === "open");
      await page.getByRole("button", { name: "Focar Barra lateral" }).click();
      await page.locator('[data-panel-id="center"]').waitFor({ state: "detached" });
      await page.getByText("Modo foco · Esc para sair").waitFor();
      await shot(page, "focus-mode");
      await page.keyboard.press("Escape");
      await page.locator('[data-panel-id="center"]').waitFor();
    });
  });

  it("moves a separator with the keyboard", async () => {
    await withPage({ project: PROJECT, prefs: DEV }, async (page) => {
      const sep = page.locator('.nv-sep[data-panel="terminal"]');
      const before = Number(await sep.getAttribute("aria-valuenow"));
      await sep.focus();
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("ArrowUp");
      assert.equal(Number(await sep.getAttribute("aria-valuenow")), before + 32);
    });
  });
});

describe("command palette", () => {
  it("is driven by the keyboard", async () => {
    await withPage({ project: PROJECT, prefs: DEV, recent: RECENT }, async (page) => {
      await page.keyboard.press("Control+k");
      const input = page.getByRole("combobox", { name: "Paleta de comandos" });
      await input.waitFor();
      await shot(page, "palette");
      await input.fill("modo");
      assert.equal(await page.getByRole("option").count(), 5);
      await page.keyboard.press("End");
      assert.equal(await page.locator('[role="option"][aria-selected="true"]').textContent(), "Modo CódigoComando");
      await page.keyboard.press("ArrowDown");
      assert.equal(await page.locator('[role="option"][aria-selected="true"]').textContent(), "Modo InícioComando");
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("Enter");
      await page.getByRole("region", { name: "Tela do modo Revisar" }).waitFor();
      assert.equal(await input.count(), 0);

      await page.keyboard.press("Control+k");
      await input.fill("nada disso existe");
      await page.getByText("Nenhum resultado").waitFor();
      await page.keyboard.press("Escape");
      await input.waitFor({ state: "detached" });

      await page.keyboard.press("Control+k");
      await input.fill("aparência");
      await page.keyboard.press("Enter");
      await page.getByRole("switch", { name: "Detalhes técnicos" }).waitFor();
    });
  });

  it("lists the project's feature folders, its files and the conversation commands", async () => {
    const P = PROJECT.path;
    const dir = (path, children) => ({ name: path.split("/").pop(), path: `${P}/${path}`, kind: "dir", children });
    const file = (path) => ({ name: path.split("/").pop(), path: `${P}/${path}`, kind: "file" });
    const TREE = [
      dir(".spec", [dir(".spec/features", [dir(".spec/features/login", [file(".spec/features/login/SPEC.md")])])]),
      dir("src", [file("src/app.ts")]),
      file("README.md"),
    ];
    const responses = { fs_tree: TREE, file_read: { text: "# Login\n", mtime: 1 } };
    await withPage({ project: PROJECT, prefs: DEV, recent: RECENT, responses }, async (page) => {
      await page.keyboard.press("Control+k");
      const input = page.getByRole("combobox", { name: "Paleta de comandos" });
      await input.fill("login");
      assert.deepEqual(await page.getByRole("option").allTextContents(), ["loginSpec", ".spec/features/login/SPEC.mdArquivo"]);
      await input.fill("app.ts");
      assert.deepEqual(await page.getByRole("option").allTextContents(), ["src/app.tsArquivo"]);
      await shot(page, "palette-files");
      await input.fill("login");
      await page.keyboard.press("Enter");
      await page.waitForFunction((p) => window.__calls.some((c) => c.cmd === "file_read" && c.args.path === p), `${P}/.spec/features/login/SPEC.md`);

      // without a usable engine a conversation command says why it is off
      await page.keyboard.press("Control+k");
      await input.fill("conversa:");
      assert.deepEqual(await page.locator(".nv-palette-label").allTextContents(), [
        "Conversa: Planejar uma funcionalidade",
        "Conversa: Descrever o projeto",
        "Conversa: Tirar uma dúvida",
        "Conversa: Atualizar o guia da IA",
      ]);
      assert.equal(await page.locator('[role="option"][aria-disabled="true"]').count(), 4);
      await page.keyboard.press("Escape");
      await emitCore(page, ENGINES_CLAUDE_READY);
      await page.keyboard.press("Control+k");
      await input.fill("tirar");
      await page.keyboard.press("Enter");
      await page.getByRole("textbox", { name: "Primeira mensagem" }).waitFor();
    });
  });

  it("lists the modes as disabled without a project", async () => {
    await withPage({ project: null, prefs: DEV }, async (page) => {
      await page.keyboard.press("Control+k");
      await page.getByRole("combobox", { name: "Paleta de comandos" }).fill("modo rev");
      const opt = page.getByRole("option");
      assert.equal(await opt.getAttribute("aria-disabled"), "true");
      assert.match(await opt.textContent(), /Abra um projeto para usar os modos/);
      await page.keyboard.press("Enter");
      assert.equal(await page.getByRole("combobox", { name: "Paleta de comandos" }).count(), 1);
    });
  });
});

describe("project switcher", () => {
  it("lists recent projects and opens another through the backend", async () => {
    await withPage({ project: PROJECT, prefs: DEV, recent: RECENT }, async (page) => {
      await page.getByRole("button", { name: "Trocar projeto: loja-virtual" }).click();
      await page.getByRole("menu", { name: "Projetos recentes" }).waitFor();
      await shot(page, "project-switcher");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      const call = await page.evaluate(() => window.__calls.find((c) => c.cmd === "project_open_window"));
      assert.deepEqual(call.args, { path: "/home/ana/projetos/api-pagamentos" });
    });
  });
});

describe("window title", () => {
  it("names the project the page shows, and the product alone without one", async () => {
    const titled = (page, text) => page.waitForFunction((t) => document.title === t, text);
    await withPage({ project: PROJECT, prefs: DEV, recent: RECENT }, async (page) => {
      await titled(page, `${PROJECT.path} \u2014 Norvane`);
    });
    await withPage({ project: null, prefs: DEV, recent: RECENT }, async (page) => {
      assert.equal(await page.title(), "Norvane");
      const other = { path: "/home/ana/projetos/api-pagamentos", hasGit: false };
      await page.evaluate((p) => window.__norvane_event("project://opened", JSON.stringify(p)), other);
      await titled(page, "/home/ana/projetos/api-pagamentos \u2014 Norvane");
    });
  });
});
