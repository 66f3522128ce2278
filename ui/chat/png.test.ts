import { describe, expect, it } from "vitest";
import { rgbaToPng } from "./attachments";
import { encodePng } from "./png";

// The CRC-32 one bit at a time, as the PNG book has it.
function referenceCrc(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}

async function inflate(data: Uint8Array): Promise<Uint8Array> {
  const stream = new DecompressionStream("deflate");
  const writer = stream.writable.getWriter();
  void writer.write(data as Uint8Array<ArrayBuffer>);
  void writer.close();
  return new Uint8Array(await new Response(stream.readable).arrayBuffer());
}

// The index of the first byte where two images differ, -1 when they are the same.
function firstDifference(a: Uint8Array, b: Uint8Array): number {
  if (a.length !== b.length) return Math.min(a.length, b.length);
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return i;
  return -1;
}

// Reads a PNG back independently of the writer, with the runtime's own zlib: the chunks
// and their CRCs, the header, and the pixels as RGBA whatever the colour type.
async function decode(png: Uint8Array): Promise<{ width: number; height: number; colourType: number; rgba: Uint8Array }> {
  expect(Array.from(png.subarray(0, 8))).toEqual([137, 80, 78, 71, 13, 10, 26, 10]);
  const view = new DataView(png.buffer, png.byteOffset, png.byteLength);
  const chunks: { type: string; data: Uint8Array }[] = [];
  for (let at = 8; at < png.length; ) {
    const length = view.getUint32(at);
    const type = String.fromCharCode(...png.subarray(at + 4, at + 8));
    const data = png.subarray(at + 8, at + 8 + length);
    expect(view.getUint32(at + 8 + length), `CRC of ${type}`).toBe(referenceCrc(png.subarray(at + 4, at + 8 + length)));
    chunks.push({ type, data });
    at += 12 + length;
  }
  expect(chunks.map((c) => c.type)).toEqual(["IHDR", "IDAT", "IEND"]);
  const h = new DataView(chunks[0].data.buffer, chunks[0].data.byteOffset, 13);
  const width = h.getUint32(0);
  const height = h.getUint32(4);
  const colourType = chunks[0].data[9];
  expect([chunks[0].data[8], chunks[0].data[10], chunks[0].data[11], chunks[0].data[12]]).toEqual([8, 0, 0, 0]);
  const channels = colourType === 6 ? 4 : 3;
  const rows = await inflate(chunks[1].data);
  const line = width * channels;
  expect(rows.length).toBe((line + 1) * height);
  const rgba = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    const start = y * (line + 1);
    expect(rows[start], "filter of a row").toBe(0);
    for (let x = 0; x < width; x++) {
      const s = start + 1 + x * channels;
      const d = (y * width + x) * 4;
      rgba.set(rows.subarray(s, s + channels), d);
      if (channels === 3) rgba[d + 3] = 255;
    }
  }
  return { width, height, colourType, rgba };
}

// Pixels that vary in every channel, so a swapped or dropped byte shows.
function pixels(width: number, height: number, alpha: (i: number) => number): Uint8Array {
  const out = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    out[i * 4] = (i * 7) & 255;
    out[i * 4 + 1] = (i * 13 + 5) & 255;
    out[i * 4 + 2] = (i * 31 + 9) & 255;
    out[i * 4 + 3] = alpha(i);
  }
  return out;
}

describe("the PNG of a clipboard image", () => {
  it.each([
    ["an opaque screenshot keeps only its colours", 37, 5, () => 255, 2],
    ["a single pixel", 1, 1, () => 255, 2],
    // The canvas went through premultiplied alpha and rounded these.
    ["translucent pixels keep their exact colours and alpha", 9, 4, (i: number) => [0, 1, 128, 254, 255][i % 5], 6],
    ["one translucent pixel at the very end makes the image RGBA", 16, 3, (i: number) => (i === 47 ? 254 : 255), 6],
  ])("%s", async (_name, width, height, alpha, colourType) => {
    const rgba = pixels(width, height, alpha);
    const png = await encodePng(rgba, width, height);
    const back = await decode(png);
    expect([back.width, back.height, back.colourType]).toEqual([width, height, colourType]);
    expect(firstDifference(back.rgba, rgba)).toBe(-1);
  });

  it("reads the pixels where they sit in a larger buffer", async () => {
    const whole = new Uint8Array(3 + 4 * 4 + 8).fill(9);
    const rgba = whole.subarray(3, 3 + 16);
    rgba.set(pixels(2, 2, () => 255));
    const back = await decode((await rgbaToPng(rgba, 2, 2))!);
    expect(Array.from(back.rgba)).toEqual(Array.from(rgba));
  });

  it("a screen-sized image stays one valid file", async () => {
    const width = 2560;
    const height = 1440;
    const rgba = pixels(width, height, () => 255);
    const back = await decode(await encodePng(rgba, width, height));
    expect(firstDifference(back.rgba, rgba)).toBe(-1);
  });

  it.each([
    ["fewer pixels than the size says", new Uint8Array(15), 2, 2],
    ["no width", new Uint8Array(4), 0, 1],
  ])("%s gives no file", async (_name, rgba, width, height) => {
    await expect(rgbaToPng(rgba, width, height)).resolves.toBeNull();
    await expect(encodePng(rgba, width, height)).rejects.toThrow();
  });
});
