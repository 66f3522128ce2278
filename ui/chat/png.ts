// PNG files of raw pixels, written in the page. The canvas's own encoder took a quarter
// of a second for a screen-sized image (it weighs every row filter at full effort, after
// a trip through premultiplied alpha that rounds translucent pixels); the rows as they
// are, deflated by the browser's own zlib, take a fraction of that, and screenshots
// compress as well or better unfiltered. Every pixel comes out as it went in.

const SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];

let crcTables: Int32Array | undefined;

// Four tables, so the sum takes four bytes a step: a photo's data is megabytes long.
function tables(): Int32Array {
  if (crcTables) return crcTables;
  const t = new Int32Array(256 * 4);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c;
  }
  for (let n = 0; n < 256; n++) {
    let c = t[n];
    for (let k = 1; k < 4; k++) {
      c = t[c & 255] ^ (c >>> 8);
      t[k * 256 + n] = c;
    }
  }
  return (crcTables = t);
}

/** The CRC-32 of a chunk's type and data, as PNG stores it. */
export function crc32(bytes: Uint8Array): number {
  const t = tables();
  let c = -1;
  let i = 0;
  const n = bytes.length;
  for (; i + 4 <= n; i += 4) {
    c ^= bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24);
    c = t[768 + (c & 255)] ^ t[512 + ((c >>> 8) & 255)] ^ t[256 + ((c >>> 16) & 255)] ^ t[c >>> 24];
  }
  for (; i < n; i++) c = t[(c ^ bytes[i]) & 255] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

/**
 * The image's rows as PNG stores them before compression, each after its filter byte (0,
 * none): three bytes a pixel when every pixel is opaque, so there is a quarter less to
 * compress, else the four as given.
 */
export function pngRows(rgba: Uint8Array, width: number, height: number): { rows: Uint8Array; channels: 3 | 4 } {
  const rgb = new Uint8Array((width * 3 + 1) * height);
  let alpha = 255;
  let j = 0;
  let k = 0;
  for (let y = 0; y < height; y++) {
    rgb[j++] = 0;
    for (let x = 0; x < width; x++) {
      rgb[j] = rgba[k];
      rgb[j + 1] = rgba[k + 1];
      rgb[j + 2] = rgba[k + 2];
      alpha &= rgba[k + 3];
      j += 3;
      k += 4;
    }
  }
  if (alpha === 255) return { rows: rgb, channels: 3 };
  const line = width * 4;
  const rows = new Uint8Array((line + 1) * height);
  for (let y = 0; y < height; y++) rows.set(rgba.subarray(y * line, (y + 1) * line), y * (line + 1) + 1);
  return { rows, channels: 4 };
}

async function zlib(data: Uint8Array): Promise<Uint8Array> {
  const stream = new CompressionStream("deflate");
  const writer = stream.writable.getWriter();
  // A failure shows in the compressed side as well, where it is awaited.
  writer.write(data as Uint8Array<ArrayBuffer>).catch(() => {});
  writer.close().catch(() => {});
  return new Uint8Array(await new Response(stream.readable).arrayBuffer());
}

/** True where the page can write PNG files itself. */
export function canEncodePng(): boolean {
  return typeof CompressionStream === "function";
}

/**
 * The PNG file of `width`×`height` RGBA pixels (rows without padding), 8 bits a channel,
 * without alpha when every pixel is opaque.
 */
export async function encodePng(rgba: Uint8Array, width: number, height: number): Promise<Uint8Array> {
  if (!(width > 0) || !(height > 0) || rgba.length < width * height * 4) throw new Error("imagem sem pixels");
  const { rows, channels } = pngRows(rgba, width, height);
  const idat = await zlib(rows);
  // Signature, IHDR (13 bytes of data), IDAT and IEND, each chunk its length, type, data and sum.
  const out = new Uint8Array(8 + 25 + 12 + idat.length + 12);
  const view = new DataView(out.buffer);
  out.set(SIGNATURE, 0);
  let at = 8;
  const chunk = (type: string, length: number, fill: (at: number) => void) => {
    view.setUint32(at, length);
    for (let i = 0; i < 4; i++) out[at + 4 + i] = type.charCodeAt(i);
    fill(at + 8);
    view.setUint32(at + 8 + length, crc32(out.subarray(at + 4, at + 8 + length)));
    at += 12 + length;
  };
  chunk("IHDR", 13, (p) => {
    view.setUint32(p, width);
    view.setUint32(p + 4, height);
    out[p + 8] = 8; // bits a channel
    out[p + 9] = channels === 4 ? 6 : 2; // colour type: RGBA or RGB
    // compression, filter method and interlace stay 0
  });
  chunk("IDAT", idat.length, (p) => out.set(idat, p));
  chunk("IEND", 0, () => {});
  return out;
}
