import { describe, expect, it } from "vitest";
import {
  baseStepsOf, baseSummaryOf, engineReadinessOf, featureStatusOf, featuresOf, featureTabOf, newestRunOf, nextBaseStep, nextStepOf,
  notificationsReadinessOf, openQuestionOf, projectChipsOf, recentRunStatusKey, runWhereOf, samePhasesDoc, staleInputName, tabSessionsOf, percentText, weekSummaryOf, weekWindow,
  type BaseStep, type BranchState, type Chip, type NextStepInput, type RecordedRun, type StatusLists, type TreeNode,
} from "./projectHome";
import { messageText } from "../frame/i18n";

const calm: NextStepInput = {
  openQuestion: false, runActive: false, lastRunStatus: null, planReadyDoc: null, hasChanges: false, baseStale: false, baseMissing: false,
};

describe("nextStepOf", () => {
  it.each<[string, Partial<NextStepInput>, string]>([
    ["an open question wins over everything", { openQuestion: true, runActive: true, lastRunStatus: "failed", hasChanges: true }, "A IA está esperando você responder na conversa."],
    ["an active run", { runActive: true, lastRunStatus: "failed" }, "Uma construção está rodando."],
    ["a failed last run wins over unsaved changes", { lastRunStatus: "failed", hasChanges: true }, "A última construção falhou."],
    ["a cancelled last run is not a failure", { lastRunStatus: "cancelado", hasChanges: true }, "Há mudanças ainda não salvas no projeto."],
    ["a plan ready", { lastRunStatus: "finished", planReadyDoc: ".spec/features/a/PHASES.md", hasChanges: true }, "Há um plano pronto para construir."],
    ["stale base", { baseStale: true, baseMissing: true }, "A base do projeto está desatualizada."],
    ["missing base", { baseMissing: true }, "O projeto ainda não tem a base completa."],
    ["nothing to do", {}, "Tudo em dia. Que tal começar algo novo?"],
  ])("%s", (_n, change, phrase) => {
    const next = nextStepOf({ ...calm, ...change });
    expect(messageText(next.phraseKey)).toBe(phrase);
    expect(messageText(next.actionKey)).not.toBe(next.actionKey);
  });

  it("carries the plan's document", () => {
    expect(nextStepOf({ ...calm, planReadyDoc: ".spec/features/a/PHASES.md" }).doc).toBe(".spec/features/a/PHASES.md");
  });
});

describe("features", () => {
  const runs: RecordedRun[] = [
    { input: "./.spec/features/login/PHASES.md", status: "failed", startedAt: 10 },
    { input: "/home/u/p/.spec/features/login/PHASES.md", status: "finished", startedAt: 20 },
    { input: ".spec\\features\\busca\\PHASES.md", status: "finished", startedAt: 30 },
    { input: ".spec/features/busca/PHASES.md", status: "failed", startedAt: 40 },
  ];
  it.each<[string, { name: string; hasPhases: boolean }, string | null, string]>([
    ["the active run's feature is building", { name: "busca", hasPhases: true }, "/x/.spec/features/busca/PHASES.md", "building"],
    ["no PHASES.md is planning", { name: "nova", hasPhases: false }, null, "planning"],
    ["the newest run finished", { name: "login", hasPhases: true }, null, "done"],
    ["the newest run failed", { name: "busca", hasPhases: true }, null, "planReady"],
    ["never run", { name: "perfil", hasPhases: true }, null, "planReady"],
  ])("%s", (_n, feature, active, status) => {
    expect(featureStatusOf(feature, active, runs)).toBe(status);
  });

  it.each<[string, string, boolean]>([
    ["a/b.md", "./a/b.md", true], ["/p/a/b.md", "a/b.md", true], ["xa/b.md", "a/b.md", false], ["", "", false],
  ])("%j and %j name one document: %s", (a, b, same) => {
    expect(samePhasesDoc(a, b)).toBe(same);
  });
});

