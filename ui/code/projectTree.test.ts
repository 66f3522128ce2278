import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { reset, setSlice } from "../frame/store";
import { extraPaletteEntries, paletteFilesPending } from "../frame/slots";
import { bridge, calls } from "../testing/bridge";
import { installPaletteFiles, treePaletteEntries } from "./projectTree";

const ROOT = "/home/ana/loja";
const dir = (path: string, children: unknown[]) => ({ name: path.split("/").pop(), path: `${ROOT}/${path}`, kind: "dir", children });
const file = (path: string) => ({ name: path.split("/").pop(), path: `${ROOT}/${path}`, kind: "file" });
const TREE = [
  dir(".spec", [dir(".spec/features", [dir(".spec/features/login", [file(".spec/features/login/SPEC.md"), dir(".spec/features/login/extra", [])]), file(".spec/features/LEIA.md")])]),
  dir("node_modules", []),
  file("README.md"),
];
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

let stop: (() => void) | null = null;
beforeEach(() => reset());
afterEach(() => {
  stop?.();
  stop = null;
});

describe("the palette's files", () => {
  it("lists each feature folder directly under .spec/features, then every file by its path in the project", () => {
    expect(treePaletteEntries(ROOT, TREE as never).map((e) => `${e.kind} ${e.label}`)).toEqual([
      "spec login",
      "file .spec/features/login/SPEC.md",
      "file .spec/features/LEIA.md",
      "file README.md",
    ]);
  });

  it("tells the palette the files are loading until the project's tree is read, and reads it once for every holder", async () => {
    let answer: (v: unknown) => void = () => undefined;
    bridge({ fs_tree: () => new Promise((ok) => (answer = ok)) });
    setSlice("project", { current: { path: ROOT, hasGit: true } });
    stop = installPaletteFiles();
    expect(paletteFilesPending()).toBe(true);
    expect(extraPaletteEntries()).toEqual([]);
    answer(TREE);
    await flush();
    expect(paletteFilesPending()).toBe(false);
    expect(extraPaletteEntries().map((e) => e.label)).toContain("login");
    expect(calls.filter((c) => c.cmd === "fs_tree")).toHaveLength(1);
  });
});
