import { describe, expect, it } from "vitest";
import {
  AI_CONTEXT_ARTIFACTS,
  AiContextOptionsError,
  INTENTS,
  INTENT_RESULTS,
  INTENT_TECHNICAL,
  aiContextPreview,
  aiContextReason,
  appendPrepared,
  composerIntent,
  diffEntries,
  diffLineKind,
  phasesDocumentOf,
  planningPipeline,
  pluginRefusalOf,
  shortError,
  validateAiContextOptions,
  type AiContextOptions,
} from "./intents";
import { m } from "../frame/i18n";

const ALL_IDS = AI_CONTEXT_ARTIFACTS.map((a) => a.id);
const opts = (mode: AiContextOptions["mode"], ids: string[] = [], adopt = false): AiContextOptions => ({ mode, ids, adopt });

describe("intents", () => {
  it("lists the four intents in order with their labels, technical names and results", () => {
    expect(
      INTENTS.map((i) => [m(`chat.intent.${i}`), INTENT_TECHNICAL[i], INTENT_RESULTS[i].map((k) => m(k)), m(`chat.start.summary.${i}`)]),
    ).toEqual([
      [
        "Planejar uma funcionalidade",
        "/planning",
        ["Especificação", "Plano", "Fases"],
        "Você descreve a ideia; a IA tira as dúvidas com você e escreve o plano da funcionalidade.",
      ],
      [
        "Descrever o projeto",
        "/init",
        ["Descrição", "Histórias de uso", "Banco de dados", "Fases do projeto"],
        "A IA conversa com você e escreve os documentos da base do projeto, um passo por vez.",
      ],
      ["Tirar uma dúvida", "chat", ["Respostas na conversa"], "Pergunte o que quiser sobre o projeto; a IA lê o código e responde aqui."],
      ["Atualizar o guia da IA", "/ai-context", ["Guia da IA atualizado"], "A IA lê o código e atualiza o guia que os assistentes seguem neste projeto."],
    ]);
  });

  it.each([
    [null, "chat"],
    ["planning", "planning"],
    ["ai-context", "ai-context"],
    ["resume", "chat"],
  ])("the composer intent of screen %s is %s", (screen, intent) => {
    expect(composerIntent(screen)).toBe(intent);
  });
});