describe("recent run status", () => {
  it.each<[string, RecordedRun, string]>([
    ["ended 0.5 s after starting without tokens", { input: "", status: "failed", startedAt: 100, endedAt: 100.5, tokens: 0 }, "Não iniciou"],
    ["short but with tokens", { input: "", status: "failed", startedAt: 100, endedAt: 100.5, tokens: 3 }, "Falhou"],
    ["a long failure", { input: "", status: "failed", startedAt: 100, endedAt: 200, tokens: 0 }, "Falhou"],
    ["running", { input: "", status: "running", startedAt: 100 }, "Em andamento"],
    ["finished", { input: "", status: "finished", startedAt: 100, endedAt: 100 }, "Concluída"],
    ["cancelled", { input: "", status: "cancelado", startedAt: 100, endedAt: 100 }, "Cancelada"],
  ])("%s", (_n, run, text) => {
    expect(messageText(recentRunStatusKey(run))).toBe(text);
  });
});

describe("base documents", () => {
  const step = (id: string, status: string, staleInputs: string[] = []): BaseStep => ({ id, file: `.spec/init/${id}.md`, status, staleInputs });
  it.each<[string, BaseStep[] | null, unknown]>([
    ["unknown while not read", null, { kind: "unknown" }],
    ["all four present", ["project-description", "user-stories", "database-schema", "project-phases"].map((id) => step(id, "presente")), { kind: "ready", total: 4 }],
    ["absent ones are missing", [step("project-description", "presente")], { kind: "missing", steps: ["user-stories", "database-schema", "project-phases"] }],
    ["stale wins over missing", [step("project-phases", "stale", [".spec/init/user-stories.md"])], { kind: "stale", steps: ["project-phases"], inputs: [".spec/init/user-stories.md"] }],
    ["two stale documents name no cause", [step("user-stories", "stale", ["a"]), step("project-phases", "stale", ["b"])], { kind: "stale", steps: ["user-stories", "project-phases"], inputs: null }],
  ])("%s", (_n, steps, summary) => {
    expect(baseSummaryOf(steps)).toEqual(summary);
  });

  it("lists the four in order and finds the next one", () => {
    const steps = [step("project-phases", "stale"), step("project-description", "presente (sem stamp)"), step("user-stories", "presente"), step("database-schema", "presente")];
    expect(baseStepsOf(steps).map((s) => s.id)).toEqual(["project-description", "user-stories", "database-schema", "project-phases"]);
    expect(nextBaseStep(steps)?.id).toBe("project-phases");
    expect(nextBaseStep(null)?.id).toBe("project-description");
  });

  it.each<[string, unknown]>([
    [".spec/init/user-stories.md", { key: "home.base.user-stories" }],
    ["src/schema.sql", { text: "src/schema.sql" }],
  ])("stale input %s", (path, name) => {
    expect(staleInputName(path)).toEqual(name);
  });
});

describe("features from the project tree", () => {
  const dir = (name: string, children: TreeNode[] = []): TreeNode => ({ name, kind: "dir", path: `/p/${name}`, children });
  const file = (name: string): TreeNode => ({ name, kind: "file" });
  it.each<[string, TreeNode[] | null, unknown]>([
    ["unread", null, null],
    ["no .spec", [dir("src", [file("a.c")])], []],
    ["folders of .spec/features by name, files left out, PHASES.md looked for",
      [dir(".spec", [dir("features", [dir("login", [file("PHASES.md")]), file("notas.md"), dir("busca", [file("SPEC.md"), dir("PHASES.md")]), dir("Admin")])]), file("PHASES.md")],
      [{ name: "Admin", path: "/p/Admin", hasPhases: false }, { name: "busca", path: "/p/busca", hasPhases: false }, { name: "login", path: "/p/login", hasPhases: true }]],
    ["a .spec file is no folder", [file(".spec")], []],
  ])("%s", (_n, tree, features) => {
    expect(featuresOf(tree)).toEqual(features);
  });
});

