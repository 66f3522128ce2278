import { describe, expect, it } from "vitest";
import { newTab } from "../frame/store";
import { freshSession, type SessionState } from "./session";
import { replyShown } from "./ReplyComposer";

const ended = { active: false, result: { type: "session.result" }, sessionId: "eng", engine: "claude", project: "/p", appSessionId: "a" };

describe("replyShown", () => {
  it.each([
    ["during the first turn of a new session, whose messages wait in the queue", { active: true, appSessionId: "a", turn: 0 }, false, true],
    ["once a turn has finished", { active: true, appSessionId: "a", turn: 1 }, false, true],
    ["at once in a resumed tab", { active: true, appSessionId: "a", turn: 0 }, true, true],
    ["for a session that resumed itself", { active: true, appSessionId: "a", resumedSession: true }, false, true],
    ["while a resume is under way", { starting: true, appSessionId: "a", resuming: { text: "x" } }, false, true],
    ["after the end of a planning that ended itself", { ...ended, autoEndedPlanning: true }, false, true],
    ["not after the plain end of a chat", ended, false, false],
    ["not for a free tab", {}, false, false],
  ])("%s", (_n, over, resumed, want) => {
    const s: SessionState = { ...freshSession(), ...(over as Partial<SessionState>) };
    expect(replyShown(s, newTab({ resumed }))).toBe(want);
  });
});
