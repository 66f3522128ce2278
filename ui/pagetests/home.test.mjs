// The welcome screen and the project home in chromium with a stub bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, pageSession, shot, PROJECT } from "./harness.mjs";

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
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});
