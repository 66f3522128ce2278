import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { reset, setSlice } from "../../frame/store";
import { bridge, calls } from "../../testing/bridge";
import { DiffView, type DiffViewMode } from "./DiffView";
import * as ops from "./ops";
import { invoke } from "../../frame/api";

const ROOT = "/home/ana/loja";
const STATUS = { staged: [{ path: "a.ts", kind: "modificado" }], unstaged: [{ path: "a.ts", kind: "modificado" }], untracked: ["n.txt"], conflicts: [] };
const BRANCHES = { current: "main", branches: ["main", "dev"], detached: false, upstream: null, ahead: 0, behind: 0, remotes: [], publishRemote: null, mergeInProgress: false, rebaseInProgress: false };

// Each read of the diff answers a text of its own, so the view shows which read it holds.
let reads = 0;
const answers = () => ({
  git_status: STATUS,
  git_log: [],
  git_branches: BRANCHES,
  git_commit: "abc1234",
  git_stash: { stash: "stash@{0}" },
  git_diff: () => ({ patch: "", before: "antes\n", after: `leitura ${++reads}\n` }),
  git_commit_diff: () => ({ patch: "", before: "", after: `leitura ${++reads}\n` }),
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
const diffReads = () => calls.filter((c) => c.cmd === "git_diff" || c.cmd === "git_commit_diff").length;

beforeEach(() => {
  reset();
  reads = 0;
  setSlice("project", { current: { path: ROOT, hasGit: true } });
  bridge(answers());
});
afterEach(cleanup);

describe("an open diff after the panel's own operations", () => {
  // None of these touches a working file the tree watcher would report.
  const operations: [string, () => Promise<unknown>][] = [
    ["commit", () => ops.commit(ROOT, "feat: a")],
    ["stage", () => ops.stage(ROOT, ["a.ts"])],
    ["unstage", () => ops.unstage(ROOT, ["a.ts"])],
    ["checkout", () => ops.checkout(ROOT, "dev")],
    ["stash", () => ops.stash(ROOT)],
    ["discard", () => ops.discard(ROOT, "a.ts", false)],
    // the review saves a version this way
    ["an operation another view runs inline", () => ops.runInline(ROOT, "commit", 1, async () => void (await invoke("git_commit", { root: ROOT, message: "feat: a" })))],
  ];

  it.each(operations)("reads the diff again after %s", async (_name, op) => {
    for (const mode of ["staged", "unstaged"] as DiffViewMode[]) {
      cleanup();
      render(<DiffView root={ROOT} path="a.ts" mode={mode} />);
      await flush();
      const before = diffReads();
      await act(async () => void (await op()));
      await flush();
      expect(diffReads(), mode).toBeGreaterThan(before);
      expect(screen.getByLabelText("Diff de a.ts").textContent).toContain(`leitura ${reads}`);
    }
  });

  it("leaves a commit's diff and a diff of another folder alone", async () => {
    render(
      <>
        <DiffView root={ROOT} path="a.ts" mode="commit" hash="abc1234" />
        <DiffView root="/home/ana/outra" path="b.ts" mode="unstaged" />
      </>,
    );
    await flush();
    const before = diffReads();
    await act(async () => void (await ops.commit(ROOT, "feat: a")));
    await flush();
    expect(diffReads()).toBe(before);
  });
});
