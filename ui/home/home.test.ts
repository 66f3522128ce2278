import { describe, expect, it } from "vitest";
import {
  baseStepsOf, baseSummaryOf, featureStatusOf, nextBaseStep, nextStepOf, recentRunStatusKey, samePhasesDoc, staleInputName,
  type BaseStep, type NextStepInput, type RecordedRun,
} from "./home";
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
