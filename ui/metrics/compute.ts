// The metrics panel's figures: one pure function from the gathered input (store dataset,
// Trello card moves, preferences, filters, now) to everything the panel and its PDF show.
// Calendar arithmetic uses the machine's local time zone; instants are whole Unix seconds.
import { storedValue } from "../core/storedValue";

export type Reason =
  | "no_data" | "no_budget" | "no_fx_rate" | "no_board" | "trello_error"
  | "no_done_list" | "no_in_progress_list" | "trello_not_connected" | "no_cost";
export type Outcome<T> = { ok: true; value: T } | { ok: false; reason: Reason };
export type Currency = "USD" | "BRL";
export type Period = "7d" | "30d" | "90d" | "month";
export const PERIODS: readonly Period[] = ["7d", "30d", "90d", "month"];

export interface Money { amount: number; currency: Currency }
export interface Slos { leadTimeDays: number; firstTrySuccessPct: number; costPerDelivery: Money; deliveriesPerPeriod: number }
export interface PainelPrefs { budget: Money | null; fxRate: number | null; slos: Slos; publishFailureDays: number }
export interface Window { from: number; to: number }

export interface RunRow {
  id: number; project: string; runId: string; engine: string; model: string | null; cardId: string | null;
  startedAt: number; endedAt: number | null; status: string;
  tokensIn: number; tokensOut: number; tokensCacheRead: number; tokensCacheCreate: number; costUsd: number | null;
}
export interface SessionRow {
  id: number; project: string; command: string; engine: string; model: string | null; cardId: string | null;
  startedAt: number; endedAt: number | null; tokens: unknown; costUsd: number | null;
}
export interface PhaseRow { runRowId: number; num: number; title: string; status: string; attempt: number; model: string | null; effort: string | null }
export interface Dataset { runs: RunRow[]; sessions: SessionRow[]; phases: PhaseRow[]; projects: string[] }

export interface Move { cardId: string; cardName: string; toListId: string; date: number; memberName: string | null }
export interface BoardCard { cardId: string; name: string; labels: { id: string; name: string; color: string | null }[] }
export interface BoardMoves { moves: Move[]; cards: BoardCard[]; lists: { id: string; name: string }[] }
export interface BoardFeed {
  boardId: string;
  moves: BoardMoves | null;
  doneListId: string | null;
  inProgressListId: string | null;
  flow: { rules: { command: string; moment: string; listId: string }[] } | null;
}
export interface Filters { period: Period; project: string | null; boardId: string; engine?: string; model?: string; currency: Currency }
export interface PainelInput {
  dataset: Dataset;
  globalMonth: Dataset;
  boards: BoardFeed[] | null;
  trelloConnected: boolean;
  prefs: PainelPrefs;
  filters: Filters;
  now: Date;
}

export type Unit = "count" | "days" | "pct" | "money";
export type Variation = { kind: "no_base" } | { kind: "absolute" | "percent" | "points"; delta: number };
export interface Goal { status: "none" | "inside" | "outside" | "unavailable"; target: number | null; direction: "atMost" | "atLeast" | null }
export type Note = "not_filtered_by_engine" | "ignores_filters" | null;
export type KpiId = "deliveries" | "leadTime" | "firstTrySuccess" | "totalCost" | "costPerDelivery" | "budget";
export const KPI_IDS: readonly KpiId[] = ["deliveries", "leadTime", "firstTrySuccess", "totalCost", "costPerDelivery", "budget"];
export interface Kpi { id: KpiId; unit: Unit; value: Outcome<number>; variation: Variation; sparkline: (number | null)[] | null; goal: Goal; note: Note }

export interface Segment { key: string; label: string; value: number }
export interface WeekGroup { window: Window; total: number; segments: Segment[] }
export interface LegendEntry { key: string; label: string | null; color: string | null; count: number }
export interface Stage { listId: string; name: string; kind: "machine" | "human"; hours: number; pct: number }
export interface TimeSpent { medianHours: number; stages: Stage[]; machineHours: number; humanHours: number; humanPct: number }
export interface DayGroup { window: Window; total: number; segments: Segment[] }
export interface CostPerDay { days: DayGroup[]; series: { key: string; total: number }[]; periodSpent: number; dailyBudget: Outcome<number> }
export interface EngineRow {
  model: string; engine: string; mainUse: string; executions: number;
  tokens: { input: number; output: number; cache: number };
  costUsd: number; success: { finished: number; finalized: number; pct: number | null };
  p95Seconds: number | null; donePhases: number; costPerDonePhaseUsd: number | null;
  cost: Outcome<number>; costPerDonePhase: Outcome<number>;
}
export type PhaseType = "tests" | "planning" | "integration" | "code" | "other";
export interface Quality {
  rework: Outcome<{ count: number; total: number; pct: number }>;
  publishFailure: Outcome<{ failures: number; deliveries: number; pct: number }>;
  recovery: Outcome<{ kind: "no_incidents" } | { kind: "open"; open: number } | { kind: "median"; seconds: number; open: number }>;
  retries: { type: PhaseType; retries: number }[];
  note: Note;
}
export interface CardRow { cardId: string; name: string; named: boolean; costUsd: number; hours: number; retries: number; cost: Outcome<number> }
export type ActivityEvent =
  | { kind: "spec_generated"; date: number; project: string }
  | { kind: "phase_repeated" | "phase_done"; date: number; project: string; runId: string; num: number; title: string; attempt: number }
  | { kind: "publish"; date: number; boardId: string; cardId: string; cardName: string; memberName: string | null };
