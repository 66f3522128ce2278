// The engines' settings section in chromium with a stub bridge: the state of each
// engine, the manual path and the API key, and what the page sends for them.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, pageSession, shot, PROJECT } from "./harness.mjs";

const session = pageSession();
const DEV = { "ui.profile": "desenvolvedor", "ui.startMode": "codigo" };

const report = (claude) => ({
  engines: [
    { name: "claude", path: claude?.path ?? "/usr/bin/claude", origin: claude?.origin ?? "PATH", exists: true },
    { name: "codex", path: null, origin: "none", exists: false },
    { name: "agent", path: null, origin: "none", exists: false },
  ],
  path: "/usr/local/bin:/usr/bin",
  os: "linux",
});
const STATUS = {
  type: "engines.status",
  engines: [
    { name: "claude", path: "/usr/bin/claude", origin: "PATH", installed: true, auth: "conectado", installCmd: "npm install -g @anthropic-ai/claude-code", loginCmd: "claude auth login", version: "2.1.300", versionOk: false },
    { name: "codex", path: null, origin: "none", installed: false, auth: "desconhecido", installCmd: "npm install -g @openai/codex", loginCmd: "codex login" },
    { name: "agent", path: null, origin: "none", installed: false, auth: "desconhecido", installCmd: "curl https://cursor.com/install -fsS | bash", loginCmd: "agent login" },
  ],
};

async function withSettings(responses, fn) {
  const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: DEV, responses });
  try {
    await page.getByRole("button", { name: "Configurações" }).click();
    await page.getByRole("region", { name: "Engine claude" }).waitFor();
    await page.evaluate((s) => window.__norvane_event("core://event", JSON.stringify(s)), STATUS);
    await fn(page);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
}

const callsOf = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const waitCall = (page, cmd, n = 1) => page.waitForFunction(([c, k]) => window.__calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);

