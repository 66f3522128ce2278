import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../frame/api", async () => (await import("../testing/bridge")).apiMock);
const started: { command: string; args?: string }[] = [];
let startOk = true;
let blocker: string | null = null;
const coreSent: Record<string, unknown>[] = [];
vi.mock("./sessionStart", () => ({
  startSession: vi.fn(async (command: string, args?: string) => {
    started.push({ command, args });
    return startOk;
  }),
  sessionStartBlocker: vi.fn(() => blocker),
}));
vi.mock("./bridge", () => ({
  coreRequest: vi.fn(async (msg: Record<string, unknown>) => {
    coreSent.push(msg);
    return null;
  }),
}));

import { backend } from "../testing/bridge";
import { getState, reset, setSlice } from "../frame/store";
import {
  addPreviewItem, blockErrorText, checkBlock, createCardFromPreview, labelHints, leaveNewCard, matchLabels, newCardInstructions, newCardOf, onNewCardCoreEvent,
  planCreatedCard, removePreviewItem, sendNewCardMessage, setPreviewItem, setPreviewList, setPreviewName, startNewCard, togglePreviewLabel, trelloCardBlocks,
} from "./trelloNewCard";

const P = "/home/ana/loja";
const fence = (info: string, body: string, mark = "```") => `${mark}${info}\n${body}\n${mark}`;
const LABELS = [
  { id: "g1", name: "Bug", color: "red" },
  { id: "g2", name: "Front", color: "blue" },
  { id: "g3", name: "bug", color: "orange" },
  { id: "g4", name: "", color: "green" },
];

beforeEach(() => {
  reset();
  backend.reset();
  started.length = 0;
  coreSent.length = 0;
  startOk = true;
  blocker = null;
  setSlice("project", { current: { path: P, hasGit: true } });
});

describe("the trello-card block", () => {
  it.each([
    ["two closed blocks; a third never closed is ignored",
      `${fence("trello-card", '{"name":"um"}')}\ntexto\n${fence("trello-card", '{"name":"dois"}')}\n\`\`\`trello-card\n{"name":"três"}`, ['{"name":"um"}', '{"name":"dois"}']],
    ["a tilde fence", fence("trello-card", '{"name":"t"}', "~~~"), ['{"name":"t"}']],
    ["an info string with more words is another block", fence("trello-card extra", '{"name":"x"}'), []],
    ["four backticks close only with four or more", "````trello-card\n{\"name\":\"a\"}\n```\n\"b\"\n`````", ['{"name":"a"}\n```\n"b"']],
    ["a fence inside another block is not seen", `\`\`\`md\n${fence("trello-card", '{"name":"x"}')}\n\`\`\``, []],
    ["up to three leading blanks and CRLF line ends", '   ```trello-card\r\n{"name":"c"}\r\n   ```  \r\n', ['{"name":"c"}']],
    ["four leading blanks open nothing", '    ```trello-card\n{"name":"c"}\n    ```', []],
    ["a backtick fence whose info holds a backtick opens nothing", "```trello`card\n{}\n```", []],
  ])("%s", (_name, text, blocks) => expect(trelloCardBlocks(text)).toEqual(blocks));

  it.each([
    ["{", "invalid_json", "o conteúdo não é JSON válido"],
    ["[1]", "not_object", "o conteúdo não é um objeto JSON"],
    ["null", "not_object", "o conteúdo não é um objeto JSON"],
    ['{"desc":"x"}', "name_missing", "falta o campo name"],
    ['{"name":"   "}', "name_blank", "o campo name está em branco"],
    ['{"name":3}', "name_blank", "o campo name está em branco"],
    ['{"name":"a","desc":null}', "desc_not_string", "o campo desc não é texto"],
    ['{"name":"a","checklist":"x"}', "checklist_not_array", "o campo checklist não é uma lista"],
    ['{"name":"a","checklist":["x",2]}', "checklist_item_not_string", "a checklist tem um item que não é texto"],
    ['{"name":"a","labels":null}', "labels_not_array", "o campo labels não é uma lista"],
    ['{"name":"a","labels":[true]}', "labels_item_not_string", "labels tem um item que não é texto"],
  ])("%s is refused as %s", (content, reason, text) => {
    expect(checkBlock(content)).toEqual({ ok: false, reason });
    expect(blockErrorText(reason)).toBe(`Bloco trello-card inválido: ${text}`);
  });

  it("accepts a block, keeps the name untrimmed and drops blank checklist items", () => {
    expect(checkBlock('{"name":" Tela ","checklist":["a","  ","b"],"labels":["x"]}')).toEqual({
      ok: true, block: { name: " Tela ", desc: "", checklist: ["a", "b"], labels: ["x"] },
    });
  });

  it("matches block labels by trimmed lower-case name, every board label of that name, and lists the others as hints", () => {
    expect(matchLabels(LABELS, [" BUG ", "   ", "Back"])).toEqual(["g1", "g3"]);
    expect(labelHints(LABELS, [" BUG ", "   ", "Back"])).toEqual(["Back"]);
  });

  it("opens the conversation with the thirteen lines of the instructions", () => {
    const lines = newCardInstructions().split("\n");
    expect(lines).toHaveLength(13);
    expect(lines[0]).toBe("[Norvane · modo Novo card do Trello]");
    expect(lines[3]).toBe("```trello-card");
    expect(lines[4]).toBe('{ "name": "...", "desc": "markdown...", "checklist": ["...", "..."], "labels": ["..."] }');
    expect(lines[11]).toBe("");
    expect(lines[12]).toBe("Mensagem do desenvolvedor:");
  });
});

