// "Criar com IA": a chat session whose agent proposes a card in a fenced "trello-card"
// block; the page reads the last such block of each reply into an editable preview and
// creates the card once the user agrees. One conversation per project.
import { invoke } from "../frame/api";
import { messageText as m } from "../frame/i18n";
import { getState, setSlice } from "../frame/store";
import { coreRequest } from "./bridge";
import { mainProjectOf } from "./history";
import { sessionStartBlocker, startSession } from "./sessionStart";
import { classifyTrelloError, labelLoadText, formErrorOf, type FormError } from "./trelloErrors";
import { boardOf, byPos, currentProject, handleTrelloError, loadBoard, planCard, setActiveCard, trello, type BoardCard, type BoardList, type CreateCardResult, type TrelloBoard } from "./trelloState";

export interface BoardLabel {
  id: string;
  name: string;
  color: string | null;
}
export interface Preview {
  name: string;
  desc: string;
  checklist: string[];
  llmLabels: string[];
  selectedLabelIds: string[];
  listId: string;
}
export interface NewCardState {
  boardId: string;
  boardName: string;
  lists: BoardList[];
  phase: "compose" | "starting" | "session";
  sessionProject: string | null;
  sessionId: string | null;
  appSessionId: string | null;
  preview: Preview | null;
  blockError: string | null;
  labels: { status: "idle" | "loading" | "ok" | "error"; items: BoardLabel[]; error: string | null; loadedOnce: boolean };
  creating: boolean;
  createError: FormError | null;
  result: CreateCardResult | null;
}

// ------------------------------------------------------------------------- the block

export const INSTRUCTIONS_KEY = "trello.newCard.instructions";
/** The fixed instructions that open the card's conversation. */
export const newCardInstructions = () => m(INSTRUCTIONS_KEY, { open: "{", close: "}" });

