import { describe, expect, it } from "vitest";
import { Text } from "@codemirror/state";
import { Chunk } from "@codemirror/merge";
import failures from "./testdata/failures.json";
import {
  amendReason,
  branchMenuReasons,
  changeRows,
  classifyError,
  errorReading,
  failureLead,
  commitBadges,
  commitButtonLabel,
  commitPushReason,
  commitReason,
  commitView,
  defaultBranch,
  deleteEntryReason,
  deleteSteps,
  hunkOf,
  includedCount,
  middleCut,
  parsePanelPrefs,
  relativeAge,
  statusLine,
  stepLabel,
  syncButton,
  treeRows,
  DEFAULT_PREFS,
  type BranchesInfo,
  type CommitEntry,
  type GitStatus,
} from "./model";

const branches = (over: Partial<BranchesInfo> = {}): BranchesInfo => ({
  current: "main",
  branches: ["main", "feature"],
  detached: false,
  upstream: "origin/main",
  ahead: 0,
  behind: 0,
  remotes: ["origin"],
  publishRemote: "origin",
  branchDetails: [],
  remoteBranches: ["origin/main", "origin/HEAD"],
  remoteDefault: "origin/main",
  rebaseBase: "origin/main",
  publishedSinceBase: 0,
  mergeInProgress: false,
  mergeMessage: null,
  rebaseInProgress: false,
  ...over,
});
const status = (over: Partial<GitStatus> = {}): GitStatus => ({ staged: [], unstaged: [], untracked: [], conflicts: [], ...over });
const commit = (over: Partial<CommitEntry> = {}): CommitEntry => ({
  hash: "0123456789abcdef0123456789abcdef01234567",
  message: "feat: tela de login",
  author: "Ana",
  date: "2026-01-01T00:00:00Z",
  refs: [],
  head: false,
  parents: ["p"],
  trailers: { phase: null, card: null, spec: null },
  inUpstream: true,
  ...over,
});

describe("classifyError", () => {
  it.each<[string, string]>([
    ["  stash-conflict: git stash pop falhou", "stashConflict"],
    ["`git push` excedeu o tempo limite de 120 s", "timeout"],
    ["fatal: unable to access: Operation TIMED OUT", "timeout"],
    ["remote: Authentication failed for 'https://x'", "auth"],
    ["git@host: Permission denied (publickey).", "auth"],
    ["fatal: could not read Username for 'https://x': terminal prompts disabled", "auth"],
    ["error: Your local changes to the following files would be overwritten by checkout", "overwrite"],
    [" ! [rejected]        main -> main (fetch first)", "remoteAhead"],
    ["Updates were rejected because the tip is behind", "remoteAhead"],
    ["hint: non-fast-forward", "remoteAhead"],
    ["error: The branch 'x' is not fully merged.", "notMerged"],
    ["stash-conflict: would be overwritten", "stashConflict"],
    ["a message that mentions stash-conflict: later", "generic"],
    ["the word unrejected is not a refusal", "generic"],
    ["", "generic"],
  ])("%s → %s", (raw, cls) => {
    expect(classifyError(raw)).toBe(cls);
  });
});