export interface BudgetRecord {
  budget: number; spent: number; projection: number; usedPct: number; daily: number;
  previousSpent: number; variationPct: number | null; alert: boolean; sparkline: number[];
}
export interface PainelView {
  window: Window;
  previousWindow: Window;
  currency: Currency;
  kpis: Kpi[];
  deliveriesByWeek: { data: Outcome<{ weeks: WeekGroup[]; legend: LegendEntry[]; total: number }>; note: Note };
  timeSpent: { data: Outcome<TimeSpent>; note: Note };
  costPerDay: Outcome<CostPerDay>;
  engines: Outcome<EngineRow[]>;
  quality: Quality;
  topCards: Outcome<CardRow[]>;
  activity: Outcome<ActivityEvent[]>;
  budget: { data: Outcome<BudgetRecord>; note: "ignores_filters" };
  projects: string[];
}

const ok = <T>(value: T): Outcome<T> => ({ ok: true, value });
const fail = <T>(reason: Reason): Outcome<T> => ({ ok: false, reason });

// ---- calendar ----------------------------------------------------------------------------

const sec = (d: Date) => Math.floor(d.getTime() / 1000);
const dayStart = (y: number, m: number, d: number) => sec(new Date(y, m, d, 0, 0, 0));
const dayEnd = (y: number, m: number, d: number) => sec(new Date(y, m, d, 23, 59, 59));
const daysInMonth = (y: number, m: number) => new Date(y, m + 1, 0).getDate();

export function periodDays(p: Period): number | null {
  return p === "7d" ? 7 : p === "30d" ? 30 : p === "90d" ? 90 : null;
}

/** The current and previous windows of a period. */
export function windowsOf(period: Period, now: Date): { current: Window; previous: Window } {
  const y = now.getFullYear(), m = now.getMonth(), d = now.getDate();
  const n = periodDays(period);
  if (n !== null) {
    return {
      current: { from: dayStart(y, m, d - (n - 1)), to: dayEnd(y, m, d) },
      previous: { from: dayStart(y, m, d - (2 * n - 1)), to: dayEnd(y, m, d - n) },
    };
  }
  return {
    current: { from: dayStart(y, m, 1), to: dayEnd(y, m, d) },
    previous: { from: dayStart(y, m - 1, 1), to: dayEnd(y, m, 0) },
  };
}

/** 00:00:00 of the first day of the previous month. */
export function previousMonthStart(now: Date): number {
  return dayStart(now.getFullYear(), now.getMonth() - 1, 1);
}

const inWindow = (t: number, w: Window) => t >= w.from && t <= w.to;

export function dayBuckets(w: Window): Window[] {
  const out: Window[] = [];
  const first = new Date(w.from * 1000);
  for (let k = 0; ; k++) {
    const y = first.getFullYear(), m = first.getMonth(), d = first.getDate() + k;
    const start = dayStart(y, m, d);
    if (start > w.to) break;
    out.push({ from: Math.max(start, w.from), to: Math.min(dayEnd(y, m, d), w.to) });
  }
  return out;
}

export function weekBuckets(w: Window): Window[] {
  const out: Window[] = [];
  const first = new Date(w.from * 1000);
  const back = (first.getDay() + 6) % 7; // days since Monday
  for (let k = 0; ; k++) {
    const y = first.getFullYear(), m = first.getMonth(), d = first.getDate() - back + 7 * k;
    const start = dayStart(y, m, d);
    if (start > w.to) break;
    out.push({ from: Math.max(start, w.from), to: Math.min(dayEnd(y, m, d + 6), w.to) });
  }
  return out;
}

/** The sparkline's buckets: the window's days, or its two halves when it has fewer than two. */
export function sparkBuckets(w: Window): Window[] {
  const days = dayBuckets(w);
  if (days.length >= 2) return days;
  const mid = Math.floor((w.from + w.to) / 2);
  return [{ from: w.from, to: mid }, { from: mid + 1, to: w.to }];
}

export function bucketIndex(buckets: Window[], t: number): number {
  let lo = 0, hi = buckets.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const b = buckets[mid];
    if (t < b.from) hi = mid - 1;
    else if (t > b.to) lo = mid + 1;
    else return mid;
  }
  return -1;
}

// ---- numbers -----------------------------------------------------------------------------

export function median(values: number[]): number | null {
  if (values.length === 0) return null;
  const s = [...values].sort((a, b) => a - b);
  const h = s.length >> 1;
  return s.length % 2 === 1 ? s[h] : (s[h - 1] + s[h]) / 2;
}

export function percentile95(values: number[]): number | null {
  if (values.length === 0) return null;
  const s = [...values].sort((a, b) => a - b);
  return s[Math.max(1, Math.ceil(0.95 * s.length)) - 1];
}

export const round1 = (x: number) => Math.round(x * 10) / 10;
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function convert(amount: number, from: Currency, to: Currency, rate: number | null): number | null {
  if (from === to) return amount;
  if (rate === null || !Number.isFinite(rate) || rate <= 0) return null;
  return from === "USD" ? amount * rate : amount / rate;
}

function goalOf(value: Outcome<number>, target: number | null, direction: "atMost" | "atLeast"): Goal {
  if (!value.ok || target === null) return { status: "unavailable", target, direction };
  const inside = direction === "atMost" ? value.value <= target : value.value >= target;
  return { status: inside ? "inside" : "outside", target, direction };
}

const noGoal: Goal = { status: "none", target: null, direction: null };
const noBase: Variation = { kind: "no_base" };

// ---- preferences -------------------------------------------------------------------------

export const DEFAULT_SLOS: Slos = { leadTimeDays: 2, firstTrySuccessPct: 80, costPerDelivery: { amount: 40, currency: "BRL" }, deliveriesPerPeriod: 6 };
export const DEFAULT_PUBLISH_FAILURE_DAYS = 7;

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const posFinite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v > 0;

