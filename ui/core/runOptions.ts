// The build form, its profiles and the options object a run starts with. Everything here
// is pure so that the view, the history and the tests share one reading of the form.

export type Engine = "claude" | "codex" | "cursor";
export type Verify = "always" | "auto" | "off";
export type ProfileId = "balanced" | "fast" | "quality";

export const ENGINES: readonly Engine[] = ["claude", "codex", "cursor"];
/** The order the engine cards are drawn in. */
export const ENGINE_CARD_ORDER: readonly Engine[] = ["claude", "cursor", "codex"];
export const ENGINE_PROGRAM: Record<Engine, string> = { claude: "claude", codex: "codex", cursor: "agent" };
export const EFFORTS = ["low", "medium", "high", "xhigh", "max"] as const;
export const ENGINE_EFFORTS: Record<Engine, readonly string[]> = { claude: EFFORTS, codex: EFFORTS, cursor: [] };
export const DEFAULT_BUILD_ENGINE: Engine = "codex";
export const DEFAULT_PHASES_DOC = ".spec/init/project-phases.md";
export const DEFAULT_MAX_CYCLES = 3;

export interface RunForm {
  engine: Engine;
  /** null: the engine's default; undefined: follow the stored default model. */
  model?: string | null;
  effort: string;
  from: string;
  maxCycles: string;
  testCmd: string | null;
  verify: Verify;
  keepGoing: boolean;
  doc: string | null;
  profile?: ProfileId | null;
  engineManual?: boolean;
}

/** The form once every "follow the default" has been settled. */
export interface ResolvedForm extends Omit<RunForm, "model" | "testCmd" | "doc"> {
  model: string | null;
  testCmd: string;
  doc: string;
}

/** Keys in alphabetical order: the record is compared and stored as written. */
export interface RunOptions {
  doc: string;
  effort?: string;
  engine: Engine;
  from?: number;
  keepGoing: boolean;
  maxCycles: number;
  model?: string;
  testCmd?: string;
  verify: Verify;
}

export function isEngine(v: unknown): v is Engine {
  return v === "claude" || v === "codex" || v === "cursor";
}

export function offersEffort(engine: Engine, effort: string): boolean {
  return ENGINE_EFFORTS[engine].includes(effort);
}

export function defaultForm(engine: Engine = DEFAULT_BUILD_ENGINE): RunForm {
  return {
    engine, effort: "", from: "", maxCycles: String(DEFAULT_MAX_CYCLES), testCmd: null,
    verify: "always", keepGoing: false, doc: null, profile: "balanced", engineManual: false,
  };
}

/** A preference value as a build engine; anything else counts as none. */
export function defaultBuildEngineOf(pref: unknown): Engine {
  return isEngine(pref) ? pref : DEFAULT_BUILD_ENGINE;
}

/** Where a build looks for an installed engine when its default one is missing. */
export const FALLBACK_ORDER: readonly Engine[] = ["codex", "claude", "cursor"];

/**
 * The engine a build takes when the user did not pick one: the default, unless it is not
 * installed while another is; then the first installed of codex, claude and cursor, and
 * `missing` names the default that was passed over. `installed` answers null for an
 * engine not checked yet.
 */
export function buildEngineChoice(preferred: Engine, installed: (e: Engine) => boolean | null): { engine: Engine; missing: Engine | null } {
  if (installed(preferred) !== false) return { engine: preferred, missing: null };
  const other = FALLBACK_ORDER.find((e) => e !== preferred && installed(e) === true);
  return other ? { engine: other, missing: preferred } : { engine: preferred, missing: null };
}

export interface Profile {
  id: ProfileId;
  labelKey: string;
  hintKey: string;
  maxCycles: number;
  verify: Verify;
  effort: string;
  modelHint: string | null;
}

export const PROFILES: readonly Profile[] = [
  { id: "balanced", labelKey: "build.profile.balanced", hintKey: "build.profile.balanced.hint", maxCycles: 3, verify: "always", effort: "", modelHint: null },
  { id: "fast", labelKey: "build.profile.fast", hintKey: "build.profile.fast.hint", maxCycles: 2, verify: "auto", effort: "low", modelHint: "haiku" },
  { id: "quality", labelKey: "build.profile.quality", hintKey: "build.profile.quality.hint", maxCycles: 5, verify: "always", effort: "high", modelHint: "opus" },
];

