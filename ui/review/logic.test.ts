import { describe, expect, it } from "vitest";
import {
  branchStatusLine, chosenPaths, diffCounts, hasChanges, middleEllipsis, normalChoice, phaseOfSubject, publishStep, reviewGroups,
  saveReason, statusWord, type CommitFile, type SaveFacts,
} from "./logic";

const RUN_START = Date.parse("2026-03-01T10:00:00Z") / 1000;
const at = (iso: string) => iso;

describe("reviewGroups", () => {
  const status = {
    staged: [{ path: "b.ts", kind: "novo" }, { path: "a.ts", kind: "modificado" }],
    unstaged: [{ path: "a.ts", kind: "modificado" }, { path: "src/z.ts", kind: "removido" }],
    untracked: ["c.md", "b.ts"],
    conflicts: [],
  };

  it("lists each unsaved path once, working change first, sorted by path", () => {
    const [unsaved] = reviewGroups(status, [], null, () => undefined);
    expect(unsaved).toMatchObject({ key: "unsaved", editable: true, pending: false });
    expect(unsaved.items).toEqual([
      { path: "a.ts", kind: "modificado", mode: "unstaged" },
      { path: "b.ts", kind: "novo", mode: "staged" },
      { path: "c.md", kind: "untracked", mode: "untracked" },
      { path: "src/z.ts", kind: "removido", mode: "unstaged" },
    ]);
  });

  const log = [
    { hash: "h5", message: "feat: (phase-3) login\n\ncorpo", date: at("2026-03-01T10:30:00Z") },
    { hash: "h4", message: "fix(api)!: (phase-1) rota", date: at("2026-03-01T10:20:00Z") },
    { hash: "h3", message: "feat: (phase-3) primeira versão", date: at("2026-03-01T10:10:00Z") },
    { hash: "h2", message: "docs: sem marcador", date: at("2026-03-01T10:05:00Z") },
    { hash: "h1", message: "feat: (phase-2) antes da execução", date: at("2026-03-01T09:59:59Z") },
  ];
  const files: Record<string, CommitFile[]> = {
    h5: [{ path: "src/login.ts", kind: "modificado" }],
    h4: [{ path: "src/api.ts", kind: "novo" }],
    h3: [{ path: "src/login.ts", kind: "novo" }, { path: "src/new.ts", kind: "renomeado", old_path: "src/old.ts" }],
  };

  it("groups the run's phase commits by phase, ascending, the first listed commit winning a path", () => {
    const groups = reviewGroups(null, log, RUN_START, (h) => files[h]);
    expect(groups.map((g) => [g.key, g.phase, g.editable, g.pending])).toEqual([
      ["unsaved", null, true, false],
      ["phase-1", 1, false, false],
      ["phase-3", 3, false, false],
    ]);
    expect(groups[2].items).toEqual([
      { path: "src/login.ts", kind: "modificado", mode: "commit", hash: "h5" },
      { path: "src/new.ts", kind: "renomeado", mode: "commit", hash: "h3", oldPath: "src/old.ts" },
    ]);
    expect(hasChanges(groups)).toBe(true);
  });

  it.each<[string, number | null, (h: string) => CommitFile[] | undefined, string[]]>([
    ["a commit made before the run started is left out", RUN_START + 1201, (h) => files[h], ["unsaved", "phase-3"]],
    ["without a recorded run there are no phase groups", null, (h) => files[h], ["unsaved"]],
    ["a phase whose commits changed nothing is not listed", RUN_START, (h) => (h === "h4" ? [] : files[h]), ["unsaved", "phase-3"]],
    ["a phase whose files are still being read is listed", RUN_START, (h) => (h === "h4" ? undefined : files[h]), ["unsaved", "phase-1", "phase-3"]],
  ])("%s", (_name, start, filesOf, keys) => {
    expect(reviewGroups(null, log, start, filesOf).map((g) => g.key)).toEqual(keys);
  });

  it("keeps the start's fraction of a second from hiding a commit of the same second", () => {
    const groups = reviewGroups(null, [{ hash: "x", message: "feat: (phase-4) a", date: "2026-03-01T10:00:00Z" }], RUN_START + 0.7, () => [{ path: "a.ts", kind: "novo" }]);
    expect(groups.map((g) => g.key)).toEqual(["unsaved", "phase-4"]);
  });

  it("marks a phase pending while one of its commits' files is unknown", () => {
    const groups = reviewGroups(null, log, RUN_START, (h) => (h === "h3" ? undefined : files[h]));
    expect(groups[2]).toMatchObject({ pending: true, items: [{ path: "src/login.ts", hash: "h5" }] });
  });

  it("has nothing to show without unsaved files or phases", () => {
    expect(hasChanges(reviewGroups({ staged: [], unstaged: [], untracked: [] }, log, null, () => []))).toBe(false);
  });
});

describe("phaseOfSubject", () => {
  it.each<[string, number | null]>([
    ["feat: (phase-12) x", 12],
    ["refactor(core)!: (phase-2) y", 2],
    ["Fase: (phase-7) z", 7],
    ["feat: phase-3 sem parênteses", null],
    ["(phase-3) sem tipo", null],
    ["feat: x (phase-3) no meio", null],
  ])("%s", (subject, phase) => {
    expect(phaseOfSubject(subject)).toBe(phase);
  });
});

describe("statusWord", () => {
  it.each([
    ["novo", "novo"],
    ["untracked", "novo"],
    ["modificado", "editado"],
    ["removido", "removido"],
    ["renomeado", "renomeado"],
  ] as const)("%s reads %s", (kind, word) => {
    expect(statusWord(kind)).toBe(word);
  });
});

