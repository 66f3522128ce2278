// Some weeks of a project's work as the metrics dataset and the history list answer them:
// six builds over six days, one of them failed, and a planning conversation.
export function weeksOfWork(P, now) {
  const runs = Array.from({ length: 6 }, (_, i) => ({
    id: i + 1, project: P, runId: `run-${i + 1}`, engine: i % 2 ? "claude" : "codex", model: i % 2 ? "opus" : "gpt-5", cardId: null,
    startedAt: now - 86400 * i - 3600, endedAt: now - 86400 * i - 3000, status: i === 2 ? "failed" : "finished",
    tokensIn: 12000 * (i + 1), tokensOut: 900, tokensCacheRead: 3000, tokensCacheCreate: 0, costUsd: 1.25 * (i + 1),
  }));
  const DATASET = {
    runs, sessions: [{ id: 1, project: P, command: "planning", engine: "claude", model: "opus", cardId: null, startedAt: now - 7200, endedAt: now - 7000, tokens: { input_tokens: 800 }, costUsd: 0.4 }],
    phases: runs.flatMap((r) => [
      { runRowId: r.id, num: 1, title: "Modelo de dados", status: "done", attempt: 1, model: null, effort: null },
      { runRowId: r.id, num: 2, title: "Testes de API", status: r.status === "failed" ? "failed" : "done", attempt: r.id % 3 ? 1 : 2, model: null, effort: null },
    ]),
    projects: [P, "/home/ana/projetos/api-pagamentos"],
  };
  const HISTORY = {
    runs: runs.map((r) => ({ id: r.id, projectPath: P, runId: r.runId, input: `.spec/features/f${r.id}/PHASES.md`, engine: r.engine, options: {}, startedAt: r.startedAt,
      endedAt: r.endedAt, status: r.status, tokensIn: r.tokensIn, tokensOut: r.tokensOut, tokensCacheRead: r.tokensCacheRead, tokensCacheCreate: 0, costUsd: r.costUsd, origin: "gui" })).reverse(),
    sessions: [{ id: 1, projectPath: P, command: "planning", sessionId: "s-1", model: "opus", startedAt: now - 7200, endedAt: now - 7000, costUsd: 0.4, tokens: { input_tokens: 800 }, engine: "claude", worktreePath: null, title: null, conversationId: null }],
  };
  return { runs, DATASET, HISTORY };
}