export function parseMoney(v: unknown): Money | null {
  if (!isObj(v) || !posFinite(v.amount) || (v.currency !== "USD" && v.currency !== "BRL")) return null;
  return { amount: v.amount, currency: v.currency };
}
export function parseFxRate(v: unknown): number | null {
  return isObj(v) && posFinite(v.usdToBrl) ? v.usdToBrl : null;
}
function slosMessage(v: unknown): string | null {
  const o = isObj(v) ? v : {};
  if (!posFinite(o.leadTimeDays)) return "settings.budget.invalid.leadTime";
  if (!posFinite(o.firstTrySuccessPct) || o.firstTrySuccessPct > 100) return "settings.budget.invalid.firstTry";
  if (!parseMoney(o.costPerDelivery)) return "settings.budget.invalid.costPerDelivery";
  if (!Number.isInteger(o.deliveriesPerPeriod) || (o.deliveriesPerPeriod as number) < 1) return "settings.budget.invalid.deliveries";
  return null;
}
export function parseSlos(v: unknown): Slos {
  if (slosMessage(v) !== null) return DEFAULT_SLOS;
  const o = v as Record<string, unknown>;
  return {
    leadTimeDays: o.leadTimeDays as number,
    firstTrySuccessPct: o.firstTrySuccessPct as number,
    costPerDelivery: parseMoney(o.costPerDelivery) as Money,
    deliveriesPerPeriod: o.deliveriesPerPeriod as number,
  };
}
export function parsePublishFailureDays(v: unknown): number {
  return isObj(v) && Number.isInteger(v.days) && (v.days as number) >= 1 ? (v.days as number) : DEFAULT_PUBLISH_FAILURE_DAYS;
}
const LIST_ID = /^[A-Za-z0-9]{1,64}$/;
export function parseInProgressList(v: unknown): string | null {
  return isObj(v) && typeof v.listId === "string" && LIST_ID.test(v.listId) ? v.listId : null;
}
export function parseDoneList(v: unknown): string | null {
  const o = storedValue(v);
  return isObj(o) && typeof o.listId === "string" && o.listId !== "" ? o.listId : null;
}
export function parseBoardOf(v: unknown): string | null {
  const o = storedValue(v);
  return isObj(o) && typeof o.boardId === "string" && o.boardId !== "" ? o.boardId : null;
}

export const PANEL_PREF_KEYS = ["painel.budget", "painel.fxRate", "painel.slos", "painel.publishFailureDays"] as const;

/** The catalogue key of the first check a preference value fails, or null (null values always pass). */
export function prefMessageKey(key: string, value: unknown): string | null {
  if (value === null) return null;
  switch (key) {
    case "painel.budget": return parseMoney(value) ? null : "settings.budget.invalid.budget";
    case "painel.fxRate": return parseFxRate(value) !== null ? null : "settings.budget.invalid.fxRate";
    case "painel.slos": return slosMessage(value);
    case "painel.publishFailureDays":
      return isObj(value) && Number.isInteger(value.days) && (value.days as number) >= 1 ? null : "settings.budget.invalid.publishFailureDays";
  }
  if (key.startsWith("trello.inProgressList:")) {
    if (!LIST_ID.test(key.slice("trello.inProgressList:".length))) return "settings.budget.invalid.board";
    return parseInProgressList(value) !== null ? null : "settings.budget.invalid.list";
  }
  return null;
}

export function parsePrefs(raw: Record<string, unknown>): PainelPrefs {
  return {
    budget: parseMoney(raw["painel.budget"]),
    fxRate: parseFxRate(raw["painel.fxRate"]),
    slos: parseSlos(raw["painel.slos"]),
    publishFailureDays: parsePublishFailureDays(raw["painel.publishFailureDays"]),
  };
}

// ---- dataset rows ------------------------------------------------------------------------

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const strOrNull = (v: unknown): string | null => (typeof v === "string" ? v : null);
const numOrNull = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** A dataset as the command answers it, every field read defensively. */
export function datasetOf(v: unknown): Dataset {
  const o = isObj(v) ? v : {};
  const list = (k: string) => (Array.isArray(o[k]) ? (o[k] as unknown[]).filter(isObj) : []);
  return {
    runs: list("runs").map((r) => ({
      id: num(r.id), project: str(r.project), runId: str(r.runId), engine: str(r.engine), model: strOrNull(r.model),
      cardId: strOrNull(r.cardId), startedAt: num(r.startedAt), endedAt: numOrNull(r.endedAt), status: str(r.status),
      tokensIn: num(r.tokensIn), tokensOut: num(r.tokensOut), tokensCacheRead: num(r.tokensCacheRead),
      tokensCacheCreate: num(r.tokensCacheCreate), costUsd: numOrNull(r.costUsd),
    })),
    sessions: list("sessions").map((s) => ({
      id: num(s.id), project: str(s.project), command: str(s.command), engine: str(s.engine), model: strOrNull(s.model),
      cardId: strOrNull(s.cardId), startedAt: num(s.startedAt), endedAt: numOrNull(s.endedAt), tokens: s.tokens,
      costUsd: numOrNull(s.costUsd),
    })),
    phases: list("phases").map((p) => ({
      runRowId: num(p.runRowId), num: num(p.num), title: str(p.title), status: str(p.status), attempt: num(p.attempt),
      model: strOrNull(p.model), effort: strOrNull(p.effort),
    })),
    projects: Array.isArray(o.projects) ? (o.projects as unknown[]).filter((p): p is string => typeof p === "string") : [],
  };
}

export function sessionTokens(tokens: unknown): { input: number; output: number; cacheRead: number; cacheCreate: number } {
  const t = isObj(tokens) ? tokens : {};
  return { input: num(t.input_tokens), output: num(t.output_tokens), cacheRead: num(t.cache_read_input_tokens), cacheCreate: num(t.cache_creation_input_tokens) };
}

interface CostEvent { startedAt: number; costUsd: number; key: string }

