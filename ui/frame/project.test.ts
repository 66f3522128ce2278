import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getState, reset, setSlice } from "./store";
import { applyProject, documentTitle, registerProjectReset } from "./project";
import { installSessionModel, resetForProject } from "../chat/session";

let calls: { cmd: string; args: Record<string, unknown> }[];
const stops: (() => void)[] = [];

beforeEach(() => {
  reset();
  calls = [];
  window.__norvane_bridge = {
    invoke: async (cmd: string, args: unknown) => {
      calls.push({ cmd, args: args as Record<string, unknown> });
      return null;
    },
  };
  stops.push(installSessionModel(), registerProjectReset(resetForProject));
});
afterEach(() => stops.splice(0).forEach((s) => s()));

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe("applying a project", () => {
  it("another folder cancels the window's sessions and resets the tabs, editor, git and worktrees", async () => {
    applyProject({ path: "/a", hasGit: true });
    setSlice("project", { testCmd: "npm test", initSteps: [] });
    setSlice("session", { command: "chat", appSessionId: "s1", project: "/a", active: true });
    setSlice("editor", { active: "/a/x.ts" });
    setSlice("git", { error: "x" });
    setSlice("worktrees", { items: [{ path: "/w" }] });
    const before = getState().tabs.items[0].id;

    // The same folder again (a second "project://opened"): nothing is reset.
    applyProject({ path: "/a", hasGit: true });
    expect(getState().session.appSessionId).toBe("s1");
    expect(getState().project.testCmd).toBe("npm test");

    applyProject({ path: "/b", hasGit: false });
    await flush();
    const cancels = calls.filter((c) => c.cmd === "core_request").map((c) => c.args.payload);
    expect(cancels).toEqual([{ type: "session.cancel", sessionId: "s1", project: "/a" }]);
    const st = getState();
    expect(st.project).toMatchObject({ current: { path: "/b", hasGit: false }, error: null, testCmd: null, initSteps: null });
    expect(st.session.appSessionId).toBeNull();
    expect(st.tabs.items).toHaveLength(1);
    expect(st.tabs.items[0].id).not.toBe(before);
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

