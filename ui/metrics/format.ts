// How the panel's figures read, shared by the page and the PDF document.
import { messageText as m } from "../frame/i18n";
import type { ActivityEvent, Currency, Goal, Kpi, Outcome, Period, Reason, Unit, Variation, Window } from "./compute";

const one = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 1 });
const whole = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 0 });
const money = {
  USD: new Intl.NumberFormat("pt-BR", { style: "currency", currency: "USD", minimumFractionDigits: 2, maximumFractionDigits: 2 }),
  BRL: new Intl.NumberFormat("pt-BR", { style: "currency", currency: "BRL", minimumFractionDigits: 2, maximumFractionDigits: 2 }),
};
const fin = (n: number) => (Number.isFinite(n) ? n : 0);
const two = (n: number) => String(n).padStart(2, "0");

export const fmtCount = (n: number) => whole.format(fin(n));
export const fmtOne = (n: number) => one.format(fin(n));
export function fmtDays(n: number): string {
  const v = one.format(fin(n));
  return m(v === "1" ? "painel.unit.day" : "painel.unit.days", { value: v });
}
export const fmtPct = (n: number) => m("painel.unit.pct", { value: one.format(fin(n)) });
export const fmtHours = (n: number) => m("painel.unit.hours", { value: one.format(fin(n)) });
export function fmtMoney(n: number, currency: Currency): string {
  return money[currency].format(fin(n)).replace(/[\u00a0\u202f]/g, " ");
}
export function fmtRecovery(seconds: number): string {
  return seconds < 3600 ? m("painel.unit.minutes", { value: whole.format(Math.round(seconds / 60)) }) : fmtHours(seconds / 3600);
}

export function fmtUnit(value: number, unit: Unit, currency: Currency): string {
  switch (unit) {
    case "count": return fmtCount(value);
    case "days": return fmtDays(value);
    case "pct": return fmtPct(value);
    case "money": return fmtMoney(value, currency);
  }
}

export const reasonText = (r: Reason) => m(`painel.empty.${r}`);

export function outcomeText(o: Outcome<number>, unit: Unit, currency: Currency): string {
  return o.ok ? fmtUnit(o.value, unit, currency) : reasonText(o.reason);
}

/** "sem base de comparação", or the signed delta with its unit and the comparison it is against. */
export function variationText(v: Variation, budget = false): string {
  if (v.kind === "no_base") return m("painel.variation.noBase");
  const abs = one.format(Math.abs(fin(v.delta)));
  const sign = abs === "0" ? "" : v.delta < 0 ? "\u2212" : "+";
  const body = v.kind === "percent" ? `${sign}${abs}%` : v.kind === "points" ? m("painel.variation.points", { value: sign + abs }) : sign + abs;
  return `${body} ${m(budget ? "painel.variation.vsMonth" : "painel.variation.vsPrevious")}`;
}

export function goalText(g: Goal, unit: Unit, currency: Currency): string {
  if (g.status === "none" || g.direction === null) return m("painel.goal.none");
  if (g.target === null) return m("painel.goal.unavailable");
  const target = fmtUnit(g.target, unit, currency);
  const goal = m(g.direction === "atMost" ? "painel.goal.atMost" : "painel.goal.atLeast", { target });
  const status = g.status === "inside" ? m("painel.goal.inside")
    : g.status === "unavailable" ? m("painel.goal.unavailable")
      : m(g.direction === "atMost" ? "painel.goal.above" : "painel.goal.below");
  return `${goal} · ${status}`;
}

export const kpiTitle = (k: Kpi) => m(`painel.kpi.${k.id}`);

/** dd/mm/yyyy of an instant in seconds. */
export function fmtDate(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()}`;
}
/** dd/mm of an instant in seconds. */
export function fmtDay(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}`;
}
export const periodLabel = (p: Period) => m(`painel.period.${p}`);
export const windowText = (w: Window) => m("painel.window", { from: fmtDate(w.from), to: fmtDate(w.to) });

/** "agora", "há 5 min", "há 3 h", "ontem", "há 4 dias" between an event and now (seconds). */
export function relativeTime(date: number, now: number): string {
  const diff = now - date;
  if (diff < 60) return m("painel.ago.now");
  if (diff < 3600) return m("painel.ago.minutes", { count: Math.floor(diff / 60) });
  const a = new Date(date * 1000), b = new Date(now * 1000);
  const days = Math.round((Date.UTC(b.getFullYear(), b.getMonth(), b.getDate()) - Date.UTC(a.getFullYear(), a.getMonth(), a.getDate())) / 86400000);
  if (days <= 0) return m("painel.ago.hours", { count: Math.floor(diff / 3600) });
  if (days === 1) return m("painel.ago.yesterday");
  return m("painel.ago.days", { count: days });
}

const lastComponent = (p: string) => p.split(/[\\/]/).filter((s) => s !== "").pop() ?? p;
export { lastComponent };

export function activityText(e: ActivityEvent): string {
  switch (e.kind) {
    case "spec_generated": return m("painel.activity.spec", { project: lastComponent(e.project) });
    case "phase_done": return m("painel.activity.done", { num: e.num, title: e.title });
    case "phase_repeated": return m("painel.activity.repeated", { num: e.num, attempt: e.attempt, title: e.title });
    case "publish": return m("painel.activity.publish", { card: e.cardName });
  }
}

/** Token counts in the engines table: as is below 1000, then "n k" / "n M" cut to one decimal. */
export function shortCount(n: number): string {
  const v = Math.max(0, Math.floor(fin(n)));
  if (v < 1000) return String(v);
  const cut = (x: number) => one.format(Math.floor(x * 10) / 10);
  return v < 1_000_000 ? m("format.tokens.k", { n: cut(v / 1000) }) : m("format.tokens.m", { n: cut(v / 1_000_000) });
}

/** "{s}s", "{m}m {ss}s" or "{h}h {mm}m". */
export function fmtSeconds(seconds: number): string {
  const s = Math.max(0, Math.floor(fin(seconds)));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${two(s % 60)}s`;
  return `${Math.floor(s / 3600)}h ${two(Math.floor((s % 3600) / 60))}m`;
}
