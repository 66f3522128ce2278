import { describe, expect, it } from "vitest";

import { Notifier, type Prefs, projectName } from "./notifier";

type Ev = { type: string; [k: string]: unknown };
const P = "/home/ana/projetos/loja";

// A notifier whose outputs are all recorded, with preferences and focus set by the case.
function harness(prefs: Prefs | null = { muted: false, sound: true, popup: true }, focused = false) {
  const out = { records: [] as string[], sounds: 0, popups: [] as string[], logs: [] as string[] };
  const state = { prefs, focused };
  const n = new Notifier({
    getPrefs: () => state.prefs,
    isFocused: () => state.focused,
    playSound: () => {
      out.sounds++;
      return Promise.resolve("paplay");
    },
    showPopup: (t, b) => {
      out.popups.push(`${t} | ${b}`);
      return Promise.resolve(null);
    },
    log: (l) => out.logs.push(l),
    record: (k, t, b) => out.records.push(`${k}: ${t} | ${b}`),
  });
  return { n, out, state };
}

const started = (session_id: string, command: string, extra: Record<string, unknown> = {}): Ev => ({
  type: "session.started",
  session_id,
  command,
  project: P,
  ...extra,
});
const result = (session_id: string, extra: Record<string, unknown> = {}): Ev => ({ type: "session.result", session_id, project: P, ...extra });

describe("notifier rules", () => {
  const cases: { name: string; events: Ev[]; records: string[] }[] = [
    { name: "pergunta", events: [{ type: "ask.user", sessionId: "a", request_id: "r1", project: P }], records: ["ask: Pergunta do agente | loja"] },
    {
      name: "a mesma pergunta duas vezes",
      events: [
        { type: "ask.user", sessionId: "a", request_id: "r1", project: P },
        { type: "ask.user", sessionId: "a", request_id: "r1", project: P },
      ],
      records: ["ask: Pergunta do agente | loja"],
    },
    { name: "permissão", events: [{ type: "permission.request", sessionId: "a", request_id: "r2", project: P }], records: ["permission: Pedido de permissão | loja"] },
    { name: "planejamento ok", events: [started("c1", "planning"), result("c1", { is_error: false })], records: ["session: Planejamento concluído | loja"] },
    { name: "contexto com erro", events: [started("c1", "ai-context"), result("c1", { is_error: true })], records: ["session: Contexto de IA terminou com erro | loja"] },
    { name: "init", events: [started("c1", "init"), result("c1")], records: ["session: Init concluído | loja"] },
    { name: "conversa livre não avisa", events: [started("c1", "chat"), result("c1")], records: [] },
    { name: "sessão nunca vista", events: [result("c9")], records: [] },
    {
      name: "execução concluída",
      events: [{ type: "run.finished", status: "finished", project: P, run: "r-1" }],
      records: ["run: Execução concluída | loja — todas as fases concluídas"],
    },
    {
      name: "execução com erro na fase",
      events: [{ type: "run.finished", status: "failed", project: P, run: "r-1", meta: { phase_cur: 3 } }],
      records: ["run: Execução interrompida por erro | loja — fase 3"],
    },
    {
      name: "execução com erro sem fase",
      events: [{ type: "run.finished", status: "failed", project: P, endedAt: "2026-01-01T00:00:00Z" }],
      records: ["run: Execução interrompida por erro | loja"],
    },
    { name: "execução cancelada não avisa", events: [{ type: "run.finished", status: "cancelado", project: P, run: "r" }], records: [] },
    {
      name: "o mesmo run duas vezes",
      events: [
        { type: "run.finished", status: "finished", project: P, run: "r" },
        { type: "run.finished", status: "failed", project: P, run: "r" },
      ],
      records: ["run: Execução concluída | loja — todas as fases concluídas"],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const { n, out } = harness();
      for (const e of c.events) n.onEvent(e);
      expect(out.records).toEqual(c.records);
    });
  }
});

