import { describe, expect, it } from "vitest";
import { formatClock, formatCost, formatDate, formatDuration, formatInteger, formatNumber, formatTokens } from "./formats";

describe("formats", () => {
  it.each([
    [formatNumber, 3.14159, "3,1"],
    [formatNumber, 2.25, "2,3"],
    [formatNumber, 1234567.8, "1.234.567,8"],
    [formatNumber, NaN, "0"],
    [formatNumber, Infinity, "0"],
    [formatNumber, undefined, "0"],
    [formatInteger, 1234.6, "1.235"],
    [formatInteger, 12000, "12.000"],
    [formatTokens, 999, "999"],
    [formatTokens, 1234567, "1,2 M"],
    [formatTokens, 1999, "1,9 k"],
    [formatTokens, 0, "0"],
    [formatTokens, -5, "0"],
    [formatTokens, NaN, "0"],
    [formatDuration, 59, "59s"],
    [formatDuration, 65, "1m 05s"],
    [formatDuration, 3725, "1h 02m"],
    [formatClock, 65, "01:05"],
    [formatClock, 3725, "1:02:05"],
    [formatClock, 0, "00:00"],
  ] as const)("%o(%s) = %s", (fn, input, want) => {
    expect((fn as (v: unknown) => string)(input)).toBe(want);
  });

  it("costs", () => {
    expect(formatCost(0.5)).toBe("US$ 0,50");
    expect(formatCost(1234.567)).toBe("US$ 1.234,57");
    expect(formatCost(undefined)).toBe("não informado");
    expect(formatCost(NaN)).toBe("não informado");
  });

  it("dates", () => {
    const d = new Date(2026, 0, 5, 12);
    expect(formatDate(d)).toBe("05/01/2026");
    expect(formatDate(d, true)).toBe("05/01");
  });
});
