import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { reset, setSlice } from "../frame/store";
import { defaultItems, type EngineItem } from "../core/engineItems";
import { StatusEngines } from "./StatusEngines";

const ready: Partial<EngineItem> = { installed: true, exists: true, auth: "conectado" };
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

  it.each<[string, Record<string, Partial<EngineItem>>, string | null, string, string]>([
    ["codex, the default, when it is installed", { claude: ready, codex: { installed: true, exists: true, auth: "desconectado" } }, null,
      "IA com problema", "codex: sem autenticação — abrir Configurações › Assistentes de IA"],
    ["claude standing in for a codex that is not installed", { claude: ready }, null, "IA pronta", "Abrir Configurações › Assistentes de IA"],
    ["the stored default", { claude: { installed: true, exists: true, auth: "desconectado" }, codex: ready }, "claude",
      "IA com problema", "claude: sem autenticação — abrir Configurações › Assistentes de IA"],
    ["the default when no engine is installed", {}, null, "IA com problema", "codex: não instalado — abrir Configurações › Assistentes de IA"],
  ])("the single button follows the build's engine: %s", (_n, over, stored, text, title) => {
    setSlice("engines", (e) => ({ checking: false, items: items(over), defaultBuild: { ...e.defaultBuild, engine: stored } }));
    const { container } = render(<StatusEngines />);
    const button = container.querySelector("button")!;
    expect(button.textContent).toBe(text);
    expect(button.getAttribute("title")).toBe(title);
  });
});
