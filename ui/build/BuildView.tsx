// The mode "construir": the form with its summary aside, the live run, and the summary of
// a finished run.
import { useEffect, useMemo, useRef, useState } from "react";
import { Badge, Button, Callout, Dialog, Switch, cx } from "../frame/controls";
import { copyText, invoke } from "../frame/api";
import { formatCost } from "../frame/formats";
import { messageText as m, messageTextPlural } from "../frame/i18n";
import { getState, setSlice, useAppState } from "../frame/store";
import { useEngineModels as registerEngineModels } from "../core/engines";
import { ModelSelect } from "../core/ModelSelect";
import { samePhasesDoc, staleInputName } from "../core/projectHome";
import { TargetsDialog, usePhaseTargets } from "./TargetsDialog";
import { executionsOf } from "../core/executions";
import { useHistory } from "../core/history";
import { runProgressSamples, useRunProgress } from "../core/runProgress";
import { openMode, openSettings } from "../frame/navigation";
import {
  DEFAULT_PHASES_DOC, ENGINE_CARD_ORDER, ENGINE_EFFORTS, ENGINE_PROGRAM, PROFILES, applyProfile, developerCommandLine, docRelativeTo,
  runOptionsFromForm, uncommittedFiles, type Engine, type ProfileId, type Verify,
} from "../core/runOptions";
import {
  askForHelp, availabilityLoadedFor, showExecution, cancelReasonKey, cancelRun, closeSummary, dropMissingModel, loadWorktreeAvailability, worktreeAvailability, currentForm, engineStateOf, missingDefaultEngine, modelsOf, pickEngine, reasonText, resolvedForm, resumeFrom,
  startReason, startRun, updateForm, type RunSlice,
} from "../core/runController";
import {
  STATUS_TEXT_KEY, canResume, commitSeconds, durationText, elapsedClock, failedPhaseOf, helpRequestText, isRunCommit, panelFactsOf, resumePhaseOf,
  retryPhaseOf, runInputOf, runNameOf, runTimes, runViewOf, statusPillKey, type RunView,
} from "../core/runState";
import { LogView, PhaseBar, PhaseList } from "./RunParts";
import { PastRunPanel } from "./RunPanel";
import { activityList } from "../core/runActivity";
import { estimateRun, forecastMinutes, minutesText, costText, type Estimate, type EstimateSample } from "../core/runEstimate";
import { parsePhasesDocument, phasesFrom, type DocPhase } from "../core/phasesDocument";
import "./build.css";

function useRun(): RunSlice {
  return useAppState((s) => s.run) as unknown as RunSlice;
}

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now() / 1000);
  useEffect(() => {
    if (!active) return;
    const id = setInterval(() => setNow(Date.now() / 1000), 1000);
    return () => clearInterval(id);
  }, [active]);
  return now;
}

const finiteOr = (v: unknown, d: number): number => (typeof v === "number" && Number.isFinite(v) ? v : d);

/** Estimate samples of the project, from the shared history and run-progress caches (none until both are read). */
function useSamples(project: string | null): EstimateSample[] {
  const { history } = useHistory(project);
  const progress = useRunProgress(project);
  return useMemo(
    () =>
      (history && project && progress.status === "ready" ? runProgressSamples(project, history) : []).map((x) => ({
        runId: String(x.runId ?? ""),
        status: String(x.status ?? ""),
        startedAt: finiteOr(x.startedAt, 0),
        endedAt: typeof x.endedAt === "number" && Number.isFinite(x.endedAt) ? x.endedAt : null,
        costUsd: finiteOr(x.costUsd, 0),
        donePhases: x.donePhases,
      })),
    [history, project, progress.status, progress.dataset],
  );
}

