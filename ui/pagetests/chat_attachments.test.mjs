// Attachments in the conversation's composer: chosen files, refusals, the tray and the
// "## Anexos" section the engine receives.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { callsOf, coreSent, emitCore, ENGINES_CLAUDE_READY, pageSession, shot, stubBridge, PROJECT } from "./harness.mjs";

const session = pageSession();

async function open() {
  const page = await session.browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await stubBridge(page, {
    project: PROJECT,
    prefs: { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" },
    responses: { "plugin:dialog|open": ["/home/ana/notas.txt", "/home/ana/video.mp4", "/home/ana/fotos"], history_list: { runs: [], sessions: [] } },
  });
  await page.addInitScript(() => {
    const base = window.__norvane_bridge.invoke;
    window.__norvane_bridge.invoke = async (cmd, args) => {
      if (cmd === "attachments_inspect") {
        window.__calls.push({ cmd, args });
        if (args.path.endsWith(".mp4")) throw "too_large: anexo maior que 20 MB";
        if (args.path.endsWith("fotos")) throw "not_a_file: o caminho é uma pasta, não um arquivo";
        return window.__answer(cmd, { name: args.path.split("/").pop(), path: args.path, image: false });
      }
      return base(cmd, args);
    };
  });
  await page.goto(session.baseUrl);
  await page.waitForSelector(".nv-topbar");
  return { page, errors };
}

describe("composer attachments", () => {
  it("attaches chosen files, says which were refused, and sends their paths with the first message", async () => {
    const { page, errors } = await open();
    try {
      await page.keyboard.press("Control+2");
      await emitCore(page, ENGINES_CLAUDE_READY);
      const first = page.getByRole("textbox", { name: "Primeira mensagem" });
      await first.waitFor();
      await page.getByRole("button", { name: "Anexar", exact: true }).click();
      const tray = page.getByRole("list", { name: "Anexos" });
      await tray.getByText("notas.txt").waitFor();
      await page.getByText("video.mp4: maior que 20 MB — não anexado").waitFor();
      await page.getByText("fotos: é uma pasta — não anexado").waitFor();
      await shot(page, "chat-attachments");
      // Attachments alone are enough to send.
      await first.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const [start] = await coreSent(page, "session.start");
      assert.equal(start.args, "## Anexos\n- notas.txt — /home/ana/notas.txt");
      const [bind] = await callsOf(page, "attachments_bind");
      assert.equal(bind.sessionId, start.sessionId);
      assert.match(bind.attachmentsId, /^[0-9a-f-]{36}$/);
      // The user's own message shows the chips the composer showed, not the section the engine reads.
      await emitCore(page, { type: "session.started", sessionId: start.sessionId, project: PROJECT.path, session_id: "eng-a", command: "chat", engine: "claude", model: "sonnet", permissionMode: "default" });
      const log = page.getByRole("log", { name: "Mensagens da sessão" });
      const bubble = log.locator(".nv-chat-user");
      await bubble.getByRole("list", { name: "Anexos" }).getByText("notas.txt").waitFor();
      assert.equal(await bubble.getByRole("listitem").getAttribute("title"), "/home/ana/notas.txt");
      const shown = await bubble.innerText();
      assert.ok(!shown.includes("## Anexos") && !shown.includes("/home/ana"), shown);
      await shot(page, "chat-attachments-sent");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("removes an attachment from the tray before sending", async () => {
    const { page, errors } = await open();
    try {
      await page.keyboard.press("Control+2");
      await emitCore(page, ENGINES_CLAUDE_READY);
      const first = page.getByRole("textbox", { name: "Primeira mensagem" });
      await first.fill("Leia");
      await page.getByRole("button", { name: "Anexar", exact: true }).click();
      await page.getByRole("button", { name: "Remover anexo notas.txt" }).click();
      await page.getByRole("list", { name: "Anexos" }).waitFor({ state: "detached" });
      await first.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const [start] = await coreSent(page, "session.start");
      assert.equal(start.args, "Leia");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});