describe("AI guide options", () => {
  it("names the ten artefacts in their order", () => {
    expect(AI_CONTEXT_ARTIFACTS.map((a) => `${a.id}:${a.path}`)).toEqual([
      "AGENTS:AGENTS.md",
      "CLAUDE:CLAUDE.md",
      "project_overview:docs/agents/project_overview.md",
      "architecture:docs/agents/architecture.md",
      "tech_stack:docs/agents/tech_stack.md",
      "coding_guidelines:docs/agents/coding_guidelines.md",
      "domain_rules:docs/agents/domain_rules.md",
      "api_contracts:docs/agents/api_contracts.md",
      "data_model:docs/agents/data_model.md",
      "dependencies:docs/agents/dependencies.md",
    ]);
  });

  it.each<[string, AiContextOptions, string, string | null]>([
    ["defaults", opts("all"), "/ai-context", null],
    ["all ignores ids, even unknown ones", opts("all", ["nope", "CLAUDE"]), "/ai-context", null],
    ["all with adopt", opts("all", [], true), "/ai-context --adopt", null],
    ["include in the artefacts' order", opts("include", ["tech_stack", "AGENTS"]), "/ai-context +AGENTS +tech_stack", null],
    ["exclude with adopt", opts("exclude", ["data_model", "CLAUDE"], true), "/ai-context -CLAUDE -data_model --adopt", null],
    ["include without ids", opts("include"), "/ai-context", "Marque ao menos um artefato para o filtro +id."],
    ["include without ids but adopt", opts("include", [], true), "/ai-context --adopt", "Marque ao menos um artefato para o filtro +id."],
    ["exclude of all ten", opts("exclude", [...ALL_IDS]), `/ai-context ${ALL_IDS.map((i) => "-" + i).join(" ")}`, "Excluir os 10 artefatos não gera nada."],
    ["exclude of nine", opts("exclude", ALL_IDS.slice(1)), `/ai-context ${ALL_IDS.slice(1).map((i) => "-" + i).join(" ")}`, null],
    ["exclude of all ten with a repeat", opts("exclude", [...ALL_IDS, "AGENTS"]), `/ai-context ${ALL_IDS.map((i) => "-" + i).join(" ")}`, "Excluir os 10 artefatos não gera nada."],
    ["an unknown id", opts("include", ["AGENTS", "README"]), "/ai-context +AGENTS", "Id de artefato desconhecido."],
    ["ids are case-sensitive", opts("exclude", ["agents"]), "/ai-context", "Id de artefato desconhecido."],
  ])("%s", (_name, o, preview, reason) => {
    expect(aiContextPreview(o)).toBe(preview);
    expect(aiContextReason(o)).toBe(reason);
  });

  it.each<[AiContextOptions, string]>([
    [opts("include", ["x"]), "unknown-id"],
    [opts("include"), "empty-include"],
    [opts("exclude", [...ALL_IDS]), "exclude-all"],
  ])("refuses %o with code %s", (o, code) => {
    let caught: unknown = null;
    try {
      validateAiContextOptions(o);
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(AiContextOptionsError);
    expect((caught as AiContextOptionsError).code).toBe(code);
  });

  it("reads the selected ids in the artefacts' order without repeats", () => {
    expect(validateAiContextOptions(opts("include", ["dependencies", "AGENTS", "dependencies"]))).toEqual(["AGENTS", "dependencies"]);
    expect(validateAiContextOptions(opts("all", ["AGENTS"]))).toEqual([]);
  });
});

describe("prepared texts", () => {
  it.each([
    ["", "Ajuda", "Ajuda"],
    ["   \n", "Ajuda", "Ajuda"],
    ["Olá", "Ajuda", "Olá\n\nAjuda"],
    ["Olá  \n\n\n", "Ajuda", "Olá\n\nAjuda"],
    ["  recuo", "Ajuda", "  recuo\n\nAjuda"],
  ])("%j plus %j", (field, text, out) => {
    expect(appendPrepared(field, text)).toBe(out);
  });
});

describe("planning pipeline", () => {
  const art = (...paths: string[]) => ({ type: "command.artifacts", files: paths.map((path) => ({ path, change: "criado" })) });
  const states = (a: unknown, asked = false) => planningPipeline(a, asked).map((s) => s.state[0]).join("");
  it.each<[string, unknown, boolean, string]>([
    ["nothing yet", null, false, "ctttt"],
    ["a question was asked", null, true, "tcttt"],
    ["a plan without SPEC.md still waits for SPEC.md", art(".spec/features/x/PLAN.md"), false, "cttdt"],
    ["spec written", art(".spec/features/x/SPEC.md"), true, "dddct"],
    ["spec and plan", art(".spec/features/x/SPEC.md", ".spec/features/x/PLAN.md"), false, "ddddc"],
    ["spec and phases, no plan", art(".spec/features/x/SPEC.md", ".spec/features/x/PHASES.md"), false, "dddcd"],
    ["everything", art("a/SPEC.md", "a/PLAN.md", "a/PHASES.md"), false, "ddddd"],
    ["by file name only", art(".spec/features/x/OLDSPEC.md"), false, "ctttt"],
  ])("%s", (_n, a, asked, expected) => {
    expect(states(a, asked)).toBe(expected);
  });

  it("finds the phases document among the written files", () => {
    expect(phasesDocumentOf({ files: [{ path: ".spec/features/x/PHASES.md", change: "criado" }], phasesPath: ".spec/features/x/PHASES.md" })).toBe(
      ".spec/features/x/PHASES.md",
    );
    expect(phasesDocumentOf({ files: [{ path: ".spec/features/x/SPEC.md" }], phasesPath: ".spec/features/x/PHASES.md" })).toBeNull();
    expect(phasesDocumentOf({ files: [{ path: ".spec/features/y/PHASES.md" }], phasesPath: null })).toBe(".spec/features/y/PHASES.md");
    expect(phasesDocumentOf(null)).toBeNull();
  });
});

describe("AI guide diff", () => {
  it("colours each line of a unified diff by its kind", () => {
    const diff = [
      "diff --git a/AGENTS.md b/AGENTS.md",
      "new file mode 100644",
      "index 0000000..e69de29",
      "--- a/AGENTS.md",
      "+++ b/AGENTS.md",
      "@@ -1,2 +1,2 @@",
      " contexto",
      "-antes",
      "+depois",
      "--- removida com traços",
      "\\ No newline at end of file",
      "deleted file mode 100644",
      "",
    ];
    expect(diff.map(diffLineKind)).toEqual(["meta", "meta", "meta", "header", "header", "hunk", "context", "removed", "added", "header", "meta", "meta", "context"]);
  });

  it("reads the entries of a command.diff event", () => {
    expect(
      diffEntries({ entries: [{ path: "AGENTS.md", status: "alterado", diff: "+x" }, { path: "CLAUDE.md", status: "sem alteração", diff: "" }, { bad: 1 }] }),
    ).toEqual([
      { path: "AGENTS.md", changed: true, diff: "+x" },
      { path: "CLAUDE.md", changed: false, diff: "" },
    ]);
    expect(diffEntries(null)).toEqual([]);
  });
});

describe("plug-in refusal", () => {
  it.each<[unknown, unknown]>([
    [{ code: "plugin_missing", bundledVersion: "1.4.0" }, { outdated: false, installed: null, bundled: "1.4.0" }],
    [{ code: "plugin_outdated", installedVersion: "1.2.0", bundledVersion: "1.4.0" }, { outdated: true, installed: "1.2.0", bundled: "1.4.0" }],
    [{ code: "plugin_missing", reason: "sem manifesto" }, { outdated: false, installed: null, bundled: null }],
    [{ code: "session_active" }, null],
    [null, null],
  ])("%o", (blocked, out) => {
    expect(pluginRefusalOf(blocked)).toEqual(out);
  });
});

describe("short error", () => {
  it("cuts at 300 characters, trims and marks the cut, never inside a character", () => {
    expect(shortError("curto")).toBe("curto");
    const long = "é".repeat(299) + " " + "x".repeat(10);
    expect(shortError(long)).toBe("é".repeat(299) + "…");
    expect(shortError("😀".repeat(301))).toBe("😀".repeat(300) + "…");
  });
});
