import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getState, newTab, reset, setSlice, setState } from "../frame/store";
import { dispatchCoreEvent } from "../core/bridge";
import {
  answerAsk,
  applySessionEvent,
  cancelPluginConsent,
  changeSessionModel,
  closeTab,
  endOrCancel,
  freshSession,
  installPlugin,
  installSessionModel,
  isResumable,
  isStoredEvent,
  LOG_CAP,
  newConversationTab,
  openFreeTab,
  resetSessionModel,
  respondPermission,
  resumeAfterEnd,
  resumeConversation,
  resumeRefusal,
  sendUserMessage,
  sessionOfTab,
  sessionStartBlocker,
  setDefaultModelReader,
  setNextModelSource,
  startChat,
  startSession,
  steadySession,
  TAB_LIMIT_TEXT,
  type SessionRow,
  type SessionState,
} from "./session";
import { suggestionBlocker } from "../core/git/suggest";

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
    [
      "an engine's retry notice is the status line, not a log entry",
      live({ busy: true }),
      { type: "session.status", ...A, text: "Reconnecting... 2/5" },
      { engineStatus: "Reconnecting... 2/5", events: [] },
    ],
    ["the reply clears the status line", live({ busy: true, engineStatus: "x" }), { type: "message.text", ...A, text: "oi" }, { engineStatus: null }],
    ["the turn's end clears the status line", live({ busy: true, engineStatus: "x" }), { type: "session.turn", ...A, turn: 1 }, { engineStatus: null }],
    ["events of another project are not this session's", live(), { type: "message.text", sessionId: "app", project: "/q", text: "x" }, { events: [] }],
    [
      "a fresh engine check lifts the engine's refusal",
      { ...freshSession(), blocked: { type: "session.blocked", ...A, code: "requires_engine", reason: "Este comando requer claude instalado" } },
      { type: "engines.status", engines: [] },
      { blocked: null },
    ],
    [
      "a plug-in refusal waits for its consent through an engine check",
      { ...freshSession(), blocked: { type: "session.blocked", ...A, code: "plugin_missing", reason: "plugin ausente" } },
      { type: "engines.status", engines: [] },
      { blocked: { type: "session.blocked", ...A, code: "plugin_missing", reason: "plugin ausente" } },
    ],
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

const engineItem = (name: string, over: Record<string, unknown> = {}) => ({
  name,
  path: `/usr/bin/${name}`,
  origin: "PATH",
  exists: true,
  installed: true,
  auth: "conectado",
  installCmd: "",
  loginCmd: "",
  keySaved: false,
  ...over,
});
const INSTALLED = [engineItem("claude"), engineItem("codex"), engineItem("agent")];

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
  setSlice("engines", { items: INSTALLED });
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

describe("steadySession", () => {
  // The views around the log keep their object while a stream only grows the log, and while
  // an idle session's turn only goes on counting.
  type Row = [string, Partial<SessionState>, (s: SessionState) => SessionState, boolean];
  const busy = { busy: true };
  it.each<Row>([
    ["a reply appended", busy, (s) => applySessionEvent(s, { type: "message.text", ...A, text: "x" }), true],
    ["tool activity appended", busy, (s) => applySessionEvent(s, { type: "tool.use", ...A, name: "Read" }), true],
    ["the end of a turn", busy, (s) => applySessionEvent(s, { type: "session.turn", ...A, turn: 1 }), false],
    ["the end of the first turn", { busy: false, turn: 0 }, (s) => applySessionEvent(s, { type: "session.turn", ...A, turn: 1 }), false],
    ["the end of a later turn of an idle session", { busy: false, turn: 1 }, (s) => applySessionEvent(s, { type: "session.turn", ...A, turn: 2 }), true],
    ["a turn back to none", { busy: false, turn: 2 }, (s) => ({ ...s, turn: 0 }), false],
    ["a question", busy, (s) => applySessionEvent(s, { type: "ask.user", ...A, request_id: "q" }), false],
    ["a message's delivery", busy, (s) => applySessionEvent(s, { type: "session.message", ...A, messageId: "m", state: "queued" }), false],
    ["a field added", busy, (s) => ({ ...s, extra: 1 }) as SessionState, false],
  ])("%s", (_n, over, change, same) => {
    const first = live(over);
    expect(steadySession(first)).toBe(first);
    const next = change(first);
    expect(steadySession(next) === first).toBe(same);
    // Asking again about the same live state gives the same answer.
    expect(steadySession(next)).toBe(steadySession(next));
  });
});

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

