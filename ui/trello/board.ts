// What the board view derives from a snapshot: columns, filtering, the filter options,
// where a dragged card lands and where the keyboard moves a card.
import { byPos, labelKey, type BoardCard, type BoardList, type BoardMember, type BoardSnapshot, type CardLabel, type Filters } from "../core/trelloState";

export interface Column {
  list: BoardList;
  cards: BoardCard[];
  shown: BoardCard[];
}

const lower = (s: string) => s.toLocaleLowerCase("pt-BR");

export function filteringActive(f: Filters): boolean {
  return f.query.trim() !== "" || f.labelKeys.length > 0 || f.memberIds.length > 0;
}

export function cardMatches(card: BoardCard, f: Filters): boolean {
  const q = lower(f.query.trim());
  if (q !== "" && !lower(card.name).includes(q)) return false;
  if (f.labelKeys.length > 0 && !(card.labels ?? []).some((l) => f.labelKeys.includes(labelKey(l)))) return false;
  if (f.memberIds.length > 0 && !(card.members ?? []).some((p) => f.memberIds.includes(p.id))) return false;
  return true;
}

export function columnsOf(board: BoardSnapshot, f: Filters): Column[] {
  return byPos(board.lists).map((list) => {
    const cards = byPos(board.cards.filter((c) => c.idList === list.id));
    return { list, cards, shown: cards.filter((c) => cardMatches(c, f)) };
  });
}

/** The distinct labels of all cards, in order of first appearance; a label with neither name nor colour is no option. */
export function labelOptions(board: BoardSnapshot): CardLabel[] {
  const seen = new Set<string>();
  const out: CardLabel[] = [];
  for (const c of board.cards) {
    for (const l of c.labels ?? []) {
      if (l.name.trim() === "" && !l.color) continue;
      const k = labelKey(l);
      if (seen.has(k)) continue;
      seen.add(k);
      out.push(l);
    }
  }
  return out;
}

const collator = new Intl.Collator("pt-BR");

export function memberOptions(board: BoardSnapshot): BoardMember[] {
  const byId = new Map<string, BoardMember>();
  for (const c of board.cards) for (const p of c.members ?? []) if (!byId.has(p.id)) byId.set(p.id, p);
  return [...byId.values()].sort((a, b) => collator.compare(a.fullName, b.fullName));
}

/** The members the card forms offer: the board's own, else those found on cards. */
export function formMembers(board: BoardSnapshot): BoardMember[] {
  return board.members.length > 0 ? board.members : memberOptions(board);
}

/** A label's text on a tile or chip: its name, else its colour; null when it has neither. */
export function labelText(l: CardLabel): string | null {
  if (l.name.trim() !== "") return l.name;
  return l.color ? l.color : null;
}

const HUES = ["green", "yellow", "orange", "red", "purple", "blue", "sky", "lime", "pink", "black"];
/** The style class of a Trello colour name. */
export function labelStyle(color: string | null): string {
  if (!color) return "nv-tlabel-neutral";
  const m = /^([a-z]+)(_dark|_light)?$/.exec(color);
  if (!m || !HUES.includes(m[1])) return "nv-tlabel-neutral";
  return `nv-tlabel-${m[1]}${m[2] ? ` nv-tlabel${m[2].replace("_", "-")}` : ""}`;
}

const DOTS = ["neutral", "accent", "warning", "success", "purple", "danger"];
export const columnDot = (index: number) => DOTS[index % 6];

// ------------------------------------------------------------------------------ dragging

export const DRAG_THRESHOLD = 5;
export const EDGE = 48;
export const SCROLL_STEP = 16;

export function pastThreshold(dx: number, dy: number): boolean {
  return Math.hypot(dx, dy) >= DRAG_THRESHOLD;
}

/** The scroll step towards an edge the pointer is near (within 48 px), or 0. */
export function edgeScroll(pointer: number, start: number, end: number): number {
  if (pointer - start < EDGE) return -SCROLL_STEP;
  if (end - pointer < EDGE) return SCROLL_STEP;
  return 0;
}

export interface ColumnBox {
  listId: string;
  left: number;
  right: number;
  /** Vertical middles of the column's shown cards, in order. */
  cards: { id: string; middle: number }[];
}

/** The column nearest to the pointer horizontally (the first on a tie) and the card the drop goes before. */
export function dropTarget(columns: readonly ColumnBox[], x: number, y: number, draggedId: string): { listId: string; beforeCardId: string | null } | null {
  let best: ColumnBox | null = null;
  let bestDistance = Infinity;
  for (const c of columns) {
    const d = x < c.left ? c.left - x : x > c.right ? x - c.right : 0;
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  if (!best) return null;
  const before = best.cards.find((c) => c.id !== draggedId && c.middle > y);
  return { listId: best.listId, beforeCardId: before ? before.id : null };
}

// ------------------------------------------------------------------------ keyboard moves

export type ArrowKey = "ArrowUp" | "ArrowDown" | "ArrowLeft" | "ArrowRight";

/** Where Alt + an arrow moves a card among the columns as shown, or null for nothing. */
export function keyboardTarget(columns: readonly Column[], cardId: string, key: ArrowKey): { listId: string; beforeCardId: string | null } | null {
  const ci = columns.findIndex((c) => c.shown.some((card) => card.id === cardId));
  if (ci < 0) return null;
  const shown = columns[ci].shown;
  const i = shown.findIndex((c) => c.id === cardId);
  const listId = columns[ci].list.id;
  if (key === "ArrowUp") return i === 0 ? null : { listId, beforeCardId: shown[i - 1].id };
  if (key === "ArrowDown") {
    if (i === shown.length - 1) return null;
    const after = shown[i + 2];
    return { listId, beforeCardId: after ? after.id : null };
  }
  const ti = key === "ArrowLeft" ? ci - 1 : ci + 1;
  if (ti < 0 || ti >= columns.length) return null;
  const first = columns[ti].shown.find((c) => c.id !== cardId);
  return { listId: columns[ti].list.id, beforeCardId: first ? first.id : null };
}

/** The card's place (1-based) among its list's cards by position, and the count. */
export function placeOf(board: BoardSnapshot, cardId: string): { n: number; total: number; listId: string } | null {
  const card = board.cards.find((c) => c.id === cardId);
  if (!card) return null;
  const list = byPos(board.cards.filter((c) => c.idList === card.idList));
  return { n: list.findIndex((c) => c.id === cardId) + 1, total: list.length, listId: card.idList };
}

/** A due date in the short pt-BR form; a text that is no date stays as it is. */
export function dueText(due: string): string {
  const d = new Date(due);
  if (Number.isNaN(d.getTime())) return due;
  return d.toLocaleDateString("pt-BR", { day: "2-digit", month: "2-digit", year: "2-digit" });
}
