// The page at the window's smaller sizes: every view fits without sideways scrolling and
// the top bar's last button stays reachable; a question or permission card that arrives
// under a long conversation is brought into view with its buttons.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { coreSent, emitCore as emit, ENGINES_CLAUDE_READY, openPage, pageSession, shot, PROJECT } from "./harness.mjs";

const session = pageSession();
const DEV = { "ui.profile": "desenvolvedor", "ui.startMode": "inicio" };
const SIZES = [
  { width: 960, height: 600 },
  { width: 1024, height: 700 },
  { width: 1280, height: 800 },
];

/** What overflows sideways: the document itself and any element wider than its box that is not meant to scroll. */
const overflow = (page) =>
  page.evaluate(() => {
    const out = [];
    const root = document.scrollingElement;
    if (root.scrollWidth > root.clientWidth + 1) out.push(`document ${root.scrollWidth} > ${root.clientWidth}`);
    // Bars that clip, and any box that would scroll sideways, except code and terminals,
    // whose long lines scroll on purpose.
    for (const el of document.querySelectorAll("*")) {
      if (el.clientWidth === 0 || el.scrollWidth <= el.clientWidth + 1) continue;
      if (el.closest("pre, code, .cm-editor, .xterm, table")) continue;
      const ox = getComputedStyle(el).overflowX;
      const bar = el.matches(".nv-topbar, .nv-statusbar");
      if (bar || ox === "auto" || ox === "scroll") out.push(`${el.className} ${el.scrollWidth} > ${el.clientWidth}`);
    }
    return out;
  });

const inside = (page, locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth && r.top >= 0 && r.bottom <= window.innerHeight;
  });

describe("the page at the window's smaller sizes", () => {
  for (const size of SIZES) {
    it(`fits at ${size.width}×${size.height} on the home, the modes and the settings`, async () => {
      const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: DEV }, size);
      try {
        await page.getByRole("button", { name: "Configurações" }).waitFor();
        for (const key of ["1", "2", "3", "4", "5"]) {
          await page.keyboard.press(`Control+${key}`);
          await page.waitForTimeout(0);
          if (process.env.FIT_SHOTS) await shot(page, `fit-mode${key}-${size.width}x${size.height}`);
          assert.deepEqual(await overflow(page), [], `mode ${key} at ${size.width}×${size.height}`);
        }
        // The build form's selects and number field are native controls: dark, like the page.
        await page.keyboard.press("Control+3");
        await page.getByRole("button", { name: "Avançado" }).click();
        assert.deepEqual(await overflow(page), [], `advanced build form at ${size.width}×${size.height}`);
        const schemes = await page.evaluate(() =>
          [...document.querySelectorAll("select, input[type=number]")].map((el) => getComputedStyle(el).colorScheme),
        );
        assert.ok(schemes.length > 0);
        assert.deepEqual([...new Set(schemes)], ["dark"]);
        await page.keyboard.press("Control+1");
        await shot(page, `fit-home-${size.width}x${size.height}`);
        assert.equal(await inside(page, page.getByRole("button", { name: "Configurações" })), true, "the settings button is on screen");
        await page.getByRole("button", { name: "Configurações" }).click();
        await page.getByRole("navigation", { name: "Seções das configurações" }).waitFor();
        assert.deepEqual(await overflow(page), [], `settings at ${size.width}×${size.height}`);
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    });
  }

  it("brings a permission card under a long conversation into view", async () => {
    const { page } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { ...DEV, "ui.startMode": "codigo" } }, { width: 1024, height: 700 });
    try {
      await page.keyboard.press("Control+2");
      await emit(page, ENGINES_CLAUDE_READY);
      const first = page.getByRole("textbox", { name: "Primeira mensagem" });
      await first.fill("Explique o projeto");
      await first.press("Enter");
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
      const [start] = await coreSent(page, "session.start");
      const base = { sessionId: start.sessionId, project: PROJECT.path };
      await emit(page, { type: "session.started", ...base, session_id: "eng-1", command: "chat", engine: "claude", model: "" });
      const long = Array.from({ length: 40 }, (_, i) => `Linha ${i + 1} da explicação.`).join("\n\n");
      // The replies and the card arrive in one burst, as they do at the end of a turn.
      const burst = [
        ...Array.from({ length: 6 }, () => ({ type: "message.text", ...base, text: long })),
        { type: "permission.request", ...base, request_id: "p1", tool: "Bash", input_summary: "npm test" },
      ];
      await page.evaluate((events) => {
        for (const e of events) window.__norvane_event("core://event", JSON.stringify(e));
      }, burst);
      const log = page.getByRole("log", { name: "Mensagens da sessão" });
      const deny = log.getByRole("button", { name: "Negar" });
      await deny.waitFor();
      await page.waitForFunction(() => {
        const b = [...document.querySelectorAll(".nv-chat-perm button")].pop();
        const l = document.querySelector(".nv-chat-log");
        if (!b || !l) return false;
        const r = b.getBoundingClientRect();
        const lr = l.getBoundingClientRect();
        return r.top >= lr.top && r.bottom <= lr.bottom;
      });
      assert.equal(await inside(page, deny), true);
      await shot(page, "fit-permission-card");
    } finally {
      await page.close();
    }
  });
});

