// Per-project run progress (how many phases of each run are done), read once per history version
// from the project's whole metrics dataset and shared by every view that shows run estimates.
import { useEffect, useSyncExternalStore } from "react";
import { invoke } from "../frame/api";
import { getState, useAppState } from "../frame/store";
import { donePhasesByRun, type EstimateSample, type HistoryList, type MetricsDataset } from "./history";

export type RunProgressStatus = "loading" | "ready" | "error";
interface Entry {
  version: number;
  project: string;
  status: RunProgressStatus;
  done: Map<unknown, number>;
  dataset: MetricsDataset | null;
}
export interface RunProgressView {
  status: RunProgressStatus | null;
  dataset: MetricsDataset | null;
}

const entries = new Map<string, Entry>();
const listeners = new Set<() => void>();
const keyOf = (version: number, project: string) => `${version}\u0000${project}`;

function notify() {
  for (const fn of Array.from(listeners)) fn();
}

export function subscribeRunProgress(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function listOf(o: Record<string, unknown>, k: string): Record<string, unknown>[] {
  return Array.isArray(o[k]) ? (o[k] as unknown[]).filter((x): x is Record<string, unknown> => !!x && typeof x === "object") : [];
}

function datasetOf(v: unknown): MetricsDataset {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  return { runs: listOf(o, "runs"), sessions: listOf(o, "sessions"), phases: listOf(o, "phases"), projects: Array.isArray(o.projects) ? o.projects : [] };
}

/**
 * Makes sure the project's progress for the current history version is there or on its way.
 * An older version's entry is dropped at once, so its answer, however late, changes nothing.
 */
export function requestRunProgress(project: string, version: number = getState().history.version, now: () => number = Date.now): void {
  const key = keyOf(version, project);
  if (entries.has(key)) return;
  for (const [k, e] of entries) if (e.project === project) entries.delete(k);
  const entry: Entry = { version, project, status: "loading", done: new Map(), dataset: null };
  entries.set(key, entry);
  notify();
  invoke<unknown>("metrics_dataset", { query: { project, from: 0, to: Math.floor(now() / 1000) } }).then(
    (answer) => {
      if (entries.get(key) !== entry) return;
      const dataset = datasetOf(answer);
      entries.set(key, { ...entry, status: "ready", done: donePhasesByRun(dataset), dataset });
      notify();
    },
    () => {
      if (entries.get(key) !== entry) return;
      entries.set(key, { ...entry, status: "error" });
      notify();
    },
  );
}

function entryOf(project: string, version: number): Entry | null {
  return entries.get(keyOf(version, project)) ?? null;
}

/** The state of the project's progress for the current history version (status null: never asked). */
export function runProgress(project: string, version: number = getState().history.version): RunProgressView {
  const e = entryOf(project, version);
  return { status: e?.status ?? null, dataset: e?.dataset ?? null };
}

/** One sample per run of the project's history, its done phases from the cache (0 for a run it does not know). */
export function runProgressSamples(project: string, history: HistoryList, version: number = getState().history.version): EstimateSample[] {
  const done = entryOf(project, version)?.done;
  return history.runs.map((r) => {
    const run = (r && typeof r === "object" ? r : {}) as Record<string, unknown>;
    return { runId: run.runId, status: run.status, startedAt: run.startedAt, endedAt: run.endedAt, costUsd: run.costUsd, donePhases: done?.get(run.id) ?? 0 };
  });
}

/** The hook form: asks for the project's progress and re-renders as it arrives. */
export function useRunProgress(project: string | null): RunProgressView {
  const version = useAppState((s) => s.history.version);
  useEffect(() => {
    if (project) requestRunProgress(project, version);
  }, [project, version]);
  const snapshot = useSyncExternalStore(subscribeRunProgress, () => (project ? entryOf(project, version) : null));
  return { status: snapshot?.status ?? null, dataset: snapshot?.dataset ?? null };
}

/** Forgets every entry (a page reload does the same); for tests. */
export function resetRunProgress(): void {
  entries.clear();
  notify();
}
