// The metrics panel's logic: gathering its input (metrics datasets, preferences, Trello card
// moves), filters and refreshes, and the PDF export. Only the latest load publishes.
import { handleTrelloError } from "../core/trelloState";
import { errorCode, errorText, invoke, invokeRaw } from "../frame/api";
import { messageText as m } from "../frame/i18n";
import { openScreen } from "../frame/navigation";
import { getState, setSlice, type State } from "../frame/store";
import { mainProjectOf } from "../core/history";
import { readStoredPref } from "../core/prefs";
import {
  computePainel, datasetOf, parseBoardOf, parseDoneList, parseInProgressList, parsePrefs, previousMonthStart, windowsOf,
  PANEL_PREF_KEYS, type BoardFeed, type BoardMoves, type Currency, type Filters, type PainelInput, type PainelView,
} from "./compute";
import { painelDocument } from "./report";

type Painel = State["painel"];
type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);

let loadCounter = 0;
let lastInput: PainelInput | null = null;
let boardNames = new Map<string, string>();
const movesCache = new Map<string, BoardMoves | null>();
let exporting = false;

export function painelFilters(): Filters {
  return getState().painel.filters as Filters;
}
function publish(change: Partial<Painel>) {
  setSlice("painel", change);
}

/** Forgets the module's memory (a page reload does the same); for tests. */
export function resetPainel(): void {
  loadCounter = 0;
  lastInput = null;
  boardNames = new Map();
  movesCache.clear();
  exporting = false;
}

// Asked of the backend at each load: the Trello slice is only filled once a Trello view
// has loaded, and the panel may be the first view opened. Without a connection nothing
// is asked of Trello.
async function trelloConnected(): Promise<boolean> {
  try {
    const status = await invoke<unknown>("trello_status", {});
    return isObj(status) && status.connected === true;
  } catch {
    return false;
  }
}

function movesOf(v: unknown): BoardMoves {
  const o = isObj(v) ? v : {};
  const list = (k: string) => (Array.isArray(o[k]) ? (o[k] as unknown[]).filter(isObj) : []);
  const s = (x: unknown) => (typeof x === "string" ? x : "");
  return {
    moves: list("moves").map((mv) => ({
      cardId: s(mv.cardId), cardName: s(mv.cardName), toListId: s(mv.toListId),
      date: typeof mv.date === "number" ? mv.date : 0, memberName: typeof mv.memberName === "string" ? mv.memberName : null,
    })),
    cards: list("cards").map((c) => ({
      cardId: s(c.cardId), name: s(c.name),
      labels: (Array.isArray(c.labels) ? (c.labels as unknown[]).filter(isObj) : []).map((l) => ({ id: s(l.id), name: s(l.name), color: typeof l.color === "string" ? l.color : null })),
    })),
    lists: list("lists").map((l) => ({ id: s(l.id), name: s(l.name) })),
  };
}

async function fillBoardNames(): Promise<void> {
  if (boardNames.size > 0) return;
  for (const b of getState().trello.boards) if (isObj(b) && typeof b.id === "string" && typeof b.name === "string") boardNames.set(b.id, b.name);
  try {
    const list = await invoke<unknown>("trello_boards", {});
    if (Array.isArray(list)) for (const b of list) if (isObj(b) && typeof b.id === "string" && typeof b.name === "string") boardNames.set(b.id, b.name);
  } catch {
    // names are a nicety: the id stands in
  }
}

async function boardFeed(boardId: string, since: number, refresh: boolean): Promise<{ feed: BoardFeed; fresh: boolean; disconnected: boolean }> {
  const [done, inProgress, flow] = await Promise.all([
    readStoredPref(`trello.doneList:${boardId}`), readStoredPref(`trello.inProgressList:${boardId}`), readStoredPref(`trello.flow:${boardId}`),
  ]);
  const key = `${boardId}|${since}`;
  let fresh = false;
  let disconnected = false;
  if (refresh || !movesCache.has(key)) {
    fresh = true;
    try {
      const answer = await invoke<unknown>("trello_board_moves", { boardId, since });
      movesCache.set(key, movesOf(answer));
    } catch (e) {
      movesCache.set(key, null);
      const code = errorCode(e);
      if (code === "invalid_token" || code === "not_connected" || code === "no_api_key") {
        disconnected = true;
        handleTrelloError(e);
      }
    }
  }
  const rules = isObj(flow) && Array.isArray(flow.rules) ? (flow.rules as unknown[]).filter(isObj) : null;
  return {
    feed: {
      boardId,
      moves: movesCache.get(key) ?? null,
      doneListId: parseDoneList(done),
      inProgressListId: parseInProgressList(inProgress),
      flow: rules ? { rules: rules.map((r) => ({ command: String(r.command ?? ""), moment: String(r.moment ?? ""), listId: String(r.listId ?? "") })) } : null,
    },
    fresh,
    disconnected,
  };
}

