// The mode "inicio": the welcome screen without a project, the project home with one.
import { useEffect, useState } from "react";
import { Badge, Button, Callout, SegmentedControl, cx } from "../frame/controls";
import { errorText, invoke, pickFolder, prefGet, prefSet } from "../frame/api";
import { messageText as m, messageTextPlural } from "../frame/i18n";
import { getState, setSlice, useAppState, type RecentProject } from "../frame/store";
import { applyProject } from "../frame/project";
import { gitInit } from "../core/projectGit";
import { openMode, openPainel, openSettings } from "../frame/navigation";
import { useHistory } from "../core/history";
import { formatCost } from "../frame/formats";
import { isFree } from "../core/sessionReducer";
import { openFreeTab, switchTab } from "../core/conversationTabs";
import { sessionStartBlocker, startSession } from "../core/sessionStart";
import {
  baseStepsOf, baseSummaryOf, engineReadinessOf, featureDoc, featureStatusOf, featuresOf, featureTabOf, folderName, newestRunOf,
  nextBaseStep, nextStepOf, notificationsReadinessOf, openQuestionOf, projectChipsOf, recentRunStatusKey, recordedRunOf,
  runWhereOf, staleInputName, tabSessionsOf, pendingChangesOf, percentText, weekSummaryOf, weekWindow,
  type BaseStep, type BranchState, type Chip, type FeatureStatus, type HistoryRun, type Readiness, type StatusLists, type WeekSummary,
} from "../core/projectHome";
import { useProjectData, useProjectTree } from "../core/projectData";
import { useSlotsVersion, viewFor } from "../frame/slots";
import "./home.css";

/** The project's board, which the board integration puts in the "home.board" place. */
function HomeBoard({ project }: { project: string }) {
  useSlotsVersion();
  const Board = viewFor("home.board");
  return Board ? <Board project={project} /> : null;
}

async function loadRecent() {
  try {
    const recent = await invoke<RecentProject[] | null>("projects_recent");
    setSlice("project", { recent: Array.isArray(recent) ? recent : [] });
  } catch {
    // The list stays as it was.
  }
}

/** Opens a project: "current" when it became this window's, "other" when another window took it, null on failure. */
export async function openProject(path: string): Promise<"current" | "other" | null> {
  setSlice("project", { opening: true, error: null });
  let where: "current" | "other" | null = null;
  try {
    const answer = await invoke<{ target?: string; project?: { path: string; hasGit: boolean } } | null>("project_open_window", { path });
    if (!answer || !answer.project) throw path;
    if (answer.target === "current") {
      applyProject({ path: answer.project.path, hasGit: !!answer.project.hasGit });
      where = "current";
    } else {
      where = "other";
    }
  } catch (err) {
    setSlice("project", { error: m("home.error.open", { message: errorText(err) }) });
  } finally {
    setSlice("project", { opening: false });
    void loadRecent();
  }
  return where;
}


/** Starts the base documents' conversation at once; the conversation shows its progress. */
function startInit() {
  openMode("conversar");
  void startSession("init");
}

/** Why init cannot start now (another exclusive command, no usable engine…), or null. */
function useInitReason(): string | null {
  return useAppState((s) => sessionStartBlocker(s, "init"));
}

/** Opens the conversation on an intent ("chat", "planning", "init"), in a fresh tab when the open one holds a session. */
function openIntent(intent: string) {
  if (!isFree(getState().session)) openFreeTab();
  setSlice("ui", { commandScreen: intent, modeFocus: intent });
  openMode("conversar");
}

/** The summary and log of the project's newest run, whichever start of the application ran it. */
function openLastRun(rows: readonly unknown[], newest: HistoryRun | null) {
  const row = rows.find((r) => newest && recordedRunOf(r)?.id === newest.id && recordedRunOf(r)?.startedAt === newest.startedAt);
  // The history's code comes with its view, after the first script the home is part of.
  if (row && typeof row === "object") return import("../core/runDetail").then((r) => r.openRunSummary(row as Record<string, unknown>));
  openMode("construir");
}

function openBuild(doc: string) {
  setSlice("ui", { runDoc: doc });
  openMode("construir");
}

const RUN_TONE: Record<string, "accent" | "success" | "neutral" | "danger" | "warning"> = {
  "home.runStatus.running": "accent",
  "home.runStatus.finished": "success",
  "home.runStatus.cancelado": "neutral",
  "home.runStatus.failed": "danger",
  "home.runStatus.notStarted": "warning",
};