describe("stopping", () => {
  it.each([
    ["an idle session ends", {}, "session.end"],
    ["a busy one is cancelled", { busy: true }, "session.cancel"],
    ["one with an open question is cancelled", { asks: [{ request_id: "q" }] }, "session.cancel"],
    ["one with an open permission is cancelled", { permissions: [{ request_id: "p" }] }, "session.cancel"],
    ["one switching models is cancelled", { modelSwitch: { previous: null } }, "session.cancel"],
  ])("%s", async (_n, over, type) => {
    setState({ session: live(over as Partial<SessionState>) });
    expect(await endOrCancel()).toBe(true);
    expect(calls.at(-1)!.args.payload).toEqual({ type, sessionId: "app", project: "/p" });
  });
});

describe("start rules", () => {
  // A tab holding a session in progress of `command` in `project`.
  const running = (command: string, project = "/p", over: Partial<SessionState> = {}) =>
    newTab({ sessionId: "s-" + command, project, session: { ...freshSession(), appSessionId: "s-" + command, project, command, active: true, ...over } });
  const withTabs = (tabs: ReturnType<typeof newTab>[], active: Partial<SessionState> = {}) => {
    const activeTab = newTab();
    setState({ tabs: { items: [...tabs, activeTab], activeId: activeTab.id }, session: { ...freshSession(), ...active } });
  };
  const EXCL = (label: string) => `${label} em andamento nesta pasta; aguarde o fim ou cancele para iniciar outra conversa`;
  const SECOND = "já há um planejamento em andamento nesta pasta — ative a cópia separada para iniciar outro";

  type Row = [string, () => void, string | undefined, string | null];
  const rows: Row[] = [
    ["nothing in the way", () => withTabs([]), "planning", null],
    ["no project comes first", () => (withTabs([running("init")]), setSlice("project", { current: null })), "planning", "Abra um projeto"],
    ["a chat next to a running planning", () => withTabs([running("planning")]), "chat", null],
    ["a second planning gets the worktree hint", () => withTabs([running("planning")]), "planning", SECOND],
    ["init while a planning runs", () => withTabs([running("planning")]), "init", EXCL("Planejar uma funcionalidade")],
    ["planning while init runs names init", () => withTabs([running("planning"), running("init")]), "planning", EXCL("Descrever o projeto")],
    ["a finished command does not count", () => withTabs([running("init", "/p", { active: false, result: { type: "session.result" } })]), "init", null],
    ["a command of another folder does not count", () => withTabs([running("init", "/q")]), "init", null],
    ["a resumed tab counts as a chat", () => withTabs([{ ...running("init"), resumed: true }]), "ai-context", null],
    ["the default command is the composer's intent", () => (withTabs([running("planning")]), setSlice("ui", { commandScreen: "planning" })), undefined, SECOND],
    ["without an intent the default is a chat", () => withTabs([running("planning")]), undefined, null],
    [
      "in a separate copy the folder rule gives way to availability",
      () => (withTabs([running("planning")]), setSlice("ui", { sessionInWorktree: true }), setSlice("worktrees", { availability: { available: false, reason: "Worktree indisponível: o projeto não é um repositório git." } })),
      "planning",
      "Worktree indisponível: o projeto não é um repositório git.",
    ],
    ["in a separate copy a second planning is fine", () => (withTabs([running("planning")]), setSlice("ui", { sessionInWorktree: true })), "planning", null],
    ["a refusal of the active tab", () => withTabs([], { blocked: { type: "session.blocked", code: "bad_args", reason: "argumentos inválidos" } }), "chat", "argumentos inválidos"],
    ["a session_active refusal does not block", () => withTabs([], { blocked: { code: "session_active", reason: "já ativa" } }), "chat", null],
    ["a plug-in refusal does not block", () => withTabs([], { blocked: { code: "plugin_missing", reason: "plugin ausente" } }), "chat", null],
    [
      "the folder rule comes before the tab limit",
      () => {
        const tabs = [running("init"), running("chat", "/p", { appSessionId: "c1" }), running("chat", "/p", { appSessionId: "c2" }), running("chat", "/p", { appSessionId: "c3" })];
        withTabs(tabs, { appSessionId: "c4", active: true, command: "chat", project: "/p" });
      },
      "planning",
      EXCL("Descrever o projeto"),
    ],
    [
      "five taken tabs",
      () => withTabs([1, 2, 3, 4].map((i) => running("chat", "/p", { appSessionId: "c" + i })), { appSessionId: "c5", active: true, command: "chat", project: "/p" }),
      "chat",
      TAB_LIMIT_TEXT,
    ],
    ["five tabs with the active one free", () => withTabs([1, 2, 3, 4].map((i) => running("chat", "/p", { appSessionId: "c" + i }))), "chat", null],
    ["no usable engine", () => (withTabs([]), setSlice("engines", { items: [engineItem("claude", { installed: false }), engineItem("codex", { auth: "desconectado" })] })), "chat", "requer claude: não instalado"],
    ["an unusable choice falls back to a usable engine", () => (withTabs([]), setSlice("ui", { sessionEngine: "claude" }), setSlice("engines", { items: [engineItem("claude", { installed: false }), engineItem("codex")] })), "chat", null],
  ];
  it.each(rows)("%s", (_name, arrange, command, want) => {
    arrange();
    expect(sessionStartBlocker(getState(), command)).toBe(want);
  });
});

