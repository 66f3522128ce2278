import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "./root";
import { runView } from "./topBar";
import { deliver } from "./bridge";
import { getState, reset, setSlice, setState } from "./store";
import { uncataloguedTexts } from "./catalogueCheck";
import { MODES } from "./layout";
import { pageLayout } from "./layoutContext";

const PROJECT = { path: "/home/ana/loja", hasGit: true };
let prefs: Record<string, unknown>;
let calls: { cmd: string; args: Record<string, unknown> }[];
let files: Record<string, unknown>;

function bridge(project: unknown, fail: string[] = []) {
  window.__norvane_bridge = {
    invoke: async (cmd, a) => {
      const args = (a ?? {}) as Record<string, unknown>;
      calls.push({ cmd, args });
      if (fail.includes(cmd)) throw "falhou";
      if (cmd === "prefs_get") return (prefs[args.key as string] ?? null) as unknown;
      if (cmd === "prefs_set") {
        prefs[args.key as string] = args.value;
        return null;
      }
      if (cmd === "project_current") return project;
      if (cmd === "projects_recent") return [{ path: "/home/ana/loja", lastOpenedAt: 2 }];
      if (cmd === "file_read") {
        const f = files[args.path as string];
        if (f === undefined) throw "arquivo não encontrado";
        return f;
      }
      return null;
    },
  };
}

beforeEach(() => {
  reset();
  prefs = {};
  calls = [];
  files = {};
  pageLayout.setProject(false);
  pageLayout.exitFocus();
});
afterEach(() => {
  cleanup();
  delete window.__norvane_bridge;
});

async function start(project: unknown = PROJECT) {
  bridge(project);
  render(<AppRoot />);
  await waitFor(() => expect(screen.queryByText("Carregando layout…")).toBeNull());
  if (project) await waitFor(() => expect(getState().project.current).not.toBeNull());
}

const ctrl = (key: string, extra: Record<string, unknown> = {}) =>
  act(() => {
    fireEvent.keyDown(window, { key, ctrlKey: true, ...extra });
  });

