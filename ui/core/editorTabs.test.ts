import { beforeEach, describe, expect, it } from "vitest";
import { getState, reset, setSlice } from "../frame/store";
import {
  adoptBareReveal,
  countDirtyUnder,
  openCommitDiff,
  openDiff,
  openFile,
  tabKey,
  tabLabel,
  withDirty,
  withMove,
  withoutIndexes,
  withoutUnder,
  withTab,
  type EditorSlice,
  type TabDescriptor,
} from "./editorTabs";

const file = (path: string): TabDescriptor => ({ kind: "file", path });
function slice(paths: string[], active: string | null, dirty: string[] = [], keys: Record<string, string> = {}): EditorSlice {
  return { tabs: paths.map(file), active: active === null ? null : `file:${active}`, reveal: null, dirty: new Set(dirty), keys };
}
const paths = (s: EditorSlice) => s.tabs.map((t) => t.path);

beforeEach(() => reset());

describe("tab keys and labels", () => {
  it.each<[TabDescriptor, string, string]>([
    [{ kind: "file", path: "/p/src/a.ts" }, "file:/p/src/a.ts", "a.ts"],
    [{ kind: "diff", path: "src/a.ts", mode: "working" }, "diff:working:src/a.ts", "a.ts (diff)"],
    [{ kind: "diff", path: "src/a.ts", mode: "commit", hash: "abc123" }, "diff:commit:abc123:src/a.ts", "a.ts (abc123)"],
    [{ kind: "file", path: "/p/dir/" }, "file:/p/dir/", "/p/dir/"],
  ])("%o", (tab, key, label) => {
    expect(tabKey(tab)).toBe(key);
    expect(tabLabel(tab)).toBe(label);
  });
});

describe("closing tabs", () => {
  it.each<[string, string[], string | null, number[], string[], string | null]>([
    ["the active middle one activates the next", ["/a", "/b", "/c"], "/b", [1], ["/a", "/c"], "file:/c"],
    ["the active last one activates the new last", ["/a", "/b", "/c"], "/c", [2], ["/a", "/b"], "file:/b"],
    ["an inactive one keeps the active", ["/a", "/b", "/c"], "/a", [2], ["/a", "/b"], "file:/a"],
    ["the only one leaves none", ["/a"], "/a", [0], [], null],
    ["several around the active one", ["/a", "/b", "/c", "/d"], "/b", [0, 1], ["/c", "/d"], "file:/c"],
  ])("%s", (_name, tabs, active, close, left, newActive) => {
    const s = withoutIndexes(slice(tabs, active, tabs), close);
    expect(paths(s)).toEqual(left);
    expect(s.active).toBe(newActive);
    expect([...s.dirty]).toEqual(left);
  });

  it("closes every file tab at or under a path, not a sibling with a common prefix", () => {
    const s = withoutUnder(slice(["/p/src/a", "/p/src/b/c", "/p/srcx", "/p/src"], "/p/srcx"), "/p/src");
    expect(paths(s)).toEqual(["/p/srcx"]);
    expect(s.active).toBe("file:/p/srcx");
  });
});