describe("diffCounts", () => {
  it.each<[string, Parameters<typeof diffCounts>[0], ReturnType<typeof diffCounts>]>([
    ["a patch counts its own lines, not the headers", { patch: "--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n-a\n+b\n+c\n ctx\n" }, { added: 2, removed: 1 }],
    ["a patch with no line of either kind has no count", { patch: "diff --git a/x b/x\nBinary files differ\n" }, null],
    ["no patch, equal texts", { patch: "", before: "a\n", after: "a\n" }, null],
    ["no patch, a new file counts its lines as added", { patch: " ", before: "", after: "a\nb\n" }, { added: 2, removed: 0 }],
    ["no patch, a new file without a final line feed", { before: "", after: "a\nb" }, { added: 2, removed: 0 }],
    ["no patch, a deleted file counts its lines as removed", { before: "a\nb\nc\n", after: "" }, { added: 0, removed: 3 }],
    ["no patch, both texts changed", { before: "a\n", after: "b\n" }, null],
    ["nothing loaded", null, null],
  ])("%s", (_n, d, want) => {
    expect(diffCounts(d)).toEqual(want);
  });
});

describe("the choice of files", () => {
  const unsaved = ["a", "b", "c"];
  it.each<[string, string[] | null, string[], string[] | null]>([
    ["all by default", null, ["a", "b", "c"], null],
    ["a partial choice", ["b"], ["b"], ["b"]],
    ["choosing every file is all again", ["c", "a", "b"], ["c", "a", "b"], null],
    ["a choice none of whose files is still unsaved is all again", ["gone"], ["a", "b", "c"], null],
    ["files saved since drop out", ["b", "gone"], ["b"], ["b"]],
  ])("%s", (_n, choice, chosen, normal) => {
    expect(chosenPaths(choice, unsaved)).toEqual(chosen);
    expect(normalChoice(choice, unsaved)).toEqual(normal);
  });
});

describe("saveReason", () => {
  const ok: SaveFacts = { busy: false, branches: { rebaseInProgress: false, mergeInProgress: false }, conflicts: 0, unsaved: 2, chosen: 1, message: "feat: x" };
  it.each<[string, Partial<SaveFacts>, string | null]>([
    ["ready", {}, null],
    ["busy wins over everything", { busy: true, unsaved: 0, message: "" }, "Aguarde a operação atual terminar"],
    ["a rebase under way", { branches: { rebaseInProgress: true }, conflicts: 1 }, "Há uma integração em andamento — conclua no modo Código"],
    ["conflicts of a merge", { branches: { mergeInProgress: true }, conflicts: 2, unsaved: 0 }, "Resolva os conflitos primeiro"],
    ["conflicts without a merge do not block", { conflicts: 2 }, null],
    ["nothing unsaved", { unsaved: 0, chosen: 0 }, "Nada por salvar"],
    ["no file chosen", { chosen: 0 }, "Escolha pelo menos um arquivo"],
    ["a blank message", { message: "  \n" }, "Escreva uma mensagem para salvar a versão"],
  ])("%s", (_n, change, reason) => {
    expect(saveReason({ ...ok, ...change })).toBe(reason);
  });
});

describe("publishStep", () => {
  const base = { current: "main", detached: false, upstream: "origin/main", ahead: 2, behind: 0, remotes: ["origin"], publishRemote: "origin" };
  it.each<[string, boolean, object | null, object]>([
    ["busy", true, base, { reason: "Aguarde a operação atual terminar" }],
    ["branches unknown", false, null, { reason: "Ainda carregando as informações do repositório" }],
    ["detached", false, { ...base, detached: true }, { reason: "Fora de uma linha de trabalho" }],
    ["no upstream, no remote", false, { ...base, upstream: null, remotes: [] }, { reason: "nenhum remoto configurado" }],
    ["no upstream, no target", false, { ...base, upstream: null, publishRemote: null }, { reason: "sem remoto de destino (defina remote.pushDefault ou crie origin)" }],
    ["no upstream publishes", false, { ...base, upstream: null }, { run: "publish" }],
    ["behind", false, { ...base, behind: 1 }, { reason: "O remoto tem versões novas — sincronize no modo Código" }],
    ["nothing ahead", false, { ...base, ahead: 0 }, { reason: "Nenhuma versão nova para publicar" }],
    ["ahead pushes", false, base, { run: "push" }],
  ])("%s", (_n, busy, b, want) => {
    expect(publishStep(busy, b)).toEqual(want);
  });
});

describe("branchStatusLine", () => {
  it.each<[object | null, string | null]>([
    [null, null],
    [{ upstream: null }, "sem branch remoto"],
    [{ upstream: "o/m", ahead: 2, behind: 3 }, "3 para baixar · 2 para enviar"],
    [{ upstream: "o/m", ahead: 1, behind: 0 }, "1 commit para enviar"],
    [{ upstream: "o/m", ahead: 4, behind: 0 }, "4 commits para enviar"],
    [{ upstream: "o/m", ahead: 0, behind: 1 }, "1 commit para baixar"],
    [{ upstream: "o/m", ahead: 0, behind: 0 }, "em dia"],
  ])("%j", (b, line) => {
    expect(branchStatusLine(b)).toBe(line);
  });
});

describe("middleEllipsis", () => {
  it.each<[string, number, string]>([
    ["curto.ts", 20, "curto.ts"],
    ["abcdefghij", 7, "abc…hij"],
    ["abcdefghij", 6, "abc…ij"],
    ["ação-configuração", 9, "ação…ação"],
  ])("%s in %i", (name, room, shown) => {
    expect(middleEllipsis(name, room)).toBe(shown);
  });
});
