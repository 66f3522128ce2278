// The build view in chromium with a stub bridge: a recorded run event stream replayed into
// the page (live view, summary, resume from the failed phase) and the start held back while
// another process owns the project's run.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, pageSession, shot, PROJECT } from "./harness.mjs";

const session = pageSession();

const PREFS = { "ui.profile": "desenvolvedor", "ui.startMode": "construir" };
const P = PROJECT.path;
const DOC = ".spec/features/carrinho/PHASES.md";

const phase = (num, title, status, gates, attempt = 1) => ({ num, title, status, attempt, model: "", gates });
const state = (phases, extra = {}) => ({
  type: "run.state", project: P,
  run: { meta: { run: "r-42", project: P, engine: "codex", input: DOC, status: "running", phase_total: "2", phase_cur: "1", started: "1767225600", ...extra }, phases, tasks: [] },
  live: { phase: extra.phase_cur ? Number(extra.phase_cur) : 1, activity: "", model: "" },
  merged: { phases, tasks: [{ phase: 1, index: 1, title: "Modelo do carrinho", status: "done", model: "" }], tokensTotal: 18200, costTotal: 0.42, waiting: false },
});

// What the core sent for a run that built phase 1 and failed phase 2 after its retries.
const RECORDED = [
  { type: "run.started", project: P, run: "r-42", startedAt: "2026-01-01T00:00:00.000Z", scriptSha256: "", argv: [],
    options: { doc: DOC, engine: "codex", keepGoing: false, maxCycles: 3, testCmd: "npm test", verify: "auto" } },
  state([phase(1, "Modelo do carrinho", "running", ["run", "pending", "pending", "pending"]), phase(2, "Pagamento", "pending", [])]),
  { type: "run.log", project: P, line: "[1/2] Phase 1: Modelo do carrinho", phase: 1, ts: "2026-01-01T00:00:01.000Z" },
  { type: "run.log", project: P, line: "[12:00:02] [fase 1] Read: src/cart.ts", phase: 1, ts: "2026-01-01T00:00:02.000Z" },
  { type: "run.log", project: P, line: "[12:00:03] [fase 1] Read: src/cart.ts", phase: 1, ts: "2026-01-01T00:00:03.000Z" },
  { type: "run.log", project: P, line: "Gate 2 — rodando a suite", phase: 1, ts: "2026-01-01T00:00:04.000Z" },
];
const ENDING = [
  state([phase(1, "Modelo do carrinho", "done", ["pass", "pass", "pass", "pass"]), phase(2, "Pagamento", "failed", ["pass", "pass", "fail", "pending"], 3)], { phase_cur: "2" }),
  { type: "run.log", project: P, line: "Gate 2 vermelho: 1 falha", phase: 2, ts: "2026-01-01T00:05:00.000Z" },
  { type: "run.finished", project: P, run: "r-42", status: "failed", exitCode: 1, meta: { ended: "1767225960" }, endedAt: "2026-01-01T00:06:00.000Z" },
];

/** Lets a test change a command's answer while the page runs. */
async function overridable(page) {
  await page.addInitScript(() => {
    window.__answers = {};
    const wrap = () => {
      const bridge = window.__norvane_bridge;
      const orig = bridge.invoke.bind(bridge);
      bridge.invoke = async (cmd, args) => {
        if (Object.prototype.hasOwnProperty.call(window.__answers, cmd)) {
          window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
          return window.__answer(cmd, window.__answers[cmd]);
        }
        return orig(cmd, args);
      };
    };
    wrap();
  });
}

const ENGINES_READY = {
  type: "engines.status",
  engines: ["claude", "codex", "agent"].map((name) => ({ name, path: `/usr/bin/${name}`, origin: "path", installed: true, auth: "conectado" })),
};

const send = (page, events) =>
  page.evaluate((evs) => evs.forEach((e) => window.__norvane_event("core://event", JSON.stringify(e))), events);

async function withBuild(fn, responses = {}) {
  const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: PREFS, responses }, undefined);
  try {
    await page.keyboard.press("Control+3");
    await page.getByRole("region", { name: "Tela do modo Construir" }).waitFor();
    await send(page, [ENGINES_READY]);
    await fn(page);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
}

