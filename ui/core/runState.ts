// The displayed run: how run events change it and what the live, panel and summary views
// read from it.
import { cleanLogLine, logMessage } from "./runActivity";
import { messageText as m } from "../frame/i18n";

export interface RunEvent {
  type: string;
  project?: string;
  [k: string]: unknown;
}

export interface RunFields {
  state: RunEvent | null;
  log: RunEvent[];
  starting: boolean;
  active: boolean;
  cancelling: boolean;
  started: RunEvent | null;
  finished: RunEvent | null;
  blocked: RunEvent | null;
}

export const LOG_LIMIT = 5000;

export function freshRun(): RunFields {
  return { state: null, log: [], starting: false, active: false, cancelling: false, started: null, finished: null, blocked: null };
}

export function reduceRun<T extends RunFields>(run: T, ev: RunEvent): T {
  switch (ev.type) {
    case "run.blocked":
      return { ...run, starting: false, blocked: ev };
    case "run.started":
      return { ...run, starting: false, active: true, started: ev, finished: null, blocked: null };
    case "run.state":
      return { ...run, state: ev };
    case "run.log": {
      const log = run.log.length >= LOG_LIMIT ? run.log.slice(run.log.length - LOG_LIMIT + 1) : run.log.slice();
      log.push(ev);
      return { ...run, log };
    }
    case "run.finished":
      return { ...run, starting: false, active: false, cancelling: false, finished: ev };
    case "error":
      return ev.context === "runner" && run.starting ? { ...run, starting: false } : run;
    default:
      return run;
  }
}

/**
 * The end a run gets when the core that carried it went down: nothing will send its
 * run.finished any more, so it ends as failed, with what its last state knew.
 */
export function lostRunEnd(run: RunFields, project: string, endedAt: string): RunEvent {
  const { meta } = stateParts(run.state);
  const id = text(run.started?.run);
  return {
    type: "run.finished",
    project,
    ...(id !== "" ? { run: id } : {}),
    status: "failed",
    exitCode: null,
    meta: { ...meta, status: "failed" },
    endedAt,
    coreLost: true,
  };
}

export interface PhaseRow {
  num: number;
  title: string;
  status: string;
  attempt: number;
  model: string;
  gates: string[];
}

export interface TaskRow {
  phase: number;
  index: number;
  title: string;
  status: string;
  model: string;
}

export interface RunView {
  status: string | null;
  phases: PhaseRow[];
  /** The phases of the run file itself, for when the merged view has none. */
  runPhases: PhaseRow[];
  tasks: TaskRow[];
  total: number;
  currentPhase: number | null;
  done: number;
  activity: string;
  tokens: number;
  cost: number;
  waiting: boolean;
  /** The run ended because the core that carried it went down, not by its own failure. */
  coreLost: boolean;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const text = (v: unknown): string => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));
const num = (v: unknown): number => {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
};

/** A run.state (or a snapshot's state) carries the parsed run file under `run`, whose `meta` is the META map. */
export function stateParts(state: RunEvent | null): { meta: Obj; runTable: Obj; live: Obj; merged: Obj } {
  const s = obj(state);
  const runTable = obj(s.run);
  return { meta: obj(runTable.meta), runTable, live: obj(s.live), merged: obj(s.merged) };
}

function phaseRows(list: unknown): PhaseRow[] {
  return (Array.isArray(list) ? list : []).map((p) => {
    const o = obj(p);
    return {
      num: num(o.num), title: text(o.title), status: text(o.status) || "pending", attempt: num(o.attempt),
      model: text(o.model), gates: Array.isArray(o.gates) ? o.gates.map(text) : [],
    };
  });
}

export function runViewOf(run: RunFields): RunView {
  const { meta, runTable, live, merged } = stateParts(run.state);
  const coreLost = run.finished?.coreLost === true;
  // the phase a lost core was on ended with it: its last state still says it runs
  const phases = coreLost ? phaseRows(merged.phases).map(interrupted) : phaseRows(merged.phases);
  const runPhases = phaseRows(runTable.phases);
  const tasks: TaskRow[] = (Array.isArray(merged.tasks) ? merged.tasks : []).map((t) => {
    const o = obj(t);
    return { phase: num(o.phase), index: num(o.index), title: text(o.title), status: text(o.status) || "pending", model: text(o.model) };
  });
  let status: string | null = null;
  if (run.finished) status = text(run.finished.status) || null;
  else if (text(meta.status) !== "") status = text(meta.status);
  else if (run.starting || run.active) status = "starting";
  const phaseTotal = Number(text(meta.phase_total));
  const total = Number.isInteger(phaseTotal) && phaseTotal > 0 ? phaseTotal : phases.length;
  let currentPhase: number | null = null;
  if (live.phase !== undefined && live.phase !== null && text(live.phase) !== "") currentPhase = num(live.phase);
  else if (/^[0-9]+$/.test(text(meta.phase_cur))) currentPhase = Number(meta.phase_cur);
  return {
    status, phases, runPhases, tasks, total, currentPhase,
    done: phases.filter((p) => p.status === "done").length,
    activity: text(live.activity) || text(meta.activity),
    tokens: num(merged.tokensTotal),
    cost: num(merged.costTotal),
    waiting: merged.waiting === true,
    coreLost,
  };
}

