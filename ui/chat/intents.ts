// What a conversation can be started for, the AI-guide options and their command line,
// and the small readings of a session the panel's notices are drawn from. All pure.

export type Intent = "planning" | "init" | "chat" | "ai-context";

/** The order the intent cards and the intent select list them in. */
export const INTENTS: readonly Intent[] = ["planning", "init", "chat", "ai-context"];

export const INTENT_TECHNICAL: Readonly<Record<Intent, string>> = {
  planning: "/planning",
  init: "/init",
  chat: "chat",
  "ai-context": "/ai-context",
};

/** Message keys of what each intent leaves behind. */
export const INTENT_RESULTS: Readonly<Record<Intent, readonly string[]>> = {
  planning: ["chat.start.result.spec", "chat.start.result.plan", "chat.start.result.phases"],
  init: ["chat.start.result.description", "chat.start.result.stories", "chat.start.result.database", "chat.start.result.projectPhases"],
  chat: ["chat.start.result.answers"],
  "ai-context": ["chat.start.result.guide"],
};

export function isIntent(v: unknown): v is Intent {
  return typeof v === "string" && (INTENTS as readonly string[]).includes(v);
}

/** The composer's intent: the chosen screen, a chat when none is chosen. */
export function composerIntent(commandScreen: string | null | undefined): Intent {
  return isIntent(commandScreen) ? commandScreen : "chat";
}

// ---- AI guide options ---------------------------------------------------------------------

export const AI_CONTEXT_ARTIFACTS: readonly { id: string; path: string }[] = [
  { id: "AGENTS", path: "AGENTS.md" },
  { id: "CLAUDE", path: "CLAUDE.md" },
  ...["project_overview", "architecture", "tech_stack", "coding_guidelines", "domain_rules", "api_contracts", "data_model", "dependencies"].map(
    (id) => ({ id, path: `docs/agents/${id}.md` }),
  ),
];

export type AiContextMode = "all" | "include" | "exclude";
export interface AiContextOptions {
  mode: AiContextMode;
  ids: string[];
  adopt: boolean;
}

export const defaultAiContextOptions = (): AiContextOptions => ({ mode: "all", ids: [], adopt: false });

export type AiContextErrorCode = "unknown-id" | "empty-include" | "exclude-all";

const REASONS: Readonly<Record<AiContextErrorCode, string>> = {
  "unknown-id": "Id de artefato desconhecido.",
  "empty-include": "Marque ao menos um artefato para o filtro +id.",
  "exclude-all": "Excluir os 10 artefatos não gera nada.",
};

export class AiContextOptionsError extends Error {
  readonly code: AiContextErrorCode;
  constructor(code: AiContextErrorCode) {
    super(REASONS[code]);
    this.name = "AiContextOptionsError";
    this.code = code;
  }
}

/**
 * The ids the options select, in the artefacts' order and without repeats, read the way the
 * core reads them; throws AiContextOptionsError where the core would refuse the options.
 */
export function validateAiContextOptions(o: AiContextOptions): string[] {
  if (o.mode === "all") return [];
  const known = new Set(AI_CONTEXT_ARTIFACTS.map((a) => a.id));
  if (o.ids.some((id) => !known.has(id))) throw new AiContextOptionsError("unknown-id");
  const ids = AI_CONTEXT_ARTIFACTS.map((a) => a.id).filter((id) => o.ids.includes(id));
  if (o.mode === "include" && ids.length === 0) throw new AiContextOptionsError("empty-include");
  if (o.mode === "exclude" && ids.length === AI_CONTEXT_ARTIFACTS.length) throw new AiContextOptionsError("exclude-all");
  return ids;
}

/** Why the options cannot be sent, or null. */
export function aiContextReason(o: AiContextOptions): string | null {
  try {
    validateAiContextOptions(o);
    return null;
  } catch (e) {
    if (e instanceof AiContextOptionsError) return e.message;
    throw e;
  }
}

/** The arguments after "/ai-context"; the ids as the user marked them, in the artefacts' order. */
export function aiContextArgs(o: AiContextOptions): string[] {
  const sign = o.mode === "include" ? "+" : o.mode === "exclude" ? "-" : null;
  const out: string[] = [];
  if (sign) for (const a of AI_CONTEXT_ARTIFACTS) if (o.ids.includes(a.id)) out.push(sign + a.id);
  if (o.adopt) out.push("--adopt");
  return out;
}

export function aiContextPreview(o: AiContextOptions): string {
  const args = aiContextArgs(o);
  return args.length ? `/ai-context ${args.join(" ")}` : "/ai-context";
}

/** Toggles one artefact in the options' id list. */
export function toggleArtifact(o: AiContextOptions, id: string, on: boolean): AiContextOptions {
  const ids = o.ids.filter((x) => x !== id);
  if (on) ids.push(id);
  return { ...o, ids };
}

