import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getState, reset, setSlice } from "../../frame/store";
import * as ops from "./ops";
import type { GitResult } from "./model";

const ROOT = "/home/ana/loja";
type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[] = [];
type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/** A backend whose answers are values, `{__error}` refusals or functions of the arguments. */
function bridge(answers: Record<string, Answer>) {
  calls = [];
  window.__norvane_bridge = {
    async invoke(cmd: string, args: unknown) {
      calls.push({ cmd, args: args as Record<string, unknown> });
      const a = answers[cmd];
      const v = typeof a === "function" ? await (a as (x: Record<string, unknown>) => unknown)(args as Record<string, unknown>) : a;
      if (v && typeof v === "object" && "__error" in v) throw (v as { __error: unknown }).__error;
      return v ?? null;
    },
  };
}
const fail = (text: string) => ({ __error: text });
const names = () => calls.map((c) => c.cmd).filter((c) => !["git_status", "git_log", "git_branches"].includes(c));
const result = () => getState().git.result as GitResult | null;
const BRANCHES = { current: "main", branches: ["main", "feature"], detached: false, upstream: "origin/main", ahead: 1, behind: 0, remotes: ["origin"], publishRemote: "origin", branchDetails: [], remoteBranches: [], remoteDefault: "origin/main", rebaseBase: "origin/main", publishedSinceBase: 0, mergeInProgress: false, mergeMessage: null, rebaseInProgress: false };
const STATUS = { staged: [{ path: "a.ts", kind: "modificado" }], unstaged: [{ path: "b.ts", kind: "modificado" }], untracked: ["n.txt"], conflicts: [] };
const readState = { git_status: STATUS, git_log: [], git_branches: BRANCHES };