function RunPill({ run }: { run: HistoryRun }) {
  const key = recentRunStatusKey(run);
  return <Badge tone={RUN_TONE[key] ?? "neutral"}>{m(key)}</Badge>;
}

function chipText(c: Chip): string {
  return "text" in c ? c.text : m(c.key, c.params);
}

export function HomeView() {
  const project = useAppState((s) => s.project.current);
  return project ? <ProjectHome path={project.path} hasGit={project.hasGit} /> : <Welcome />;
}

function Welcome() {
  const recent = useAppState((s) => s.project.recent);
  const opening = useAppState((s) => s.project.opening);
  const error = useAppState((s) => s.project.error);
  const [name, setName] = useState("");
  const [createFailed, setCreateFailed] = useState(false);
  const busy = opening ? m("home.welcome.opening") : null;
  useEffect(() => void loadRecent(), []);
  const { history } = useHistory(null);
  const runs = history?.runs ?? [];

  const openFolder = async (then?: () => void) => {
    const path = await pickFolder(m("home.open.dialog"));
    if (path && (await openProject(path)) === "current") then?.();
  };
  const newIdea = async () => {
    const n = name.trim();
    if (!n) return;
    const parent = await pickFolder(m("home.idea.dialog"));
    if (!parent) return;
    let path: string;
    try {
      const made = await invoke<unknown>("fs_create_dir", { root: parent, parent, name: n });
      path = typeof made === "string" ? made : `${parent.replace(/\/+$/, "")}/${n}`;
    } catch (err) {
      setSlice("project", { error: m("home.idea.createFailed", { message: errorText(err) }) });
      setCreateFailed(true);
      return;
    }
    const where = await openProject(path);
    if (where === "current") {
      await gitInit(path);
      openIntent("init");
    } else if (where === "other") {
      invoke("project_git_init", { path }).catch((err) => setSlice("project", { error: m("home.error.gitInit", { message: errorText(err) }) }));
    }
  };

  return (
    <div className="nv-home">
      <header className="nv-home-hero">
        <h1 className="nv-home-title">{m("home.welcome.title")}</h1>
        <p className="nv-home-intro">{m("home.welcome.intro")}</p>
      </header>
      {error && <div className="nv-home-error" role="alert" data-free-text="">{error}</div>}
      <div className="nv-home-cards">
        <div className="nv-card rounded-card nv-home-card">
          <h2 className="nv-home-cardtitle">{m("home.open.title")}</h2>
          <p className="nv-home-text">{m("home.open.text")}</p>
          <Button variant="primary" reason={busy} onClick={() => void openFolder()}>{m("home.open.button")}</Button>
        </div>
        <div className="nv-card rounded-card nv-home-card">
          <h2 className="nv-home-cardtitle">{m("home.trello.title")}</h2>
          <p className="nv-home-text">{m("home.trello.text")}</p>
          <Button reason={busy} onClick={() => void openFolder(() => setSlice("ui", { homeView: "board" }))}>{m("home.trello.button")}</Button>
        </div>
        {createFailed ? (
          <div className="nv-card rounded-card nv-home-card">
            <h2 className="nv-home-cardtitle">{m("home.empty.title")}</h2>
            <p className="nv-home-text">{m("home.empty.text")}</p>
            <Button reason={busy} onClick={() => void openFolder(() => openIntent("init"))}>{m("home.empty.button")}</Button>
          </div>
        ) : (
          <div className="nv-card rounded-card nv-home-card">
            <h2 className="nv-home-cardtitle">{m("home.idea.title")}</h2>
            <p className="nv-home-text">{m("home.idea.text")}</p>
            <label className="nv-home-field">
              <span className="nv-field-label">{m("home.idea.name")}</span>
              <input className="nv-input" value={name} placeholder={m("home.idea.placeholder")} onChange={(e) => setName(e.target.value)} />
            </label>
            <Button reason={busy ?? (name.trim() ? null : m("home.idea.nameMissing"))} onClick={newIdea}>{m("home.idea.button")}</Button>
          </div>
        )}
      </div>
      <section className="nv-home-section">
        <h2 className="nv-home-sectiontitle">{m("home.recent.title")}</h2>
        {recent.length === 0 ? <p className="nv-home-text">{m("home.recent.empty")}</p> : (
          <ul className="nv-home-recent">
            {recent.map((r) => {
              const nm = folderName(r.path);
              return (
                <li key={r.path} className="nv-card rounded-card nv-home-recentitem">
                  <button type="button" className="nv-home-recentopen" aria-label={m("home.recent.open", { name: nm })} onClick={() => void openProject(r.path)}>
                    <span className="nv-home-avatar" aria-hidden="true">{nm.slice(0, 1).toUpperCase()}</span>
                    <span className="grow min-w-0">
                      <span className="nv-home-recentname" data-free-text="">{nm}</span>
                      <span className="nv-home-recentpath font-mono" data-free-text="">{r.path}</span>
                    </span>
                    <RecentRun run={newestRunOf(runs, r.path)} />
                  </button>
                  <Button size="sm" variant="ghost" aria-label={m("home.recent.options", { name: nm })} title={m("home.recent.remove")}
                    onClick={() => invoke("projects_remove", { path: r.path }).then(() => {
                      setSlice("project", (p) => ({ recent: p.recent.filter((x) => x.path !== r.path) }));
                      void loadRecent();
                    }, () => {})}>{m("home.recent.remove")}</Button>
                </li>
              );
            })}
          </ul>
        )}
      </section>
      <Environment />
    </div>
  );
}

