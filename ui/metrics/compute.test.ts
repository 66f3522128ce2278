(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "America/Sao_Paulo";
import { describe, expect, it } from "vitest";
import {
  computePainel, dayBuckets, DEFAULT_SLOS, median, parsePrefs, percentile95, phaseType, prefMessageKey, sparkBuckets, weekBuckets, windowsOf,
  type BoardFeed, type Dataset, type Filters, type Kpi, type PainelInput, type PhaseRow, type RunRow, type SessionRow,
} from "./compute";
import { fmtMoney, goalText, outcomeText, relativeTime, variationText } from "./format";
import { messageText } from "../frame/i18n";

// Friday 10 April 2026, 15:00 in São Paulo (UTC−3, no summer time); April has 30 days.
const NOW = new Date(2026, 3, 10, 15, 0, 0);
const at = (month: number, day: number, h = 12, min = 0, s = 0) => Math.floor(new Date(2026, month - 1, day, h, min, s).getTime() / 1000);
const DAY = 86400;

let nextId = 1;
function run(p: Partial<RunRow> = {}): RunRow {
  return {
    id: nextId++, project: "/p", runId: "run-1", engine: "codex", model: null, cardId: null, startedAt: at(4, 9), endedAt: at(4, 9, 13),
    status: "finished", tokensIn: 0, tokensOut: 0, tokensCacheRead: 0, tokensCacheCreate: 0, costUsd: 1, ...p,
  };
}
function session(p: Partial<SessionRow> = {}): SessionRow {
  return { id: nextId++, project: "/p", command: "chat", engine: "claude", model: null, cardId: null, startedAt: at(4, 9), endedAt: at(4, 9, 12, 30), tokens: {}, costUsd: 0.5, ...p };
}
const phase = (runRowId: number, p: Partial<PhaseRow> = {}): PhaseRow => ({ runRowId, num: 1, title: "Código", status: "done", attempt: 1, model: null, effort: null, ...p });
const ds = (p: Partial<Dataset> = {}): Dataset => ({ runs: [], sessions: [], phases: [], projects: ["/p"], ...p });

function input(p: Partial<Omit<PainelInput, "filters" | "prefs">> & { filters?: Partial<Filters>; prefs?: Partial<PainelInput["prefs"]> } = {}): PainelInput {
  return {
    dataset: p.dataset ?? ds(),
    globalMonth: p.globalMonth ?? ds(),
    boards: p.boards ?? [],
    trelloConnected: p.trelloConnected ?? true,
    prefs: { budget: null, fxRate: null, slos: DEFAULT_SLOS, publishFailureDays: 7, ...p.prefs },
    filters: { period: "7d", project: null, boardId: "all", currency: "USD", ...p.filters },
    now: p.now ?? NOW,
  };
}
const kpi = (view: ReturnType<typeof computePainel>, id: string) => view.kpis.find((k) => k.id === id) as Kpi;

const DONE = "done1", DOING = "doing1", REVIEW = "review1";
function board(moves: { card: string; to: string; date: number }[], p: Partial<BoardFeed> = {}): BoardFeed {
  return {
    boardId: "b1", doneListId: DONE, inProgressListId: DOING, flow: { rules: [{ command: "build", moment: "started", listId: DOING }] },
    moves: {
      moves: moves.map((mv) => ({ cardId: mv.card, cardName: `nome ${mv.card}`, toListId: mv.to, date: mv.date, memberName: "Ana" })),
      cards: [{ cardId: "c1", name: "Card um", labels: [{ id: "l1", name: "bug", color: "red" }] }],
      lists: [{ id: DOING, name: "Em andamento" }, { id: REVIEW, name: "Revisão" }, { id: DONE, name: "Entregue" }],
    },
    ...p,
  };
}

describe("windows and buckets", () => {
  const d = (s: number) => new Date(s * 1000).toString().slice(4, 24);
  it.each([
    ["7d", "Apr 04 2026 00:00:00", "Apr 10 2026 23:59:59", "Mar 28 2026 00:00:00", "Apr 03 2026 23:59:59"],
    ["30d", "Mar 12 2026 00:00:00", "Apr 10 2026 23:59:59", "Feb 10 2026 00:00:00", "Mar 11 2026 23:59:59"],
    ["month", "Apr 01 2026 00:00:00", "Apr 10 2026 23:59:59", "Mar 01 2026 00:00:00", "Mar 31 2026 23:59:59"],
  ] as const)("%s", (period, cf, ct, pf, pt) => {
    const w = windowsOf(period, NOW);
    expect([d(w.current.from), d(w.current.to), d(w.previous.from), d(w.previous.to)]).toEqual([cf, ct, pf, pt]);
  });

  it("weeks start on the Monday on or before the window and are clamped to it", () => {
    const w = windowsOf("7d", NOW).current; // Saturday 4 to Friday 10
    const weeks = weekBuckets(w);
    expect(weeks.map((b) => [d(b.from), d(b.to)])).toEqual([
      ["Apr 04 2026 00:00:00", "Apr 05 2026 23:59:59"],
      ["Apr 06 2026 00:00:00", "Apr 10 2026 23:59:59"],
    ]);
    expect(dayBuckets(w)).toHaveLength(7);
  });

  it("the first day of a month splits its sparkline into two halves", () => {
    const first = new Date(2026, 3, 1, 9, 0, 0);
    const w = windowsOf("month", first).current;
    const b = sparkBuckets(w);
    expect(b).toEqual([{ from: w.from, to: Math.floor((w.from + w.to) / 2) }, { from: Math.floor((w.from + w.to) / 2) + 1, to: w.to }]);
    const view = computePainel(input({ now: first, filters: { period: "month" }, dataset: ds({ runs: [run({ startedAt: at(4, 1, 10) })] }) }));
    expect(kpi(view, "totalCost").sparkline).toEqual([1, 0]);
  });

  it("median, percentile 95 and phase types", () => {
    expect([median([]), median([3, 1, 2]), median([4, 1, 3, 2])]).toEqual([null, 2, 2.5]);
    expect([percentile95([]), percentile95([5]), percentile95(Array.from({ length: 20 }, (_, i) => i + 1))]).toEqual([null, 5, 19]);
    expect(["", " Testes de unidade", "Plano", "spec do IPC", "Integração", "INTEGRACAO", "Tela"].map(phaseType))
      .toEqual(["other", "tests", "planning", "planning", "integration", "integration", "code"]);
  });
});

describe("headline figures from the store", () => {
  it("first-try approvals, rework and retries: a phase done on attempt 3 is rework and two retries", () => {
    const r1 = run({ startedAt: at(4, 8) });
    const r2 = run({ startedAt: at(4, 9) });
    const old = run({ startedAt: at(3, 30) });
    const view = computePainel(input({
      dataset: ds({
        runs: [old, r1, r2],
        phases: [
          phase(old.id, { attempt: 1 }), phase(old.id, { num: 2, status: "failed" }),
          phase(r1.id, { attempt: 1 }), phase(r1.id, { num: 2, attempt: 3, title: "Testes" }),
          phase(r2.id, { status: "failed", title: "Plano" }), phase(r2.id, { num: 2, status: "pending", attempt: 2, title: "Plano" }),
        ],
      }),
    }));
    const first = kpi(view, "firstTrySuccess");
    expect(first.value).toEqual({ ok: true, value: (1 / 3) * 100 });
    expect(first.variation).toEqual({ kind: "points", delta: (1 / 3) * 100 - 50 });
    expect(first.sparkline?.filter((v) => v !== null)).toEqual([50, 0]);
    expect(first.goal).toEqual({ status: "outside", target: 80, direction: "atLeast" });
    expect(view.quality.rework).toEqual({ ok: true, value: { count: 1, total: 3, pct: (1 / 3) * 100 } });
    expect(view.quality.retries).toEqual([{ type: "tests", retries: 2 }, { type: "planning", retries: 1 }]);
  });

  it("total cost and cost per day sum runs and priced sessions by model, else engine", () => {
    const view = computePainel(input({
      dataset: ds({
        runs: [run({ costUsd: 2, model: "gpt-5" }), run({ startedAt: at(4, 10, 9), costUsd: 1 }), run({ startedAt: at(4, 2), costUsd: 4 })],
        sessions: [session({ costUsd: null }), session({ costUsd: 0.5, model: "" })],
      }),
    }));
    expect(kpi(view, "totalCost").value).toEqual({ ok: true, value: 3.5 });
    expect(kpi(view, "totalCost").variation).toEqual({ kind: "percent", delta: -12.5 });
    expect(view.costPerDay.ok && view.costPerDay.value.series).toEqual([{ key: "gpt-5", total: 2 }, { key: "codex", total: 1 }, { key: "claude", total: 0.5 }]);
    expect(view.costPerDay.ok && view.costPerDay.value.days.map((d) => d.total)).toEqual([0, 0, 0, 0, 0, 2.5, 1]);
  });

  it("without a rate, BRL turns every money figure into the missing-rate reason; USD computes them", () => {
    const data = { dataset: ds({ runs: [run()] }), globalMonth: ds({ runs: [run()] }), prefs: { budget: { amount: 100, currency: "USD" as const } } };
    const brl = computePainel(input({ ...data, filters: { currency: "BRL" } }));
    for (const id of ["totalCost", "budget"]) expect(outcomeText(kpi(brl, id).value, "money", "BRL")).toBe("Câmbio não configurado. Defina em Configurações › Orçamento e metas.");
    expect(brl.costPerDay).toEqual({ ok: false, reason: "no_fx_rate" });
    expect(brl.engines.ok && brl.engines.value[0].cost).toEqual({ ok: false, reason: "no_fx_rate" });
    const usd = computePainel(input({ ...data, filters: { currency: "USD" } }));
    expect(kpi(usd, "totalCost").value).toEqual({ ok: true, value: 1 });
    const withRate = computePainel(input({ ...data, filters: { currency: "BRL" }, prefs: { ...data.prefs, fxRate: 5 } }));
    expect(outcomeText(kpi(withRate, "totalCost").value, "money", "BRL")).toBe("R$ 5,00");
  });

  it("budget: 100 USD, 40 spent by day 10 of a 30-day month projects 120 and is outside its goal", () => {
    const view = computePainel(input({
      prefs: { budget: { amount: 100, currency: "USD" } },
      globalMonth: ds({ runs: [run({ startedAt: at(4, 2), costUsd: 30 }), run({ startedAt: at(4, 10, 9), costUsd: 10 }), run({ startedAt: at(3, 5), costUsd: 20 }), run({ startedAt: at(3, 20), costUsd: 99 })] }),
    }));
    const b = view.budget.data;
    expect(b.ok && { spent: b.value.spent, projection: b.value.projection, usedPct: b.value.usedPct, previousSpent: b.value.previousSpent, alert: b.value.alert })
      .toEqual({ spent: 40, projection: 120, usedPct: 40, previousSpent: 20, alert: true });
    expect(b.ok && b.value.sparkline).toEqual([0, 30, 30, 30, 30, 30, 30, 30, 30, 40]);
    const k = kpi(view, "budget");
    expect(goalText(k.goal, "money", "USD")).toBe("Meta ≤ US$ 100,00 · acima");
    expect(variationText(k.variation, true)).toBe("+100% vs. mês anterior até o mesmo dia");
    expect(k.note).toBe("ignores_filters");
    expect(outcomeText(computePainel(input()).kpis[5].value, "money", "USD")).toBe("Sem orçamento. Defina em Configurações › Orçamento e metas.");
  });

  it("engines table: sessions without some token keys add 0, null costs count 0, done phases go to their model", () => {
    const r = run({ model: "gpt-5", tokensIn: 10, tokensOut: 5, tokensCacheRead: 2, tokensCacheCreate: 1, costUsd: 3, endedAt: at(4, 9, 12, 1) });
    const failed = run({ model: "gpt-5", status: "failed", costUsd: 1, endedAt: null });
    const view = computePainel(input({
      dataset: ds({
        runs: [r, failed],
        sessions: [session({ model: "gpt-5", command: "planning", tokens: { input_tokens: 7, cache_read_input_tokens: 1 }, costUsd: null }), session({ command: "chat" })],
        phases: [phase(r.id), phase(r.id, { num: 2, model: "opus" }), phase(r.id, { num: 3, status: "failed" })],
      }),
    }));
    expect(view.engines.ok).toBe(true);
    const rows = view.engines.ok ? view.engines.value : [];
    expect(rows.map((x) => x.model)).toEqual(["gpt-5", "claude"]);
    expect(rows[0]).toMatchObject({
      engine: "codex", mainUse: "run", executions: 3, tokens: { input: 17, output: 5, cache: 4 }, costUsd: 4,
      success: { finished: 1, finalized: 2, pct: 50 }, p95Seconds: 1800, donePhases: 1, costPerDonePhaseUsd: 4,
    });
    expect(rows[1]).toMatchObject({ mainUse: "chat", success: { pct: null }, costPerDonePhase: { ok: false, reason: "no_data" } });
  });
});

describe("engines that report no cost", () => {
  // codex and the agent give no cost: their rows say so rather than showing a free engine.
  it("a model whose work came with no cost has no cost to show, a priced one keeps its own", () => {
    const view = computePainel(input({
      dataset: ds({
        sessions: [
          session({ model: "gpt-5.5", engine: "codex", costUsd: null }),
          session({ model: "gpt-5.5", engine: "codex", costUsd: null }),
          session({ model: "opus", costUsd: 0.5 }),
        ],
      }),
    }));
    const rows = view.engines.ok ? view.engines.value : [];
    expect(rows.map((x) => [x.model, x.cost])).toEqual([
      ["opus", { ok: true, value: 0.5 }],
      ["gpt-5.5", { ok: false, reason: "no_cost" }],
    ]);
    expect(rows[1].costPerDonePhase).toEqual({ ok: false, reason: "no_cost" });
  });
});

describe("figures from Trello", () => {
  it("not connected: the Trello figures carry the reason while the store figures are computed", () => {
    const r = run({ cardId: "abcdefghijkl" });
    const view = computePainel(input({ trelloConnected: false, dataset: ds({ runs: [r], phases: [phase(r.id)] }) }));
    const reason = { ok: false, reason: "trello_not_connected" };
    expect([kpi(view, "deliveries").value, kpi(view, "leadTime").value, kpi(view, "costPerDelivery").value, view.deliveriesByWeek.data, view.timeSpent.data, view.quality.publishFailure, view.quality.recovery])
      .toEqual([reason, reason, reason, reason, reason, reason, reason]);
    expect(kpi(view, "totalCost").value.ok && kpi(view, "firstTrySuccess").value.ok).toBe(true);
    expect(view.topCards).toEqual({ ok: true, value: [expect.objectContaining({ name: "abcdefgh", named: false })] });
    expect(view.activity.ok && view.activity.value.map((e) => e.kind)).toEqual(["phase_done"]);
  });

  it.each([
    ["no board", [], "no_board"],
    ["a failed board read", [board([], { moves: null })], "trello_error"],
    ["no done list", [board([], { doneListId: null })], "no_done_list"],
  ] as const)("readiness: %s", (_n, boards, reason) => {
    expect(kpi(computePainel(input({ boards: [...boards] })), "deliveries").value).toEqual({ ok: false, reason });
  });

  it("a card delivered twice, or on two boards, is one delivery dated by its first move", () => {
    const moves = [{ card: "c1", to: DOING, date: at(4, 5, 10) }, { card: "c1", to: DONE, date: at(4, 6, 10) }, { card: "c1", to: DONE, date: at(4, 8, 10) }];
    const view = computePainel(input({ boards: [board(moves), board([{ card: "c1", to: DONE, date: at(4, 7) }], { boardId: "b2" })] }));
    expect(kpi(view, "deliveries").value).toEqual({ ok: true, value: 1 });
    expect(kpi(view, "deliveries").variation).toEqual({ kind: "no_base" });
    expect(variationText(kpi(view, "deliveries").variation)).toBe("sem base de comparação");
    expect(kpi(view, "leadTime").value).toEqual({ ok: true, value: 1 });
    expect(view.deliveriesByWeek.data.ok && view.deliveriesByWeek.data.value.legend).toEqual([{ key: "l1", label: "bug", color: "red", count: 1 }]);
  });

  it.each([
    ["exactly the grace window is an incident", 7 * DAY, 1],
    ["one second later is none", 7 * DAY + 1, 0],
  ])("publish failure: %s", (_n, after, failures) => {
    const delivered = at(4, 1, 10) + DAY * 2;
    const view = computePainel(input({
      filters: { period: "30d" },
      boards: [board([{ card: "c1", to: DONE, date: delivered }, { card: "c1", to: REVIEW, date: delivered + after }])],
    }));
    expect(view.quality.publishFailure).toEqual({ ok: true, value: { failures, deliveries: 1, pct: failures * 100 } });
    expect(view.quality.recovery).toEqual(failures ? { ok: true, value: { kind: "open", open: 1 } } : { ok: true, value: { kind: "no_incidents" } });
  });

  it("where the time goes: stage hours add up to the median rounded to one decimal", () => {
    const s = at(4, 6, 8);
    const moves = [
      { card: "c1", to: DOING, date: s }, { card: "c1", to: REVIEW, date: s + 3333 }, { card: "c1", to: DONE, date: s + 10000 },
      { card: "c2", to: DOING, date: s }, { card: "c2", to: REVIEW, date: s + 7777 }, { card: "c2", to: DONE, date: s + 10000 },
    ];
    const view = computePainel(input({ boards: [board(moves)] }));
    expect(view.timeSpent.data.ok).toBe(true);
    if (!view.timeSpent.data.ok) return;
    const t = view.timeSpent.data.value;
    const sum = Math.round(t.stages.reduce((a, st) => a + st.hours, 0) * 10) / 10;
    expect(sum).toBe(Math.round((10000 / 3600) * 10) / 10);
    expect(t.stages.map((st) => [st.name, st.kind])).toEqual([["Em andamento", "machine"], ["Revisão", "human"]]);
    expect(t.machineHours + t.humanHours).toBeCloseTo(2.8);
  });
});

describe("preferences", () => {
  it("parses valid values and falls back to the defaults", () => {
    expect(parsePrefs({ "painel.budget": { amount: 0, currency: "USD" }, "painel.fxRate": { usdToBrl: 5.2 }, "painel.slos": { leadTimeDays: 1 }, "painel.publishFailureDays": { days: 2.5 } }))
      .toEqual({ budget: null, fxRate: 5.2, slos: DEFAULT_SLOS, publishFailureDays: 7 });
  });
  const slos = { leadTimeDays: 2, firstTrySuccessPct: 80, costPerDelivery: { amount: 40, currency: "BRL" }, deliveriesPerPeriod: 6 };
  it.each<[string, unknown, string | null]>([
    ["painel.budget", null, null],
    ["painel.budget", { amount: 10, currency: "EUR" }, "O orçamento precisa de um valor maior que zero e moeda USD ou BRL."],
    ["painel.fxRate", { usdToBrl: 0 }, "O câmbio USD→BRL precisa ser um número maior que zero."],
    ["painel.slos", { ...slos, leadTimeDays: 0 }, "A meta de lead time precisa ser um número de dias maior que zero."],
    ["painel.slos", { ...slos, firstTrySuccessPct: 0 }, "A meta de sucesso na 1ª tentativa precisa ser maior que 0% e no máximo 100%."],
    ["painel.slos", { ...slos, firstTrySuccessPct: 100 }, null],
    ["painel.slos", { ...slos, costPerDelivery: { amount: 1, currency: "usd" } }, "A meta de custo por entrega precisa de um valor maior que zero e moeda USD ou BRL."],
    ["painel.slos", { ...slos, deliveriesPerPeriod: 2.5 }, "A meta de entregas por período precisa ser um número inteiro maior ou igual a 1."],
    ["painel.publishFailureDays", { days: 0 }, "A janela da falha após publicar precisa ser um número inteiro de dias maior ou igual a 1."],
    ["trello.inProgressList:bad id", { listId: "abc" }, "Quadro do Trello com id inválido."],
    ["trello.inProgressList:b1", { listId: "" }, "A lista \"Em andamento\" precisa ser uma lista válida do Trello."],
    ["trello.inProgressList:b1", { listId: "L1" }, null],
  ])("%s %j", (key, value, text) => {
    const k = prefMessageKey(key, value);
    expect(k === null ? null : messageText(k)).toBe(text);
  });
});

describe("texts", () => {
  it.each<[string, string]>([
    [variationText({ kind: "absolute", delta: -2 }), "\u22122 vs. período anterior"],
    [variationText({ kind: "points", delta: 0.04 }), "0 p.p. vs. período anterior"],
    [variationText({ kind: "percent", delta: 12.345 }), "+12,3% vs. período anterior"],
    [goalText({ status: "none", target: null, direction: null }, "pct", "USD"), "Sem meta"],
    [goalText({ status: "unavailable", target: null, direction: "atMost" }, "money", "USD"), "indisponível"],
    [goalText({ status: "outside", target: 80, direction: "atLeast" }, "pct", "USD"), "Meta ≥ 80% · abaixo"],
    [goalText({ status: "inside", target: 1, direction: "atMost" }, "days", "USD"), "Meta ≤ 1 dia · dentro"],
    [fmtMoney(1234.5, "USD"), "US$ 1.234,50"],
    [relativeTime(NOW.getTime() / 1000 - 59, NOW.getTime() / 1000), "agora"],
    [relativeTime(NOW.getTime() / 1000 - 600, NOW.getTime() / 1000), "há 10 min"],
    [relativeTime(at(4, 10, 1), NOW.getTime() / 1000), "há 14 h"],
    [relativeTime(at(4, 9, 23), NOW.getTime() / 1000), "ontem"],
    [relativeTime(at(4, 6, 23), NOW.getTime() / 1000), "há 4 dias"],
  ])("%s", (got, want) => expect(got).toBe(want));
});