describe("project chips", () => {
  const text = (chips: Chip[]) => chips.map((c) => ("text" in c ? c.text : messageText(c.key, c.params)));
  const branch = (b: Partial<BranchState>): BranchState => ({ current: "main", detached: false, upstream: "origin/main", ahead: 0, behind: 0, ...b });
  const changes = (staged: number, unstaged: number, untracked: number): StatusLists => ({
    staged: Array(staged).fill({}), unstaged: Array(unstaged).fill({}), untracked: Array(untracked).fill("x"),
  });
  it.each<[string, BranchState | null, StatusLists | null, number, string[]]>([
    ["nothing known yet", null, null, 0, []],
    ["in step with the upstream", branch({}), changes(0, 0, 0), 0, ["main", "sincronizado"]],
    ["ahead and behind", branch({ ahead: 2, behind: 1 }), null, 0, ["main", "↑2 ↓1"]],
    ["only behind", branch({ ahead: 0, behind: 3 }), null, 0, ["main", "↑0 ↓3"]],
    ["no upstream", branch({ current: "feature", upstream: null, ahead: null, behind: null }), null, 0, ["feature", "sem upstream"]],
    ["detached HEAD", branch({ current: null, detached: true, upstream: null, ahead: null, behind: null }), null, 0, ["HEAD desanexado", "sem upstream"]],
    ["one pending change", branch({}), changes(0, 0, 1), 1, ["main", "sincronizado", "1 alteração pendente", "1 feature em .spec"]],
    ["staged, unstaged and untracked together", branch({}), changes(1, 2, 3), 4, ["main", "sincronizado", "6 alterações pendentes", "4 features em .spec"]],
    ["without git only the features", null, null, 2, ["2 features em .spec"]],
  ])("%s", (_n, b, s, features, chips) => {
    expect(text(projectChipsOf(b, s, features))).toEqual(chips);
  });
});

describe("recent projects' last run", () => {
  const rows = [
    { id: 1, projectPath: "/p/loja", input: ".spec/features/login/PHASES.md", status: "finished", startedAt: 100, endedAt: 200, tokensIn: 5 },
    { id: 2, projectPath: "/p/loja", input: "/p/loja/.spec/features/busca/PHASES.md", status: "failed", startedAt: 300, endedAt: 300, tokensIn: 0 },
    { id: 3, projectPath: "/p/api", input: "docs/PHASES.md", status: "running", startedAt: 400, endedAt: null },
    { id: 4, projectPath: "/p/loja", input: "x", status: "finished" },
    "not a row",
  ];
  it.each<[string, string | undefined, number | null]>([
    ["newest of one project", "/p/loja", 2],
    ["newest of all", undefined, 3],
    ["a project without runs", "/p/outro", null],
  ])("%s", (_n, project, id) => {
    expect(newestRunOf(rows, project)?.id ?? null).toBe(id);
  });

  it("sums the tokens, so a run that never started reads as such", () => {
    const run = newestRunOf(rows, "/p/loja")!;
    expect(run.tokens).toBe(0);
    expect(messageText(recentRunStatusKey(run))).toBe("Não iniciou");
  });

  it.each<[string, string]>([
    [".spec/features/login/PHASES.md", "login"],
    ["/home/ana/loja/.spec/features/busca-rapida/PHASES.md", "busca-rapida"],
    [".\\.spec\\features\\perfil\\PHASES.md", "perfil"],
    ["docs/PHASES.md", "PHASES.md"],
    ["PLANO.md", "PLANO.md"],
  ])("%s stopped at %s", (input, where) => {
    expect(runWhereOf(input)).toBe(where);
  });
});