/**
 * Applies a profile. `models` is the engine's listed model ids, or null while not loaded;
 * the model is only touched for engines that offer efforts.
 */
export function applyProfile(form: RunForm, id: ProfileId, models: readonly string[] | null): RunForm {
  const p = PROFILES.find((x) => x.id === id) ?? PROFILES[0];
  const next: RunForm = {
    ...form,
    maxCycles: String(p.maxCycles),
    verify: p.verify,
    effort: p.effort && offersEffort(form.engine, p.effort) ? p.effort : "",
    profile: p.id,
  };
  if (ENGINE_EFFORTS[form.engine].length > 0) {
    if (p.modelHint === null) next.model = null;
    else {
      const found = models?.find((m) => m.includes(p.modelHint!));
      if (found) next.model = found;
      else delete next.model;
    }
  }
  return next;
}

/**
 * The profile whose settings the form carries, so that a form filled back from a run shows
 * the profile it was started with; null when the settings were changed by hand.
 */
export function profileOfForm(form: RunForm): ProfileId | null {
  const efforts = ENGINE_EFFORTS[form.engine].length > 0;
  const found = PROFILES.find((p) => {
    if (form.maxCycles !== String(p.maxCycles) || form.verify !== p.verify) return false;
    if (form.effort !== (p.effort && offersEffort(form.engine, p.effort) ? p.effort : "")) return false;
    if (!efforts || form.model === undefined || form.model === null) return true;
    return p.modelHint !== null && form.model.includes(p.modelHint);
  });
  return found ? found.id : null;
}

/** Switching the engine forgets the model chosen for the previous one. */
export function applyEngine(form: RunForm, engine: Engine, manual: boolean): RunForm {
  const next: RunForm = { ...form, engine, engineManual: manual || !!form.engineManual };
  delete next.model;
  if (!offersEffort(engine, next.effort)) next.effort = "";
  return next;
}

export interface ResolveContext {
  /** The engine's stored default model (undefined/null: none). */
  storedModel?: string | null;
  /** The engine's loaded model ids (null: not loaded). */
  models?: readonly string[] | null;
  engineUsable?: boolean;
  detectedTestCmd?: string | null;
  chosenDoc?: string | null;
}

export function resolveForm(form: RunForm, ctx: ResolveContext = {}): ResolvedForm {
  let model: string | null = form.model !== undefined ? form.model : ctx.storedModel ?? null;
  if (ctx.engineUsable === false) model = null;
  if (model !== null && ctx.models && ctx.models.length > 0 && !ctx.models.includes(model)) model = null;
  return {
    ...form,
    model,
    testCmd: form.testCmd ?? ctx.detectedTestCmd ?? "",
    doc: form.doc ?? ctx.chosenDoc ?? DEFAULT_PHASES_DOC,
  };
}

function positiveInteger(text: string): number | null {
  if (!/^[0-9]+$/.test(text)) return null;
  const n = Number(text);
  return Number.isSafeInteger(n) && n >= 1 ? n : null;
}

export function runOptionsFromForm(form: ResolvedForm): RunOptions {
  const doc = form.doc.trim() || DEFAULT_PHASES_DOC;
  const out: RunOptions = { doc } as RunOptions;
  if (form.effort !== "" && offersEffort(form.engine, form.effort)) out.effort = form.effort;
  out.engine = form.engine;
  const from = positiveInteger(form.from);
  if (from !== null) out.from = from;
  out.keepGoing = form.keepGoing;
  out.maxCycles = positiveInteger(form.maxCycles) ?? DEFAULT_MAX_CYCLES;
  if (form.model !== null && form.model !== "") out.model = form.model;
  if (form.testCmd.trim() !== "") out.testCmd = form.testCmd;
  out.verify = form.verify;
  return out;
}

/** The form a run's options give back, for resuming it or reopening it from the history. */
export function formFromOptions(options: Partial<RunOptions> & Record<string, unknown>): RunForm {
  const engine = isEngine(options.engine) ? options.engine : DEFAULT_BUILD_ENGINE;
  const form: RunForm = {
    engine,
    effort: typeof options.effort === "string" && offersEffort(engine, options.effort) ? options.effort : "",
    from: options.from !== undefined && options.from !== null ? String(options.from) : "",
    maxCycles: options.maxCycles !== undefined && options.maxCycles !== null ? String(options.maxCycles) : String(DEFAULT_MAX_CYCLES),
    testCmd: typeof options.testCmd === "string" ? options.testCmd : "",
    verify: options.verify === "auto" || options.verify === "off" ? options.verify : "always",
    keepGoing: options.keepGoing === true,
    doc: typeof options.doc === "string" && options.doc.trim() !== "" ? options.doc : DEFAULT_PHASES_DOC,
    profile: null,
    engineManual: true,
  };
  if (typeof options.model === "string" && options.model !== "") form.model = options.model;
  else form.model = null;
  form.profile = profileOfForm(form);
  return form;
}

