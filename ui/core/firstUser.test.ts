import { describe, expect, it } from "vitest";
import { appendCapped, firstUserIndex } from "./firstUser";

const u = (n: number) => ({ type: "user.message", text: `u${n}` });
const t = (n: number) => ({ type: "message.text", text: `t${n}` });

// Each case grows a log step by step through appendCapped and checks the carried position
// against a plain scan of the resulting log.
describe("first user message of a capped log", () => {
  it.each([
    ["no user message at all", [[t(1), t(2)], [t(3)], [t(4), t(5)]], 3],
    ["a user message arrives late", [[t(1)], [t(2), t(3)], [u(1), t(4)]], 3],
    ["the first user message is cut off, a later one takes its place", [[u(1), t(1)], [t(2), u(2)], [t(3)]], 3],
    ["the first user message is cut off and none is left", [[u(1), t(1)], [t(2)], [t(3), t(4)]], 3],
    ["a batch larger than the cap", [[t(1)], [u(1), t(2), u(2), t(3), t(4)]], 3],
    ["a user message in a batch whose head is cut off", [[t(1), t(2)], [u(1), t(3), u(2)]], 3],
    ["a batch far larger than the cap", [[u(1), t(1)], [...Array.from({ length: 20 }, (_, i) => t(i + 2)), u(2), t(30)]], 3],
    ["entries pushed out one by one", [[u(1), t(1), t(2)], [t(3)], [t(4)], [u(2)], [t(5)], [t(6)], [t(7)]], 3],
  ])("%s", (_name, steps, cap) => {
    let log: unknown[] = [];
    firstUserIndex(log);
    for (const batch of steps as unknown[][]) {
      log = appendCapped(log, batch, cap as number);
      expect(log.length).toBeLessThanOrEqual(cap as number);
      expect(firstUserIndex(log)).toBe(log.findIndex((e) => (e as { type: string }).type === "user.message"));
    }
  });

  it("scans a log it has not seen", () => {
    expect(firstUserIndex([t(1), u(1), u(2)])).toBe(1);
    expect(appendCapped([t(1), u(1)], [t(2)], 2)).toEqual([u(1), t(2)]);
  });
});