/** The phases of the chosen document, or null while unread or unreadable. */
function useDocPhases(project: string | null, doc: string): DocPhase[] | null {
  const [phases, setPhases] = useState<DocPhase[] | null>(null);
  useEffect(() => {
    if (!project) return;
    let alive = true;
    const path = doc.startsWith("/") ? doc : `${project}/${doc}`;
    invoke<{ text?: unknown; content?: unknown; mtime?: unknown } | string>("file_read", { path }).then(
      (r) => {
        const text = typeof r === "string" ? r : typeof r?.text === "string" ? r.text : typeof r?.content === "string" ? r.content : null;
        if (alive) setPhases(text === null ? null : parsePhasesDocument(text));
      },
      () => alive && setPhases(null),
    );
    return () => {
      alive = false;
    };
  }, [project, doc]);
  return phases;
}

export function BuildView() {
  const project = useAppState((s) => s.project.current);
  const run = useRun();
  const summaryClosed = useAppState((s) => s.ui.buildSummaryClosed);
  const pastRun = useAppState((s) => s.ui.historicalRun);
  if (!project) return null;
  if (run.starting || run.active) return <LiveView run={run} project={project.path} />;
  if (pastRun) return <PastRunPanel project={project.path} />;
  if (run.finished && summaryClosed !== (run.finished.run ?? "")) return <SummaryView run={run} project={project.path} />;
  return <BuildForm project={project.path} />;
}

/** The engine's status in the simple words of the engine settings. */
function engineWordKey(engine: Engine): string {
  const checking = getState().engines.checking;
  const st = engineStateOf(engine);
  if (!st || !st.installed) return checking ? "build.engine.word.checking" : "build.engine.word.missing";
  if (!st.loggedIn) return "build.engine.word.login";
  const auth = (getState().engines.items as { name?: string; auth?: string }[]).find((x) => x && x.name === ENGINE_PROGRAM[engine])?.auth;
  if (auth === "conectado") return "build.engine.word.ready";
  return checking ? "build.engine.word.checking" : "build.engine.word.unknown";
}

function openPlanning() {
  setSlice("ui", { commandScreen: "planning", modeFocus: "planning" });
  openMode("conversar");
}

/** The project plan is remade by the init command, started from the conversation panel. */
function updatePlanFirst() {
  setSlice("ui", { commandScreen: "init", modeFocus: "init" });
  openMode("conversar");
}

/** "Modelo": the engines' own model control, locked while the run works. */
function ModelField({ engine, value, running, onChoose }: { engine: Engine; value: string | null; running: boolean; onChoose: (model: string | null) => void }) {
  const label = m("build.model");
  return (
    <div className="nv-build-field" role="group" aria-label={label}>
      <span className="nv-field-label">{label}</span>
      <ModelSelect engine={engine} label={label} value={value} onPick={onChoose} lockReason={running ? m("build.model.busy") : null} />
      {running && <span className="nv-field-hint">{m("build.model.busy")}</span>}
    </div>
  );
}

