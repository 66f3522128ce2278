// The phases documents a run can build: where they lie in the project, how far the recorded
// runs got in each, and the dialog's filter and sorting.
import { samePhasesDoc } from "../core/projectHome";

export const PROJECT_PLAN = ".spec/init/project-phases.md";

export interface TreeNode {
  name: string;
  path: string;
  kind: "dir" | "file";
  children?: TreeNode[];
}

export interface TargetRow {
  /** The feature folder, or null for the project plan. */
  folder: string | null;
  /** Relative to the project. */
  path: string;
  /** Number of phases, or null when the document could not be read. */
  total: number | null;
  /** Modification time in milliseconds, or null when unknown. */
  mtime: number | null;
  done: number;
  stale: boolean;
}

const child = (nodes: readonly TreeNode[] | undefined, name: string, kind: "dir" | "file") =>
  (nodes ?? []).find((n) => n.name === name && n.kind === kind);

/** The documents in a project tree: each feature folder's PHASES.md by folder name, then the project plan. */
export function targetPathsOf(tree: readonly TreeNode[]): string[] {
  const spec = child(tree, ".spec", "dir");
  const features = child(spec?.children, "features", "dir");
  const out = (features?.children ?? [])
    .filter((d) => d.kind === "dir" && child(d.children, "PHASES.md", "file"))
    .map((d) => d.name)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .map((name) => `.spec/features/${name}/PHASES.md`);
  if (child(child(spec?.children, "init", "dir")?.children, "project-phases.md", "file")) out.push(PROJECT_PLAN);
  return out;
}

export function folderOfTarget(path: string): string | null {
  const m = /^\.spec\/features\/([^/]+)\/PHASES\.md$/.exec(path);
  return m ? m[1] : null;
}

export interface RecordedRun {
  id: unknown;
  input: unknown;
}
export interface RecordedPhase {
  runRowId: unknown;
  num: unknown;
  status: unknown;
}

/** The highest phase any recorded run of the document completed, at most the total. */
export function donePhasesOf(path: string, runs: readonly RecordedRun[], phases: readonly RecordedPhase[], total: number | null): number {
  const ids = new Set(runs.filter((r) => typeof r.input === "string" && samePhasesDoc(r.input, path)).map((r) => r.id));
  let best = 0;
  for (const p of phases) {
    if (p.status !== "done" || !ids.has(p.runRowId)) continue;
    const n = typeof p.num === "number" && Number.isInteger(p.num) ? p.num : 0;
    if (n > best) best = n;
  }
  return total === null ? best : Math.min(best, total);
}

const collator = new Intl.Collator("pt-BR", { sensitivity: "base" });

export function targetName(row: TargetRow, projectPlanName: string): string {
  return row.folder ?? projectPlanName;
}

/** Rows whose name or path contains the filter, ignoring case. */
export function filterTargets(rows: readonly TargetRow[], filter: string, projectPlanName: string): TargetRow[] {
  const f = filter.trim().toLocaleLowerCase("pt-BR");
  if (f === "") return rows.slice();
  return rows.filter((r) => targetName(r, projectPlanName).toLocaleLowerCase("pt-BR").includes(f) || r.path.toLocaleLowerCase("pt-BR").includes(f));
}

export type SortKey = "name" | "date";
export interface Sort {
  key: SortKey;
  dir: "asc" | "desc";
}
export const DEFAULT_SORT: Sort = { key: "date", dir: "desc" };

/** Clicking the sorted column flips it; another column sorts ascending. */
export function nextSort(cur: Sort, key: SortKey): Sort {
  return cur.key === key ? { key, dir: cur.dir === "asc" ? "desc" : "asc" } : { key, dir: "asc" };
}

/** By name (Portuguese order, ignoring case and accents) or by date, unknown dates last and ties by name. */
export function sortTargets(rows: readonly TargetRow[], sort: Sort, projectPlanName: string): TargetRow[] {
  const byName = (a: TargetRow, b: TargetRow) => collator.compare(targetName(a, projectPlanName), targetName(b, projectPlanName));
  const sign = sort.dir === "asc" ? 1 : -1;
  return rows.slice().sort((a, b) => {
    if (sort.key === "name") return sign * byName(a, b);
    if (a.mtime === null || b.mtime === null) return a.mtime === b.mtime ? byName(a, b) : a.mtime === null ? 1 : -1;
    return a.mtime === b.mtime ? byName(a, b) : sign * (a.mtime - b.mtime);
  });
}

const two = (n: number) => String(n).padStart(2, "0");

/** dd/mm/yyyy hh:mm in local time, or null when unknown. */
export function targetDate(mtime: number | null): string | null {
  if (mtime === null || !Number.isFinite(mtime) || mtime <= 0) return null;
  const d = new Date(mtime);
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}
