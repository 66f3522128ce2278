// The window tests' hands on the real window through WebKitWebDriver: the program runs with
// its automation switch on (NORVANE_TEST_AUTOMATION=1, e2e_lib.sh's e2e_webdriver) and the
// driver reaches it over WebKit's inspector server. Controls are found in the page by their
// accessible name and role, clicked and typed into through WebDriver (WebKit delivers the
// input to the page itself: no screen coordinates, no keys lost by a busy X server).
//
//   wd.mjs session                 starts the WebDriver session; prints its id
//   wd.mjs click NAME [ROLE]       clicks the showing, enabled control named NAME
//   wd.mjs fill NAME TEXT          replaces the text of the field named NAME; checks it holds TEXT
//   wd.mjs type TEXT               types TEXT into the focused element
//   wd.mjs keys KEY...             key presses ("ctrl+1", "Return", "Escape") to the focused element
//   wd.mjs appears NAME [ROLE]     waits until a control named NAME shows
//   wd.mjs gone NAME               waits until no control named NAME shows
//   wd.mjs shows TEXT [NAME]       waits until the page shows TEXT, as text or a control's name (inside the element named NAME)
//   wd.mjs drag FROM TO [DY]       drags the element named FROM to DY pixels below the one named TO
//   wd.mjs eval SCRIPT [ARG...]    runs SCRIPT in the page (its arguments as `arguments`); prints the JSON result
//   wd.mjs console                 prints what the page wrote to its console since the session started
//   wd.mjs layout [SELECTOR]       the layout check (ui/testing/layout.mjs); exit 1 with its lines
//   wd.mjs shot FILE               a PNG of the window's page
//
// A name ending in "*" matches as a prefix. ROLE takes ARIA's words or the screen reader's
// ("push button", "radio button", "combo box", "page tab", "check box", "entry"). Every wait
// ends after WD_TIMEOUT seconds (default 60); exit status 1 then, with what was awaited.
// The driver is at WD_URL and the session id in the file WD_SESSION.
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(resolve(root, "ui/package.json"));
const { Key, Session, WebDriver, Origin } = require("selenium-webdriver");
const { Executor, HttpClient } = require("selenium-webdriver/http");
const { layoutScript } = await import(resolve(root, "ui/testing/layout.mjs"));

const url = process.env.WD_URL;
const sessionFile = process.env.WD_SESSION;
const timeout = Number(process.env.WD_TIMEOUT || 60) * 1000;
const [cmd, ...args] = process.argv.slice(2);

const fail = (text) => {
  process.stderr.write(`wd: ${text}\n`);
  process.exit(1);
};
if (!url || !sessionFile) fail("WD_URL e WD_SESSION não definidos");

