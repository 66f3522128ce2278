import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { reset, setSlice } from "../frame/store";
import { EnginesSection } from "./EnginesSection";

beforeEach(() => {
  reset();
  window.__norvane_bridge = { invoke: async () => null };
});
afterEach(() => cleanup());

describe("the default build engine in the settings", () => {
  it.each([
    [null, "codex"],
    ["nenhum", "codex"],
    ["claude", "claude"],
    ["cursor", "cursor"],
  ])("stored %s shows %s, the engine a new build form takes", (stored, shown) => {
    setSlice("engines", (e) => ({ defaultBuild: { ...e.defaultBuild, engine: stored, state: "ready" } }));
    render(<EnginesSection />);
    const group = screen.getByRole("radiogroup", { name: "Assistente padrão do Construir" });
    const checked = [...group.querySelectorAll("input")].filter((i) => i.checked).map((i) => i.value);
    expect(checked).toEqual([shown]);
  });

  const item = (name: string, installed: boolean) => ({ name, path: installed ? `/usr/bin/${name}` : null, origin: installed ? "PATH" : "none", exists: installed, installed, auth: "conectado", installCmd: "", loginCmd: "", keySaved: false });
  it.each<[string, string | null, string[], string, string | null]>([
    ["the stored engine, installed", "claude", ["claude"], "claude", null],
    ["no stored engine and codex missing", null, ["claude"], "claude", "O codex não está instalado: o Construir usa o claude até ele ser instalado."],
    ["a stored engine that is missing", "cursor", ["codex"], "codex", "O cursor não está instalado: o Construir usa o codex até ele ser instalado."],
  ])("with %s, marks the engine the form will take and says why", (_n, stored, installed, shown, note) => {
    setSlice("engines", (e) => ({
      items: ["claude", "codex", "agent"].map((n) => item(n, installed.includes(n === "agent" ? "cursor" : n))),
      defaultBuild: { ...e.defaultBuild, engine: stored, state: "ready" },
    }));
    render(<EnginesSection />);
    const group = screen.getByRole("radiogroup", { name: "Assistente padrão do Construir" });
    expect([...group.querySelectorAll("input")].filter((i) => i.checked).map((i) => i.value)).toEqual([shown]);
    if (note) expect(screen.getByText(note)).toBeTruthy();
    else expect(screen.queryByText(/não está instalado: o Construir usa/)).toBeNull();
  });
});