function costEvents(ds: Dataset): CostEvent[] {
  const keyOf = (model: string | null, engine: string) => (model !== null && model !== "" ? model : engine);
  const out: CostEvent[] = ds.runs.map((r) => ({ startedAt: r.startedAt, costUsd: num(r.costUsd), key: keyOf(r.model, r.engine) }));
  for (const s of ds.sessions) if (s.costUsd !== null) out.push({ startedAt: s.startedAt, costUsd: s.costUsd, key: keyOf(s.model, s.engine) });
  return out;
}

// ---- Trello ------------------------------------------------------------------------------

interface Delivery {
  boardId: string; cardId: string; cardName: string; deliveredAt: number;
  label: { id: string; name: string; color: string | null } | null; timeline: Move[]; deliveryIndex: number;
}

function readiness(input: PainelInput, boards: BoardFeed[]): Reason | null {
  if (!input.trelloConnected) return "trello_not_connected";
  if (boards.length === 0) return "no_board";
  if (boards.some((b) => b.moves === null)) return "trello_error";
  if (!boards.some((b) => b.doneListId)) return "no_done_list";
  return null;
}

function timelines(board: BoardFeed): Map<string, Move[]> {
  const byCard = new Map<string, Move[]>();
  for (const mv of board.moves?.moves ?? []) {
    const list = byCard.get(mv.cardId);
    if (list) list.push(mv);
    else byCard.set(mv.cardId, [mv]);
  }
  for (const list of byCard.values()) list.sort((a, b) => a.date - b.date); // stable: ties keep order
  return byCard;
}

function deliveriesIn(boards: BoardFeed[], w: Window): Delivery[] {
  const seen = new Set<string>();
  const out: Delivery[] = [];
  for (const b of boards) {
    if (!b.doneListId || !b.moves) continue;
    const cards = new Map(b.moves.cards.map((c) => [c.cardId, c]));
    for (const [cardId, timeline] of timelines(b)) {
      if (seen.has(cardId)) continue;
      const i = timeline.findIndex((mv) => mv.toListId === b.doneListId && inWindow(mv.date, w));
      if (i < 0) continue;
      seen.add(cardId);
      const card = cards.get(cardId);
      out.push({
        boardId: b.boardId, cardId, cardName: card ? card.name : timeline[i].cardName, deliveredAt: timeline[i].date,
        label: card && card.labels.length > 0 ? card.labels[0] : null, timeline, deliveryIndex: i,
      });
    }
  }
  return out;
}

interface LeadSample { seconds: number; deliveredAt: number; delivery: Delivery; startIndex: number; inProgressListId: string }

function leadSamples(boards: BoardFeed[], deliveries: Delivery[]): LeadSample[] {
  const inProgress = new Map(boards.map((b) => [b.boardId, b.inProgressListId]));
  const out: LeadSample[] = [];
  for (const d of deliveries) {
    const list = inProgress.get(d.boardId);
    if (!list) continue;
    const start = d.timeline.findIndex((mv, i) => i < d.deliveryIndex && mv.toListId === list);
    if (start < 0) continue;
    out.push({ seconds: d.deliveredAt - d.timeline[start].date, deliveredAt: d.deliveredAt, delivery: d, startIndex: start, inProgressListId: list });
  }
  return out;
}

// ---- the computation ---------------------------------------------------------------------

function runsIn(ds: Dataset, w: Window): RunRow[] {
  return ds.runs.filter((r) => inWindow(r.startedAt, w));
}

function finishedPhases(ds: Dataset, runs: RunRow[]): { phase: PhaseRow; run: RunRow }[] {
  const byId = new Map(runs.map((r) => [r.id, r]));
  const out: { phase: PhaseRow; run: RunRow }[] = [];
  for (const p of ds.phases) {
    const run = byId.get(p.runRowId);
    if (run && (p.status === "done" || p.status === "failed")) out.push({ phase: p, run });
  }
  return out;
}

function phasesOfRuns(ds: Dataset, runs: RunRow[]): PhaseRow[] {
  const ids = new Set(runs.map((r) => r.id));
  return ds.phases.filter((p) => ids.has(p.runRowId));
}

function firstTryPct(list: { phase: PhaseRow }[]): number | null {
  if (list.length === 0) return null;
  return (list.filter((x) => x.phase.status === "done" && x.phase.attempt === 1).length / list.length) * 100;
}

export function phaseType(title: string): PhaseType {
  const t = title.trim().toLocaleLowerCase("pt-BR");
  if (t === "") return "other";
  if (t.includes("teste")) return "tests";
  if (t.includes("plano") || t.includes("spec")) return "planning";
  if (t.includes("ipc") || t.includes("integração") || t.includes("integracao")) return "integration";
  return "code";
}

function percentVariation(cur: Outcome<number>, prev: Outcome<number>): Variation {
  if (!cur.ok || !prev.ok || prev.value === 0) return noBase;
  return { kind: "percent", delta: ((cur.value - prev.value) / prev.value) * 100 };
}

