// The page is built in layers: the frame at the bottom, the shared page services of ui/core
// above it, and the views (every other folder) on top. A file imports only its own folder or
// a layer below; a view reaches another view only through the frame's slots and start-up
// registrations. ui/testing is test support that any folder may use.
import { describe, expect, it } from "vitest";

const sources = import.meta.glob<string>(["../*/**/*.ts", "../*/**/*.tsx", "!../node_modules/**", "!../dist/**"], {
  query: "?raw",
  import: "default",
  eager: true,
});

const LAYER: Record<string, number> = { frame: 0, core: 1 };
const layerOf = (folder: string) => LAYER[folder] ?? 2;

// Every way a file can name another page folder: `from "…"` (values and types),
// `import "…"` (side effects, style sheets), `import("…")` and the test's module mocks.
const IMPORT = /(?:\bfrom\s*|\bimport\s*\(?\s*|\bvi\.(?:mock|doMock)\s*\(\s*)"\.\.\/([a-z][\w-]*)\//g;

/** The folders a file of `folder` imports against the layers, as "from -> to". */
export function wrongArrows(folder: string, text: string): string[] {
  const out = new Set<string>();
  for (const found of text.matchAll(IMPORT)) {
    const target = found[1];
    if (target === folder || target === "testing") continue;
    if (folder === "testing" ? layerOf(target) > 1 : layerOf(target) === 2 || layerOf(target) > layerOf(folder)) out.add(`${folder} -> ${target}`);
  }
  return [...out];
}

function arrowsOf(tests: boolean): Set<string> {
  const out = new Set<string>();
  for (const [path, text] of Object.entries(sources)) {
    if (/\.test\.tsx?$/.test(path) !== tests) continue;
    // The glob names this folder's own files "./x.ts".
    const folder = path.startsWith("./") ? "frame" : path.split("/")[1];
    for (const arrow of wrongArrows(folder, text)) out.add(arrow);
  }
  return out;
}

// The arrows still left between view folders, each with what it carries. This list only
// shrinks: a new arrow fails, and so does an entry that no longer has an import behind it.
const ALLOWED_SOURCE_ARROWS = [
  "review -> git", // the git model, actions and widgets
  "worktrees -> git", // the git model, the history and widgets of a copy
];

// Tests may reach a little further (a whole window, a neighbour's state), but no further
// than these.
const ALLOWED_TEST_ARROWS = [
  "chat -> git",
  "core -> git", // a run's commit reaching the git panel's reading, through its registration
  "frame -> chat", // the root's tests start the conversation model
  "frame -> core", // the root's tests start the core bridge
  "git -> review",
  "worktrees -> git", // the panel's refresh after an integration, through the git view's registration
];

describe("page layers", () => {
  it.each([
    ["chat", 'import { a } from "../frame/api";\nimport { b } from "../core/bridge";', []],
    ["chat", 'import { x } from "./session";\nimport { y } from "../chat/tabs";', []],
    ["chat", 'import type { Engine } from "../engines/logic";', ["chat -> engines"]],
    ["chat", 'import {\n  a,\n  b,\n} from "../build/controller";', ["chat -> build"]],
    ["engines", 'import "../chat/chat.css";', ["engines -> chat"]],
    ["code", 'const D = lazyView(() => import("../git/DiffTabs"));', ["code -> git"]],
    ["git", 'vi.mock("../review/actions", () => ({}));', ["git -> review"]],
    ["core", 'import { a } from "../frame/api";', []],
    ["core", 'import { a } from "../chat/session";', ["core -> chat"]],
    ["frame", 'import { a } from "../core/bridge";', ["frame -> core"]],
    ["testing", 'import { a } from "../core/bridge";', []],
    ["testing", 'import { a } from "../chat/session";', ["testing -> chat"]],
    ["trello", 'import { apiMock } from "../testing/bridge";', []],
  ])("in %s: %j", (folder, text, want) => {
    expect(wrongArrows(folder, text)).toEqual(want);
  });

  it("sees the page's sources", () => {
    expect(Object.keys(sources)).toContain("./root.tsx");
    expect(Object.keys(sources)).toContain("../chat/session.ts");
    expect(Object.keys(sources).some((p) => p.includes("node_modules"))).toBe(false);
  });

  it.each([
    ["sources", false, ALLOWED_SOURCE_ARROWS],
    ["tests", true, ALLOWED_TEST_ARROWS],
  ])("%s import no view beside them beyond the listed arrows", (_name, tests, allowed) => {
    expect([...arrowsOf(tests)].sort()).toEqual([...allowed].sort());
  });
});
