// What the history view decides: display statuses, spec names, token totals, the filters and
// the four totals. Other views read the display status, the phases document's name and the totals too.
import { messageText as m, messageTextPlural } from "../frame/i18n";
import { formatCost } from "../frame/formats";

type Obj = Record<string, unknown>;
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

export type DisplayStatus = "concluida" | "falhou" | "cancelada" | "em-andamento" | "nao-iniciou" | "pendente" | "pulada";
export const RUN_STATUS_ORDER: readonly DisplayStatus[] = ["concluida", "falhou", "cancelada", "em-andamento", "nao-iniciou"];
export type HistoryPeriod = "today" | "7d" | "30d" | "all";
export const HISTORY_PERIODS: readonly HistoryPeriod[] = ["today", "7d", "30d", "all"];
const PERIOD_DAYS: Record<HistoryPeriod, number | null> = { today: 1, "7d": 7, "30d": 30, all: null };

export function runTokens(run: Obj): number {
  return num(run.tokensIn) + num(run.tokensOut) + num(run.tokensCacheRead) + num(run.tokensCacheCreate);
}

export function sessionTokenTotal(session: Obj): number {
  const t = session.tokens && typeof session.tokens === "object" ? (session.tokens as Obj) : {};
  return num(t.input_tokens) + num(t.output_tokens) + num(t.cache_read_input_tokens) + num(t.cache_creation_input_tokens);
}

export function runDisplayStatus(run: Obj): DisplayStatus {
  switch (run.status) {
    case "running": return "em-andamento";
    case "finished": return "concluida";
    case "cancelado": return "cancelada";
  }
  const ended = typeof run.endedAt === "number" ? run.endedAt : null;
  if (runTokens(run) === 0 && ended !== null && Math.trunc(ended - num(run.startedAt)) < 1) return "nao-iniciou";
  return "falhou";
}

export function phaseDisplayStatus(status: unknown): DisplayStatus {
  switch (status) {
    case "done": return "concluida";
    case "running": return "em-andamento";
    case "failed": return "falhou";
    case "skipped": return "pulada";
    default: return "pendente";
  }
}

export const STATUS_TONE: Record<DisplayStatus, "success" | "danger" | "accent" | "neutral"> = {
  concluida: "success", falhou: "danger", "em-andamento": "accent", pendente: "neutral", "nao-iniciou": "neutral", cancelada: "neutral", pulada: "neutral",
};

/** The feature folder of a run's document (".spec/features/<slug>/"), else its last path component. */
export function specName(input: unknown): string {
  const text = str(input) ?? "";
  const match = /(?:^|[\\/])\.spec[\\/]features[\\/]([^\\/]+)[\\/]/.exec(text);
  if (match) return match[1];
  const parts = text.split(/[\\/]/);
  return parts[parts.length - 1];
}

/** Local midnight of today minus (days − 1) days, in seconds; null for the whole period. */
export function periodStart(period: HistoryPeriod, now: Date): number | null {
  const days = PERIOD_DAYS[period];
  if (days === null) return null;
  return Math.floor(new Date(now.getFullYear(), now.getMonth(), now.getDate() - (days - 1)).getTime() / 1000);
}

export interface HistoryFilters { search: string; period: HistoryPeriod; status: "all" | DisplayStatus; hideNotStarted: boolean }
export const DEFAULT_FILTERS: HistoryFilters = { search: "", period: "7d", status: "all", hideNotStarted: false };

function matches(needle: string, ...fields: unknown[]): boolean {
  if (needle === "") return true;
  return fields.some((f) => typeof f === "string" && f.toLowerCase().includes(needle));
}

export function filterRuns(runs: Obj[], f: HistoryFilters, now: Date): Obj[] {
  const from = periodStart(f.period, now);
  const needle = f.search.trim().toLowerCase();
  return runs.filter((r) => {
    if (from !== null && !(num(r.startedAt) >= from)) return false;
    const s = runDisplayStatus(r);
    if (f.hideNotStarted && s === "nao-iniciou") return false;
    if (f.status !== "all" && s !== f.status) return false;
    return matches(needle, specName(r.input), r.runId, r.input);
  });
}

export function filterSessions(sessions: Obj[], f: HistoryFilters, now: Date): Obj[] {
  const from = periodStart(f.period, now);
  const needle = f.search.trim().toLowerCase();
  return sessions.filter((s) => (from === null || num(s.startedAt) >= from) && matches(needle, s.model, s.command, s.sessionId));
}