describe("the composers in a small window", () => {
  const cases = [
    ["Conversar", { width: 1024, height: 700 }, "Control+2", false],
    ["Conversar after \"Começar uma conversa\"", { width: 1024, height: 700 }, "Control+2", true],
    ["the home's side panel", { width: 1280, height: 800 }, "Control+1", false],
  ];
  for (const [where, size, key, start] of cases) {
    it(`keeps the first message's text box and "Enviar" in view in ${where} at ${size.width}×${size.height}`, async () => {
      const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { "ui.profile": "guiado", "ui.startMode": "inicio" } }, size);
      try {
        await emit(page, ENGINES_CLAUDE_READY);
        await page.keyboard.press(key);
        if (start) await page.getByRole("button", { name: "Começar uma conversa" }).click();
        const box = page.getByRole("textbox", { name: "Primeira mensagem" });
        await box.waitFor();
        assert.equal(await inside(page, box), true, "the text box is on screen");
        assert.equal(await inside(page, page.locator(".nv-planejamento").getByRole("button", { name: "Enviar" })), true, "Enviar is on screen");
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    });
  }
});

describe("the reply composer while the first turn runs", () => {
  for (const size of [{ width: 1024, height: 700 }, { width: 1440, height: 900 }]) {
    it(`keeps its text box, "Anexar" and "Enviar" in view at ${size.width}×${size.height}`, async () => {
      const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { "ui.profile": "guiado", "ui.startMode": "inicio" } }, size);
      try {
        await emit(page, ENGINES_CLAUDE_READY);
        await page.keyboard.press("Control+2");
        const first = page.getByRole("textbox", { name: "Primeira mensagem" });
        await first.fill("Rode os testes");
        await first.press("Enter");
        await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
        const [start] = await coreSent(page, "session.start");
        await emit(page, { type: "session.started", sessionId: start.sessionId, project: PROJECT.path, session_id: "eng-9", command: "chat", engine: "claude", model: "" });
        const panel = page.locator(".nv-planejamento");
        const reply = panel.getByRole("textbox", { name: "Responder ao agente…" });
        await reply.waitFor();
        for (const [what, el] of [["the text box", reply], ["Anexar", panel.getByRole("button", { name: "Anexar" })], ["Enviar", panel.getByRole("button", { name: "Enviar" })]])
          assert.equal(await inside(page, el), true, `${what} is on screen`);
        await shot(page, `fit-first-turn-${size.width}x${size.height}`);
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    });
  }
});

