// The history tabs of the panel screen: past builds ("Construções") and headless sessions
// ("Conversas") with filters, totals, one table and the detail of a selected build.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { copyText, errorText, invoke } from "../frame/api";
import { Button, Callout, CommandBadge, Dialog, IconButton, Select, StatCard, cx } from "../frame/controls";
import { formatCost, formatDuration, formatTokens } from "../frame/formats";
import { messageText as m } from "../frame/i18n";
import { openMode } from "../frame/navigation";
import { setSlice, useAppState } from "../frame/store";
import { useHistory } from "../core/history";
import { loadRunDetail, showPastRun } from "../core/runDetail";
import { closeSummary, updateForm } from "../core/runController";
import { developerCommandLine, formFromOptions, type RunOptions } from "../core/runOptions";
import { rowOptions } from "../core/pastRun";
import {
  DEFAULT_FILTERS, HISTORY_PERIODS, RUN_STATUS_ORDER, STATUS_TONE, filterRuns, filterSessions, keptRunOf, longTime, pageRunLog, runDisplayStatus, runFolderOf, runLogFromFile,
  runTokens, sessionTokenTotal, shortTime, specName, totalsOf, type DisplayStatus, type HistoryFilters,
} from "../core/historyRows";
import "./history.css";

type Obj = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const numOr = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const lastComponent = (p: string) => p.split(/[\\/]/).filter((s) => s !== "").pop() ?? p;
const ALL = "\u0000all";

export interface HistoryState {
  project: string | null | undefined; // undefined: follow the open project
  filters: HistoryFilters;
  selected: Obj | null;
}
export const initialHistoryState = (): HistoryState => ({ project: undefined, filters: DEFAULT_FILTERS, selected: null });

/** The history as the panel screen shows it in its "painel.history" place: one state for
 * both tabs, so a filter or an open detail stays while the user moves between them. */
export function PainelHistory({ tab }: { tab: "runs" | "sessions" }) {
  const [state, setState] = useState<HistoryState>(initialHistoryState);
  return <HistoryView tab={tab} state={state} onState={setState} />;
}

export function StatusPill({ status }: { status: DisplayStatus }) {
  return (
    <span className={cx("nv-pill", `nv-pill-${STATUS_TONE[status]}`)}>
      <span className="nv-pill-dot" aria-hidden="true" />
      {m(`status.${status}`)}
    </span>
  );
}

function durationOf(start: unknown, end: unknown): string {
  const a = numOr(start), b = numOr(end);
  return a === null || b === null ? "—" : formatDuration(b - a);
}

