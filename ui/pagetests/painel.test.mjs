// The metrics panel and its history tabs in chromium with a stub bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { callsOf, openPage, pageSession, shot, PROJECT } from "./harness.mjs";
import { weeksOfWork } from "./weeks.mjs";

const session = pageSession();
const now = Math.floor(Date.now() / 1000);
const P = PROJECT.path;

const { runs, DATASET, HISTORY } = weeksOfWork(P, now);

describe("painel", () => {
  it("shows the overview, switches currency without reloading, and lists past builds with a detail", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, {
      project: PROJECT,
      prefs: { "ui.profile": "guiado", "painel.budget": { amount: 50, currency: "USD" }, "painel.fxRate": { usdToBrl: 5 } },
      responses: { metrics_dataset: DATASET, history_list: HISTORY },
    });
    try {
      await page.getByRole("button", { name: "Painel", exact: true }).click();
      await page.getByRole("heading", { name: "Painel de indicadores" }).waitFor();
      const kpis = page.getByRole("region", { name: "Indicadores principais" });
      await kpis.getByText("Custo total").waitFor();
      await page.getByRole("table").getByText("gpt-5").waitFor();
      await shot(page, "painel-overview");
      const before = (await callsOf(page, "metrics_dataset")).length;
      await page.getByRole("radio", { name: "R$" }).click();
      await kpis.getByText(/R\$ \d/).first().waitFor();
      assert.equal((await callsOf(page, "metrics_dataset")).length, before);

      await page.getByRole("tab", { name: "Construções" }).click();
      const table = page.getByRole("table", { name: "Execuções do developer.sh" });
      await table.waitFor();
      assert.equal(await table.getByRole("row").count(), 7);
      await table.getByText("f3", { exact: true }).click();
      const detail = page.getByRole("complementary", { name: "Detalhe da execução" });
      await detail.getByRole("button", { name: "Retomar da fase pendente" }).waitFor();
      await shot(page, "painel-history");
      await page.keyboard.press("Escape");
      await detail.waitFor({ state: "detached" });
      await page.getByRole("tab", { name: "Conversas" }).click();
      await page.getByRole("table", { name: "Sessões headless" }).getByText("Planejar uma funcionalidade").waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
  it("keeps the history's title and its line whole beside an open detail at 1024×700", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, {
      project: PROJECT,
      prefs: { "ui.profile": "guiado" },
      responses: { metrics_dataset: DATASET, history_list: HISTORY },
    }, { width: 1024, height: 700 });
    try {
      await page.getByRole("button", { name: "Painel", exact: true }).click();
      await page.getByRole("tab", { name: "Construções" }).click();
      await page.getByRole("table", { name: "Execuções do developer.sh" }).getByText("f3", { exact: true }).click();
      await page.getByRole("complementary", { name: "Detalhe da execução" }).waitFor();
      const { line, lines, overlaps } = await page.evaluate(() => {
        const sub = document.querySelector(".nv-history-head > :first-child > div");
        const r = sub.getBoundingClientRect();
        const lh = parseFloat(getComputedStyle(sub).lineHeight);
        const hit = [...document.querySelectorAll(".nv-history-head > :not(:first-child)")].some((el) => {
          const o = el.getBoundingClientRect();
          return o.left < r.right && o.right > r.left && o.top < r.bottom && o.bottom > r.top;
        });
        return { line: sub.textContent, lines: Math.round(r.height / lh), overlaps: hit };
      });
      assert.ok(lines <= 2, `"${line}" takes ${lines} lines`);
      assert.equal(overlaps, false, "the filters cover the title's line");
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
  // "Salvar" sits at the foot of a long form: a refused value must not leave the click
  // looking like it did nothing, with its message scrolled away at the top.
  it("brings a refused value of the budget settings into view when saving", async () => {
    const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { "ui.profile": "guiado" } }, { width: 1024, height: 700 });
    try {
      await page.getByRole("button", { name: "Configurações" }).click();
      await page.getByRole("button", { name: "Orçamento e metas" }).click();
      await page.getByRole("textbox", { name: "Orçamento mensal" }).fill("abc");
      await page.getByRole("button", { name: "Salvar", exact: true }).click();
      const alert = page.getByRole("alert").filter({ hasText: "Informe um número válido." });
      await alert.waitFor();
      await page.waitForFunction(() => {
        const r = [...document.querySelectorAll(".nv-field-error")].find((el) => el.textContent.includes("número válido"))?.getBoundingClientRect();
        return !!r && r.top >= 0 && r.bottom <= window.innerHeight;
      });
      assert.equal(await callsOf(page, "prefs_set").then((c) => c.filter((x) => x.key.startsWith("painel.")).length), 0);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});
