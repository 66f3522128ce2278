// The build view's actions: the form in the store, starting, cancelling and resuming a
// run, and the run events that feed it. Failures never throw into the view.
import { invoke, errorText, listen, prefGet, prefSet } from "../frame/api";
import { createWorktree, loadWorktreeAvailability as loadSharedAvailability, worktreeAvailability, worktreeSlugFor } from "../core/worktrees";
import { dispatchCoreEvent, onCoreDown, registerCoreConsumer } from "../core/bridge";
import { getState, setSlice, subscribe } from "../frame/store";
import { openMode } from "../frame/navigation";
import {
  ENGINE_PROGRAM, applyEngine, defaultForm, formFromOptions, isEngine, resolveForm, runOptionsFromForm,
  startReasonOf, type Engine, type Reason, type RunForm, type ResolvedForm,
} from "../core/runOptions";
import { buildEngineOf, engineUnusableReason } from "../core/engineChoice";
import { freshRun, lostRunEnd, reduceRun, resumePhaseOf, runViewOf, type RunEvent, type RunFields } from "../core/runState";
import { applyToExecutions, executionsOf, goingRuns, removeExecution, runFieldsOf, showRun, type Executions } from "./executions";
import { docRelativeTo } from "../core/runOptions";

export type RunSlice = RunFields & { form: RunForm | null; externalLock: { runId: string; origin: string; reason: string; project?: string } | null };

export function runSlice(): RunSlice {
  return getState().run as unknown as RunSlice;
}

function setRun(change: Partial<RunSlice> | ((r: RunSlice) => Partial<RunSlice>)) {
  setSlice("run", ((cur: unknown) => (typeof change === "function" ? change(cur as RunSlice) : change)) as never);
}

function addError(context: string, message: string) {
  setSlice("core", ((c: { errors: unknown[] }) => ({ errors: [...c.errors, { context, message }].slice(-100) })) as never);
}

/** The engine of a form whose engine the user did not pick (see `buildEngineOf`). */
export function defaultBuildEngine(): Engine {
  return buildEngineOf().engine;
}

/** The default engine a form not picked by the user passes over because it is not installed. */
export function missingDefaultEngine(): Engine | null {
  const form = runSlice().form;
  return form?.engineManual ? null : buildEngineOf().missing;
}

/** Reads the default build engine once; a read under way is shared. */
let defaultRead: Promise<void> | null = null;
export function loadDefaultBuildEngine(): Promise<void> {
  if (getState().engines.defaultBuild.state === "ready") return Promise.resolve();
  if (defaultRead) return defaultRead;
  setSlice("engines", (e) => ({ defaultBuild: { ...e.defaultBuild, state: "loading" } }));
  defaultRead = prefGet<unknown>("construir.default_engine", null, (v): v is unknown => true).then((v) => {
    applyDefaultBuildEngine(v);
    defaultRead = null;
  });
  return defaultRead;
}

/** A new default reaches a form whose engine the user did not pick (see `currentForm`). */
export function applyDefaultBuildEngine(pref: unknown) {
  const engine = isEngine(pref) ? pref : null;
  setSlice("engines", (e) => ({ defaultBuild: { ...e.defaultBuild, engine, state: "ready" } }));
}

/**
 * The form as the view and a start read it. Until the user picks an engine, the form
 * follows the default build engine, and the installed engine standing in for it, as the
 * preference and the engine checks change.
 */
export function currentForm(): RunForm {
  const form = runSlice().form;
  const engine = defaultBuildEngine();
  if (!form) return defaultForm(engine);
  return form.engineManual || form.engine === engine ? form : applyEngine(form, engine, false);
}

// The engine the user last picked in the form, per project, kept across starts of the app.
const engineChoiceKey = (project: string) => `construir.engine:${project}`;

/** The user picks the form's engine; the pick is remembered for the project. */
export function pickEngine(engine: Engine) {
  updateForm((f) => applyEngine(f, engine, true));
  const project = getState().project.current?.path;
  if (project) void prefSet(engineChoiceKey(project), engine).catch(() => undefined);
}

