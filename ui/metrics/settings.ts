// The settings section "Orçamento e metas": the form's values, how they are read from the
// stored preferences and turned back into entries, checked and saved.
import {
  DEFAULT_PUBLISH_FAILURE_DAYS, DEFAULT_SLOS, parseFxRate, parseInProgressList, parseMoney, parsePublishFailureDays, parseSlos, prefMessageKey,
  type Currency, type Money, type Slos,
} from "./compute";

export interface BoardSetting { boardId: string; name: string; inProgressListId: string | null }
export interface LoadedSettings { budget: Money | null; fxRate: number | null; slos: Slos | null; publishFailureDays: number | null; boards: BoardSetting[] }

export interface SettingsForm {
  budgetAmount: string; budgetCurrency: Currency;
  fxRate: string;
  leadTimeDays: string; firstTrySuccessPct: string; costAmount: string; costCurrency: Currency; deliveries: string;
  publishFailureDays: string;
  inProgress: Record<string, string>;
}

const text = (n: number) => String(n);

/** Absent values stay absent; present but invalid ones read as their defaults. */
export function loadedFrom(raw: Record<string, unknown>, boards: BoardSetting[]): LoadedSettings {
  const present = (k: string) => raw[k] !== null && raw[k] !== undefined;
  return {
    budget: parseMoney(raw["painel.budget"]),
    fxRate: parseFxRate(raw["painel.fxRate"]),
    slos: present("painel.slos") ? parseSlos(raw["painel.slos"]) : null,
    publishFailureDays: present("painel.publishFailureDays") ? parsePublishFailureDays(raw["painel.publishFailureDays"]) : null,
    boards,
  };
}

export function formOf(s: LoadedSettings): SettingsForm {
  const slos = s.slos ?? DEFAULT_SLOS;
  return {
    budgetAmount: s.budget ? text(s.budget.amount) : "",
    budgetCurrency: s.budget ? s.budget.currency : "USD",
    fxRate: s.fxRate !== null ? text(s.fxRate) : "",
    leadTimeDays: text(slos.leadTimeDays),
    firstTrySuccessPct: text(slos.firstTrySuccessPct),
    costAmount: text(slos.costPerDelivery.amount),
    costCurrency: slos.costPerDelivery.currency,
    deliveries: text(slos.deliveriesPerPeriod),
    publishFailureDays: text(s.publishFailureDays ?? DEFAULT_PUBLISH_FAILURE_DAYS),
    inProgress: Object.fromEntries(s.boards.map((b) => [b.boardId, b.inProgressListId ?? ""])),
  };
}

/** null for an empty field, NaN for text that is no number; the first "," is the decimal point. */
export function parseNumberField(raw: string): number | null {
  const t = raw.trim();
  if (t === "") return null;
  const s = t.replace(",", ".");
  if (!/^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(s)) return NaN;
  return Number(s);
}

export type Entry = [key: string, value: unknown];

export function entriesOf(form: SettingsForm, boards: BoardSetting[]): Entry[] {
  const n = (raw: string) => {
    const v = parseNumberField(raw);
    return v === null ? NaN : v;
  };
  const budget = parseNumberField(form.budgetAmount);
  const fx = parseNumberField(form.fxRate);
  const out: Entry[] = [
    ["painel.budget", budget === null ? null : { amount: budget, currency: form.budgetCurrency }],
    ["painel.fxRate", fx === null ? null : { usdToBrl: fx }],
    ["painel.slos", {
      leadTimeDays: n(form.leadTimeDays), firstTrySuccessPct: n(form.firstTrySuccessPct),
      costPerDelivery: { amount: n(form.costAmount), currency: form.costCurrency }, deliveriesPerPeriod: n(form.deliveries),
    }],
    ["painel.publishFailureDays", { days: n(form.publishFailureDays) }],
  ];
  for (const b of boards) {
    const list = form.inProgress[b.boardId] ?? "";
    out.push([`trello.inProgressList:${b.boardId}`, list === "" ? null : { listId: list }]);
  }
  return out;
}

export const fieldOf = (key: string) => (key.startsWith("painel.") ? key.slice("painel.".length) : key);

/** Field name → catalogue key of its first problem. */
export function checkEntries(form: SettingsForm, entries: Entry[]): Record<string, string> {
  const errors: Record<string, string> = {};
  for (const [field, raw] of [["budget", form.budgetAmount], ["fxRate", form.fxRate]] as const) {
    if (Number.isNaN(parseNumberField(raw))) errors[field] = "settings.budget.notNumber";
  }
  for (const [key, value] of entries) {
    const msg = prefMessageKey(key, value);
    const field = fieldOf(key);
    if (msg && !(field in errors)) errors[field] = msg;
  }
  return errors;
}

export const snapshotOf = (entries: Entry[]): Record<string, string> => Object.fromEntries(entries.map(([k, v]) => [k, JSON.stringify(v)]));

export function changedEntries(entries: Entry[], snapshot: Record<string, string>): Entry[] {
  return entries.filter(([k, v]) => snapshot[k] !== JSON.stringify(v));
}

/** The stored list that a board no longer reports stays selectable by its id. */
export function listOptions(lists: { id: string; name: string }[], stored: string | null): { id: string; name: string }[] {
  if (stored && !lists.some((l) => l.id === stored)) return [...lists, { id: stored, name: stored }];
  return lists;
}

export { parseInProgressList };
