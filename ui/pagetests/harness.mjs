// Shared set-up of the page tests: the built interface served over loopback HTTP,
// Debian's chromium driven headless, and a stub bridge answering the page's commands.
//
// Every answer a test gives must fit the shape the real handler's answers were recorded
// in (../testing/answers.json), by the same rule as the unit tests' bridge: answers
// written in the test are checked here before the page starts, answers the page's own
// stand-ins work out in the page go through `window.__answer`, and each problem fails
// the test it happened in. An answer the handler never gives, sent on purpose to see the
// page cope, is written `{ __malformed: value }`.
import assert from "node:assert/strict";
import { after, afterEach, before } from "node:test";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { answerProblem, shapeProblem } from "../testing/shape.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const dist = process.env.NORVANE_UI_DIST || resolve(here, "../dist");
export const artifacts = resolve(here, "../../build/artifacts/pages");
const shapes = JSON.parse(readFileSync(resolve(here, "../testing/answers.json"), "utf8"));

const special = (v) => v !== null && typeof v === "object" && ("__error" in v || "__malformed" in v);

/**
 * Throws when an answer of `answers` (command -> value) could never come from the real
 * handler. Errors, `{ __malformed }` answers and "fn:" answers (worked out in the page,
 * where `window.__answer` checks them) are left alone.
 */
export function checkAnswers(answers) {
  for (const [cmd, v] of Object.entries(answers)) {
    if (special(v) || (typeof v === "string" && v.startsWith("fn:"))) continue;
    const p = answerProblem(shapes, cmd, v);
    if (p) throw new Error(`resposta de teste fora da forma real: ${p}`);
  }
  return answers;
}

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/** The built page over loopback HTTP; `extra(url, res)` may answer a request first (true when it did). */
export function serve(extra = () => false) {
  return new Promise((ok) => {
    const server = createServer((req, res) => {
      const url = new URL(req.url, "http://x");
      if (extra(url, res)) return;
      let path = normalize(decodeURIComponent(url.pathname));
      if (path === "/" || path === "") path = "/index.html";
      const file = join(dist, path);
      if (!file.startsWith(dist) || !existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "content-type": MIME[extname(file)] ?? "application/octet-stream" });
      res.end(readFileSync(file));
    });
    server.listen(0, "127.0.0.1", () => ok({ server, url: `http://127.0.0.1:${server.address().port}/` }));
  });
}

export async function launch(viewport = { width: 1400, height: 860 }) {
  const profile = mkdtempSync(join(tmpdir(), "norvane-chromium-"));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    viewport,
    deviceScaleFactor: 1,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Installs the stub bridge before the page's scripts run. `prefs` seeds the preferences;
 * `project` is the window's project (or null); `responses` answers other commands.
 * Every call is recorded in window.__calls. `window.__answer(cmd, value)` is the check a
 * test's own stand-in in the page gives its answers to: it hands back the value to
 * answer with (the inner value of a `{ __malformed }` one).
 */
export async function stubBridge(page, { prefs = {}, project = null, recent = [], responses = {} } = {}) {
  await page.addInitScript(installBridge, bridgeArgs({ prefs, project, recent, responses }));
}

/**
 * Runs in the page before its own scripts: the stub bridge over `bridgeArgs`' values.
 * A problem with an answer goes to `window.__nvShapeProblem` when the browser gives the
 * page one, and is kept in `window.__nvProblems` for a harness that reads it back.
 */
export const installBridge = ({ prefs, project, recent, responses, shapes, rule }) => {
  const answerProblem = new Function(`${rule.join("\n")}\nreturn answerProblem;`)();
  window.__answer = (cmd, v) => {
    if (v && typeof v === "object" && "__malformed" in v) return v.__malformed;
    const p = answerProblem(shapes, cmd, v);
    if (p) {
      const text = `resposta de teste fora da forma real: ${p}`;
      window.__nvProblems = [...(window.__nvProblems ?? []), text];
      window.__nvShapeProblem?.(text);
      setTimeout(() => {
        throw new Error(text);
      });
    }
    return v;
  };
  const store = { ...prefs };
  window.__calls = [];
  window.__prefs = store;
  window.__norvane_bridge = {
    async invoke(cmd, args) {
      window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (cmd === "prefs_get") return Object.prototype.hasOwnProperty.call(store, args.key) ? store[args.key] : null;
      if (cmd === "prefs_set") {
        store[args.key] = args.value;
        return null;
      }
      if (cmd === "project_current") return project;
      if (cmd === "projects_recent") return recent;
      if (Object.prototype.hasOwnProperty.call(responses, cmd)) {
        const r = responses[cmd];
        if (r && typeof r === "object" && "__error" in r) throw r.__error;
        return window.__answer(cmd, r);
      }
      return null;
    },
  };
};

/** What `installBridge` is given: the test's answers, checked here first, and the shape rule. */
export function bridgeArgs({ prefs = {}, project = null, recent = [], responses = {} } = {}) {
  checkAnswers({ ...responses, project_current: project, projects_recent: recent });
  return { prefs, project, recent, responses, shapes, rule: [shapeProblem.toString(), answerProblem.toString()] };
}

/** A fresh page of the browser (a persistent context on a new, empty profile). */
export async function openPage(browser, baseUrl, bridge, viewport) {
  const page = await browser.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await stubBridge(page, bridge);
  await page.goto(baseUrl);
  await page.waitForSelector(".nv-topbar");
  return { page, errors };
}

export async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

export const PROJECT = { path: "/home/ana/projetos/loja-virtual", hasGit: true };

/** Serves the built page and starts chromium once for a test file; closes both after it. */
export function pageSession() {
  const session = { server: null, baseUrl: "", browser: null, close: null };
  const problems = [];
  before(async () => {
    ({ server: session.server, url: session.baseUrl } = await serve());
    const b = await launch();
    session.browser = b.browser;
    session.close = b.close;
    await session.browser.exposeBinding("__nvShapeProblem", (_source, text) => void problems.push(text));
  });
  // An answer outside the recorded shapes fails the test that gave it, whatever the page made of it.
  afterEach(() => assert.deepEqual(problems.splice(0), [], "respostas de teste fora da forma real"));
  after(async () => {
    await session.close?.();
    session.server?.close();
  });
  return session;
}

/** A claude found on PATH and logged in: what a conversation needs to start. */
export const CLAUDE_READY = { name: "claude", path: "/usr/bin/claude", origin: "PATH", installed: true, auth: "conectado", installCmd: "x", loginCmd: "y" };
export const ENGINES_CLAUDE_READY = { type: "engines.status", engines: [CLAUDE_READY] };

/** Hands one core event to the page as the window would. */
export const emitCore = (page, payload) => page.evaluate((p) => window.__norvane_event("core://event", JSON.stringify(p)), payload);

/** The arguments of every call of one command the page made, in order. */
export const callsOf = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

/** The messages of one type the page sent to the core, in order. */
export const coreSent = async (page, type) => (await callsOf(page, "core_request")).map((a) => a.payload).filter((p) => p.type === type);
