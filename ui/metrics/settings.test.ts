import { describe, expect, it } from "vitest";
import { messageText } from "../frame/i18n";
import { changedEntries, checkEntries, entriesOf, formOf, loadedFrom, parseNumberField, snapshotOf, type SettingsForm } from "./settings";

const boards = [{ boardId: "b1", name: "Quadro", inProgressListId: null }];
const stored = { "painel.budget": { amount: 100, currency: "USD" }, "painel.fxRate": null, "painel.slos": null, "painel.publishFailureDays": null };
const base = () => formOf(loadedFrom(stored, boards));
const messages = (form: SettingsForm) =>
  Object.fromEntries(Object.entries(checkEntries(form, entriesOf(form, boards))).map(([k, v]) => [k, messageText(v)]));

describe("the panel settings form", () => {
  it.each<[string, number | null]>([["", null], [" 12,5 ", 12.5], ["1.234,5", NaN], [".5", 0.5], ["-3", -3], ["1e3", NaN], ["12,", 12]])("number field %j", (raw, want) => {
    expect(parseNumberField(raw)).toEqual(want);
  });

  it("loads the defaults and saves nothing when nothing changed", () => {
    const form = base();
    expect(form).toMatchObject({ budgetAmount: "100", fxRate: "", leadTimeDays: "2", firstTrySuccessPct: "80", costAmount: "40", costCurrency: "BRL", deliveries: "6", publishFailureDays: "7" });
    const snap = snapshotOf(entriesOf(form, boards));
    expect(changedEntries(entriesOf(form, boards), snap)).toEqual([]);
    const edited = { ...form, fxRate: "12,5", budgetAmount: "", inProgress: { b1: "L1" } };
    expect(messages(edited)).toEqual({});
    expect(changedEntries(entriesOf(edited, boards), snap)).toEqual([
      ["painel.budget", null], ["painel.fxRate", { usdToBrl: 12.5 }], ["trello.inProgressList:b1", { listId: "L1" }],
    ]);
  });

  it.each<[string, Partial<SettingsForm>, Record<string, string>]>([
    ["a rate with thousands", { fxRate: "1.234,5" }, { fxRate: "Informe um número válido." }],
    ["0 % first try", { firstTrySuccessPct: "0" }, { slos: "A meta de sucesso na 1ª tentativa precisa ser maior que 0% e no máximo 100%." }],
    ["100 % first try", { firstTrySuccessPct: "100" }, {}],
    ["2,5 deliveries", { deliveries: "2,5" }, { slos: "A meta de entregas por período precisa ser um número inteiro maior ou igual a 1." }],
    ["an empty goal", { leadTimeDays: "" }, { slos: "A meta de lead time precisa ser um número de dias maior que zero." }],
    ["a zero budget and window", { budgetAmount: "0", publishFailureDays: "0" }, {
      budget: "O orçamento precisa de um valor maior que zero e moeda USD ou BRL.",
      publishFailureDays: "A janela da falha após publicar precisa ser um número inteiro de dias maior ou igual a 1.",
    }],
  ])("%s", (_n, patch, want) => expect(messages({ ...base(), ...patch })).toEqual(want));
});
