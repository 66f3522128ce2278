import { describe, expect, it, vi } from "vitest";
import { TreeLoader, folderPaths, ignoredToList, nameProblem, pruneExpanded, renameSelection, splice, visibleRows, type Listing, type Listings, type TreeNode } from "./tree";

const dir = (path: string, children?: TreeNode[], ignored = false): TreeNode => ({
  name: path.slice(path.lastIndexOf("/") + 1),
  path,
  kind: "dir",
  ...(children ? { children } : {}),
  ...(ignored ? { ignored: true } : {}),
});
const file = (path: string): TreeNode => ({ name: path.slice(path.lastIndexOf("/") + 1), path, kind: "file" });

const TREE: TreeNode[] = [dir("/p/node_modules", undefined, true), dir("/p/src", [dir("/p/src/lib", [file("/p/src/lib/a.ts")]), file("/p/src/b.ts")]), file("/p/README.md")];
const listing = (children: TreeNode[], status: Listing["status"] = "ok", generation = 1): Listing => ({ status, children, generation, request: 1 });

describe("tree expansion", () => {
  it.each<[string, string[], string[]]>([
    ["everything closed shows the top level", [], ["/p/node_modules", "/p/src", "/p/README.md"]],
    ["an open folder shows its children", ["/p/src"], ["/p/node_modules", "/p/src", "/p/src/lib", "/p/src/b.ts", "/p/README.md"]],
    ["an open folder inside a closed one stays hidden", ["/p/src/lib"], ["/p/node_modules", "/p/src", "/p/README.md"]],
    ["both open", ["/p/src", "/p/src/lib"], ["/p/node_modules", "/p/src", "/p/src/lib", "/p/src/lib/a.ts", "/p/src/b.ts", "/p/README.md"]],
  ])("%s", (_name, open, want) => {
    const rows = visibleRows(TREE, new Set(open), new Map());
    expect(rows.map((r) => (r.type === "node" ? r.node.path : r.type))).toEqual(want);
  });

  it("indents by depth", () => {
    const rows = visibleRows(TREE, new Set(["/p/src", "/p/src/lib"]), new Map());
    expect(rows.filter((r) => r.type === "node").map((r) => r.depth)).toEqual([0, 0, 1, 2, 1, 0]);
  });

  it("an open ignored folder shows its listing, then its loading or error row", () => {
    const pad = dir("/p/node_modules/pad", undefined, true);
    const cases: [Listings, string[]][] = [
      [new Map([["/p/node_modules", listing([], "loading")]]), ["/p/node_modules", "loading"]],
      [new Map([["/p/node_modules", { ...listing([]), status: "error", message: "EACCES" }]]), ["/p/node_modules", "error"]],
      [new Map([["/p/node_modules", listing([pad])]]), ["/p/node_modules", "/p/node_modules/pad"]],
      // A reload keeps the children it had while it loads again.
      [new Map([["/p/node_modules", listing([pad], "loading")]]), ["/p/node_modules", "/p/node_modules/pad", "loading"]],
    ];
    for (const [listings, want] of cases) {
      const rows = visibleRows(splice(TREE, listings), new Set(["/p/node_modules"]), listings);
      expect(rows.slice(0, want.length).map((r) => (r.type === "node" ? r.node.path : r.type))).toEqual(want);
    }
  });

  it("lists the open, visible ignored folders, each with its ignored parent", () => {
    const listings: Listings = new Map([["/p/node_modules", listing([dir("/p/node_modules/pad", undefined, true)])]]);
    const shown = splice(TREE, listings);
    expect(ignoredToList(shown, new Set(["/p/node_modules", "/p/node_modules/pad"]))).toEqual([
      { path: "/p/node_modules", parent: null },
      { path: "/p/node_modules/pad", parent: "/p/node_modules" },
    ]);
    // Closing the outer folder hides the inner one: nothing to list below it.
    expect(ignoredToList(shown, new Set(["/p/node_modules/pad"]))).toEqual([]);
  });

  it("close all then open all opens every folder that is not ignored", () => {
    const listings: Listings = new Map([["/p/node_modules", listing([dir("/p/node_modules/pad", [], true)])]]);
    expect([...folderPaths(splice(TREE, listings), true)].sort()).toEqual(["/p/src", "/p/src/lib"]);
  });

  it.each<[string, string[], Listings, number, string[]]>([
    ["a folder gone from the tree is dropped", ["/p/src", "/p/gone"], new Map(), 1, ["/p/src"]],
    ["a folder below an ignored one still loading survives", ["/p/node_modules", "/p/node_modules/pad"], new Map([["/p/node_modules", listing([], "loading")]]), 1, ["/p/node_modules", "/p/node_modules/pad"]],
    ["a folder below an ignored listing of an older tree survives", ["/p/node_modules", "/p/node_modules/pad"], new Map([["/p/node_modules", listing([], "ok", 1)]]), 2, ["/p/node_modules", "/p/node_modules/pad"]],
    ["a folder below a current, finished listing without it is dropped", ["/p/node_modules", "/p/node_modules/pad"], new Map([["/p/node_modules", listing([], "ok", 2)]]), 2, ["/p/node_modules"]],
  ])("pruning: %s", (_name, open, listings, generation, want) => {
    expect([...pruneExpanded(new Set(open), splice(TREE, listings), listings, generation)]).toEqual(want);
  });
});