export async function loadPainel(opts: { refreshTrello?: boolean; silent?: boolean } = {}, now: () => Date = () => new Date()): Promise<void> {
  const mine = ++loadCounter;
  const filters = painelFilters();
  const at = now();
  const { current, previous } = windowsOf(filters.period, at);
  if (!opts.silent) publish({ loading: true, trelloLoading: true });
  const query = (q: Obj) => invoke<unknown>("metrics_dataset", { query: q });
  let dataset, globalMonth;
  try {
    const q: Obj = { project: filters.project, from: previous.from, to: current.to };
    if (filters.engine) q.engine = filters.engine;
    if (filters.model) q.model = filters.model;
    const answers = await Promise.all([query(q), query({ project: null, from: previousMonthStart(at), to: current.to })]);
    dataset = datasetOf(answers[0]);
    globalMonth = datasetOf(answers[1]);
  } catch (e) {
    if (mine === loadCounter) publish({ loading: false, trelloLoading: false, error: m("painel.loadError", { message: errorText(e) }) });
    return;
  }
  const projects = filters.project ? [filters.project] : dataset.projects;
  const [prefValues, connected, boardIds] = await Promise.all([
    Promise.all(PANEL_PREF_KEYS.map((k) => readStoredPref(k))),
    trelloConnected(),
    Promise.all(projects.map((p) => readStoredPref(`trello.board:${p}`).then(parseBoardOf))),
  ]);
  if (mine !== loadCounter) return;
  const prefs = parsePrefs(Object.fromEntries(PANEL_PREF_KEYS.map((k, i) => [k, prefValues[i]])));
  const distinct = [...new Set(boardIds.filter((b): b is string => b !== null))];
  const toRead = filters.boardId === "all" ? distinct : distinct.filter((b) => b === filters.boardId);
  const boardsList = () => distinct.map((id) => ({ id, name: boardNames.get(id) ?? id }));
  const base: PainelInput = { dataset, globalMonth, boards: null, trelloConnected: connected, prefs, filters: painelFilters(), now: at };
  const ready = connected && toRead.length > 0;
  if (!opts.silent || !ready) {
    lastInput = base;
    publish({ view: computePainel(base), loading: false, trelloLoading: ready, error: null, boards: boardsList(), projects: dataset.projects });
    if (!ready) return;
  }
  const [, feeds] = await Promise.all([fillBoardNames(), Promise.all(toRead.map((b) => boardFeed(b, previous.from, !!opts.refreshTrello)))]);
  if (mine !== loadCounter) return;
  const input: PainelInput = { ...base, boards: feeds.map((f) => f.feed), trelloConnected: !feeds.some((f) => f.disconnected), filters: painelFilters() };
  lastInput = input;
  const change: Partial<Painel> = { view: computePainel(input), loading: false, trelloLoading: false, error: null, boards: boardsList(), projects: dataset.projects };
  if (feeds.some((f) => f.fresh)) change.trelloReadAt = at.getTime();
  publish(change);
}

/** The panel's opening: the open project's main project, every board, no engine filter, a fresh Trello read. */
export function openPainelOverview(): Promise<void> {
  const s = getState();
  const current = s.project.current?.path ?? null;
  const { engine: _e, model: _m, ...rest } = painelFilters();
  setSlice("painel", { filters: { ...rest, project: current ? mainProjectOf(current, s) : null, boardId: "all" } });
  boardNames = new Map();
  return loadPainel({ refreshTrello: true });
}

export function setPainelFilters(patch: Partial<Filters>): Promise<void> {
  const before = painelFilters();
  const next: Filters = { ...before, ...patch };
  if ("project" in patch && !("boardId" in patch) && patch.project !== before.project) next.boardId = "all";
  if (!next.engine) delete next.engine;
  if (!next.model) delete next.model;
  setSlice("painel", { filters: next });
  const trello = next.period !== before.period || next.boardId !== before.boardId || next.project !== before.project;
  return loadPainel({ refreshTrello: trello });
}

export function setPainelCurrency(code: Currency): Promise<void> {
  setSlice("painel", (p) => ({ filters: { ...p.filters, currency: code } }));
  if (!lastInput) return loadPainel();
  lastInput = { ...lastInput, filters: painelFilters() };
  publish({ view: computePainel(lastInput) });
  return Promise.resolve();
}

// ---- export ------------------------------------------------------------------------------

export function base64url(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function suggestedName(period: string, now: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `painel-${period}-${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}.pdf`;
}

export function exportErrorText(err: unknown): string {
  const text = errorText(err);
  const code = errorCode(err);
  let message: string;
  if (code === "invalid_pdf") message = m("painel.export.invalidPdf");
  else if (code === "write_failed") message = m("painel.export.writeFailed");
  else {
    const colon = text.indexOf(":");
    message = colon >= 1 ? text.slice(colon + 1).trim() : text;
  }
  return m("painel.export.error", { message });
}

export async function exportPainel(now: () => Date = () => new Date()): Promise<void> {
  const p = getState().painel;
  if (!p.view || p.loading || p.trelloLoading || exporting) return;
  exporting = true;
  publish({ exportStatus: { state: "exporting", message: null } });
  try {
    const at = now();
    const filters = painelFilters();
    const bytes = painelDocument(p.view as PainelView, filters, { boards: p.boards as { id: string; name: string }[], generatedAt: at.getTime() });
    const answer = await invokeRaw<{ saved?: unknown; path?: unknown }>("painel_export_pdf", bytes, {
      "x-norvane-suggested-name": base64url(suggestedName(filters.period, at)),
    });
    if (answer && answer.saved === true) {
      const path = typeof answer.path === "string" && answer.path !== "" ? answer.path : null;
      publish({ exportStatus: { state: "saved", message: path ? m("painel.export.saved", { path }) : m("painel.export.savedNoPath") } });
    } else {
      publish({ exportStatus: { state: "cancelled", message: m("painel.export.cancelled") } });
    }
  } catch (e) {
    publish({ exportStatus: { state: "error", message: exportErrorText(e) } });
  } finally {
    exporting = false;
  }
}

export function closePainel(): void {
  openScreen("project");
}

/** Keys whose change refreshes an open panel. */
export function isPainelPrefKey(key: unknown): boolean {
  if (typeof key !== "string") return false;
  return (PANEL_PREF_KEYS as readonly string[]).includes(key)
    || ["trello.inProgressList:", "trello.doneList:", "trello.flow:", "trello.board:"].some((p) => key.startsWith(p));
}
