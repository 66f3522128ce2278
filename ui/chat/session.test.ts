import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getState, reset, setSlice, setState } from "../frame/store";
import { dispatchCoreEvent } from "../core/bridge";
import {
  answerAsk,
  applySessionEvent,
  changeSessionModel,
  closeTab,
  freshSession,
  installSessionModel,
  LOG_CAP,
  newConversationTab,
  openFreeTab,
  resetSessionModel,
  respondPermission,
  sendUserMessage,
  sessionStartBlocker,
  startChat,
  TAB_LIMIT_TEXT,
  type SessionState,
} from "./session";

const A = { sessionId: "app", project: "/p" };
const live = (over: Partial<SessionState> = {}): SessionState => ({
  ...freshSession(),
  active: true,
  appSessionId: "app",
  project: "/p",
  command: "chat",
  sessionId: "eng",
  ...over,
});

describe("applySessionEvent", () => {
  type Row = [string, SessionState, Record<string, unknown>, Partial<SessionState>];
  const rows: Row[] = [
    [
      "start of a chat shows the pending first message",
      { ...freshSession(), pendingFirstMessage: "oi", appSessionId: "app", selectedModel: "opus" },
      { type: "session.started", ...A, session_id: "eng", command: "chat", model: "sonnet", engine: "claude", permissionMode: "default" },
      { active: true, busy: true, sessionId: "eng", model: "sonnet", selectedModel: "opus", pendingFirstMessage: null },
    ],
    ["another session's start is ignored while active", live(), { type: "session.started", sessionId: "x", project: "/p", session_id: "e2" }, { sessionId: "eng" }],
    ["a repeated start takes a new model", live({ model: "a", permissionMode: "p" }), { type: "session.started", ...A, session_id: "eng", model: "b" }, { model: "b", permissionMode: "p" }],
    ["model confirmed after a switch shows the notice", live({ modelSwitch: { previous: "a" }, selectedModel: "b" }), { type: "session.model", ...A, model: "b" }, { modelSwitch: null, modelNotice: true, selectedModel: "b" }],
    ["model changed by the engine", live({ selectedModel: "a" }), { type: "session.model", ...A, model: "" }, { model: "", selectedModel: null }],
    ["turn end", live({ busy: true, returnedPending: true }), { type: "session.turn", ...A, turn: 3 }, { busy: false, turn: 3, returnedPending: false }],
    ["ask replaces one with the same id", live({ asks: [{ type: "ask.user", request_id: "r", v: 1 }] }), { type: "ask.user", ...A, request_id: "r", v: 2 }, { asks: [{ type: "ask.user", ...A, request_id: "r", v: 2 }] }],
    [
      "waiting done closes the request",
      live({ permissions: [{ request_id: "r" }] }),
      { type: "session.waiting", ...A, request_id: "r", pending: false },
      { permissions: [], answered: ["r"] },
    ],
    [
      "delivered after returned changes nothing",
      live({ messages: { m: { state: "returned", text: "x" } } }),
      { type: "session.message", ...A, messageId: "m", state: "delivered" },
      { messages: { m: { state: "returned", text: "x" } } },
    ],
    [
      "a returned message goes back to the composer",
      live({ messages: { m: { state: "queued", text: "x" } } }),
      { type: "session.message", ...A, messageId: "m", state: "returned" },
      { composerInbox: ["x"], returnedPending: true, messages: { m: { state: "returned", text: "x" } } },
    ],
    [
      "result ends and remembers a returned message",
      live({ busy: true, returnedPending: true, asks: [{}], modelSwitch: { previous: null } }),
      { type: "session.result", ...A, is_error: false },
      { active: false, busy: false, asks: [], modelSwitch: null, endedWithReturned: true, returnedPending: false },
    ],
    [
      "a send refusal returns every pending message at once",
      live({ busy: true, messages: { a: { state: "pending", text: "1" }, b: { state: "queued", text: "2" }, c: { state: "pending", text: "3" } } }),
      { type: "error", context: "session", ...A, message: "session.send recusado: ocupado" },
      { busy: false, composerInbox: ["1", "3"], lastError: "session.send recusado: ocupado" },
    ],
    [
      "a session error undoes a model switch",
      live({ selectedModel: "b", modelSwitch: { previous: "a" } }),
      { type: "error", context: "session", ...A, message: "modelo inválido" },
      { selectedModel: "a", modelSwitch: null, lastError: "modelo inválido" },
    ],
    ["events of another project are not this session's", live(), { type: "message.text", sessionId: "app", project: "/q", text: "x" }, { events: [] }],
    [
      "a blocked resume puts the text back",
      { ...freshSession(), appSessionId: "app", starting: true, resuming: { text: "continua" } },
      { type: "session.blocked", ...A, reason: "ocupado" },
      { starting: false, resuming: null, composerInbox: ["continua"], lastError: "ocupado" },
    ],
  ];
  it.each(rows)("%s", (_name, before, ev, want) => {
    expect(applySessionEvent(before, ev as never)).toMatchObject(want);
  });

  it("keeps the log to its cap", () => {
    let s = live({ events: Array.from({ length: LOG_CAP }, (_, i) => ({ type: "message.text", i })) });
    s = applySessionEvent(s, { type: "message.text", ...A, i: "new" });
    expect(s.events).toHaveLength(LOG_CAP);
    expect(s.events[0]).toMatchObject({ i: 1 });
    expect(s.events.at(-1)).toMatchObject({ i: "new" });
  });
});

