// Attachments of the composers, free of React: the "## Anexos" section a message carries,
// the texts of a refused attachment, the header form of the pasted image's id and name,
// and turning a clipboard image into PNG bytes.
import { errorCode } from "../frame/api";
import { messageText } from "../frame/i18n";
import { canEncodePng, encodePng } from "./png";

export interface Attachment {
  name: string;
  path: string;
  image: boolean;
}

export { ATTACHMENTS_HEADING, splitAttachmentsSection } from "../core/attachmentsSection";
import { ATTACHMENTS_HEADING } from "../core/attachmentsSection";
/** The name a pasted image without a name of its own goes by in messages. */
export const PASTED_IMAGE_NAME = "print.png";

const cleanName = (name: string) => name.replace(/[\u0000-\u001f\u007f]/g, "_");

/**
 * The message with its attachments: one line "- name — path" each, under the text's last
 * "## " heading when that is already "## Anexos", else in a section of its own after a
 * blank line (alone for an empty text).
 */
export function withAttachmentsSection(text: string, items: readonly Attachment[]): string {
  if (items.length === 0) return text;
  const lines = items.map((a) => `- ${cleanName(a.name)} — ${a.path}`).join("\n");
  const headings = text.match(/^## .*$/gm);
  const last = headings ? headings[headings.length - 1].trimEnd() : null;
  const body = text.replace(/\s+$/, "");
  if (last === ATTACHMENTS_HEADING) return `${body}\n${lines}`;
  if (body === "") return `${ATTACHMENTS_HEADING}\n${lines}`;
  return `${body}\n\n${ATTACHMENTS_HEADING}\n${lines}`;
}

/** The line shown for an attachment the backend refused. */
export function refusalText(name: string, err: unknown): string {
  const code = errorCode(err);
  if (code === "too_large") return messageText("chat.attach.tooLarge", { name });
  if (code === "not_a_file") return messageText("chat.attach.notAFile", { name });
  return messageText("chat.attach.failed", { name });
}

/** Unpadded base64url of a text's UTF-8 bytes: the form of the paste's headers. */
export function headerValue(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function pasteHeaders(attachmentsId: string, name: string): Record<string, string> {
  const h: Record<string, string> = { "x-norvane-attachments-id": headerValue(attachmentsId) };
  if (name.trim() !== "") h["x-norvane-suggested-name"] = headerValue(name);
  return h;
}

export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1) || path;
}

/** The PNG bytes of an RGBA image read from the clipboard, or null when the page cannot make them. */
export async function rgbaToPng(rgba: Uint8Array, width: number, height: number): Promise<Uint8Array | null> {
  const size = width * height * 4;
  if (!(width > 0) || !(height > 0) || rgba.length < size) return null;
  if (canEncodePng()) {
    try {
      return await encodePng(rgba, width, height);
    } catch {
      // the canvas below may still manage
    }
  }
  if (typeof document === "undefined") return null;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  // The clipboard's bytes as they came, without a copy.
  const pixels = new Uint8ClampedArray(rgba.buffer as ArrayBuffer, rgba.byteOffset, size);
  ctx.putImageData(new ImageData(pixels, width, height), 0, 0);
  const blob = await new Promise<Blob | null>((ok) => canvas.toBlob(ok, "image/png"));
  return blob ? new Uint8Array(await blob.arrayBuffer()) : null;
}

export function newAttachmentsId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c?.getRandomValues?.(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
