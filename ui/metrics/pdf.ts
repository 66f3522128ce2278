// A minimal PDF 1.4 writer: A4 pages of vector text, rectangles and lines in the standard
// Helvetica fonts with WinAnsiEncoding. No embedded fonts, images or compression, so every
// byte of the output is readable and the cross-reference offsets are plain to check.

export const PAGE_W = 595.28;
export const PAGE_H = 841.89;
export type Rgb = readonly [number, number, number];

/** Two decimals at most, no trailing zeros or point; "-0", empty and non-finite become "0". */
export function pdfNumber(n: number): string {
  if (!Number.isFinite(n)) return "0";
  let s = n.toFixed(2);
  if (s.includes(".")) s = s.replace(/0+$/, "").replace(/\.$/, "");
  return s === "-0" || s === "" ? "0" : s;
}

function colour(c: Rgb): string {
  return c.map((v) => pdfNumber(Math.min(255, Math.max(0, v)) / 255)).join(" ");
}

// The code points Windows-1252 places in 0x80–0x9F.
const CP1252: Record<number, number> = {
  0x20ac: 0x80, 0x201a: 0x82, 0x0192: 0x83, 0x201e: 0x84, 0x2026: 0x85, 0x2020: 0x86, 0x2021: 0x87, 0x02c6: 0x88, 0x2030: 0x89,
  0x0160: 0x8a, 0x2039: 0x8b, 0x0152: 0x8c, 0x017d: 0x8e, 0x2018: 0x91, 0x2019: 0x92, 0x201c: 0x93, 0x201d: 0x94, 0x2022: 0x95,
  0x2013: 0x96, 0x2014: 0x97, 0x02dc: 0x98, 0x2122: 0x99, 0x0161: 0x9a, 0x203a: 0x9b, 0x0153: 0x9c, 0x017e: 0x9e, 0x0178: 0x9f,
};
const REPLACE: Record<string, string> = {
  "≤": "<=", "≥": ">=", "\u2212": "-", "→": "->", "←": "<-", "\u2010": "-", "\u2011": "-",
  "\u2007": " ", "\u2009": " ", "\u202f": " ", "\t": " ", "\n": " ", "\r": " ",
};

/** The text as a PDF string literal of Windows-1252 bytes (characters outside it become "?"). */
export function pdfString(text: string): string {
  let out = "(";
  for (const ch of text) {
    for (const c of REPLACE[ch] ?? ch) {
      const cp = c.codePointAt(0) as number;
      const byte = (cp >= 32 && cp <= 126) || (cp >= 160 && cp <= 255) ? cp : CP1252[cp] ?? 0x3f;
      if (byte === 0x28 || byte === 0x29 || byte === 0x5c) out += "\\" + String.fromCharCode(byte);
      else if (byte < 32 || byte > 126) out += "\\" + byte.toString(8).padStart(3, "0");
      else out += String.fromCharCode(byte);
    }
  }
  return out + ")";
}

export class PdfPage {
  readonly ops: string[] = [];

  text(x: number, y: number, s: string, o: { size?: number; bold?: boolean; colour?: Rgb } = {}): void {
    const parts = ["q"];
    if (o.colour) parts.push(colour(o.colour), "rg");
    parts.push("BT", o.bold ? "/F2" : "/F1", pdfNumber(o.size ?? 10), "Tf", pdfNumber(x), pdfNumber(PAGE_H - y), "Td", pdfString(s), "Tj", "ET", "Q");
    this.ops.push(parts.join(" "));
  }

  rect(x: number, y: number, w: number, h: number, c: Rgb, o: { stroke?: boolean; lineWidth?: number } = {}): void {
    const r = [pdfNumber(x), pdfNumber(PAGE_H - y - h), pdfNumber(w), pdfNumber(h), "re"];
    this.ops.push((o.stroke
      ? ["q", pdfNumber(o.lineWidth ?? 1), "w", colour(c), "RG", ...r, "S", "Q"]
      : ["q", colour(c), "rg", ...r, "f", "Q"]).join(" "));
  }

  line(x1: number, y1: number, x2: number, y2: number, c: Rgb, o: { width?: number; dash?: number[] } = {}): void {
    const parts = ["q", pdfNumber(o.width ?? 1), "w"];
    if (o.dash) parts.push(`[${o.dash.map(pdfNumber).join(" ")}]`, "0", "d");
    parts.push(colour(c), "RG", pdfNumber(x1), pdfNumber(PAGE_H - y1), "m", pdfNumber(x2), pdfNumber(PAGE_H - y2), "l", "S", "Q");
    this.ops.push(parts.join(" "));
  }

  content(): string {
    return this.ops.join("\n");
  }
}

/** The document's bytes: catalog, page tree, the two fonts, then each page and its content. */
export function pdfBytes(pages: PdfPage[]): Uint8Array {
  const list = pages.length ? pages : [new PdfPage()];
  const bodies = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    `<< /Type /Pages /Kids [${list.map((_, i) => `${5 + 2 * i} 0 R`).join(" ")}] /Count ${list.length} >>`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>",
  ];
  list.forEach((p, i) => {
    const content = p.content();
    bodies.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents ${6 + 2 * i} 0 R >>`);
    bodies.push(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
  });
  let out = "%PDF-1.4\n%\u00e2\u00e3\u00cf\u00d3\n";
  const offsets: number[] = [];
  bodies.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${bodies.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${bodies.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF`;
  const bytes = new Uint8Array(out.length);
  for (let i = 0; i < out.length; i++) bytes[i] = out.charCodeAt(i);
  return bytes;
}