/** Another folder: the pick made for the former one no longer holds. */
export function forgetEnginePick() {
  const form = runSlice().form;
  if (form?.engineManual) setRun({ form: { ...form, engineManual: false } });
}

/** The engine last picked for the project comes back, unless the user picked one meanwhile. */
export async function loadEnginePick(project: string): Promise<void> {
  const v = await prefGet<unknown>(engineChoiceKey(project), null, (x): x is unknown => true);
  if (!isEngine(v) || getState().project.current?.path !== project || runSlice().form?.engineManual) return;
  updateForm((f) => applyEngine(f, v, true));
}

export function updateForm(change: Partial<RunForm> | ((f: RunForm) => RunForm)) {
  const cur = currentForm();
  setRun({ form: typeof change === "function" ? change(cur) : { ...cur, ...change } });
}

type EngineItem = { name?: string; installed?: boolean; auth?: string };

export function engineStateOf(engine: Engine): { installed: boolean; loggedIn: boolean } | null {
  const program = ENGINE_PROGRAM[engine];
  const items = getState().engines.items as EngineItem[];
  const e = items.find((x) => x && x.name === program);
  if (!e) return null;
  return { installed: e.installed === true, loggedIn: e.auth !== "desconectado" };
}

export function modelsOf(engine: Engine): string[] | null {
  const slot = (getState().models as Record<string, { models?: unknown[] }>)[engine];
  if (!slot || !Array.isArray(slot.models) || slot.models.length === 0) return null;
  return slot.models.map((m) => (typeof m === "string" ? m : String((m as { id?: unknown }).id ?? ""))).filter(Boolean);
}

export function resolvedForm(): ResolvedForm {
  const s = getState();
  const form = currentForm();
  const checked = (s.engines.items as unknown[]).length > 0;
  return resolveForm(form, {
    engineUsable: !checked || engineUnusableReason(form.engine) === null,
    models: modelsOf(form.engine),
    storedModel: (getState().models as Record<string, { defaultModel?: string | null }>)[form.engine]?.defaultModel ?? null,
    detectedTestCmd: s.project.testCmd,
    chosenDoc: (s.ui as { runDoc?: string | null }).runDoc ?? null,
  });
}

/** Engines are considered usable when no check has listed them yet, so an unchecked window can still try. */
export function startReason(): Reason | null {
  const s = getState();
  const run = runSlice();
  const form = currentForm();
  const lock = run.externalLock;
  const project = s.project.current?.path ?? null;
  const checked = (s.engines.items as unknown[]).length > 0;
  const ex = executionsOf(s.executions);
  const main = ex.displayedRun === null ? run : ex.mainRun;
  const avail = worktreeAvailability();
  return startReasonOf({
    project,
    worktree: { on: s.ui.runInWorktree === true, available: avail?.available !== false, reason: avail?.reason ?? null },
    mainRunBusy: !!main && (main.starting || main.active),
    externalLock: lock ? { origin: lock.origin, reason: lock.reason, project: lock.project ?? project ?? "" } : null,
    engine: form.engine,
    engineState: checked ? engineStateOf(form.engine) : { installed: true, loggedIn: true },
  });
}

export async function startRun(): Promise<boolean> {
  if (startReason()) return false;
  const form = currentForm();
  if (!form.engineManual && getState().engines.defaultBuild.state !== "ready") {
    await loadDefaultBuildEngine();
    if (startReason()) return false;
  }
  const project = getState().project.current!.path;
  await loadDefaultModel(currentForm());
  const options = runOptionsFromForm(resolvedForm());
  let runProject = project;
  if (getState().ui.runInWorktree === true) {
    if (creatingWorktree) return false;
    creatingWorktree = true;
    const doc = docRelativeTo(project, options.doc);
    options.doc = doc;
    try {
      const rec = await createWorktree(project, "run", worktreeSlugFor("run", doc), doc);
      const ex = executionsOf(getState().executions);
      setSlice("executions", {
        entries: { ...ex.entries, [rec.path]: { mainProject: project, worktreeId: rec.id, branch: rec.branch } },
      } as never);
      showExecution(rec.path);
      runProject = rec.path;
    } catch (err) {
      const reason = errorText(err);
      setSlice("worktrees", { error: reason });
      setRun({ starting: false, blocked: { type: "run.blocked", project, reason } });
      return false;
    } finally {
      creatingWorktree = false;
    }
  } else {
    showExecution(null);
  }
  setSlice("ui", { buildSummaryClosed: null, historicalRun: null });
  setRun({ ...freshRun(), form: runSlice().form, externalLock: null, starting: true });
  try {
    await invoke("core_request", { payload: { type: "run.start", project: runProject, options, pathEnv: getState().engines.path ?? "" } });
    return true;
  } catch (err) {
    setRun({ starting: false });
    addError("runner", errorText(err));
    return false;
  }
}

