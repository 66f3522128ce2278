// Time and cost forecasts from the project's earlier runs.
import { messageText as m } from "../frame/i18n";

export interface EstimateSample {
  runId: string;
  status: string;
  startedAt: number;
  endedAt: number | null;
  costUsd: number;
  donePhases: number;
}

export interface Estimate {
  minutes: { low: number; high: number };
  cost: { low: number; high: number } | null;
  /** Median minutes per phase, for the remaining-time forecast. */
  medianMinutes: number;
}

function quartile(sorted: readonly number[], q: number): number {
  const pos = (sorted.length - 1) * q;
  const lo = Math.floor(pos);
  const hi = Math.ceil(pos);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo);
}

export function roundMinutes(v: number): number {
  return Math.max(5, Math.round(v / 5) * 5);
}

function roundDollars(v: number): number {
  return Math.max(1, Math.round(v));
}

export function estimateRun(samples: readonly EstimateSample[], n: number): Estimate | null {
  if (!(n >= 1)) return null;
  const ok = samples
    .filter((s) => s.status === "finished" && s.endedAt !== null && Number.isFinite(s.endedAt) && s.donePhases >= 1)
    .sort((a, b) => b.startedAt - a.startedAt || (b.endedAt as number) - (a.endedAt as number))
    .slice(0, 10);
  if (ok.length < 3) return null;
  const minutes = ok.map((s) => ((s.endedAt as number) - s.startedAt) / 60 / s.donePhases).sort((a, b) => a - b);
  const costs = ok.map((s) => s.costUsd / s.donePhases).sort((a, b) => a - b);
  const allFree = costs.every((c) => c === 0);
  return {
    minutes: { low: roundMinutes(quartile(minutes, 0.25) * n), high: roundMinutes(quartile(minutes, 0.75) * n) },
    cost: allFree ? null : { low: roundDollars(quartile(costs, 0.25) * n), high: roundDollars(quartile(costs, 0.75) * n) },
    medianMinutes: quartile(minutes, 0.5),
  };
}

/** Minutes left for `remaining` phases at the estimate's median pace. */
export function forecastMinutes(est: Estimate, remaining: number): number {
  return roundMinutes(est.medianMinutes * remaining);
}

export function minutesText(low: number, high: number = low): string {
  return low === high ? m("build.minutes.one", { value: low }) : m("build.minutes.range", { low, high });
}

export function costText(low: number, high: number = low): string {
  return low === high ? m("build.cost.one", { value: low }) : m("build.cost.range", { low, high });
}