// Runs in the page: the showing elements named NAME (with ROLE), controls first.
const FIND = `
const [name, role, enabledOnly] = arguments;
// The screen reader's words for a role, as WebKit maps ARIA onto them.
const ROLES = { "push button": ["button"], "toggle button": ["button", "switch"], "radio button": ["radio"], "combo box": ["combobox"],
  "page tab": ["tab"], "check box": ["checkbox", "switch"], "entry": ["textbox"], "text": ["textbox"], "password text": ["textbox"], "menu item": ["menuitem"] };
const want = role ? (ROLES[role] || [role]) : null;
const norm = (t) => (t || "").replace(/\\s+/g, " ").trim();
const prefix = name.endsWith("*") ? name.slice(0, -1) : null;
const fits = (t) => (t = norm(t), prefix !== null ? t.startsWith(prefix) : t === name);
const roleOf = (e) => {
  const r = e.getAttribute("role");
  if (r) return r.split(" ")[0];
  const t = e.tagName.toLowerCase();
  // A button that opens a list or a menu is read as a combo box.
  if (t === "button") { const p = e.getAttribute("aria-haspopup"); return p && p !== "false" ? "combobox" : "button"; }
  if (t === "a" && e.hasAttribute("href")) return "link";
  if (t === "select") return "combobox";
  if (t === "textarea") return "textbox";
  if (t === "summary") return "button";
  if (t === "input") {
    const ty = (e.getAttribute("type") || "text").toLowerCase();
    return ty === "radio" || ty === "checkbox" ? ty : ty === "button" || ty === "submit" ? "button" : "textbox";
  }
  return null;
};
// Text as a screen reader reads it: without what is hidden from it.
const textOf = (n) => n.nodeType === 3 ? n.data : n.nodeType !== 1 || n.getAttribute("aria-hidden") === "true" ? ""
  : n.hasAttribute("aria-label") && n !== top ? n.getAttribute("aria-label") : [...n.childNodes].map(textOf).join("");
let top = null;
const nameOf = (e) => {
  top = e;
  const by = e.getAttribute("aria-labelledby");
  if (by) return by.split(/\\s+/).map((id) => document.getElementById(id)?.textContent || "").join(" ");
  if (e.hasAttribute("aria-label")) return e.getAttribute("aria-label");
  if (e.labels && e.labels.length) return [...e.labels].map((l) => l.textContent).join(" ");
  if (/^(input|textarea|select)$/i.test(e.tagName)) return e.getAttribute("placeholder") || e.getAttribute("title") || "";
  return textOf(e) || e.getAttribute("title") || "";
};
const showing = (e) => {
  const r = e.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0 || e.closest("[inert], [aria-hidden=true]")) return false;
  return !e.checkVisibility || e.checkVisibility({ visibilityProperty: true, opacityProperty: true });
};
const enabled = (e) => !e.disabled && e.getAttribute("aria-disabled") !== "true";
const found = [];
for (const e of document.querySelectorAll("body *")) {
  const r = roleOf(e);
  // A button that opens a popup is read as a combo box, and asked for as either.
  const as = r === "combobox" && e.tagName === "BUTTON" ? ["combobox", "button"] : [r];
  if (want ? !as.some((x) => want.includes(x)) : !(r || e.hasAttribute("aria-label") || e.hasAttribute("tabindex"))) continue;
  if (!fits(nameOf(e)) || !showing(e) || (enabledOnly && !enabled(e))) continue;
  found.push(e);
}
found.sort((a, b) => (roleOf(b) ? 1 : 0) - (roleOf(a) ? 1 : 0));
if (found.length) return found;
// A field drawn by its widget rather than by itself (a terminal's hidden input): the
// widget's box that shows it, where a click gives the field the focus.
for (const e of document.querySelectorAll("textarea[aria-label], input[aria-label]")) {
  if (!fits(e.getAttribute("aria-label")) || (want && !want.includes("textbox"))) continue;
  for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
    const r = a.getBoundingClientRect();
    if (r.width > 10 && r.height > 10 && showing(a)) { found.push(a); break; }
  }
}
return found;`;

const driver = () => new WebDriver(new Session(readFileSync(sessionFile, "utf8").trim(), {}), new Executor(new HttpClient(url)));