export function cancelReasonKey(): string | null {
  const run = runSlice();
  if (!run.starting && !run.active) return "build.cancel.none";
  if (run.cancelling) return "build.cancel.cancelling";
  return null;
}

export async function cancelRun(): Promise<boolean> {
  if (cancelReasonKey()) return false;
  const run = runSlice();
  // a worktree run not yet started is still that worktree's, never the main tree's
  const project =
    (typeof run.started?.project === "string" && run.started.project) ||
    executionsOf(getState().executions).displayedRun ||
    getState().project.current?.path;
  if (!project) return false;
  setRun({ cancelling: true });
  try {
    await invoke("core_request", { payload: { type: "run.cancel", project } });
    return true;
  } catch (err) {
    setRun({ cancelling: false });
    addError("runner", errorText(err));
    return false;
  }
}

export function resumeFrom(phase?: number) {
  const run = runSlice();
  const n = phase ?? resumePhaseOf(runViewOf(run));
  const opts = run.started?.options;
  const form = opts && typeof opts === "object" ? formFromOptions(opts as Record<string, unknown>) : { ...currentForm(), profile: null };
  setRun({ form: { ...form, from: String(n) } });
  closeSummary();
  openMode("construir");
}

export function closeSummary() {
  const id = runSlice().finished?.run;
  setSlice("ui", { buildSummaryClosed: typeof id === "string" ? id : "" } as never);
}

/** Run events for this window's project; events of other projects are left alone. */
export function applyRunEvent(ev: RunEvent) {
  if (!ev || typeof ev !== "object") return;
  if (ev.type === "error") {
    if (ev.context === "runner") setRun((r) => reduceRun(r, ev));
    return;
  }
  if (!/^run\.(blocked|started|state|log|finished)$/.test(ev.type)) return;
  const s = getState();
  const ex = executionsOf(s.executions);
  const current = s.project.current?.path;
  // a run of a project this window no longer shows must not land on the one it shows
  if (typeof ev.project === "string" && !ex.entries[ev.project] && current && ev.project !== current) return;
  const out = applyToExecutions(ex, runFieldsOf(runSlice()), ev);
  setRun(out.displayed);
  if (out.executions !== ex) setSlice("executions", out.executions as never);
  // a run that starts takes the screen back from a past run shown read-only
  if (ev.type === "run.started") setSlice("ui", { buildSummaryClosed: null, historicalRun: null });
}

/**
 * The core went down: the runs it carried died with it and no run.finished will come.
 * Each one ends as failed through the same road as a real end, so the history row, the
 * worktree notice and the notification follow as they do for any failed run.
 */
export function endRunsOfLostCore(now: Date = new Date()): void {
  const s = getState();
  const lost = goingRuns(executionsOf(s.executions), runFieldsOf(runSlice()), s.project.current?.path ?? null);
  const endedAt = now.toISOString();
  for (const { project, run } of lost) dispatchCoreEvent(lostRunEnd(run, project, endedAt));
}

/** A document chosen elsewhere (ui.runDoc) replaces the form's own and brings the form up. */
export function documentChosen() {
  const form = runSlice().form;
  if (form && form.doc !== null) setRun({ form: { ...form, doc: null } });
  const fin = runSlice().finished;
  if (fin && !runSlice().starting && !runSlice().active) closeSummary();
  openMode("construir");
}

/** Ends the read-only display of a past run. */
export function leavePastRun() {
  setSlice("ui", { historicalRun: null });
}