export function computePainel(input: PainelInput): PainelView {
  const { dataset: ds, filters, prefs, now } = input;
  const display = filters.currency;
  const { current: cw, previous: pw } = windowsOf(filters.period, now);
  const factor = convert(1, "USD", display, prefs.fxRate);
  const engineFiltered = !!(filters.engine || filters.model);
  const trelloNote: Note = engineFiltered ? "not_filtered_by_engine" : null;
  const spark = sparkBuckets(cw);

  // Trello
  const boards = input.boards ?? [];
  const notReady = readiness(input, boards);
  const curDel = notReady ? [] : deliveriesIn(boards, cw);
  const prevDel = notReady ? [] : deliveriesIn(boards, pw);
  const delCount: Outcome<number> = notReady ? fail(notReady) : ok(curDel.length);

  const deliveriesKpi: Kpi = {
    id: "deliveries", unit: "count", value: delCount,
    variation: notReady || prevDel.length === 0 ? noBase : { kind: "absolute", delta: curDel.length - prevDel.length },
    sparkline: !notReady && curDel.length > 0 ? sparkValues(spark, curDel, (d) => d.deliveredAt, (xs) => xs.length).map((v) => v ?? 0) : null,
    goal: goalOf(delCount, prefs.slos.deliveriesPerPeriod, "atLeast"), note: trelloNote,
  };

  const hasInProgress = boards.some((b) => b.doneListId && b.moves && b.inProgressListId);
  const leadOutcome = (dels: Delivery[]): { value: Outcome<number>; samples: LeadSample[] } => {
    if (notReady) return { value: fail(notReady), samples: [] };
    if (!hasInProgress) return { value: fail("no_in_progress_list"), samples: [] };
    const samples = leadSamples(boards, dels);
    const med = median(samples.map((s) => s.seconds / 86400));
    return { value: med === null ? fail("no_data") : ok(med), samples };
  };
  const curLead = leadOutcome(curDel);
  const prevLead = leadOutcome(prevDel);
  const leadKpi: Kpi = {
    id: "leadTime", unit: "days", value: curLead.value,
    variation: curLead.value.ok && prevLead.value.ok ? { kind: "absolute", delta: curLead.value.value - prevLead.value.value } : noBase,
    sparkline: curLead.value.ok ? sparkValues(spark, curLead.samples, (s) => s.deliveredAt, (xs) => median(xs.map((s) => s.seconds / 86400))) : null,
    goal: goalOf(curLead.value, prefs.slos.leadTimeDays, "atMost"), note: trelloNote,
  };

  // first try
  const curRuns = runsIn(ds, cw);
  const curFinished = finishedPhases(ds, curRuns);
  const prevFinished = finishedPhases(ds, runsIn(ds, pw));
  const curFirst = firstTryPct(curFinished);
  const prevFirst = firstTryPct(prevFinished);
  const firstValue: Outcome<number> = curFirst === null ? fail("no_data") : ok(curFirst);
  const firstKpi: Kpi = {
    id: "firstTrySuccess", unit: "pct", value: firstValue,
    variation: curFirst !== null && prevFirst !== null ? { kind: "points", delta: curFirst - prevFirst } : noBase,
    sparkline: curFirst !== null ? sparkValues(spark, curFinished, (x) => x.run.startedAt, firstTryPct) : null,
    goal: goalOf(firstValue, prefs.slos.firstTrySuccessPct, "atLeast"), note: null,
  };

  // costs
  const events = costEvents(ds);
  const costIn = (w: Window, buckets: Window[]): Outcome<number> => {
    const list = events.filter((e) => inWindow(e.startedAt, w) && bucketIndex(buckets, e.startedAt) >= 0);
    if (list.length === 0) return fail("no_data");
    if (factor === null) return fail("no_fx_rate");
    return ok(list.reduce((a, e) => a + e.costUsd, 0) * factor);
  };
  const curCost = costIn(cw, dayBuckets(cw));
  const prevCost = costIn(pw, dayBuckets(pw));
  const costKpi: Kpi = {
    id: "totalCost", unit: "money", value: curCost, variation: percentVariation(curCost, prevCost),
    sparkline: curCost.ok && factor !== null
      ? sparkValues(spark, events, (e) => e.startedAt, (xs) => xs.reduce((a, e) => a + e.costUsd * factor, 0)).map((v) => v ?? 0)
      : null,
    goal: noGoal, note: null,
  };

  const perDelivery = (cost: Outcome<number>, dels: Outcome<number>): Outcome<number> => {
    if (!dels.ok) return dels;
    if (!cost.ok) return cost;
    if (dels.value === 0) return fail("no_data");
    return ok(cost.value / dels.value);
  };
  const curPer = perDelivery(curCost, delCount);
  const prevPer = perDelivery(prevCost, notReady ? fail(notReady) : ok(prevDel.length));
  const cpdTarget = convert(prefs.slos.costPerDelivery.amount, prefs.slos.costPerDelivery.currency, display, prefs.fxRate);
  const perKpi: Kpi = {
    id: "costPerDelivery", unit: "money", value: curPer, variation: percentVariation(curPer, prevPer),
    sparkline: curPer.ok && factor !== null
      ? spark.map((b) => {
        const n = curDel.filter((d) => inWindow(d.deliveredAt, b)).length;
        if (n === 0) return null;
        return events.filter((e) => inWindow(e.startedAt, b)).reduce((a, e) => a + e.costUsd * factor, 0) / n;
      })
      : null,
    goal: goalOf(curPer, cpdTarget, "atMost"), note: null,
  };

  const budget = budgetOf(input, factor);
  const budgetKpi: Kpi = {
    id: "budget", unit: "money",
    value: budget.ok ? ok(budget.value.spent) : fail(budget.reason),
    variation: budget.ok && budget.value.variationPct !== null ? { kind: "percent", delta: budget.value.variationPct } : noBase,
    sparkline: budget.ok ? budget.value.sparkline : null,
    goal: budget.ok
      ? { status: budget.value.alert ? "outside" : "inside", target: budget.value.budget, direction: "atMost" }
      : budget.reason === "no_budget" ? noGoal : { status: "unavailable", target: null, direction: "atMost" },
    note: "ignores_filters",
  };

  return {
    window: cw,
    previousWindow: pw,
    currency: display,
    kpis: [deliveriesKpi, leadKpi, firstKpi, costKpi, perKpi, budgetKpi],
    deliveriesByWeek: { data: notReady ? fail(notReady) : ok(weeksOf(cw, curDel)), note: trelloNote },
    timeSpent: { data: timeSpentOf(curLead, boards), note: trelloNote },
    costPerDay: costPerDayOf(events, cw, factor, prefs, display, now),
    engines: enginesOf(ds, cw, factor),
    quality: qualityOf(curFinished, phasesOfRuns(ds, curRuns), curDel, notReady, boards, prefs.publishFailureDays, trelloNote),
    topCards: topCardsOf(ds, cw, boards, factor),
    activity: activityOf(ds, cw, boards, notReady),
    budget: { data: budget, note: "ignores_filters" },
    projects: ds.projects,
  };
}