describe("startSession", () => {
  const starts = () => calls.filter((c) => c.cmd === "core_request" && (c.args.payload as { type: string }).type === "session.start").map((c) => c.args.payload as Record<string, unknown>);

  it.each([
    ["planning", "docs/ideia.md", {}, { command: "planning", args: "docs/ideia.md" }],
    ["init", undefined, {}, { command: "init" }],
    ["ai-context", undefined, { aiContext: { mode: "include", ids: ["AGENTS"], adopt: true } }, { command: "ai-context", aiContext: { mode: "include", ids: ["AGENTS"], adopt: true } }],
    ["chat", "oi", {}, { command: "chat", args: "oi" }],
  ] as const)("sends %s with its arguments", async (command, args, opts, want) => {
    expect(await startSession(command, args, opts)).toBe(true);
    const [msg] = starts();
    expect(msg).toEqual({ type: "session.start", sessionId: msg.sessionId, project: "/p", engine: "claude", enginePath: "", pathEnv: "", ...want });
    expect(msg.sessionId).toMatch(/^[0-9a-f-]{32,36}$/);
    const st = getState();
    expect(st.session).toMatchObject({ starting: true, appSessionId: msg.sessionId, command });
    expect(st.tabs.items[0]).toMatchObject({ sessionId: msg.sessionId, conversationId: msg.sessionId, project: "/p", resumed: false, rejection: null });
  });

  it("is refused with a reason and sends nothing", async () => {
    await startSession("planning", "a");
    expect(await startSession("planning", "b")).toBe(false);
    expect(starts()).toHaveLength(1);
    expect(getState().tabs.items).toHaveLength(1);
  });

  it("adds the next model once the stored default is read, and binds the attachments", async () => {
    let release!: () => void;
    setDefaultModelReader(() => new Promise<void>((r) => (release = r)));
    let model: string | null = null;
    setNextModelSource(() => model);
    const done = startSession("chat", "oi", { attachmentsId: "att-1" });
    await flush();
    expect(starts()).toHaveLength(0);
    model = "opus";
    release();
    expect(await done).toBe(true);
    expect(starts()[0].model).toBe("opus");
    expect(getState().session.selectedModel).toBe("opus");
    expect(getState().ui.attachmentsByProject).toEqual({ "/p": "att-1" });
    const bind = calls.find((c) => c.cmd === "attachments_bind")!;
    expect(bind.args).toEqual({ sessionId: starts()[0].sessionId, attachmentsId: "att-1" });
    setDefaultModelReader(() => Promise.resolve());
    setNextModelSource((e) => getState().ui.nextSessionModels[e] ?? null);
  });

  it("a failed send stops the start and lists the error", async () => {
    fail.add("session.start");
    expect(await startSession("init")).toBe(false);
    expect(getState().session.starting).toBe(false);
    expect(getState().core.errors.at(-1)).toEqual({ context: "session", message: "núcleo recusou" });
  });

  it("a chat whose start fails drops its pending first message", async () => {
    fail.add("session.start");
    expect(await startChat("olá")).toBe(false);
    expect(getState().session.pendingFirstMessage).toBeNull();
  });

  it("opens a new tab when the active one is taken and carries the first message there", async () => {
    const first = await startedChat("um");
    expect(await startChat("dois")).toBe(true);
    const st = getState();
    expect(st.tabs.items).toHaveLength(2);
    expect((st.tabs.items[0].session as SessionState).appSessionId).toBe(first);
    expect((st.tabs.items[0].session as SessionState).pendingFirstMessage).toBeNull();
    expect(st.session.pendingFirstMessage).toBe("dois");
  });

  describe("in a separate copy", () => {
    beforeEach(() => {
      setSlice("ui", { sessionInWorktree: true });
    });
    const withWorktree = (answer: (args: Record<string, unknown>) => unknown) => {
      window.__norvane_bridge = {
        invoke: async (cmd: string, args: Record<string, unknown>) => {
          calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
          if (cmd === "worktree_create") return answer(args);
          return null;
        },
      };
    };

    it("works in the new worktree and records it as known", async () => {
      withWorktree(() => ({ id: "w1", project: "/p", path: "/data/wt/w1", branch: "norvane/chat-1", status: "ativa" }));
      expect(await startSession("chat", "oi")).toBe(true);
      expect(calls.find((c) => c.cmd === "worktree_create")!.args).toEqual({ project: "/p", kind: "session", slug: "chat" });
      expect(starts()[0].project).toBe("/data/wt/w1");
      const st = getState();
      expect(st.executions.entries["/data/wt/w1"]).toEqual({ mainProject: "/p", worktreeId: "w1", branch: "norvane/chat-1" });
      expect(st.tabs.items[0].worktree).toEqual({ mainProject: "/p", worktreeId: "w1", branch: "norvane/chat-1" });
    });

    it("a failed creation starts nothing and says why", async () => {
      withWorktree(() => {
        throw "Worktree indisponível: HEAD destacado — faça checkout de um branch.";
      });
      expect(await startSession("init")).toBe(false);
      expect(starts()).toHaveLength(0);
      expect(getState().worktrees.error).toBe("Worktree indisponível: HEAD destacado — faça checkout de um branch.");
      expect(getState().core.errors.at(-1)!.context).toBe("session");
    });

    it("one creation at a time", async () => {
      let release!: (v: unknown) => void;
      withWorktree(() => new Promise((r) => (release = r)));
      const a = startSession("planning", "x");
      await flush();
      expect(await startSession("planning", "y")).toBe(false);
      release({ id: "w2", path: "/data/wt/w2", branch: "b" });
      expect(await a).toBe(true);
      expect(calls.filter((c) => c.cmd === "worktree_create")).toHaveLength(1);
    });
  });
});

