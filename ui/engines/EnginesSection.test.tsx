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
});
