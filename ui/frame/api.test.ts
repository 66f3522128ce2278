import { afterEach, describe, expect, it, vi } from "vitest";
import { clipboardImage, copyText, errorCode, errorText, holdProjectWatch, invoke, onFileDrop, pickFiles, prefGet } from "./api";
import { deliver } from "./bridge";

type Handler = (cmd: string, args: Record<string, unknown>) => unknown;
function stub(h: Handler) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  window.__norvane_bridge = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args: args as Record<string, unknown> });
      return h(cmd, args as Record<string, unknown>);
    },
  };
  return calls;
}
afterEach(() => {
  delete window.__norvane_bridge;
  vi.restoreAllMocks();
});

describe("wrappers", () => {
  it("rejects with the backend's text", async () => {
    stub(() => {
      throw new Error("invalid_url: endereço fora da lista permitida");
    });
    await expect(invoke("norvane_open_url", { url: "x" })).rejects.toBe("invalid_url: endereço fora da lista permitida");
  });

  it.each([
    ["one path", "/a", ["/a"]],
    ["several", ["/a", "/b"], ["/a", "/b"]],
    ["cancelled", null, []],
  ])("pickFiles answered with %s", async (_n, answer, want) => {
    stub(() => answer);
    await expect(pickFiles("Escolher")).resolves.toEqual(want);
  });

  it("copyText answers false without clipboard access and throws nothing", async () => {
    const nav = navigator as unknown as { clipboard?: unknown };
    const saved = Object.getOwnPropertyDescriptor(navigator, "clipboard");
    Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
    await expect(copyText("x")).resolves.toBe(false);
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: () => Promise.reject(new Error("negado")) },
      configurable: true,
    });
    await expect(copyText("x")).resolves.toBe(false);
    if (saved) Object.defineProperty(navigator, "clipboard", saved);
    else delete nav.clipboard;
  });

  // The pixels come as bytes over the raw road, a POST of the arguments to /ipc/<command>.
  const pixelsRoad = (bytes: number[]) => {
    const asked: { url: string; body: unknown }[] = [];
    vi.spyOn(globalThis, "fetch").mockImplementation(async (url, init) => {
      asked.push({ url: String(url), body: JSON.parse(String(init?.body)) });
      return new Response(new Uint8Array(bytes), { status: 200, headers: { "content-type": "application/octet-stream" } });
    });
    return asked;
  };

  it("clipboardImage with text on the clipboard answers null and closes the image", async () => {
    pixelsRoad([]);
    const calls = stub((cmd) => {
      if (cmd === "plugin:clipboard-manager|read_image") return 7;
      if (cmd === "plugin:image|size") return { width: 0, height: 0 };
      return null;
    });
    await expect(clipboardImage()).resolves.toBeNull();
    await Promise.resolve();
    expect(calls.map((c) => c.cmd)).toContain("plugin:resources|close");
    expect(calls.find((c) => c.cmd === "plugin:resources|close")!.args).toEqual({ rid: 7 });
  });

  it("clipboardImage with an image gives its pixels, read as bytes, and size", async () => {
    const asked = pixelsRoad([1, 2, 3, 4]);
    const calls = stub((cmd) => {
      if (cmd === "plugin:clipboard-manager|read_image") return 1;
      if (cmd === "plugin:image|size") return { width: 1, height: 1 };
      return null;
    });
    await expect(clipboardImage()).resolves.toEqual({ rgba: new Uint8Array([1, 2, 3, 4]), width: 1, height: 1 });
    expect(asked).toEqual([{ url: "/ipc/plugin%3Aimage%7Crgba", body: { rid: 1 } }]);
    expect(calls.map((c) => c.cmd)).not.toContain("plugin:image|rgba");
  });

  it("clipboardImage with no clipboard image answers null without closing anything", async () => {
    const calls = stub(() => {
      throw "sem imagem";
    });
    await expect(clipboardImage()).resolves.toBeNull();
    expect(calls.map((c) => c.cmd)).toEqual(["plugin:clipboard-manager|read_image"]);
  });

  it.each([
    ["invalid_url: endereço fora da lista permitida", "invalid_url"],
    ["sem dois pontos", null],
    ["Invalid: maiúscula", null],
    [new Error("git_failed: x"), "git_failed"],
  ])("errorCode(%s)", (err, code) => {
    expect(errorCode(err)).toBe(code);
  });

  it("errorText of text, errors and other values", () => {
    expect(errorText("x")).toBe("x");
    expect(errorText(new Error("y"))).toBe("y");
    expect(errorText(42)).toBe("42");
  });

  it("a drag that enters and leaves without dropping calls nothing", async () => {
    const cb = vi.fn();
    const stop = await onFileDrop(cb);
    deliver("window://drag-drop", JSON.stringify({ type: "enter", paths: ["/a"] }));
    deliver("window://drag-drop", JSON.stringify({ type: "over", position: { x: 1, y: 1 } }));
    deliver("window://drag-drop", JSON.stringify({ type: "leave" }));
    expect(cb).not.toHaveBeenCalled();
    deliver("window://drag-drop", JSON.stringify({ type: "drop", paths: ["/a"], position: { x: 3, y: 4 } }));
    expect(cb).toHaveBeenCalledWith(["/a"], { x: 3, y: 4 });
    stop();
  });

  it("prefGet falls back on a failed or unusable read", async () => {
    const isBool = (v: unknown): v is boolean => typeof v === "boolean";
    stub(() => {
      throw "db";
    });
    await expect(prefGet("ui.technicalDetails", false, isBool)).resolves.toBe(false);
    stub(() => "sim");
    await expect(prefGet("ui.technicalDetails", false, isBool)).resolves.toBe(false);
    stub(() => true);
    await expect(prefGet("ui.technicalDetails", false, isBool)).resolves.toBe(true);
  });
});

describe("project watch sharing", () => {
  it("watches a root once for many holders and stops with the last", async () => {
    const calls = stub(() => null);
    const a = holdProjectWatch("/p");
    const b = holdProjectWatch("/p");
    const c = holdProjectWatch("/q");
    a();
    a(); // letting go twice counts once
    await Promise.resolve();
    expect(calls.map((x) => `${x.cmd} ${x.args.root}`)).toEqual(["project_watch /p", "project_watch /q"]);
    b();
    c();
    await Promise.resolve();
    expect(calls.map((x) => `${x.cmd} ${x.args.root}`)).toEqual([
      "project_watch /p",
      "project_watch /q",
      "project_unwatch /p",
      "project_unwatch /q",
    ]);
  });
});