describe("resuming", () => {
  const ROW: SessionRow = {
    id: 7,
    projectPath: "/p",
    command: "planning",
    sessionId: "eng-old",
    model: "sonnet",
    startedAt: 1000,
    endedAt: 1100,
    costUsd: 0.5,
    tokens: { input: 10 },
    engine: "codex",
    worktreePath: null,
    title: "Carrinho",
    conversationId: "conv-1",
  };
  type Answer = unknown | ((args: Record<string, unknown>) => unknown);
  const answering = (answers: Record<string, Answer>) => {
    window.__norvane_bridge = {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
        const type = (args.payload as { type?: string } | undefined)?.type;
        if (type && fail.has(type)) throw "núcleo recusou";
        if (fail.has(cmd)) throw "falhou " + cmd;
        const a = answers[cmd];
        return typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : (a ?? null);
      },
    };
  };
  const lastStart = () => calls.filter((c) => c.cmd === "core_request").map((c) => c.args.payload as Record<string, unknown>).filter((p) => p.type === "session.start").at(-1)!;
  const STORED = [
    { type: "session.started", sessionId: "old", project: "/p", session_id: "eng-old" },
    { type: "user.message", project: "/p", text: "oi" },
    "lixo",
    { type: 3 },
    { type: "message.text", sessionId: "old", project: "/p", text: "olá" },
  ];

  it("restores the stored log before the live one and starts the engine session again", async () => {
    answering({ conversation_read: { items: STORED, incomplete: false } });
    expect(await resumeConversation(ROW)).toBe(true);
    const st = getState();
    const msg = lastStart();
    expect(msg).toEqual({ type: "session.start", sessionId: msg.sessionId, resumeSessionId: "eng-old", project: "/p", command: "chat", engine: "codex", enginePath: "", pathEnv: "" });
    expect(st.session).toMatchObject({ active: true, starting: false, busy: false, command: "chat", sessionId: "eng-old", engine: "codex", model: "sonnet", resumedSession: true, appSessionId: msg.sessionId });
    expect(st.session.events.map((e) => (e as { type: string }).type)).toEqual(["session.started", "user.message", "message.text"]);
    expect(st.session.events.every(isStoredEvent)).toBe(true);
    expect(st.tabs.items[0]).toMatchObject({ resumed: true, conversationId: "conv-1", conversationTitle: "Carrinho", historyNotice: null, sessionId: msg.sessionId });
    expect(st.ui.sessionEngine).toBe("codex");
    expect(calls.some((c) => c.cmd === "history_record_session")).toBe(false);

    // the live events after the stored ones go to the same conversation; the stored ones never again
    dispatchCoreEvent({ type: "session.started", sessionId: msg.sessionId, project: "/p", session_id: "eng-old", command: "chat", engine: "codex", model: "sonnet" });
    dispatchCoreEvent({ type: "message.text", sessionId: msg.sessionId, project: "/p", text: "de volta" });
    await flush();
    const appended = calls.filter((c) => c.cmd === "conversation_append").flatMap((c) => c.args.items as { text?: string }[]);
    expect(appended.map((i) => i.text)).toEqual(["de volta"]);
    expect(calls.filter((c) => c.cmd === "conversation_append").every((c) => c.args.conversationId === "conv-1")).toBe(true);
    expect(getState().session.events).toHaveLength(4);
  });

  it.each([
    ["an incomplete history", { conversation_read: { items: [], incomplete: true } }, "incomplete", null],
    ["an unreadable history", { conversation_read: () => Promise.reject("sem acesso") }, "read", "histórico da conversa: leitura falhou: sem acesso"],
  ] as const)("%s is noticed", async (_n, answers, notice, logged) => {
    answering(answers);
    expect(await resumeConversation(ROW)).toBe(true);
    expect(getState().tabs.items[0].historyNotice).toBe(notice);
    expect(calls.filter((c) => c.cmd === "gui_log").map((c) => c.args.message)).toEqual(logged ? [logged] : []);
  });

  it("keeps the newest entries of a long stored history", async () => {
    const many = Array.from({ length: LOG_CAP + 10 }, (_, i) => ({ type: "message.text", i }));
    answering({ conversation_read: { items: many } });
    await resumeConversation(ROW);
    const ev = getState().session.events as { i: number }[];
    expect(ev).toHaveLength(LOG_CAP);
    expect([ev[0].i, ev.at(-1)!.i]).toEqual([10, LOG_CAP + 9]);
  });

  it("a row without a conversation id gets the new one written back", async () => {
    answering({});
    await resumeConversation({ ...ROW, conversationId: null });
    const id = lastStart().sessionId;
    expect(getState().tabs.items[0].conversationId).toBe(id);
    const rec = calls.find((c) => c.cmd === "history_record_session")!.args.record;
    expect(rec).toEqual({ ...ROW, conversationId: id });
  });

  it("a failed write-back is listed under history and the resume goes on", async () => {
    answering({});
    fail.add("history_record_session");
    expect(await resumeConversation({ ...ROW, conversationId: null })).toBe(true);
    expect(getState().core.errors.at(-1)).toEqual({ context: "history", message: "falhou history_record_session" });
  });

  it("a tab that already holds the engine session is brought forward", async () => {
    answering({});
    await resumeConversation(ROW);
    await startedChat("outra");
    expect(getState().tabs.activeId).toBe(getState().tabs.items[1].id);
    const before = calls.length;
    expect(await resumeConversation(ROW)).toBe(true);
    expect(getState().tabs.activeId).toBe(getState().tabs.items[0].id);
    expect(calls.slice(before).some((c) => c.cmd === "core_request")).toBe(false);
  });

  type Refusal = [string, Partial<SessionRow>, () => void, string];
  const refusals: Refusal[] = [
    ["no project", {}, () => setSlice("project", { current: null }), "Abra um projeto"],
    ["a discarded copy", { worktreePath: "/wt/a" }, () => setSlice("worktrees", { items: [{ id: "a", path: "/wt/a", status: "integrada" }] }), "a cópia separada desta conversa não existe mais"],
    ["an unlisted copy", { worktreePath: "/wt/a" }, () => undefined, "a cópia separada desta conversa não existe mais"],
    ["an unusable engine", { engine: "cursor" }, () => setSlice("engines", { items: [engineItem("claude"), engineItem("agent", { auth: "desconectado" })] }), "requer cursor: sem autenticação"],
  ];
  it.each(refusals)("refused: %s", async (_n, over, arrange, reason) => {
    answering({});
    arrange();
    expect(resumeRefusal({ ...ROW, ...over })).toBe(reason);
    expect(await resumeConversation({ ...ROW, ...over })).toBe(false);
    expect(calls.some((c) => c.cmd === "core_request")).toBe(false);
  });

  it("refused when five tabs are taken", async () => {
    for (let i = 0; i < 5; i++) await startedChat("c" + i);
    expect(resumeRefusal(ROW)).toBe(TAB_LIMIT_TEXT);
  });

  it("works in a kept copy with its main project known", async () => {
    answering({});
    setSlice("worktrees", { items: [{ id: "w9", path: "/wt/b", branch: "norvane/planning-1", status: "mantida" }] });
    expect(await resumeConversation({ ...ROW, worktreePath: "/wt/b" })).toBe(true);
    expect(lastStart().project).toBe("/wt/b");
    expect(getState().tabs.items[0].worktree).toEqual({ mainProject: "/p", worktreeId: "w9", branch: "norvane/planning-1" });
    expect(getState().executions.entries["/wt/b"]).toMatchObject({ mainProject: "/p" });
  });

  describe("after the end", () => {
    const ended = (over: Partial<SessionState>) =>
      setState({ session: { ...live({ active: false, engine: "claude", result: { type: "session.result" } }), ...over } });

    it.each([
      ["an ended planning", { autoEndedPlanning: true }, true],
      ["a resumed session", { resumedSession: true }, true],
      ["one that ended with a returned message", { endedWithReturned: true }, true],
      ["a plain ended chat", {}, false],
      ["a still active one", { resumedSession: true, active: true }, false],
      ["one already resuming", { resumedSession: true, resuming: { text: "x" } }, false],
      ["one without engine session", { resumedSession: true, sessionId: "" }, false],
      ["one without result", { resumedSession: true, result: null }, false],
    ] as const)("%s", (_n, over, want) => {
      ended(over as Partial<SessionState>);
      expect(isResumable(getState().session)).toBe(want);
    });

    it("restarts, waits for the session and then sends the text", async () => {
      ended({ resumedSession: true });
      const done = resumeAfterEnd("e agora?", "att-2");
      await flush();
      const msg = lastStart();
      expect(msg).toMatchObject({ resumeSessionId: "eng", project: "/p", command: "chat", engine: "claude" });
      expect(msg.sessionId).not.toBe("app");
      expect(getState().session).toMatchObject({ starting: true, resuming: { text: "e agora?", attachmentsId: "att-2" }, appSessionId: msg.sessionId });
      expect(getState().tabs.items[0].sessionId).toBe(msg.sessionId);
      expect(sent()).not.toContain("session.send");
      dispatchCoreEvent({ type: "session.started", sessionId: msg.sessionId, project: "/p", session_id: "eng", command: "chat", engine: "claude", model: "m" });
      expect(await done).toBe(true);
      const s = getState().session;
      expect(s).toMatchObject({ active: true, resuming: null, busy: true });
      expect(s.events.map((e) => (e as { type: string }).type)).toEqual(["user.message"]);
      const send = calls.filter((c) => c.cmd === "core_request").map((c) => c.args.payload as Record<string, unknown>).find((p) => p.type === "session.send")!;
      expect(send).toMatchObject({ sessionId: msg.sessionId, text: "e agora?" });
      expect(calls.find((c) => c.cmd === "attachments_bind")!.args).toEqual({ sessionId: msg.sessionId, attachmentsId: "att-2" });
    });

    it("a refused restart puts the text back and sends nothing", async () => {
      ended({ autoEndedPlanning: true, command: "planning" });
      const done = resumeAfterEnd("continua");
      await flush();
      const id = lastStart().sessionId;
      dispatchCoreEvent({ type: "session.blocked", sessionId: id, project: "/p", reason: "sessão ocupada" });
      expect(await done).toBe(false);
      expect(getState().session).toMatchObject({ starting: false, resuming: null, composerInbox: ["continua"], lastError: "sessão ocupada" });
      expect(getState().tabs.items[0].rejection).toBeNull();
      expect(sent()).not.toContain("session.send");
    });

    it("a failed send ends the resume", async () => {
      ended({ endedWithReturned: true });
      fail.add("session.start");
      expect(await resumeAfterEnd("de novo")).toBe(false);
      expect(getState().session).toMatchObject({ starting: false, resuming: null, composerInbox: ["de novo"], lastError: "núcleo recusou" });
    });

    it("a tab closed meanwhile sends nothing", async () => {
      ended({ resumedSession: true });
      const done = resumeAfterEnd("x");
      await flush();
      closeTab(getState().tabs.activeId);
      expect(await done).toBe(false);
      expect(sent()).not.toContain("session.send");
    });

    it("refused for a session that may not go on", async () => {
      ended({});
      expect(await resumeAfterEnd("x")).toBe(false);
      expect(calls).toHaveLength(0);
    });
  });
});