// ---- prepared texts -----------------------------------------------------------------------

/** A prepared chat text goes after what is typed, one blank line between. */
export function appendPrepared(field: string, text: string): string {
  const kept = field.replace(/\s+$/, "");
  return kept ? `${kept}\n\n${text}` : text;
}

// ---- planning progress --------------------------------------------------------------------

export const PIPELINE_STEPS = ["understand", "questions", "spec", "plan", "phases"] as const;
export type PipelineStep = (typeof PIPELINE_STEPS)[number];
export type StepState = "done" | "current" | "todo";

interface ArtifactFile {
  path?: unknown;
  change?: unknown;
}

/** The files of a command.artifacts event (path and change), skipping malformed entries. */
export function artifactFiles(artifacts: unknown): { path: string; change: string }[] {
  const files = (artifacts as { files?: unknown } | null)?.files;
  if (!Array.isArray(files)) return [];
  return files
    .filter((f): f is ArtifactFile => !!f && typeof f === "object" && typeof (f as ArtifactFile).path === "string")
    .map((f) => ({ path: f.path as string, change: typeof f.change === "string" ? f.change : "" }));
}

const baseName = (p: string) => p.replace(/\\/g, "/").split("/").pop() ?? p;

export function planningPipeline(artifacts: unknown, askedUser: boolean): { step: PipelineStep; state: StepState }[] {
  const names = new Set(artifactFiles(artifacts).map((f) => baseName(f.path)));
  const spec = names.has("SPEC.md");
  const done: Record<PipelineStep, boolean> = {
    understand: spec,
    questions: spec,
    spec,
    plan: names.has("PLAN.md"),
    phases: names.has("PHASES.md"),
  };
  const current: PipelineStep | null = spec ? (PIPELINE_STEPS.find((s) => !done[s]) ?? null) : askedUser ? "questions" : "understand";
  return PIPELINE_STEPS.map((step) => ({ step, state: done[step] ? "done" : step === current ? "current" : "todo" }));
}

/** The phases document a planning's artefacts name, when it is among the written files. */
export function phasesDocumentOf(artifacts: unknown): string | null {
  const a = artifacts as { phasesPath?: unknown } | null;
  const files = artifactFiles(artifacts);
  if (typeof a?.phasesPath === "string" && a.phasesPath && files.some((f) => f.path === a.phasesPath)) return a.phasesPath;
  return files.find((f) => baseName(f.path) === "PHASES.md")?.path ?? null;
}

// ---- AI guide diff ------------------------------------------------------------------------

export type DiffLineKind = "header" | "hunk" | "added" | "removed" | "meta" | "context";

export function diffLineKind(line: string): DiffLineKind {
  if (line.startsWith("+++ ") || line.startsWith("--- ")) return "header";
  if (line.startsWith("@@")) return "hunk";
  if (["diff ", "index ", "new file", "deleted file", "\\ "].some((p) => line.startsWith(p))) return "meta";
  if (line.startsWith("+")) return "added";
  if (line.startsWith("-")) return "removed";
  return "context";
}

export interface DiffEntry {
  path: string;
  changed: boolean;
  diff: string;
}

export function diffEntries(diff: unknown): DiffEntry[] {
  const entries = (diff as { entries?: unknown } | null)?.entries;
  if (!Array.isArray(entries)) return [];
  return entries
    .filter((e) => !!e && typeof e === "object" && typeof (e as { path?: unknown }).path === "string")
    .map((e) => {
      const x = e as { path: string; status?: unknown; diff?: unknown };
      return { path: x.path, changed: x.status === "alterado", diff: typeof x.diff === "string" ? x.diff : "" };
    });
}

// ---- plug-in consent ----------------------------------------------------------------------

export interface PluginRefusal {
  outdated: boolean;
  installed: string | null;
  bundled: string | null;
}

/** The plug-in refusal a blocked start carries, or null for any other refusal. */
export function pluginRefusalOf(blocked: unknown): PluginRefusal | null {
  const b = blocked as { code?: unknown; installedVersion?: unknown; bundledVersion?: unknown } | null;
  if (!b || (b.code !== "plugin_missing" && b.code !== "plugin_outdated")) return null;
  const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);
  return { outdated: b.code === "plugin_outdated", installed: text(b.installedVersion), bundled: text(b.bundledVersion) };
}

// ---- texts --------------------------------------------------------------------------------

/** A session's error as the panel shows it: at most 300 characters, then trimmed with "…". */
export function shortError(text: string): string {
  const chars = Array.from(text);
  return chars.length > 300 ? chars.slice(0, 300).join("").trim() + "…" : text;
}

/** A project path as the user sees it under the project folder. */
export function projectRelative(root: string, path: string): string {
  const r = root.replace(/\/+$/, "");
  return path.startsWith(r + "/") ? path.slice(r.length + 1) : path;
}
