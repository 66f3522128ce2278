import { describe, expect, it, vi } from "vitest";
import { fitSizes, LayoutController, presetLayout, readLayout, serializeLayout, visibilityOf, type Timers } from "./layout";

const win = { width: 1280, height: 800 };

function fakeTimers() {
  let next = 1;
  const jobs = new Map<number, () => void>();
  const timers: Timers = {
    set: (fn) => {
      const id = next++;
      jobs.set(id, fn);
      return id;
    },
    clear: (h) => void jobs.delete(h as number),
  };
  const runAll = () => {
    for (const [id, fn] of [...jobs]) {
      jobs.delete(id);
      fn();
    }
  };
  return { timers, runAll, pending: () => jobs.size };
}

function controller(saved: unknown = null, hasProject = true) {
  const writes: unknown[] = [];
  const t = fakeTimers();
  const c = new LayoutController((doc) => void writes.push(doc), t.timers);
  c.setAvailable(win);
  c.load(saved, win);
  c.setProject(hasProject);
  return { c, writes, ...t };
}

describe("reading the layout preference", () => {
  it.each([
    ["not an object", "oops", 240],
    ["a sidebar of 5000 px on a 1280 px window", { version: 2, modes: { codigo: { sidebar: { size: 5000 } } } }, 240],
    ["a sidebar of 100 px", { version: 2, modes: { codigo: { sidebar: { size: 100 } } } }, 160],
    ["a negative size", { version: 2, modes: { codigo: { sidebar: { size: -3 } } } }, 240],
    ["a text size", { version: 2, modes: { codigo: { sidebar: { size: "300" } } } }, 240],
    ["a usable size", { version: 2, modes: { codigo: { sidebar: { size: 312.4 } } } }, 312],
  ])("%s", (_name, value, sidebar) => {
    expect(readLayout(value, win).modes.codigo.sidebar).toBe(sidebar);
  });

  it("reads the older format as the code mode's sizes and ignores its visibility", () => {
    const old = { sidebar: { size: 300 }, chat: { size: 420 }, terminal: { size: 260 }, panels: { sidebar: "closed" } };
    const l = readLayout(old, win);
    expect(l.modes.codigo).toMatchObject({ sidebar: 300, planejamento: 420, terminal: 260 });
    expect(l.modes.conversar).toEqual(presetLayout().modes.conversar);
    expect(l.panels).toEqual({});
  });

  it("takes the terminal bound from the window height", () => {
    const l = readLayout({ version: 2, modes: { codigo: { terminal: { size: 900 } } } }, win);
    expect(l.modes.codigo.terminal).toBe(240);
  });

  it("keeps only open and closed choices", () => {
    const l = readLayout({ version: 2, panels: { sidebar: "closed", terminal: "maybe", center: "open" } }, win);
    expect(l.panels).toEqual({ sidebar: "closed", center: "open" });
  });

  it("round-trips what it writes", () => {
    const l = readLayout({ version: 2, panels: { terminal: "open" }, modes: { revisar: { center: { size: 600 } } } }, win);
    expect(readLayout(serializeLayout(l), win)).toEqual(l);
    expect(serializeLayout(l)).toMatchObject({ version: 2, panels: { terminal: "open" } });
  });
});

describe("visibility", () => {
  it.each([
    ["inicio", { sidebar: false, center: true, planejamento: true, terminal: false }],
    ["conversar", { sidebar: true, center: true, planejamento: true, terminal: false }],
    ["construir", { sidebar: true, center: true, planejamento: false, terminal: false }],
    ["revisar", { sidebar: false, center: true, planejamento: false, terminal: false }],
    ["codigo", { sidebar: true, center: true, planejamento: true, terminal: true }],
  ] as const)("preset of %s", (mode, want) => {
    expect(visibilityOf(mode, {}, {})).toEqual(want);
  });

  it("override beats the user's choice, which beats the preset", () => {
    expect(visibilityOf("revisar", { sidebar: "open", terminal: "open" }, { terminal: false }).sidebar).toBe(true);
    expect(visibilityOf("revisar", { sidebar: "open", terminal: "open" }, { terminal: false }).terminal).toBe(false);
  });

  it("never hides all four: planejamento in conversar, the centre elsewhere", () => {
    const closed = { sidebar: "closed", center: "closed", planejamento: "closed", terminal: "closed" } as const;
    expect(visibilityOf("conversar", closed, {})).toMatchObject({ planejamento: true, center: false });
    expect(visibilityOf("codigo", closed, {})).toMatchObject({ center: true, planejamento: false });
  });
});

describe("fitting", () => {
  it("keeps the terminal between 200 px and the column minus 200 px", () => {
    const v = { sidebar: true, center: true, planejamento: true, terminal: true };
    const s = { sidebar: 240, center: 480, planejamento: 380, terminal: 700 };
    expect(fitSizes(s, v, { width: 1280, height: 800 }).terminal).toBe(600);
    expect(fitSizes({ ...s, terminal: 50 }, v, { width: 1280, height: 800 }).terminal).toBe(200);
  });

  it("shrinks side panels, the larger first, never below their minimums", () => {
    const v = { sidebar: true, center: true, planejamento: true, terminal: false };
    const s = { sidebar: 240, center: 480, planejamento: 500, terminal: 240 };
    const a = fitSizes(s, v, { width: 800, height: 800 });
    expect(a.sidebar + a.planejamento).toBe(600);
    expect(a.planejamento).toBeGreaterThanOrEqual(a.sidebar);
    const b = fitSizes(s, v, { width: 300, height: 800 });
    expect(b).toMatchObject({ sidebar: 160, planejamento: 200 });
  });
});

