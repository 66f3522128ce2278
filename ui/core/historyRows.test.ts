(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "America/Sao_Paulo";
import { describe, expect, it } from "vitest";
import { formatCost, formatTokens } from "../frame/formats";
import {
  DEFAULT_FILTERS, filterRuns, filterSessions, longTime, phaseDisplayStatus, runDisplayStatus, runLogFromFile, shortTime, specName, totalsOf,
} from "./historyRows";

const NOW = new Date(2026, 2, 5, 15, 0, 0);
const sec = (d: Date) => Math.floor(d.getTime() / 1000);
const run = (more: Record<string, unknown> = {}) => ({
  id: 1, projectPath: "/p", runId: "run-0305-1", input: ".spec/features/login/PHASES.md", engine: "codex", status: "finished",
  startedAt: sec(NOW) - 600, endedAt: sec(NOW) - 60, tokensIn: 10, tokensOut: 5, tokensCacheRead: 0, tokensCacheCreate: 0, costUsd: 1, ...more,
});

describe("display rules", () => {
  it.each<[string, Record<string, unknown>, string]>([
    ["running", { status: "running" }, "em-andamento"],
    ["cancelled", { status: "cancelado" }, "cancelada"],
    ["failed with no tokens ending at its start", { status: "failed", tokensIn: 0, tokensOut: 0, startedAt: 100, endedAt: 100 }, "nao-iniciou"],
    ["failed with no tokens ending 0.9 s later", { status: "failed", tokensIn: 0, tokensOut: 0, startedAt: 100, endedAt: 100.9 }, "nao-iniciou"],
    ["failed one second later", { status: "failed", tokensIn: 0, tokensOut: 0, startedAt: 100, endedAt: 101 }, "falhou"],
    ["failed without an end", { status: "failed", tokensIn: 0, tokensOut: 0, endedAt: null }, "falhou"],
    ["an unknown status with tokens", { status: "estranho" }, "falhou"],
  ])("%s", (_n, more, status) => expect(runDisplayStatus(run(more))).toBe(status));

  it("phase statuses and spec names", () => {
    expect(["done", "running", "failed", "skipped", "pending", "x"].map(phaseDisplayStatus))
      .toEqual(["concluida", "em-andamento", "falhou", "pulada", "pendente", "pendente"]);
    expect([
      ".spec/features/login/PHASES.md", "/home/a/p/.spec/features/pagamento/PHASES.md", "C:\\p\\.spec\\features\\win\\PHASES.md",
      "docs/.spec/featuresx/a/b.md", "/abs/plano.md", "",
    ].map(specName)).toEqual(["login", "pagamento", "win", "b.md", "plano.md", ""]);
  });

  it("formats", () => {
    expect([formatTokens(1234), formatTokens(1_999_999), formatTokens(-5), formatCost(1234.5), formatCost(null)])
      .toEqual(["1,2 k", "1,9 M", "0", "US$ 1.234,50", "não informado"]);
    expect(shortTime(sec(new Date(2026, 2, 5, 14, 7)), NOW)).toBe("14:07");
    expect(shortTime(sec(new Date(2026, 2, 4, 14, 7)), NOW)).toBe("04/03 14:07");
    expect([longTime(sec(new Date(2026, 2, 5, 14, 7, 9))), longTime(null)]).toEqual(["05/03/2026 14:07:09", "—"]);
  });
});

describe("filters and totals", () => {
  const midnight = sec(new Date(2026, 2, 5));
  it("today hides a run one second before the last local midnight", () => {
    const runs = [run({ id: 1, startedAt: midnight - 1 }), run({ id: 2, startedAt: midnight })];
    expect(filterRuns(runs, { ...DEFAULT_FILTERS, period: "today" }, NOW).map((r) => r.id)).toEqual([2]);
    expect(filterRuns(runs, { ...DEFAULT_FILTERS, period: "7d" }, NOW).map((r) => r.id)).toEqual([1, 2]);
  });

  it("search ignores case; status and the not-started toggle apply to runs only", () => {
    const runs = [run({ id: 1, runId: "run-abc" }), run({ id: 2, runId: "run-x", status: "failed", tokensIn: 0, tokensOut: 0, endedAt: sec(NOW) - 600 })];
    const sessions = [{ id: 9, command: "chat", model: "Opus", sessionId: "s", startedAt: sec(NOW) }];
    expect(filterRuns(runs, { ...DEFAULT_FILTERS, search: "  RUN-ABC " }, NOW).map((r) => r.id)).toEqual([1]);
    expect(filterRuns(runs, { ...DEFAULT_FILTERS, hideNotStarted: true }, NOW).map((r) => r.id)).toEqual([1]);
    expect(filterRuns(runs, { ...DEFAULT_FILTERS, status: "nao-iniciou" }, NOW).map((r) => r.id)).toEqual([2]);
    expect(filterSessions(sessions, { ...DEFAULT_FILTERS, status: "falhou", hideNotStarted: true, search: "opus" }, NOW)).toHaveLength(1);
  });

  it("totals of nothing are zero without second lines", () => {
    expect(totalsOf([], [])).toEqual({ cost: "US$ 0,00", costLine: null, tokens: 0, tokensLine: null, runs: 0, runsLine: null, sessions: 0, sessionsLine: null });
  });

  it("totals count statuses and commands in their order, costs missing as zero", () => {
    const runs = [
      run({ id: 1, tokensIn: 300 }), run({ id: 2, status: "failed", costUsd: null }), run({ id: 3, status: "failed" }),
      run({ id: 4, status: "failed", tokensIn: 0, tokensOut: 0, endedAt: sec(NOW) - 600 }),
    ];
    const sessions = [
      { command: "chat", costUsd: 0.5, tokens: { input_tokens: 100 } }, { command: "deploy", costUsd: null, tokens: {} },
      { command: "planning", costUsd: 1, tokens: { output_tokens: 5, cache_read_input_tokens: 5 } }, { command: "chat", costUsd: null },
    ];
    const t = totalsOf(runs, sessions);
    expect(t.cost).toBe("US$ 4,50");
    expect(t.costLine).toBe("execuções 3,00 · sessões 1,50");
    expect(t.tokens).toBe(305 + 15 + 15 + 110);
    expect(t.tokensLine).toBe(`${Math.round((305 / 445) * 100)}% numa única execução`);
    expect(t.runsLine).toBe("1 concluída · 2 falharam · 1 não iniciou");
    expect(t.sessionsLine).toBe("1 /planning · 2 conversas · 1 /deploy");
  });
});

describe("the developer log of a run", () => {
  it("places times past midnight on the next day and keeps only the run's span", () => {
    const start = Date.UTC(2026, 2, 4, 23, 59, 30) / 1000;
    const text = "\x1b[32m[23:59:00] antes\x1b[0m\r\n[23:59:40] fase 1\nlixo\n\n[00:00:05]   fase 2  \n[00:10:00] depois";
    expect(runLogFromFile(text, start, start + 60, 0)).toEqual([
      { line: "[23:59:40] fase 1", at: start + 10 },
      { line: "[00:00:05] fase 2", at: start + 35 },
    ]);
  });
});
