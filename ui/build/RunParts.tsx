// Pieces the live view, the summary and the run panel share: the phase bar, the phase list
// with its gates, retries and per-phase log, and the technical log with its phase filter.
import { useEffect, useMemo, useRef, useState } from "react";
import { Badge, Button, cx } from "../frame/controls";
import { messageText as m } from "../frame/i18n";
import { useAppState } from "../frame/store";
import {
  FailedGateMemory, logOfPhase, logPhaseNumbers, phaseLogLine, retryReasons, type PhaseRow, type RunEvent, type RunView,
} from "../core/runState";

export function PhaseBar({ view }: { view: RunView }) {
  const segs: string[] = view.phases.map((p) => p.status);
  while (segs.length < view.total) segs.push("pending");
  return (
    <div className="nv-build-bar" aria-hidden="true">
      {segs.map((s, i) => <span key={i} className={cx("nv-build-seg", `is-${s}`)} />)}
    </div>
  );
}

// Gates seen failing while a run was shown; kept for the page's life, 8 runs at most.
const failedGates = new FailedGateMemory();

function gateTitle(i: number, state: string, technical: boolean): string {
  const st = state || "pending";
  const label = m("build.gate.label", { name: m(`build.gate.${i}`), state: m(`build.gate.${st}`) });
  const help = m(i === 1 && st === "skip" ? "build.gate.help.1.skip" : `build.gate.help.${i}`);
  const title = m("build.gate.title", { label, help });
  return technical ? `G${i} · ${title}` : title;
}

function phasePillTone(status: string) {
  return status === "done" ? "success" : status === "failed" ? "danger" : status === "running" ? "accent-soft" : "neutral";
}

function PhaseRowView({
  phase, view, log, current, open, onToggle, runId, technical, onOpenLog, rowRef,
}: {
  phase: PhaseRow;
  view: RunView;
  log: readonly RunEvent[];
  current: boolean;
  open: boolean;
  onToggle: () => void;
  runId: string;
  technical: boolean;
  onOpenLog: (phase: number) => void;
  rowRef?: (el: HTMLLIElement | null) => void;
}) {
  const mine = view.tasks.filter((t) => t.phase === phase.num);
  const done = mine.filter((t) => t.status === "done").length;
  const retry = retryReasons(phase, failedGates.failed(runId, phase.num))
    .map((r) => m(`build.retry.${r.gate}.${r.state}`))
    .join("; ");
  const meta = [
    phase.attempt > 1 ? m("build.attempt", { n: phase.attempt }) : "",
    technical ? phase.model : "",
  ].filter((x) => x !== "").join(" · ");
  const showLog = current || phase.status !== "pending";
  const lines = showLog ? logOfPhase(log, phase.num).slice(-8) : [];
  const status = ["done", "running", "failed", "skipped"].includes(phase.status) ? phase.status : "pending";
  return (
    <li ref={rowRef} className={cx("nv-build-phase", current && "is-current")} data-phase={phase.num}>
      <button type="button" className="nv-build-phase-head" aria-expanded={open} onClick={onToggle}>
        <span className={cx("nv-build-phase-num", `is-${phase.status}`)}>{phase.status === "done" ? "✓" : phase.num}</span>
        <span className="nv-build-phase-title" data-free-text="">{phase.title}</span>
        <span className="nv-build-phase-facts">
          {meta && <span className="text-12 text-3" data-free-text="">{meta}</span>}
          {mine.length > 0 && <span className="text-12 text-3">{m("build.tasksCount", { done, total: mine.length })}</span>}
          <span className="nv-build-gates">
            {[0, 1, 2, 3].map((i) => (
              <span key={i} className={cx("nv-build-gate", `is-${phase.gates[i] || "pending"}`)} title={gateTitle(i, phase.gates[i], technical)}>
                {m(`build.gate.${i}`)}
              </span>
            ))}
          </span>
        </span>
        <Badge tone={phasePillTone(phase.status)}>{m(`build.phase.${status}`)}</Badge>
      </button>
      {retry && <p className="nv-build-retry text-12" data-free-text="">{retry}</p>}
      {open && (
        <div className="nv-build-phase-body">
          {mine.length === 0 ? <p className="text-12 text-3">{m("build.phases.noTasks")}</p> : (
            <ul className="nv-build-tasks">
              {mine.map((t) => (
                <li key={t.index}>
                  <span className="font-mono text-12 text-3">{m("build.phases.task", { phase: t.phase, index: t.index })}</span>
                  {t.status === "done" && <span aria-hidden="true"> ✓</span>}
                  <span data-free-text=""> {t.title}</span>
                  {technical && t.model && <span className="text-12 text-3" data-free-text=""> · {t.model}</span>}
                  <span className="text-12 text-3"> · {m(`build.task.${["done", "running", "incomplete"].includes(t.status) ? t.status : "pending"}`)}</span>
                </li>
              ))}
            </ul>
          )}
          {showLog && (
            <div className="nv-build-phaselog">
              <div className="nv-build-row">
                <span className="nv-smallcaps grow">{m(current ? "build.phases.liveLog" : "build.phases.phaseLog")}</span>
                <Button size="sm" variant="ghost" onClick={() => onOpenLog(phase.num)}>{m("build.phases.openFull")}</Button>
              </div>
              {lines.length === 0 ? <p className="text-12 text-3">{m("build.phases.noLines")}</p> : (
                <pre className="nv-build-log font-mono" data-free-text="">
                  {lines.map(phaseLogLine).join("\n")}
                </pre>
              )}
            </div>
          )}
        </div>
      )}
    </li>
  );
}

