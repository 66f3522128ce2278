// The screen "Painel de indicadores": the overview of the metrics and the two history tabs,
// which the history puts in the "painel.history" place.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { listen } from "../frame/api";
import { Button, IconButton, SegmentedControl, Select, cx } from "../frame/controls";
import { messageText as m } from "../frame/i18n";
import { getState, setSlice, useAppState } from "../frame/store";
import { Slot } from "../frame/workbench";
import { CHART, HorizontalBar, Sparkline, StackedBars, seriesColour } from "./charts";
import {
  KPI_IDS, PERIODS, type Currency, type Filters, type Kpi, type LegendEntry, type Outcome, type PainelView, type Period, type Reason,
} from "./compute";
import {
  activityText, fmtCount, fmtDate, fmtDay, fmtHours, fmtMoney, fmtPct, fmtRecovery, fmtSeconds, goalText, kpiTitle, lastComponent, outcomeText,
  periodLabel, reasonText, relativeTime, shortCount, variationText,
} from "./format";
import { closePainel, exportPainel, isPainelPrefKey, loadPainel, openPainelOverview, setPainelCurrency, setPainelFilters } from "./painel";
import { costSubtitle } from "./report";
import "./painel.css";

type Tab = "overview" | "runs" | "sessions";
const TABS: Tab[] = ["overview", "runs", "sessions"];

export function PainelScreen() {
  const tab = (useAppState((s) => s.ui.painelTab) as Tab) ?? "overview";
  const opened = useRef(false);
  useEffect(() => {
    if (tab !== "overview") return;
    if (!opened.current) {
      opened.current = true;
      void openPainelOverview();
    } else void loadPainel({ silent: true });
  }, [tab]);
  useEffect(() => () => { opened.current = false; }, []);
  // past work recorded or panel settings changed: the overview refreshes quietly
  const version = useAppState((s) => s.history.version);
  const seen = useRef(version);
  useEffect(() => {
    if (seen.current === version) return;
    seen.current = version;
    if (getState().ui.painelTab === "overview" && opened.current) void loadPainel({ silent: true });
  }, [version]);
  useEffect(() => listen("prefs://changed", (p) => {
    const key = (p as { key?: unknown } | null)?.key;
    if (isPainelPrefKey(key) && getState().ui.painelTab === "overview") void loadPainel({ silent: true });
  }), []);

  return (
    <div className="nv-painel">
      <div className="nv-painel-tabs">
        <SegmentedControl flavour="tabs" label={m("painel.tabs")} value={tab}
          items={TABS.map((t) => ({ value: t, label: m(`painel.tab.${t}`) }))}
          onChange={(t) => setSlice("ui", { painelTab: t })} />
        <span className="grow" />
        <IconButton icon="close" label={m("painel.close")} onClick={closePainel} />
      </div>
      <div className="nv-painel-body">
        {/* The history keeps its filters and detail while the user moves between its two
            tabs; the overview takes its place, so coming back starts afresh. */}
        {tab === "overview" ? <Overview /> : <Slot name="painel.history" props={{ tab }} />}
      </div>
    </div>
  );
}

function useMinuteTick(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(t);
  }, []);
  return now;
}

function Overview() {
  const p = useAppState((s) => s.painel);
  const view = p.view as PainelView | null;
  const filters = p.filters as Filters;
  const now = useMinuteTick();
  const complete = !!view && !p.trelloLoading;
  return (
    <div className="nv-painel-overview">
      <header className="nv-painel-head">
        <div className="grow min-w-0">
          <h1 className="nv-painel-title">{m("painel.title")}</h1>
          {view && (
            <div className="text-12 text-3" data-free-text="">
              {m("painel.summary", { period: periodLabel(filters.period), from: fmtDate(view.window.from), to: fmtDate(view.window.to) })}
            </div>
          )}
          <div className="text-12 text-3">
            {p.trelloReadAt !== null ? m("painel.trelloRead", { ago: relativeTime(Math.floor(p.trelloReadAt / 1000), Math.floor(now / 1000)) }) : m("painel.trelloNever")}
          </div>
        </div>
      </header>
      <Filtersbar filters={filters} exportable={complete && !p.loading} />
      {p.error && <div className="nv-painel-banner" role="alert">{p.error}</div>}
      {p.loading && <span className="nv-sr-only" role="status">{m("painel.loading")}</span>}
      {!view ? <Placeholders /> : <Blocks view={view} trelloLoading={p.trelloLoading} now={now} />}
    </div>
  );
}