describe("layout controller", () => {
  it("refuses to hide the last visible panel, with its reason", () => {
    const { c } = controller({ version: 2, panels: { sidebar: "closed", center: "closed", planejamento: "closed" } });
    expect(c.snapshot().visible).toEqual({ sidebar: false, center: false, planejamento: false, terminal: true });
    expect(c.hideReason("terminal")).toBe("layout.hide.lastPanel");
    expect(c.hide("terminal")).toBe(false);
    expect(c.snapshot().visible.terminal).toBe(true);
  });

  it("writes once for two quick resizes, the whole document", () => {
    const { c, writes, runAll, pending } = controller();
    c.resize("sidebar", 300);
    c.resize("sidebar", 320);
    expect(writes).toHaveLength(0);
    expect(pending()).toBe(1);
    runAll();
    expect(writes).toHaveLength(1);
    expect(writes[0]).toMatchObject({ version: 2, modes: { codigo: { sidebar: { size: 320 } } } });
  });

  it("saves the user's choices, never the interface's own", () => {
    const { c, writes, runAll } = controller();
    c.autoHide("terminal");
    runAll();
    expect(writes).toHaveLength(0);
    c.hide("sidebar");
    runAll();
    expect(writes).toHaveLength(1);
    expect((writes[0] as { panels: object }).panels).toEqual({ sidebar: "closed" });
  });

  it("drops the override on a mode change", () => {
    const { c } = controller();
    c.autoHide("terminal");
    expect(c.snapshot().visible.terminal).toBe(false);
    c.setMode("conversar");
    c.setMode("codigo");
    expect(c.snapshot().visible.terminal).toBe(true);
  });

  it("hides sidebar and planejamento without a project, without saving it", () => {
    const { c, writes, runAll } = controller(null, false);
    expect(c.snapshot().visible).toMatchObject({ sidebar: false, planejamento: false, center: true });
    c.setProject(true);
    expect(c.snapshot().visible).toMatchObject({ sidebar: true, planejamento: true });
    runAll();
    expect(writes).toHaveLength(0);
  });

  it("focus mode shows one panel, saves nothing, and puts everything back", () => {
    const { c, writes, runAll } = controller();
    c.resize("sidebar", 300);
    c.enterFocus("terminal");
    expect(writes).toHaveLength(1); // the pending write goes out when focus begins
    expect(c.snapshot().visible).toEqual({ sidebar: false, center: false, planejamento: false, terminal: true });
    c.resize("terminal", 400);
    runAll();
    expect(writes).toHaveLength(1);
    c.exitFocus();
    expect(c.snapshot().visible).toEqual({ sidebar: true, center: true, planejamento: true, terminal: true });
    expect(c.snapshot().sizes.sidebar).toBe(300);
    expect(c.snapshot().focus).toBeNull();
  });

  it("toggleFocus picks the last focused panel, else planejamento", () => {
    const { c } = controller();
    c.toggleFocus();
    expect(c.snapshot().focus).toBe("planejamento");
    c.toggleFocus();
    c.lastFocusedPanel = "sidebar";
    c.toggleFocus();
    expect(c.snapshot().focus).toBe("sidebar");
  });

  it("without a project the sidebar cannot be focused", () => {
    const { c } = controller(null, false);
    c.enterFocus("sidebar");
    expect(c.snapshot().focus).toBeNull();
    c.enterFocus("center");
    expect(c.snapshot().focus).toBe("center");
  });

  it("a user's change ends focus mode first", () => {
    const { c } = controller();
    c.enterFocus("center");
    c.show("terminal");
    expect(c.snapshot().focus).toBeNull();
    expect(c.snapshot().visible.sidebar).toBe(true);
  });

  it("dragging a panel to zero closes it for the user; a size above the window is ignored", () => {
    const { c, writes, runAll } = controller();
    c.resize("sidebar", 2000);
    c.resize("sidebar", 0);
    runAll();
    expect(c.snapshot().visible.sidebar).toBe(false);
    expect(writes).toHaveLength(1);
    expect(writes[0]).toMatchObject({ panels: { sidebar: "closed" }, modes: { codigo: { sidebar: { size: 240 } } } });
  });

  it("ignores a failed write", () => {
    const t = fakeTimers();
    const write = vi.fn(() => Promise.reject(new Error("db")));
    const c = new LayoutController(write, t.timers);
    c.load(null, win);
    c.setProject(true);
    c.hide("terminal");
    t.runAll();
    expect(write).toHaveBeenCalledTimes(1);
    expect(c.snapshot().visible.terminal).toBe(false);
  });
});