function RecentRun({ run }: { run: HistoryRun | null }) {
  if (!run) return <span className="text-12 text-3">{m("home.recent.noRun")}</span>;
  return (
    <span className="nv-home-recentrun">
      <span className="text-12 text-3" data-free-text="">{m("home.recent.stoppedAt", { where: runWhereOf(run.input) })}</span>
      <RunPill run={run} />
    </span>
  );
}

function EnvItem({ label, state, action, onAction }: { label: string; state: Readiness; action: string; onAction: () => void }) {
  return (
    <li className="nv-home-envitem">
      <span className={cx("nv-home-envdot", `is-${state}`)} aria-hidden="true" />
      <span className="grow">{label}</span>
      {state === "checking" && <span className="text-12 text-3">{m("home.env.checking")}</span>}
      {state === "pending" && (
        <>
          <Badge tone="warning">{m("home.env.pending")}</Badge>
          <Button size="sm" onClick={onAction}>{action}</Button>
        </>
      )}
    </li>
  );
}

function Environment() {
  const engines = useAppState((s) => s.engines);
  const notifications = useAppState((s) => s.notifications);
  return (
    <section className="nv-home-section" aria-label={m("home.env.title")}>
      <h2 className="nv-home-sectiontitle">{m("home.env.title")}</h2>
      <ul className="nv-card rounded-card nv-home-env">
        <EnvItem label={m("home.env.engine")} state={engineReadinessOf(engines)} action={m("home.env.connect")} onAction={() => openSettings("engines")} />
        <EnvItem label={m("home.env.notifications")} state={notificationsReadinessOf(notifications)} action={m("home.env.adjust")} onAction={() => openSettings("notifications")} />
      </ul>
    </section>
  );
}

