import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getState, reset, setSlice } from "./store";
import { applyProject, documentTitle, registerProjectReset } from "./project";

const stops: (() => void)[] = [];

beforeEach(() => reset());
afterEach(() => stops.splice(0).forEach((s) => s()));

describe("applying a project", () => {
  it("another folder runs the views' resets and clears the project, editor, git and worktrees; the same folder again, nothing", () => {
    const resets: [string | null, string | null][] = [];
    stops.push(registerProjectReset((from, to) => resets.push([from?.path ?? null, to?.path ?? null])));
    applyProject({ path: "/a", hasGit: true });
    setSlice("project", { testCmd: "npm test", initSteps: [] });
    setSlice("editor", { active: "/a/x.ts" });
    setSlice("git", { error: "x" });
    setSlice("worktrees", { items: [{ path: "/w" }] });

    // The same folder again (a second "project://opened"): nothing is reset.
    applyProject({ path: "/a", hasGit: true });
    expect(getState().project.testCmd).toBe("npm test");
    expect(getState().editor.active).toBe("/a/x.ts");

    applyProject({ path: "/b", hasGit: false });
    expect(resets).toEqual([[null, "/a"], ["/a", "/b"]]);
    const st = getState();
    expect(st.project).toMatchObject({ current: { path: "/b", hasGit: false }, error: null, testCmd: null, initSteps: null });
    expect(st.editor.active).toBeNull();
    expect(st.git.error).toBeNull();
    expect(st.worktrees.items).toEqual([]);
  });
});

describe("the document title", () => {
  it("follows the project the window shows", () => {
    applyProject({ path: "/home/ana/loja", hasGit: true });
    expect(document.title).toBe("/home/ana/loja \u2014 Norvane");
    applyProject({ path: "/home/ana/api", hasGit: false });
    expect(document.title).toBe("/home/ana/api \u2014 Norvane");
    applyProject(null);
    expect(document.title).toBe("Norvane");
    expect(documentTitle(null)).toBe("Norvane");
  });
});