/** Calls `fn` until it returns something other than null/false, or fails with `what`. */
async function until(what, fn) {
  const end = Date.now() + timeout;
  let last = null;
  for (;;) {
    try {
      const v = await fn();
      if (v !== null && v !== undefined && v !== false) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= end) fail(`${what} (${timeout / 1000} s)${last ? `: ${last.message || last}` : ""}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const find = (d, name, role, enabledOnly = true) => d.executeScript(FIND, name, role ?? null, enabledOnly).then((els) => els[0] ?? null);

const KEYS = { ctrl: Key.CONTROL, control: Key.CONTROL, shift: Key.SHIFT, alt: Key.ALT, super: Key.META, Return: Key.ENTER, Enter: Key.ENTER,
  Escape: Key.ESCAPE, BackSpace: Key.BACK_SPACE, Tab: Key.TAB, Delete: Key.DELETE, Up: Key.ARROW_UP, Down: Key.ARROW_DOWN, Left: Key.ARROW_LEFT,
  Right: Key.ARROW_RIGHT, Home: Key.HOME, End: Key.END, space: " ", Page_Up: Key.PAGE_UP, Page_Down: Key.PAGE_DOWN };

async function press(d, spec) {
  const parts = spec.split("+");
  const keys = parts.map((p) => KEYS[p] ?? (p.length === 1 ? p : fail(`tecla desconhecida: ${p}`)));
  let a = d.actions();
  for (const k of keys) a = a.keyDown(k);
  for (const k of keys.reverse()) a = a.keyUp(k);
  await a.perform();
}

// In the window's painting without compositing (a machine without GPU) a screenshot waits
// for the page's next paint: the page is nudged by an invisible change until it comes.
async function shot(d, file) {
  let done = false;
  const png = d.takeScreenshot().finally(() => (done = true));
  for (let i = 0; !done && i < 600; i++) {
    await new Promise((r) => setTimeout(r, 100));
    if (!done) await d.executeScript("document.documentElement.style.outline = arguments[0] ? '1px solid rgba(0,0,0,0.004)' : ''", i % 2 === 0).catch(() => {});
  }
  writeFileSync(file, await png, "base64");
  await d.executeScript("document.documentElement.style.outline = ''").catch(() => {});
}

const CONSOLE = `
if (!window.__nvConsole) {
  window.__nvConsole = [];
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const orig = console[level].bind(console);
    console[level] = (...a) => { window.__nvConsole.push(level + ": " + a.map((x) => { try { return typeof x === "string" ? x : JSON.stringify(x); } catch { return String(x); } }).join(" ")); orig(...a); };
  }
  addEventListener("error", (e) => window.__nvConsole.push("error: " + e.message));
  addEventListener("unhandledrejection", (e) => window.__nvConsole.push("error: " + (e.reason?.message ?? e.reason)));
}`;

const run = {
  async session() {
    const started = Date.now();
    const r = await fetch(`${url}/session`, { method: "POST", body: JSON.stringify({ capabilities: { alwaysMatch: {} } }) });
    const body = await r.json();
    if (!r.ok || !body.value?.sessionId) fail(`sessão recusada: ${JSON.stringify(body).slice(0, 400)}`);
    writeFileSync(sessionFile, body.value.sessionId);
    process.stderr.write(`wd: sessão em ${Date.now() - started} ms\n`);
    await driver().executeScript(CONSOLE);
    console.log(body.value.sessionId);
  },
  async click(name, role) {
    const d = driver();
    await until(`controle "${name}" não encontrado para clicar`, async () => {
      const el = await find(d, name, role);
      if (!el) return null;
      await el.click();
      return true;
    });
  },
  async fill(name, text) {
    const d = driver();
    await until(`"${name}" não ficou com o texto digitado`, async () => {
      const el = await find(d, name, null);
      if (!el) return null;
      await el.click();
      await el.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
      await el.sendKeys(text);
      return (await d.executeScript("return arguments[0].value", el)) === text;
    });
  },
  async type(text) {
    await driver().actions().sendKeys(text).perform();
  },
  async keys(...specs) {
    const d = driver();
    for (const s of specs) await press(d, s);
  },
  async appears(name, role) {
    const d = driver();
    await until(`"${name}" não apareceu na janela`, () => find(d, name, role, false));
  },
  async gone(name) {
    const d = driver();
    await until(`"${name}" continuou na janela`, async () => !(await find(d, name, null, false)));
  },
  async shows(text, name) {
    const d = driver();
    await until(`"${text}" não apareceu${name ? ` em "${name}"` : ""}`, async () => {
      const where = name ? await find(d, name, null, false) : null;
      if (name && !where) return null;
      // What a screen reader reads counts too: a control named TEXT.
      if (!name && (await find(d, text, null, false))) return true;
      // The text as written, whatever case the style shows it in, and a field's value.
      const script = `const el = arguments[0] || document.body; const t = arguments[1];
        return [el.textContent, el.innerText, el.value].some((x) => (x || "").replace(/\\s+/g, " ").includes(t));`;
      return d.executeScript(script, where, text);
    });
  },
  async drag(from, to, dy = "0") {
    const d = driver();
    const a = await until(`"${from}" não encontrado para arrastar`, () => find(d, from, null));
    const b = await until(`"${to}" não encontrado`, () => find(d, to, null, false));
    const rb = await b.getRect();
    const ra = await a.getRect();
    const sx = Math.round(ra.x + ra.width / 2);
    const sy = Math.round(ra.y + ra.height / 2);
    const tx = Math.round(rb.x + rb.width / 2);
    const ty = Math.round(rb.y + rb.height / 2 + Number(dy));
    let act = d.actions().move({ origin: Origin.VIEWPORT, x: sx, y: sy }).press();
    for (let i = 1; i <= 8; i++) act = act.move({ origin: Origin.VIEWPORT, x: Math.round(sx + ((tx - sx) * i) / 8), y: Math.round(sy + ((ty - sy) * i) / 8), duration: 40 });
    await act.release().perform();
  },
  async eval(script, ...rest) {
    console.log(JSON.stringify(await driver().executeScript(script, ...rest)));
  },
  async console() {
    const lines = await driver().executeScript("return window.__nvConsole ?? []");
    for (const l of lines) console.log(l);
  },
  async layout(scope) {
    const d = driver();
    await d.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
    const found = await d.executeScript(layoutScript, scope ?? null);
    for (const l of found) console.log(l);
    if (found.length) process.exit(1);
  },
  async shot(file) {
    await shot(driver(), file);
  },
};

if (!run[cmd]) fail(`comando desconhecido: ${cmd ?? ""}`);
await run[cmd](...args).catch((e) => fail(`${cmd}: ${e.message || e}`));
