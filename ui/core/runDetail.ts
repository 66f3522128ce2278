// What the build view shows of a past run: its saved state (the run snapshot the core reads
// from the folder it ran in) and its log (the page's own lines while it has them, else the
// developer script's log file). The history's detail and the project home's last-run link
// both open a run's summary from it, also after a restart, when the page kept nothing.
import { invoke } from "../frame/api";
import { openMode } from "../frame/navigation";
import { getState, setSlice } from "../frame/store";
import { waitRunSnapshot } from "./bridge";
import { keptRunOf, pageRunLog, runFolderOf, runLogFromFile } from "./historyRows";

type Obj = Record<string, unknown>;
type Kept = Parameters<typeof keptRunOf>[2];
type Executions = Parameters<typeof keptRunOf>[3];
type Copies = Parameters<typeof runFolderOf>[4];

export interface RunDetail {
  snapshot: Obj | null;
  log: unknown[] | null;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");
const numOr = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** Where a history row's run ran and what the build view still keeps of it. */
export function runPlaceOf(run: Obj) {
  const s = getState();
  const project = str(run.projectPath);
  const runId = str(run.runId);
  const folder = runFolderOf(project, runId, s.run as unknown as Kept, s.executions as unknown as Executions, s.worktrees.items as unknown as Copies);
  const kept = keptRunOf(folder, s.project.current?.path ?? null, s.run as unknown as Kept, s.executions as unknown as Executions);
  return { project, runId, folder, kept };
}

type KeptRun = { log: unknown[]; active: boolean; starting: boolean; started: unknown; finished: unknown };

/** Reads a run's saved state and log; the page's own lines win when it still has them. */
export async function loadRunDetail(run: Obj, folder: string, kept: KeptRun | null, sameProject: boolean): Promise<RunDetail> {
  const runId = str(run.runId);
  const live = kept ?? { log: [], active: false, starting: false, started: null, finished: null };
  const started = live.started as Obj | null;
  const finished = live.finished as Obj | null;
  const snap = waitRunSnapshot(folder, runId).then((ev) => ev as Obj, () => ({ matched: false, reason: "read_error" }) as Obj);
  const log = (async (): Promise<unknown[] | null> => {
    if (sameProject && (live.active || live.starting) && started?.run === runId && live.log.length > 0) return live.log;
    const whole = started?.run === runId || finished?.run === runId;
    const own = pageRunLog(live.log, whole, numOr(run.startedAt) ?? 0, numOr(run.endedAt), Date.now());
    if (own.length > 0) return own;
    try {
      const file = await invoke<{ text?: unknown } | null>("file_read", { path: `${folder.replace(/\/+$/, "")}/.phases/logs/developer.log` });
      const text = typeof file?.text === "string" ? file.text : "";
      const lines = runLogFromFile(text, numOr(run.startedAt) ?? 0, numOr(run.endedAt), Math.floor(Date.now() / 1000));
      return lines.length ? lines.map((l) => ({ line: l.line, at: l.at * 1000, phase: null })) : null;
    } catch {
      return null;
    }
  })();
  const [snapshot, lines] = await Promise.all([snap, log]);
  return { snapshot, log: lines };
}

/** Shows a loaded run in the build view, read-only, as the history's "Ver execução" does. */
export function showPastRun(run: Obj, detail: RunDetail): void {
  const project = str(run.projectPath);
  const matched = detail.snapshot?.matched === true;
  // A state read in the separate copy the run went to is shown as the row's project's, as
  // the history lists the run.
  const snapshot = matched && detail.snapshot ? { ...detail.snapshot, project } : detail.snapshot;
  setSlice("ui", { historicalRun: { entry: run, snapshot, log: detail.log ?? [], phaseFilterEnabled: matched } });
  openMode("construir");
}

/**
 * Opens a history row's run in the build view: the run the view still shows as it is, any
 * other one (a run of an earlier start of the application) read from disk.
 */
export async function openRunSummary(run: Obj): Promise<void> {
  const { project, runId, folder, kept } = runPlaceOf(run);
  const k = kept as KeptRun | null;
  const shownHere = getState().executions.displayedRun === null && folder === project;
  const holds = [k?.started, k?.finished].some((e) => (e as Obj | null)?.run === runId);
  if (holds && shownHere && (k?.finished || k?.active)) {
    setSlice("ui", { historicalRun: null });
    openMode("construir");
    return;
  }
  showPastRun(run, await loadRunDetail(run, folder, k, project === (getState().project.current?.path ?? null)));
}
