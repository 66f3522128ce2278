// The panel's three small charts, drawn as SVG in fixed unit boxes.
import { messageText as m } from "../frame/i18n";

export const SERIES = ["#4c8dff", "#4cc38a", "#e8a948", "#c4b2ff", "#5cc8d7", "#e58ac0", "#d9895b", "#a7adb6"];
export const CHART = { grid: "#2a2e35", budget: "#f0c47a", machine: "#4c8dff", human: "#e8a948", alert: "#ff9ea4" };
export const seriesColour = (i: number) => SERIES[((i % 8) + 8) % 8];

export interface BarGroup { label: string; total: number; totalText: string; segments: { label: string; value: number; valueText: string; colour: string }[] }

export function StackedBars({ label, groups, budget }: { label: string; groups: BarGroup[]; budget?: { value: number; label: string } | null }) {
  const width = Math.max(1, groups.length) * 10;
  const top = Math.max(0, ...groups.map((g) => g.total), budget ? budget.value : 0);
  const scale = top > 0 ? top : 1;
  return (
    <svg className="nv-chart-bars" viewBox={`0 0 ${width} 100`} preserveAspectRatio="none" role="img" aria-label={m("painel.chart.bars", { label })}>
      <line x1={0} y1={100} x2={width} y2={100} stroke={CHART.grid} strokeWidth={0.5} />
      {groups.map((g, i) => {
        let y = 100;
        return (
          <g key={i}>
            <title>{m("painel.chart.item", { label: g.label, value: g.totalText })}</title>
            {g.segments.map((s, k) => {
              const h = Math.max(0, (s.value / scale) * 100);
              y -= h;
              return (
                <rect key={k} x={i * 10 + 1.5} y={y} width={7} height={h} fill={s.colour}>
                  <title>{m("painel.chart.item", { label: s.label, value: s.valueText })}</title>
                </rect>
              );
            })}
          </g>
        );
      })}
      {budget && (
        <g>
          <line x1={0} x2={width} y1={100 - (budget.value / scale) * 100} y2={100 - (budget.value / scale) * 100} stroke={CHART.budget} strokeDasharray="4 3" strokeWidth={0.6} />
          <text x={width} y={100 - (budget.value / scale) * 100 - 1} textAnchor="end" fontSize={4} fill={CHART.budget}>{budget.label}</text>
        </g>
      )}
    </svg>
  );
}

export function HorizontalBar({ label, parts, max }: { label: string; parts: { label: string; value: number; valueText: string; colour: string }[]; max?: number }) {
  const total = Math.max(max ?? 0, parts.reduce((a, p) => a + p.value, 0));
  let x = 0;
  return (
    <svg className="nv-chart-hbar" viewBox="0 0 100 8" preserveAspectRatio="none" role="img" aria-label={m("painel.chart.hbar", { label })}>
      <rect x={0} y={0} width={100} height={8} fill={CHART.grid} />
      {parts.map((p, i) => {
        const w = total > 0 ? (p.value / total) * 100 : 0;
        const at = x;
        x += w;
        return <rect key={i} x={at} y={0} width={w} height={8} fill={p.colour}><title>{m("painel.chart.item", { label: p.label, value: p.valueText })}</title></rect>;
      })}
    </svg>
  );
}

/** Only with at least two points of which two are numbers; a null point breaks the line. */
export function Sparkline({ label, points }: { label: string; points: (number | null)[] | null }) {
  const values = (points ?? []).filter((v): v is number => typeof v === "number");
  if (!points || points.length < 2 || values.length < 2) return <div className="nv-spark-empty text-12 text-3">{m("painel.kpi.noSeries")}</div>;
  const min = Math.min(...values), max = Math.max(...values);
  const n = points.length;
  const runs: string[] = [];
  let cur: string[] = [];
  points.forEach((v, i) => {
    if (v === null) {
      if (cur.length) runs.push(cur.join(" "));
      cur = [];
      return;
    }
    const y = max === min ? 12 : 22 - ((v - min) / (max - min)) * 20;
    cur.push(`${(i * 100) / (n - 1)},${y}`);
  });
  if (cur.length) runs.push(cur.join(" "));
  return (
    <svg className="nv-spark" viewBox="0 0 100 24" preserveAspectRatio="none" role="img" aria-label={m("painel.chart.spark", { label })}>
      {runs.map((r, i) => <polyline key={i} points={r} fill="none" stroke="var(--color-accent)" strokeWidth={1.5} vectorEffect="non-scaling-stroke" />)}
    </svg>
  );
}
