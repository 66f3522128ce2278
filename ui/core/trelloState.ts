// Everything the page knows about Trello lives in the slices `trello` and
// `trelloAutomation`; these operations are the only writers. They call the Trello commands,
// classify their errors, keep the preferences the page owns and drop answers that arrive
// after the user moved on (another board, another sheet, another project).
import { copyText, invoke } from "../frame/api";
import { messageText as m } from "../frame/i18n";
import { getState, initialState, setSlice, type State } from "../frame/store";
import { classifyTrelloError, formErrorOf, moveErrorText, errorCodeOf, rejectionMessage, type FormError, type TrelloUiError } from "./trelloErrors";

export interface TrelloBoard {
  id: string;
  name: string;
  url: string;
}
export interface BoardList {
  id: string;
  name: string;
  pos: number;
}
export interface CardLabel {
  id?: string;
  name: string;
  color: string | null;
}
export interface BoardMember {
  id: string;
  fullName: string;
  initials: string;
}
export interface BoardCard {
  id: string;
  idList: string;
  name: string;
  pos: number;
  url: string;
  due: string | null;
  labels: CardLabel[];
  members: BoardMember[];
  attachmentCount: number;
}
export interface BoardSnapshot {
  lists: BoardList[];
  cards: BoardCard[];
  members: BoardMember[];
}
export interface ActiveCard {
  cardId: string;
  name: string;
  boardId: string;
  url: string;
}
export interface Filters {
  query: string;
  labelKeys: string[];
  memberIds: string[];
}
export interface Sheet {
  cardId: string | null;
  generation: number;
  status: "idle" | "loading" | "ok" | "error";
  data: CardDetail | null;
  error: TrelloUiError | null;
}
export interface CardDetail {
  name: string;
  desc: string;
  url: string;
  labels?: CardLabel[];
  labelIds?: string[];
  memberIds?: string[];
  checklists?: { name: string; items: { name: string; complete: boolean }[] }[];
  attachments?: { name: string; mimeType: string | null; kind: string }[];
  comments?: { authorName: string; authorInitials: string; date: string; text: string }[];
  commentsError?: string | null;
}

export type TrelloSlice = State["trello"];
type Patch = Partial<TrelloSlice>;

// ------------------------------------------------------------------------------ reading

export const trello = () => getState().trello;
export const boardOf = (s: TrelloSlice = trello()): BoardSnapshot | null => (s.board as BoardSnapshot | null) ?? null;
export const sheetOf = (s: TrelloSlice = trello()): Sheet => s.sheet as Sheet;
export const currentProject = (): string | null => getState().project.current?.path ?? null;
export const isConnected = () => trello().connected === true;

export const emptyFilters = (): Filters => ({ query: "", labelKeys: [], memberIds: [] });
const closedSheet = (s: TrelloSlice = trello()): Sheet => ({ cardId: null, generation: sheetOf(s).generation + 1, status: "idle", data: null, error: null });

function isNonEmptyText(v: unknown): v is string {
  return typeof v === "string" && v !== "";
}

