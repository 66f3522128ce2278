import { describe, expect, it, vi } from "vitest";
import { deliver, invoke, listen } from "./bridge";

describe("bridge", () => {
  it("delivers events to their listeners only, until they stop listening", () => {
    const a = vi.fn();
    const b = vi.fn();
    const stop = listen("core://event", a);
    listen("prefs://changed", b);
    deliver("core://event", '{"type":"core.ready"}');
    expect(a).toHaveBeenCalledWith({ type: "core.ready" });
    expect(b).not.toHaveBeenCalled();
    stop();
    deliver("core://event", "{}");
    expect(a).toHaveBeenCalledTimes(1);
  });

  it("keeps delivering when one listener throws, and survives bad payload text", () => {
    const good = vi.fn();
    listen("x://y", () => {
      throw new Error("boom");
    });
    listen("x://y", good);
    vi.spyOn(console, "error").mockImplementation(() => {});
    deliver("x://y", "not json");
    expect(good).toHaveBeenCalledWith(null);
  });

  it("sends commands through the reply handler", async () => {
    const postMessage = vi.fn().mockResolvedValue({ ok: true });
    window.webkit = { messageHandlers: { norvane: { postMessage } } };
    await expect(invoke("prefs_get", { key: "k" })).resolves.toEqual({ ok: true });
    expect(postMessage).toHaveBeenCalledWith({ cmd: "prefs_get", args: { key: "k" } });
    delete window.webkit;
  });

  it("delivers, in order, the events the window sent before the page's script ran", async () => {
    vi.resetModules();
    window.__norvane_early = [["x://early", '{"n":1}'], ["x://early", '{"n":2}']];
    const fresh = await import("./bridge");
    const got: unknown[] = [];
    fresh.listen("x://early", (p) => got.push(p));
    expect(window.__norvane_early).toBeUndefined();
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toEqual([{ n: 1 }, { n: 2 }]);
  });
});
