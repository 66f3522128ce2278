import { afterEach, describe, expect, it } from "vitest";
import { readStoredPref, storedObject, storedValue } from "./prefs";

describe("stored preferences read leniently", () => {
  it.each<[string, unknown, unknown, Record<string, unknown> | null]>([
    ["a JSON value", { a: 1 }, { a: 1 }, { a: 1 }],
    ["JSON text of an object", '{"a":true}', { a: true }, { a: true }],
    ["JSON text of a number", "12", 12, null],
    ["text that is not JSON", "lista-1", "lista-1", null],
    ["broken JSON text", '{"a":', '{"a":', null],
    ["an array", [1, 2], [1, 2], null],
    ["JSON text of an array", "[1]", [1], null],
    ["null", null, null, null],
    ["JSON text of null", "null", null, null],
  ])("%s", (_name, raw, value, object) => {
    expect(storedValue(raw)).toEqual(value);
    expect(storedObject(raw)).toEqual(object);
  });
});

describe("readStoredPref", () => {
  afterEach(() => {
    delete window.__norvane_bridge;
  });
  const answering = (answer: () => unknown) => {
    window.__norvane_bridge = { invoke: async () => answer() };
  };

  it("decodes JSON text and gives null for a failed read", async () => {
    answering(() => '{"days":3}');
    expect(await readStoredPref("painel.publishFailureDays")).toEqual({ days: 3 });
    answering(() => {
      throw "conexão SQLite corrompida (mutex envenenado)";
    });
    expect(await readStoredPref("painel.publishFailureDays")).toBeNull();
  });
});