/** A preference value as the Trello views read it: a text is JSON first; anything unusable is absent. */
export function prefObject(value: unknown): Record<string, unknown> | null {
  let v = value;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

export async function readPref(key: string): Promise<unknown> {
  try {
    return await (invoke("prefs_get", { key }) as Promise<unknown>);
  } catch {
    return null;
  }
}

/** The board saved for a project ("trello.board:<project>"), or null. */
export async function savedBoardOf(project: string | null): Promise<string | null> {
  if (!project) return null;
  const id = prefObject(await readPref(`trello.board:${project}`))?.boardId;
  return isNonEmptyText(id) ? id : null;
}

// ------------------------------------------------------------------------ error effects

/** The slice as it is when no account is usable; the key, the token form and a check in flight stay. */
function notConnectedPatch(revoked: boolean, s: TrelloSlice = trello()): Patch {
  return {
    connected: false,
    revoked,
    boards: [],
    selectedBoardId: null,
    board: null,
    loadingBoards: false,
    loadingBoard: false,
    planning: [],
    error: null,
    filters: emptyFilters(),
    sheet: closedSheet(s),
    lastSyncedAt: null,
    syncError: null,
    openError: null,
    doneList: null,
    moving: [],
    moveError: null,
  };
}

/** Classifies a failure and applies its effect on the slice; answers the classified error. */
export function handleTrelloError(err: unknown): TrelloUiError {
  const e = classifyTrelloError(err);
  if (e.kind === "invalid_token") setSlice("trello", (s) => notConnectedPatch(true, s));
  else if (e.kind === "not_connected") setSlice("trello", (s) => notConnectedPatch(false, s));
  else if (e.kind === "no_api_key") setSlice("trello", (s) => ({ ...notConnectedPatch(false, s), hasApiKey: false, apiKeyMasked: null, error: e }));
  else setSlice("trello", { error: e });
  return e;
}

const AUTH_KINDS = new Set(["invalid_token", "not_connected", "no_api_key"]);
export const isAuthError = (err: unknown) => AUTH_KINDS.has(classifyTrelloError(err).kind);

// ------------------------------------------------------------------- status and boards

interface StatusAnswer {
  connected?: unknown;
  hasApiKey?: unknown;
  apiKeyMasked?: unknown;
}
const maskedOf = (a: StatusAnswer | null) => (typeof a?.apiKeyMasked === "string" ? a.apiKeyMasked : null);

export async function loadTrelloStatus(project: string | null): Promise<void> {
  let answer: StatusAnswer | null;
  try {
    answer = await (invoke("trello_status") as Promise<StatusAnswer | null>);
  } catch (err) {
    setSlice("trello", { error: classifyTrelloError(err) });
    return;
  }
  const patch: Patch = { apiKeyMasked: maskedOf(answer) };
  if (answer?.hasApiKey === false) patch.hasApiKey = false;
  else if (answer?.hasApiKey === true) patch.hasApiKey = true;
  if (answer?.connected !== true) {
    setSlice("trello", (s) => ({ ...notConnectedPatch(s.revoked, s), ...patch }));
    return;
  }
  setSlice("trello", { ...patch, connected: true, error: null });
  await restoreProjectBoard(project);
}

export async function restoreProjectBoard(project: string | null): Promise<void> {
  if (!(await loadBoards()) || !isConnected()) return;
  const saved = await savedBoardOf(project);
  const boards = trello().boards as TrelloBoard[];
  if (saved && boards.some((b) => b.id === saved)) {
    setSlice("trello", { selectedBoardId: saved, board: null });
    await loadBoard(saved);
  } else {
    setSlice("trello", { selectedBoardId: null, board: null });
  }
}

export async function loadBoards(): Promise<boolean> {
  setSlice("trello", { loadingBoards: true, error: null });
  try {
    const answer = await (invoke("trello_boards") as Promise<TrelloBoard[] | null>);
    setSlice("trello", { boards: Array.isArray(answer) ? answer : [], loadingBoards: false, syncError: null });
    return true;
  } catch (err) {
    setSlice("trello", { loadingBoards: false, syncError: classifyTrelloError(err) });
    handleTrelloError(err);
    return false;
  }
}

/** Drops the filter values that no card of the new snapshot carries; the query stays. */
export function keepFilters(f: Filters, snapshot: BoardSnapshot): Filters {
  const labels = new Set<string>();
  const members = new Set<string>();
  for (const c of snapshot.cards) {
    for (const l of c.labels ?? []) labels.add(labelKey(l));
    for (const p of c.members ?? []) members.add(p.id);
  }
  return { query: f.query, labelKeys: f.labelKeys.filter((k) => labels.has(k)), memberIds: f.memberIds.filter((id) => members.has(id)) };
}

export const labelKey = (l: CardLabel) => `${l.name}|${l.color ?? ""}`;

export async function loadBoard(boardId: string, now: () => number = Date.now): Promise<boolean> {
  setSlice("trello", { loadingBoard: true, error: null });
  try {
    const answer = await (invoke("trello_board", { boardId }) as Promise<BoardSnapshot | null>);
    const snapshot: BoardSnapshot = {
      lists: Array.isArray(answer?.lists) ? answer!.lists : [],
      cards: Array.isArray(answer?.cards) ? answer!.cards : [],
      members: Array.isArray(answer?.members) ? answer!.members : [],
    };
    if (trello().selectedBoardId !== boardId) {
      setSlice("trello", { loadingBoard: false });
      return false;
    }
    setSlice("trello", (s) => {
      const sheet = sheetOf(s);
      const gone = sheet.cardId !== null && !snapshot.cards.some((c) => c.id === sheet.cardId);
      return {
        board: snapshot,
        lastSyncedAt: now(),
        syncError: null,
        filters: keepFilters(s.filters as Filters, snapshot),
        sheet: gone ? closedSheet(s) : sheet,
        loadingBoard: false,
      };
    });
    return true;
  } catch (err) {
    setSlice("trello", { loadingBoard: false, syncError: classifyTrelloError(err) });
    handleTrelloError(err);
    return false;
  }
}

function selectionPatch(boardId: string | null, s: TrelloSlice): Patch {
  return {
    selectedBoardId: boardId,
    board: null,
    filters: emptyFilters(),
    sheet: closedSheet(s),
    lastSyncedAt: null,
    syncError: null,
    doneList: null,
    moveError: null,
  };
}

export async function selectBoard(project: string | null, boardId: string): Promise<void> {
  if (!isConnected()) return;
  setSlice("trello", (s) => selectionPatch(boardId, s));
  setSlice("trelloAutomation", { savedBoardId: boardId });
  if (project) {
    try {
      await invoke("prefs_set", { key: `trello.board:${project}`, value: { boardId } });
    } catch {
      // The board is shown all the same; it is only not remembered.
    }
  }
  await loadBoard(boardId);
}

export async function refreshTrello(): Promise<boolean> {
  if (!isConnected()) return false;
  if (!(await loadBoards()) || !isConnected()) return false;
  const s = trello();
  if (!s.selectedBoardId) return false;
  if (!(s.boards as TrelloBoard[]).some((b) => b.id === s.selectedBoardId)) {
    setSlice("trello", (cur) => selectionPatch(null, cur));
    return false;
  }
  return loadBoard(s.selectedBoardId);
}

// --------------------------------------------------------------------------- connection

export async function startAuthorization(): Promise<void> {
  try {
    await invoke("trello_authorize");
    setSlice("trello", { tokenInput: true, error: null });
  } catch (err) {
    setSlice("trello", { error: classifyTrelloError(err) });
  }
}

export async function connectToken(token: string): Promise<void> {
  const t = token.trim();
  if (t === "" || trello().connecting) return;
  setSlice("trello", { connecting: true, error: null });
  try {
    await invoke("trello_connect", { token: t });
  } catch (err) {
    setSlice("trello", { connecting: false });
    handleTrelloError(err);
    return;
  }
  setSlice("trello", { connecting: false, connected: true, revoked: false, tokenInput: false, error: null });
  setSlice("trelloAutomation", { writePermissionRequired: false });
  await restoreProjectBoard(currentProject());
}

export async function disconnectTrello(): Promise<void> {
  let answer: StatusAnswer | null;
  try {
    answer = await (invoke("trello_disconnect") as Promise<StatusAnswer | null>);
  } catch (err) {
    setSlice("trello", { error: classifyTrelloError(err) });
    return;
  }
  setSlice("trello", (s) => ({ ...notConnectedPatch(false, s), hasApiKey: answer?.hasApiKey === true, apiKeyMasked: maskedOf(answer), tokenInput: false }));
}

export async function refreshStatus(): Promise<void> {
  try {
    const a = await (invoke("trello_status") as Promise<StatusAnswer | null>);
    setSlice("trello", { hasApiKey: a?.hasApiKey === true, apiKeyMasked: maskedOf(a), connected: a?.connected === true, error: null });
  } catch (err) {
    setSlice("trello", { error: classifyTrelloError(err) });
  }
}

export async function saveApiKey(key: string): Promise<boolean> {
  const k = key.trim();
  if (k === "") return false;
  let answer: StatusAnswer | null;
  try {
    answer = await (invoke("trello_set_api_key", { apiKey: k }) as Promise<StatusAnswer | null>);
  } catch (err) {
    setSlice("trello", { error: classifyTrelloError(err) });
    return false;
  }
  setSlice("trello", (s) => ({ ...notConnectedPatch(false, s), apiKeyMasked: maskedOf(answer), hasApiKey: true }));
  return true;
}

export async function copyApiKey(): Promise<boolean> {
  try {
    const key = await (invoke("trello_reveal_api_key") as Promise<unknown>);
    if (typeof key !== "string" || key === "") return false;
    return await copyText(key);
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------- other operations

export async function openTrelloUrl(url: string): Promise<boolean> {
  try {
    await invoke("trello_open_url", { url });
    setSlice("trello", { openError: null });
    return true;
  } catch (err) {
    setSlice("trello", { openError: errorCodeOf(rejectionMessage(err)) === "invalid_url" ? m("trello.open.invalidUrl") : m("trello.open.failed") });
    return false;
  }
}

/** Hands a plan text to the planning composer: the project screen, the planning intent, its field. */
let planningComposer: (description: string) => void = (description) => {
  setSlice("ui", { planningDraft: description, commandScreen: "planning", modeFocus: "planning" });
};
export function setPlanningComposer(fn: (description: string) => void): void {
  planningComposer = fn;
}

export async function planCard(project: string | null, card: BoardCard, boardName: string, listName: string, boardId?: string | null): Promise<boolean> {
  const s = trello();
  if (s.connected !== true || (s.planning as string[]).includes(card.id)) return false;
  setSlice("trello", (cur) => ({ planning: [...(cur.planning as string[]), card.id], error: null }));
  try {
    const board = boardId ?? s.selectedBoardId;
    if (board && project) await setActiveCard(project, card, board);
    const answer = await (invoke("trello_card_plan", { cardId: card.id, boardName, listName }) as Promise<{ description?: unknown } | null>);
    planningComposer(typeof answer?.description === "string" ? answer.description : "");
    return true;
  } catch (err) {
    handleTrelloError(err);
    return false;
  } finally {
    setSlice("trello", (cur) => ({ planning: (cur.planning as string[]).filter((id) => id !== card.id) }));
  }
}

export async function openCardSheet(cardId: string): Promise<void> {
  const generation = sheetOf().generation + 1;
  setSlice("trello", { sheet: { cardId, generation, status: "loading", data: null, error: null }, openError: null });
  await loadSheetDetail(cardId, generation);
}

async function loadSheetDetail(cardId: string, generation: number): Promise<void> {
  const still = () => {
    const cur = sheetOf();
    return cur.generation === generation && cur.cardId === cardId;
  };
  try {
    const data = await (invoke("trello_card_detail", { cardId }) as Promise<CardDetail>);
    if (still()) setSlice("trello", (s) => ({ sheet: { ...sheetOf(s), status: "ok", data, error: null } }));
  } catch (err) {
    if (!still()) return;
    if (isAuthError(err)) handleTrelloError(err);
    else setSlice("trello", (s) => ({ sheet: { ...sheetOf(s), status: "error", data: null, error: classifyTrelloError(err) } }));
  }
}

/** Reads the shown card's detail again (after a refresh or an edit), in the same opening. */
export async function reloadSheet(): Promise<void> {
  const sheet = sheetOf();
  if (sheet.cardId) await loadSheetDetail(sheet.cardId, sheet.generation);
}

export function closeCardSheet(): void {
  setSlice("trello", (s) => ({ sheet: closedSheet(s) }));
}

// ------------------------------------------------------------------------- active card

export function validActiveCard(v: unknown): ActiveCard | null {
  const o = v as Record<string, unknown> | null;
  if (!o || typeof o !== "object") return null;
  const { cardId, name, boardId, url } = o;
  if (typeof cardId !== "string" || typeof name !== "string" || typeof boardId !== "string" || typeof url !== "string") return null;
  return { cardId, name, boardId, url };
}

const stillCurrent = (project: string) => {
  const cur = currentProject();
  return cur === null || cur === project;
};

export async function loadActiveCard(project: string): Promise<void> {
  let card: ActiveCard | null = null;
  try {
    card = validActiveCard(await (invoke("trello_active_card_get", { project }) as Promise<unknown>));
  } catch {
    card = null;
  }
  const saved = await savedBoardOf(project);
  if (stillCurrent(project)) setSlice("trelloAutomation", { activeCard: card, savedBoardId: saved, activeLoaded: true });
}

export async function setActiveCard(project: string, card: { id: string; name: string; url: string }, boardId: string): Promise<ActiveCard | null> {
  const sent: ActiveCard = { cardId: card.id, name: card.name, boardId, url: card.url };
  let answer: unknown;
  try {
    answer = await (invoke("trello_active_card_set", { project, card: sent }) as Promise<unknown>);
  } catch (err) {
    setSlice("trello", { error: classifyTrelloError(err) });
    return null;
  }
  const stored = validActiveCard(answer) ?? sent;
  if (currentProject() === project) setSlice("trelloAutomation", { activeCard: stored, activeLoaded: true });
  return stored;
}

export async function clearActiveCard(project: string): Promise<boolean> {
  try {
    await invoke("trello_active_card_clear", { project });
  } catch (err) {
    setSlice("trello", { error: classifyTrelloError(err) });
    return false;
  }
  if (currentProject() === project) setSlice("trelloAutomation", { activeCard: null });
  return true;
}

/** A change of the window's project: the Trello state of the former one goes. */
export function resetTrelloForProject(): void {
  setSlice("trello", initialState().trello);
  setSlice("trelloAutomation", { warnings: [], writePermissionRequired: false, activeCard: null, activeLoaded: false });
}

// --------------------------------------------------------------------------- card moves

export const byPos = <T extends { pos: number }>(items: readonly T[]): T[] => [...items].sort((a, b) => a.pos - b.pos);

/** Where a card dropped before `beforeCardId` (null: at the end) of a list's cards goes. */
export function dropPosition(listCards: readonly BoardCard[], movedId: string, beforeCardId: string | null): number {
  const others = byPos(listCards.filter((c) => c.id !== movedId));
  const at = beforeCardId === null ? -1 : others.findIndex((c) => c.id === beforeCardId);
  if (at < 0) return others.length === 0 ? 65536 : others[others.length - 1].pos + 65536;
  return at === 0 ? others[0].pos / 2 : (others[at - 1].pos + others[at].pos) / 2;
}

/** True when the drop leaves the card where it is: onto itself or right before its follower. */
export function isNoOpMove(cards: readonly BoardCard[], card: BoardCard, listId: string, beforeCardId: string | null): boolean {
  if (card.idList !== listId) return false;
  if (beforeCardId === card.id) return true;
  const list = byPos(cards.filter((c) => c.idList === listId));
  const next = list[list.findIndex((c) => c.id === card.id) + 1];
  return next !== undefined && next.id === beforeCardId;
}

function placeCard(cardId: string, idList: string, pos: number): void {
  setSlice("trello", (s) => {
    const board = boardOf(s);
    if (!board) return {};
    return { board: { ...board, cards: board.cards.map((c) => (c.id === cardId ? { ...c, idList, pos } : c)) } };
  });
}

export async function moveCard(cardId: string, listId: string, beforeCardId: string | null): Promise<boolean> {
  const s = trello();
  const board = boardOf(s);
  if (!board || (s.moving as string[]).includes(cardId)) return false;
  const card = board.cards.find((c) => c.id === cardId);
  if (!card || !board.lists.some((l) => l.id === listId)) return false;
  if (isNoOpMove(board.cards, card, listId, beforeCardId)) return true;
  const pos = dropPosition(board.cards.filter((c) => c.idList === listId), cardId, beforeCardId);
  const from = { idList: card.idList, pos: card.pos };
  placeCard(cardId, listId, pos);
  setSlice("trello", (cur) => ({ moving: [...(cur.moving as string[]), cardId], moveError: null }));
  const leave = () => setSlice("trello", (cur) => ({ moving: (cur.moving as string[]).filter((id) => id !== cardId) }));
  try {
    await invoke("trello_move_card", { cardId, listId, pos });
    leave();
    return true;
  } catch (err) {
    const now = boardOf()?.cards.find((c) => c.id === cardId);
    if (now && now.idList === listId && now.pos === pos) placeCard(cardId, from.idList, from.pos);
    leave();
    setSlice("trello", { moveError: moveErrorText(err) });
    if (errorCodeOf(rejectionMessage(err)) === "write_permission_required") setSlice("trelloAutomation", { writePermissionRequired: true });
    else if (isAuthError(err)) handleTrelloError(err);
    return false;
  }
}

interface DoneList {
  boardId: string;
  listId: string | null;
}

/** The final list of the selected board, when it names a list of the loaded board. */
export function finalListOf(s: TrelloSlice = trello()): string | null {
  const done = s.doneList as DoneList | null;
  const board = boardOf(s);
  if (!done || done.boardId !== s.selectedBoardId || !done.listId || !board) return null;
  return board.lists.some((l) => l.id === done.listId) ? done.listId : null;
}

export async function finishCard(cardId: string): Promise<boolean> {
  const finalList = finalListOf();
  const board = boardOf();
  if (!finalList || !board) return false;
  const first = byPos(board.cards.filter((c) => c.idList === finalList && c.id !== cardId))[0];
  return moveCard(cardId, finalList, first ? first.id : null);
}

export async function loadDoneList(boardId: string): Promise<void> {
  const id = prefObject(await readPref(`trello.doneList:${boardId}`))?.listId;
  if (trello().selectedBoardId === boardId) setSlice("trello", { doneList: { boardId, listId: isNonEmptyText(id) ? id : null } });
}

export async function saveDoneList(boardId: string, listId: string | null): Promise<boolean> {
  try {
    await invoke("prefs_set", { key: `trello.doneList:${boardId}`, value: { listId } });
  } catch {
    setSlice("trello", { moveError: m("trello.doneList.saveFailed") });
    return false;
  }
  if (trello().selectedBoardId === boardId) setSlice("trello", { doneList: { boardId, listId } });
  setSlice("trello", { moveError: null });
  return true;
}

export function dismissMoveError(): void {
  setSlice("trello", { moveError: null });
}

// ---------------------------------------------------------------------------- filters

export function setFilterQuery(query: string): void {
  setSlice("trello", (s) => ({ filters: { ...(s.filters as Filters), query } }));
}
const toggled = (list: string[], v: string) => (list.includes(v) ? list.filter((x) => x !== v) : [...list, v]);
export function toggleLabelFilter(key: string): void {
  setSlice("trello", (s) => ({ filters: { ...(s.filters as Filters), labelKeys: toggled((s.filters as Filters).labelKeys, key) } }));
}
export function toggleMemberFilter(id: string): void {
  setSlice("trello", (s) => ({ filters: { ...(s.filters as Filters), memberIds: toggled((s.filters as Filters).memberIds, id) } }));
}
export function clearFilter(which: "labelKeys" | "memberIds"): void {
  setSlice("trello", (s) => ({ filters: { ...(s.filters as Filters), [which]: [] } }));
}

// ------------------------------------------------------------------------- form writes

export interface CreateCardInput {
  boardId: string;
  listId: string;
  name: string;
  desc: string;
  labelIds: string[];
  checklist: string[];
  memberIds?: string[];
}
/** The card as `trello_create_card` reports it. */
export interface CreatedCard {
  cardId: string;
  name: string;
  boardId: string;
  url: string;
  listId: string;
}
export interface CreateCardResult {
  card: CreatedCard;
  checklist: string;
  checklistError?: string;
}
export interface UpdateCardInput {
  cardId: string;
  name: string;
  desc: string;
  labelIds: string[];
  memberIds: string[];
}

function formFailure(err: unknown): FormError {
  const e = formErrorOf(err);
  if (e.cause === "write_permission_required") setSlice("trelloAutomation", { writePermissionRequired: true });
  return e;
}

export async function createCardFromForm(input: CreateCardInput): Promise<CreateCardResult | FormError> {
  let result: CreateCardResult;
  try {
    result = await (invoke("trello_create_card", { input }) as Promise<CreateCardResult>);
  } catch (err) {
    return formFailure(err);
  }
  if (trello().selectedBoardId === input.boardId) await loadBoard(input.boardId).catch(() => false);
  return result;
}

export async function updateCardFromForm(boardId: string, input: UpdateCardInput): Promise<FormError | null> {
  try {
    await invoke("trello_update_card", { input });
  } catch (err) {
    return formFailure(err);
  }
  if (trello().selectedBoardId === boardId) await loadBoard(boardId).catch(() => false);
  if (sheetOf().cardId === input.cardId) await reloadSheet();
  return null;
}

export const isFormError = (v: unknown): v is FormError => !!v && typeof v === "object" && "cause" in v && "message" in v;

// --------------------------------------------------------------------------- time texts

export function syncLabel(lastSyncedAt: number | null, syncError: TrelloUiError | null, now: number): string {
  if (syncError) {
    if (syncError.kind === "rate_limited") return m("trello.sync.rateLimited");
    if (syncError.kind === "offline") return m("trello.sync.offline");
    if (syncError.kind === "http") return m("trello.sync.http", { status: syncError.status ?? "" });
    return m("trello.sync.failed");
  }
  if (lastSyncedAt === null) return m("trello.sync.syncing");
  const ago = Math.max(0, now - lastSyncedAt);
  if (ago < 60_000) return m("trello.sync.now");
  if (ago < 3_600_000) return m("trello.sync.minutes", { n: Math.floor(ago / 60_000) });
  return m("trello.sync.hours", { n: Math.floor(ago / 3_600_000) });
}

export function boardSummary(board: BoardSnapshot): string {
  const cards = board.cards.length;
  const columns = board.lists.length;
  return m("trello.summary", {
    cards: m(cards === 1 ? "trello.summary.card" : "trello.summary.cards", { n: cards }),
    columns: m(columns === 1 ? "trello.summary.column" : "trello.summary.columns", { n: columns }),
  });
}
