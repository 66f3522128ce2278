import { describe, expect, it } from "vitest";
import { tokens } from "./tokens";
import { utilityCss } from "./utilities";

describe("utility sheet", () => {
  const css = utilityCss();

  it("carries every colour token as a custom property and as bg-/text-/border- classes", () => {
    for (const [name, value] of Object.entries(tokens.color)) {
      expect(css).toContain(`--color-${name}:${value};`);
      for (const prefix of ["bg", "text", "border"]) expect(css).toContain(`.${prefix}-${name}{`);
    }
    expect(css).toContain(".text{color:var(--color-text)}");
  });

  it.each(["text-11", "text-11\\.5", "text-26", "rounded-card-lg", "rounded-full", "font-ui", "font-mono", "animate-spin"])(
    "has .%s",
    (cls) => expect(css).toContain(`.${cls}{`),
  );

  it("stops every animation and fills the progress bar under reduced motion", () => {
    const block = css.slice(css.indexOf("@media (prefers-reduced-motion: reduce)"));
    expect(block).toMatch(/\.animate-pulse,\.animate-spin\{animation:none\}/);
    expect(block).toMatch(/\.progress-indeterminate::after\{animation:none;transform:none;width:100%\}/);
  });

  it("freezes the tokens", () => {
    expect(Object.isFrozen(tokens.color)).toBe(true);
    expect(() => {
      (tokens.color as Record<string, string>)["bg-app"] = "#fff";
    }).toThrow();
  });
});
