// Self-update in chromium with a stub bridge: the banner of a found update, the
// confirmation when work is active, dismissing it, and the check of the settings section.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { callsOf, openPage, pageSession, shot, PROJECT } from "./harness.mjs";

const session = pageSession();
const DEV = { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" };
const RESPONSES = {
  update_check: { available: true, version: "2.1.0", notes: "Correções na conversa e no painel git" },
  app_active_processes: [{ kind: "sessão", label: "/chat em /home/ana/projetos/loja-virtual" }],
  "plugin:app|version": "2.0.0",
};

describe("self-update in the page", () => {
  it("shows the banner, asks before cancelling active work, and hides on 'Agora não'", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: DEV, responses: RESPONSES });
    try {
      const banner = page.getByRole("region", { name: "Atualização disponível" });
      await banner.getByText("Nova versão 2.1.0 disponível.").waitFor();
      assert.equal(await banner.getByText("Correções na conversa e no painel git").count(), 1);
      await shot(page, "update-banner");

      await page.getByRole("button", { name: "Atualizar e reiniciar" }).click();
      const dialog = page.getByRole("dialog", { name: "Atualizar com processos ativos?" });
      await dialog.waitFor();
      assert.deepEqual(await dialog.getByRole("list", { name: "Processos ativos" }).locator("li").allTextContents(), [
        "sessão: /chat em /home/ana/projetos/loja-virtual",
      ]);
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancelar");
      await shot(page, "update-confirm");
      // Nothing was installed while the dialog asks.
      assert.deepEqual(await callsOf(page, "update_install"), []);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });

      await page.getByRole("button", { name: "Agora não" }).click();
      await banner.waitFor({ state: "detached" });
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  it("checks from the settings section with broadcast and shows both versions", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: DEV, responses: RESPONSES });
    try {
      await page.getByRole("button", { name: "Configurações" }).click();
      await page.getByRole("button", { name: "Atualizações" }).click();
      await page.getByText("Confira se há uma versão nova do Norvane.").waitFor();
      await page.getByRole("button", { name: "Verificar atualizações" }).click();
      const dialog = page.getByRole("dialog", { name: "Verificar atualizações" });
      await dialog.getByText("Versão disponível:").waitFor();
      assert.match(await dialog.textContent(), /Versão instalada:2\.0\.0.*Versão disponível:2\.1\.0/);
      assert.ok((await callsOf(page, "update_check")).some((a) => a.broadcast === true));
      await shot(page, "update-check-dialog");
      await dialog.getByRole("button", { name: "Fechar" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Verificar atualizações");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});