describe("a run at the window's default and smaller widths", () => {
  const doc = ".spec/init/project-phases.md";
  const phase = (num, title, status) => ({ num, title, status, attempt: 1, model: "", gates: ["pass", "run", "pending", "pending"] });
  const RUN = [
    { type: "run.started", project: PROJECT.path, run: "r-7", startedAt: new Date().toISOString(), scriptSha256: "", argv: [],
      options: { doc, engine: "claude", keepGoing: false, maxCycles: 3, verify: "always" } },
    { type: "run.state", project: PROJECT.path,
      run: { meta: { run: "r-7", project: PROJECT.path, engine: "claude", input: doc, status: "running", phase_total: "3", phase_cur: "1" }, phases: [], tasks: [] },
      live: { phase: 1, activity: "", model: "" },
      merged: { phases: [phase(1, "Cadastro de clientes com endereço e CEP", "running"), phase(2, "Carrinho de compras", "pending"), phase(3, "Pagamento", "pending")],
        tasks: [1, 2, 3].map((n) => ({ phase: n, index: 1, title: "a", status: "pending", model: "" })), tokensTotal: 0, costTotal: 0, waiting: false } },
  ];
  for (const size of [{ width: 1280, height: 800 }, { width: 1024, height: 700 }]) {
    it(`leaves the project's name and the first phase's title readable at ${size.width}×${size.height}`, async () => {
      const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { ...DEV, "ui.startMode": "construir" } }, size);
      try {
        await page.keyboard.press("Control+3");
        await page.evaluate((events) => events.forEach((e) => window.__norvane_event("core://event", JSON.stringify(e))), RUN);
        await page.locator(".nv-run-pill").waitFor();
        await page.getByText("Cadastro de clientes com endereço e CEP").waitFor();
        if (size.width >= 1280) {
          const name = await page.locator(".nv-switcher-name").evaluate((el) => ({ shown: el.clientWidth, whole: el.scrollWidth }));
          assert.ok(name.whole <= name.shown + 1, `the project's name is cut: ${JSON.stringify(name)}`);
        }
        const title = await page.locator(".nv-build-phase-title").first().evaluate((el) => ({ shown: el.clientWidth, whole: el.scrollWidth }));
        assert.ok(title.whole <= title.shown + 1, `the first phase's title is cut: ${JSON.stringify(title)}`);
        assert.deepEqual(await overflow(page), []);
        await shot(page, `fit-run-${size.width}x${size.height}`);
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    });
  }
});

describe("the git panel in the sidebar", () => {
  const T = Date.parse("2026-03-01T10:00:00Z") / 1000;
  const integrated = {
    id: "w1", project: PROJECT.path, path: "/dados/worktrees/x/login-1", branch: "norvane/login-20260301", baseBranch: "main", baseCommit: "f".repeat(40),
    kind: "run", command: null, executionId: "run-20260301-101500-abcd", status: "integrada", outcome: "ok", orphanCause: null, commitsAhead: 0, dirtyFiles: 0,
    createdAt: T, endedAt: T + 600,
  };
  const responses = {
    git_status: { staged: [], unstaged: [{ path: "src/app.ts", kind: "modificado" }], untracked: ["notas.md"], conflicts: [] },
    git_branches: { current: "main", branches: ["main"], detached: false, upstream: null, ahead: null, behind: null, remotes: [], publishRemote: null, mergeInProgress: false, rebaseInProgress: false },
    git_log: [{ hash: "aaaaaaa", message: "feat: (phase-1) catálogo", date: "2026-03-01T10:10:00Z" }],
    worktree_list: [integrated],
  };
  for (const size of SIZES.slice(1)) {
    it(`shows its whole title and keeps every header's controls inside the sidebar at ${size.width}×${size.height}`, async () => {
      const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { ...DEV, "ui.startMode": "codigo" }, responses }, size);
      try {
        await page.getByRole("button", { name: "Git" }).click();
        const cleanup = page.getByRole("button", { name: "Limpar integradas" });
        await cleanup.waitFor();
        await shot(page, `fit-git-${size.width}x${size.height}`);
        const title = await page.locator(".nv-git-panel .nv-panel-head").getByText("Controle de versão").evaluate((el) =>
          ({ width: [el.scrollWidth, el.clientWidth], height: [el.scrollHeight, el.clientHeight] }));
        assert.ok(title.width[0] <= title.width[1] + 1 && title.height[0] <= title.height[1] + 1, `the title is cut: ${JSON.stringify(title)}`);
        const sticking = await page.locator(".nv-git-panel").evaluate((panel) => {
          const edge = panel.getBoundingClientRect().right;
          return [...panel.querySelectorAll("button")].filter((b) => b.getBoundingClientRect().width > 0 && b.getBoundingClientRect().right > edge + 1)
            .map((b) => b.getAttribute("aria-label") ?? b.textContent);
        });
        assert.deepEqual(sticking, []);
        const wide = await page.locator(".nv-git-panel").evaluate((panel) =>
          [panel, ...panel.querySelectorAll("*")].filter((el) => el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1 && !el.closest(".nv-wt-branch")).map((el) => el.className));
        assert.deepEqual(wide, []);
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    });
  }
});