const two = new Intl.NumberFormat("pt-BR", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const KNOWN_COMMANDS = ["init", "planning", "ai-context"] as const;

export interface HistoryTotals {
  cost: string; costLine: string | null;
  tokens: number; tokensLine: string | null;
  runs: number; runsLine: string | null;
  sessions: number; sessionsLine: string | null;
}

export function totalsOf(runs: Obj[], sessions: Obj[]): HistoryTotals {
  const runCost = runs.reduce((a, r) => a + num(r.costUsd), 0);
  const sessionCost = sessions.reduce((a, s) => a + num(s.costUsd), 0);
  const runTotals = runs.map(runTokens);
  const tokens = runTotals.reduce((a, n) => a + n, 0) + sessions.reduce((a, s) => a + sessionTokenTotal(s), 0);
  const largest = runTotals.reduce((a, n) => Math.max(a, n), 0);
  const counts = new Map<DisplayStatus, number>();
  for (const r of runs) counts.set(runDisplayStatus(r), (counts.get(runDisplayStatus(r)) ?? 0) + 1);
  const runParts = RUN_STATUS_ORDER.filter((s) => (counts.get(s) ?? 0) > 0).map((s) => messageTextPlural(`history.count.${s}`, counts.get(s) as number));
  const commands = new Map<string, number>();
  for (const s of sessions) {
    const c = typeof s.command === "string" ? s.command : "";
    commands.set(c, (commands.get(c) ?? 0) + 1);
  }
  const sessionParts: string[] = [];
  for (const c of KNOWN_COMMANDS) if (commands.has(c)) sessionParts.push(m("history.count.command", { n: commands.get(c), command: c }));
  if (commands.has("chat")) sessionParts.push(messageTextPlural("history.count.chat", commands.get("chat") as number));
  for (const [c, n] of commands) if (!(KNOWN_COMMANDS as readonly string[]).includes(c) && c !== "chat") sessionParts.push(m("history.count.command", { n, command: c }));
  return {
    cost: formatCost(runCost + sessionCost),
    costLine: runs.length + sessions.length > 0 ? m("history.kpi.costLine", { runs: two.format(runCost), sessions: two.format(sessionCost) }) : null,
    tokens,
    tokensLine: tokens > 0 ? m("history.kpi.tokensLine", { pct: Math.round((largest / tokens) * 100) }) : null,
    runs: runs.length,
    runsLine: runParts.length ? runParts.join(" · ") : null,
    sessions: sessions.length,
    sessionsLine: sessionParts.length ? sessionParts.join(" · ") : null,
  };
}

const pad = (n: number) => String(n).padStart(2, "0");

/** 14:07 on the current local day, else 05/03 14:07. */
export function shortTime(seconds: unknown, now: Date): string {
  const d = new Date(num(seconds) * 1000);
  const clock = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? clock : `${pad(d.getDate())}/${pad(d.getMonth() + 1)} ${clock}`;
}

/** 05/03/2026 14:07:09, or "—" without a moment. */
export function longTime(seconds: unknown): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "—";
  const d = new Date(seconds * 1000);
  return `${pad(d.getDate())}/${pad(d.getMonth() + 1)}/${d.getFullYear()} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

/** The developer log lines of a run from the project's log file text: "[hh:mm:ss] message" within the run. */
export function runLogFromFile(text: string, startedAt: number, endedAt: number | null, now: number): { line: string; at: number }[] {
  const out: { line: string; at: number }[] = [];
  const start = new Date(startedAt * 1000);
  const base = Date.UTC(start.getUTCFullYear(), start.getUTCMonth(), start.getUTCDate()) / 1000;
  const end = endedAt ?? now;
  for (const raw of text.split("\n")) {
    // eslint-disable-next-line no-control-regex
    const clean = raw.replace(/\x1b\[[0-9;?]*[ -/]*[@-~]/g, "").replace(/\x1b[@-_]/g, "").replace(/\r/g, "").replace(/\s+$/, "");
    if (clean.trim() === "") continue;
    const match = /^\[(\d{2}):(\d{2}):(\d{2})\](?:\s+(.*))?$/.exec(clean);
    if (!match) continue;
    let at = base + Number(match[1]) * 3600 + Number(match[2]) * 60 + Number(match[3]);
    if (at < startedAt - 60) at += 86400;
    if (at < startedAt || at > end) continue;
    out.push({ line: `[${match[1]}:${match[2]}:${match[3]}] ${match[4] ?? ""}`, at });
  }
  return out;
}

type KeptRun = { log: unknown[]; active: boolean; starting: boolean; started: unknown; finished: unknown };
type Executions = { displayedRun: string | null; mainRun: KeptRun | null; entries: Record<string, { mainProject?: string; run?: KeptRun }> };

type Copy = { project: string; path: string; kind: string; executionId: string | null; orphanCause: string | null };

/**
 * The folder a project's run ran in: the separate copy whose run the build view kept is this
 * run, or the listed copy made for it while its folder is there, else the project itself.
 * The history lists a run in a copy under its project, while its log lines, its saved state
 * and its log file stay with the copy.
 */
export function runFolderOf(project: string, runId: string, shown: KeptRun, executions: Executions, copies: readonly Copy[] = []): string {
  const isThis = (r: KeptRun | null | undefined) => !!r && [r.started, r.finished].some((e) => (e as Obj | null)?.run === runId);
  if (runId === "") return project;
  for (const [folder, entry] of Object.entries(executions.entries)) {
    if (entry.mainProject === project && isThis(executions.displayedRun === folder ? shown : entry.run)) return folder;
  }
  const copy = copies.find((w) => w.project === project && w.kind === "run" && w.executionId === runId && w.orphanCause !== "pasta-ausente");
  return copy?.path ?? project;
}

/** The run fields the build view keeps for a project: a shown or stored copy's, or the open project's main tree. */
export function keptRunOf(project: string, open: string | null, shown: KeptRun, executions: Executions): KeptRun | null {
  if (executions.displayedRun === project) return shown;
  const stored = executions.entries[project]?.run;
  if (stored) return stored;
  if (project !== open) return null;
  return executions.displayedRun === null ? shown : executions.mainRun;
}

const momentOf = (e: unknown): number | null => {
  const o = (e ?? {}) as Obj;
  if (typeof o.at === "number") return o.at;
  const t = typeof o.ts === "string" ? Date.parse(o.ts) : NaN;
  return Number.isFinite(t) ? t : null;
};

/**
 * The page's own log lines of a past run: all of them when the build view's run is this
 * run, else those stamped between its start and its end (or now), in milliseconds.
 */
export function pageRunLog(log: readonly unknown[], whole: boolean, startedAt: number, endedAt: number | null, nowMs: number): unknown[] {
  if (whole) return [...log];
  const from = startedAt * 1000;
  const to = endedAt === null ? nowMs : endedAt * 1000;
  return log.filter((e) => {
    const t = momentOf(e);
    return t !== null && t >= from && t <= to;
  });
}