function BuildForm({ project }: { project: string }) {
  useAppState((s) => s.run.form);
  useAppState((s) => s.engines);
  useAppState((s) => s.models);
  const run = useRun();
  const testCmdDetected = useAppState((s) => s.project.testCmd);
  const stackRule = useAppState((s) => s.project.stackRule) as string | null;
  useAppState((s) => s.ui.runDoc);
  const form = currentForm();
  const resolved = resolvedForm();
  const options = runOptionsFromForm(resolved);
  const command = developerCommandLine(options);
  const reason = reasonText(startReason(), m);
  const running = run.starting || run.active;
  const [advanced, setAdvanced] = useState(false);
  const [copied, setCopied] = useState(false);
  const samples = useSamples(project);
  const docPhases = useDocPhases(project, options.doc);
  const estimate: Estimate | null = docPhases ? estimateRun(samples, phasesFrom(docPhases, form.from)) : null;
  const usesDetected = form.testCmd === null && !!testCmdDetected;
  const stackAsked = useRef(false);
  const [choosing, setChoosing] = useState(false);
  const targets = usePhaseTargets(project, 0);
  const inWorktree = useAppState((s) => s.ui.runInWorktree);
  useAppState((s) => s.worktrees.availability);
  const availability = worktreeAvailability();
  const initSteps = useAppState((s) => s.project.initSteps) as { id?: string; status?: string; staleInputs?: string[] }[] | null;
  const planStep = Array.isArray(initSteps) ? initSteps.find((x) => x && x.id === "project-phases") : undefined;
  const docShown = docRelativeTo(project, form.doc ?? resolved.doc);
  const missingEngine = missingDefaultEngine();
  // a run in the main tree commits what the user left uncommitted with its first phase
  const gitStatus = useAppState((s) => s.git.status);
  const dirty = uncommittedFiles(gitStatus);
  const staleInputs = planStep?.status === "stale" && samePhasesDoc(docShown, DEFAULT_PHASES_DOC) ? planStep.staleInputs ?? [] : null;

  useEffect(() => {
    if (!availabilityLoadedFor(project)) void loadWorktreeAvailability(project);
  }, [project]);
  useEffect(() => {
    if (inWorktree && availability && !availability.available) setSlice("ui", { runInWorktree: false });
  }, [inWorktree, availability]);
  useEffect(() => registerEngineModels(form.engine), [form.engine]);
  // a chosen model that left the engine's loaded list falls back to the engine's default
  useEffect(() => dropMissingModel(), [form.model, form.engine, resolved.model]);

  useEffect(() => {
    if (stackRule === null && !stackAsked.current) {
      stackAsked.current = true;
      invoke("core_request", { payload: { type: "project.stack", project } }).catch(() => {});
    }
  }, [project, stackRule]);

  const efforts = ENGINE_EFFORTS[form.engine];
  const noEnter = (e: React.KeyboardEvent) => e.key === "Enter" && e.preventDefault();

  return (
    <div className="nv-build">
      <div className="nv-build-main">
        <header className="nv-build-head">
          <div className="nv-smallcaps">{m("build.formTitle")}</div>
          <h1 className="nv-build-title">{m("build.heading")}</h1>
          <p className="nv-build-intro">{m("build.intro")}</p>
        </header>

        {targets !== null && targets.length === 0 && (
          <Callout tone="info" actions={<Button onClick={openPlanning}>{m("build.noDoc.plan")}</Button>}>
            {m("build.noDoc")}
          </Callout>
        )}

        <section className="nv-build-section">
          <label className="nv-field-label" htmlFor="nv-build-doc">{m("build.doc")}</label>
          <div className="nv-build-row">
            <input id="nv-build-doc" className="nv-input font-mono grow" value={docShown}
              onKeyDown={noEnter} onChange={(e) => updateForm({ doc: e.target.value })} disabled={running} />
            <Button onClick={() => setChoosing(true)}>{m("build.doc.change")}</Button>
          </div>
          {staleInputs !== null && (
            <Callout tone="warning" title={m("build.stale.title")}
              actions={<Button onClick={updatePlanFirst}>{m("build.stale.update")}</Button>}>
              {staleInputs.length > 0
                ? m("build.stale.inputs", { inputs: staleInputs.map((x) => { const n = staleInputName(x); return "key" in n ? m(n.key) : n.text; }).join(", ") })
                : m("build.stale.none")}
            </Callout>
          )}
          {choosing && (
            <TargetsDialog project={project} running={running} onClose={() => setChoosing(false)}
              onChoose={(doc) => { updateForm({ doc: docRelativeTo(project, doc) }); setChoosing(false); }} />
          )}
        </section>

        <section className="nv-build-section">
          <div className="nv-field-label" id="nv-build-profile">{m("build.profile")}</div>
          <div className="nv-build-profiles" role="radiogroup" aria-labelledby="nv-build-profile">
            {PROFILES.map((p, i) => {
              const on = form.profile === p.id;
              return (
                <button key={p.id} type="button" role="radio" aria-checked={on} tabIndex={on || (!form.profile && i === 0) ? 0 : -1}
                  className={cx("nv-build-profile", on && "is-on")} disabled={running}
                  onClick={() => updateForm((f) => applyProfile(f, p.id, modelsOf(f.engine)))}
                  onKeyDown={(e) => {
                    const d = e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 0;
                    if (!d) return;
                    e.preventDefault();
                    const next = PROFILES[(i + d + PROFILES.length) % PROFILES.length].id as ProfileId;
                    updateForm((f) => applyProfile(f, next, modelsOf(f.engine)));
                  }}>
                  <span className="nv-build-profile-label">{m(p.labelKey)}</span>
                  <span className="nv-build-profile-hint">{m(p.hintKey)}</span>
                </button>
              );
            })}
          </div>
        </section>

        <section className="nv-build-section">
          <button type="button" className="nv-build-fold" aria-expanded={advanced} onClick={() => setAdvanced(!advanced)}>
            <span aria-hidden="true">{advanced ? "▾" : "▸"}</span> {m("build.advanced")}
          </button>
          {advanced && (
            <div className="nv-build-advanced">
              <div className="nv-smallcaps">{m("build.group.assistant")}</div>
              <div className="nv-build-engines">
                {ENGINE_CARD_ORDER.map((e) => {
                  const word = engineWordKey(e);
                  const missing = engineStateOf(e)?.installed === false;
                  return (
                    <div key={e} className={cx("nv-build-engine", form.engine === e && "is-on")}>
                      <button type="button" className="nv-build-engine-pick" aria-pressed={form.engine === e}
                        disabled={running} onClick={() => pickEngine(e as Engine)}>
                        <span className="nv-build-engine-name">{m(`build.engine.${e}`)}</span>
                        <span className={cx("text-12", word === "build.engine.word.ready" ? "nv-build-ok" : "text-3")}>{m(word)}</span>
                      </button>
                      {missing && <Button size="sm" variant="ghost" onClick={() => openSettings("engines")}>{m("build.engine.install")}</Button>}
                    </div>
                  );
                })}
              </div>
              <div className="nv-build-grid">
                <ModelField engine={form.engine} value={resolved.model} running={running}
                  onChoose={(model) => updateForm({ model, profile: null })} />
                <label className="nv-build-field">
                  <span className="nv-field-label">{m("build.effort")}</span>
                  <select className="nv-input" value={form.effort} disabled={running || efforts.length === 0}
                    title={efforts.length === 0 ? m("build.effort.none") : undefined}
                    onChange={(e) => updateForm({ effort: e.target.value, profile: null })}>
                    <option value="">{m("build.effort.default")}</option>
                    {efforts.map((x) => <option key={x} value={x}>{m(`build.effort.${x}`)}</option>)}
                  </select>
                </label>
              </div>
              <div className="nv-smallcaps">{m("build.group.execution")}</div>
              <div className="nv-build-grid">
                <label className="nv-build-field">
                  <span className="nv-field-label">{m("build.maxCycles")}</span>
                  <input className="nv-input" type="number" min={1} value={form.maxCycles} onKeyDown={noEnter}
                    onChange={(e) => updateForm({ maxCycles: e.target.value, profile: null })} />
                </label>
                <label className="nv-build-field">
                  <span className="nv-field-label">{m("build.from")}</span>
                  <input className="nv-input" inputMode="numeric" placeholder={m("build.from.placeholder")} value={form.from}
                    onKeyDown={noEnter} onChange={(e) => updateForm({ from: e.target.value })} />
                </label>
                <label className="nv-build-field">
                  <span className="nv-field-label">{m("build.verify")}</span>
                  <select className="nv-input" value={form.verify} onChange={(e) => updateForm({ verify: e.target.value as Verify, profile: null })}>
                    {(["always", "auto", "off"] as const).map((v) => <option key={v} value={v}>{m(`build.verify.${v}`)}</option>)}
                  </select>
                </label>
                <label className="nv-build-field nv-build-wide">
                  <span className="nv-field-label">{m("build.testCmd")}</span>
                  <input className={cx("nv-input font-mono", resolved.testCmd.trim() === "" && "is-marked")} value={form.testCmd ?? testCmdDetected ?? ""}
                    onKeyDown={noEnter} onChange={(e) => updateForm({ testCmd: e.target.value })} />
                  {usesDetected && stackRule && stackRule !== "none" && (
                    <span className="nv-field-hint">{m("build.testCmd.detected", { rule: stackRule })}</span>
                  )}
                </label>
              </div>
              <Switch checked={form.keepGoing} onChange={(v) => updateForm({ keepGoing: v })} label={m("build.keepGoing")} hint={m("build.keepGoing.flag")} />
              <label className="nv-build-check">
                <input type="checkbox" checked={inWorktree} disabled={!availability || !availability.available}
                  onChange={(e) => setSlice("ui", { runInWorktree: e.target.checked })} />
                <span>{m("build.worktree")}</span>
              </label>
              {availability && !availability.available && availability.reason && (
                <span className="nv-field-hint" data-free-text="">{availability.reason}</span>
              )}
            </div>
          )}
        </section>

        <section className="nv-build-section">
          <div className="nv-build-row nv-build-cmdhead">
            <span className="nv-field-label">{m("build.command")}</span>
            <Button size="sm" variant="ghost" onClick={() => copyText(command.commandLine).then((ok) => {
              if (!ok) return;
              setCopied(true);
              setTimeout(() => setCopied(false), 2000);
            })}>{copied ? m("build.command.copied") : m("build.command.copy")}</Button>
          </div>
          <pre className="nv-build-cmd font-mono" data-testid="build-command" data-free-text="">{"$ " + command.commandLine}</pre>
        </section>
      </div>

      <aside className="nv-build-aside" aria-label={m("build.aside")}>
        <div className="nv-card rounded-card nv-build-asidecard">
          <h2 className="nv-section-title">{m("build.aside")}</h2>
          <div className="nv-build-chips">
            <Badge tone="accent-soft">{m("build.chip.engine", { engine: ENGINE_PROGRAM[form.engine] })}</Badge>
            {resolved.testCmd.trim() === "" ? <Badge>{m("build.chip.testsNone")}</Badge> : (
              <span className="nv-build-chipgroup"><span data-free-text=""><Badge mono>{m("build.chip.tests", { cmd: resolved.testCmd })}</Badge></span>
                {usesDetected && <Badge tone="success">{m("build.chip.detected")}</Badge>}</span>
            )}
            <Badge>{m(inWorktree ? "build.chip.worktreeOn" : "build.chip.worktreeOff")}</Badge>
          </div>
          {missingEngine && (
            <p className="nv-build-note" data-testid="build-engine-fallback">
              {m("build.engine.fallback", { missing: ENGINE_PROGRAM[missingEngine], engine: ENGINE_PROGRAM[form.engine] })}
            </p>
          )}
          {!inWorktree && dirty > 0 && (
            <div className="nv-build-dirty" data-testid="build-dirty">
              <p className="nv-build-warn">{messageTextPlural("build.dirty", dirty)}</p>
              {availability?.available && (
                <button type="button" className="nv-link" onClick={() => setSlice("ui", { runInWorktree: true })}>{m("build.dirty.useCopy")}</button>
              )}
            </div>
          )}
          {resolved.testCmd.trim() === "" && <p className="nv-build-warn">{m("build.noTests")}</p>}
          <Callout tone="autonomous" title={m("build.autonomous")} details={
            <>
              <p>{m("build.autonomous.flags")}</p>
              <p>{m("build.autonomous.commits")}</p>
              <p>{m("build.autonomous.dir", { path: project })}</p>
            </>
          }>
            <p>{m("build.autonomous.text")}</p>
            <p className="nv-build-protect">{m("build.autonomous.protects")}</p>
            <ul className="nv-build-list">
              <li>{m("build.autonomous.saved")}</li>
              <li>{m("build.autonomous.stop")}</li>
            </ul>
          </Callout>
          {run.blocked && (
            <div className="nv-build-refused" role="alert">{m("build.refused", { reason: String(run.blocked.reason ?? "") })}</div>
          )}
          {estimate && docPhases && (
            <div className="nv-build-estimate">
              <div className="nv-smallcaps">{m("build.estimate", { phases: phasesFrom(docPhases, form.from) })}</div>
              <div className="nv-build-estimate-values font-mono">
                <span>{minutesText(estimate.minutes.low, estimate.minutes.high)}</span>
                {estimate.cost && <span>{costText(estimate.cost.low, estimate.cost.high)}</span>}
              </div>
            </div>
          )}
          <Button variant="primary" className="nv-build-start" reason={reason} onClick={() => void startRun()} data-testid="build-start">
            {m("build.start")}
          </Button>
          {reason && <p className="nv-build-reason" data-free-text="">{reason}</p>}
        </div>
      </aside>
    </div>
  );
}

