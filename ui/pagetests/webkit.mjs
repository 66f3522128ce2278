// The page tests' other browser: WebKitGTK, the engine the window shows the page in, driven
// through its own WebDriver (WebKitWebDriver, Debian's webkit2gtk-driver) with WebKitGTK's
// MiniBrowser in automation mode on a private Xvfb display. The page gets the same stub
// bridge as in chromium (harness.mjs), installed by a script the server puts first in the
// page's head, so it runs before the page's own scripts.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, afterEach, before } from "node:test";
import { Builder, By, until } from "selenium-webdriver";
import { layoutScript } from "../testing/layout.mjs";
import { artifacts, bridgeArgs, dist, installBridge, serve } from "./harness.mjs";

export { By, until };

/** WebKitGTK's MiniBrowser, which Debian ships inside libwebkit2gtk-4.1-0 beside the web process. */
export function miniBrowser() {
  for (const triplet of existsSync("/usr/lib") ? readdirSync("/usr/lib") : []) {
    const p = `/usr/lib/${triplet}/webkit2gtk-4.1/MiniBrowser`;
    if (existsSync(p)) return p;
  }
  return null;
}

const freePort = () =>
  new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });

/** A private X display (Xvfb picks a free number and says which on a pipe). */
export function startDisplay(size = "1920x1200") {
  return new Promise((ok, fail) => {
    const x = own(spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${size}x24`, "-nolisten", "tcp", "-nolisten", "unix", "-ardelay", "60000"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    }));
    let text = "";
    let err = "";
    x.stderr.on("data", (d) => (err += d));
    x.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) ok({ display: `:${text.trim()}`, stop: () => x.kill() });
    });
    x.once("exit", (code) => fail(new Error(`o Xvfb terminou (${code}): ${err.slice(-400)}`)));
  });
}

/**
 * WebKitWebDriver on a free loopback port, once it answers. `env` is what it and the
 * browser it starts run with (the display among it).
 */
export async function startDriver(env) {
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const proc = own(spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "ignore", "pipe"] }));
    let err = "";
    proc.stderr.on("data", (d) => (err += d));
    let exited = false;
    proc.once("exit", () => (exited = true));
    const url = `http://127.0.0.1:${port}`;
    const end = Date.now() + 30_000;
    while (!exited && Date.now() < end) {
      try {
        const r = await fetch(`${url}/status`);
        if (r.ok) return { url, stop: () => proc.kill() };
      } catch {
        // not listening yet
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    proc.kill();
    // Another program took the port between our look and the driver's bind: try another.
    if (attempt >= 2 || !exited) throw new Error(`o WebKitWebDriver não respondeu: ${err.slice(-400)}`);
  }
}

// Children that outlive a test runner killed at its time limit would hold a display each.
const children = new Set();
// (The browser goes with its display.)
process.once("exit", () => children.forEach((c) => c.kill()));
for (const sig of ["SIGTERM", "SIGINT"]) process.once(sig, () => process.exit(1));
const own = (proc) => {
  children.add(proc);
  proc.once("exit", () => children.delete(proc));
  return proc;
};

/** A WebDriver session on a fresh MiniBrowser. */
export async function startBrowser(driverUrl) {
  const binary = miniBrowser();
  if (!binary) throw new Error("MiniBrowser do WebKitGTK 4.1 não encontrado (pacote libwebkit2gtk-4.1-0)");
  const started = Date.now();
  const driver = await new Builder()
    .usingServer(driverUrl)
    .withCapabilities({ browserName: "MiniBrowser", "webkitgtk:browserOptions": { binary, args: ["--automation"] } })
    .build();
  return { driver, startedIn: Date.now() - started };
}

/**
 * Makes the page's own area (what `innerWidth`/`innerHeight` measure) exactly `size`: the
 * browser's window holds a tool bar besides it, whose height is only known once drawn.
 */
export async function setViewport(driver, { width, height }) {
  for (let i = 0; i < 4; i++) {
    const [w, h, ow, oh] = await driver.executeScript("return [innerWidth, innerHeight, outerWidth, outerHeight]");
    if (w === width && h === height) return;
    await driver.manage().window().setRect({ width: width + (ow - w), height: height + (oh - h) });
    await driver.wait(async () => {
      const [nw, nh] = await driver.executeScript("return [innerWidth, innerHeight]");
      return nw !== w || nh !== h || (nw === width && nh === height);
    }, 10_000).catch(() => {});
  }
  const [w, h] = await driver.executeScript("return [innerWidth, innerHeight]");
  assert.deepEqual({ width: w, height: h }, { width, height }, "a área da página não ficou do tamanho pedido");
}

/**
 * Serves the built page, starts a display, the driver and one MiniBrowser for a test file,
 * and closes them after it. An answer outside the recorded shapes fails the test that gave it.
 */
export function webkitSession() {
  const session = { baseUrl: "", driver: null, startedIn: 0 };
  const stubs = new Map();
  let server = null;
  let display = null;
  let wd = null;
  before(async () => {
    ({ server, url: session.baseUrl } = await serve((url, res) => {
      const stub = url.searchParams.get("stub");
      if (url.pathname.startsWith("/__stub/")) {
        const id = url.pathname.slice("/__stub/".length).replace(/\.js$/, "");
        if (!stubs.has(id)) return res.writeHead(404).end(), true;
        res.writeHead(200, { "content-type": "text/javascript" }).end(`(${installBridge.toString()})(${JSON.stringify(stubs.get(id))});`);
        return true;
      }
      if (url.pathname === "/__blank") return res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end("<!doctype html><body style=margin:0></body>"), true;
      if ((url.pathname === "/" || url.pathname === "/index.html") && stub) {
        const page = readFileSync(join(dist, "index.html"), "utf8").replace("<head>", `<head><script src="/__stub/${stub}.js"></script>`);
        res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end(page);
        return true;
      }
      return false;
    }));
    display = await startDisplay();
    // The window paints without compositing when there is no GPU; the layout is the same
    // either way, and with compositing a screenshot does not wait for the next change.
    wd = await startDriver({ ...process.env, DISPLAY: display.display, NO_AT_BRIDGE: "1" });
    ({ driver: session.driver, startedIn: session.startedIn } = await startBrowser(wd.url));
  });
  afterEach(async () => {
    const problems = session.driver ? await session.driver.executeScript("return window.__nvProblems ?? []").catch(() => []) : [];
    assert.deepEqual(problems, [], "respostas de teste fora da forma real");
  });
  after(async () => {
    await session.driver?.quit().catch(() => {});
    wd?.stop();
    display?.stop();
    server?.close();
  });
  let next = 0;
  /**
   * Loads the page at `size` with a stub bridge (as harness.mjs' `stubBridge` takes it) and
   * waits for its frame. Returns the page's errors so far as a function.
   */
  session.open = async (bridge, size) => {
    const id = String(++next);
    stubs.set(id, bridgeArgs(bridge));
    const d = session.driver;
    await d.get(`${session.baseUrl}?stub=${id}`);
    await setViewport(d, size);
    await d.wait(until.elementLocated(By.css(".nv-topbar")), 30_000);
    await d.executeScript(`window.__nvErrors = []; addEventListener("error", (e) => window.__nvErrors.push(String(e.message)));`);
    return { errors: () => d.executeScript("return window.__nvErrors") };
  };
  /** An empty page of the server at `size`, for a test that writes its own. */
  session.blank = async (size) => {
    await session.driver.get(`${session.baseUrl}__blank`);
    await setViewport(session.driver, size);
  };
  return session;
}

/** The layout check (../testing/layout.mjs) on the page as drawn, inside `scope` (a selector) or the whole body. */
export async function layoutProblems(driver, scope) {
  // Measured once the page has drawn what it just laid out.
  await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
  return driver.executeScript(layoutScript, scope ?? null);
}

/** Calls `fn` until it returns something truthy (a condition on the page), up to `ms`. */
export const waitFor = (driver, fn, ms = 30_000, what = "a condição") => driver.wait(async () => !!(await fn()), ms, `${what} não aconteceu em ${ms / 1000} s`);

/** Waits for the page to show `text` somewhere inside `scope`. */
export const waitText = (driver, text, scope = "body") =>
  waitFor(driver, () => driver.executeScript("return !!document.querySelector(arguments[0])?.textContent.includes(arguments[1])", scope, text), 30_000, `"${text}"`);

export async function shot(driver, name) {
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, `${name}.png`), await driver.takeScreenshot(), "base64");
}

/**
 * The control whose accessible name (its aria-label, or else its text) is `name`, among
 * `selector`, once the page shows one. A name ending in "*" matches its start.
 */
export async function named(driver, name, selector = "button, [role=radio], [role=tab], a, input, textarea, select") {
  let el = null;
  await waitFor(driver, async () => {
    el = await driver.executeScript(
      `const [name, sel] = arguments;
       const prefix = name.endsWith("*") ? name.slice(0, -1) : null;
       const fits = (t) => (t = (t || "").trim().replace(/\\s+/g, " "), prefix !== null ? t.startsWith(prefix) : t === name);
       return [...document.querySelectorAll(sel)].find((e) => {
         const r = e.getBoundingClientRect();
         return r.width > 0 && r.height > 0 && (fits(e.getAttribute("aria-label")) || (!e.hasAttribute("aria-label") && fits(e.textContent)));
       }) ?? null;`,
      name,
      selector,
    );
    return el;
  }, 30_000, `o controle "${name}"`);
  return el;
}

/** Clicks the control named `name` (see `named`). */
export const click = async (driver, name, selector) => (await named(driver, name, selector)).click();
