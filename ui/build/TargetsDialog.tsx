// "O que a IA vai construir?": the project's phases documents with their progress and dates.
import { useEffect, useMemo, useState } from "react";
import { Badge, Button, Dialog, cx } from "../frame/controls";
import { invoke, pickFile } from "../frame/api";
import { messageText as m } from "../frame/i18n";
import { useAppState } from "../frame/store";
import { useHistory, useMetrics } from "../core/history";
import { parsePhasesDocument } from "../core/phasesDocument";
import {
  DEFAULT_SORT, PROJECT_PLAN, donePhasesOf, filterTargets, folderOfTarget, nextSort, sortTargets, targetDate, targetPathsOf,
  type Sort, type TargetRow, type TreeNode,
} from "./targets";

/** Reads a phases document: its text and a finite modification time, else fails with the path. */
export async function readPhasesDocument(project: string, path: string): Promise<{ text: string; mtime: number }> {
  const full = path.startsWith("/") ? path : `${project.replace(/\/+$/, "")}/${path}`;
  let r: { text?: unknown; mtime?: unknown } | null = null;
  try {
    r = await invoke<{ text?: unknown; mtime?: unknown } | null>("file_read", { path: full });
  } catch {
    throw path;
  }
  if (!r || typeof r.text !== "string" || typeof r.mtime !== "number" || !Number.isFinite(r.mtime)) throw path;
  return { text: r.text, mtime: r.mtime };
}

async function listDir(project: string, dir: string): Promise<TreeNode[]> {
  const r = await invoke<TreeNode[] | null>("fs_list_dir", { root: project, dir: `${project}/${dir}` });
  return Array.isArray(r) ? r : [];
}

/** The tree around ".spec", filling in folders the listing did not descend into. */
async function specTree(project: string): Promise<TreeNode[]> {
  const tree = (await invoke<TreeNode[] | null>("fs_tree", { root: project })) ?? [];
  const spec = tree.find((n) => n.name === ".spec" && n.kind === "dir");
  if (!spec) return tree;
  if (!spec.children) spec.children = await listDir(project, ".spec");
  for (const sub of spec.children) {
    if (sub.kind !== "dir" || (sub.name !== "features" && sub.name !== "init")) continue;
    if (!sub.children) sub.children = await listDir(project, `.spec/${sub.name}`);
    if (sub.name !== "features") continue;
    for (const f of sub.children) if (f.kind === "dir" && !f.children) f.children = await listDir(project, `.spec/features/${f.name}`);
  }
  return tree;
}

export interface TargetDoc {
  path: string;
  total: number | null;
  mtime: number | null;
}

/** The project's phases documents, read; null while looking. */
export function usePhaseTargets(project: string, again: number): TargetDoc[] | null {
  const [docs, setDocs] = useState<TargetDoc[] | null>(null);
  useEffect(() => {
    let alive = true;
    setDocs(null);
    (async () => {
      let paths: string[] = [];
      try {
        paths = targetPathsOf(await specTree(project));
      } catch {
        paths = [];
      }
      const read = await Promise.all(
        paths.map(async (path) => {
          try {
            const d = await readPhasesDocument(project, path);
            return { path, total: parsePhasesDocument(d.text).length, mtime: d.mtime };
          } catch {
            return { path, total: null, mtime: null };
          }
        }),
      );
      if (alive) setDocs(read);
    })();
    return () => {
      alive = false;
    };
  }, [project, again]);
  return docs;
}

export function TargetsDialog({ project, running, onChoose, onClose }: {
  project: string;
  running: boolean;
  onChoose: (doc: string) => void;
  onClose: () => void;
}) {
  const docs = usePhaseTargets(project, 0);
  const { history } = useHistory(project);
  const metrics = useMetrics(project);
  const initSteps = useAppState((s) => s.project.initSteps) as { id?: string; status?: string }[] | null;
  const planStale = Array.isArray(initSteps) && initSteps.some((s) => s && s.id === "project-phases" && s.status === "stale");
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState<Sort>(DEFAULT_SORT);
  const planName = m("build.targets.projectPlan");
  const rows = useMemo<TargetRow[] | null>(() => {
    if (!docs) return null;
    const runs = (history?.runs ?? []) as { id: unknown; input: unknown }[];
    const phases = (metrics.data?.phases ?? []) as { runRowId: unknown; num: unknown; status: unknown }[];
    return docs.map((d) => ({
      folder: folderOfTarget(d.path),
      path: d.path,
      total: d.total,
      mtime: d.mtime,
      done: donePhasesOf(d.path, runs, phases, d.total),
      stale: d.path === PROJECT_PLAN && planStale,
    }));
  }, [docs, history, metrics.data, planStale]);
  const shown = rows ? sortTargets(filterTargets(rows, filter, planName), sort, planName) : null;
  const header = (key: "name" | "date", label: string) => (
    <button type="button" className="nv-build-sort" aria-sort={sort.key === key ? (sort.dir === "asc" ? "ascending" : "descending") : "none"}
      onClick={() => setSort((s) => nextSort(s, key))}>
      {label}{sort.key === key ? (sort.dir === "asc" ? " ↑" : " ↓") : ""}
    </button>
  );
  const other = async () => {
    const picked = await pickFile(m("build.targets.fileDialog"), project, ["md", "txt"]);
    if (picked) onChoose(picked);
  };
  return (
    <Dialog title={m("build.targets.title")} onClose={onClose} className="nv-build-targets" footer={
      <>
        <Button onClick={() => void other()}>{m("build.targets.other")}</Button>
        <span className="grow" />
        <Button onClick={onClose}>{m("build.cancel.back")}</Button>
      </>
    }>
      <p>{m("build.targets.intro")}</p>
      <input className="nv-input" aria-label={m("build.targets.filter")} placeholder={m("build.targets.filter")} value={filter}
        onChange={(e) => setFilter(e.target.value)} onKeyDown={(e) => e.key === "Enter" && e.preventDefault()} />
      {shown === null ? <p className="text-12 text-3">{m("build.targets.loading")}</p> : (
        <>
          <div className="nv-build-targethead text-12 text-3">{header("name", m("build.targets.colName"))}{header("date", m("build.targets.colDate"))}</div>
          {shown.length === 0 ? (
            filter.trim() !== "" ? <p className="text-12 text-3">{m("build.targets.none")}</p> : null
          ) : (
            <ul className="nv-build-targetlist">
              {shown.map((r) => {
                const date = targetDate(r.mtime);
                return (
                  <li key={r.path}>
                    <button type="button" className={cx("nv-build-target")} disabled={running} onClick={() => onChoose(r.path)}>
                      <span className="nv-build-target-name" data-free-text={r.folder ? "" : undefined}>{r.folder ?? planName}</span>
                      <span className="font-mono text-12 text-3" data-free-text="">{r.path}</span>
                      {r.stale && <Badge tone="warning">{m("build.targets.stale")}</Badge>}
                      <span className="text-12">
                        {r.total === null ? m("build.targets.unreadable")
                          : m(r.total === 1 ? "build.targets.progressOne" : "build.targets.progress", { done: r.done, total: r.total })}
                      </span>
                      <span className="text-12 text-3 font-mono" data-free-text={date ? "" : undefined}>{date ?? m("build.dash")}</span>
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </>
      )}
      <p className="text-12 text-3">{m("build.targets.note")}</p>
    </Dialog>
  );
}