function StopButton() {
  useRun();
  const [asking, setAsking] = useState(false);
  const reasonKey = cancelReasonKey();
  return (
    <>
      <Button variant="danger-outline" reason={reasonKey ? m(reasonKey) : null} onClick={() => setAsking(true)}>{m("build.live.stop")}</Button>
      {asking && (
        <Dialog title={m("build.cancel.title")} onClose={() => setAsking(false)} footer={
          <>
            <Button onClick={() => setAsking(false)}>{m("build.cancel.back")}</Button>
            <Button variant="danger-outline" onClick={() => { setAsking(false); void cancelRun(); }}>{m("build.cancel.confirm")}</Button>
          </>
        }>
          <p>{m("build.cancel.text")}</p>
        </Dialog>
      )}
    </>
  );
}

function LiveView({ run, project }: { run: RunSlice; project: string }) {
  const view = runViewOf(run);
  const now = useNow(true);
  const { start } = runTimes(run);
  const samples = useSamples(project);
  const est = estimateRun(samples, Math.max(1, view.total));
  const remaining = view.total - view.done;
  const activity = activityList(run.log.map((l) => String(l.line ?? ""))).slice(-6);
  const [showLog, setShowLog] = useState(false);
  const [logPhase, setLogPhase] = useState<number | null>(null);
  const technical = useAppState((s) => s.ui.technicalDetails);
  const name = runNameOf(runInputOf(run));
  const facts = panelFactsOf(run);
  const currentModel = view.phases.find((p) => p.num === view.currentPhase)?.model || facts.model;
  return (
    <div className="nv-build nv-build-live">
      <div className="nv-build-main">
        <WorktreeBar />
        <div className="nv-card rounded-card nv-build-livecard">
          <div className="nv-build-row">
            <div className="grow min-w-0">
              <div className="nv-smallcaps">{m("build.live.title")}</div>
              {technical && <div className="font-mono text-12 text-3" data-free-text="">{[facts.runId, currentModel].filter(Boolean).join(" · ")}</div>}
              <div className="nv-build-name" data-free-text="">{name}</div>
            </div>
            <Badge tone="accent-soft">{m(statusPillKey(view.status))}</Badge>
          </div>
          <div className="nv-build-stats">
            <div><div className="nv-smallcaps">{m("build.live.time")}</div><div className="nv-build-stat font-mono" data-free-text="">{start === null ? m("build.dash") : elapsedClock(now - start)}</div></div>
            <div><div className="nv-smallcaps">{m("build.live.cost")}</div><div className="nv-build-stat font-mono" data-free-text="">{formatCost(view.cost)}</div></div>
            {est && remaining > 0 && (
              <div><div className="nv-smallcaps">{m("build.live.forecast")}</div><div className="nv-build-stat">{m("build.live.forecastValue", { value: minutesText(forecastMinutes(est, remaining)) })}</div></div>
            )}
            <div className="grow" />
            <StopButton />
          </div>
          <PhaseBar view={view} />
          <div className="text-12 text-3">{m("build.live.progress", { done: view.done, total: view.total })}</div>
          {view.waiting && <Callout tone="warning" title={m("build.live.waiting")}><span data-free-text="">{view.activity}</span></Callout>}
        </div>
        <p className="nv-build-note">{m("build.live.note")}</p>
        {showLog ? (
          <LogView log={run.log} phases={view.phases} phase={logPhase} onBack={() => setShowLog(false)} />
        ) : (
          <PhaseList view={view} log={run.log} runId={facts.runId} onOpenLog={(n) => { setLogPhase(n); setShowLog(true); }} />
        )}
      </div>
      <aside className="nv-build-aside">
        <div className="nv-card rounded-card nv-build-asidecard">
          <div className="nv-build-row"><h2 className="nv-section-title grow">{m("build.live.activity")}</h2>
            <Button size="sm" variant="ghost" onClick={() => { setLogPhase(null); setShowLog(!showLog); }}>{m("build.live.techLog")}</Button></div>
          {activity.length === 0 ? <p className="text-12 text-3">{m("build.live.activityEmpty")}</p> : (
            <ol className="nv-build-activity" data-testid="build-activity">
              {activity.map((a, i) => <li key={i} className={cx(i === activity.length - 1 && "is-newest")} data-free-text="">{a}</li>)}
            </ol>
          )}
        </div>
      </aside>
    </div>
  );
}

