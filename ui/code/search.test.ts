import { describe, expect, it } from "vitest";
import { asResult, excerpt, hitExcerpt, hitPath, splitHitPath } from "./search";

const line = (n: number) => Array.from({ length: n }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");

describe("excerpt of a matched line", () => {
  it.each([
    // name, text, start, end, before length, after length, leading, trailing
    ["a line of 300 with a match at 200 of 5", line(300), 200, 205, 28, 87, true, true],
    ["a match near the end takes the room left after it before it", line(300), 290, 295, 110, 5, true, false],
    ["a match at the start", line(300), 0, 5, 0, 115, false, true],
    ["a line of 120 is shown whole", line(120), 60, 65, 60, 55, false, false],
    ["a match longer than the width", line(300), 10, 250, 0, 0, true, true],
    ["columns beyond the line are clamped", "abc", 5, 9, 3, 0, false, false],
  ])("%s", (_name, text, start, end, before, after, leading, trailing) => {
    const e = excerpt(text as string, start as number, end as number);
    expect(e.before.length).toBe(before);
    expect(e.after.length).toBe(after);
    expect(e.leading).toBe(leading);
    expect(e.trailing).toBe(trailing);
    expect(e.match).toBe((text as string).slice(Math.min(start as number, (text as string).length), Math.min(end as number, (text as string).length)));
  });

  it("a hit cut out of a long line is highlighted at the file's columns less where its text begins", () => {
    const hit = { line: 1, start: 5000, end: 5004, text: "x".repeat(240) + "alvo" + "y".repeat(240), textStart: 4760 };
    const e = hitExcerpt(hit);
    expect(e.match).toBe("alvo");
    expect(e.leading).toBe(true);
    expect(e.trailing).toBe(true);
    expect(hitExcerpt({ line: 1, start: 2, end: 6, text: "a alvo b" })).toEqual(excerpt("a alvo b", 2, 6));
  });

  it("columns count UTF-16 units: a match after an emoji highlights the right text", () => {
    const text = "const a = '😀'; const alvo = 1;";
    const start = text.indexOf("alvo");
    const e = excerpt(text, start, start + 4);
    expect(e.match).toBe("alvo");
    expect(e.before).toBe("const a = '😀'; const ");
  });

  it("never cuts an emoji in half at either end", () => {
    const emoji = "😀";
    // Both cut points fall between the two halves of an emoji.
    const text = "x".repeat(57) + emoji.repeat(40) + "y" + "MATCH" + emoji.repeat(60);
    const start = text.indexOf("MATCH");
    const e = excerpt(text, start, start + 5);
    expect(e.before.length).toBe(27);
    expect(e.after.length).toBe(86);
    for (const part of [e.before, e.after]) {
      expect(part.charCodeAt(0) >= 0xdc00 && part.charCodeAt(0) <= 0xdfff).toBe(false);
      const last = part.charCodeAt(part.length - 1);
      expect(last >= 0xd800 && last <= 0xdbff).toBe(false);
    }
  });
});

describe("hits", () => {
  it.each([
    ["/p", "src/a.ts", "/p/src/a.ts"],
    ["/p/", "a.ts", "/p/a.ts"],
    ["/p//", "d/e/f.md", "/p/d/e/f.md"],
  ])("root %s + %s", (root, path, want) => expect(hitPath(root, path)).toBe(want));

  it.each([
    ["src/lib/a.ts", "a.ts", "src/lib"],
    ["README.md", "README.md", ""],
  ])("splits %s", (path, name, folder) => expect(splitHitPath(path)).toEqual({ name, folder }));

  it("an absent answer is an empty result", () => {
    expect(asResult(null)).toEqual({ files: [], total: 0, truncated: false });
  });
});