function BaseStrip({ project }: { project: string }) {
  const steps = useAppState((s) => s.project.initSteps) as BaseStep[] | null;
  const technical = useAppState((s) => s.ui.technicalDetails);
  const initReason = useInitReason();
  const [dismissed, setDismissed] = useState<boolean | null>(null);
  const summary = baseSummaryOf(steps);
  const all = baseStepsOf(steps);
  const [open, setOpen] = useState<boolean | null>(null);
  const key = `home.baseDismissed:${project}`;
  useEffect(() => {
    let alive = true;
    prefGet<boolean>(key, false, (v): v is boolean => typeof v === "boolean").then((v) => alive && setDismissed(v));
    return () => {
      alive = false;
    };
  }, [key]);
  if (dismissed !== false) return null;
  const unfolded = open ?? (steps !== null && all.every((s) => s.status === "ausente"));
  const label = (id: string) => m(`home.base.${id}`);
  let line: string;
  if (summary.kind === "unknown") line = m("home.base.checking");
  else if (summary.kind === "ready") line = m("home.base.ready", { total: summary.total });
  else if (summary.kind === "missing") line = m("home.base.missing", { steps: summary.steps.map(label).join(", ") });
  else {
    const inputs = summary.inputs?.map((p) => { const n = staleInputName(p); return "key" in n ? m(n.key) : n.text; });
    line = inputs
      ? m("home.base.staleCause", { steps: summary.steps.map(label).join(", "), cause: m("home.base.changed", { inputs: inputs.join(", ") }) })
      : m("home.base.stale", { steps: summary.steps.map(label).join(", ") });
  }
  const warn = summary.kind === "missing" || summary.kind === "stale";
  const next = nextBaseStep(steps);
  return (
    <section className={cx("nv-card rounded-card nv-home-base", warn && "is-warn")} aria-label={m("home.base.title")}>
      <div className="nv-home-row">
        <div className="grow min-w-0">
          <div className="nv-smallcaps">{m("home.base.title")}</div>
          <div className="nv-home-baseline" data-free-text="">{line}</div>
        </div>
        {warn && <Button variant="primary" size="sm" reason={initReason} onClick={startInit}>{summary.kind === "stale" ? m("home.base.update") : m("home.base.next")}</Button>}
        <Button size="sm" variant="ghost" onClick={() => setOpen(!unfolded)}>{unfolded ? m("home.base.hideDetails") : m("home.base.details")}</Button>
        <Button size="sm" variant="ghost" title={m("home.base.dismissHint")} onClick={() => { setDismissed(true); void prefSet(key, true); }}>{m("home.base.dismiss")}</Button>
      </div>
      {unfolded && (
        <div className="nv-home-basepanel">
          <p className="nv-home-text">{m("home.base.panelIntro")}</p>
          <ol className="nv-home-steps">
            {all.map((s, i) => {
              const word = s.status === "presente" ? "presente" : s.status === "stale" ? "stale" : s.status === "ausente" ? "ausente" : "nostamp";
              const changed = word === "stale" && s.staleInputs.length
                ? s.staleInputs.map((p) => { const n = staleInputName(p); return "key" in n ? m(n.key) : n.text; }).join(", ")
                : null;
              return (
                <li key={s.id} className={cx("nv-home-step", next?.id === s.id && "is-next")}>
                  <span className="nv-home-stepnum">{i + 1}</span>
                  <span className="grow min-w-0">
                    <span className="nv-home-steptitle">{m("home.base.step", { n: i + 1, title: label(s.id) })}</span>
                    {technical && <span className="nv-home-recentpath font-mono" data-free-text="">{s.file}</span>}
                    {changed && <span className="nv-home-recentpath" data-free-text="">{m("home.base.changed", { inputs: changed })}</span>}
                  </span>
                  <Badge tone={word === "presente" || word === "nostamp" ? "success" : word === "stale" ? "warning" : "neutral"}>{m(`home.base.status.${word}`)}</Badge>
                  {word === "stale" && (
                    <Button size="sm" aria-label={m("home.base.updateOne", { title: label(s.id) })} reason={initReason} onClick={startInit}>{m("home.base.update")}</Button>
                  )}
                </li>
              );
            })}
          </ol>
          <p className="nv-home-text">{next ? m("home.base.nextTitle", { title: label(next.id) }) : m("home.base.complete")}</p>
          <div>
            <Button size="sm" variant={next ? "primary" : "secondary"} reason={initReason} onClick={startInit}>{next ? m("home.base.next") : m("home.base.redo")}</Button>
          </div>
        </div>
      )}
    </section>
  );
}