/** Hands a prepared text to the conversation panel, which shows it in the chat composer. */
export function askForHelp(text: string) {
  setSlice("ui", { chatDraft: text });
  openMode("conversar");
}

export function applyProjectEvent(ev: RunEvent) {
  const current = getState().project.current?.path;
  if (!current || ev.project !== current) return;
  if (ev.type === "project.stack") {
    setSlice("project", { testCmd: typeof ev.testCmd === "string" ? ev.testCmd : null, stackRule: typeof ev.rule === "string" ? ev.rule : "none" });
  } else if (ev.type === "init.status" && Array.isArray(ev.steps)) {
    setSlice("project", { initSteps: ev.steps });
  }
}

// ---- the project's run lock ------------------------------------------------------------

export const RUN_LOCK_POLL_MS = 2000;
type ExternalLock = NonNullable<RunSlice["externalLock"]>;

/** Whether this page's run of the main tree is starting or active, shown or set aside. */
function mainRunGoing(): boolean {
  const ex = executionsOf(getState().executions);
  const main = ex.displayedRun === null ? runSlice() : ex.mainRun;
  return !!main && (main.starting || main.active);
}

function lockOf(answer: unknown, project: string): ExternalLock | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  if (typeof a.runId !== "string" || typeof a.origin !== "string" || typeof a.reason !== "string") return null;
  return { runId: a.runId, origin: a.origin, reason: a.reason, project };
}

const sameLock = (a: ExternalLock | null, b: ExternalLock | null) =>
  a === b || (!!a && !!b && a.runId === b.runId && a.origin === b.origin && a.reason === b.reason && a.project === b.project);

/**
 * One look at the run lock of the project, for a run held by another process (the command
 * line). The slice changes only when what the lock says changed; a failed read counts as
 * no lock; an answer that comes after the project changed or a run of this page started
 * is dropped.
 */
export async function pollRunLock(): Promise<void> {
  const project = getState().project.current?.path ?? null;
  if (!project || mainRunGoing()) {
    if (runSlice().externalLock !== null) setRun({ externalLock: null });
    return;
  }
  let answer: unknown = null;
  try {
    answer = await invoke<unknown>("run_lock_get", { project });
  } catch {
    answer = null;
  }
  if (getState().project.current?.path !== project || mainRunGoing()) return;
  const next = lockOf(answer, project);
  if (!sameLock(runSlice().externalLock, next)) setRun({ externalLock: next });
}

/** Looks at once, on every change of project and every 2 s, one look at a time. */
function startLockPoll(): () => void {
  let looking = false;
  const look = () => {
    if (looking) return;
    looking = true;
    void pollRunLock().finally(() => {
      looking = false;
    });
  };
  look();
  const id = setInterval(look, RUN_LOCK_POLL_MS);
  let project = getState().project.current?.path ?? null;
  const stopProject = subscribe(() => {
    const next = getState().project.current?.path ?? null;
    if (next === project) return;
    project = next;
    look();
  });
  return () => {
    clearInterval(id);
    stopProject();
  };
}

/**
 * The harness's commits move HEAD and the index without a file event of the tree, so the
 * project's change counts are read again when a run of its main tree says it committed,
 * and when that run ends.
 */
export function refreshAfterRunCommit(ev: RunEvent): void {
  const current = getState().project.current;
  if (!current?.hasGit || ev.project !== current.path) return;
  // the git panel's code (and its texts) stays out of the first script
  if (ev.type === "run.finished" || (ev.type === "run.log" && String(ev.line ?? "").includes("Commit criado:")))
    void import("../git/ops").then((g) => g.gitRefresh(current.path));
}