const plainWord = /^[A-Za-z0-9_./:=@%+,-]+$/;

/** A word as a POSIX shell reads it back unchanged. */
export function shellQuote(word: string): string {
  if (plainWord.test(word)) return word;
  return '"' + word.replace(/[\\"$`]/g, (c) => "\\" + c) + '"';
}

export interface DeveloperCommand {
  argv: string[];
  env: Record<string, string>;
  commandLine: string;
}

export function developerCommandLine(options: RunOptions): DeveloperCommand {
  const argv = ["--engine", options.engine];
  if (options.model) argv.push("--model", options.model);
  if (options.effort && offersEffort(options.engine, options.effort)) argv.push("--effort", options.effort);
  if (options.from !== undefined && Number.isInteger(options.from) && options.from >= 1) argv.push("--from", String(options.from));
  argv.push("--max-cycles", String(options.maxCycles));
  if (options.testCmd !== undefined && options.testCmd.trim() !== "") argv.push("--test-cmd", options.testCmd);
  if (options.verify === "off") argv.push("--no-verify");
  if (options.keepGoing) argv.push("--keep-going");
  argv.push(options.doc.trim() === "" ? DEFAULT_PHASES_DOC : options.doc);
  const env: Record<string, string> = options.verify === "auto" ? { DEVELOPER_VERIFY: "auto" } : {};
  const words = [
    ...Object.entries(env).map(([k, v]) => `${k}=${shellQuote(v)}`),
    "scripts/developer.sh",
    ...argv.map(shellQuote),
  ];
  return { argv, env, commandLine: words.join(" ") };
}

/** The document relative to the project (the project path and "/" removed from its front). */
export function docRelativeTo(project: string, doc: string): string {
  const prefix = project.replace(/\/+$/, "") + "/";
  return doc.startsWith(prefix) ? doc.slice(prefix.length) : doc;
}

export interface EngineState {
  installed: boolean;
  loggedIn: boolean;
}

export interface StartReasonInput {
  project: string | null;
  worktree: { on: boolean; available: boolean; reason: string | null };
  mainRunBusy: boolean;
  externalLock: { origin: string; reason: string; project: string } | null;
  engine: Engine;
  engineState: EngineState | null;
}

export type Reason = { key: string; params?: Record<string, unknown> } | { text: string };

/** Why the form cannot start now, or null. */
export function startReasonOf(s: StartReasonInput): Reason | null {
  if (!s.project) return { key: "build.reason.noProject" };
  if (s.worktree.on) {
    if (!s.worktree.available) return s.worktree.reason ? { text: s.worktree.reason } : { key: "build.reason.worktreeUnavailable" };
  } else {
    if (s.mainRunBusy) return { key: "build.reason.busy" };
    if (s.externalLock && s.externalLock.origin === "cli" && s.externalLock.project === s.project) return { text: s.externalLock.reason };
  }
  const name = ENGINE_PROGRAM[s.engine];
  if (!s.engineState || !s.engineState.installed) return { key: "build.reason.notInstalled", params: { name } };
  if (!s.engineState.loggedIn) return { key: "build.reason.loggedOut", params: { name } };
  return null;
}

/**
 * How many files of the main tree carry changes not committed (staged, unstaged, untracked
 * or in conflict, each path once): a run in the main tree commits them with its first phase.
 */
export function uncommittedFiles(status: unknown): number {
  if (!status || typeof status !== "object") return 0;
  const s = status as Record<string, unknown>;
  const paths = new Set<string>();
  for (const key of ["staged", "unstaged", "untracked", "conflicts"]) {
    const list = s[key];
    if (!Array.isArray(list)) continue;
    for (const e of list) {
      const path = typeof e === "string" ? e : e && typeof e === "object" ? (e as { path?: unknown }).path : null;
      if (typeof path === "string" && path !== "") paths.add(path);
    }
  }
  return paths.size;
}
