// A run chosen in the history, shown read-only in the layout of the run panel.
import { useEffect, useMemo, useState } from "react";
import { Badge, Button, cx } from "../frame/controls";
import { formatCost } from "../frame/formats";
import { messageText as m } from "../frame/i18n";
import { useAppState } from "../frame/store";
import { waitRunSnapshot } from "../core/bridge";
import { leavePastRun } from "../core/runController";
import { historicalRunOf, pastRunFields, type HistoricalRun } from "../core/pastRun";
import {
  STATUS_TEXT_KEY, durationText, gateNumberOf, panelFactsOf, runInputOf, runNameOf, runTimes, runViewOf, statusPillKey, tokensText,
} from "../core/runState";
import { LogView, PhaseBar, PhaseList } from "./RunParts";

/**
 * The hand-over as shown: when the history gave no snapshot for a run of the open project,
 * the view asks the core for it (a failure or a timeout leaves the row alone).
 */
function useHandOver(raw: unknown, project: string): HistoricalRun | null {
  const given = useMemo(() => historicalRunOf(raw), [raw]);
  const [asked, setAsked] = useState<{ for: HistoricalRun; snapshot: Record<string, unknown> } | null>(null);
  useEffect(() => {
    if (!given || given.snapshot !== null) return;
    const row = given.entry;
    if (row.projectPath !== project || typeof row.runId !== "string" || row.runId === "") return;
    let alive = true;
    waitRunSnapshot(project, row.runId).then(
      (snap) => alive && setAsked({ for: given, snapshot: snap }),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [given, project]);
  if (!given) return null;
  if (asked && asked.for === given) return { ...given, snapshot: asked.snapshot, phaseFilterEnabled: asked.snapshot.matched === true };
  return given;
}

function Fact({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="nv-build-fact">
      <dt className="nv-smallcaps">{label}</dt>
      <dd data-free-text="">{children}</dd>
    </div>
  );
}

export function PastRunPanel({ project }: { project: string }) {
  const raw = useAppState((s) => s.ui.historicalRun);
  const technical = useAppState((s) => s.ui.technicalDetails);
  const handOver = useHandOver(raw, project);
  const run = useMemo(() => (handOver ? pastRunFields(handOver) : null), [handOver]);
  const [tab, setTab] = useState<"phases" | "log">("phases");
  const [logPhase, setLogPhase] = useState<number | null>(null);
  if (!handOver || !run) return null;
  const view = runViewOf(run);
  const facts = panelFactsOf(run);
  const { start, end } = runTimes(run);
  const name = runNameOf(runInputOf(run));
  const statusText = view.status && STATUS_TEXT_KEY[view.status] ? m(STATUS_TEXT_KEY[view.status]) : view.status ?? m("build.dash");
  const gate = gateNumberOf(facts.gate);
  const runId = facts.runId || String(handOver.entry.runId ?? "");
  return (
    <div className="nv-build nv-build-panel" data-testid="build-pastrun">
      <div className="nv-build-main">
        <div className="nv-build-row nv-build-pastbar">
          <span className="grow" data-free-text="">{m("build.panel.historicTitle", { run: runId })}</span>
          <Button size="sm" onClick={leavePastRun}>{m("build.panel.backLive")}</Button>
        </div>
        <div className="nv-card rounded-card nv-build-livecard">
          <div className="nv-build-row">
            <div className="grow min-w-0">
              {technical && <div className="font-mono text-12 text-3" data-free-text="">{[runId, facts.model].filter(Boolean).join(" · ")}</div>}
              <div className="nv-build-name" data-free-text="">{name}</div>
            </div>
            <Badge>{m("build.panel.historic")}</Badge>
          </div>
          <div className="nv-build-stats">
            <div><div className="nv-smallcaps">{m("build.panel.duration")}</div>
              <div className="nv-build-stat font-mono" data-free-text="">{start !== null && end !== null ? durationText(end - start) : m("build.dash")}</div></div>
            <div><div className="nv-smallcaps">{m("build.panel.tokens")}</div>
              <div className="nv-build-stat font-mono" data-free-text="">{tokensText(view.tokens)}</div></div>
            <div><div className="nv-smallcaps">{m("build.panel.cost")}</div>
              <div className="nv-build-stat font-mono" data-free-text="">{formatCost(view.cost)}</div></div>
          </div>
          <PhaseBar view={view} />
          <div className="nv-build-row text-12 text-3">
            <span className="nv-build-legend is-done">{m("build.legend.done")}</span>
            <span className="nv-build-legend is-running">{m("build.legend.running")}</span>
            <span className="nv-build-legend is-pending">{m("build.legend.pending")}</span>
            <span className="grow" />
            <span>{m("build.live.progress", { done: view.done, total: view.total })}</span>
          </div>
          <dl className="nv-build-facts">
            <Fact label={m("build.panel.project")}>{facts.project || project}</Fact>
            <Fact label={m("build.panel.engine")}>{facts.engine || m("build.dash")}</Fact>
            <Fact label={m("build.panel.status")}>
              {statusText}{facts.exitCode !== null ? ` (${m("build.panel.exitCode", { code: facts.exitCode })})` : ""}
            </Fact>
            <Fact label={m("build.panel.phase")}>{`${facts.phaseCur || m("build.dash")}/${view.total}`}</Fact>
            <Fact label={m("build.panel.cycle")}>{`${facts.cycle || m("build.dash")}/${facts.cycleMax || m("build.dash")}`}</Fact>
            <Fact label={m("build.panel.gate")}>{gate !== null ? m(`build.gate.${gate}`) : facts.gate || m("build.dash")}</Fact>
            <Fact label={m("build.panel.activity")}>{view.activity || m("build.dash")}</Fact>
          </dl>
          {technical && <p className="text-12 text-3">{m("build.gate.legend")}</p>}
        </div>
        <div className="nv-build-tabs" role="tablist">
          <button type="button" role="tab" aria-selected={tab === "phases"} className={cx("nv-build-tab", tab === "phases" && "is-on")}
            onClick={() => setTab("phases")}>{m("build.panel.tabPhases")}</button>
          <button type="button" role="tab" aria-selected={tab === "log"} className={cx("nv-build-tab", tab === "log" && "is-on")}
            onClick={() => setTab("log")}>{m("build.panel.tabLog")}</button>
        </div>
        {tab === "phases" ? (
          view.phases.length > 0 && (
            <PhaseList view={view} log={run.log} runId={runId} onOpenLog={(n) => { setLogPhase(n); setTab("log"); }} />
          )
        ) : (
          <LogView log={run.log} phases={view.phases} phase={handOver.phaseFilterEnabled ? logPhase : null}
            filterEnabled={handOver.phaseFilterEnabled} title={m("build.panel.tabLog")} />
        )}
      </div>
    </div>
  );
}