describe("an engine check after a refusal", () => {
  const refuse = (code: string, reason: string) => {
    const id = getState().session.appSessionId!;
    dispatchCoreEvent({ type: "session.blocked", sessionId: id, project: "/p", code, reason });
  };

  it("lets the refused conversation and the suggestion start again, in every tab", async () => {
    await startSession("chat", "oi");
    refuse("requires_engine", "Este comando requer claude instalado");
    expect(sessionStartBlocker()).toBe("Este comando requer claude instalado");
    setSlice("git", { status: { staged: [{ path: "a.ts", kind: "modificado" }], unstaged: [], untracked: [], conflicts: [] } });
    expect(suggestionBlocker("staged")).toBe("Este comando requer claude instalado");
    // a second tab, refused too, then left for the first one
    newConversationTab();
    await startSession("chat", "oi");
    refuse("requires_engine", "Este comando requer claude instalado");
    const second = getState().tabs.activeId;
    openFreeTab();
    expect(getState().tabs.activeId).not.toBe(second);
    dispatchCoreEvent({ type: "engines.status", engines: [] });
    const st = getState();
    expect(st.session.blocked).toBeNull();
    expect(st.tabs.items.map((t) => t.rejection)).toEqual([null, null]);
    expect(st.tabs.items.map((t) => sessionOfTab(st, t).blocked)).toEqual([null, null]);
    expect(sessionStartBlocker()).toBeNull();
    expect(suggestionBlocker("staged")).toBeNull();
  });

  it("keeps a plug-in refusal for its consent", async () => {
    await startSession("planning", "docs/a.md");
    refuse("plugin_missing", "plugin ausente");
    dispatchCoreEvent({ type: "engines.status", engines: [] });
    expect(getState().session.blocked).toMatchObject({ code: "plugin_missing" });
    expect(getState().tabs.items[0].rejection).toBe("plugin ausente");
  });
});