const AUTO_SCROLL_GRACE_MS = 250;

/** "Fases e tasks": the phases with their tasks, gates and logs; only the current one starts open. */
export function PhaseList({ view, log, runId, onOpenLog }: { view: RunView; log: readonly RunEvent[]; runId: string; onOpenLog: (phase: number) => void }) {
  const technical = useAppState((s) => s.ui.technicalDetails);
  const [open, setOpen] = useState<Set<number>>(() => new Set(view.currentPhase === null ? [] : [view.currentPhase]));
  const [following, setFollowing] = useState(true);
  const rows = useRef(new Map<number, HTMLLIElement>());
  const lastAuto = useRef(0);
  useMemo(() => failedGates.note(runId, view.phases), [runId, view.phases]);

  useEffect(() => {
    if (!following || view.currentPhase === null) return;
    const el = rows.current.get(view.currentPhase);
    if (el && typeof el.scrollIntoView === "function") {
      lastAuto.current = Date.now();
      el.scrollIntoView({ block: "nearest" });
    }
  }, [following, view.currentPhase, view.phases]);

  const onScroll = () => {
    if (following && Date.now() - lastAuto.current > AUTO_SCROLL_GRACE_MS) setFollowing(false);
  };
  const allOpen = view.phases.length > 0 && view.phases.every((p) => open.has(p.num));
  return (
    <section className="nv-card rounded-card">
      <div className="nv-build-row nv-build-pad">
        <h2 className="nv-section-title grow">{m("build.phases.title")}</h2>
        <Button size="sm" variant="ghost" onClick={() => setOpen(allOpen ? new Set() : new Set(view.phases.map((p) => p.num)))}>
          {m(allOpen ? "build.phases.collapseAll" : "build.phases.expandAll")}
        </Button>
        <Button size="sm" variant="ghost" aria-pressed={following} onClick={() => setFollowing(true)}>
          {m(following ? "build.phases.following" : "build.phases.follow")}
        </Button>
      </div>
      <ol className="nv-build-phases" onScroll={onScroll} onWheel={onScroll}>
        {view.phases.map((p) => (
          <PhaseRowView key={p.num} phase={p} view={view} log={log} current={p.num === view.currentPhase} runId={runId}
            technical={technical} onOpenLog={onOpenLog}
            open={open.has(p.num)}
            onToggle={() => setOpen((cur) => {
              const next = new Set(cur);
              if (next.has(p.num)) next.delete(p.num);
              else next.add(p.num);
              return next;
            })}
            rowRef={(el) => {
              if (el) rows.current.set(p.num, el);
              else rows.current.delete(p.num);
            }} />
        ))}
      </ol>
    </section>
  );
}

// The run keeps 5000 lines; drawing the newest 1000 keeps the view quick.
const LOG_VIEW_LINES = 1000;

/** The technical log, filtered to one phase when the filter applies. */
export function LogView({
  log, phases, phase = null, filterEnabled = true, title, onBack,
}: {
  log: readonly RunEvent[];
  phases: readonly { num: number }[];
  phase?: number | null;
  filterEnabled?: boolean;
  title?: string;
  onBack?: () => void;
}) {
  const [chosen, setChosen] = useState<number | null>(phase);
  useEffect(() => setChosen(phase), [phase]);
  const numbers = useMemo(() => logPhaseNumbers(phases, log), [phases, log]);
  const shown = logOfPhase(log, filterEnabled ? chosen : null).slice(-LOG_VIEW_LINES);
  return (
    <section className="nv-card rounded-card nv-build-logview" data-testid="build-logview">
      <div className="nv-build-row">
        <h2 className="nv-section-title grow">{title ?? m("build.live.techLog")}</h2>
        {filterEnabled && (
          <label className="nv-build-row text-12">
            <span>{m("build.log.filter")}</span>
            <select className="nv-input" value={chosen === null ? "" : String(chosen)}
              onChange={(e) => setChosen(e.target.value === "" ? null : Number(e.target.value))}>
              <option value="">{m("build.log.all")}</option>
              {numbers.map((n) => <option key={n} value={String(n)}>{m("build.log.phase", { n })}</option>)}
            </select>
          </label>
        )}
        {onBack && <Button size="sm" variant="ghost" onClick={onBack}>{m("build.live.backToPhases")}</Button>}
      </div>
      {shown.length === 0 ? <p className="text-12 text-3">{m("build.log.empty")}</p> : (
        <pre className="nv-build-log font-mono" data-free-text="">{shown.map((l) => String(l.line ?? "")).join("\n")}</pre>
      )}
    </section>
  );
}
