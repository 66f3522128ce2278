import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { reset, setSlice } from "../frame/store";
import { defaultItems, type EngineItem } from "./logic";
import { StatusEngines } from "./StatusEngines";

const items = (over: Record<string, Partial<EngineItem>>): EngineItem[] => defaultItems().map((i) => ({ ...i, ...(over[i.name] ?? {}) }));

beforeEach(() => reset());
afterEach(() => cleanup());

describe("the engines in the status bar", () => {
  it("colours each engine's dot by its state and names the state in its title", () => {
    setSlice("engines", {
      checking: false,
      items: items({
        claude: { installed: true, exists: true, auth: "conectado" },
        codex: { installed: true, exists: true, auth: "desconectado" },
      }),
    });
    const { container } = render(<StatusEngines detailed />);
    const cases: [string, string, string][] = [
      ["claude", "success", "claude: conectado"],
      ["codex", "danger", "codex: desconectado"],
      ["agent", "danger", "agent: não instalado"],
    ];
    for (const [name, dot, title] of cases) {
      const el = container.querySelector(`[data-engine-dot="${name}"]`)!;
      expect(el.className).toContain(`nv-dot-${dot}`);
      expect(el.parentElement!.getAttribute("title")).toBe(title);
    }
  });

  it("the single button follows the build's engine, codex when none is stored", () => {
    setSlice("engines", { checking: false, items: items({ claude: { installed: true, exists: true, auth: "conectado" } }) });
    const { container, rerender } = render(<StatusEngines />);
    const button = () => container.querySelector("button")!;
    expect(button().textContent).toBe("IA com problema");
    expect(button().getAttribute("title")).toBe("codex: não instalado — abrir Configurações › Assistentes de IA");
    setSlice("engines", (e) => ({ defaultBuild: { ...e.defaultBuild, engine: "claude" } }));
    rerender(<StatusEngines />);
    expect(button().textContent).toBe("IA pronta");
  });
});