describe("plug-in consent", () => {
  const blockedStart = async () => {
    await startSession("planning", "docs/a.md");
    const id = getState().session.appSessionId!;
    dispatchCoreEvent({ type: "session.blocked", sessionId: id, project: "/p", code: "plugin_missing", reason: "plugin ausente", bundledVersion: "2", installedVersion: null });
    return id;
  };
  const payloads = (type: string) => calls.filter((c) => c.cmd === "core_request").map((c) => c.args.payload as Record<string, unknown>).filter((p) => p.type === type);

  it("a refusal keeps the start, the installation retries it in the same tab", async () => {
    const id = await blockedStart();
    expect(getState().tabs.items[0].rejection).toBe("plugin ausente");
    expect(sessionStartBlocker()).toBeNull();
    expect(await installPlugin()).toBe(true);
    expect(await installPlugin()).toBe(false);
    expect(payloads("plugin.install")).toEqual([{ type: "plugin.install", project: "/p", sessionId: id, engine: "claude", enginePath: "", pathEnv: "" }]);
    expect(getState().session.pluginInstall).toEqual({ status: "installing" });
    dispatchCoreEvent({ type: "plugin.install", sessionId: id, status: "ok" });
    await flush();
    const st = getState();
    expect(st.tabs.items[0]).toMatchObject({ rejection: null, sessionId: id, conversationId: id });
    expect(st.session).toMatchObject({ starting: true, appSessionId: id, blocked: null, pluginInstall: null, command: "planning" });
    const starts = payloads("session.start");
    expect(starts).toHaveLength(2);
    expect(starts[1]).toEqual(starts[0]);
  });

  it.each([
    ["with its reason", { reason: "sem permissão em ~/.codex" }, "sem permissão em ~/.codex"],
    ["without a reason", {}, "motivo não informado"],
  ])("a failed installation is shown %s", async (_n, extra, reason) => {
    const id = await blockedStart();
    await installPlugin();
    dispatchCoreEvent({ type: "plugin.install", sessionId: id, status: "error", ...extra });
    expect(getState().session.pluginInstall).toEqual({ status: "error", reason });
    expect(payloads("session.start")).toHaveLength(1);
  });

  it("a failed request is shown at once", async () => {
    await blockedStart();
    fail.add("plugin.install");
    expect(await installPlugin()).toBe(false);
    expect(getState().session.pluginInstall).toEqual({ status: "error", reason: "núcleo recusou" });
  });

  it("cancelling forgets the start", async () => {
    const id = await blockedStart();
    cancelPluginConsent();
    expect(getState().session.blocked).toBeNull();
    expect(getState().tabs.items[0].rejection).toBeNull();
    expect(await installPlugin()).toBe(false);
    dispatchCoreEvent({ type: "plugin.install", sessionId: id, status: "ok" });
    expect(payloads("session.start")).toHaveLength(1);
  });
});