describe("moving tabs after a new name", () => {
  it("moves tabs, dirty marks and the reveal under the folder and keeps the editors' identity", () => {
    const before = { ...slice(["/p/old/a.ts", "/p/other.ts", "/p/old/d/b.ts"], "/p/old/a.ts", ["/p/old/d/b.ts", "/p/other.ts"]), reveal: { path: "/p/old/a.ts", line: 3, nonce: 7 } };
    const s = withMove(before, "/p/old", "/p/new");
    expect(paths(s)).toEqual(["/p/new/a.ts", "/p/other.ts", "/p/new/d/b.ts"]);
    expect(s.active).toBe("file:/p/new/a.ts");
    expect([...s.dirty].sort()).toEqual(["/p/new/d/b.ts", "/p/other.ts"]);
    expect(s.keys).toEqual({ "file:/p/new/a.ts": "file:/p/old/a.ts", "file:/p/new/d/b.ts": "file:/p/old/d/b.ts" });
    expect(s.reveal?.path).toBe("/p/new/a.ts");
  });

  it("a tab moved twice keeps its first identity", () => {
    const s = withMove(withMove(slice(["/p/a"], "/p/a"), "/p/a", "/p/b"), "/p/b", "/p/c");
    expect(s.keys).toEqual({ "file:/p/c": "file:/p/a" });
  });

  it("a tab already standing at the new path gives way, its dirty mark dropped", () => {
    const s = withMove(slice(["/p/x", "/p/y"], "/p/y", ["/p/y"]), "/p/x", "/p/y");
    expect(paths(s)).toEqual(["/p/y"]);
    expect(s.active).toBe("file:/p/y");
    expect([...s.dirty]).toEqual([]);
    expect(s.keys).toEqual({ "file:/p/y": "file:/p/x" });
  });

  it("a prefix that is not a folder boundary moves nothing", () => {
    const s0 = slice(["/p/ab"], "/p/ab");
    expect(withMove(s0, "/p/a", "/p/z")).toBe(s0);
  });
});

describe("dirty marks", () => {
  it("set, unset and count under a path", () => {
    let s = slice([], null);
    s = withDirty(withDirty(withDirty(s, "/p/d/a", true), "/p/d/b", true), "/p/e", true);
    expect(withDirty(s, "/p/e", true)).toBe(s);
    expect(withDirty(s, "/p/e", false).dirty.has("/p/e")).toBe(false);
    setSlice("editor", { dirty: s.dirty });
    expect(countDirtyUnder("/p/d")).toBe(2);
    expect(countDirtyUnder("/p/d/a")).toBe(1);
    expect(countDirtyUnder("/p")).toBe(3);
  });
});

describe("opening", () => {
  it("the same file twice gives one tab, and the code mode shows", () => {
    setSlice("ui", { mode: "inicio" });
    openFile("/p/a.ts");
    openFile("/p/b.ts");
    openFile("/p/a.ts");
    const e = getState().editor as unknown as EditorSlice;
    expect(paths(e)).toEqual(["/p/a.ts", "/p/b.ts"]);
    expect(e.active).toBe("file:/p/a.ts");
    expect(getState().ui.mode).toBe("codigo");
  });

  it("a place becomes a numbered reveal", () => {
    openFile("/p/a.ts", { line: 2, start: 1, end: 4 });
    const first = (getState().editor as unknown as EditorSlice).reveal!;
    openFile("/p/a.ts", { line: 5 });
    const second = (getState().editor as unknown as EditorSlice).reveal!;
    expect(first).toMatchObject({ path: "/p/a.ts", line: 2, start: 1, end: 4 });
    expect(second.nonce).toBe(first.nonce + 1);
  });

  it("diff tabs of the working tree and of commits", () => {
    openDiff("src/a.ts", "staged");
    openCommitDiff("abc", "src/b.ts", "src/old.ts");
    const e = getState().editor as unknown as EditorSlice;
    expect(e.tabs).toEqual([
      { kind: "diff", path: "src/a.ts", mode: "staged" },
      { kind: "diff", mode: "commit", hash: "abc", path: "src/b.ts", oldPath: "src/old.ts" },
    ]);
    expect(e.active).toBe("diff:commit:abc:src/b.ts");
  });

  it("a bare reveal set by another view opens the file's tab", () => {
    setSlice("editor", { reveal: { path: "/p/doc.md" } });
    adoptBareReveal();
    const e = getState().editor as unknown as EditorSlice;
    expect(paths(e)).toEqual(["/p/doc.md"]);
    expect(typeof e.reveal?.nonce).toBe("number");
  });

  it("withTab does not duplicate", () => {
    const s = withTab(withTab(slice([], null), file("/a")), file("/a"));
    expect(paths(s)).toEqual(["/a"]);
  });
});