function sparkValues<T>(buckets: Window[], items: T[], at: (x: T) => number, value: (xs: T[]) => number | null): (number | null)[] {
  const groups: T[][] = buckets.map(() => []);
  for (const x of items) {
    const i = bucketIndex(buckets, at(x));
    if (i >= 0) groups[i].push(x);
  }
  return groups.map((g) => (g.length === 0 ? null : value(g)));
}

const NO_LABEL = "__sem_etiqueta__";

function weeksOf(w: Window, dels: Delivery[]): { weeks: WeekGroup[]; legend: LegendEntry[]; total: number } {
  const legend = new Map<string, LegendEntry>();
  for (const d of dels) {
    const key = d.label ? d.label.id : NO_LABEL;
    const e = legend.get(key);
    if (e) e.count += 1;
    else legend.set(key, { key, label: d.label ? d.label.name : null, color: d.label ? d.label.color : null, count: 1 });
  }
  const entries = [...legend.values()];
  const ordered = [
    ...entries.filter((e) => e.key !== NO_LABEL).sort((a, b) => b.count - a.count),
    ...entries.filter((e) => e.key === NO_LABEL),
  ];
  const buckets = weekBuckets(w);
  const weeks = buckets.map((b) => {
    const inWeek = dels.filter((d) => inWindow(d.deliveredAt, b));
    const segments: Segment[] = [];
    for (const e of ordered) {
      const n = inWeek.filter((d) => (d.label ? d.label.id : NO_LABEL) === e.key).length;
      if (n > 0) segments.push({ key: e.key, label: e.label ?? "", value: n });
    }
    return { window: b, total: inWeek.length, segments };
  });
  return { weeks, legend: ordered, total: dels.length };
}

function timeSpentOf(lead: { value: Outcome<number>; samples: LeadSample[] }, boards: BoardFeed[]): Outcome<TimeSpent> {
  if (!lead.value.ok) return fail(lead.value.reason);
  const samples = lead.samples.filter((s) => s.seconds > 0);
  const medSeconds = median(lead.samples.map((s) => s.seconds));
  const M = medSeconds === null ? 0 : medSeconds / 3600;
  if (samples.length === 0 || M <= 0) return fail("no_data");
  const machine = new Set<string>();
  const names = new Map<string, string>();
  for (const b of boards) {
    for (const r of b.flow?.rules ?? []) if (r.moment === "started") machine.add(r.listId);
    for (const l of b.moves?.lists ?? []) if (!names.has(l.id)) names.set(l.id, l.name);
  }
  const shares = new Map<string, number>();
  for (const s of samples) {
    const tl = s.delivery.timeline;
    let list = s.inProgressListId;
    for (let i = s.startIndex; i < s.delivery.deliveryIndex; i++) {
      const spent = tl[i + 1].date - tl[i].date;
      if (i > s.startIndex) list = tl[i].toListId;
      shares.set(list, (shares.get(list) ?? 0) + spent / s.seconds);
    }
  }
  const stages: Stage[] = [...shares].map(([listId, share]) => ({
    listId, name: names.get(listId) ?? listId, kind: machine.has(listId) ? "machine" as const : "human" as const,
    hours: round1((share / samples.length) * M), pct: 0,
  }));
  const r = round1(round1(M) - stages.reduce((a, s) => a + s.hours, 0));
  if (r !== 0 && stages.length > 0) {
    let top = 0;
    for (let i = 1; i < stages.length; i++) if (stages[i].hours > stages[top].hours) top = i;
    stages[top].hours = round1(stages[top].hours + r);
  }
  for (const s of stages) s.pct = (s.hours / M) * 100;
  const machineHours = round1(stages.filter((s) => s.kind === "machine").reduce((a, s) => a + s.hours, 0));
  const humanHours = round1(stages.filter((s) => s.kind === "human").reduce((a, s) => a + s.hours, 0));
  return ok({ medianHours: M, stages, machineHours, humanHours, humanPct: (humanHours / M) * 100 });
}

function dailyBudgetOf(prefs: PainelPrefs, display: Currency, now: Date): Outcome<number> {
  if (!prefs.budget) return fail("no_budget");
  const b = convert(prefs.budget.amount, prefs.budget.currency, display, prefs.fxRate);
  if (b === null) return fail("no_fx_rate");
  return ok(b / daysInMonth(now.getFullYear(), now.getMonth()));
}

function costPerDayOf(events: CostEvent[], w: Window, factor: number | null, prefs: PainelPrefs, display: Currency, now: Date): Outcome<CostPerDay> {
  const buckets = dayBuckets(w);
  const inside = events.filter((e) => inWindow(e.startedAt, w) && bucketIndex(buckets, e.startedAt) >= 0);
  if (inside.length === 0) return fail("no_data");
  if (factor === null) return fail("no_fx_rate");
  const totals = new Map<string, number>();
  const perDay: Map<string, number>[] = buckets.map(() => new Map());
  for (const e of inside) {
    const v = e.costUsd * factor;
    const day = perDay[bucketIndex(buckets, e.startedAt)];
    day.set(e.key, (day.get(e.key) ?? 0) + v);
    totals.set(e.key, (totals.get(e.key) ?? 0) + v);
  }
  const series = [...totals].map(([key, total]) => ({ key, total })).sort((a, b) => b.total - a.total);
  const days = buckets.map((b, i) => {
    const segments = series.filter((s) => perDay[i].has(s.key)).map((s) => ({ key: s.key, label: s.key, value: perDay[i].get(s.key) as number }));
    return { window: b, total: segments.reduce((a, s) => a + s.value, 0), segments };
  });
  return ok({ days, series, periodSpent: series.reduce((a, s) => a + s.total, 0), dailyBudget: dailyBudgetOf(prefs, display, now) });
}