describe("sessions the user ended", () => {
  it("a cancel of a known session silences its result", () => {
    const { n, out } = harness();
    n.onEvent(started("c1", "planning", { sessionId: "app-1" }));
    n.markUserEnded(P, "app-1");
    n.onEvent(result("c1", { sessionId: "app-1" }));
    expect(out.records).toEqual([]);
  });
  it("a cancel sent before the session started silences it too", () => {
    const { n, out } = harness();
    n.markUserEnded(P, "app-2");
    n.onEvent(started("c2", "planning", { sessionId: "app-2" }));
    n.onEvent(result("c2", { sessionId: "app-2" }));
    expect(out.records).toEqual([]);
  });
  it("an end by project before any session is known", () => {
    const { n, out } = harness();
    n.markUserEnded(P, null);
    n.onEvent(started("c3", "init"));
    n.onEvent(result("c3"));
    expect(out.records).toEqual([]);
    // The next session of the project notifies again.
    n.onEvent(started("c4", "init"));
    n.onEvent(result("c4"));
    expect(out.records).toEqual(["session: Init concluído | loja"]);
  });
});

describe("delivery", () => {
  it("focused window: sound, no popup, with the log line", async () => {
    const { n, out } = harness({ muted: false, sound: true, popup: true }, true);
    n.onEvent({ type: "ask.user", sessionId: "a", request_id: "r", project: P });
    expect(out.sounds).toBe(1);
    expect(out.popups).toEqual([]);
    expect(out.logs).toEqual(["notificação ask:a:r: som=true popup=false (preferência popup=true, foco=true)"]);
  });
  it("window in the background: sound and popup", () => {
    const { n, out } = harness({ muted: false, sound: true, popup: true }, false);
    n.onEvent({ type: "permission.request", sessionId: "a", request_id: "r", project: P });
    expect(out.popups).toEqual(["Pedido de permissão | loja"]);
  });
  it("muted: nothing plays, the centre still records", () => {
    const { n, out } = harness({ muted: true, sound: true, popup: true });
    n.onEvent({ type: "ask.user", sessionId: "a", request_id: "r", project: P });
    expect(out.records).toHaveLength(1);
    expect(out.sounds + out.popups.length).toBe(0);
    expect(out.logs).toEqual(["notificação ask:a:r: silenciada"]);
  });
  it("events before the preferences load wait, in order", () => {
    const { n, out, state } = harness(null);
    n.onEvent({ type: "ask.user", sessionId: "a", request_id: "1", project: P });
    n.onEvent({ type: "ask.user", sessionId: "a", request_id: "2", project: P });
    expect(out.logs).toEqual([]);
    state.prefs = { muted: false, sound: false, popup: true };
    n.flush();
    expect(out.popups).toEqual(["Pergunta do agente | loja", "Pergunta do agente | loja"]);
    expect(out.logs.map((l) => l.split(":")[0] + ":" + l.split(":")[2])).toEqual(["notificação ask:1", "notificação ask:2"]);
  });
  it("a failing sound is logged and the popup still shows", async () => {
    const logs: string[] = [];
    const popups: string[] = [];
    const n = new Notifier({
      getPrefs: () => ({ muted: false, sound: true, popup: true }),
      isFocused: () => false,
      playSound: () => Promise.reject("som: nenhum player tocou (x)"),
      showPopup: (t) => {
        popups.push(t);
        return Promise.resolve(null);
      },
      log: (l) => logs.push(l),
      record: () => {
        throw new Error("centro quebrado");
      },
    });
    n.onEvent({ type: "ask.user", sessionId: "a", request_id: "r", project: P });
    await Promise.resolve();
    await Promise.resolve();
    expect(popups).toEqual(["Pergunta do agente"]);
    expect(logs).toContain("notificação ask:a:r: som falhou: som: nenhum player tocou (x)");
  });
});

describe("pending questions", () => {
  it("the last unanswered question names its session; answers and ends remove it", () => {
    const { n } = harness();
    n.onEvent({ type: "ask.user", sessionId: "s1", request_id: "r1", project: P });
    n.onEvent({ type: "permission.request", sessionId: "s2", request_id: "r2", project: P });
    expect(n.lastPendingSession()).toBe("s2");
    n.markAnswered("s2", "r2");
    expect(n.lastPendingSession()).toBe("s1");
    n.onEvent({ type: "session.waiting", sessionId: "s1", request_id: "r1", pending: false });
    expect(n.lastPendingSession()).toBeNull();
  });
});

describe("project names", () => {
  it.each([
    ["/a/b/loja", "loja"],
    ["/a/b/loja/", "loja"],
    ["C:\\x\\obra", "obra"],
    ["///", "///"],
    ["", ""],
  ])("%s → %s", (path, name) => expect(projectName(path)).toBe(name));
});