function Filtersbar({ filters, exportable }: { filters: Filters; exportable: boolean }) {
  const p = useAppState((s) => s.painel);
  const view = p.view as PainelView | null;
  const projects = (p.projects as string[]).slice();
  if (filters.project && !projects.includes(filters.project)) projects.unshift(filters.project);
  const boards = p.boards as { id: string; name: string }[];
  const engines = new Set<string>();
  const models = new Set<string>();
  if (view?.engines.ok) for (const r of view.engines.value) {
    engines.add(r.engine);
    if (r.model !== r.engine) models.add(r.model);
  }
  if (filters.engine) engines.add(filters.engine);
  if (filters.model) models.add(filters.model);
  const engineValue = filters.model ? `model:${filters.model}` : filters.engine ? `engine:${filters.engine}` : "all";
  const exportState = p.exportStatus;
  return (
    <div className="nv-painel-filters" role="group" aria-label={m("painel.filters")}>
      <Select label={m("painel.filter.period")} value={filters.period}
        options={PERIODS.map((v) => ({ value: v, label: periodLabel(v) }))} onChange={(v) => void setPainelFilters({ period: v as Period })} />
      <span title={filters.project ?? undefined} data-free-text="">
        <Select label={m("painel.filter.project")} value={filters.project ?? "\u0000all"}
          options={[{ value: "\u0000all", label: m("painel.filter.allProjects") }, ...projects.map((v) => ({ value: v, label: lastComponent(v) }))]}
          onChange={(v) => void setPainelFilters({ project: v === "\u0000all" ? null : v })} />
      </span>
      <Select label={m("painel.filter.board")} value={filters.boardId}
        options={[{ value: "all", label: m("painel.filter.allBoards") }, ...boards.map((b) => ({ value: b.id, label: b.name }))]}
        onChange={(v) => void setPainelFilters({ boardId: v })} />
      <Select label={m("painel.filter.engine")} value={engineValue}
        options={[
          { value: "all", label: m("painel.filter.allEngines") },
          ...[...engines].sort().map((e) => ({ value: `engine:${e}`, label: m("painel.filter.engineItem", { engine: e }) })),
          ...[...models].sort().map((x) => ({ value: `model:${x}`, label: m("painel.filter.modelItem", { model: x }) })),
        ]}
        onChange={(v) => void setPainelFilters(v.startsWith("model:") ? { model: v.slice(6), engine: undefined }
          : v.startsWith("engine:") ? { engine: v.slice(7), model: undefined } : { engine: undefined, model: undefined })} />
      <SegmentedControl flavour="radio" size="sm" label={m("painel.filter.currency")} value={filters.currency}
        items={(["USD", "BRL"] as Currency[]).map((c) => ({ value: c, label: m(`painel.currency.${c}`) }))}
        onChange={(c) => void setPainelCurrency(c)} />
      <Button variant="primary" reason={exportState.state === "exporting" ? m("painel.export.running") : !exportable ? m("painel.loading") : null}
        onClick={() => void exportPainel()}>{m("painel.export")}</Button>
      {exportState.state === "exporting" && <span className="text-12 text-3" role="status">{m("painel.export.running")}</span>}
      {exportState.state !== "exporting" && exportState.message && (
        <span className={cx("text-12", exportState.state === "error" ? "nv-painel-exporterror" : "text-3")}
          role={exportState.state === "error" ? "alert" : "status"} data-free-text="">{exportState.message}</span>
      )}
    </div>
  );
}

function Placeholders() {
  return (
    <div className="nv-painel-kpis" aria-hidden="true">
      {KPI_IDS.map((k) => <div key={k} className="nv-painel-card nv-placeholder" />)}
    </div>
  );
}

const TRELLO_KPIS = new Set(["deliveries", "leadTime", "costPerDelivery"]);

