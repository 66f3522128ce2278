// What the project home decides: the next step, the features' states, the base documents'
// summary and how a recent project's last run reads.

export type NextStepKind = "needsYou" | "running" | "failed" | "planReady" | "changes" | "staleBase" | "noBase" | "neutral";

export interface NextStepInput {
  openQuestion: boolean;
  runActive: boolean;
  lastRunStatus: string | null;
  planReadyDoc: string | null;
  hasChanges: boolean;
  baseStale: boolean;
  baseMissing: boolean;
}

export interface NextStep {
  kind: NextStepKind;
  phraseKey: string;
  actionKey: string;
  doc?: string;
}

const step = (kind: NextStepKind, doc?: string): NextStep => ({
  kind, phraseKey: `home.next.${kind}`, actionKey: `home.next.${kind}.action`, ...(doc ? { doc } : {}),
});

export function nextStepOf(s: NextStepInput): NextStep {
  if (s.openQuestion) return step("needsYou");
  if (s.runActive) return step("running");
  if (s.lastRunStatus !== null && isFailedRun(s.lastRunStatus)) return step("failed");
  if (s.planReadyDoc) return step("planReady", s.planReadyDoc);
  if (s.hasChanges) return step("changes");
  if (s.baseStale) return step("staleBase");
  if (s.baseMissing) return step("noBase");
  return step("neutral");
}

function isFailedRun(status: string): boolean {
  return status !== "running" && status !== "finished" && status !== "cancelado";
}

/** Paths as the runs record them: slashes, no leading "./", trimmed. */
export function normalDocPath(p: string): string {
  return p.trim().replace(/\\/g, "/").replace(/^\.\//, "");
}

/** Equal, or one is a path ending with "/" followed by the other. */
export function samePhasesDoc(a: string, b: string): boolean {
  const x = normalDocPath(a);
  const y = normalDocPath(b);
  if (x === "" || y === "") return false;
  return x === y || x.endsWith("/" + y) || y.endsWith("/" + x);
}

export type FeatureStatus = "building" | "planning" | "done" | "planReady";

export interface RecordedRun {
  input: string;
  status: string;
  startedAt: number;
  endedAt?: number | null;
  tokens?: number;
}

export function featureDoc(slug: string): string {
  return `.spec/features/${slug}/PHASES.md`;
}

export function featureStatusOf(
  feature: { name: string; hasPhases: boolean },
  activeRunInput: string | null,
  runs: readonly RecordedRun[],
): FeatureStatus {
  const doc = featureDoc(feature.name);
  if (activeRunInput !== null && samePhasesDoc(activeRunInput, doc)) return "building";
  if (!feature.hasPhases) return "planning";
  const newest = [...runs].filter((r) => samePhasesDoc(r.input, doc)).sort((a, b) => b.startedAt - a.startedAt)[0];
  if (newest && newest.status === "finished") return "done";
  return "planReady";
}

/** How a recorded run reads in the recent list. */
export function recentRunStatusKey(run: RecordedRun): string {
  if (run.status === "running") return "home.runStatus.running";
  if (run.status === "finished") return "home.runStatus.finished";
  if (run.status === "cancelado") return "home.runStatus.cancelado";
  if (run.endedAt !== null && run.endedAt !== undefined && run.endedAt - run.startedAt < 1 && (run.tokens ?? 0) === 0) return "home.runStatus.notStarted";
  return "home.runStatus.failed";
}

export const BASE_IDS = ["project-description", "user-stories", "database-schema", "project-phases"] as const;

export interface BaseStep {
  id: string;
  file: string;
  status: string;
  staleInputs: string[];
}

export function baseStepsOf(steps: readonly BaseStep[] | null): BaseStep[] {
  return BASE_IDS.map((id) => steps?.find((s) => s.id === id) ?? { id, file: `.spec/init/${id}.md`, status: "ausente", staleInputs: [] });
}

/** A stale input named by its document's label key when it is a base document, else its path. */
export function staleInputName(path: string): { key: string } | { text: string } {
  const file = path.replace(/\\/g, "/").split("/").pop() ?? path;
  const id = file.endsWith(".md") ? file.slice(0, -3) : file;
  return (BASE_IDS as readonly string[]).includes(id) ? { key: `home.base.${id}` } : { text: path };
}

export type BaseSummary =
  | { kind: "unknown" }
  | { kind: "ready"; total: number }
  | { kind: "missing"; steps: string[] }
  | { kind: "stale"; steps: string[]; inputs: string[] | null };

/** The base strip's line; stale wins over missing. */
export function baseSummaryOf(steps: readonly BaseStep[] | null): BaseSummary {
  if (steps === null) return { kind: "unknown" };
  const all = baseStepsOf(steps);
  const stale = all.filter((s) => s.status === "stale");
  if (stale.length) {
    const inputs = stale.length === 1 && stale[0].staleInputs.length ? stale[0].staleInputs : null;
    return { kind: "stale", steps: stale.map((s) => s.id), inputs };
  }
  const missing = all.filter((s) => s.status === "ausente");
  if (missing.length) return { kind: "missing", steps: missing.map((s) => s.id) };
  return { kind: "ready", total: all.length };
}

/** The first missing or stale base document. */
export function nextBaseStep(steps: readonly BaseStep[] | null): BaseStep | null {
  return baseStepsOf(steps).find((s) => s.status === "ausente" || s.status === "stale") ?? null;
}

export function folderName(path: string): string {
  const parts = path.replace(/\/+$/, "").split("/");
  return parts[parts.length - 1] || path;
}