beforeEach(() => {
  reset();
  setSlice("project", { current: { path: ROOT, hasGit: true } });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("refresh", () => {
  it("drops the answers of a refresh that a newer one overtook", async () => {
    const slow: ((v: unknown) => void)[] = [];
    bridge({ ...readState, git_status: () => new Promise((ok) => slow.push(ok)) });
    const first = ops.gitRefresh(ROOT);
    const second = ops.gitRefresh(ROOT);
    slow[1]({ ...STATUS, untracked: ["second"] });
    await second;
    slow[0]({ ...STATUS, untracked: ["first"] });
    await first;
    expect((getState().git.status as { untracked: string[] }).untracked).toEqual(["second"]);
  });

  it("drops answers for a project the window no longer shows", async () => {
    let answer: (v: unknown) => void = () => {};
    bridge({ ...readState, git_status: () => new Promise((ok) => (answer = ok)) });
    const r = ops.gitRefresh(ROOT);
    setSlice("project", { current: { path: "/outro", hasGit: true } });
    answer(STATUS);
    await r;
    expect(getState().git.status).toBeNull();
  });

  it("keeps status and history when only the branches fail, and reports it", async () => {
    bridge({ ...readState, git_branches: fail("`git for-each-ref` falhou (exit status: 128): ruim") });
    await ops.gitRefresh(ROOT);
    const g = getState().git;
    expect(g.status).toEqual(STATUS);
    expect(g.branches).toBeNull();
    expect(result()).toMatchObject({ kind: null, status: "error" });
  });

  it("asks for at least as many commits as are loaded and clears a vanished selection", async () => {
    const log = Array.from({ length: 25 }, (_, i) => ({ hash: `h${i}` }));
    setSlice("git", { log: log as never[], commitSelected: "gone", commitFiles: [] as never });
    bridge({ ...readState, git_log: log });
    await ops.gitRefresh(ROOT);
    expect(calls.find((c) => c.cmd === "git_log")?.args.limit).toBe(25);
    expect(getState().git.commitSelected).toBeNull();
    expect(getState().git.commitFiles).toBeNull();
  });

  it("the refresh button gives up after its limit with the timeout text", async () => {
    vi.useFakeTimers();
    bridge({ ...readState, git_status: () => new Promise(() => {}) });
    const r = ops.gitRefreshQuiet(ROOT);
    const caught = r.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(ops.REFRESH_LIMIT_MS);
    expect(await caught).toBe("Tempo esgotado: o git não respondeu em 30 s");
  });

  it("loads older commits once at a time and skips known ones", async () => {
    setSlice("git", { log: [{ hash: "a" }, { hash: "b" }] as never[] });
    let answer: (v: unknown) => void = () => {};
    bridge({ git_log: () => new Promise((ok) => (answer = ok)) });
    const one = ops.gitLoadMore(ROOT);
    const two = ops.gitLoadMore(ROOT);
    answer([{ hash: "b" }, { hash: "c" }]);
    await Promise.all([one, two]);
    expect(calls.filter((c) => c.cmd === "git_log").map((c) => c.args)).toEqual([{ root: ROOT, limit: 20, skip: 2 }]);
    expect((getState().git.log as { hash: string }[]).map((c) => c.hash)).toEqual(["a", "b", "c"]);
    expect(getState().git.logExhausted).toBe(true);
  });
});

describe("the runner", () => {
  it.each<[string, () => Promise<unknown>, Record<string, Answer>, string[], Partial<GitResult>]>([
    ["commit", () => ops.commit(ROOT, "  feat: x  "), { git_commit: "abc1234" }, ["git_commit"], { kind: "commit", status: "ok", message: "Commit abc1234 criado." }],
    [
      "commit and push",
      () => ops.commit(ROOT, "feat: x", "push"),
      { git_commit: "abc1234", git_push: { branch: "main", upstream: "origin/main" } },
      ["git_commit", "git_push"],
      { kind: "commitAndPush", status: "ok", message: "Push de main para origin/main concluído." },
    ],
    [
      "commit and push with a rejected push",
      () => ops.commit(ROOT, "feat: x", "push"),
      { git_commit: "abc1234", git_push: fail("! [rejected] main -> main (fetch first)") },
      ["git_commit", "git_push"],
      { kind: "commitAndPush", status: "error", message: "Commit abc1234 criado, mas o push falhou: ! [rejected] main -> main (fetch first)" },
    ],
    [
      "commit and sync failing",
      () => ops.commit(ROOT, "feat: x", "sync"),
      { git_commit: "abc1234", git_sync: fail("boom") },
      ["git_commit", "git_sync"],
      { kind: "commitAndSync", status: "error", message: "Commit abc1234 criado, mas a sincronização falhou: boom" },
    ],
    [
      "an empty commit refused by the backend",
      () => ops.commit(ROOT, "x"),
      { git_commit: fail("nada preparado para commit") },
      ["git_commit"],
      { kind: "commit", status: "error", message: "nada preparado para commit" },
    ],
    ["stage all: unstaged then untracked", () => ops.stageAll(ROOT), { git_add: null }, ["git_add"], { kind: "stage", status: "ok", message: "Stage concluído." }],
    ["discard all: two steps", () => ops.discardAll(ROOT), {}, ["git_restore_worktree", "git_remove_untracked"], { kind: "discard", status: "ok" }],
    ["merge from the status bar with conflicts", () => ops.merge(ROOT, "feature", "banner"), { git_merge: { status: "conflict", conflicts: ["a", "b"] } }, ["git_merge"], {
      kind: "merge",
      status: "warning",
      message: "Conflitos ao mesclar feature: 2 arquivos — resolva-os na árvore e faça o commit.",
    }],
  ])("%s", async (_n, run, answers, cmds, want) => {
    bridge({ ...readState, ...answers });
    setSlice("git", { status: STATUS, branches: BRANCHES });
    await run();
    expect(names()).toEqual(cmds);
    expect(result()).toMatchObject(want);
    expect(getState().git.operation).toBeNull();
  });

  it("sends the trimmed message and the paths in order", async () => {
    bridge({ ...readState, git_commit: "h" });
    setSlice("git", { status: STATUS });
    await ops.commit(ROOT, "  feat: x \n");
    await ops.stageAll(ROOT);
    expect(calls.find((c) => c.cmd === "git_commit")?.args.message).toBe("feat: x");
    expect(calls.find((c) => c.cmd === "git_add")?.args.paths).toEqual(["b.ts", "n.txt"]);
  });

  it("reports the commit as made when the push fails, so the box empties", async () => {
    bridge({ ...readState, git_commit: "h", git_push: fail("x") });
    expect(await ops.commit(ROOT, "m", "push")).toEqual({ ok: false, committed: true });
    bridge({ ...readState, git_commit: fail("x") });
    expect(await ops.commit(ROOT, "m", "push")).toEqual({ ok: false, committed: false });
  });

  it("discard all with only untracked files runs one step", async () => {
    bridge(readState);
    setSlice("git", { status: { ...STATUS, unstaged: [] } });
    await ops.discardAll(ROOT);
    expect(names()).toEqual(["git_remove_untracked"]);
    expect((getState().git.worktreeChange as { path: string }).path).toBe("n.txt");
  });

  it("clears an ok result after 5 s unless a newer one replaced it", async () => {
    vi.useFakeTimers();
    bridge({ ...readState, git_add: null, git_unstage: fail("não") });
    setSlice("git", { status: STATUS });
    await ops.stage(ROOT, ["b.ts"]);
    await vi.advanceTimersByTimeAsync(4000);
    await ops.unstage(ROOT, ["a.ts"]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(result()).toMatchObject({ kind: "unstage", status: "error" });
    await ops.stage(ROOT, ["b.ts"]);
    await vi.advanceTimersByTimeAsync(ops.OK_CLEAR_MS);
    expect(result()).toBeNull();
  });

  it("discard all leaves a conflicted file alone, so git restores the others", async () => {
    bridge(readState);
    setSlice("git", { status: { ...STATUS, unstaged: [{ path: "c.ts", kind: "modificado" }, ...STATUS.unstaged], conflicts: ["c.ts"] } });
    await ops.discardAll(ROOT);
    expect(calls.find((c) => c.cmd === "git_restore_worktree")?.args.paths).toEqual(["b.ts"]);
    bridge(readState);
    setSlice("git", { status: { ...STATUS, unstaged: [{ path: "c.ts", kind: "modificado" }], untracked: [], conflicts: ["c.ts"] } });
    expect(await ops.discardAll(ROOT)).toBeNull();
    expect(names()).toEqual([]);
  });

  it.each<[string, () => Promise<unknown>, object]>([
    ["a push", () => ops.push(ROOT), { kind: "push", step: 1, total: 1 }],
    ["a sync", () => ops.sync(ROOT), { kind: "sync", step: 1, total: 1 }],
  ])("%s shows itself as what it is while it runs", async (_n, run, want) => {
    const seen: unknown[] = [];
    bridge({ ...readState, git_push: () => (seen.push(getState().git.operation), {}), git_sync: () => (seen.push(getState().git.operation), {}) });
    await run();
    expect(seen).toMatchObject([want]);
  });

  it("shows the operation and its steps while it runs", async () => {
    const seen: unknown[] = [];
    bridge({ ...readState, git_commit: () => (seen.push(getState().git.operation), "h"), git_sync: () => (seen.push(getState().git.operation), {}) });
    await ops.commit(ROOT, "m", "sync");
    expect(seen).toMatchObject([{ kind: "commitAndSync", step: 1, total: 2 }, { kind: "commitAndSync", step: 2, total: 2 }]);
  });

  it("amend of a published commit changes nothing until confirmed", async () => {
    bridge({ ...readState, git_commit_amend: (a: Record<string, unknown>) => (a.allowPublished ? { status: "amended", hash: "fff0000" } : { status: "published", upstream: "origin/main" }) });
    expect(await ops.amend(ROOT, " fix ", false)).toEqual({ status: "published", upstream: "origin/main" });
    expect(result()).toBeNull();
    expect(await ops.amend(ROOT, " fix ", true)).toEqual({ status: "done" });
    expect(result()).toMatchObject({ kind: "amend", message: "Último commit corrigido: fff0000." });
  });

  it("a refused branch name goes back to the form without a result", async () => {
    bridge({ ...readState, git_create_branch: { status: "invalid", reason: "exists", branch: "main" } });
    expect(await ops.createBranch(ROOT, "main")).toEqual({ ok: false, message: "Já existe um branch local chamado main." });
    expect(result()).toBeNull();
  });
});

describe("what the last operation did", () => {
  it.each<[string, () => Promise<unknown>, Record<string, Answer>, object | null]>([
    ["checkout from the status bar", () => ops.checkout(ROOT, "feature", false, "banner"), { git_checkout: null }, { kind: "checkout", branch: "feature" }],
    ["merge from the status bar", () => ops.merge(ROOT, "feature", "banner"), { git_merge: { status: "merged" } }, { kind: "merge", branch: "feature", current: "main", status: "merged" }],
    ["sync from the status bar", () => ops.sync(ROOT, "banner"), { git_sync: { branch: "main" } }, { kind: "sync", branch: "main" }],
    ["publish from the status bar", () => ops.publish(ROOT, "banner"), { git_publish: { branch: "novo", remote: "origin" } }, { kind: "publish", branch: "novo", remote: "origin" }],
    ["commit and push", () => ops.commit(ROOT, "m", "push"), { git_commit: "abc1234", git_push: { branch: "main", upstream: "origin/main" } }, { kind: "push", branch: "main", upstream: "origin/main" }],
    ["commit and sync", () => ops.commit(ROOT, "m", "sync"), { git_commit: "abc1234", git_sync: { branch: "main" } }, { kind: "sync", branch: "main" }],
    ["a new branch", () => ops.createBranch(ROOT, "novo"), { git_create_branch: { status: "created", branch: "novo" } }, { kind: "create", branch: "novo" }],
    ["amend", () => ops.amend(ROOT, "m", true), { git_commit_amend: { status: "amended", hash: "fff0000" } }, { kind: "amend", hash: "fff0000" }],
    ["a failed sync", () => ops.sync(ROOT, "banner"), { git_sync: fail("`git pull` falhou (exit status: 128): fatal: x") }, null],
    ["a plain commit", () => ops.commit(ROOT, "m"), { git_commit: "abc1234" }, null],
    ["an inline push leaves it alone", () => ops.push(ROOT), { git_push: { branch: "main", upstream: "origin/main" } }, { kind: "checkout", branch: "antes" }],
  ])("%s", async (_n, run, answers, want) => {
    bridge({ ...readState, ...answers });
    setSlice("git", { status: STATUS, branches: BRANCHES, notice: { kind: "checkout", branch: "antes" } });
    await run();
    expect(getState().git.notice).toEqual(want);
  });
});

describe("inline outcomes", () => {
  it.each<[string, () => Promise<ops.InlineAnswer>, Record<string, Answer>, string]>([
    ["merge up to date", () => ops.merge(ROOT, "feature"), { git_merge: { status: "up_to_date" } }, "main já contém feature."],
    ["merge done", () => ops.merge(ROOT, "feature"), { git_merge: { status: "merged" } }, "Merge de feature em main concluído."],
    ["merge with conflicts says nothing", () => ops.merge(ROOT, "feature"), { git_merge: { status: "conflict", conflicts: ["a"] } }, ""],
    ["rebase done", () => ops.rebase(ROOT), { git_rebase: { status: "rebased", base: "origin/main" } }, "main reaplicado sobre origin/main."],
    ["rebase up to date", () => ops.rebase(ROOT), { git_rebase: { status: "up_to_date", base: "origin/main" } }, "main já contém origin/main."],
    ["pull", () => ops.pull(ROOT), { git_pull: { branch: "main" } }, "main atualizado com o remoto."],
    ["publish", () => ops.publish(ROOT), { git_publish: { branch: "main", remote: "origin" } }, "Branch main publicado em origin."],
    ["fetch", () => ops.fetchRemote(ROOT), { git_fetch: { upstream: "origin/main" } }, "Remoto consultado: origin/main."],
    ["remote checkout", () => ops.checkoutRemote(ROOT, "origin/dev"), { git_checkout_remote: { branch: "dev" } }, "Branch dev ativo."],
  ])("%s", async (_n, run, answers, text) => {
    bridge({ ...readState, ...answers });
    setSlice("git", { branches: BRANCHES });
    const a = await run();
    expect(a.ok && a.outcome ? a.outcome.message : null).toBe(text);
    expect(result()).toBeNull();
  });
});

describe("hunk revert", () => {
  const hunk = { from_a: 0, to_a: 1, from_b: 0, to_b: 1, expected_sha256: "0".repeat(64) };
  it("answers the error to the view and leaves the result line alone", async () => {
    bridge({ ...readState, git_revert_hunk: fail("arquivo mudou: b.ts") });
    expect(await ops.revertHunk(ROOT, "b.ts", hunk)).toBe("arquivo mudou: b.ts");
    expect(result()).toBeNull();
    expect(getState().git.worktreeChange).toBeNull();
  });
  it("on success reloads open diffs of the file and says so", async () => {
    bridge({ ...readState, git_revert_hunk: null });
    expect(await ops.revertHunk(ROOT, "b.ts", hunk)).toBeNull();
    expect(getState().git.worktreeChange).toEqual({ seq: 1, path: "b.ts" });
    expect(result()).toMatchObject({ kind: "revertHunk", message: "Reverter trecho concluído." });
  });
});

describe("the stash guard", () => {
  const STASH = "a".repeat(40);
  it.each<[string, Record<string, Answer>, string[], { ok: boolean; text: string }]>([
    ["stash, switch, re-apply", { git_stash: { stash: STASH }, git_checkout: null, git_stash_pop: null }, ["git_stash", "git_checkout", "git_stash_pop"], { ok: true, text: "Branch feature ativo." }],
    [
      "a conflicting re-apply keeps the stash and still succeeds",
      { git_stash: { stash: STASH }, git_checkout: null, git_stash_pop: fail("stash-conflict: git stash pop falhou") },
      ["git_stash", "git_checkout", "git_stash_pop"],
      { ok: true, text: "A reaplicação conflitou: suas alterações continuam guardadas no stash." },
    ],
    [
      "a failed switch brings the changes back and reports the switch",
      { git_stash: { stash: STASH }, git_checkout: fail("switch falhou"), git_stash_pop: null },
      ["git_stash", "git_checkout", "git_stash_pop"],
      { ok: false, text: "switch falhou" },
    ],
    [
      "a pop that fails otherwise after a failed switch is what is reported",
      { git_stash: { stash: STASH }, git_checkout: fail("switch falhou"), git_stash_pop: fail("stash não encontrado") },
      ["git_stash", "git_checkout", "git_stash_pop"],
      { ok: false, text: "stash não encontrado" },
    ],
  ])("%s", async (_n, answers, cmds, want) => {
    bridge({ ...readState, ...answers });
    const a = await ops.checkout(ROOT, "feature", true);
    expect(names()).toEqual(cmds);
    expect(calls.filter((c) => c.cmd === "git_stash_pop").every((c) => c.args.stash === STASH)).toBe(true);
    expect({ ok: a.ok, text: a.ok ? a.outcome?.message : a.error }).toEqual(want);
  });
});

describe("branch deletion", () => {
  it("runs remote, checkout to the default, local; a retry resumes at the failed step", async () => {
    setSlice("git", { branches: { ...BRANCHES, current: "feature" } });
    let localFails = true;
    bridge({
      ...readState,
      git_branches: { ...BRANCHES, current: "feature" },
      git_delete_branch: (a: Record<string, unknown>) => (a.step === "local" && localFails ? fail("`git branch -d feature` falhou") : { remoteDeleted: a.step === "remote", localDeleted: a.step === "local" }),
      git_checkout: null,
    });
    const steps = ["remote", "checkout", "local"] as ops.DeleteStep[];
    const first = await ops.deleteBranch(ROOT, "feature", false, steps, "remote");
    expect(first).toMatchObject({ ok: false, failedAt: "local", overwrite: false });
    expect(calls.filter((c) => c.cmd === "git_delete_branch" || c.cmd === "git_checkout").map((c) => (c.cmd === "git_checkout" ? `checkout ${c.args.branch}` : c.args.step))).toEqual([
      "remote",
      "checkout main",
      "local",
    ]);
    localFails = false;
    calls = [];
    expect(await ops.deleteBranch(ROOT, "feature", false, steps, "local")).toEqual({ ok: true, kept: false });
    expect(names()).toEqual(["git_delete_branch"]);
  });

  it("a checkout refused over local changes asks for the stash", async () => {
    setSlice("git", { branches: { ...BRANCHES, current: "feature" } });
    bridge({ ...readState, git_checkout: fail("error: Your local changes would be overwritten by checkout") });
    const a = await ops.deleteBranch(ROOT, "feature", false, ["checkout", "local"], "checkout");
    expect(a).toMatchObject({ ok: false, failedAt: "checkout", overwrite: true });
  });
});

describe("fetch of an up-to-date branch", () => {
  it("gives up after 30 s but stays the panel's operation until git answers", async () => {
    vi.useFakeTimers();
    let answer: (v: unknown) => void = () => {};
    bridge({ ...readState, git_fetch: () => new Promise((ok) => (answer = ok)) });
    const r = ops.fetchRemote(ROOT);
    await vi.advanceTimersByTimeAsync(ops.FETCH_LIMIT_MS);
    expect(await r).toEqual({ ok: false, error: "Tempo esgotado: o fetch não respondeu em 30 s." });
    expect(getState().git.operation).toMatchObject({ kind: "fetch" });
    answer({ upstream: "origin/main" });
    await vi.waitFor(() => expect(getState().git.operation).toBeNull());
  });
});