describe("names", () => {
  it.each<[string, string[], string | null, string | null]>([
    ["  notes.md  ", [], null, null],
    ["", [], null, "files.name.error.empty"],
    ["   ", [], null, "files.name.error.empty"],
    ["a/b", [], null, "files.name.error.separator"],
    ["a\\b", [], null, "files.name.error.separator"],
    ["a\u0007b", [], null, "files.name.error.control"],
    ["a\u007fb", [], null, "files.name.error.control"],
    [".", [], null, "files.name.error.dot"],
    ["..", [], null, "files.name.error.dot"],
    ["b.ts", ["b.ts", "lib"], null, "files.name.error.exists"],
    ["b.ts", ["b.ts", "lib"], "b.ts", null],
  ])("%j among %j", (name, siblings, own, want) => {
    expect(nameProblem(name, siblings, own)).toBe(want);
  });

  it.each<[string, boolean, [number, number]]>([
    ["app.test.ts", false, [0, 8]],
    [".gitignore", false, [0, 10]],
    ["Makefile", false, [0, 8]],
    ["src.old", true, [0, 7]],
  ])("new name of %s selects %j", (name, isDir, want) => expect(renameSelection(name, isDir)).toEqual(want));
});

describe("tree loader", () => {
  it("a burst of changes while a load runs leads to exactly one more load", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const fetch = vi.fn(() => new Promise((ok) => answers.push(ok)));
    const loader = new TreeLoader("/p", fetch);
    void loader.load();
    loader.changed();
    loader.changed();
    loader.changed();
    expect(fetch).toHaveBeenCalledTimes(1);
    answers[0]([file("/p/a")]);
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(2));
    answers[1]([file("/p/a"), file("/p/b")]);
    await vi.waitFor(() => expect(loader.state().nodes).toHaveLength(2));
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(loader.state().generation).toBe(2);
  });

  it("a failed load keeps the old tree with the error; the next success clears it", async () => {
    let fail = false;
    const loader = new TreeLoader("/p", async () => {
      if (fail) throw "raiz `/p` inacessível: No such file or directory";
      return [file("/p/a")];
    });
    await loader.load();
    fail = true;
    await loader.load();
    expect(loader.state()).toMatchObject({ error: "raiz `/p` inacessível: No such file or directory", generation: 1 });
    expect(loader.state().nodes).toHaveLength(1);
    fail = false;
    await loader.load();
    expect(loader.state()).toMatchObject({ error: null, generation: 2 });
  });

  it("an older answer arriving after a newer one is dropped", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const loader = new TreeLoader("/p", () => new Promise((ok) => answers.push(ok)));
    const first = loader.load();
    const second = loader.load();
    answers[1]([file("/p/new")]);
    await second;
    answers[0]([file("/p/old")]);
    await first;
    expect(loader.state().nodes?.[0].path).toBe("/p/new");
  });
});
