// Number, date, token, cost and duration formats shared by every view.
import { messageText } from "./i18n";

/**
 * A value made at its first use. The page's first Intl object loads the locale's data,
 * several milliseconds in WebKit, which its start should not pay for a first view that
 * shows no number.
 */
export function madeOnFirstUse<T>(make: () => T): () => T {
  let value: T | undefined;
  return () => (value ??= make());
}

const fmt1 = madeOnFirstUse(() => new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 1 }));
const fmt0 = madeOnFirstUse(() => new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 0 }));
const fmt2 = madeOnFirstUse(() => new Intl.NumberFormat("pt-BR", { minimumFractionDigits: 2, maximumFractionDigits: 2 }));

const finite = (n: unknown): number => (typeof n === "number" && Number.isFinite(n) ? n : 0);

/** A number in pt-BR with at most one decimal digit; anything not finite reads as zero. */
export function formatNumber(n: unknown): string {
  return fmt1().format(finite(n));
}

/** A whole number in pt-BR. */
export function formatInteger(n: unknown): string {
  return fmt0().format(finite(n));
}

const two = (n: number) => String(n).padStart(2, "0");

/** dd/mm/yyyy, or dd/mm with `short`. Takes a Date or seconds since the epoch. */
export function formatDate(value: Date | number, short = false): string {
  const d = typeof value === "number" ? new Date(value * 1000) : value;
  const base = `${two(d.getDate())}/${two(d.getMonth() + 1)}`;
  return short ? base : `${base}/${d.getFullYear()}`;
}

// Cut, not rounded, so that 1.999 k never reads as 2,0 k.
const cut1 = (n: number) => Math.floor(n * 10) / 10;

export function formatTokens(n: unknown): string {
  const v = finite(n);
  if (v <= 0) return "0";
  if (v < 1000) return String(Math.floor(v));
  if (v < 1_000_000) return messageText("format.tokens.k", { n: fmt1().format(cut1(v / 1000)) });
  return messageText("format.tokens.m", { n: fmt1().format(cut1(v / 1_000_000)) });
}

export function formatCost(usd: unknown): string {
  if (typeof usd !== "number" || !Number.isFinite(usd)) return messageText("format.cost.missing");
  return messageText("format.cost", { value: fmt2().format(usd) });
}

export function formatDuration(seconds: unknown): string {
  const s = Math.max(0, Math.floor(finite(seconds)));
  if (s < 60) return messageText("format.duration.s", { s });
  if (s < 3600) return messageText("format.duration.ms", { m: Math.floor(s / 60), s: two(s % 60) });
  return messageText("format.duration.hm", { h: Math.floor(s / 3600), m: two(Math.floor((s % 3600) / 60)) });
}

export function formatClock(seconds: unknown): string {
  const s = Math.max(0, Math.floor(finite(seconds)));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${two(m)}:${two(s % 60)}`;
}
