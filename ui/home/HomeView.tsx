// The mode "inicio": the welcome screen without a project, the project home with one.
import { useEffect, useState } from "react";
import { Badge, Button, Callout, cx } from "../frame/controls";
import { errorText, invoke, pickFolder, prefGet, prefSet } from "../frame/api";
import { messageText as m, messageTextPlural } from "../frame/i18n";
import { setSlice, useAppState, type RecentProject } from "../frame/store";
import { openMode } from "../frame/navigation";
import { baseStepsOf, baseSummaryOf, folderName, nextBaseStep, nextStepOf, staleInputName, type BaseStep } from "./home";
import "./home.css";

async function loadRecent() {
  try {
    const recent = await invoke<RecentProject[] | null>("projects_recent");
    setSlice("project", { recent: Array.isArray(recent) ? recent : [] });
  } catch {
    // The list stays as it was.
  }
}

export async function openProject(path: string): Promise<void> {
  setSlice("project", { opening: true, error: null });
  try {
    const answer = await invoke<{ target?: string; project?: { path: string; hasGit: boolean } } | null>("project_open_window", { path });
    if (!answer || !answer.project) throw path;
    if (answer.target === "current") setSlice("project", { current: { path: answer.project.path, hasGit: !!answer.project.hasGit } });
  } catch (err) {
    setSlice("project", { error: m("home.error.open", { message: errorText(err) }) });
  } finally {
    setSlice("project", { opening: false });
    void loadRecent();
  }
}

async function gitInit(path: string) {
  setSlice("project", { gitInitRunning: true, error: null });
  try {
    const info = await invoke<{ path: string; hasGit: boolean } | null>("project_git_init", { path });
    setSlice("project", { current: info ?? { path, hasGit: true } });
  } catch (err) {
    setSlice("project", { error: m("home.error.gitInit", { message: errorText(err) }) });
  } finally {
    setSlice("project", { gitInitRunning: false });
  }
}

