// A run chosen in the history, turned into the run data the build view draws, so that a past
// run reads exactly like a live one, only read-only.
import { DEFAULT_MAX_CYCLES, DEFAULT_PHASES_DOC, ENGINE_EFFORTS, isEngine, type Engine } from "../core/runOptions";
import { freshRun, type RunEvent, type RunFields } from "../core/runState";

/** What the history hands over: the row, the snapshot answer (or null), log lines, and whether the phase filter applies. */
export interface HistoricalRun {
  entry: Record<string, unknown>;
  snapshot: Record<string, unknown> | null;
  log: unknown[];
  phaseFilterEnabled: boolean;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const finite = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** The hand-over as stored in ui.historicalRun, or null when it is not one. */
export function historicalRunOf(v: unknown): HistoricalRun | null {
  const o = obj(v);
  const entry = obj(o.entry);
  if (!v || typeof v !== "object" || Object.keys(entry).length === 0) return null;
  const snap = o.snapshot && typeof o.snapshot === "object" ? (o.snapshot as Obj) : null;
  return { entry, snapshot: snap, log: Array.isArray(o.log) ? o.log : [], phaseFilterEnabled: o.phaseFilterEnabled === true };
}

function isoOf(seconds: unknown): string {
  const s = finite(seconds);
  return s === null ? "" : new Date(s * 1000).toISOString();
}

/** The run options a row stands for, keys in alphabetical order as run.start has them. */
export function rowOptions(row: Obj): Obj {
  const stored = obj(row.options);
  const engine: Engine = isEngine(row.engine) ? row.engine : isEngine(stored.engine) ? stored.engine : "codex";
  const input = str(row.input);
  const out: Obj = { doc: input.trim() !== "" ? input : DEFAULT_PHASES_DOC };
  if (typeof stored.effort === "string" && ENGINE_EFFORTS[engine].includes(stored.effort)) out.effort = stored.effort;
  out.engine = engine;
  if (stored.from !== undefined && stored.from !== null) out.from = stored.from;
  out.keepGoing = typeof stored.keepGoing === "boolean" ? stored.keepGoing : false;
  out.maxCycles = stored.maxCycles !== undefined && stored.maxCycles !== null ? stored.maxCycles : DEFAULT_MAX_CYCLES;
  // cursor offers no model choice, so a model recorded for it is not carried over
  if (typeof stored.model === "string" && stored.model !== "" && ENGINE_EFFORTS[engine].length > 0) out.model = stored.model;
  if (stored.testCmd !== undefined && stored.testCmd !== null) out.testCmd = stored.testCmd;
  out.verify = typeof stored.verify === "string" && stored.verify !== "" ? stored.verify : "always";
  return out;
}

export function rowStarted(row: Obj): RunEvent {
  return {
    type: "run.started",
    project: str(row.projectPath),
    run: str(row.runId),
    startedAt: isoOf(row.startedAt),
    scriptSha256: "",
    argv: [],
    options: rowOptions(row),
  };
}

const countText = (v: unknown): string => String(finite(v) ?? 0);

/** The end a row stands for; null for a run still recorded as running. */
export function rowFinished(row: Obj): RunEvent | null {
  const status = str(row.status);
  if (status === "running") return null;
  const options = rowOptions(row);
  return {
    type: "run.finished",
    project: str(row.projectPath),
    run: str(row.runId),
    status,
    exitCode: null,
    meta: {
      run: str(row.runId),
      project: str(row.projectPath),
      engine: options.engine,
      input: str(row.input),
      status: status === "cancelado" ? "failed" : status,
      tokens_in: countText(row.tokensIn),
      tokens_out: countText(row.tokensOut),
      tokens_cache_read: countText(row.tokensCacheRead),
      tokens_cache_create: countText(row.tokensCacheCreate),
      cost_usd: countText(row.costUsd),
    },
    endedAt: isoOf(row.endedAt),
  };
}

/** Whether a snapshot answer belongs to the row and carries a state to draw. */
export function snapshotMatches(row: Obj, snapshot: Obj | null): boolean {
  if (!snapshot || snapshot.matched !== true) return false;
  if (!snapshot.state || typeof snapshot.state !== "object") return false;
  return str(snapshot.project) === str(row.projectPath) && str(snapshot.runId) === str(row.runId);
}

/** The run fields of a past run: from its snapshot's state when it matched, else from the row alone. */
export function pastRunFields(h: HistoricalRun): RunFields {
  const row = h.entry;
  const project = str(row.projectPath);
  let state: RunEvent;
  if (snapshotMatches(row, h.snapshot)) {
    state = { ...(h.snapshot!.state as Obj), type: "run.state", project };
  } else {
    const status = str(row.status);
    const tokens = [row.tokensIn, row.tokensOut, row.tokensCacheRead, row.tokensCacheCreate].reduce<number>((a, v) => a + (finite(v) ?? 0), 0);
    state = {
      type: "run.state",
      project,
      run: { meta: { status: status === "running" ? "running" : status, run: str(row.runId), project, input: str(row.input) }, phases: [], tasks: [] },
      live: {},
      merged: { phases: [], tasks: [], tokensTotal: tokens, costTotal: finite(row.costUsd) ?? 0, waiting: false },
    };
  }
  const log: RunEvent[] = h.log.map((l) =>
    typeof l === "string" ? { type: "run.log", project, line: l, phase: null } : { type: "run.log", project, ...obj(l) },
  );
  return { ...freshRun(), state, log, started: rowStarted(row), finished: rowFinished(row) };
}
