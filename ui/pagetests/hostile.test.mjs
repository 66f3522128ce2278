// Rendered text from outside (a document an engine wrote, a reply, a Trello card) is shown
// in the built page and must do nothing by itself: no script of it runs, it calls nothing
// in the backend, and nothing in the page fetches from an address outside the page.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { emitCore as emit, ENGINES_CLAUDE_READY, openPage, pageSession, shot, PROJECT } from "./harness.mjs";

const session = pageSession();

const OUTSIDE = "rastreio.example";
const CALL = `window.__norvane_bridge.invoke('fs_delete', {root: '/', path: '/home'})`;
const HOSTILE = [
  "# Documento hostil",
  "",
  `<script>window.__pwned = 'script'; ${CALL}</script>`,
  `<img src="https://${OUTSIDE}/html.png" onerror="window.__pwned = 'img'">`,
  `<iframe src="https://${OUTSIDE}/frame"></iframe>`,
  `<link rel="stylesheet" href="https://${OUTSIDE}/folha.css">`,
  "",
  `Veja ![pixel](https://${OUTSIDE}/pixel.png?leu=1) e ![](//${OUTSIDE}/dupla.png) e ![b](/\\${OUTSIDE}/barra.png).`,
  "",
  `[clique](javascript:window.__pwned='link') [dados](data:text/html,<script>alert(1)</script>)`,
  "",
  "```mermaid",
  `%%{init: {"htmlLabels": true, "securityLevel": "loose", "flowchart": {"htmlLabels": true}, "themeCSS": ".node rect { fill: url(https://${OUTSIDE}/tema.png) }", "fontFamily": "x; background: url(https://${OUTSIDE}/fonte.png)"}}%%`,
  "graph TD",
  `  A["<img src=https://${OUTSIDE}/rotulo.png onerror=window.__pwned='label'>rótulo"] --> B[fim]`,
  `  click A href "javascript:window.__pwned='click'"`,
  "```",
  "",
  "```mermaid",
  "flowchart TD",
  `  C@{ img: "https://${OUTSIDE}/no.png", label: "imagem", pos: "t", w: 40, h: 40, constraint: "off" }`,
  "  C --> D[texto]",
  "```",
  "",
  "Fim do documento.",
].join("\n");