function enginesOf(ds: Dataset, w: Window, factor: number | null): Outcome<EngineRow[]> {
  // `priced`: some of the row's work came with a cost; an engine that reports none (codex,
  // the agent) has no cost to show, which is not the same as costing nothing.
  interface Acc { row: EngineRow; uses: Map<string, number>; durations: number[]; priced: boolean }
  const rows = new Map<string, Acc>();
  const rowFor = (model: string | null, engine: string): Acc => {
    const key = model !== null && model !== "" ? model : engine;
    let acc = rows.get(key);
    if (!acc) {
      acc = {
        row: {
          model: key, engine, mainUse: "", executions: 0, tokens: { input: 0, output: 0, cache: 0 }, costUsd: 0,
          success: { finished: 0, finalized: 0, pct: null }, p95Seconds: null, donePhases: 0, costPerDonePhaseUsd: null,
          cost: fail("no_data"), costPerDonePhase: fail("no_data"),
        },
        uses: new Map(), durations: [], priced: false,
      };
      rows.set(key, acc);
    }
    return acc;
  };
  const runs = runsIn(ds, w);
  const runKey = new Map<number, Acc>();
  for (const r of runs) {
    const a = rowFor(r.model, r.engine);
    runKey.set(r.id, a);
    a.row.executions += 1;
    a.uses.set("run", (a.uses.get("run") ?? 0) + 1);
    if (r.endedAt !== null) a.durations.push(r.endedAt - r.startedAt);
    a.row.tokens.input += r.tokensIn;
    a.row.tokens.output += r.tokensOut;
    a.row.tokens.cache += r.tokensCacheRead + r.tokensCacheCreate;
    a.row.costUsd += num(r.costUsd);
    if (r.costUsd !== null) a.priced = true;
    if (r.status !== "running") a.row.success.finalized += 1;
    if (r.status === "finished") a.row.success.finished += 1;
  }
  for (const s of ds.sessions) {
    if (!inWindow(s.startedAt, w)) continue;
    const a = rowFor(s.model, s.engine);
    a.row.executions += 1;
    a.uses.set(s.command, (a.uses.get(s.command) ?? 0) + 1);
    if (s.endedAt !== null) a.durations.push(s.endedAt - s.startedAt);
    const t = sessionTokens(s.tokens);
    a.row.tokens.input += t.input;
    a.row.tokens.output += t.output;
    a.row.tokens.cache += t.cacheRead + t.cacheCreate;
    a.row.costUsd += num(s.costUsd);
    if (s.costUsd !== null) a.priced = true;
  }
  for (const p of ds.phases) {
    if (p.status !== "done") continue;
    const runAcc = runKey.get(p.runRowId);
    if (!runAcc) continue;
    const target = p.model !== null && p.model !== "" ? rows.get(p.model) : runAcc;
    if (target) target.row.donePhases += 1;
  }
  if (rows.size === 0) return fail("no_data");
  const out = [...rows.values()].map(({ row, uses, durations, priced }) => {
    let best = -1;
    for (const [cmd, n] of uses) if (n > best) { best = n; row.mainUse = cmd; }
    row.success.pct = row.success.finalized === 0 ? null : (row.success.finished / row.success.finalized) * 100;
    row.p95Seconds = percentile95(durations);
    row.costPerDonePhaseUsd = row.donePhases === 0 || !priced ? null : row.costUsd / row.donePhases;
    row.cost = !priced ? fail("no_cost") : factor === null ? fail("no_fx_rate") : ok(row.costUsd * factor);
    row.costPerDonePhase = !priced ? fail("no_cost") : row.costPerDonePhaseUsd === null ? fail("no_data") : factor === null ? fail("no_fx_rate") : ok(row.costPerDonePhaseUsd * factor);
    return row;
  });
  out.sort((a, b) => b.costUsd - a.costUsd || b.executions - a.executions);
  return ok(out);
}

function qualityOf(
  finished: { phase: PhaseRow; run: RunRow }[], windowPhases: PhaseRow[], dels: Delivery[], notReady: Reason | null, boards: BoardFeed[], graceDays: number, note: Note,
): Quality {
  const reworkCount = finished.filter((x) => x.phase.attempt > 1).length;
  const rework: Quality["rework"] = finished.length === 0
    ? fail("no_data") : ok({ count: reworkCount, total: finished.length, pct: (reworkCount / finished.length) * 100 });
  let publishFailure: Quality["publishFailure"];
  let recovery: Quality["recovery"];
  if (notReady) {
    publishFailure = fail(notReady);
    recovery = fail(notReady);
  } else {
    const done = new Map(boards.map((b) => [b.boardId, b.doneListId]));
    const incidents: { leftAt: number; recoveredAt: number | null }[] = [];
    for (const d of dels) {
      const next = d.timeline[d.deliveryIndex + 1];
      const doneList = done.get(d.boardId);
      if (!next || next.toListId === doneList || next.date - d.deliveredAt > graceDays * 86400) continue;
      const back = d.timeline.slice(d.deliveryIndex + 2).find((mv) => mv.toListId === doneList);
      incidents.push({ leftAt: next.date, recoveredAt: back ? back.date : null });
    }
    publishFailure = dels.length === 0
      ? fail("no_data") : ok({ failures: incidents.length, deliveries: dels.length, pct: (incidents.length / dels.length) * 100 });
    const recovered = incidents.filter((i) => i.recoveredAt !== null);
    const open = incidents.length - recovered.length;
    recovery = incidents.length === 0 ? ok({ kind: "no_incidents" })
      : recovered.length === 0 ? ok({ kind: "open", open })
        : ok({ kind: "median", seconds: median(recovered.map((i) => (i.recoveredAt as number) - i.leftAt)) as number, open });
  }
  const retries = new Map<PhaseType, number>();
  for (const phase of windowPhases) {
    if (phase.attempt <= 1) continue;
    const t = phaseType(phase.title);
    retries.set(t, (retries.get(t) ?? 0) + phase.attempt - 1);
  }
  return {
    rework, publishFailure, recovery,
    retries: [...retries].map(([type, n]) => ({ type, retries: n })).sort((a, b) => b.retries - a.retries),
    note,
  };
}