export function HistoryView({ tab, state, onState, now = () => new Date() }: {
  tab: "runs" | "sessions"; state: HistoryState; onState: (s: HistoryState) => void; now?: () => Date;
}) {
  const open = useAppState((s) => s.project.current?.path ?? null);
  const recent = useAppState((s) => s.project.recent);
  const project = state.project === undefined ? open : state.project;
  // A project picked here holds only until the window opens another: then the view follows it.
  const shownFor = useRef(open);
  useEffect(() => {
    if (shownFor.current === open) return;
    shownFor.current = open;
    if (state.project !== undefined) onState({ ...state, project: undefined, selected: null });
  }, [open]); // eslint-disable-line react-hooks/exhaustive-deps
  const { history, loading, error, reload } = useHistory(project);
  const f = state.filters;
  const setFilters = (patch: Partial<HistoryFilters>) => onState({ ...state, filters: { ...f, ...patch } });
  const at = now();
  const runs = useMemo(() => (history ? filterRuns(history.runs as Obj[], f, at) : []), [history, f, at.getDate()]); // eslint-disable-line react-hooks/exhaustive-deps
  const sessions = useMemo(() => (history ? filterSessions(history.sessions as Obj[], f, at) : []), [history, f, at.getDate()]); // eslint-disable-line react-hooks/exhaustive-deps
  const totals = totalsOf(runs, sessions);

  const projectOptions = useMemo(() => {
    const paths: string[] = [];
    for (const p of [open, ...recent.map((r) => r.path), project]) if (p && !paths.includes(p)) paths.push(p);
    return [{ value: ALL, label: m("history.allProjects") }, ...paths.map((p) => ({ value: p, label: lastComponent(p) }))];
  }, [open, recent, project]);

  const selectedRow = state.selected
    ? ((history?.runs as Obj[] | undefined)?.find((r) => r.id === state.selected?.id) ?? state.selected)
    : null;

  return (
    <div className={cx("nv-history", selectedRow && "has-detail")}>
      <div className="nv-history-main">
        <header className="nv-history-head">
          <div className="nv-history-heading">
            <h2 className="nv-history-title">{m("history.title")}</h2>
            <div className="text-12 text-3">{m(project === null ? "history.subtitle.all" : "history.subtitle")}</div>
          </div>
          <label className="nv-history-search">
            <span className="nv-sr-only">{m("history.search")}</span>
            <input
              type="search" aria-label={m("history.search")} placeholder={m("history.search.placeholder")}
              value={f.search} onChange={(e) => setFilters({ search: e.target.value })}
            />
          </label>
          <span title={project ?? undefined} data-free-text="">
            <Select label={m("history.project")} value={project ?? ALL} options={projectOptions}
              onChange={(v) => onState({ ...state, project: v === ALL ? null : v, selected: null })} />
          </span>
          <Select label={m("history.period")} value={f.period}
            options={HISTORY_PERIODS.map((p) => ({ value: p, label: m(`history.period.${p}`) }))}
            onChange={(v) => setFilters({ period: v })} />
          <IconButton icon="refresh" label={m("history.reload")} onClick={reload} />
        </header>
        {error !== null && <div className="nv-history-error" role="alert">{m("history.loadError", { message: error })}</div>}
        {error === null && !history && <p className="text-3" role="status">{m("history.loading")}</p>}
        <div className="nv-history-kpis">
          <StatCard label={m("history.kpi.cost")} value={totals.cost} below={totals.costLine} />
          <StatCard label={m("history.kpi.tokens")} value={formatTokens(totals.tokens)} below={totals.tokensLine} />
          <StatCard label={m("history.kpi.runs")} value={totals.runs} below={totals.runsLine} />
          <StatCard label={m("history.kpi.sessions")} value={totals.sessions} below={totals.sessionsLine} />
        </div>
        <div className="nv-history-filters">
          <span className={cx(f.status !== "all" && "nv-history-active")}>
            <Select label={m("history.statusFilter")} value={f.status}
              options={[{ value: "all", label: m("history.status.all") }, ...RUN_STATUS_ORDER.map((s) => ({ value: s, label: m(`status.${s}`) }))]}
              onChange={(v) => setFilters({ status: v as HistoryFilters["status"] })} />
          </span>
          <Button size="sm" variant="ghost" aria-pressed={f.hideNotStarted} className={cx(f.hideNotStarted && "is-pressed")}
            onClick={() => setFilters({ hideNotStarted: !f.hideNotStarted })}>{m("history.hideNotStarted")}</Button>
        </div>
        {history && (tab === "runs"
          ? (runs.length === 0
            ? <p className="nv-history-empty">{m(history.runs.length === 0 ? "history.runs.empty" : "history.filtered.empty")}</p>
            : <RunsTable runs={runs} selected={selectedRow} now={at}
              onSelect={(r) => onState({ ...state, selected: r })} onClose={() => onState({ ...state, selected: null })} />)
          : (sessions.length === 0
            ? <p className="nv-history-empty">{m(history.sessions.length === 0 ? "history.sessions.empty" : "history.filtered.empty")}</p>
            : <SessionsTable sessions={sessions} now={at} open={open} />))}
        {loading && history && <span className="nv-sr-only" role="status">{m("history.loading")}</span>}
      </div>
      {selectedRow && <RunDetail key={String(selectedRow.id)} run={selectedRow} onClose={() => {
        const id = selectedRow.id;
        onState({ ...state, selected: null });
        requestAnimationFrame(() => document.querySelector<HTMLElement>(`[data-run-row="${String(id)}"]`)?.focus());
      }} />}
    </div>
  );
}