/** Distinct files changed by the run's own commits; null while counting, "fail" when git could not tell. */
function useChangedFiles(project: string, start: number | null, finished: boolean): number | null | "fail" {
  const [count, setCount] = useState<number | null | "fail">(null);
  useEffect(() => {
    if (!finished) return;
    let alive = true;
    (async () => {
      try {
        const log = await invoke<unknown>("git_log", { root: project, limit: 100 });
        const commits = Array.isArray(log) ? log : Array.isArray((log as { commits?: unknown[] })?.commits) ? (log as { commits: unknown[] }).commits : null;
        if (!commits) throw new Error("git_log");
        const paths = new Set<string>();
        for (const c of commits as Record<string, unknown>[]) {
          const subject = String(c.subject ?? c.message ?? "");
          const time = commitSeconds(c.date);
          if (!isRunCommit(subject, time, start)) continue;
          const files = await invoke<unknown>("git_commit_files", { root: project, hash: c.hash });
          for (const f of Array.isArray(files) ? files : []) paths.add(typeof f === "string" ? f : String((f as { path?: unknown }).path ?? ""));
        }
        if (alive) setCount(paths.size);
      } catch {
        if (alive) setCount("fail");
      }
    })();
    return () => {
      alive = false;
    };
  }, [project, start, finished]);
  return count;
}