function topCardsOf(ds: Dataset, w: Window, boards: BoardFeed[], factor: number | null): Outcome<CardRow[]> {
  const names = new Map<string, string>();
  for (const b of boards) for (const c of b.moves?.cards ?? []) if (!names.has(c.cardId)) names.set(c.cardId, c.name);
  const cards = new Map<string, { costUsd: number; seconds: number; retries: number }>();
  const acc = (id: string) => {
    let a = cards.get(id);
    if (!a) { a = { costUsd: 0, seconds: 0, retries: 0 }; cards.set(id, a); }
    return a;
  };
  const runCard = new Map<number, string>();
  for (const r of runsIn(ds, w)) {
    if (!r.cardId) continue;
    const a = acc(r.cardId);
    runCard.set(r.id, r.cardId);
    a.costUsd += num(r.costUsd);
    if (r.endedAt !== null) a.seconds += r.endedAt - r.startedAt;
  }
  for (const s of ds.sessions) {
    if (!s.cardId || !inWindow(s.startedAt, w)) continue;
    const a = acc(s.cardId);
    a.costUsd += num(s.costUsd);
    if (s.endedAt !== null) a.seconds += s.endedAt - s.startedAt;
  }
  for (const p of ds.phases) {
    const id = runCard.get(p.runRowId);
    if (id !== undefined && p.attempt > 1) acc(id).retries += p.attempt - 1;
  }
  if (cards.size === 0) return fail("no_data");
  const rows: CardRow[] = [...cards].map(([cardId, a]) => ({
    cardId, name: names.get(cardId) ?? Array.from(cardId).slice(0, 8).join(""), named: names.has(cardId),
    costUsd: a.costUsd, hours: a.seconds / 3600, retries: a.retries,
    cost: factor === null ? fail<number>("no_fx_rate") : ok(a.costUsd * factor),
  }));
  rows.sort((a, b) => b.costUsd - a.costUsd || b.hours - a.hours);
  return ok(rows.slice(0, 5));
}

function activityOf(ds: Dataset, w: Window, boards: BoardFeed[], notReady: Reason | null): Outcome<ActivityEvent[]> {
  const events: ActivityEvent[] = [];
  for (const s of ds.sessions) {
    if (s.command === "planning" && s.endedAt !== null && inWindow(s.endedAt, w)) events.push({ kind: "spec_generated", date: s.endedAt, project: s.project });
  }
  const phasesOf = new Map<number, PhaseRow[]>();
  for (const p of ds.phases) {
    const list = phasesOf.get(p.runRowId);
    if (list) list.push(p);
    else phasesOf.set(p.runRowId, [p]);
  }
  for (const r of ds.runs) {
    if (r.endedAt === null || !inWindow(r.endedAt, w)) continue;
    for (const p of phasesOf.get(r.id) ?? []) {
      const base = { date: r.endedAt, project: r.project, runId: r.runId, num: p.num, title: p.title, attempt: p.attempt };
      if (p.attempt > 1) events.push({ kind: "phase_repeated", ...base });
      else if (p.status === "done") events.push({ kind: "phase_done", ...base });
    }
  }
  if (!notReady) {
    for (const b of boards) {
      if (!b.doneListId || !b.moves) continue;
      const names = new Map(b.moves.cards.map((c) => [c.cardId, c.name]));
      for (const mv of b.moves.moves) {
        if (mv.toListId !== b.doneListId || !inWindow(mv.date, w)) continue;
        events.push({ kind: "publish", date: mv.date, boardId: b.boardId, cardId: mv.cardId, cardName: names.get(mv.cardId) ?? mv.cardName, memberName: mv.memberName });
      }
    }
  }
  if (events.length === 0) return fail("no_data");
  const sorted = events.map((e, i) => ({ e, i })).sort((a, b) => b.e.date - a.e.date || a.i - b.i).map((x) => x.e);
  return ok(sorted.slice(0, 5));
}

function budgetOf(input: PainelInput, factor: number | null): Outcome<BudgetRecord> {
  const { prefs, now, globalMonth } = input;
  if (!prefs.budget) return fail("no_budget");
  const budget = convert(prefs.budget.amount, prefs.budget.currency, input.filters.currency, prefs.fxRate);
  if (budget === null || factor === null) return fail("no_fx_rate");
  const y = now.getFullYear(), m = now.getMonth(), d = now.getDate();
  const D = daysInMonth(y, m);
  const events = costEvents(globalMonth);
  const sum = (w: Window) => events.filter((e) => inWindow(e.startedAt, w)).reduce((a, e) => a + e.costUsd * factor, 0);
  const spent = sum({ from: dayStart(y, m, 1), to: dayEnd(y, m, d) });
  const prevDay = Math.min(d, daysInMonth(y, m - 1));
  const previousSpent = sum({ from: dayStart(y, m - 1, 1), to: dayEnd(y, m - 1, prevDay) });
  const sparkline: number[] = [];
  for (let k = 1; k <= d; k++) sparkline.push(sum({ from: dayStart(y, m, 1), to: dayEnd(y, m, k) }));
  if (sparkline.length === 1) sparkline.unshift(0);
  const projection = (spent / d) * D;
  return ok({
    budget, spent, projection, usedPct: (spent / budget) * 100, daily: budget / D, previousSpent,
    variationPct: previousSpent === 0 ? null : ((spent - previousSpent) / previousSpent) * 100,
    alert: projection > budget, sparkline,
  });
}