// git's own texts, produced with real git against bare remotes (src/git/failure_texts_test.cpp).
describe("the failures real git words", () => {
  const cases: Record<string, string> = {
    "sync-divergent": "divergent",
    "pull-divergent-ff-only": "divergent",
    "push-rejected-fetch-first": "remoteAhead",
    "push-rejected-non-fast-forward": "remoteAhead",
    "sync-unmerged": "unmerged",
    "checkout-unmerged": "unmerged",
    "pull-no-upstream": "noUpstream",
    "sync-no-upstream": "noUpstream",
    "fetch-auth-http": "auth",
    "push-auth-http": "auth",
    "fetch-unreachable-missing": "unreachable",
    "fetch-unreachable-http": "unreachable",
    "push-unreachable-ssh": "unreachable",
  };
  const recorded = failures as Record<string, { command: string; text: string }>;

  it("has a reading for every recorded failure", () => {
    expect(Object.keys(recorded).sort()).toEqual(Object.keys(cases).sort());
  });

  it.each(Object.entries(cases))("%s is read as %s and leads in Portuguese with what to do", (name, cls) => {
    const raw = recorded[name].text;
    expect(classifyError(raw)).toBe(cls);
    const lead = failureLead(raw, branches({ rebaseBase: "origin/main" }));
    expect(lead).toBe(errorReading(raw, branches({ rebaseBase: "origin/main" })));
    expect(lead).toMatch(/\. [A-Z][^]*\.$/);
    expect(lead).not.toMatch(/fatal|error:|hint:|`git/);
  });

  it("points a divergent branch at the branch menu's update", () => {
    expect(failureLead(recorded["sync-divergent"].text, branches({ current: "main", rebaseBase: "origin/main" }))).toBe(
      "O remoto tem commits que você não tem. E o seu branch tem commits que o remoto não tem: use “Atualizar main sobre origin/main (rebase)” no menu Branch e sincronize de novo.",
    );
  });

  it.each<[string, string, string]>([
    ["what was done before git failed leads", `Commit abc1234 criado, mas a sincronização falhou: ${recorded["sync-divergent"].text}`, "Commit abc1234 criado, mas a sincronização falhou: O remoto tem commits que você não tem. "],
    ["an unknown failure keeps the command and drops git's output", "`git merge --end-of-options lado` falhou (exit status: 128): fatal: refusing to merge unrelated histories", "`git merge --end-of-options lado` falhou (exit status: 128)"],
    ["the same after our words", "Falha ao integrar: `git merge lado` falhou (exit status: 1): error: x", "Falha ao integrar: `git merge lado` falhou (exit status: 1)"],
    ["a text of ours is its first line", "branch `solto` sem upstream: use Publicar branch", "branch `solto` sem upstream: use Publicar branch"],
    ["a conflicting stash pop", "stash-conflict: `git stash pop stash@{0}` falhou (exit status: 1): CONFLICT", "A reaplicação conflitou: suas alterações continuam guardadas"],
  ])("%s", (_n, raw, lead) => {
    expect(failureLead(raw, branches({}))).toMatch(new RegExp(`^${lead.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`));
  });
});

describe("syncButton", () => {
  it.each<[string, BranchesInfo | null, string | null, boolean, number, { action: string | null; label: string; reason: string | null; emphasis: boolean }]>([
    ["its own push runs", branches({ ahead: 2 }), "push", true, 0, { action: "push", label: "Enviando…", reason: "Enviando…", emphasis: false }],
    ["snapshot unknown", null, null, false, 0, { action: null, label: "Sincronizar", reason: "estado do branch ainda desconhecido", emphasis: false }],
    ["ahead and behind", branches({ ahead: 2, behind: 1 }), null, false, 0, { action: "sync", label: "Sincronizar ↓1 ↑2", reason: null, emphasis: true }],
    ["ahead only", branches({ ahead: 2 }), null, false, 0, { action: "push", label: "↑ Enviar 2", reason: null, emphasis: true }],
    ["behind only", branches({ behind: 3 }), null, false, 0, { action: "pull", label: "↓ Baixar 3", reason: null, emphasis: true }],
    ["up to date, counts missing", branches({ ahead: null, behind: null }), null, false, 0, { action: "fetch", label: "✓ Em dia", reason: null, emphasis: false }],
    ["no upstream", branches({ upstream: null }), null, false, 0, { action: "publish", label: "Publicar branch", reason: null, emphasis: false }],
    ["no upstream, no remote", branches({ upstream: null, remotes: [] }), null, false, 0, { action: "publish", label: "Publicar branch", reason: "nenhum remoto configurado", emphasis: false }],
    [
      "no upstream, no publish target",
      branches({ upstream: null, publishRemote: null }),
      null,
      false,
      0,
      { action: "publish", label: "Publicar branch", reason: "sem remoto de destino (defina remote.pushDefault ou crie origin)", emphasis: false },
    ],
    ["conflicts come first", branches({ ahead: 1, detached: true }), null, true, 2, { action: null, label: "Sincronizar", reason: "Resolva os conflitos primeiro", emphasis: false }],
    ["detached", branches({ detached: true, current: null }), null, true, 0, { action: null, label: "Sincronizar", reason: "HEAD desanexado: troque para um branch para sincronizar", emphasis: false }],
    ["another operation keeps the label", branches({ ahead: 1 }), null, true, 0, { action: "push", label: "↑ Enviar 1", reason: "Aguarde a operação atual terminar", emphasis: true }],
  ])("%s", (_n, b, running, busy, conflicts, want) => {
    const s = syncButton(b, running as never, busy, conflicts);
    expect({ action: s.action, label: s.label, reason: s.reason, emphasis: s.emphasis }).toEqual(want);
  });
});

describe("commit rules", () => {
  const base = { status: status({ staged: [{ path: "a", kind: "modificado" }] }), branches: branches() as BranchesInfo | null, log: [commit({ head: true })], busy: false, message: "feat: x" };
  it.each<[string, Partial<typeof base>, string | null]>([
    ["ready", {}, null],
    ["an operation runs", { busy: true }, "Aguarde a operação atual terminar"],
    ["a rebase is under way", { branches: branches({ rebaseInProgress: true }) }, "Há um rebase em curso: conclua o rebase no terminal"],
    ["blank message", { message: "  \n" }, "Escreva a mensagem do commit"],
    ["nothing staged", { status: status({ unstaged: [{ path: "a", kind: "modificado" }] }) }, "Nenhum arquivo preparado"],
    [
      "conflicts during a merge, even with staged files",
      { status: status({ staged: [{ path: "b", kind: "modificado" }], conflicts: ["a"] }), branches: branches({ mergeInProgress: true }) },
      "Resolva os conflitos primeiro",
    ],
    ["an unmerged path without merge or rebase does not block", { status: status({ staged: [{ path: "b", kind: "modificado" }], conflicts: ["a"] }) }, null],
  ])("commit: %s", (_n, over, want) => {
    expect(commitReason({ ...base, ...over })).toBe(want);
  });

  it.each<[string, Partial<typeof base>, string | null, string | null]>([
    ["ready", {}, null, null],
    ["unknown snapshot", { branches: null }, "—", "—"],
    ["detached", { branches: branches({ detached: true }) }, "HEAD desanexado", "HEAD desanexado"],
    ["no upstream", { branches: branches({ upstream: null }) }, "branch sem upstream (use Publicar branch)", "branch sem upstream (use Publicar branch)"],
    ["behind blocks only the push", { branches: branches({ behind: 2 }) }, "branch atrás do upstream (use Commit e sincronizar)", null],
    ["the commit's reasons first", { message: "", branches: null }, "Escreva a mensagem do commit", "Escreva a mensagem do commit"],
  ])("commit and push / sync: %s", (_n, over, push, sync) => {
    expect([commitPushReason({ ...base, ...over }, true), commitPushReason({ ...base, ...over }, false)]).toEqual([push, sync]);
  });

  it.each<[string, Partial<typeof base>, string | null]>([
    ["ready, nothing staged is fine", { status: status() }, null],
    ["no commit", { log: [] }, "nenhum commit para corrigir"],
    ["blank", { message: "" }, "Escreva a mensagem do commit"],
  ])("amend: %s", (_n, over, want) => {
    expect(amendReason({ ...base, ...over })).toBe(want);
  });

  it.each<[string, BranchesInfo | null, GitStatus, CommitEntry[], string]>([
    ["current branch", branches(), status(), [commit({ head: true })], "Commit em main"],
    ["detached: HEAD's short hash", branches({ detached: true, current: null }), status(), [commit({ hash: "abcdef0123", head: true })], "Commit em abcdef0"],
    ["merge without conflicts", branches({ mergeInProgress: true }), status(), [commit()], "Concluir merge"],
    ["merge with conflicts", branches({ mergeInProgress: true }), status({ conflicts: ["a"] }), [commit()], "Commit em main"],
    ["nothing known", null, status(), [], "Commit"],
  ])("button label: %s", (_n, b, s, log, want) => {
    expect(commitButtonLabel(b, s, log)).toBe(want);
  });

  it("counts the staged files, else every change row", () => {
    expect(includedCount(status({ staged: [{ path: "a", kind: "novo" }], unstaged: [{ path: "b", kind: "modificado" }] }))).toBe(1);
    expect(includedCount(status({ unstaged: [{ path: "b", kind: "modificado" }], untracked: ["c", "d"] }))).toBe(3);
  });
});

describe("defaultBranch and deletion", () => {
  it.each<[string, Partial<BranchesInfo>, string | null]>([
    ["the remote default's local branch", { remoteDefault: "origin/develop", branches: ["main", "develop"] }, "develop"],
    ["main when the remote default has no local branch", { remoteDefault: "origin/trunk", branches: ["main", "x"] }, "main"],
    ["master", { remoteDefault: null, branches: ["master", "x"], current: "x" }, "master"],
    ["the only other branch", { remoteDefault: null, branches: ["a", "b"], current: "a" }, "b"],
    ["none", { remoteDefault: null, branches: ["a", "b", "c"], current: "a" }, null],
  ])("%s", (_n, over, want) => {
    expect(defaultBranch(branches(over))).toBe(want);
  });

  it("orders the steps: remote, checkout, local for the current branch; one step otherwise", () => {
    const b = branches({ current: "feature" });
    expect(deleteSteps(b, "feature", true)).toEqual(["remote", "checkout", "local"]);
    expect(deleteSteps(b, "feature", false)).toEqual(["checkout", "local"]);
    expect(deleteSteps(b, "main", true)).toEqual(["all"]);
    expect(deleteSteps(b, "main", false)).toEqual(["local"]);
  });

  it("refuses the default branch and the current one without a default", () => {
    expect(deleteEntryReason(branches(), "main")).toBe("main é o branch padrão do projeto e não pode ser excluído");
    expect(deleteEntryReason(branches({ remoteDefault: null, branches: ["a", "b", "c"], current: "a" }), "a")).toMatch(/^Sem branch padrão/);
    expect(deleteEntryReason(branches(), "feature")).toBeNull();
  });
});

describe("branch menu reasons", () => {
  it.each<[string, Partial<BranchesInfo>, keyof ReturnType<typeof branchMenuReasons>, string | null]>([
    ["merge needs another branch", { branches: ["main"] }, "merge", "Não há outros branches"],
    ["rebase during a merge", { mergeInProgress: true }, "rebase", "Há um merge ou rebase em curso: conclua-o no terminal"],
    ["rebase detached", { detached: true }, "rebase", "HEAD desanexado: troque para um branch primeiro"],
    ["rebase without base", { rebaseBase: null }, "rebase", "Sem branch base: o remoto não tem origin/HEAD e o branch não tem upstream"],
    ["rebase of the base itself", {}, "rebase", "O branch atual é a própria base (origin/main)"],
    ["rebase with published commits", { current: "feature", publishedSinceBase: 2 }, "rebase", "O branch tem commits já enviados ao remoto: o rebase exigiria push forçado"],
    ["rebase allowed", { current: "feature" }, "rebase", null],
    ["pull without upstream", { upstream: null }, "pull", "O branch não tem branch remoto (publique-o primeiro)"],
    ["delete the only branch", { branches: ["main"] }, "remove", "Único branch local: crie outro antes de excluí-lo"],
  ])("%s", (_n, over, item, want) => {
    expect(branchMenuReasons(branches(over), status({ unstaged: [{ path: "a", kind: "modificado" }] }), false)[item]).toBe(want);
  });

  it("a running operation or an unknown snapshot disables everything", () => {
    const busy = branchMenuReasons(branches(), status(), true);
    expect([busy.merge, busy.stash, busy.remove]).toEqual(Array(3).fill("Aguarde a operação atual terminar"));
    expect(branchMenuReasons(null, status(), false).pull).toBe("estado do branch ainda desconhecido");
    expect(branchMenuReasons(branches(), status(), false).stash).toBe("Nenhuma alteração para guardar");
  });

  it.each<[Partial<BranchesInfo>, string]>([
    [{ upstream: null }, "sem branch remoto"],
    [{ ahead: 2, behind: 1 }, "1 para baixar · 2 para enviar"],
    [{ ahead: 1 }, "1 commit para enviar"],
    [{ behind: 4 }, "4 commits para baixar"],
    [{}, "em dia"],
  ])("status line %#", (over, text) => {
    expect(statusLine(branches(over)).text).toBe(text);
  });
});

describe("panel preferences", () => {
  it.each<[string, unknown, typeof DEFAULT_PREFS]>([
    ["an object", { staged: false, changes: true, graph: false, worktrees: true, changesView: "tree", showBuilds: true }, { staged: false, changes: true, graph: false, worktrees: true, changesView: "tree", showBuilds: true }],
    ["a JSON text", JSON.stringify({ staged: true, changes: false, graph: true, worktrees: false }), { ...DEFAULT_PREFS, changes: false, worktrees: false }],
    ["a bad view", { staged: true, changes: true, graph: true, worktrees: true, changesView: "grid" }, DEFAULT_PREFS],
    ["a missing flag", { staged: true, changes: true, graph: true }, DEFAULT_PREFS],
    ["a flag of the wrong type", { staged: "yes", changes: true, graph: true, worktrees: true }, DEFAULT_PREFS],
    ["a bad builds switch", { staged: true, changes: true, graph: true, worktrees: true, showBuilds: 1 }, DEFAULT_PREFS],
    ["unreadable text", "{nope", DEFAULT_PREFS],
    ["an array", [], DEFAULT_PREFS],
    ["nothing", null, DEFAULT_PREFS],
  ])("%s", (_n, raw, want) => {
    expect(parsePanelPrefs(raw)).toEqual(want);
  });
});

describe("change lists", () => {
  it("puts conflicts first, marks them and keeps the other order", () => {
    const s = status({ unstaged: [{ path: "a", kind: "modificado" }, { path: "b", kind: "modificado" }], untracked: ["n"], conflicts: ["b"] });
    expect(changeRows(s).map((r) => `${r.path}:${r.kind}`)).toEqual(["b:conflict", "a:modificado", "n:untracked"]);
  });

  it("builds the tree with folders first in natural order", () => {
    const rows = ["src/b10.ts", "src/b9.ts", "README", "src/lib/x.ts", "Docs/a.md"].map((path) => ({ path, mode: "unstaged" as const, kind: "modificado" }));
    expect(treeRows(rows).map((t) => `${"  ".repeat(t.depth)}${t.name}`)).toEqual(["Docs", "  a.md", "src", "  lib", "    x.ts", "  b9.ts", "  b10.ts", "README"]);
  });

  it.each<[string, string]>([
    ["src/components", "src/components"],
    ["a".repeat(50), `${"a".repeat(20)}…${"a".repeat(19)}`],
  ])("cuts %s in the middle", (folder, want) => {
    expect(middleCut(folder)).toBe(want);
    expect(Array.from(middleCut(folder)).length).toBeLessThanOrEqual(40);
  });
});

describe("history", () => {
  const NOW = Date.parse("2026-03-01T12:00:00Z");
  it.each<[string, string]>([
    ["2026-03-01T11:59:30Z", "agora"],
    ["2026-03-01T11:55:00Z", "há 5 min"],
    ["2026-03-01T09:00:00Z", "há 3 h"],
    ["2026-02-27T12:00:00Z", "há 2 d"],
    ["2025-12-01T12:00:00Z", "há 3 meses"],
    ["2023-03-01T12:00:00Z", "há 3 anos"],
    ["2026-03-02T12:00:00Z", "agora"],
    ["ontem", "ontem"],
  ])("relative age of %s", (date, want) => {
    expect(relativeAge(date, NOW)).toBe(want);
  });

  const cards = [{ id: "c1", name: "Login com Google", url: "https://trello.com/c/AbC123/12-login" }];
  it.each<[string, Partial<CommitEntry>, { type: string | null; subject: string; chip: string | null; action: string | null }]>([
    ["type with scope and !", { message: "feat(api)!: nova rota" }, { type: "feat", subject: "nova rota", chip: null, action: null }],
    ["merge keeps the whole subject", { message: "Merge branch 'x'", parents: ["a", "b"] }, { type: "merge", subject: "Merge branch 'x'", chip: null, action: null }],
    ["unknown type word", { message: "wip: coisas" }, { type: null, subject: "wip: coisas", chip: null, action: null }],
    ["phase marker without trailers", { message: "fix: (phase-2) corrige login" }, { type: "fix", subject: "corrige login", chip: "phase-2", action: null }],
    ["phase and card trailers", { trailers: { phase: "3", card: "c1", spec: null } }, { type: "feat", subject: "tela de login", chip: "3 · Login com Google", action: "card:c1" }],
    ["card found by its address", { trailers: { phase: null, card: "AbC123", spec: null } }, { type: "feat", subject: "tela de login", chip: "Login com Google", action: "card:c1" }],
    ["spec alone", { trailers: { phase: null, card: null, spec: "login-google" } }, { type: "feat", subject: "tela de login", chip: "login-google", action: "spec:login-google" }],
    ["a spec with a slash is ignored", { trailers: { phase: null, card: null, spec: "../x" } }, { type: "feat", subject: "tela de login", chip: null, action: null }],
    ["a spec of two dots is ignored", { trailers: { phase: null, card: null, spec: ".." } }, { type: "feat", subject: "tela de login", chip: null, action: null }],
  ])("%s", (_n, over, want) => {
    const v = commitView(commit(over), cards);
    const a = v.chip?.action;
    expect({ type: v.type, subject: v.subject, chip: v.chip?.label ?? null, action: a ? `${a.kind}:${a.kind === "spec" ? a.slug : a.id}` : null }).toEqual(want);
  });

  it("orders the badges and hides build tags unless asked", () => {
    const c = commit({
      head: true,
      inUpstream: false,
      refs: [
        { name: "main", kind: "local" },
        { name: "origin/main", kind: "remote" },
        { name: "feature", kind: "local" },
        { name: "v1.0", kind: "tag" },
        { name: "build-7", kind: "tag" },
      ],
    });
    expect(commitBadges(c, branches(), false).map((b) => b.text)).toEqual(["main", "↑ não enviado", "origin ✓", "feature", "v1.0"]);
    expect(commitBadges(c, branches(), true).map((b) => b.text)).toContain("build-7");
  });
});

describe("stepLabel", () => {
  it.each<[string, object, string]>([
    ["push", { kind: "push", step: 1, total: 1 }, "enviando para origin/main"],
    ["commit and push, step 2", { kind: "commitAndPush", step: 2, total: 2 }, "enviando para origin/main"],
    ["commit and sync, step 1", { kind: "commitAndSync", step: 1, total: 2 }, "criando commit"],
    ["discard of untracked files", { kind: "discard", step: 2, total: 2, call: "removeUntracked" }, "removendo não rastreados"],
    ["guarded checkout, step 1", { kind: "checkout", step: 1, total: 3 }, "guardando alterações"],
    ["guarded pull, step 2", { kind: "pull", step: 2, total: 3 }, "baixando do remoto"],
    ["guarded remote checkout, step 3", { kind: "checkoutRemote", step: 3, total: 3 }, "reaplicando alterações guardadas"],
  ])("%s", (_n, op, want) => {
    expect(stepLabel({ startedAt: 0, ...op } as never, "origin/main")).toBe(want);
  });
});

describe("hunks from the merge view's chunks", () => {
  const sha = async (s: string) => {
    const d = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(s));
    return Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, "0")).join("");
  };
  const doc = (s: string) => Text.of(s.split("\n"));
  const hunks = (before: string, after: string) => Promise.all(Chunk.build(doc(before), doc(after)).map((c) => hunkOf(before, after, c)));

  it.each<[string, string, string, { from_a: number; to_a: number; from_b: number; to_b: number; lines: string }[]]>([
    ["two separate changes", "a\nb\nc\nd\ne\nf\ng\n", "a\nB\nc\nd\ne\nF\ng\n", [
      { from_a: 1, to_a: 2, from_b: 1, to_b: 2, lines: "B\n" },
      { from_a: 5, to_a: 6, from_b: 5, to_b: 6, lines: "F\n" },
    ]],
    ["an insertion after the end", "a\nb\n", "a\nb\nc\nd\n", [{ from_a: 2, to_a: 2, from_b: 2, to_b: 4, lines: "c\nd\n" }]],
    ["a deletion hashes nothing", "a\nb\nc\n", "a\nc\n", [{ from_a: 1, to_a: 2, from_b: 1, to_b: 1, lines: "" }]],
    ["the last line without a line feed", "a\nb", "a\nB", [{ from_a: 1, to_a: 2, from_b: 1, to_b: 2, lines: "B" }]],
    ["a line feed added at the end", "a\nb", "a\nb\n", [{ from_a: 1, to_a: 2, from_b: 1, to_b: 2, lines: "b\n" }]],
    ["CRLF lines keep their carriage return", "um\r\ndois\r\ntrês\r\n", "um\r\nDOIS\r\ntrês\r\n", [{ from_a: 1, to_a: 2, from_b: 1, to_b: 2, lines: "DOIS\r\n" }]],
    ["a new file", "", "x\ny\n", [{ from_a: 0, to_a: 0, from_b: 0, to_b: 2, lines: "x\ny\n" }]],
  ])("%s", async (_n, before, after, want) => {
    const got = await hunks(before, after);
    expect(got).toEqual(await Promise.all(want.map(async ({ lines, ...r }) => ({ ...r, expected_sha256: await sha(lines) }))));
  });

  it("hashes the UTF-8 bytes of non-ASCII lines", async () => {
    const [h] = await hunks("café\n", "açúcar 🍬\n");
    expect(h.expected_sha256).toBe(await sha("açúcar 🍬\n"));
    const [del] = await hunks("a\nb\n", "a\n");
    expect(del.expected_sha256).toBe("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  });
});