describe("engines settings", () => {
  it("shows each engine's state, and its key only as saved or not", async () => {
    await withSettings(
      {
        engines_resolve: report(),
        secret_has: { account: "x", has: false },
        pty_open: 5,
      },
      async (page) => {
        const claude = page.getByRole("region", { name: "Engine claude" });
        const codex = page.getByRole("region", { name: "Engine codex" });
        await claude.getByText("Pronto para usar").waitFor();
        await claude.getByText("Versão mínima exigida: 2.1.333. Atualize com o comando abaixo.").waitFor();
        await claude.getByText("npm install -g @anthropic-ai/claude-code@latest").waitFor();
        await codex.getByText("Não instalado", { exact: true }).waitFor();
        await codex.getByText("Instalação guiada").waitFor();
        assert.equal(await codex.getByRole("button", { name: "Login" }).getAttribute("aria-disabled"), "true");
        assert.equal(await codex.getByRole("button", { name: "Login" }).getAttribute("title"), "requer codex instalado");
        const accounts = (await callsOf(page, "secret_has")).map((a) => a.account).sort();
        assert.deepEqual([...new Set(accounts)], ["anthropic-api-key", "cursor-api-key", "openai-api-key"]);
        await shot(page, "settings-engines");

        // "Login" runs the engine's login in a terminal tab of the window, in sight.
        await claude.getByRole("button", { name: "Login" }).click();
        const tab = page.getByRole("tablist", { name: "Abas do terminal" }).getByRole("tab", { name: "Claude Code (claude)" });
        await tab.waitFor();
        await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "pty_open" && c.args.options.cmd));
        const opened = (await callsOf(page, "pty_open")).find((a) => a.options.cmd);
        assert.deepEqual(opened.options, { cwd: PROJECT.path, envExtra: {}, cols: 80, rows: 24, cmd: "claude auth login" });
        await page.getByText("Executando o login de claude; ao terminar, as engines são verificadas de novo.").waitFor();
        const checks = (await callsOf(page, "engines_resolve")).length;
        // A failed login keeps its tab, marked, and checks the engines again.
        await page.evaluate(() => window.__norvane_event("pty://exit/5", JSON.stringify({ code: 1 })));
        await page.getByText("O login de claude falhou (código 1). Veja a saída acima e tente de novo pelo botão Login.").waitFor();
        await page.getByRole("tab", { name: "Claude Code (claude) — login de claude falhou com código 1" }).waitFor();
        await waitCall(page, "engines_resolve", checks + 1);
        await shot(page, "terminal-login-failed");
      },
    );
  });

  it("saves and clears a manual path, checking again each time", async () => {
    await withSettings({ engines_resolve: report() }, async (page) => {
      // The backend keeps the manual path: resolutions after a change report it.
      await page.evaluate(
        ([plain, manual]) => {
          const inner = window.__norvane_bridge.invoke;
          let current = plain;
          window.__norvane_bridge.invoke = async (cmd, args) => {
            if (cmd === "engines_set_manual_path") {
              await inner(cmd, args);
              current = args.path ? manual : plain;
              return window.__answer(cmd, current);
            }
            if (cmd === "engines_resolve") {
              await inner(cmd, args);
              return window.__answer(cmd, current);
            }
            return inner(cmd, args);
          };
        },
        [report(), report({ path: "/opt/claude/bin/claude", origin: "manual" })],
      );
      const claude = page.getByRole("region", { name: "Engine claude" });
      await claude.getByText("Avançado").click();
      const input = claude.getByLabel("Caminho manual do binário");
      assert.equal(await input.getAttribute("placeholder"), "/caminho/para/claude");
      const save = claude.getByRole("button", { name: "Salvar caminho" });
      assert.equal(await save.getAttribute("title"), "informe um caminho");
      await input.fill("   /opt/claude/bin/claude  ");
      await save.click();
      await waitCall(page, "engines_set_manual_path");
      assert.deepEqual((await callsOf(page, "engines_set_manual_path"))[0], { name: "claude", path: "/opt/claude/bin/claude" });
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "engines.check" && c.args.payload.engines[0].origin === "manual"));
      await claude.getByText("manual", { exact: true }).waitFor();
      await claude.getByRole("button", { name: "Usar o PATH" }).click();
      await waitCall(page, "engines_set_manual_path", 2);
      assert.deepEqual((await callsOf(page, "engines_set_manual_path"))[1], { name: "claude", path: null });
    });
  });

  it("stores an API key in the keyring without ever showing it", async () => {
    const secret = "sk-ant-api03-nunca-na-tela";
    await withSettings({ engines_resolve: report(), secret_has: { account: "x", has: false }, secret_set: { account: "anthropic-api-key", has: true } }, async (page) => {
      const claude = page.getByRole("region", { name: "Engine claude" });
      await claude.getByText("Avançado").click();
      await claude.getByText("nenhuma chave salva").waitFor();
      const field = claude.getByLabel("API key (ANTHROPIC_API_KEY)");
      assert.equal(await field.getAttribute("type"), "password");
      const save = claude.getByRole("button", { name: "Salvar no keychain" });
      assert.equal(await save.getAttribute("title"), "informe a chave");
      await field.fill(secret);
      await save.click();
      await waitCall(page, "secret_set");
      assert.deepEqual(await callsOf(page, "secret_set"), [{ account: "anthropic-api-key", value: secret }]);
      await claude.getByText("chave salva", { exact: true }).waitFor();
      assert.equal(await field.inputValue(), "");
      assert.equal((await page.content()).includes(secret), false);
    });
  });

  it("a failed key save shows its message and keeps the state", async () => {
    const refusal = "keychain (openai-api-key): a credencial não pode conter quebra de linha (CR ou LF)";
    await withSettings({ engines_resolve: report(), secret_has: { account: "x", has: false }, secret_set: { __error: refusal } }, async (page) => {
      const codex = page.getByRole("region", { name: "Engine codex" });
      await codex.getByText("Avançado").click();
      await codex.getByLabel("API key (OPENAI_API_KEY)").fill("sk-x");
      await codex.getByRole("button", { name: "Salvar no keychain" }).click();
      await codex.getByText(refusal).waitFor();
      await codex.getByText("nenhuma chave salva").waitFor();
    });
  });

  it("picks the default build engine and a default model from the list", async () => {
    await withSettings({ engines_resolve: report(), secret_has: { account: "x", has: false } }, async (page) => {
      // Nothing stored, and codex is not installed: the engine a new build takes, claude, is the one shown.
      await page.getByText("O codex não está instalado: o Construir usa o claude até ele ser instalado.").waitFor();
      assert.equal(await page.getByRole("radio", { name: "claude" }).isChecked(), true);
      assert.equal(await page.getByRole("radio", { name: "codex" }).isChecked(), false);
      await page.getByRole("radio", { name: "claude" }).click();
      await page.waitForFunction(() => window.__prefs["construir.default_engine"] === "claude");
      await page.evaluate(() =>
        window.__norvane_event(
          "core://event",
          JSON.stringify({ type: "models.list", engine: "claude", enginePath: "/usr/bin/claude", status: "ok", models: [{ id: "opus", label: "Opus" }, { id: "sonnet", label: "Sonnet" }] }),
        ),
      );
      const claude = page.getByRole("region", { name: "Engine claude" });
      const choice = claude.getByRole("button", { name: "Modelo padrão: Padrão da engine" });
      await choice.click();
      await page.getByRole("searchbox", { name: "Buscar modelo" }).fill("SON");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__prefs["engines.claude.default_model"] === "sonnet");
      await claude.getByRole("button", { name: "Modelo padrão: Sonnet" }).waitFor();
    });
  });
});