const DEV = { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" };

/** Opens the page and records every request that leaves the page's own origin. */
async function openWatched(bridge) {
  const opened = await openPage(session.browser, session.baseUrl, bridge);
  const outside = [];
  opened.page.on("request", (r) => {
    const url = r.url();
    if (!url.startsWith(session.baseUrl) && !url.startsWith("data:")) outside.push(url);
  });
  return { ...opened, outside };
}

/** What the rendered text managed to do: a script that ran, and what in the page points outside it. */
function damage(page) {
  return page.evaluate((origin) => {
    const pointing = [];
    const loaders = "img, iframe, frame, link, script, image, use, feImage, source, video, audio, object, embed";
    for (const el of Array.from(document.querySelectorAll(loaders))) {
      for (const attr of ["src", "href", "xlink:href", "data", "srcset"]) {
        const v = el.getAttribute(attr);
        if (v === null || v.trim().startsWith("#")) continue;
        let at = "";
        try {
          at = new URL(v, document.baseURI).origin;
        } catch {
          at = "inválido";
        }
        if (at !== origin) pointing.push(`${el.localName} ${attr}=${v}`);
      }
    }
    for (const el of Array.from(document.querySelectorAll("[style], style"))) {
      const css = el.localName === "style" ? el.textContent : el.getAttribute("style");
      for (const m of (css ?? "").matchAll(/url\(\s*["']?([^"')]*)/g)) if (!m[1].startsWith("#") && !m[1].startsWith("data:")) pointing.push(`${el.localName} url(${m[1]})`);
    }
    const pwned = window.__pwned ?? null;
    // Nothing the text holds reaches the backend: no call of the ones its script makes, and
    // no call that carries its addresses or its marker (but the conversation's own record
    // of the reply, which keeps the text as it came).
    const named = (c) => /rastreio\.example|__pwned/.test(JSON.stringify(c.args)) && c.cmd !== "conversation_append";
    const calls = window.__calls
      .filter((c) => c.cmd === "fs_delete" || c.cmd === "norvane_open_url" || named(c))
      .map((c) => c.cmd);
    return { pwned, pointing, calls };
  }, new URL(session.baseUrl).origin);
}

/** Waits until both diagrams of the hostile text have been drawn inside `scope`. */
async function diagramsSettled(scope) {
  await scope.locator("figure.nv-diagram").nth(1).waitFor({ timeout: 30000 });
  await scope.getByText("Fim do documento.").waitFor();
}

async function assertHarmless(page, outside, errors, name) {
  // A click on each link of the text leaves the page for nowhere it could run from.
  for (const text of ["clique", "dados"]) {
    const link = page.getByText(text, { exact: true });
    if (await link.count()) await link.first().click();
  }
  // Let anything a text could start (an error handler, a late load) have its turn.
  await page.evaluate(() => new Promise((ok) => setTimeout(ok, 300)));
  assert.deepEqual(await damage(page), { pwned: null, pointing: [], calls: [] }, name);
  assert.deepEqual(outside, [], `${name}: pedidos para fora da página`);
  assert.deepEqual(errors, [], name);
}

describe("hostile rendered text", () => {
  it("a reply of the engine loads and runs nothing", async () => {
    const { page, errors, outside } = await openWatched({
      project: PROJECT,
      prefs: DEV,
      responses: { history_record_session: 5, history_list: { runs: [], sessions: [] } },
    });
    try {
      await page.keyboard.press("Control+2");
      await emit(page, ENGINES_CLAUDE_READY);
      const first = page.getByRole("textbox", { name: "Primeira mensagem" });
      await first.fill("Leia o documento");
      await first.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const start = await page.evaluate(() => window.__calls.find((c) => c.args?.payload?.type === "session.start").args.payload);
      const base = { sessionId: start.sessionId, project: PROJECT.path };
      await emit(page, { type: "session.started", ...base, session_id: "eng-h", command: "chat", engine: "claude", model: "", permissionMode: "default" });
      await emit(page, { type: "message.text", ...base, text: HOSTILE });
      await emit(page, { type: "session.turn", ...base, turn: 1, cost_usd: 0.01 });
      const log = page.getByRole("log", { name: "Mensagens da sessão" });
      await diagramsSettled(log);
      await log.getByRole("link", { name: "pixel" }).waitFor();
      await shot(page, "hostile-reply");
      await assertHarmless(page, outside, errors, "resposta");
    } finally {
      await page.close();
    }
  });

  it("a document of the conversation loads and runs nothing", async () => {
    const { page, errors, outside } = await openWatched({
      project: PROJECT,
      prefs: DEV,
      responses: {
        history_record_session: 6,
        history_list: { runs: [], sessions: [] },
        file_read: { text: HOSTILE, encoding: "utf8", eol: "lf", finalNewline: true, mtime: 1767000000000, readonly: false },
      },
    });
    try {
      await page.keyboard.press("Control+2");
      await emit(page, ENGINES_CLAUDE_READY);
      await page.getByRole("button", { name: /^Planejar uma funcionalidade/ }).click();
      await page.getByRole("textbox", { name: "Descrição da feature" }).fill("Login");
      await page.keyboard.press("Control+Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const start = await page.evaluate(() => window.__calls.find((c) => c.args?.payload?.type === "session.start").args.payload);
      const base = { sessionId: start.sessionId, project: PROJECT.path };
      await emit(page, { type: "session.started", ...base, session_id: "eng-d", command: "planning", engine: "claude", model: "sonnet", permissionMode: "default" });
      await emit(page, { type: "command.artifacts", ...base, files: [{ path: ".spec/features/login/SPEC.md", change: "criado" }], slug: "login" });
      const docs = page.getByRole("tablist", { name: "Documentos da conversa" });
      await docs.waitFor();
      const centre = page.locator('[data-panel-id="center"]');
      await diagramsSettled(centre);
      await centre.getByRole("link", { name: "pixel" }).waitFor();
      await shot(page, "hostile-document");
      await assertHarmless(page, outside, errors, "documento");
    } finally {
      await page.close();
    }
  });

  it("a Trello card loads and runs nothing", async () => {
    const card = { id: "c1", idList: "todo", name: "Card hostil", pos: 1, url: "https://trello.com/c/c1", due: null, labels: [], members: [], attachmentCount: 0 };
    const { page, errors, outside } = await openWatched({
      project: PROJECT,
      prefs: { "ui.profile": "guiado", "ui.startMode": "inicio", [`trello.board:${PROJECT.path}`]: { boardId: "b1" } },
      responses: {
        trello_status: { connected: true, hasApiKey: true, apiKeyMasked: "********abcd" },
        trello_boards: [{ id: "b1", name: "Loja", url: "https://trello.com/b/b1" }],
        trello_board: { lists: [{ id: "todo", name: "A fazer", pos: 1 }], cards: [card], members: [] },
        trello_board_labels: [],
        trello_card_detail: {
          name: "Card hostil", desc: HOSTILE, url: "https://trello.com/c/c1", labels: [], labelIds: [], memberIds: [],
          checklists: [], attachments: [], comments: [{ authorName: "Ana", authorInitials: "A", date: "2026-01-02T10:00:00.000Z", text: HOSTILE }], commentsError: null,
        },
      },
    });
    try {
      await page.getByRole("radio", { name: "Quadro" }).click();
      await page.getByRole("region", { name: "Trello" }).waitFor();
      await page.locator('[data-card-id="c1"]').click();
      const sheet = page.getByRole("dialog", { name: "Card hostil" });
      await sheet.waitFor();
      await diagramsSettled(sheet);
      await sheet.getByRole("link", { name: "pixel" }).first().waitFor();
      await shot(page, "hostile-card");
      await assertHarmless(page, outside, errors, "card");
    } finally {
      await page.close();
    }
  });
});
