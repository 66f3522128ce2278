import { cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const api = vi.hoisted(() => ({
  logged: [] as string[],
  saved: [] as { bytes: number; headers: Record<string, string> }[],
  clipboard: null as { rgba: Uint8Array; width: number; height: number } | null,
}));

vi.mock("../frame/api", async (original) => ({
  ...(await original<typeof import("../frame/api")>()),
  guiLog: (line: string) => void api.logged.push(line),
  invoke: async () => null,
  invokeRaw: async (_cmd: string, body: Uint8Array, headers: Record<string, string>) => {
    api.saved.push({ bytes: body.length, headers });
    return { name: "print.png", path: "/tmp/norvane/attachments/x/print.png" };
  },
  clipboardImage: async () => api.clipboard,
}));
vi.mock("./attachments", async (original) => ({
  ...(await original<typeof import("./attachments")>()),
  rgbaToPng: async (rgba: Uint8Array) => new Uint8Array(rgba.length + 1),
}));

import { useAttachments } from "./AttachmentTray";

function Composer() {
  const box = useRef<HTMLTextAreaElement>(null);
  const a = useAttachments(box);
  return <textarea ref={box} aria-label="mensagem" onPaste={a.onPaste} />;
}

const imageFile = () => new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], "foto.png", { type: "image/png" });
type Clip = { text?: string; files?: File[] };
const clipboardData = ({ text = "", files = [] }: Clip) => ({
  getData: (type: string) => (type === "text/plain" ? text : ""),
  files,
  items: files.map((f) => ({ kind: "file", type: f.type, getAsFile: () => f })),
});

beforeEach(() => {
  api.logged = [];
  api.saved = [];
  api.clipboard = null;
});
afterEach(cleanup);

describe("a paste in the composer", () => {
  it.each<[string, Clip, boolean, string, number]>([
    ["an image file in the event", { files: [imageFile()] }, false, "anexos: colar via=event", 1],
    ["the desktop's clipboard image", {}, true, "anexos: colar via=plugin", 1],
    ["nothing the page or the clipboard holds", {}, false, "anexos: colar via=nenhum", 0],
    ["plain text", { text: "olá" }, true, "anexos: colar via=nenhum", 0],
  ])("%s logs where its image came from", async (_n, clip, desktopImage, line, saves) => {
    if (desktopImage) api.clipboard = { rgba: new Uint8Array(16), width: 2, height: 2 };
    const { getByLabelText } = render(<Composer />);
    fireEvent.paste(getByLabelText("mensagem"), { clipboardData: clipboardData(clip) });
    await waitFor(() => expect(api.logged).toEqual([line]));
    await waitFor(() => expect(api.saved).toHaveLength(saves));
  });
});