/** Boxes of the elements matching each selector that intersect one another (pairs of texts). */
const overlaps = (page, selectors) =>
  page.evaluate((sels) => {
    const boxes = sels.flatMap((s) => [...document.querySelectorAll(s)].map((el) => ({ name: `${s} "${el.textContent.trim()}"`, r: el.getBoundingClientRect() })));
    const out = [];
    boxes.forEach((a, i) => boxes.slice(i + 1).forEach((b) => {
      const x = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
      const y = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
      if (x > 1 && y > 1) out.push(`${a.name} × ${b.name}`);
    }));
    return out;
  }, selectors);

describe("the project home in a small window beside the planning panel", () => {
  const responses = {
    git_branches: { current: "main", branches: ["main"], detached: false, upstream: "origin/main", ahead: 0, behind: 0 },
    git_status: { staged: [], unstaged: [], untracked: [], conflicts: [] },
  };
  const missing = {
    type: "init.status", project: PROJECT.path, steps: [
      { id: "project-description", file: ".spec/init/project-description.md", status: "ausente", staleInputs: [] },
      { id: "user-stories", file: ".spec/init/user-stories.md", status: "ausente", staleInputs: [] },
      { id: "database-schema", file: ".spec/init/database-schema.md", status: "ausente", staleInputs: [] },
      { id: "project-phases", file: ".spec/init/project-phases.md", status: "presente", staleInputs: [] },
    ],
  };
  for (const size of SIZES.slice(0, 2)) {
    it(`keeps the base banner's text and the board header's chips readable at ${size.width}×${size.height}`, async () => {
      const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, responses, prefs: { "ui.profile": "guiado", "ui.startMode": "inicio" } }, size);
      try {
        await page.getByText("Projeto ativo").waitFor();
        await emit(page, missing);
        const line = page.locator(".nv-home-baseline");
        await line.getByText("Falta:").waitFor();
        // The missing documents read as a sentence, not one word per line beside the buttons.
        const width = await line.evaluate((el) => el.getBoundingClientRect().width);
        assert.ok(width >= 200, `the base banner's text is ${width}px wide`);
        await page.getByRole("radio", { name: "Quadro" }).click();
        await page.locator(".nv-home-boardview .nv-home-chip", { hasText: "main" }).waitFor();
        await shot(page, `fit-home-board-${size.width}x${size.height}`);
        assert.deepEqual(await overlaps(page, [".nv-home-boardview .nv-home-chip", ".nv-home-boardview .nv-home-viewswitch", ".nv-home-boardview .nv-home-projecthead > button"]), []);
        const clipped = await page.locator(".nv-home-boardview .nv-home-chip").evaluateAll((els) => els.filter((el) => el.scrollWidth > el.clientWidth + 1 || el.getBoundingClientRect().width < 8).map((el) => el.textContent));
        assert.deepEqual(clipped, []);
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    });
  }
});

/**
 * The composer's rows of controls (its status line and its buttons): how many rows each takes,
 * and the controls whose own text breaks onto a second line or that stick out of the row.
 */