function ProjectHome({ path, hasGit }: { path: string; hasGit: boolean }) {
  useProjectData(path, hasGit);
  const runActive = useAppState((s) => s.run.active || s.run.starting);
  const activeInput = useAppState((s) => {
    const doc = (s.run.started as { options?: { doc?: unknown } } | null)?.options?.doc;
    return typeof doc === "string" ? doc : null;
  });
  const steps = useAppState((s) => s.project.initSteps) as BaseStep[] | null;
  const gitInitRunning = useAppState((s) => s.project.gitInitRunning);
  const initReason = useInitReason();
  const error = useAppState((s) => s.project.error);
  const branches = useAppState((s) => (hasGit ? (s.git.branches as BranchState | null) : null));
  const status = useAppState((s) => (hasGit ? (s.git.status as StatusLists | null) : null));
  const openQuestion = useAppState((s) => openQuestionOf(tabSessionsOf(s)));
  const tree = useProjectTree(path);
  const { history } = useHistory(path);
  const runs = (history?.runs ?? []).map(recordedRunOf).filter((r): r is HistoryRun => r !== null);
  const newest = newestRunOf(history?.runs ?? []);
  const features = featuresOf(tree);
  const statuses = (features ?? []).map((f) => ({ feature: f, status: featureStatusOf(f, runActive ? activeInput : null, runs) }));
  const planReady = statuses.find((f) => f.status === "planReady");
  const summary = baseSummaryOf(steps);
  const next = nextStepOf({
    openQuestion, runActive, lastRunStatus: newest?.status ?? null, planReadyDoc: planReady ? featureDoc(planReady.feature.name) : null,
    hasChanges: pendingChangesOf(status) > 0, baseStale: summary.kind === "stale", baseMissing: summary.kind === "missing",
  });
  const act = () => {
    if (next.kind === "needsYou") openMode("conversar");
    else if (next.kind === "failed") void openLastRun(history?.runs ?? [], newest);
    else if (next.kind === "running") openMode("construir");
    else if (next.kind === "planReady" && next.doc) openBuild(next.doc);
    else if (next.kind === "changes") openMode("revisar");
    else if (next.kind === "staleBase") startInit();
    else if (next.kind === "noBase") openIntent("init");
    else openIntent("planning");
  };
  const homeView = useAppState((s) => s.ui.homeView);
  const chips = projectChipsOf(branches, status, features?.length ?? 0);
  const [week, setWeek] = useState<"loading" | "failed" | "empty" | WeekSummary>("loading");
  useEffect(() => {
    let alive = true;
    setWeek("loading");
    invoke<unknown>("metrics_dataset", { query: { project: path, ...weekWindow(new Date()) } }).then(
      (d) => alive && setWeek(weekSummaryOf(d)),
      () => alive && setWeek("failed"),
    );
    return () => {
      alive = false;
    };
  }, [path]);
  const chipList = chips.length > 0 && (
    <ul className="nv-home-chips">
      {chips.map((c, i) => <li key={i} className="nv-home-chip font-mono" data-free-text="">{chipText(c)}</li>)}
    </ul>
  );
  if (homeView === "board") {
    return (
      <div className="nv-home nv-home-boardview">
        <header className="nv-home-projecthead nv-home-compact">
          <h1 className="nv-home-title" data-free-text="">{folderName(path)}</h1>
          <div className="grow min-w-0">{chipList}</div>
          <HomeViewSwitch value={homeView} />
          <Button onClick={() => openIntent("chat")}>{m("home.project.ask")}</Button>
          <Button variant="primary" onClick={() => openIntent("planning")}>{m("home.project.newFeature")}</Button>
        </header>
        {error && <div className="nv-home-error" role="alert" data-free-text="">{error}</div>}
        <HomeBoard project={path} />
      </div>
    );
  }
  return (
    <div className="nv-home">
      <header className="nv-home-projecthead">
        <div className="grow min-w-0">
          <div className="nv-smallcaps">{m("home.project.active")}</div>
          <h1 className="nv-home-title" data-free-text="">{folderName(path)}</h1>
          <div className="nv-home-recentpath font-mono" data-free-text="">{path}</div>
          {chipList}
        </div>
        <Button onClick={() => openIntent("chat")}>{m("home.project.ask")}</Button>
        <Button variant="primary" onClick={() => openIntent("planning")}>{m("home.project.newFeature")}</Button>
      </header>
      {error && <div className="nv-home-error" role="alert" data-free-text="">{error}</div>}
      {!hasGit && (
        <Callout tone="warning" title={m("home.noGit.title")}
          actions={<Button reason={gitInitRunning ? m("home.noGit.running") : null} onClick={() => void gitInit(path)}>{m("home.noGit.button")}</Button>}>
          {m("home.noGit.text", { path })}
        </Callout>
      )}
      <BaseStrip project={path} />
      <HomeViewSwitch value={homeView} />
      <section className="nv-card rounded-card nv-home-next" aria-label={m("home.next.title")}>
        <div className="nv-smallcaps">{m("home.next.title")}</div>
        <div className="nv-home-row">
          <p className="nv-home-nextphrase grow">{m(next.phraseKey)}</p>
          <Button variant="primary" reason={next.kind === "staleBase" ? initReason : null} onClick={act}>{m(next.actionKey)}</Button>
        </div>
      </section>
      <div className="nv-home-columns">
        <Features project={path} list={features === null ? null : statuses} />
        <section className="nv-card rounded-card nv-home-panel">
          <h2 className="nv-home-sectiontitle">{m("home.week.title")}</h2>
          <div className="text-12 text-3">{m("home.week.subtitle")}</div>
          {week === "loading" ? <p className="nv-home-text">{m("home.week.loading")}</p>
            : week === "failed" ? <p className="nv-home-text">{m("home.week.failed")}</p>
            : week === "empty" ? <p className="nv-home-text">{m("home.week.empty")}</p>
            : (
              <div className="nv-home-weekstats">
                <div><div className="nv-smallcaps">{m("home.week.phases")}</div><div className="nv-stat-value font-mono">{week.phases}</div></div>
                <div><div className="nv-smallcaps">{m("home.week.firstTry")}</div><div className="nv-stat-value font-mono">{week.firstTry === null ? "—" : percentText(week.firstTry)}</div></div>
                <div><div className="nv-smallcaps">{m("home.week.spent")}</div><div className="nv-stat-value font-mono" data-free-text="">{week.spent === null ? "—" : formatCost(week.spent)}</div></div>
              </div>
            )}
          <Button size="sm" variant="ghost" onClick={() => {
            setSlice("painel", (p) => ({ filters: { ...p.filters, period: "7d" } }));
            openPainel("overview");
          }}>{m("home.week.open")}</Button>
        </section>
      </div>
    </div>
  );
}

