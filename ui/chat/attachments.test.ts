import { describe, expect, it } from "vitest";
import { headerValue, pasteHeaders, refusalText, splitAttachmentsSection, withAttachmentsSection } from "./attachments";

const A = { name: "tela.png", path: "/tmp/norvane/attachments/u1/tela.png", image: true };
const B = { name: "notas.txt", path: "/home/ana/notas.txt", image: false };

describe("the attachments section of a message", () => {
  it.each([
    ["follows the text after a blank line", "Veja o erro", [A], "Veja o erro\n\n## Anexos\n- tela.png — /tmp/norvane/attachments/u1/tela.png"],
    ["stands alone for an empty text", "", [A, B], "## Anexos\n- tela.png — /tmp/norvane/attachments/u1/tela.png\n- notas.txt — /home/ana/notas.txt"],
    ["joins a text whose last heading is already the section", "Oi\n\n## Anexos\n- a — /a\n", [B], "Oi\n\n## Anexos\n- a — /a\n- notas.txt — /home/ana/notas.txt"],
    ["makes a new section when a later heading follows an old one", "## Anexos\n- a — /a\n\n## Contexto\ntexto", [B], "## Anexos\n- a — /a\n\n## Contexto\ntexto\n\n## Anexos\n- notas.txt — /home/ana/notas.txt"],
    ["leaves the text alone without attachments", "só texto\n", [], "só texto\n"],
    ["replaces control characters in names", "x", [{ name: "a\u0007b\nc", path: "/p", image: false }], "x\n\n## Anexos\n- a_b_c — /p"],
  ])("%s", (_name, text, items, want) => {
    expect(withAttachmentsSection(text, items)).toBe(want);
  });
});

describe("a sent message read back into its text and attachments", () => {
  it.each<[string, string, string, typeof A[]]>([
    ["the composer's section after the text", withAttachmentsSection("Veja o erro", [A, B]), "Veja o erro", [A, B]],
    ["a message of attachments alone", withAttachmentsSection("", [A]), "", [A]],
    ["a text without a section", "Veja o erro\n", "Veja o erro\n", []],
    ["a section the user wrote by hand stays text", "Lista\n\n## Anexos\n- comprar pão", "Lista\n\n## Anexos\n- comprar pão", []],
    ["a later heading is not the composer's", "## Anexos\n- a — /a\n\n## Contexto\ntexto", "## Anexos\n- a — /a\n\n## Contexto\ntexto", []],
    ["a bare heading stays text", "Oi\n\n## Anexos", "Oi\n\n## Anexos", []],
  ])("%s", (_name, text, body, items) => {
    expect(splitAttachmentsSection(text)).toEqual({ body, items });
  });
});

describe("refusals and headers", () => {
  it.each([
    ["too_large: anexo maior que 20 MB", "video.mp4: maior que 20 MB — não anexado"],
    ["not_a_file: o caminho é uma pasta, não um arquivo", "video.mp4: é uma pasta — não anexado"],
    ["io_error: falhou", "video.mp4: não foi possível anexar"],
    ["texto qualquer", "video.mp4: não foi possível anexar"],
  ])("%s", (err, want) => expect(refusalText("video.mp4", err)).toBe(want));

  it("headers carry unpadded base64url of UTF-8, and no name header for a blank name", () => {
    expect(headerValue("ação?>")).toBe("YcOnw6NvPz4");
    expect(pasteHeaders("id-1", "  ")).toEqual({ "x-norvane-attachments-id": headerValue("id-1") });
    expect(pasteHeaders("id-1", "print.png")["x-norvane-suggested-name"]).toBe("cHJpbnQucG5n");
  });
});