function RunsTable({ runs, selected, now, onSelect, onClose }: {
  runs: Obj[]; selected: Obj | null; now: Date; onSelect: (r: Obj) => void; onClose: () => void;
}) {
  const key = (r: Obj) => (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") { e.preventDefault(); onSelect(r); }
    else if (e.key === "Escape" && selected) { e.preventDefault(); onClose(); }
  };
  return (
    <table className="nv-history-table" aria-label={m("history.runs.table")}>
      <thead><tr>{["status", "spec", "engine", "duration", "tokens", "cost", "start"].map((c) => <th key={c}>{m(`history.col.${c}`)}</th>)}</tr></thead>
      <tbody>
        {runs.map((r) => {
          const status = runDisplayStatus(r);
          const isSel = selected?.id === r.id;
          return (
            <tr key={String(r.id)} tabIndex={0} data-run-row={String(r.id)} aria-selected={isSel}
              className={cx(isSel && "is-selected", status === "nao-iniciou" && "is-dim")}
              onClick={() => onSelect(r)} onKeyDown={key(r)}>
              <td><StatusPill status={status} /></td>
              <td data-free-text=""><div className="nv-history-spec">{specName(r.input)}</div><div className="text-12 text-3 font-mono">{str(r.runId) || "—"}</div></td>
              <td data-free-text="">{str(r.engine)}</td>
              <td className="font-mono" data-free-text="">{durationOf(r.startedAt, r.endedAt)}</td>
              <td className="font-mono" data-free-text="">{formatTokens(runTokens(r))}</td>
              <td className="font-mono" data-free-text="">{formatCost(r.costUsd)}</td>
              <td className="font-mono" data-free-text="">{shortTime(r.startedAt, now)}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

const RESUMABLE = ["init", "planning", "ai-context", "chat"];

function SessionsTable({ sessions, now, open }: { sessions: Obj[]; now: Date; open: string | null }) {
  const live = useAppState((s) => (s.session.active ? s.session.sessionId : null));
  return (
    <table className="nv-history-table" aria-label={m("history.sessions.table")}>
      <thead><tr>{["command", "engine", "model", "duration", "tokens", "cost", "start"].map((c) => <th key={c}>{m(`history.col.${c}`)}</th>)}</tr></thead>
      <tbody>
        {sessions.map((s) => {
          const ended = numOr(s.endedAt) !== null;
          const command = str(s.command);
          const isLive = !ended && live !== null && live === s.sessionId && RESUMABLE.includes(command);
          const otherProject = !ended && !isLive && open !== null && str(s.projectPath) !== open;
          return (
            <tr key={String(s.id)} className={cx(isLive && "is-live")}>
              <td><CommandBadge command={command} /></td>
              <td data-free-text="">{str(s.engine)}</td>
              <td data-free-text="">{str(s.model) || "—"}</td>
              <td className="font-mono">
                {ended ? <span data-free-text="">{durationOf(s.startedAt, s.endedAt)}</span> : (
                  <span className="nv-history-running">
                    {isLive && <span className="nv-pulse" aria-hidden="true" />}
                    {m("history.session.running")}
                    {isLive && <Button size="sm" variant="ghost" title={m("history.session.continue.hint")} onClick={() => continueSession(command)}>{m("history.session.continue")}</Button>}
                    {otherProject && <Button size="sm" variant="ghost" title={m("history.session.open.hint", { project: str(s.projectPath) })}
                      onClick={() => { invoke("project_open_window", { path: str(s.projectPath) }).catch(() => undefined); }}>{m("history.openProject")}</Button>}
                  </span>
                )}
              </td>
              <td className="font-mono" data-free-text="">{formatTokens(sessionTokenTotal(s))}</td>
              <td className={cx("font-mono", s.costUsd === null && "text-3")} data-free-text="">{formatCost(s.costUsd)}</td>
              <td className="font-mono" data-free-text="">{shortTime(s.startedAt, now)}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function continueSession(command: string) {
  if (command === "init") setSlice("ui", { homeView: "list", homeBoardFullscreen: false });
  setSlice("ui", { commandScreen: command === "chat" ? null : command });
  openMode(command === "init" ? "inicio" : "conversar");
}

// ---- the detail of one build ---------------------------------------------------------------

interface Detail { snapshot: Obj | null; log: unknown[] | null; loading: boolean }

type Phase = { status?: unknown };
function snapshotPhases(snapshot: Obj | null): { merged: Phase[]; run: Phase[] } {
  const state = snapshot && typeof snapshot.state === "object" && snapshot.state ? (snapshot.state as Obj) : {};
  const list = (o: unknown) => (o && typeof o === "object" && Array.isArray((o as Obj).phases) ? ((o as Obj).phases as Phase[]) : []);
  return { merged: list(state.merged), run: list(state.run) };
}

function RunDetail({ run, onClose }: { run: Obj; onClose: () => void }) {
  const openProject = useAppState((s) => s.project.current?.path ?? null);
  const shownRun = useAppState((s) => s.run);
  const executions = useAppState((s) => s.executions) as unknown as Parameters<typeof keptRunOf>[3];
  const [approved, setApproved] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [opening, setOpening] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);
  const [detail, setDetail] = useState<Detail>({ snapshot: null, log: null, loading: false });
  const panelRef = useRef<HTMLElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const loadRef = useRef<HTMLButtonElement>(null);
  const project = str(run.projectPath);
  const sameProject = openProject !== null && project === openProject;
  const status = runDisplayStatus(run);
  const runId = str(run.runId);
  // What the build view keeps of the run's project, or of the copy it ran in: the live run and its log lines.
  const copies = useAppState((s) => s.worktrees.items) as unknown as Parameters<typeof runFolderOf>[4];
  const folder = runFolderOf(project, runId, shownRun, executions, copies);
  const liveRun = keptRunOf(folder, openProject, shownRun, executions) ?? { log: [], active: false, starting: false, started: null, finished: null };
  const started = liveRun.started as Obj | null;
  const finished = liveRun.finished as Obj | null;
  const runBusy = sameProject && (liveRun.active || liveRun.starting);

  useEffect(() => { panelRef.current?.querySelector<HTMLElement>("[data-detail-close]")?.focus(); }, [run.id]);

  useEffect(() => {
    let alive = true;
    if (!sameProject && !approved) {
      setDetail({ snapshot: null, log: null, loading: false });
      return () => { alive = false; };
    }
    setDetail((d) => ({ ...d, loading: true }));
    void loadRunDetail(run, folder, liveRun, sameProject).then((d) => { if (alive) setDetail({ ...d, loading: false }); });
    return () => { alive = false; };
  }, [run.id, project, folder, runId, sameProject, approved, liveRun.active, liveRun.starting, started?.run, finished?.run]); // eslint-disable-line react-hooks/exhaustive-deps

  const matched = detail.snapshot?.matched === true;
  const phases = snapshotPhases(detail.snapshot);
  const callout = (() => {
    if (status === "nao-iniciou") return { title: m("history.callout.notStarted.title"), text: m("history.callout.notStarted.text") };
    if (!sameProject && !approved) return { title: m("history.callout.other.title"), text: m("history.callout.other.text") };
    if (detail.snapshot && !matched) {
      return { title: m("history.callout.mismatch.title"), text: m(detail.log === null ? "history.callout.mismatch.noLog" : "history.callout.mismatch.text") };
    }
    if (run.status === "finished") {
      const duration = durationOf(run.startedAt, run.endedAt);
      const cost = formatCost(run.costUsd);
      if (matched) {
        const done = phases.merged.filter((p) => p.status === "done").length;
        return { title: m("history.callout.done.title"), text: m("history.callout.done.phases", { done, total: phases.merged.length, duration, cost }) };
      }
      return { title: m("history.callout.done.title"), text: m("history.callout.done.text", { duration, cost }) };
    }
    return null;
  })();

  const primaryKey = status === "falhou" || status === "cancelada" ? "history.action.resume"
    : status === "nao-iniciou" ? "history.action.retry" : status === "concluida" ? "history.action.again" : null;
  const reason = !sameProject ? m("history.reason.otherProject") : runBusy ? m("build.reason.busy") : null;

  const primary = () => {
    const form = formFromOptions(rowOptions(run) as Partial<RunOptions> & Obj);
    let from = "";
    if (primaryKey === "history.action.resume" && matched) {
      const list = phases.merged.length ? phases.merged : phases.run;
      const idx = list.findIndex((p) => p.status !== "done");
      const pick = idx >= 0 ? idx : list.length - 1;
      const n = (list[pick] as Obj | undefined)?.num;
      from = typeof n === "number" ? String(n) : pick >= 0 ? String(pick + 1) : "";
    }
    updateForm({ ...form, from });
    setSlice("ui", { historicalRun: null });
    closeSummary();
    openMode("construir");
  };
  const openDoc = () => {
    const input = str(run.input);
    const path = input.startsWith("/") ? input : `${project.replace(/\/+$/, "")}/${input.replace(/^\.\//, "")}`;
    setSlice("editor", { reveal: { path } });
    openMode("codigo");
  };
  const copy = async () => {
    const line = developerCommandLine(rowOptions(run) as unknown as RunOptions).commandLine;
    setCopied(m((await copyText(line)) ? "history.copy.ok" : "history.copy.failed"));
  };
  const showRun = () => showPastRun(run, detail);
  const openOther = async () => {
    setOpening(true);
    try { await invoke("project_open_window", { path: project }); } catch (e) { void errorText(e); } finally { setOpening(false); }
  };

  return (
    <aside ref={panelRef} className="nv-history-detail" aria-label={m("history.detail")}
      onKeyDown={(e) => { if (e.key === "Escape" && !confirming) { e.stopPropagation(); onClose(); } }}>
      <div className="nv-history-detailhead">
        <StatusPill status={status} />
        <span className="grow" />
        <IconButton icon="close" label={m("history.detail.close")} onClick={onClose} data-detail-close="" />
      </div>
      <h3 className="nv-history-detailtitle" data-free-text="">{specName(run.input)}</h3>
      <div className="text-12 text-3 font-mono" data-free-text="">{`${runId || "—"} · ${str(run.engine)}`}</div>
      <div className="nv-history-figures">
        <div><div className="nv-smallcaps">{m("history.col.duration")}</div><div className="font-mono" data-free-text="">{durationOf(run.startedAt, run.endedAt)}</div></div>
        <div><div className="nv-smallcaps">{m("history.col.tokens")}</div><div className="font-mono" data-free-text="">{formatTokens(runTokens(run))}</div></div>
        <div><div className="nv-smallcaps">{m("history.col.cost")}</div><div className="font-mono" data-free-text="">{formatCost(run.costUsd)}</div></div>
      </div>
      <section aria-label={m("history.meta")}>
        <div className="nv-smallcaps">{m("history.meta")}</div>
        <dl className="nv-history-meta">
          <dt>{m("history.meta.start")}</dt><dd data-free-text="">{longTime(run.startedAt)}</dd>
          <dt>{m("history.meta.end")}</dt><dd data-free-text="">{longTime(run.endedAt)}</dd>
          <dt>{m("history.meta.doc")}</dt><dd title={project} data-free-text="">{str(run.input)}</dd>
        </dl>
      </section>
      {callout && <Callout title={callout.title}>{callout.text}</Callout>}
      <section className="nv-history-actions" aria-label={m("history.actions")}>
        {primaryKey && <Button variant="primary" reason={reason} onClick={primary}>{m(primaryKey)}</Button>}
        <Button reason={reason} onClick={openDoc}>{m("history.action.openDoc", { file: lastComponent(str(run.input)) || "PHASES.md" })}</Button>
        <Button onClick={copy}>{m("history.action.copy")}</Button>
        <Button onClick={showRun}>{m("history.action.show")}</Button>
        {reason && <div className="text-12 text-3">{reason}</div>}
        {copied && <div className="text-12 text-3" role="status">{copied}</div>}
      </section>
      {!sameProject && !approved && (
        <section className="nv-history-actions">
          <Button onClick={openOther} reason={opening ? m("history.opening") : null}>{opening ? m("history.opening") : m("history.openProject")}</Button>
          <Button buttonRef={loadRef} onClick={() => setConfirming(true)}>{m("history.load")}</Button>
        </section>
      )}
      {confirming && (
        <Dialog title={m("history.load.title")} initialFocus={confirmRef}
          onClose={() => { setConfirming(false); requestAnimationFrame(() => loadRef.current?.focus()); }}
          footer={(
            <>
              <Button onClick={() => { setConfirming(false); requestAnimationFrame(() => loadRef.current?.focus()); }}>{m("history.load.cancel")}</Button>
              <Button variant="primary" buttonRef={confirmRef} onClick={() => { setConfirming(false); setApproved(true); }}>{m("history.load.confirm")}</Button>
            </>
          )}>
          <p data-free-text="">{m("history.load.text", { path: project })}</p>
        </Dialog>
      )}
    </aside>
  );
}

