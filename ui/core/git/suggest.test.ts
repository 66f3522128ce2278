import { describe, expect, it } from "vitest";
import { cutUtf8, suggestionAnswer, suggestionPrompt, SUGGEST_LIMIT } from "./suggest";

describe("commit message suggestion", () => {
  it.each<[string, string, number, string, boolean]>([
    ["short text stays", "abc", 10, "abc", false],
    ["ASCII cut at the limit", "abcdef", 4, "abcd", true],
    ["never inside a character", "aé", 2, "a", true],
    ["a four-byte character", "ab🍬", 5, "ab", true],
  ])("cutUtf8: %s", (_n, text, limit, want, cut) => {
    expect(cutUtf8(text, limit)).toEqual({ text: want, cut });
  });

  it("warns of a cut staged diff and fences it", () => {
    const long = suggestionPrompt(["x".repeat(SUGGEST_LIMIT + 5)], "staged");
    expect(long).toContain(`Aviso: o diff staged passou de ${SUGGEST_LIMIT} bytes e foi truncado; abaixo estão só os primeiros ${SUGGEST_LIMIT} bytes.`);
    expect(long.split("\n\n")).toHaveLength(3);
    const short = suggestionPrompt(["+a\n"], "staged");
    expect(short.startsWith("Escreva a mensagem de commit para o diff staged abaixo.")).toBe(true);
    expect(short).not.toContain("Aviso:");
    expect(short.endsWith("```diff\n+a\n```")).toBe(true);
  });

  it.each<[string, string]>([
    ["  feat: x  ", "feat: x"],
    ["```\nfeat: x\n\ncorpo\n```", "feat: x\n\ncorpo"],
    ["```text\nfix: y\n```", "fix: y"],
    ["texto ```com``` cerca no meio", "texto ```com``` cerca no meio"],
  ])("a fence around the whole answer goes %#", (raw, want) => {
    expect(suggestionAnswer([raw])).toBe(want);
  });
});

describe("the commit-message suggestion of every unsaved change", () => {
  it("cuts at a character boundary", () => {
    const text = "a".repeat(20479) + "é" + "b";
    const { text: cut, cut: wasCut } = cutUtf8(text, 20480);
    expect(wasCut).toBe(true);
    expect(cut).toBe("a".repeat(20479));
    expect(cutUtf8("ok", 20480)).toEqual({ text: "ok", cut: false });
  });

  it("joins the patches with a line feed each, skipping empty ones, in a fenced block", () => {
    const prompt = suggestionPrompt(["--- a\n+++ b\n+x", "", "-y\n"], "unsaved");
    expect(prompt.split("\n\n")).toEqual([
      expect.stringMatching(/^Escreva a mensagem de commit para o diff abaixo, com todas as mudanças ainda não salvas/),
      "```diff\n--- a\n+++ b\n+x\n-y\n```",
    ]);
  });

  it.each<["unsaved" | "staged", RegExp]>([
    ["unsaved", /^Aviso: o diff das mudanças não salvas passou de 20480 bytes e foi truncado; abaixo estão só os primeiros 20480 bytes\.$/],
    ["staged", /^Aviso: o diff staged passou de 20480 bytes/],
  ])("warns when the %s diff was cut", (scope, warning) => {
    const parts = suggestionPrompt(["+" + "ç".repeat(20000) + "\n"], scope).split("\n\n");
    expect(parts[1]).toMatch(warning);
    expect(new TextEncoder().encode(parts[2].slice("```diff\n".length, -"\n```".length)).length).toBeLessThanOrEqual(20480);
  });

  it.each<[string[], string]>([
    [["feat: login"], "feat: login"],
    [["```\nfeat: login\n\ncorpo\n```"], "feat: login\n\ncorpo"],
    [["```text", "fix: x", "```"], "fix: x"],
    [["  docs: a  ", ""], "docs: a"],
    [["use `npm` aqui"], "use `npm` aqui"],
  ])("%j becomes the message", (texts, message) => {
    expect(suggestionAnswer(texts)).toBe(message);
  });
});