function boardShown() {
  setSlice("trello", {
    connected: true,
    boards: [{ id: "b1", name: "Loja", url: "u" }],
    selectedBoardId: "b1",
    board: { lists: [{ id: "l2", name: "Fazendo", pos: 2 }, { id: "l1", name: "A fazer", pos: 1 }], cards: [], members: [] },
  });
}

async function inSession() {
  boardShown();
  expect(startNewCard(P)).toBe(true);
  expect(await sendNewCardMessage("quero um card de login")).toBe(true);
  onNewCardCoreEvent({ type: "session.started", project: P, command: "chat", session_id: "eng-1", sessionId: "app-1" });
}
const say = (text: string, project = P) => onNewCardCoreEvent({ type: "message.text", project, text });
const state = () => newCardOf(P)!;
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the new-card conversation", () => {
  it("needs a selected board, and only leaves from compose", async () => {
    expect(startNewCard(P)).toBe(false);
    boardShown();
    expect(startNewCard(P)).toBe(true);
    expect(state()).toMatchObject({ boardId: "b1", boardName: "Loja", phase: "compose" });
    expect(getState().ui.commandScreen).toBe("chat");
    leaveNewCard(P);
    expect(newCardOf(P)).toBeNull();
  });

  it("sends the instructions with the user's text and shows only the text", async () => {
    await inSession();
    expect(started).toEqual([{ command: "chat", args: `${newCardInstructions()}\n\nquero um card de login` }]);
    expect(getState().session.pendingFirstMessage).toBe("quero um card de login");
    expect(state()).toMatchObject({ phase: "session", sessionProject: P, sessionId: "eng-1", appSessionId: "app-1" });
  });

  it.each([
    ["a failed start", () => (startOk = false), async () => {}],
    ["a blocked session", () => {}, async () => onNewCardCoreEvent({ type: "session.blocked", project: P })],
    ["a session error of any project", () => {}, async () => onNewCardCoreEvent({ type: "error", context: "session", message: "x" })],
  ])("%s goes back to compose", async (_name, before, after) => {
    boardShown();
    startNewCard(P);
    before();
    await sendNewCardMessage("oi");
    await after();
    expect(state().phase).toBe("compose");
  });

  it("sends nothing while a chat cannot start or the text is blank", async () => {
    boardShown();
    startNewCard(P);
    expect(await sendNewCardMessage("   ")).toBe(false);
    blocker = "conversa /planning ativa";
    expect(await sendNewCardMessage("oi")).toBe(false);
    expect(started).toEqual([]);
  });

  it("another session starting in the project ends the mode", async () => {
    await inSession();
    onNewCardCoreEvent({ type: "session.started", project: P, command: "planning", sessionId: "app-2" });
    expect(newCardOf(P)).toBeNull();
  });

  it("reads the last block into the preview, loads the labels and keeps the chosen list on a later block", async () => {
    backend.on("trello_board_labels", LABELS);
    await inSession();
    say(`Proposta:\n${fence("trello-card", '{"name":"Login","desc":"d","checklist":["a"," ","b"],"labels":["bug","Nova"]}')}`);
    expect(state().preview).toMatchObject({ name: "Login", checklist: ["a", "b"], listId: "l1", selectedLabelIds: [] });
    await flush();
    expect(state().labels.status).toBe("ok");
    expect(state().preview!.selectedLabelIds).toEqual(["g1", "g3"]);
    setPreviewList(P, "l2");
    setPreviewList(P, "nao-existe");
    setPreviewName(P, "editado");
    say(fence("trello-card", '{"name":"Login v2","labels":["front"]}'));
    expect(state().preview).toMatchObject({ name: "Login v2", listId: "l2", selectedLabelIds: ["g2"], checklist: [] });
    say(fence("trello-card", '{"nome":"x"}'));
    expect(state().blockError).toBe("name_missing");
    expect(state().preview!.name).toBe("Login v2");
    say("uma resposta sem bloco");
    expect(state().blockError).toBe("name_missing");
    say(`${fence("trello-card", '{"name":"primeiro"}')}\n${fence("trello-card", '{"name":"segundo"}')}\n\`\`\`trello-card\n{"name":"aberto"}`);
    expect(state()).toMatchObject({ blockError: null, preview: { name: "segundo" } });
  });

  it("edits the checklist by index and ignores indexes outside it", async () => {
    await inSession();
    say(fence("trello-card", '{"name":"A","checklist":["um","dois"]}'));
    addPreviewItem(P);
    setPreviewItem(P, 2, "três");
    setPreviewItem(P, 7, "fora");
    removePreviewItem(P, 0);
    removePreviewItem(P, -1);
    togglePreviewLabel(P, "g1");
    expect(state().preview).toMatchObject({ checklist: ["dois", "três"], selectedLabelIds: [] });
  });

  it("labels that fail to load leave every block label as a hint", async () => {
    backend.fail("trello_board_labels", "offline: sem rede");
    await inSession();
    say(fence("trello-card", '{"name":"A","labels":["Bug"]}'));
    await flush();
    expect(state().labels).toMatchObject({ status: "error", error: "Sem rede: não foi possível ler as etiquetas do quadro." });
    expect(labelHints(state().labels.items, state().preview!.llmLabels)).toEqual(["Bug"]);
  });

  it("creates the card, makes it active, ends the session, and locks the preview", async () => {
    backend.on("trello_board_labels", LABELS);
    backend.on("trello_create_card", { card: { cardId: "c9", name: "Login", boardId: "b1", url: "https://trello.com/c/c9", listId: "l1" }, checklist: "failed", checklistError: "http_500" });
    backend.on("trello_active_card_set", ({ card }) => card);
    setSlice("session", { appSessionId: "app-1", active: true } as never);
    await inSession();
    say(fence("trello-card", '{"name":"Login","desc":"d","checklist":["a"],"labels":["bug"]}'));
    await flush();
    togglePreviewLabel(P, "g1");
    await createCardFromPreview(P);
    expect(backend.callsOf("trello_create_card")).toEqual([{ input: { boardId: "b1", listId: "l1", name: "Login", desc: "d", labelIds: ["g3"], checklist: ["a"] } }]);
    expect(state()).toMatchObject({ creating: false, result: { checklist: "failed" } });
    expect(getState().trelloAutomation.activeCard).toMatchObject({ cardId: "c9", boardId: "b1" });
    expect(coreSent).toEqual([{ type: "session.end", sessionId: "app-1", project: P }]);
    setPreviewName(P, "depois");
    expect(state().preview!.name).toBe("Login");
    say(fence("trello-card", '{"name":"outro"}'));
    expect(state().preview!.name).toBe("Login");
  });

  it("a refused creation keeps the preview and asks to reconnect without write permission", async () => {
    backend.fail("trello_create_card", "write_permission_required: só leitura");
    await inSession();
    say(fence("trello-card", '{"name":"Login"}'));
    await createCardFromPreview(P);
    expect(state()).toMatchObject({ creating: false, result: null, createError: { cause: "write_permission_required" } });
    expect(getState().trelloAutomation.writePermissionRequired).toBe(true);
    expect(state().preview!.name).toBe("Login");
  });

  it("plans the created card with the board and list names", async () => {
    backend.on("trello_create_card", { card: { cardId: "c9", name: "Login", boardId: "b1", url: "u9", listId: "l2" }, checklist: "none" });
    backend.on("trello_card_plan", { description: "plano" });
    await inSession();
    say(fence("trello-card", '{"name":"Login"}'));
    await createCardFromPreview(P);
    expect(await planCreatedCard(P)).toBe(true);
    expect(backend.callsOf("trello_card_plan")).toEqual([{ cardId: "c9", boardName: "Loja", listName: "Fazendo" }]);
    expect(getState().ui.planningDraft).toBe("plano");
  });
});
