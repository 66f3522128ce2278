import { describe, expect, it } from "vitest";
import { appendCapped, firstUserIndex, growingWithinTask } from "./firstUser";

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

describe("a log grown by the routing of events", () => {
  const endOfTask = () => new Promise<void>((r) => setTimeout(r, 0));

  it("copies a log it did not make once, then grows that one in place across tasks", async () => {
    const held = [t(1), t(2)];
    const first = growingWithinTask(() => appendCapped(held, [t(3)], 10));
    expect(first).not.toBe(held);
    expect(held).toEqual([t(1), t(2)]);
    const second = growingWithinTask(() => appendCapped(first, [t(4), t(5)], 10));
    expect(second).toBe(first);
    await endOfTask();
    // A stream's next batch, in a task of its own, costs no copy of the log either.
    const next = growingWithinTask(() => appendCapped(second, [t(6)], 10));
    expect(next).toBe(first);
    expect(next).toEqual([t(1), t(2), t(3), t(4), t(5), t(6)]);
  });

  it("never grows a log again once another append has copied it: an older state keeps its entries", () => {
    const routed = growingWithinTask(() => appendCapped([t(1)], [t(2)], 10));
    // The user's own message is appended outside the routing, to a copy.
    const sent = appendCapped(routed, [u(1)], 10);
    expect(sent).not.toBe(routed);
    expect(routed).toHaveLength(2);
    // An event routed to a state that still holds the older log does not grow it.
    const late = growingWithinTask(() => appendCapped(routed, [t(3)], 10));
    expect(late).not.toBe(routed);
    expect(routed).toEqual([t(1), t(2)]);
    // The copy the user's message made is grown by the routing like any other.
    const onward = growingWithinTask(() => appendCapped(sent, [t(4)], 10));
    expect(onward).not.toBe(sent);
    expect(growingWithinTask(() => appendCapped(onward, [t(5)], 10))).toBe(onward);
    expect(sent).toEqual([t(1), t(2), u(1)]);
  });

  it.each([
    ["one entry at a time past the cap", 5, 12, 1],
    ["batches larger than the cap", 5, 4, 7],
    ["batches that push out more than a few entries at once", 20, 4, 30],
  ])("keeps the cap and the first user message with %s", (_name, cap, steps, per) => {
    let log: unknown[] = [u(0), t(0)];
    firstUserIndex(log);
    let last: unknown = null;
    growingWithinTask(() => {
      for (let i = 1; i <= steps; i++) {
        // A user message opens the third batch; the first one is pushed out early on.
        const batch = Array.from({ length: per }, (_, k) => (i === 3 && k === 0 ? u(i) : t(i * 100 + k)));
        last = batch.at(-1);
        log = appendCapped(log, batch, cap);
        expect(log.length).toBeLessThanOrEqual(cap);
        expect(firstUserIndex(log)).toBe(log.findIndex((e) => (e as { type: string }).type === "user.message"));
      }
    });
    expect(log.at(-1)).toBe(last);
  });
});