export function startBuildListeners(): () => void {
  const stopRun = registerCoreConsumer("run", (p) => {
    applyRunEvent(p as RunEvent);
    refreshAfterRunCommit(p as RunEvent);
  });
  const stopProject = registerCoreConsumer("project", (p) => {
    const ev = p as RunEvent;
    if (ev && (ev.type === "project.stack" || ev.type === "init.status")) applyProjectEvent(ev);
  });
  const stopDown = onCoreDown(() => endRunsOfLostCore());
  const stop = () => {
    stopRun();
    stopProject();
    stopDown();
  };
  const stopPrefs = listen("prefs://changed", (p) => {
    const c = p as { key?: string; value?: unknown } | null;
    if (c?.key === "construir.default_engine") applyDefaultBuildEngine(c.value);
  });
  void loadDefaultBuildEngine();
  let runDoc = getState().ui.runDoc;
  const stopDoc = subscribe(() => {
    const next = getState().ui.runDoc;
    if (next === runDoc) return;
    runDoc = next;
    if (typeof next === "string" && next !== "") documentChosen();
  });
  const stopLock = startLockPoll();
  return () => {
    stop();
    stopPrefs();
    stopDoc();
    stopLock();
  };
}

export function reasonText(r: Reason | null, m: (k: string, p?: Record<string, unknown>) => string): string | null {
  if (!r) return null;
  return "text" in r ? r.text : m(r.key, r.params);
}

// ---- worktrees -------------------------------------------------------------------------

export { availabilityLoadedFor, worktreeAvailability, type WorktreeAvailability } from "../core/worktrees";

/** Reads the project's availability; a copy that cannot be made is no longer asked for. */
export async function loadWorktreeAvailability(project: string): Promise<void> {
  const answer = await loadSharedAvailability(project);
  if (answer && !answer.available && getState().ui.runInWorktree) setSlice("ui", { runInWorktree: false });
}

let creatingWorktree = false;

function setDisplayed(out: { displayed: RunFields; executions: Executions }) {
  setRun(out.displayed);
  setSlice("executions", out.executions as never);
}

/** Shows the run of a worktree (its path) or of the main tree (null). */
export function showExecution(path: string | null) {
  const ex = executionsOf(getState().executions);
  if (ex.displayedRun === path) return;
  setDisplayed(showRun(ex, runFieldsOf(runSlice()), path));
}

/** Forgets a discarded worktree's run. */
export function forgetExecution(path: string) {
  const ex = executionsOf(getState().executions);
  if (!ex.entries[path]) return;
  setDisplayed(removeExecution(ex, runFieldsOf(runSlice()), path));
  // The copy shown is gone; the main tree's older summary would take its place as if it
  // were that run's: the build view opens on the form instead.
  if (ex.displayedRun === path && runSlice().finished) closeSummary();
}

// ---- default model -----------------------------------------------------------------------

const DEFAULT_MODEL_KEY: Record<Engine, string> = {
  claude: "engines.claude.default_model",
  codex: "engines.codex.default_model",
  cursor: "engines.agent.default_model",
};

/** When the form follows the stored default model, that default must be read before a start. */
async function loadDefaultModel(form: RunForm): Promise<void> {
  if (form.model !== undefined) return;
  const slotOf = () => (getState().models as Record<string, { defaultState?: string }>)[form.engine];
  if (slotOf()?.defaultState === "ready") return;
  const v = await prefGet<unknown>(DEFAULT_MODEL_KEY[form.engine], null, (x): x is unknown => true);
  if (slotOf()?.defaultState === "ready") return;
  setSlice("models", ((all: Record<string, object>) => ({
    [form.engine]: { ...all[form.engine], defaultModel: typeof v === "string" && v.trim() !== "" ? v : null, defaultState: "ready" },
  })) as never);
}

/**
 * A model the form names that left the engine's loaded list is dropped back to the engine's
 * default and announced once among the engine's model warnings.
 */
export function dropMissingModel(): void {
  const form = runSlice().form;
  if (!form || typeof form.model !== "string" || form.model === "") return;
  const slot = (getState().models as Record<string, { status?: string; models?: unknown[]; warnings?: unknown[] }>)[form.engine];
  if (!slot || slot.status !== "ok") return;
  const ids = modelsOf(form.engine);
  if (!ids || ids.includes(form.model)) return;
  const model = form.model;
  setRun({ form: { ...form, model: null } });
  const warnings = Array.isArray(slot.warnings) ? slot.warnings : [];
  if (!warnings.includes(model)) {
    setSlice("models", ((all: Record<string, object>) => ({ [form.engine]: { ...all[form.engine], warnings: [...warnings, model] } })) as never);
  }
}