type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[];
let fail: Set<string>;
let uninstall: () => void;
const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
const sent = () => calls.filter((c) => c.cmd === "core_request").map((c) => (c.args.payload as { type: string }).type);

beforeEach(() => {
  reset();
  resetSessionModel();
  calls = [];
  fail = new Set();
  window.__norvane_bridge = {
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      const type = (args.payload as { type?: string } | undefined)?.type;
      if (type && fail.has(type)) throw "núcleo recusou";
      return null;
    },
  };
  setSlice("project", { current: { path: "/p", hasGit: false } });
  uninstall = installSessionModel();
});
afterEach(() => {
  uninstall();
  delete window.__norvane_bridge;
});

async function startedChat(text = "olá") {
  expect(await startChat(text)).toBe(true);
  const id = getState().session.appSessionId!;
  dispatchCoreEvent({ type: "session.started", sessionId: id, project: "/p", session_id: "e-" + id, command: "chat", engine: "claude", model: "m" });
  return id;
}

describe("tabs and operations", () => {
  it("a sixth conversation is refused while no tab is free", async () => {
    for (let i = 0; i < 5; i++) await startedChat("c" + i);
    expect(getState().tabs.items).toHaveLength(5);
    expect(sessionStartBlocker()).toBe(TAB_LIMIT_TEXT);
    expect(await startChat("sexta")).toBe(false);
    expect(openFreeTab()).toBe(false);
    expect(newConversationTab()).toBe(false);
  });

  it("routes events to inactive tabs and drops those of unknown sessions", async () => {
    const first = await startedChat("um");
    const second = await startedChat("dois");
    dispatchCoreEvent({ type: "message.text", sessionId: first, project: "/p", text: "resposta" });
    dispatchCoreEvent({ type: "message.text", sessionId: "ninguém", project: "/p", text: "x" });
    const st = getState();
    expect(st.session.appSessionId).toBe(second);
    const stored = st.tabs.items[0].session as SessionState;
    expect(stored.events.map((e) => (e as { type: string }).type)).toEqual(["session.started", "user.message", "message.text"]);
    expect(st.session.events).toHaveLength(2);
  });

  it("a failed answer leaves the question open; a successful one closes it", async () => {
    const id = await startedChat();
    dispatchCoreEvent({ type: "ask.user", sessionId: id, project: "/p", request_id: "q1", questions: [] });
    dispatchCoreEvent({ type: "permission.request", sessionId: id, project: "/p", request_id: "p1", tool: "Bash", input_summary: "ls" });
    fail.add("session.answer");
    expect(await answerAsk("q1", [])).toBe(false);
    expect(getState().session.asks).toHaveLength(1);
    expect(getState().session.answered).toEqual([]);
    fail.clear();
    expect(await answerAsk("q1", [{ questionIndex: 0, selected: ["a"] }])).toBe(true);
    expect(await respondPermission("p1", "allow_session")).toBe(true);
    const s = getState().session;
    expect([s.asks, s.permissions, s.answered]).toEqual([[], [], ["q1", "p1"]]);
    expect(calls.at(-1)!.args.payload).toEqual({ type: "permission.respond", decision: "allow_session", sessionId: id, project: "/p", request_id: "p1" });
  });

  it("model switch is locked during a turn and restored after a failed send", async () => {
    const id = await startedChat();
    expect(await changeSessionModel("opus")).toBe(false);
    dispatchCoreEvent({ type: "session.turn", sessionId: id, project: "/p", turn: 1 });
    fail.add("session.setModel");
    expect(await changeSessionModel("opus")).toBe(false);
    expect(getState().session.selectedModel).toBeNull();
    fail.clear();
    expect(await changeSessionModel("opus")).toBe(true);
    expect(getState().session.modelSwitch).toEqual({ previous: null });
  });

  it("closing the only tab resets it; closing a live tab cancels its session", async () => {
    const id = await startedChat();
    closeTab(getState().tabs.activeId);
    await flush();
    expect(getState().tabs.items).toHaveLength(1);
    expect(getState().session.appSessionId).toBeNull();
    expect(calls.at(-1)!.args.payload).toEqual({ type: "session.cancel", sessionId: id, project: "/p" });
  });

  it("a start refusal rejects the tab", async () => {
    await startChat("x");
    const id = getState().session.appSessionId;
    dispatchCoreEvent({ type: "error", context: "session", sessionId: id, message: "session.start recusado: engine ausente" });
    const st = getState();
    expect(st.tabs.items[0]).toMatchObject({ rejection: "session.start recusado: engine ausente", sessionId: null, conversationId: null });
    expect(st.session.appSessionId).toBeNull();
  });

  it("conversation files get the started events and a delivered message once", async () => {
    const id = await startedChat("primeira");
    dispatchCoreEvent({ type: "message.text", sessionId: id, project: "/p", text: "resposta" });
    await flush();
    await sendUserMessage(id, "segunda");
    const mid = (getState().session.events.at(-1) as { messageId: string }).messageId;
    dispatchCoreEvent({ type: "session.message", sessionId: id, project: "/p", messageId: mid, state: "delivered" });
    dispatchCoreEvent({ type: "session.message", sessionId: id, project: "/p", messageId: mid, state: "delivered" });
    await flush();
    const items = calls.filter((c) => c.cmd === "conversation_append").flatMap((c) => c.args.items as { type: string; text?: string }[]);
    expect(items.map((i) => [i.type, i.text ?? null])).toEqual([
      ["session.started", null],
      ["user.message", "primeira"],
      ["message.text", "resposta"],
      ["user.message", "segunda"],
    ]);
    expect(calls.filter((c) => c.cmd === "conversation_append").every((c) => c.args.conversationId === id)).toBe(true);
  });

  it("a failed append marks the tab and the next append carries the gap", async () => {
    window.__norvane_bridge = {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
        if (cmd === "conversation_append" && calls.filter((c) => c.cmd === cmd).length === 1) throw "disco cheio";
        return null;
      },
    };
    const id = await startedChat();
    await flush();
    dispatchCoreEvent({ type: "message.text", sessionId: id, project: "/p", text: "r" });
    await flush();
    const appends = calls.filter((c) => c.cmd === "conversation_append");
    expect(appends[1].args.gap).toBe(true);
    expect(getState().tabs.items[0].historyNotice).toBe("write");
    expect(calls.some((c) => c.cmd === "gui_log" && String(c.args.message).includes("gravação falhou: disco cheio"))).toBe(true);
  });

  it("without a project nothing starts", () => {
    setState({ project: { ...getState().project, current: null } });
    expect(sessionStartBlocker()).toBe("Abra um projeto");
  });
});
