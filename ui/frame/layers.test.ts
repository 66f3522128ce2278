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

// Every way a file can name another file: `from "…"` (values and types), `import "…"`
// (side effects, style sheets), `import("…")` and the test's module mocks.
const IMPORT = /(?:\bfrom\s*|\bimport\s*\(?\s*|\bvi\.(?:mock|doMock)\s*\(\s*)"(\.\.?\/[^"]*)"/g;

/** The page folder a relative import of the file at `path` (relative to ui/) lands in. */
function targetFolder(path: string, specifier: string): string | null {
  const parts = path.split("/").slice(0, -1);
  for (const step of specifier.split("/")) {
    if (step === "..") parts.pop();
    else if (step !== ".") parts.push(step);
  }
  return parts[0] ?? null;
}

/** The folders the file at `path` (relative to ui/, "chat/x.ts") imports against the
 * layers, as "from -> to". */
export function wrongArrows(path: string, text: string): string[] {
  const folder = path.split("/")[0];
  const out = new Set<string>();
  for (const found of text.matchAll(IMPORT)) {
    const target = targetFolder(path, found[1]);
    if (target === null || target === folder || target === "testing") continue;
    if (folder === "testing" ? layerOf(target) > 1 : layerOf(target) === 2 || layerOf(target) > layerOf(folder)) out.add(`${folder} -> ${target}`);
  }
  return [...out];
}

function arrowsOf(tests: boolean): Set<string> {
  const out = new Set<string>();
  for (const [key, text] of Object.entries(sources)) {
    if (/\.test\.tsx?$/.test(key) !== tests) continue;
    // The glob names this folder's own files "./x.ts", the others "../chat/x.ts".
    const path = key.startsWith("./") ? `frame/${key.slice(2)}` : key.slice(3);
    for (const arrow of wrongArrows(path, text)) out.add(arrow);
  }
  return out;
}

describe("page layers", () => {
  it.each([
    ["chat/x.ts", 'import { a } from "../frame/api";\nimport { b } from "../core/bridge";', []],
    ["chat/x.ts", 'import { x } from "./session";\nimport { y } from "../chat/tabs";', []],
    ["chat/x.ts", 'import type { Engine } from "../engines/logic";', ["chat -> engines"]],
    ["chat/x.ts", 'import {\n  a,\n  b,\n} from "../build/controller";', ["chat -> build"]],
    ["engines/x.tsx", 'import "../chat/chat.css";', ["engines -> chat"]],
    ["code/x.ts", 'const D = lazyView(() => import("../git/DiffTabs"));', ["code -> git"]],
    ["git/x.test.ts", 'vi.mock("../review/actions", () => ({}));', ["git -> review"]],
    // a folder's index, and the files of a folder inside a layer
    ["review/x.tsx", 'import { DiffView } from "../git";', ["review -> git"]],
    ["review/x.tsx", 'import { DiffView } from "../core/git";\nimport * as ops from "../core/git/ops";', []],
    ["core/git/x.ts", 'import { a } from "../../frame/api";\nimport { b } from "../bridge";\nimport { c } from "./model";', []],
    ["core/git/x.ts", 'import { a } from "../../git/GitPanel";', ["core -> git"]],
    ["core/x.ts", 'import { a } from "../frame/api";', []],
    ["core/x.ts", 'import { a } from "../chat/session";', ["core -> chat"]],
    ["frame/x.ts", 'import { a } from "../core/bridge";', ["frame -> core"]],
    ["testing/x.ts", 'import { a } from "../core/bridge";', []],
    ["testing/x.ts", 'import { a } from "../chat/session";', ["testing -> chat"]],
    ["trello/x.ts", 'import { apiMock } from "../testing/bridge";\nimport { x } from "react";', []],
  ])("in %s: %j", (path, text, want) => {
    expect(wrongArrows(path, text)).toEqual(want);
  });

  it("sees the page's sources", () => {
    expect(Object.keys(sources)).toContain("./root.tsx");
    expect(Object.keys(sources)).toContain("../chat/session.ts");
    expect(Object.keys(sources)).toContain("../core/git/ops.ts");
    expect(Object.keys(sources).some((p) => p.includes("node_modules"))).toBe(false);
  });

  // Tests too: a test that needs a neighbour view's behaviour lives with that neighbour, and
  // one that needs the whole window renders the frame's root from above it.
  it.each([
    ["sources", false],
    ["tests", true],
  ])("%s import no view beside them and no layer above them", (_name, tests) => {
    expect([...arrowsOf(tests)].sort()).toEqual([]);
  });
});