describe("your environment", () => {
  const eng = (items: unknown[], checkedAt: number | null = null, error: string | null = null) => ({ items, checkedAt, error });
  it.each<[string, ReturnType<typeof eng>, string]>([
    ["checking until the first check ends", eng([{ installed: false, auth: "desconhecido" }]), "checking"],
    ["an installed and connected engine", eng([{ installed: false }, { installed: true, auth: "conectado" }]), "ready"],
    ["installed but logged out", eng([{ installed: true, auth: "desconectado" }], 1), "pending"],
    ["none installed", eng([{ installed: false, auth: "conectado" }], 1), "pending"],
    ["a failed check", eng([], null, "Falha"), "pending"],
  ])("engine: %s", (_n, engines, state) => {
    expect(engineReadinessOf(engines)).toBe(state);
  });

  it.each<[string, { loaded: boolean; muted: boolean; sound: boolean; popup: boolean }, string]>([
    ["loaded with sound", { loaded: true, muted: false, sound: true, popup: false }, "ready"],
    ["loaded with popup", { loaded: true, muted: false, sound: false, popup: true }, "ready"],
    ["not loaded", { loaded: false, muted: false, sound: true, popup: true }, "pending"],
    ["muted", { loaded: true, muted: true, sound: true, popup: true }, "pending"],
    ["both off", { loaded: true, muted: false, sound: false, popup: false }, "pending"],
  ])("notifications: %s", (_n, n, state) => {
    expect(notificationsReadinessOf(n)).toBe(state);
  });
});

describe("tabs", () => {
  const state = (active: unknown, others: unknown[]) => ({
    session: active,
    tabs: { activeId: "t0", items: [{ id: "t0", session: { asks: ["stale copy"] } }, ...others.map((s, i) => ({ id: `t${i + 1}`, session: s }))] },
  });
  it.each<[string, ReturnType<typeof state>, boolean]>([
    ["nothing open", state({ asks: [], permissions: [] }, [{ asks: [], permissions: [] }, undefined]), false],
    ["the active tab's slice counts, not its stored copy", state({ asks: [], permissions: [] }, []), false],
    ["a question in another tab", state({ asks: [], permissions: [] }, [{ asks: [{ request_id: "a" }], permissions: [] }]), true],
    ["a permission in the active tab", state({ asks: [], permissions: [{ request_id: "p" }] }, []), true],
  ])("open question: %s", (_n, st, open) => {
    expect(openQuestionOf(tabSessionsOf(st))).toBe(open);
  });

  it("finds the tab whose artefacts belong to a feature", () => {
    const st = state({ artifacts: { slug: "login" } }, [{ artifacts: { phasesPath: "/p/.spec/features/busca/PHASES.md" } }]);
    expect(featureTabOf(tabSessionsOf(st), "login")).toBe("t0");
    expect(featureTabOf(tabSessionsOf(st), "busca")).toBe("t1");
    expect(featureTabOf(tabSessionsOf(st), "perfil")).toBeNull();
  });
});

describe("the week summary", () => {
  it("spans seven local days ending at the end of today", () => {
    const { from, to } = weekWindow(new Date(2026, 11, 17, 15, 30));
    expect(new Date(from * 1000)).toEqual(new Date(2026, 11, 11, 0, 0, 0));
    expect(new Date(to * 1000)).toEqual(new Date(2026, 11, 17, 23, 59, 59));
  });

  const run = (id: number, costUsd: number) => ({ id, costUsd, startedAt: 1 });
  const phase = (runRowId: number, status: string, attempt: number) => ({ runRowId, num: attempt, status, attempt });
  it.each([
    ["nothing recorded", { runs: [], sessions: [], phases: [] }, "empty"],
    ["a malformed answer", null, "empty"],
    ["only a conversation without a known cost", { runs: [], sessions: [{ id: 1, costUsd: null }], phases: [] }, { phases: 0, firstTry: null, spent: null }],
    [
      "runs with finished, failed and retried phases, and a priced conversation",
      {
        runs: [run(1, 1.25), run(2, 0.5)],
        sessions: [{ id: 9, costUsd: 0.25 }, { id: 10, costUsd: null }],
        phases: [phase(1, "done", 1), phase(1, "done", 2), phase(2, "failed", 1), phase(2, "running", 1), phase(99, "done", 1)],
      },
      { phases: 2, firstTry: (1 / 3) * 100, spent: 2 },
    ],
  ])("%s", (_n, dataset, want) => {
    expect(weekSummaryOf(dataset)).toEqual(want);
  });

  it.each([
    [80, "80%"],
    [100 / 3, "33,3%"],
    [66.66, "66,7%"],
  ])("shows %s as %s", (pct, text) => {
    expect(percentText(pct)).toBe(text);
  });
});