/** The contents of the closed fences whose info string is exactly "trello-card". */
export function trelloCardBlocks(text: string): string[] {
  const lines = text.split(/\r?\n/);
  const blocks: string[] = [];
  let i = 0;
  while (i < lines.length) {
    const open = /^ {0,3}(`{3,}|~{3,})(.*)$/.exec(lines[i]);
    i += 1;
    if (!open) continue;
    const fence = open[1];
    const info = open[2].trim();
    if (fence[0] === "`" && info.includes("`")) continue;
    const close = new RegExp(`^ {0,3}${fence[0] === "`" ? "`" : "~"}{${fence.length},}\\s*$`);
    const content: string[] = [];
    let closed = false;
    while (i < lines.length) {
      const line = lines[i];
      i += 1;
      if (close.test(line)) {
        closed = true;
        break;
      }
      content.push(line);
    }
    if (closed && info === "trello-card") blocks.push(content.join("\n"));
  }
  return blocks;
}

export interface CardBlock {
  name: string;
  desc: string;
  checklist: string[];
  labels: string[];
}

export type BlockReason =
  | "invalid_json"
  | "not_object"
  | "name_missing"
  | "name_blank"
  | "desc_not_string"
  | "checklist_not_array"
  | "checklist_item_not_string"
  | "labels_not_array"
  | "labels_item_not_string";

export function checkBlock(content: string): { ok: true; block: CardBlock } | { ok: false; reason: BlockReason } {
  let v: unknown;
  try {
    v = JSON.parse(content);
  } catch {
    return { ok: false, reason: "invalid_json" };
  }
  if (v === null || typeof v !== "object" || Array.isArray(v)) return { ok: false, reason: "not_object" };
  const o = v as Record<string, unknown>;
  if (!("name" in o)) return { ok: false, reason: "name_missing" };
  if (typeof o.name !== "string" || o.name.trim() === "") return { ok: false, reason: "name_blank" };
  if ("desc" in o && typeof o.desc !== "string") return { ok: false, reason: "desc_not_string" };
  if ("checklist" in o && !Array.isArray(o.checklist)) return { ok: false, reason: "checklist_not_array" };
  const checklist = (o.checklist as unknown[] | undefined) ?? [];
  if (checklist.some((x) => typeof x !== "string")) return { ok: false, reason: "checklist_item_not_string" };
  if ("labels" in o && !Array.isArray(o.labels)) return { ok: false, reason: "labels_not_array" };
  const labels = (o.labels as unknown[] | undefined) ?? [];
  if (labels.some((x) => typeof x !== "string")) return { ok: false, reason: "labels_item_not_string" };
  return {
    ok: true,
    block: { name: o.name, desc: (o.desc as string | undefined) ?? "", checklist: (checklist as string[]).filter((x) => x.trim() !== ""), labels: labels as string[] },
  };
}

export const blockErrorText = (reason: string) => m("trello.newCard.blockError", { reason: m(`trello.newCard.reason.${reason}`) });

const norm = (s: string) => s.trim().toLowerCase();

/** The board labels a block's label names choose: same name, trimmed and in lower case, in board order. */
export function matchLabels(boardLabels: readonly BoardLabel[], names: readonly string[]): string[] {
  const wanted = new Set(names.map(norm).filter((n) => n !== ""));
  return boardLabels.filter((l) => wanted.has(norm(l.name))).map((l) => l.id);
}

/** Block labels no board label carries, as written. */
export function labelHints(boardLabels: readonly BoardLabel[], names: readonly string[]): string[] {
  const have = new Set(boardLabels.map((l) => norm(l.name)));
  return names.filter((n) => n.trim() !== "" && !have.has(norm(n)));
}

// ------------------------------------------------------------------------- the state

const counters = new Map<string, number>();
const counterOf = (project: string) => counters.get(project) ?? 0;
const bump = (project: string) => counters.set(project, counterOf(project) + 1);

export const newCardOf = (project: string | null): NewCardState | null =>
  project ? ((getState().trelloNewCard.byProject[project] as NewCardState | undefined) ?? null) : null;

function put(project: string, state: NewCardState | null): void {
  setSlice("trelloNewCard", (s) => {
    const byProject = { ...s.byProject };
    if (state) byProject[project] = state;
    else delete byProject[project];
    return { byProject };
  });
}

function patch(project: string, change: Partial<NewCardState> | ((s: NewCardState) => Partial<NewCardState>)): void {
  const cur = newCardOf(project);
  if (!cur) return;
  put(project, { ...cur, ...(typeof change === "function" ? change(cur) : change) });
}

/** Whether the chat screen of a project shows the mode panel (and its composer feeds the flow). */
export function newCardComposing(project: string | null): boolean {
  const s = newCardOf(project);
  return !!s && (s.phase === "compose" || s.phase === "starting");
}

export function startNewCard(project: string | null): boolean {
  const t = trello();
  if (!project || !t.selectedBoardId) return false;
  const board = (t.boards as TrelloBoard[]).find((b) => b.id === t.selectedBoardId);
  bump(project);
  put(project, {
    boardId: t.selectedBoardId,
    boardName: board?.name ?? "",
    lists: boardOf() ? [...boardOf()!.lists] : [],
    phase: "compose",
    sessionProject: null,
    sessionId: null,
    appSessionId: null,
    preview: null,
    blockError: null,
    labels: { status: "idle", items: [], error: null, loadedOnce: false },
    creating: false,
    createError: null,
    result: null,
  });
  setSlice("ui", { commandScreen: "chat" });
  return true;
}

export function leaveNewCard(project: string | null): void {
  if (!project || newCardOf(project)?.phase !== "compose") return;
  bump(project);
  put(project, null);
}

function endMode(project: string): void {
  bump(project);
  put(project, null);
}

/** The chat composer's send in the mode: true when the flow took the text. */
export async function sendNewCardMessage(text: string): Promise<boolean> {
  const project = currentProject();
  const s = newCardOf(project);
  if (!project || !s || s.phase === "session" || s.phase === "starting" || text.trim() === "" || sessionStartBlocker(getState(), "chat")) return false;
  patch(project, { phase: "starting" });
  setSlice("session", { pendingFirstMessage: text });
  const ok = await startSession("chat", `${newCardInstructions()}\n\n${text}`);
  if (ok) {
    setSlice("ui", (u) => ({ commandScreen: null, chatFocus: u.chatFocus + 1 }));
  } else {
    if (getState().session.pendingFirstMessage === text) setSlice("session", { pendingFirstMessage: null });
    patch(project, (cur) => (cur.phase === "starting" ? { phase: "compose" } : {}));
  }
  return ok;
}

function applyBlock(project: string, text: string): void {
  const blocks = trelloCardBlocks(text);
  if (blocks.length === 0) return;
  const checked = checkBlock(blocks[blocks.length - 1]);
  const s = newCardOf(project)!;
  if (!checked.ok) {
    patch(project, { blockError: checked.reason });
    return;
  }
  const b = checked.block;
  const firstList = byPos(s.lists)[0];
  const preview: Preview = {
    name: b.name,
    desc: b.desc,
    checklist: b.checklist,
    llmLabels: b.labels,
    selectedLabelIds: s.labels.status === "ok" ? matchLabels(s.labels.items, b.labels) : [],
    listId: s.preview ? s.preview.listId : firstList ? firstList.id : "",
  };
  patch(project, { blockError: null, preview });
  if (!s.labels.loadedOnce) void loadNewCardLabels(project);
}

type Ev = Record<string, unknown>;

export function onNewCardCoreEvent(ev: Ev): void {
  const type = ev.type;
  const evProject = typeof ev.project === "string" ? ev.project : null;
  const main = evProject ? mainProjectOf(evProject) : null;
  if (type === "error" && ev.context === "session") {
    const all = getState().trelloNewCard.byProject as Record<string, NewCardState>;
    for (const [p, s] of Object.entries(all)) if ((main === null || p === main) && s.phase === "starting") patch(p, { phase: "compose" });
    return;
  }
  if (!main) return;
  const s = newCardOf(main);
  if (!s) return;
  if (type === "session.started") {
    if (s.phase === "starting" && ev.command === "chat") {
      patch(main, {
        phase: "session",
        sessionProject: evProject,
        sessionId: typeof ev.session_id === "string" ? ev.session_id : null,
        appSessionId: typeof ev.sessionId === "string" ? ev.sessionId : null,
      });
    } else if (!(s.phase === "session" && ev.sessionId === s.appSessionId)) {
      endMode(main);
    }
  } else if (type === "session.blocked") {
    if (s.phase === "starting") patch(main, { phase: "compose" });
  } else if (type === "message.text") {
    if (s.phase === "session" && evProject === s.sessionProject && !s.result && typeof ev.text === "string") applyBlock(main, ev.text);
  }
}

// ------------------------------------------------------------------------ preview edits

function editPreview(project: string, fn: (p: Preview, s: NewCardState) => Partial<Preview> | null): void {
  const s = newCardOf(project);
  if (!s || !s.preview || s.creating || s.result) return;
  const change = fn(s.preview, s);
  if (change) patch(project, { preview: { ...s.preview, ...change } });
}

export const setPreviewName = (project: string, name: string) => editPreview(project, () => ({ name }));
export const setPreviewDesc = (project: string, desc: string) => editPreview(project, () => ({ desc }));
export const setPreviewList = (project: string, listId: string) =>
  editPreview(project, (_, s) => (s.lists.some((l) => l.id === listId) ? { listId } : null));
export const togglePreviewLabel = (project: string, id: string) =>
  editPreview(project, (p, s) =>
    s.labels.items.some((l) => l.id === id)
      ? { selectedLabelIds: p.selectedLabelIds.includes(id) ? p.selectedLabelIds.filter((x) => x !== id) : [...p.selectedLabelIds, id] }
      : null,
  );
export const addPreviewItem = (project: string) => editPreview(project, (p) => ({ checklist: [...p.checklist, ""] }));
export const setPreviewItem = (project: string, index: number, text: string) =>
  editPreview(project, (p) => (index >= 0 && index < p.checklist.length ? { checklist: p.checklist.map((x, i) => (i === index ? text : x)) } : null));
export const removePreviewItem = (project: string, index: number) =>
  editPreview(project, (p) => (index >= 0 && index < p.checklist.length ? { checklist: p.checklist.filter((_, i) => i !== index) } : null));

// ----------------------------------------------------------------------- labels, create

export async function loadNewCardLabels(project: string): Promise<void> {
  const s = newCardOf(project);
  if (!s || s.labels.status === "loading") return;
  const at = counterOf(project);
  patch(project, (cur) => ({ labels: { ...cur.labels, status: "loading", loadedOnce: true } }));
  try {
    const answer = await (invoke("trello_board_labels", { boardId: s.boardId }) as Promise<BoardLabel[] | null>);
    if (counterOf(project) !== at) return;
    const items = Array.isArray(answer) ? answer : [];
    patch(project, (cur) => ({
      labels: { status: "ok", items, error: null, loadedOnce: true },
      preview: cur.preview && !cur.result ? { ...cur.preview, selectedLabelIds: matchLabels(items, cur.preview.llmLabels) } : cur.preview,
    }));
  } catch (err) {
    if (counterOf(project) !== at) return;
    if (classifyTrelloError(err).kind === "invalid_token") handleTrelloError(err);
    patch(project, { labels: { status: "error", items: [], error: labelLoadText(err), loadedOnce: true } });
  }
}

export async function createCardFromPreview(project: string): Promise<void> {
  const s = newCardOf(project);
  if (!s || !s.preview || s.creating || s.result || s.preview.name.trim() === "") return;
  const at = counterOf(project);
  const loaded = new Set(s.labels.items.map((l) => l.id));
  const input = {
    boardId: s.boardId,
    listId: s.preview.listId,
    name: s.preview.name,
    desc: s.preview.desc,
    labelIds: s.preview.selectedLabelIds.filter((id) => loaded.has(id)),
    checklist: s.preview.checklist,
  };
  patch(project, { creating: true, createError: null });
  let result: CreateCardResult;
  try {
    result = await (invoke("trello_create_card", { input }) as Promise<CreateCardResult>);
  } catch (err) {
    const e = formErrorOf(err);
    if (counterOf(project) !== at) return;
    patch(project, { creating: false, createError: e });
    if (e.cause === "write_permission_required") setSlice("trelloAutomation", { writePermissionRequired: true });
    return;
  }
  if (counterOf(project) === at) patch(project, { creating: false, result });
  if (trello().selectedBoardId === s.boardId) await loadBoard(s.boardId).catch(() => false);
  await setActiveCard(project, { id: result.card.cardId, name: result.card.name, url: result.card.url }, result.card.boardId || s.boardId).catch(() => null);
  const cur = newCardOf(project);
  const bound = cur?.appSessionId ?? s.appSessionId;
  if (bound && sessionIsActive(bound)) {
    await coreRequest({ type: "session.end", sessionId: bound, project: cur?.sessionProject ?? project }).catch(() => {});
  }
}

/** Whether the interface still holds the session live. */
function sessionIsActive(appSessionId: string): boolean {
  const st = getState();
  const live = st.session as { appSessionId?: string | null; active?: boolean };
  if (live.appSessionId === appSessionId) return !!live.active;
  for (const tab of st.tabs.items as { session?: { appSessionId?: string; active?: boolean } | null }[]) {
    if (tab.session?.appSessionId === appSessionId) return !!tab.session.active;
  }
  return false;
}

export async function planCreatedCard(project: string): Promise<boolean> {
  const s = newCardOf(project);
  if (!s?.result) return false;
  const created = s.result.card;
  const board = trello().selectedBoardId === s.boardId ? boardOf() : null;
  const card: BoardCard = board?.cards.find((c) => c.id === created.cardId) ?? {
    id: created.cardId,
    idList: created.listId || s.preview?.listId || "",
    name: created.name,
    pos: 0,
    url: created.url,
    due: null,
    labels: [],
    members: [],
    attachmentCount: 0,
  };
  const listName = s.lists.find((l) => l.id === card.idList)?.name ?? boardOf()?.lists.find((l) => l.id === card.idList)?.name ?? "";
  return planCard(project, card, s.boardName, listName, s.boardId);
}
