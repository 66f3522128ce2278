// Runs of the main tree and of worktrees side by side: one is displayed in the run slice, the
// others wait in the executions map with their own fields, and every run event lands in the
// run of its own project whatever is displayed.
import { freshRun, reduceRun, type RunEvent, type RunFields } from "./runState";

export interface ExecutionEntry {
  mainProject: string;
  worktreeId: string;
  branch: string;
  /** The stored run fields while this worktree's run is not displayed. */
  run?: RunFields;
}

export interface Executions {
  entries: Record<string, ExecutionEntry>;
  /** The worktree path shown, or null for the main tree. */
  displayedRun: string | null;
  /** The main tree's run fields while a worktree is shown. */
  mainRun: RunFields | null;
}

const FIELDS = ["state", "log", "starting", "active", "cancelling", "started", "finished", "blocked"] as const;

/** Only the run fields; the form and the external lock stay with the displayed slice. */
export function runFieldsOf(r: RunFields): RunFields {
  const out = freshRun();
  for (const k of FIELDS) (out as unknown as Record<string, unknown>)[k] = (r as unknown as Record<string, unknown>)[k];
  return out;
}

export function executionsOf(v: unknown): Executions {
  const o = (v && typeof v === "object" ? v : {}) as Partial<Executions>;
  return {
    entries: o.entries && typeof o.entries === "object" ? (o.entries as Record<string, ExecutionEntry>) : {},
    displayedRun: typeof o.displayedRun === "string" ? o.displayedRun : null,
    mainRun: o.mainRun && typeof o.mainRun === "object" ? (o.mainRun as RunFields) : null,
  };
}

/** Where an event of `project` goes: the displayed run, a worktree's stored run, or the stored main run. */
export function runTargetOf(ex: Executions, project: string | undefined): { kind: "displayed" } | { kind: "entry"; path: string } | { kind: "main" } {
  if (typeof project === "string" && ex.entries[project]) {
    return ex.displayedRun === project ? { kind: "displayed" } : { kind: "entry", path: project };
  }
  return ex.displayedRun === null ? { kind: "displayed" } : { kind: "main" };
}

/** Applies one run event; answers the new displayed fields and executions. */
export function applyToExecutions(ex: Executions, displayed: RunFields, ev: RunEvent): { displayed: RunFields; executions: Executions } {
  const target = runTargetOf(ex, ev.project);
  if (target.kind === "displayed") return { displayed: reduceRun(displayed, ev), executions: ex };
  if (target.kind === "main") return { displayed, executions: { ...ex, mainRun: reduceRun(ex.mainRun ?? freshRun(), ev) } };
  const entry = ex.entries[target.path];
  return {
    displayed,
    executions: { ...ex, entries: { ...ex.entries, [target.path]: { ...entry, run: reduceRun(entry.run ?? freshRun(), ev) } } },
  };
}

/** Shows a worktree's run (a path) or the main tree's (null), storing what was displayed. */
export function showRun(ex: Executions, displayed: RunFields, target: string | null): { displayed: RunFields; executions: Executions } {
  if (target === ex.displayedRun) return { displayed, executions: ex };
  if (target !== null && !ex.entries[target]) return { displayed, executions: ex };
  const entries = { ...ex.entries };
  let mainRun = ex.mainRun;
  const current = runFieldsOf(displayed);
  if (ex.displayedRun === null) mainRun = current;
  else if (entries[ex.displayedRun]) entries[ex.displayedRun] = { ...entries[ex.displayedRun], run: current };
  if (target === null) {
    return { displayed: mainRun ?? freshRun(), executions: { entries, displayedRun: null, mainRun: null } };
  }
  const { run, ...rest } = entries[target];
  entries[target] = rest;
  return { displayed: run ?? freshRun(), executions: { entries, displayedRun: target, mainRun } };
}

/** Forgets a worktree (discarded): the main tree is shown first when it was displayed. */
export function removeExecution(ex: Executions, displayed: RunFields, path: string): { displayed: RunFields; executions: Executions } {
  let cur = { displayed, executions: ex };
  if (ex.displayedRun === path) cur = showRun(ex, displayed, null);
  const entries = { ...cur.executions.entries };
  delete entries[path];
  return { displayed: cur.displayed, executions: { ...cur.executions, entries } };
}

/** The project a path belongs to: its entry's main project, else itself. */
export function mainProjectOfPath(ex: Executions, path: string): string {
  return ex.entries[path]?.mainProject ?? path;
}

/**
 * The runs still starting or going, each with the project its events name: the displayed
 * one, the main tree's while a worktree is shown, and every worktree's stored one.
 */
export function goingRuns(ex: Executions, displayed: RunFields, mainProject: string | null): { project: string; run: RunFields }[] {
  const going = (r: RunFields | null | undefined): r is RunFields => !!r && (r.starting || r.active);
  const startedIn = (r: RunFields) => (typeof r.started?.project === "string" && r.started.project !== "" ? r.started.project : null);
  const out: { project: string; run: RunFields }[] = [];
  const main = ex.displayedRun === null ? displayed : ex.mainRun;
  if (going(main)) {
    const project = startedIn(main) ?? mainProject;
    if (project !== null) out.push({ project, run: main });
  }
  for (const [path, entry] of Object.entries(ex.entries)) {
    const run = ex.displayedRun === path ? displayed : entry.run;
    if (going(run)) out.push({ project: path, run });
  }
  return out;
}