/** The run shown is a separate copy's: say so, with the way back to the main tree. */
function WorktreeBar() {
  const executions = useAppState((s) => s.executions);
  const shown = executionsOf(executions).displayedRun;
  if (!shown) return null;
  const branch = executionsOf(executions).entries[shown]?.branch;
  return (
    <div className="nv-build-row nv-build-pastbar">
      <span className="grow" data-free-text="">{m("build.worktree.banner", { branch: branch || shown })}</span>
      <Button size="sm" onClick={() => showExecution(null)}>{m("build.worktree.showMain")}</Button>
    </div>
  );
}

function SummaryView({ run, project }: { run: RunSlice; project: string }) {
  const view = runViewOf(run);
  const status = String(run.finished?.status ?? "");
  const { start, end } = runTimes(run);
  // a worktree run committed in its worktree
  const files = useChangedFiles(typeof run.started?.project === "string" && run.started.project ? run.started.project : project, start, true);
  const name = runNameOf(runInputOf(run));
  const failed = failedPhaseOf(view);
  const [showError, setShowError] = useState(false);
  const titleKey = status === "finished" ? "build.summary.finished" : status === "cancelado" ? "build.summary.cancelado" : "build.summary.failed";
  const [logPhase, setLogPhase] = useState<number | null>(null);
  const askHelp = () => askForHelp(helpRequestText(name, failed, run.log));
  const facts = panelFactsOf(run);
  return (
    <div className="nv-build nv-build-summary">
      <div className="nv-build-main">
        <WorktreeBar />
        <div className={cx("nv-card rounded-card nv-build-summarycard", `is-${status}`)}>
          <Badge tone={status === "finished" ? "success" : status === "failed" ? "danger" : "warning"}>{m(statusPillKey(status))}</Badge>
          <h1 className="nv-build-title">{m(titleKey)}</h1>
          <div className="nv-build-name" data-free-text="">{name}</div>
          {status === "failed" && (
            <p className="nv-build-intro">{view.coreLost && failed ? m("build.summary.coreLost", { phase: failed.num }) : failed ? m("build.summary.failedPhase", { phase: failed.num }) : m("build.summary.failedSome")}</p>
          )}
          <div className="nv-build-summarystats">
            <div className="nv-stat"><div className="nv-smallcaps">{m("build.summary.phases")}</div><div className="nv-stat-value font-mono" data-free-text="">{view.done}</div></div>
            <div className="nv-stat"><div className="nv-smallcaps">{m("build.summary.duration")}</div><div className="nv-stat-value font-mono" data-free-text="">{start !== null && end !== null ? durationText(end - start) : m("build.dash")}</div></div>
            <div className="nv-stat"><div className="nv-smallcaps">{m("build.summary.cost")}</div><div className="nv-stat-value font-mono" data-free-text="">{formatCost(view.cost)}</div></div>
            <div className="nv-stat"><div className="nv-smallcaps">{m("build.summary.files")}</div><div className="nv-stat-value font-mono" data-testid="build-files">
              {files === null ? m("build.summary.counting") : files === "fail" ? m("build.dash") : <span data-free-text="">{files}</span>}</div></div>
          </div>
          <div className="nv-build-actions">
            {status === "finished" && (
              <>
                <Button variant="primary" onClick={() => openMode("revisar")}>{m("build.summary.review")}</Button>
                <Button onClick={closeSummary}>{m("build.summary.new")}</Button>
              </>
            )}
            {status === "failed" && (
              <>
                <Button variant="primary" onClick={() => resumeFrom(retryPhaseOf(view))}>{m("build.summary.retry")}</Button>
                <Button onClick={() => { setLogPhase(failed ? failed.num : null); setShowError(!showError); }}>{m("build.summary.showError")}</Button>
                <Button variant="ghost" onClick={askHelp}>{m("build.summary.help")}</Button>
              </>
            )}
            {status !== "finished" && status !== "failed" && (
              <>
                <Button variant="primary" onClick={() => resumeFrom()}>{m("build.summary.retry")}</Button>
                <Button onClick={closeSummary}>{m("build.summary.new")}</Button>
              </>
            )}
          </div>
          {canResume(run) && <p className="text-12 text-3">{m("build.resume.hint", { n: status === "failed" ? retryPhaseOf(view) : resumePhaseOf(view) })}</p>}
        </div>
        {showError && <LogView log={run.log} phases={view.phases} phase={logPhase} onBack={() => setShowError(false)} />}
        {!showError && view.phases.length > 0 && (
          <PhaseList view={view} log={run.log} runId={facts.runId} onOpenLog={(n) => { setLogPhase(n); setShowError(true); }} />
        )}
      </div>
    </div>
  );
}

export { STATUS_TEXT_KEY };