function interrupted(p: PhaseRow): PhaseRow {
  if (p.status !== "running") return p;
  return { ...p, status: "failed", gates: p.gates.map((g) => (g === "run" ? "pending" : g)) };
}

export const STATUS_TEXT_KEY: Record<string, string> = {
  starting: "build.status.starting",
  running: "build.status.running",
  waiting: "build.status.waiting",
  finished: "build.status.finished",
  failed: "build.status.failed",
  cancelado: "build.status.cancelado",
};

export function statusPillKey(status: string | null): string {
  if (status === "finished") return "build.pill.finished";
  if (status === "failed") return "build.pill.failed";
  if (status === "cancelado") return "build.pill.cancelado";
  return "build.pill.running";
}

/** The phase a failed or cancelled run resumes from. */
export function resumePhaseOf(view: RunView): number {
  const list = view.phases.length ? view.phases : view.runPhases;
  const pending = list.find((p) => p.status !== "done");
  if (pending) return pending.num;
  if (list.length) return list[list.length - 1].num;
  return 1;
}

export function canResume(run: RunFields): boolean {
  const s = run.finished ? text(run.finished.status) : "";
  return (s === "failed" || s === "cancelado") && !run.starting && !run.active;
}

/** The phase "Tentar de novo" resumes a failed run from: the failed one, else the first not done, else 1. */
export function retryPhaseOf(view: RunView): number {
  return (view.phases.find((p) => p.status === "failed") ?? view.phases.find((p) => p.status !== "done"))?.num ?? 1;
}

/** The phase a failure is laid to: the first failed, else the first not done, else the last. */
export function failedPhaseOf(view: RunView): PhaseRow | null {
  return view.phases.find((p) => p.status === "failed") ?? view.phases.find((p) => p.status !== "done") ?? view.phases[view.phases.length - 1] ?? null;
}

export { runNameOf } from "./activeWork";

export function runInputOf(run: RunFields): string {
  const { meta } = stateParts(run.state);
  const fin = obj(run.finished?.meta);
  const opts = obj(run.started?.options);
  return text(meta.input) || text(fin.input) || text(opts.doc);
}

function isoSeconds(iso: string): number | null {
  const t = Date.parse(iso);
  return Number.isFinite(t) ? Math.floor(t / 1000) : null;
}

export function runTimes(run: RunFields): { start: number | null; end: number | null } {
  const { meta } = stateParts(run.state);
  const finMeta = obj(run.finished?.meta);
  let start: number | null = null;
  if (/^[0-9]+$/.test(text(meta.started))) start = Number(meta.started);
  else if (run.started) start = isoSeconds(text(run.started.startedAt));
  let end: number | null = null;
  const endText = /^[0-9]+$/.test(text(finMeta.ended)) ? text(finMeta.ended) : /^[0-9]+$/.test(text(meta.ended)) ? text(meta.ended) : "";
  if (endText) end = Number(endText);
  else if (run.finished) end = isoSeconds(text(run.finished.endedAt));
  return { start, end };
}

const two = (n: number) => String(n).padStart(2, "0");

export function durationText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${two(s % 60)}s`;
  return `${Math.floor(s / 3600)}h ${two(Math.floor((s % 3600) / 60))}m`;
}

export function elapsedClock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(mm)}:${two(s % 60)}` : `${mm}:${two(s % 60)}`;
}

export function tokensText(n: number): string {
  const cut = (v: number) => (Math.floor(v * 10) / 10).toFixed(1).replace(".", ",");
  if (n < 1000) return String(n);
  if (n < 1_000_000) return `${cut(n / 1000)} k`;
  return `${cut(n / 1_000_000)} M`;
}

/** Commits that a run made: a phase marker in the subject, not older than the run's start. */
const phaseSubject = /^(?:(?:feat|fix|chore|docs|ci|refactor|test)(?:\([^)]*\))?!?|[\p{L}]+): \(phase-[0-9]+\) /u;

/** A commit's date as git_log gives it (ISO 8601 text), in whole seconds; null when unreadable. */
export function commitSeconds(date: unknown): number | null {
  if (typeof date !== "string") return null;
  const t = Date.parse(date);
  return Number.isFinite(t) ? Math.floor(t / 1000) : null;
}

export function isRunCommit(subject: string, commitTime: number | null, runStart: number | null): boolean {
  if (!phaseSubject.test(subject.split("\n")[0])) return false;
  if (runStart === null) return true;
  return commitTime !== null && commitTime >= Math.floor(runStart);
}

/** Lines of the log of one phase (of the whole log when that phase has none). */
export function phaseLogLines(log: readonly RunEvent[], phase: number | null): string[] {
  const of = phase === null ? [] : log.filter((l) => num(l.phase) === phase);
  return (of.length ? of : log).map((l) => text(l.line));
}