describe("application root", () => {
  it("shows only catalogue texts on every screen and mode", async () => {
    prefs["ui.profile"] = "desenvolvedor";
    await start();
    const seen: string[] = [];
    for (const mode of MODES) {
      act(() => setSlice("ui", { mode }));
      seen.push(...uncataloguedTexts(document.body));
    }
    for (const s of ["settings", "painel"] as const) {
      act(() => setState({ screen: s }));
      seen.push(...uncataloguedTexts(document.body));
    }
    act(() => setSlice("ui", { settingsSection: "appearance" }));
    act(() => setState({ screen: "settings" }));
    seen.push(...uncataloguedTexts(document.body));
    act(() => setState({ screen: "project" }));
    await ctrl("k");
    seen.push(...uncataloguedTexts(document.body));
    expect([...new Set(seen)]).toEqual([]);
  });

  it("asks for a profile on a first run with no saved layout, and writes the choice", async () => {
    await start(null);
    const dialog = await screen.findByRole("dialog", { name: "Como você quer usar o Norvane?" });
    expect(dialog).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByText("Guiado"));
    });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    const writes = calls.filter((c) => c.cmd === "prefs_set").map((c) => c.args.key);
    expect(writes).toEqual(["ui.profile", "ui.technicalDetails", "ui.hideToolCommands", "ui.startMode"]);
    expect(getState().ui).toMatchObject({ profile: "guiado", technicalDetails: false, mode: "inicio" });
  });

  it("takes desenvolvedor silently when a layout is saved but no profile, keeping the user's own settings", async () => {
    prefs.layout = { version: 2, panels: {}, modes: {} };
    await start();
    await waitFor(() => expect(prefs["ui.profile"]).toBe("desenvolvedor"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(getState().ui).toMatchObject({ profile: "desenvolvedor", technicalDetails: false, hideToolCommands: true });
    expect(calls.filter((c) => c.cmd === "prefs_set").map((c) => c.args.key)).toEqual(["ui.profile"]);
    expect(getState().ui.mode).toBe("inicio");
  });

  it("with no project, Ctrl+2 does nothing and the mode buttons are disabled", async () => {
    prefs["ui.profile"] = "desenvolvedor";
    await start(null);
    const before = getState().ui.mode;
    await ctrl("2", { code: "Digit2" });
    expect(getState().ui.mode).toBe(before);
    for (const b of screen.getByRole("navigation", { name: "Modos" }).querySelectorAll("button")) {
      expect(b.getAttribute("aria-disabled")).toBe("true");
      expect(b.getAttribute("title")).toBe("Abra um projeto para usar os modos");
    }
  });

  it("Escape in focus mode with the palette open closes the palette, not focus mode", async () => {
    prefs["ui.profile"] = "desenvolvedor";
    await start();
    act(() => pageLayout.enterFocus("center"));
    await ctrl("k");
    const input = screen.getByRole("combobox", { name: "Paleta de comandos" });
    act(() => {
      fireEvent.keyDown(input, { key: "Escape" });
    });
    expect(screen.queryByRole("dialog", { name: "Paleta de comandos" })).toBeNull();
    expect(pageLayout.snapshot().focus).toBe("center");
    act(() => {
      fireEvent.keyDown(window, { key: "Escape" });
    });
    expect(pageLayout.snapshot().focus).toBeNull();
  });

  it("the palette runs the selected entry with the keyboard and skips disabled ones", async () => {
    prefs["ui.profile"] = "desenvolvedor";
    await start();
    await ctrl("k");
    const input = screen.getByRole("combobox", { name: "Paleta de comandos" });
    fireEvent.change(input, { target: { value: "modo rev" } });
    act(() => {
      fireEvent.keyDown(input, { key: "Enter" });
    });
    expect(getState().ui.mode).toBe("revisar");
    expect(screen.queryByRole("dialog", { name: "Paleta de comandos" })).toBeNull();
  });

  it("shows the core banner while the core is down and drops it on core.ready", async () => {
    prefs["ui.profile"] = "desenvolvedor";
    await start();
    act(() => deliver("core://down", JSON.stringify({ code: 137, signal: null, restarts: 1, restarting: true })));
    expect(screen.getByRole("alert").textContent).toContain("O núcleo do app caiu (código 137).");
    expect(screen.getByRole("alert").textContent).toContain("Reiniciando…");
    act(() => deliver("core://down", JSON.stringify({ code: null, restarts: 5, restarting: false })));
    expect(screen.getByRole("alert").textContent).toContain("(código —)");
    expect(screen.getByRole("alert").textContent).toContain("Não foi possível reiniciar o núcleo; reabra o app.");
    act(() => deliver("core://event", JSON.stringify({ type: "core.ready", harnessRoot: "/h", harnessVersion: "1.2" })));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(getState().core).toMatchObject({ ready: true, harnessRoot: "/h", harnessVersion: "1.2", down: null });
  });

  it("keeps the last 100 core errors", async () => {
    prefs["ui.profile"] = "desenvolvedor";
    await start();
    act(() => {
      for (let i = 0; i < 105; i++) deliver("core://event", JSON.stringify({ type: "error", context: "session", message: `e${i}` }));
    });
    const errs = getState().core.errors;
    expect(errs).toHaveLength(100);
    expect(errs[0]).toEqual({ context: "session", message: "e5" });
  });

  it("watches the project's initialisation once and keeps nothing in browser storage", async () => {
    prefs["ui.profile"] = "desenvolvedor";
    localStorage.clear();
    await start();
    const watches = calls.filter((c) => c.cmd === "core_request");
    expect(watches.map((c) => c.args.payload)).toEqual([{ type: "init.watch", project: PROJECT.path }]);
    expect(calls.filter((c) => c.cmd === "project_watch").map((c) => c.args)).toEqual([{ root: PROJECT.path }]);
    expect(localStorage.length).toBe(0);
  });
});

