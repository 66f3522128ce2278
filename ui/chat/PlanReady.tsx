// "Plano pronto": the phases of the plan a planning conversation wrote, with the forecast
// from the project's earlier runs, and the way into the build view with that document.
import { useEffect, useState } from "react";
import { m, messageTextPlural } from "../frame/i18n";
import { errorText, invoke } from "../frame/api";
import { openMode } from "../frame/navigation";
import { estimateSamples, mainProjectOf, useHistory, useMetrics } from "../core/history";
import { parsePhasesDocument, type DocPhase } from "../core/phasesDocument";
import { costText, estimateRun, minutesText, type EstimateSample } from "../core/runEstimate";
import { updateForm } from "../core/runController";
import { isIdle, type SessionState } from "./session";
import { phasesDocumentOf } from "./intents";
import "./intents.css";

type Read = { status: "loading" } | { status: "ok"; phases: DocPhase[] } | { status: "error"; message: string };

/** Reads a phases document; a relative path is taken under the project. */
export async function readPhases(project: string, doc: string): Promise<DocPhase[]> {
  const path = doc.startsWith("/") ? doc : `${project.replace(/\/+$/, "")}/${doc}`;
  const r = await invoke<{ text?: unknown; mtime?: unknown } | null>("file_read", { path });
  if (!r || typeof r.text !== "string" || typeof r.mtime !== "number" || !Number.isFinite(r.mtime)) throw new Error(path);
  return parsePhasesDocument(r.text);
}

function num(v: unknown): number | null {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return Number.isFinite(n) ? n : null;
}

function useEstimateSamples(project: string): EstimateSample[] {
  const main = mainProjectOf(project);
  const { history } = useHistory(main);
  const metrics = useMetrics(main);
  const raw = estimateSamples(history, metrics.data) ?? [];
  return raw.map((r) => ({
    runId: String(r.runId ?? ""),
    status: String(r.status ?? ""),
    startedAt: num(r.startedAt) ?? 0,
    endedAt: num(r.endedAt),
    costUsd: num(r.costUsd) ?? 0,
    donePhases: r.donePhases,
  }));
}

/** Whether the plan card applies: a planning with a written phases document, idle or done. */
export function planReadyDoc(s: SessionState): string | null {
  if (s.command !== "planning") return null;
  if (!(isIdle(s) || s.result)) return null;
  return phasesDocumentOf(s.artifacts);
}

export function PlanReady({ s }: { s: SessionState }) {
  const doc = planReadyDoc(s);
  // The card (and the history and metrics it estimates from) exists only for a plan.
  return doc ? <PlanReadyCard project={s.project ?? ""} doc={doc} /> : null;
}

function PlanReadyCard({ project, doc }: { project: string; doc: string }) {
  const [read, setRead] = useState<Read>({ status: "loading" });
  const samples = useEstimateSamples(project);
  useEffect(() => {
    let alive = true;
    setRead({ status: "loading" });
    readPhases(project, doc).then(
      (phases) => alive && setRead({ status: "ok", phases }),
      (e) => alive && setRead({ status: "error", message: e instanceof Error ? e.message : errorText(e) }),
    );
    return () => {
      alive = false;
    };
  }, [project, doc]);
  const estimate = read.status === "ok" && read.phases.length > 0 ? estimateRun(samples, read.phases.length) : null;
  const build = () => {
    updateForm({ doc });
    openMode("construir");
  };
  return (
    <section className="nv-chat-card nv-plan-ready" aria-label={m("chat.plan.title")}>
      <div className="nv-notice-title">{m("chat.plan.title")}</div>
      {read.status === "loading" && <div className="nv-chat-hint">{m("chat.plan.reading")}</div>}
      {read.status === "error" && (
        <div className="nv-chat-warn" data-free-text>
          {m("chat.plan.readFailed", { message: read.message })}
        </div>
      )}
      {read.status === "ok" &&
        (read.phases.length === 0 ? (
          <div className="nv-chat-hint">{m("chat.plan.none")}</div>
        ) : (
          <ol className="nv-plan-phases">
            {read.phases.map((p) => (
              <li key={`${p.num}-${p.title}`}>
                <span data-free-text>{m("chat.plan.phase", { num: p.num, title: p.title })}</span>
                <span className="nv-intent-chip">{messageTextPlural("chat.plan.tasks", p.tasks, { count: p.tasks })}</span>
              </li>
            ))}
          </ol>
        ))}
      {estimate && (
        <dl className="nv-plan-estimate">
          <dt>{m("chat.plan.time")}</dt>
          <dd className="font-mono">{minutesText(estimate.minutes.low, estimate.minutes.high)}</dd>
          {estimate.cost && (
            <>
              <dt>{m("chat.plan.cost")}</dt>
              <dd className="font-mono">{costText(estimate.cost.low, estimate.cost.high)}</dd>
            </>
          )}
        </dl>
      )}
      <div className="nv-notice-actions">
        <button type="button" className="nv-btn nv-btn-primary nv-btn-sm" onClick={build}>
          {m("chat.plan.build")}
        </button>
      </div>
    </section>
  );
}