/** The prepared chat text asking the AI for help with a failed run. */
export function helpRequestText(name: string, phase: PhaseRow | null, log: readonly RunEvent[]): string {
  const where = phase === null
    ? m("build.help.phaseUnknown")
    : phase.title ? m("build.help.phaseTitled", { phase: phase.num, title: phase.title }) : m("build.help.phase", { phase: phase.num });
  const lines = phaseLogLines(log, phase ? phase.num : null)
    .map((l) => cleanLogLine(l).replace(/\s+$/, ""))
    .filter((l) => l.trim() !== "")
    .slice(-20);
  return [
    m("build.help.text", { name, phase: where }),
    "",
    m("build.help.error"),
    ...(lines.length ? lines : [m("build.help.noError")]),
  ].join("\n");
}

/** Gates seen failing, per run and phase, for the retry reasons; the 8 runs shown last are kept. */
export class FailedGateMemory {
  private runs = new Map<string, Map<number, Set<number>>>();

  note(runId: string, phases: readonly PhaseRow[]): void {
    const entry = this.runs.get(runId) ?? new Map<number, Set<number>>();
    this.runs.delete(runId);
    this.runs.set(runId, entry);
    for (const p of phases) {
      p.gates.forEach((g, i) => {
        if (g !== "fail") return;
        const set = entry.get(p.num) ?? new Set<number>();
        set.add(i);
        entry.set(p.num, set);
      });
    }
    while (this.runs.size > 8) this.runs.delete(this.runs.keys().next().value as string);
  }

  failed(runId: string, phase: number): number[] {
    return [...(this.runs.get(runId)?.get(phase) ?? [])].sort();
  }

  has(runId: string): boolean {
    return this.runs.has(runId);
  }
}

export type RetryState = "fixed" | "fixing" | "failed";

export function retryReasons(phase: PhaseRow, failedGates: readonly number[]): { gate: number; state: RetryState }[] {
  if (phase.attempt <= 1) return [];
  return failedGates.map((gate) => {
    const g = phase.gates[gate];
    const state: RetryState = g === "pass" || g === "skip" ? "fixed" : phase.status === "running" || phase.status === "pending" ? "fixing" : "failed";
    return { gate, state };
  });
}

/** Phase numbers the log view can filter on: those of the phases and of the log lines, ascending. */
export function logPhaseNumbers(phases: readonly { num: number }[], log: readonly RunEvent[]): number[] {
  const set = new Set<number>();
  for (const p of phases) if (Number.isInteger(p.num)) set.add(p.num);
  for (const l of log) if (typeof l.phase === "number" && Number.isInteger(l.phase)) set.add(l.phase);
  return [...set].sort((a, b) => a - b);
}

/** The log lines of one phase, or all of them for null. */
export function logOfPhase(log: readonly RunEvent[], phase: number | null): RunEvent[] {
  return phase === null ? log.slice() : log.filter((l) => l.phase === phase);
}

/** Local HH:MM:SS of a log line's time stamp, or an empty text when it has none. */
export function logClock(ts: unknown): string {
  const t = typeof ts === "string" ? Date.parse(ts) : typeof ts === "number" ? ts : NaN;
  if (!Number.isFinite(t)) return "";
  const d = new Date(t);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** A line of a phase's log as shown: the local time of its stamp, then its message without
 * terminal codes and without the "[hh:mm:ss]" the harness already wrote in front of it. */
export function phaseLogLine(l: RunEvent): string {
  return `${logClock(l.ts)} ${logMessage(String(l.line ?? ""))}`.trimStart();
}

/** The gate named by META "gate": "G0" to "G3" or "0" to "3", else null (shown raw). */
export function gateNumberOf(gate: string): number | null {
  const m = /^G?([0-3])$/.exec(gate.trim());
  return m ? Number(m[1]) : null;
}

/** What the run panel lists besides the phases. */
export interface PanelFacts {
  runId: string;
  project: string;
  engine: string;
  exitCode: number | null;
  phaseCur: string;
  cycle: string;
  cycleMax: string;
  gate: string;
  activity: string;
  model: string;
}

export function panelFactsOf(run: RunFields): PanelFacts {
  const { meta, live } = stateParts(run.state);
  const fin = obj(run.finished);
  const finMeta = obj(fin.meta);
  const started = obj(run.started);
  const opts = obj(started.options);
  const exit = fin.exitCode;
  return {
    runId: text(meta.run) || text(fin.run) || text(started.run),
    project: text(meta.project) || text(finMeta.project) || text(run.finished?.project) || text(run.started?.project),
    engine: text(meta.engine) || text(finMeta.engine) || text(opts.engine),
    exitCode: typeof exit === "number" && Number.isInteger(exit) ? exit : null,
    phaseCur: text(live.phase) || text(meta.phase_cur),
    cycle: text(meta.cycle),
    cycleMax: text(meta.cycle_max),
    gate: text(meta.gate),
    activity: text(live.activity) || text(meta.activity),
    model: text(live.model),
  };
}