describe("conversation documents", () => {
  const plan = "/home/ana/loja/.spec/features/carrinho/PLAN.md";

  it("a conversation with only a plan shows Plano, the others disabled with their reasons", async () => {
    prefs["ui.profile"] = "desenvolvedor";
    files[plan] = { text: "# Plano\n\n- [x] fazer\n", eol: "lf", finalNewline: true };
    await start();
    act(() => setSlice("ui", { mode: "conversar" }));
    expect(document.querySelector('[data-panel-id="center"]')).toBeNull();
    act(() => setSlice("session", { appSessionId: "s1", artifacts: { files: [{ path: ".spec/features/carrinho/PLAN.md", change: "criado" }], slug: "carrinho" } }));
    const tabs = await screen.findByRole("tablist", { name: "Documentos da conversa" });
    await waitFor(() => expect(tabs.querySelector('[aria-selected="true"]')?.textContent).toBe("Plano"));
    const spec = screen.getByRole("tab", { name: "Especificação" });
    expect(spec.getAttribute("aria-disabled")).toBe("true");
    expect(spec.getAttribute("title")).toBe("Especificação ainda não existe para esta conversa.");
    expect(screen.getByRole("tab", { name: "Fases" }).getAttribute("title")).toBe("Fases ainda não existe para esta conversa.");
    await screen.findByRole("region", { name: ".spec/features/carrinho/PLAN.md".replace(/^/, "Artefato ") });
    expect(uncataloguedTexts(document.body)).toEqual([]);
  });

  it("shows a document with Windows line ends unchanged in Fonte", async () => {
    prefs["ui.profile"] = "desenvolvedor";
    files["/home/ana/loja/.spec/features/x/SPEC.md"] = { text: "a\nb", eol: "crlf", finalNewline: true };
    await start();
    act(() => setSlice("ui", { mode: "conversar" }));
    act(() => setSlice("session", { artifacts: { files: [{ path: ".spec/features/x/SPEC.md", change: "criado" }], slug: "x" } }));
    const source = await screen.findByRole("radio", { name: "Fonte" });
    act(() => {
      fireEvent.click(source);
    });
    expect(document.querySelector(".nv-source")?.textContent).toBe("a\r\nb\r\n");
  });

  it("a listed document that fails to read shows its error", async () => {
    prefs["ui.profile"] = "desenvolvedor";
    await start();
    act(() => setSlice("ui", { mode: "conversar" }));
    act(() => setSlice("session", { artifacts: { files: [{ path: "docs/SPEC.md", change: "alterado" }], slug: null } }));
    const alert = await screen.findByText("Falha ao abrir o artefato: arquivo não encontrado");
    expect(alert).toBeTruthy();
  });
});

// The bars read a run.state event as the core sends it: the script's META in run.meta,
// the live table (phase, activity, model, tokens) and the merged phases.
describe("the run shown in the top and status bars", () => {
  const state = (meta: Record<string, string>, live: Record<string, unknown>, phases = 2) => ({
    type: "run.state",
    run: { meta: { status: "running", ...meta }, phases: [], tasks: [] },
    live: { activity: "", model: "", tokens: {}, live: [], ...live },
    merged: { phases: Array.from({ length: phases }, (_, i) => ({ num: i + 1 })), tasks: [], tokensTotal: 0, costTotal: 0, waiting: false },
  });
  it.each<[string, unknown, [string, string, string, string]]>([
    ["meta with every figure", state({ phase_total: "3", phase_cur: "2", cycle: "1", cycle_max: "3" }, { phase: 2 }), ["2", "3", "1", "3"]],
    ["the total from the phases when META has none", state({ phase_cur: "1" }, { phase: null }), ["1", "2", "—", "—"]],
    ["nothing known yet", state({}, { phase: null }, 0), ["—", "—", "—", "—"]],
  ])("%s", (_, st, [phase, total, cycle, max]) => {
    const rv = runView({ active: true, state: st, started: null });
    expect([rv.phase, rv.total, rv.cycle, rv.max]).toEqual([phase, total, cycle, max]);
  });
});
