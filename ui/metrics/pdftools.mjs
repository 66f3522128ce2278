// Debian's own PDF tools, run over a written document in tests: qpdf checks the structure
// (objects, lengths, cross-reference offsets), pdftotext reads the text back.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function withPdf(bytes, fn) {
  const dir = mkdtempSync(join(tmpdir(), "norvane-pdf-"));
  try {
    const file = join(dir, "painel.pdf");
    writeFileSync(file, bytes);
    return fn(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export function qpdfCheck(bytes) {
  return withPdf(bytes, (file) => {
    const r = spawnSync("qpdf", ["--check", file], { encoding: "utf8" });
    return { status: r.status, output: `${r.stdout}${r.stderr}` };
  });
}

export function pdfText(bytes) {
  return withPdf(bytes, (file) => execFileSync("pdftotext", ["-layout", "-enc", "UTF-8", file, "-"], { encoding: "utf8" }));
}
