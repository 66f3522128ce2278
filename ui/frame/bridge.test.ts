import { describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { deliver, invoke, invokeBytes, listen, type PageLink } from "./bridge";
import { getState, setSlice, useAppState } from "./store";

// The bridge itself, not the answer check the other tests reach it through.
vi.unmock("./bridge");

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

  it("delivers a batch in order through the one-event entry, and the views draw it once", () => {
    const got: unknown[] = [];
    const runs: number[] = [];
    let run = 0;
    listen("x://batch", (p) => {
      got.push(p);
      setSlice("history", (h) => ({ version: h.version + 1 }));
    });
    const start = getState().history.version;
    const { result } = renderHook(() =>
      useAppState((s) => {
        run++;
        return s.history.version;
      }),
    );
    const drawn = run;
    // A wrapper on the one-event entry (a test's record of what arrived) sees each of them.
    const one = window.__norvane_event!;
    window.__norvane_event = (n, p) => {
      runs.push(run);
      one(n, p);
    };
    try {
      act(() => window.__norvane_events!([["x://batch", '{"n":1}'], ["x://batch", "not json"], ["x://batch", '{"n":3}']]));
    } finally {
      window.__norvane_event = one;
    }
    expect(got).toEqual([{ n: 1 }, null, { n: 3 }]);
    // No view looked at the state between the events, only after the batch.
    expect(runs).toEqual([drawn, drawn, drawn]);
    expect(result.current).toBe(start + 3);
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

  describe("over the window's direct link", () => {
    // A web process's link that keeps what was sent, for the test to answer in any order.
    function fakeLink(accept = true) {
      const sent: { id: number; message: unknown; bytes?: true }[] = [];
      const l: PageLink = {
        send: (id, message) => {
          if (!accept) return false;
          sent.push({ id, message: JSON.parse(message) });
          return true;
        },
        sendBytes: (id, message) => {
          if (!accept) return false;
          sent.push({ id, message: JSON.parse(message), bytes: true });
          return true;
        },
      };
      window.__norvane_link = l;
      return { l, sent };
    }

    it("answers each call with its own reply, in whatever order they come, and errors as their text", async () => {
      const { l, sent } = fakeLink();
      const a = invoke("fs_read", { path: "a" });
      const b = invoke("fs_read", { path: "b" });
      const c = invoke("git_status", {});
      expect(sent.map((s) => s.message)).toEqual([
        { cmd: "fs_read", args: { path: "a" } },
        { cmd: "fs_read", args: { path: "b" } },
        { cmd: "git_status", args: {} },
      ]);
      l.onreply!(sent[1].id, true, '{"text":"B"}');
      l.onreply!(sent[2].id, false, JSON.stringify("git: não é um repositório"));
      l.onreply!(sent[0].id, true, "null");
      l.onreply!(sent[0].id, true, '"again"'); // a second answer to one call is ignored
      await expect(a).resolves.toBeNull();
      await expect(b).resolves.toEqual({ text: "B" });
      await expect(c).rejects.toBe("git: não é um repositório");
      delete window.__norvane_link;
    });

    it("asks for bytes as bytes: the pixels as they came, a failure as its text", async () => {
      const { l, sent } = fakeLink();
      const fetchSpy = vi.spyOn(globalThis, "fetch");
      const pixels = invokeBytes("plugin:image|rgba", { rid: 3 });
      const gone = invokeBytes("plugin:image|rgba", { rid: 4 });
      const text = invoke("plugin:image|size", { rid: 3 });
      expect(sent).toEqual([
        { id: sent[0].id, message: { cmd: "plugin:image|rgba", args: { rid: 3 } }, bytes: true },
        { id: sent[1].id, message: { cmd: "plugin:image|rgba", args: { rid: 4 } }, bytes: true },
        { id: sent[2].id, message: { cmd: "plugin:image|size", args: { rid: 3 } } },
      ]);
      l.onreply!(sent[1].id, false, JSON.stringify("imagem desconhecida"));
      l.onbytes!(sent[0].id, new Uint8Array([0, 10, 255]));
      l.onreply!(sent[2].id, true, '{"width":1,"height":1}');
      await expect(pixels).resolves.toEqual(new Uint8Array([0, 10, 255]));
      await expect(gone).rejects.toBe("imagem desconhecida");
      await expect(text).resolves.toEqual({ width: 1, height: 1 });
      expect(fetchSpy).not.toHaveBeenCalled();
      fetchSpy.mockRestore();
      delete window.__norvane_link;
    });

    it("takes the raw road for bytes when the link refuses", async () => {
      fakeLink(false);
      const fetchSpy = vi.spyOn(globalThis, "fetch").mockResolvedValue(new Response(new Uint8Array([1, 2])));
      await expect(invokeBytes("plugin:image|rgba", { rid: 1 })).resolves.toEqual(new Uint8Array([1, 2]));
      expect(fetchSpy).toHaveBeenCalledTimes(1);
      fetchSpy.mockRestore();
      delete window.__norvane_link;
    });

    it("takes WebKit's road when the link refuses, and fails what waits when the link closes", async () => {
      const postMessage = vi.fn().mockResolvedValue(7);
      window.webkit = { messageHandlers: { norvane: { postMessage } } };
      fakeLink(false);
      await expect(invoke("prefs_get", { key: "k" })).resolves.toBe(7);
      expect(postMessage).toHaveBeenCalledTimes(1);

      // A new web process brings a new link; the page adopts it.
      const { l, sent } = fakeLink();
      const pending = invoke("slow", {});
      expect(sent).toHaveLength(1);
      l.onclosed!();
      await expect(pending).rejects.toBe("ponte indisponível");
      delete window.__norvane_link;
      delete window.webkit;
    });
  });
});