describe("build view", () => {
  it("shows the generated command with the form's options", async () => {
    await withBuild(async (page) => {
      await page.getByRole("radio", { name: /Rápido e barato/ }).click();
      const cmd = page.getByTestId("build-command");
      await page.waitForFunction(() => document.querySelector('[data-testid="build-command"]').textContent.includes("DEVELOPER_VERIFY=auto"));
      const text = (await cmd.textContent()).trim();
      assert.equal(text, "$ DEVELOPER_VERIFY=auto scripts/developer.sh --engine codex --effort low --max-cycles 2 .spec/init/project-phases.md");
      await shot(page, "build-form");
    });
  });

  it("replays a run: live view, summary, resume from the failed phase", async () => {
    await withBuild(async (page) => {
      await page.getByTestId("build-start").click();
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload?.type === "run.start"));
      const start = await page.evaluate(() => window.__calls.find((c) => c.args.payload?.type === "run.start").args.payload);
      assert.equal(start.project, P);
      assert.deepEqual(Object.keys(start.options), ["doc", "engine", "keepGoing", "maxCycles", "verify"]);

      await send(page, RECORDED);
      await page.getByText("Construção em andamento").waitFor();
      await page.getByText("carrinho", { exact: true }).waitFor();
      const activity = await page.getByTestId("build-activity").locator("li").allTextContents();
      assert.deepEqual(activity, ["Começou a fase 1: Modelo do carrinho", "Leu cart.ts", "Rodando os testes do projeto"]);
      await page.getByText("0 de 2 fases concluídas").waitFor();
      // No phase done, so no segment of the bar is filled: the running one is only outlined.
      const filled = await page.locator(".nv-build-bar .nv-build-seg").evaluateAll((els) => {
        const pending = els.find((e) => e.classList.contains("is-pending"));
        const empty = pending ? getComputedStyle(pending).backgroundColor : "";
        return els.filter((e) => getComputedStyle(e).backgroundImage === "none" && getComputedStyle(e).backgroundColor !== empty).length;
      });
      assert.equal(filled, 0);
      await shot(page, "build-live");

      await send(page, ENDING);
      await page.getByRole("heading", { name: "A construção parou com erro" }).waitFor();
      await page.getByText("A fase 2 falhou depois de esgotar as tentativas.").waitFor();
      await page.getByText("6m 00s").waitFor();
      await shot(page, "build-summary");

      await page.getByRole("button", { name: "Tentar de novo" }).click();
      await page.getByRole("button", { name: "Avançado" }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="build-command"]').textContent.includes("--from 2"));
      const cmd = (await page.getByTestId("build-command").textContent()).trim();
      assert.equal(cmd, `$ DEVELOPER_VERIFY=auto scripts/developer.sh --engine codex --from 2 --max-cycles 3 --test-cmd "npm test" ${DOC}`);
      await page.getByTestId("build-start").click();
      await page.waitForFunction(() => window.__calls.filter((c) => c.args?.payload?.type === "run.start").length === 2);
      const again = await page.evaluate(() => window.__calls.filter((c) => c.args?.payload?.type === "run.start")[1].args.payload.options);
      assert.equal(again.from, 2);
      assert.equal(again.doc, DOC);
    }, { git_log: { __error: "git_log: falhou" } });
  });

  it("a failed run's help request opens the conversation", async () => {
    await withBuild(async (page) => {
      await page.getByTestId("build-start").click();
      await send(page, [...RECORDED, ...ENDING]);
      await page.getByRole("heading", { name: "A construção parou com erro" }).waitFor();
      await page.getByRole("button", { name: "Ver o erro" }).click();
      const log = page.getByTestId("build-logview");
      await log.getByText("Gate 2 vermelho: 1 falha").waitFor();
      assert.equal(await log.getByText("Read: src/cart.ts").count(), 0);
      await page.getByRole("button", { name: "Pedir ajuda à IA" }).click();
      await page.getByRole("region", { name: "Planejamento" }).waitFor();
      await page.getByRole("region", { name: "Tela do modo Construir" }).waitFor({ state: "hidden" });
    }, { git_log: { __error: "git_log: falhou" } });
  });

  it("holds the start while another process owns the run, then frees it", async () => {
    const { page, errors } = await (async () => {
      const page = await session.browser.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      const { stubBridge } = await import("./harness.mjs");
      await stubBridge(page, { project: PROJECT, prefs: PREFS });
      await overridable(page);
      await page.addInitScript(() => {
        window.__answers.run_lock_get = { runId: "r-cli", origin: "cli", reason: "outro processo (terminal) está construindo este projeto" };
      });
      await page.goto(session.baseUrl);
      await page.waitForSelector(".nv-topbar");
      return { page, errors };
    })();
    try {
      await page.keyboard.press("Control+3");
      const startBtn = page.getByTestId("build-start");
      await startBtn.waitFor();
      await page.waitForFunction(() => document.querySelector('[data-testid="build-start"]').getAttribute("aria-disabled") === "true");
      assert.equal(await startBtn.getAttribute("title"), "outro processo (terminal) está construindo este projeto");
      await startBtn.click({ force: true });
      await shot(page, "build-locked");
      await send(page, [ENGINES_READY]);
      await page.evaluate(() => { window.__answers.run_lock_get = null; });
      await page.waitForFunction(() => document.querySelector('[data-testid="build-start"]').getAttribute("aria-disabled") === null, null, { timeout: 6000 });
      const starts = await page.evaluate(() => window.__calls.filter((c) => c.args?.payload?.type === "run.start").length);
      assert.equal(starts, 0);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
});