/** "Visão do Início": the list of the project's state, or its Trello board. */
function HomeViewSwitch({ value }: { value: "list" | "board" }) {
  return (
    <SegmentedControl
      flavour="radio"
      size="sm"
      className="nv-home-viewswitch"
      label={m("home.view.label")}
      value={value}
      items={[{ value: "list", label: m("home.view.list") }, { value: "board", label: m("home.view.board") }]}
      onChange={(v) => setSlice("ui", v === "list" ? { homeView: "list", homeBoardFullscreen: false } : { homeView: "board" })}
    />
  );
}

const FEATURE_CHIP: Record<FeatureStatus, { key: string; tone: "accent" | "success" | "purple" | "neutral" }> = {
  building: { key: "home.feature.building", tone: "accent" },
  done: { key: "home.feature.done", tone: "success" },
  planReady: { key: "home.feature.planReady", tone: "purple" },
  planning: { key: "home.feature.planning", tone: "neutral" },
};

function continueFeature(slug: string) {
  const tab = featureTabOf(tabSessionsOf(getState()), slug);
  if (tab) switchTab(tab);
  else if (openFreeTab()) setSlice("ui", { commandScreen: "planning" });
  openMode("conversar");
}

function Features({ project, list }: { project: string; list: { feature: { name: string; path: string; hasPhases: boolean }; status: FeatureStatus }[] | null }) {
  const technical = useAppState((s) => s.ui.technicalDetails);
  return (
    <section className="nv-card rounded-card nv-home-panel" aria-label={m("home.features.title")}>
      <h2 className="nv-home-sectiontitle">{m("home.features.title")}</h2>
      {list === null ? <p className="nv-home-text">{m("home.features.loading")}</p>
        : list.length === 0 ? (
          <>
            <p className="nv-home-text">{m("home.features.empty")}</p>
            <Button size="sm" onClick={() => openIntent("planning")}>{m("home.project.newFeature")}</Button>
          </>
        ) : (
          <ul className="nv-home-features" data-project={project}>
            {list.map(({ feature, status }) => (
              <li key={feature.name} className="nv-home-feature">
                <span className="grow min-w-0">
                  <span className="nv-home-featurename" data-free-text="">{feature.name}</span>
                  {technical && <span className="nv-home-recentpath font-mono" data-free-text="">{feature.path}</span>}
                </span>
                <Badge tone={FEATURE_CHIP[status].tone}>{m(FEATURE_CHIP[status].key)}</Badge>
                {status === "building" ? <Button size="sm" onClick={() => openMode("construir")}>{m("home.feature.follow")}</Button>
                  : status === "done" ? <Button size="sm" onClick={() => openMode("revisar")}>{m("home.feature.review")}</Button>
                  : status === "planReady" ? <Button size="sm" variant="primary" onClick={() => openBuild(featureDoc(feature.name))}>{m("home.feature.build")}</Button>
                  : <Button size="sm" onClick={() => continueFeature(feature.name)}>{m("home.feature.continue")}</Button>}
              </li>
            ))}
          </ul>
        )}
    </section>
  );
}

export { messageTextPlural };