const controlRows = (page) =>
  page.evaluate(() => {
    // Lines of an element's text: the tops of its text fragments, a few pixels apart at most on one line.
    const lines = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const tops = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.top).sort((a, b) => a - b);
      return tops.filter((t, i) => i === 0 || t - tops[i - 1] > 6).length;
    };
    const middle = (el) => {
      const r = el.getBoundingClientRect();
      return Math.round(r.top + r.height / 2);
    };
    return [".nv-chat-statusline", ".nv-chat-controls"].map((sel) => {
      const row = document.querySelector(`.nv-planejamento ${sel}`);
      if (!row) return { sel, missing: true };
      const box = row.getBoundingClientRect();
      const kids = [...row.children].filter((el) => !el.matches(".nv-grow") && el.getBoundingClientRect().width > 0);
      const broken = kids.filter((el) => {
        const r = el.getBoundingClientRect();
        return lines(el) > 1 || r.left < box.left - 1 || r.right > box.right + 1;
      });
      return { sel, rows: new Set(kids.map(middle)).size, broken: broken.map((el) => el.textContent), controls: kids.length };
    });
  });

/** Waits until the composer's controls row shows its five controls and no loading line. */
const controlsDrawn = (page) =>
  page.waitForFunction(() => {
    const panel = document.querySelector(".nv-planejamento");
    const row = panel?.querySelector(".nv-chat-controls");
    if (!row || panel.textContent.includes("Carregando modelos…")) return false;
    return [...row.children].filter((el) => !el.matches(".nv-grow") && el.getBoundingClientRect().width > 0).length >= 5;
  });

const assertTidy = (rows, status) => {
  const [statusLine, controls] = rows;
  assert.equal(!!statusLine.missing, !status, JSON.stringify(statusLine));
  for (const r of status ? rows : [controls]) {
    assert.deepEqual(r.broken, [], `${r.sel}: controls drawn on more than one line or outside the composer`);
    assert.ok(r.rows <= 2, JSON.stringify(r));
  }
  assert.ok(controls.controls >= 5, JSON.stringify(controls));
};

describe("the composer in the planning panel", () => {
  for (const size of [{ width: 1024, height: 700 }, { width: 1440, height: 900 }]) {
    it(`keeps every control of the composer whole at ${size.width}×${size.height}`, async () => {
      const { page, errors } = await openPage(session.browser, session.baseUrl, { project: PROJECT, prefs: { ...DEV, "ui.startMode": "codigo" } }, size);
      try {
        await emit(page, ENGINES_CLAUDE_READY);
        const panel = page.locator(".nv-planejamento");
        await panel.getByRole("button", { name: "Começar uma conversa" }).click();
        const first = panel.getByRole("textbox", { name: "Primeira mensagem" });
        await first.waitFor();
        // The core answers the model list once the composer has asked for it, as in the
        // window: an answer sent before the page knows the engine's path is not its own.
        await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload?.type === "models.list"));
        await emit(page, { type: "models.list", engine: "claude", enginePath: "/usr/bin/claude", status: "ok", models: [{ id: "sonnet", label: "Sonnet" }, { id: "opus", label: "Opus" }] });
        // Measured once every control has arrived (the model choice comes with a later
        // script, and its list replaces a loading line).
        await controlsDrawn(page);
        await panel.locator(".nv-chat-controls").scrollIntoViewIfNeeded();
        await shot(page, `fit-plan-composer-${size.width}x${size.height}`);
        assertTidy(await controlRows(page), false);

        await first.fill("Explique o projeto");
        await first.press("Enter");
        await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "core_request" && c.args.payload.type === "session.start"));
        const [begun] = await coreSent(page, "session.start");
        const base = { sessionId: begun.sessionId, project: PROJECT.path };
        await emit(page, { type: "session.started", ...base, session_id: "eng-1", command: "chat", engine: "claude", model: "claude-sonnet-4-5-20250929" });
        await emit(page, { type: "message.text", ...base, text: "Um projeto de loja." });
        await emit(page, { type: "session.turn", ...base, turn: 1, cost_usd: 0.02 });
        await panel.getByRole("textbox", { name: "Responder ao agente…" }).waitFor();
        await controlsDrawn(page);
        await panel.locator(".nv-chat-controls").scrollIntoViewIfNeeded();
        await shot(page, `fit-plan-reply-${size.width}x${size.height}`);
        assertTidy(await controlRows(page), true);
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    });
  }
});
