import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getState, newTab, reset, setState } from "../frame/store";
import { applyCoreDown, registerCoreConsumer, type CoreEvent } from "../core/bridge";
import { tabStatus } from "./labels";
import { freshSession, installSessionModel, isResumable, resetSessionModel, sessionOf, type SessionState } from "./session";

const turn = (n: number, cost: number) => ({
  type: "session.turn",
  turn: n,
  cost_usd: cost,
  usage: { input_tokens: 10 * n, output_tokens: n, cache_read_input_tokens: 100, cache_creation_input_tokens: 0 },
});
const session = (id: string, over: Partial<SessionState> = {}): SessionState => ({
  ...freshSession(),
  active: true,
  appSessionId: id,
  project: "/p",
  command: "chat",
  sessionId: `eng-${id}`,
  engine: "claude",
  model: "sonnet",
  ...over,
});

let seen: CoreEvent[];
let stops: (() => void)[];
beforeEach(() => {
  reset();
  resetSessionModel();
  seen = [];
  window.__norvane_bridge = { invoke: async () => null };
  stops = [installSessionModel(), registerCoreConsumer("notifications", (ev) => void seen.push(ev))];
});
afterEach(() => {
  stops.forEach((s) => s());
  delete window.__norvane_bridge;
});

describe("a core that goes down while sessions go", () => {
  it("ends every session it carried, wherever its tab is, and leaves ended ones alone", () => {
    const streaming = session("a", {
      busy: true,
      turn: 2,
      events: [{ type: "session.started" }, turn(1, 0.5), { type: "message.text", text: "meia resp" }, turn(2, 0.75)],
      messages: { m1: { state: "delivered", text: "primeira" }, m2: { state: "queued", text: "e depois isto" } },
    });
    const tabs = {
      streaming: newTab({ sessionId: "a", project: "/p" }),
      idle: newTab({ sessionId: "b", project: "/p" }),
      ended: newTab({ sessionId: "c", project: "/p" }),
      starting: newTab({ sessionId: "d", project: "/p" }),
      resuming: newTab({ sessionId: "e", project: "/p" }),
    };
    const stored: Record<string, SessionState> = {
      idle: session("b"),
      ended: session("c", { active: false, result: { type: "session.result", is_error: false } }),
      starting: { ...freshSession(), appSessionId: "d", starting: true, command: "chat", pendingFirstMessage: "oi" },
      resuming: session("e", { active: false, starting: true, resuming: { text: "continua" }, resumedSession: true }),
    };
    setState({
      session: streaming,
      tabs: {
        activeId: tabs.streaming.id,
        items: Object.entries(tabs).map(([k, t]) => (k in stored ? { ...t, session: stored[k] } : t)),
      },
    });

    applyCoreDown({ code: null, signal: 9, restarts: 1, restarting: true });

    const results = seen.filter((e) => e.type === "session.result");
    expect(results.map((e) => [e.sessionId, e.session_id, e.is_error])).toEqual([
      ["a", "eng-a", true],
      ["b", "eng-b", true],
    ]);
    // What the turns counted stays in the history: the usage summed, the last turn's cost.
    expect(results[0]).toMatchObject({
      project: "/p",
      model: "sonnet",
      cost_usd: 0.75,
      usage: { input_tokens: 30, output_tokens: 3, cache_read_input_tokens: 200, cache_creation_input_tokens: 0 },
    });
    expect(typeof results[0].endedAt).toBe("string");

    const why = "O núcleo do app caiu e encerrou esta sessão. Numa nova aba, retome a conversa ou comece outra.";
    const a = getState().session;
    expect(a).toMatchObject({ active: false, busy: false, lastError: why });
    expect(tabStatus(a)).toBe("error");
    // The message the engine never took comes back to the composer, and the tab may go on.
    expect(a.composerInbox).toEqual(["e depois isto"]);
    expect(isResumable(a)).toBe(true);

    const b = sessionOf("b")!.session;
    expect(b).toMatchObject({ active: false, busy: false, lastError: why });
    expect(tabStatus(b)).toBe("error");
    expect(sessionOf("c")!.session).toEqual(stored.ended);
    expect(sessionOf("d")!.session).toMatchObject({ starting: false, lastError: why });
    expect(sessionOf("e")!.session).toMatchObject({ starting: false, resuming: null, composerInbox: ["continua"], lastError: why });

    // A second fall finds nothing going.
    seen = [];
    applyCoreDown({ code: null, signal: 9, restarts: 2, restarting: true });
    expect(seen).toEqual([]);
  });
});
