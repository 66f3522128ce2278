import { describe, expect, it } from "vitest";
import { cutUtf8, suggestionPrompt, unfence, DIFF_LIMIT } from "./suggest";

describe("commit message suggestion", () => {
  it.each<[string, string, number, string, boolean]>([
    ["short text stays", "abc", 10, "abc", false],
    ["ASCII cut at the limit", "abcdef", 4, "abcd", true],
    ["never inside a character", "aé", 2, "a", true],
    ["a four-byte character", "ab🍬", 5, "ab", true],
  ])("cutUtf8: %s", (_n, text, limit, want, cut) => {
    expect(cutUtf8(text, limit)).toEqual({ text: want, cut });
  });

  it("warns of a cut diff and fences it", () => {
    const long = suggestionPrompt("x".repeat(DIFF_LIMIT + 5));
    expect(long).toContain(`Aviso: o diff staged passou de ${DIFF_LIMIT} bytes e foi truncado; abaixo estão só os primeiros ${DIFF_LIMIT} bytes.`);
    expect(long.split("\n\n")).toHaveLength(3);
    const short = suggestionPrompt("+a\n");
    expect(short.startsWith("Escreva a mensagem de commit para o diff staged abaixo.")).toBe(true);
    expect(short).not.toContain("Aviso:");
    expect(short.endsWith("```diff\n+a\n\n```")).toBe(true);
  });

  it.each<[string, string]>([
    ["  feat: x  ", "feat: x"],
    ["```\nfeat: x\n\ncorpo\n```", "feat: x\n\ncorpo"],
    ["```text\nfix: y\n```", "fix: y"],
    ["texto ```com``` cerca no meio", "texto ```com``` cerca no meio"],
  ])("unfence %#", (raw, want) => {
    expect(unfence(raw)).toBe(want);
  });
});