function startInit(project: string) {
  invoke("core_request", { payload: { type: "init.start", project } }).catch(() => {});
  openMode("conversar");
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

  const openFolder = async () => {
    const path = await pickFolder(m("home.open.dialog"));
    if (path) await openProject(path);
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
    await openProject(path);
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
          <Button variant="primary" reason={busy} onClick={openFolder}>{m("home.open.button")}</Button>
        </div>
        <div className="nv-card rounded-card nv-home-card">
          <h2 className="nv-home-cardtitle">{m("home.trello.title")}</h2>
          <p className="nv-home-text">{m("home.trello.text")}</p>
          <Button reason={busy} onClick={openFolder}>{m("home.trello.button")}</Button>
        </div>
        {createFailed ? (
          <div className="nv-card rounded-card nv-home-card">
            <h2 className="nv-home-cardtitle">{m("home.empty.title")}</h2>
            <p className="nv-home-text">{m("home.empty.text")}</p>
            <Button reason={busy} onClick={openFolder}>{m("home.empty.button")}</Button>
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
                    <span className="text-12 text-3">{m("home.recent.noRun")}</span>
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
    </div>
  );
}

function BaseStrip({ project }: { project: string }) {
  const steps = useAppState((s) => s.project.initSteps) as BaseStep[] | null;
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
        {warn && <Button variant="primary" size="sm" onClick={() => startInit(project)}>{summary.kind === "stale" ? m("home.base.update") : m("home.base.next")}</Button>}
        <Button size="sm" variant="ghost" onClick={() => setOpen(!unfolded)}>{unfolded ? m("home.base.hideDetails") : m("home.base.details")}</Button>
        <Button size="sm" variant="ghost" title={m("home.base.dismissHint")} onClick={() => { setDismissed(true); void prefSet(key, true); }}>{m("home.base.dismiss")}</Button>
      </div>
      {unfolded && (
        <div className="nv-home-basepanel">
          <p className="nv-home-text">{m("home.base.panelIntro")}</p>
          <ol className="nv-home-steps">
            {all.map((s, i) => {
              const word = s.status === "presente" ? "presente" : s.status === "stale" ? "stale" : s.status === "ausente" ? "ausente" : "nostamp";
              return (
                <li key={s.id} className={cx("nv-home-step", next?.id === s.id && "is-next")}>
                  <span className="nv-home-stepnum">{i + 1}</span>
                  <span className="grow">{m("home.base.step", { n: i + 1, title: label(s.id) })}</span>
                  <Badge tone={word === "presente" || word === "nostamp" ? "success" : word === "stale" ? "warning" : "neutral"}>{m(`home.base.status.${word}`)}</Badge>
                </li>
              );
            })}
          </ol>
          <p className="nv-home-text">{next ? m("home.base.nextTitle", { title: label(next.id) }) : m("home.base.complete")}</p>
        </div>
      )}
    </section>
  );
}

function ProjectHome({ path, hasGit }: { path: string; hasGit: boolean }) {
  const runActive = useAppState((s) => s.run.active || s.run.starting);
  const lastStatus = useAppState((s) => (s.run.finished as { status?: string } | null)?.status ?? null);
  const steps = useAppState((s) => s.project.initSteps) as BaseStep[] | null;
  const gitInitRunning = useAppState((s) => s.project.gitInitRunning);
  const error = useAppState((s) => s.project.error);
  const summary = baseSummaryOf(steps);
  const next = nextStepOf({
    openQuestion: false, runActive, lastRunStatus: lastStatus, planReadyDoc: null, hasChanges: false,
    baseStale: summary.kind === "stale", baseMissing: summary.kind === "missing",
  });
  const act = () => {
    if (next.kind === "running" || next.kind === "failed") openMode("construir");
    else if (next.kind === "changes") openMode("revisar");
    else if (next.kind === "staleBase") startInit(path);
    else openMode("conversar");
  };
  const [week, setWeek] = useState<"loading" | "failed" | "empty" | { phases: number; firstTry: number; spent: number | null }>("loading");
  useEffect(() => {
    let alive = true;
    invoke<Record<string, unknown>>("metrics_dataset", { project: path, period: "7d" }).then(
      (d) => {
        if (!alive) return;
        const phases = Number(d?.phasesBuilt ?? d?.phases ?? 0);
        if (!d || !phases) setWeek("empty");
        else setWeek({ phases, firstTry: Number(d.firstTry ?? 0), spent: typeof d.spent === "number" ? d.spent : null });
      },
      () => alive && setWeek("failed"),
    );
    return () => {
      alive = false;
    };
  }, [path]);
  return (
    <div className="nv-home">
      <header className="nv-home-projecthead">
        <div className="grow min-w-0">
          <div className="nv-smallcaps">{m("home.project.active")}</div>
          <h1 className="nv-home-title" data-free-text="">{folderName(path)}</h1>
          <div className="nv-home-recentpath font-mono" data-free-text="">{path}</div>
        </div>
        <Button onClick={() => openMode("conversar")}>{m("home.project.ask")}</Button>
        <Button variant="primary" onClick={() => openMode("conversar")}>{m("home.project.newFeature")}</Button>
      </header>
      {error && <div className="nv-home-error" role="alert" data-free-text="">{error}</div>}
      {!hasGit && (
        <Callout tone="warning" title={m("home.noGit.title")}
          actions={<Button reason={gitInitRunning ? m("home.noGit.running") : null} onClick={() => void gitInit(path)}>{m("home.noGit.button")}</Button>}>
          {m("home.noGit.text", { path })}
        </Callout>
      )}
      <BaseStrip project={path} />
      <section className="nv-card rounded-card nv-home-next" aria-label={m("home.next.title")}>
        <div className="nv-smallcaps">{m("home.next.title")}</div>
        <div className="nv-home-row">
          <p className="nv-home-nextphrase grow">{m(next.phraseKey)}</p>
          <Button variant="primary" onClick={act}>{m(next.actionKey)}</Button>
        </div>
      </section>
      <div className="nv-home-columns">
        <section className="nv-card rounded-card nv-home-panel">
          <h2 className="nv-home-sectiontitle">{m("home.features.title")}</h2>
          <p className="nv-home-text">{m("home.features.empty")}</p>
          <Button size="sm" onClick={() => openMode("conversar")}>{m("home.project.newFeature")}</Button>
        </section>
        <section className="nv-card rounded-card nv-home-panel">
          <h2 className="nv-home-sectiontitle">{m("home.week.title")}</h2>
          <div className="text-12 text-3">{m("home.week.subtitle")}</div>
          {week === "loading" ? <p className="nv-home-text">{m("home.week.loading")}</p>
            : week === "failed" ? <p className="nv-home-text">{m("home.week.failed")}</p>
            : week === "empty" ? <p className="nv-home-text">{m("home.week.empty")}</p>
            : (
              <div className="nv-home-weekstats">
                <div><div className="nv-smallcaps">{m("home.week.phases")}</div><div className="nv-stat-value font-mono">{week.phases}</div></div>
                <div><div className="nv-smallcaps">{m("home.week.firstTry")}</div><div className="nv-stat-value font-mono">{week.firstTry}</div></div>
                <div><div className="nv-smallcaps">{m("home.week.spent")}</div><div className="nv-stat-value font-mono" data-free-text="">{week.spent === null ? "—" : `US$ ${week.spent.toFixed(2)}`}</div></div>
              </div>
            )}
        </section>
      </div>
    </div>
  );
}

export { messageTextPlural };