function Blocks({ view, trelloLoading, now }: { view: PainelView; trelloLoading: boolean; now: number }) {
  const cur = view.currency;
  return (
    <>
      <section aria-label={m("painel.headline")} className="nv-painel-kpis">
        {view.kpis.map((k) => (trelloLoading && TRELLO_KPIS.has(k.id)
          ? <div key={k.id} className="nv-painel-card nv-placeholder" aria-hidden="true" />
          : <KpiCard key={k.id} kpi={k} currency={cur} />))}
      </section>
      <div className="nv-painel-columns">
        <Block title={m("painel.block.weeks")} note={view.deliveriesByWeek.note} waiting={trelloLoading}>
          <Outcomed data={view.deliveriesByWeek.data}>{(d) => <Weeks weeks={d.weeks} legend={d.legend} />}</Outcomed>
        </Block>
        <Block title={m("painel.block.time")} note={view.timeSpent.note} waiting={trelloLoading}>
          <Outcomed data={view.timeSpent.data}>{(t) => (
            <div className="nv-painel-stack">
              <div>{m("painel.time.human", { pct: fmtCount(Math.round(t.humanPct)) })}</div>
              <HorizontalBar label={m("painel.block.time")} parts={t.stages.map((s) => ({ label: s.name, value: s.hours, valueText: fmtHours(s.hours), colour: s.kind === "machine" ? CHART.machine : CHART.human }))} />
              <ul className="nv-painel-list">
                {t.stages.map((s) => (
                  <li key={s.listId}>
                    <span className="nv-dot" style={{ background: s.kind === "machine" ? CHART.machine : CHART.human }} />
                    <span className="grow" data-free-text="">{m("painel.time.stage", { name: s.name, pct: fmtCount(Math.round(s.pct)) })}</span>
                    <span className="text-3">{m(s.kind === "machine" ? "painel.time.machine" : "painel.time.waiting")}</span>
                    <span className="font-mono" data-free-text="">{fmtHours(s.hours)}</span>
                  </li>
                ))}
              </ul>
              <div className="nv-painel-figures">
                <Figure label={m("painel.time.machineTotal")} value={fmtHours(t.machineHours)} />
                <Figure label={m("painel.time.humanTotal")} value={fmtHours(t.humanHours)} />
              </div>
            </div>
          )}</Outcomed>
        </Block>
      </div>
      <Block title={m("painel.block.costPerDay")} subtitle={costSubtitle(view)}>
        <Outcomed data={view.costPerDay}>{(c) => {
          const rank = new Map(c.series.map((s, i) => [s.key, i]));
          const daily = c.dailyBudget;
          return (
            <div className="nv-painel-stack">
              {!daily.ok && <div className="text-12 text-3">{daily.reason === "no_budget" ? m("painel.cost.noBudget") : reasonText(daily.reason)}</div>}
              <StackedBars label={m("painel.block.costPerDay")}
                groups={c.days.map((d) => ({
                  label: fmtDay(d.window.from), total: d.total, totalText: fmtMoney(d.total, cur),
                  segments: d.segments.map((s) => ({ label: s.label, value: s.value, valueText: fmtMoney(s.value, cur), colour: seriesColour(rank.get(s.key) ?? 0) })),
                }))}
                budget={daily.ok ? { value: daily.value, label: m("painel.cost.daily", { value: fmtMoney(daily.value, cur) }) } : null} />
              <ul className="nv-painel-legend">
                {c.series.map((s, i) => (
                  <li key={s.key}><span className="nv-dot" style={{ background: seriesColour(i) }} /><span data-free-text="">{s.key}</span> <span className="font-mono" data-free-text="">{fmtMoney(s.total, cur)}</span></li>
                ))}
              </ul>
            </div>
          );
        }}</Outcomed>
      </Block>
      <Block title={m("painel.block.engines")}>
        <Outcomed data={view.engines}>{(rows) => (
          <table className="nv-painel-table">
            <thead><tr>{["engine", "mainUse", "executions", "tokens", "cost", "success", "p95", "perPhase"].map((c) => <th key={c}>{m(`painel.engines.${c}`)}</th>)}</tr></thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.model}>
                  <td data-free-text=""><strong>{r.model}</strong>{r.model !== r.engine && <span className="text-3"> {m("painel.engines.engineOf", { engine: r.engine })}</span>}</td>
                  <td data-free-text="">{r.mainUse}</td>
                  <td className="font-mono" data-free-text="">{fmtCount(r.executions)}</td>
                  <td className="text-12" data-free-text="">{m("painel.engines.tokensValue", { input: shortCount(r.tokens.input), output: shortCount(r.tokens.output), cache: shortCount(r.tokens.cache) })}</td>
                  <td className="font-mono" data-free-text="">{r.cost.ok ? fmtMoney(r.cost.value, cur) : reasonText(r.cost.reason)}</td>
                  <td data-free-text="">{r.success.pct === null ? "—" : (
                    <span className="nv-painel-success">{fmtPct(r.success.pct)}<HorizontalBar label={m("painel.engines.success")} max={100} parts={[{ label: m("painel.engines.success"), value: r.success.pct, valueText: fmtPct(r.success.pct), colour: seriesColour(1) }]} /></span>
                  )}</td>
                  <td className="font-mono" data-free-text="">{r.p95Seconds === null ? "—" : fmtSeconds(r.p95Seconds)}</td>
                  <td className="font-mono" data-free-text="">{r.costPerDonePhase.ok ? fmtMoney(r.costPerDonePhase.value, cur) : "—"}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}</Outcomed>
      </Block>
      <div className="nv-painel-columns">
        <Block title={m("painel.block.quality")} note={view.quality.note} waiting={trelloLoading}><Quality view={view} /></Block>
        <Block title={m("painel.block.cards")} waiting={trelloLoading}>
          <Outcomed data={view.topCards}>{(cards) => {
            const top = Math.max(0, ...cards.map((c) => c.costUsd));
            return (
              <table className="nv-painel-table">
                <thead><tr>{["card", "cost", "hours", "retries"].map((c) => <th key={c}>{m(`painel.cards.${c}`)}</th>)}</tr></thead>
                <tbody>
                  {cards.map((c, i) => (
                    <tr key={c.cardId}>
                      <td className={cx(!c.named && "font-mono text-3")} data-free-text="">{c.name}</td>
                      <td data-free-text=""><span className="font-mono">{c.cost.ok ? fmtMoney(c.cost.value, cur) : reasonText(c.cost.reason)}</span>
                        <HorizontalBar label={c.name} max={top} parts={[{ label: c.name, value: c.costUsd, valueText: String(c.costUsd), colour: i === 0 ? seriesColour(0) : seriesColour(7) }]} /></td>
                      <td className="font-mono" data-free-text="">{fmtHours(c.hours)}</td>
                      <td className="font-mono" data-free-text="">{fmtCount(c.retries)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            );
          }}</Outcomed>
        </Block>
      </div>
      <Block title={m("painel.block.activity")} waiting={trelloLoading}>
        <Outcomed data={view.activity}>{(events) => (
          <ul className="nv-painel-list">
            {events.map((e, i) => (
              <li key={i}><span className="nv-dot" style={{ background: e.kind === "publish" ? seriesColour(1) : e.kind === "phase_repeated" ? CHART.human : seriesColour(0) }} />
                <span className="grow" data-free-text="">{activityText(e)}</span><span className="text-3" data-free-text="">{relativeTime(e.date, Math.floor(now / 1000))}</span></li>
            ))}
          </ul>
        )}</Outcomed>
        <Button size="sm" variant="ghost" onClick={() => setSlice("ui", { painelTab: "runs" })}>{m("painel.activity.all")}</Button>
      </Block>
    </>
  );
}

function Figure({ label, value }: { label: string; value: string }) {
  return <div><div className="nv-smallcaps">{label}</div><div className="font-mono" data-free-text="">{value}</div></div>;
}

function KpiCard({ kpi, currency }: { kpi: Kpi; currency: Currency }) {
  const outside = kpi.goal.status === "outside";
  return (
    <div className={cx("nv-painel-card", outside && "is-outside")} title={outside ? m("painel.kpi.outside") : undefined}>
      <div className="nv-smallcaps">{kpiTitle(kpi)}</div>
      <div className={cx("nv-painel-value", !kpi.value.ok && "is-reason")} data-free-text="">{outcomeText(kpi.value, kpi.unit, currency)}</div>
      <div className="text-12 text-3" data-free-text="">{goalText(kpi.goal, kpi.unit, currency)}</div>
      <div className="text-12 text-3" data-free-text="">{variationText(kpi.variation, kpi.id === "budget")}</div>
      <Sparkline label={kpiTitle(kpi)} points={kpi.sparkline} />
      {kpi.note && <div className="text-12 text-3">{m(`painel.note.${kpi.note}`)}</div>}
    </div>
  );
}

function Block({ title, note, subtitle, waiting, children }: { title: string; note?: string | null; subtitle?: string | null; waiting?: boolean; children: ReactNode }) {
  return (
    <section className="nv-painel-block" aria-label={title}>
      <div className="nv-painel-blockhead">
        <h2>{title}</h2>
        {note && <span className="text-12 text-3">{m(`painel.note.${note}`)}</span>}
      </div>
      {subtitle && <div className="text-12 text-3" data-free-text="">{subtitle}</div>}
      {waiting ? <div className="nv-placeholder nv-placeholder-block" aria-hidden="true" /> : children}
    </section>
  );
}

function Outcomed<T>({ data, children }: { data: Outcome<T>; children: (v: T) => ReactNode }) {
  return data.ok ? <>{children(data.value)}</> : <Unavailable reason={data.reason} />;
}
function Unavailable({ reason }: { reason: Reason }) {
  return <div className="nv-painel-unavailable">{reasonText(reason)}</div>;
}

const TRELLO_COLOURS: Record<string, string> = {
  green: "#4bce97", yellow: "#e2b203", orange: "#faa53d", red: "#f87462", purple: "#9f8fef", blue: "#579dff", sky: "#6cc3e0", lime: "#94c748", pink: "#e774bb", black: "#8c9bab",
};
function labelColour(c: string | null): string {
  if (!c) return "#a7adb6";
  const base = c.replace(/_(dark|light)$/, "");
  return TRELLO_COLOURS[base] ?? "#a7adb6";
}

function Weeks({ weeks, legend }: { weeks: { window: { from: number }; total: number; segments: { key: string; label: string; value: number }[] }[]; legend: LegendEntry[] }) {
  const colours = new Map(legend.map((e) => [e.key, labelColour(e.color)]));
  return (
    <div className="nv-painel-stack">
      <StackedBars label={m("painel.block.weeks")} groups={weeks.map((w) => ({
        label: m("painel.block.week", { date: fmtDay(w.window.from) }), total: w.total, totalText: fmtCount(w.total),
        segments: w.segments.map((s) => ({ label: s.label || m("painel.block.noLabel"), value: s.value, valueText: fmtCount(s.value), colour: colours.get(s.key) ?? "#a7adb6" })),
      }))} />
      <div className="nv-smallcaps">{m("painel.block.labels")}</div>
      <ul className="nv-painel-legend">
        {legend.map((e) => <li key={e.key}><span className="nv-dot" style={{ background: labelColour(e.color) }} /><span data-free-text="">{e.label ?? m("painel.block.noLabel")}</span> <span className="font-mono" data-free-text="">{fmtCount(e.count)}</span></li>)}
      </ul>
    </div>
  );
}

function Quality({ view }: { view: PainelView }) {
  const q = view.quality;
  const max = Math.max(0, ...q.retries.map((r) => r.retries));
  return (
    <div className="nv-painel-stack">
      <div className="nv-painel-figures">
        <div className="nv-painel-card">
          <div className="nv-smallcaps">{m("painel.quality.rework")}</div>
          {q.rework.ok ? <><div className="nv-painel-value" data-free-text="">{fmtPct(q.rework.value.pct)}</div><div className="text-12 text-3" data-free-text="">{m("painel.quality.reworkOf", { count: q.rework.value.count, total: q.rework.value.total })}</div></>
            : <Unavailable reason={q.rework.reason} />}
        </div>
        <div className="nv-painel-card">
          <div className="nv-smallcaps">{m("painel.quality.publishFailure")}</div>
          {q.publishFailure.ok ? <><div className="nv-painel-value" data-free-text="">{fmtPct(q.publishFailure.value.pct)}</div><div className="text-12 text-3" data-free-text="">{m("painel.quality.of", { count: q.publishFailure.value.failures, total: q.publishFailure.value.deliveries })}</div></>
            : <Unavailable reason={q.publishFailure.reason} />}
          {q.note && <div className="text-12 text-3">{m(`painel.note.${q.note}`)}</div>}
        </div>
        <div className="nv-painel-card">
          <div className="nv-smallcaps">{m("painel.quality.recovery")}</div>
          {!q.recovery.ok ? <Unavailable reason={q.recovery.reason} />
            : q.recovery.value.kind === "no_incidents" ? <div className="nv-painel-value">{m("painel.quality.noIncidents")}</div>
              : q.recovery.value.kind === "open" ? <div className="nv-painel-value" data-free-text="">{m("painel.quality.open", { count: q.recovery.value.open })}</div>
                : <><div className="nv-painel-value" data-free-text="">{fmtRecovery(q.recovery.value.seconds)}</div>
                  {q.recovery.value.open > 0 && <div className="text-12 text-3" data-free-text="">{m("painel.quality.open", { count: q.recovery.value.open })}</div>}</>}
          {q.note && <div className="text-12 text-3">{m(`painel.note.${q.note}`)}</div>}
        </div>
      </div>
      <div className="nv-smallcaps">{m("painel.quality.retries")}</div>
      {q.retries.length === 0 ? <div className="text-3">{m("painel.empty.no_data")}</div> : (
        <ul className="nv-painel-list">
          {q.retries.map((r, i) => (
            <li key={r.type}><span className="nv-painel-retrytype">{m(`painel.phaseType.${r.type}`)}</span>
              <HorizontalBar label={m(`painel.phaseType.${r.type}`)} max={max} parts={[{ label: m(`painel.phaseType.${r.type}`), value: r.retries, valueText: fmtCount(r.retries), colour: seriesColour(i) }]} />
              <span className="font-mono" data-free-text="">{fmtCount(r.retries)}</span></li>
          ))}
        </ul>
      )}
    </div>
  );
}
