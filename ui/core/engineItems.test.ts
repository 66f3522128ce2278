import { describe, expect, it } from "vitest";
import {
  applyReport,
  applyStatus,
  choiceText,
  defaultItems,
  leftTheList,
  listKey,
  modelEntries,
  needsList,
  simpleStatus,
  statusWord,
  takeModelList,
  unusableReason,
  unverified,
  type EngineItem,
  type ModelsState,
} from "./engineItems";

const item = (over: Partial<EngineItem> = {}): EngineItem => ({ ...defaultItems()[0], ...over });
const slot = (over: Partial<ModelsState> = {}): ModelsState => ({
  models: [],
  status: "loading",
  reason: null,
  enginePath: null,
  defaultModel: null,
  defaultState: "idle",
  saveError: null,
  warnings: [],
  ...over,
});
const listed = (...ids: string[]) => ids.map((id) => ({ id, label: id.toUpperCase() }));

describe("state words of an engine", () => {
  type Row = [string, Partial<EngineItem>, boolean, string, string, boolean];
  const rows: Row[] = [
    ["not installed, checking", {}, true, "verificando…", "engines.checking", false],
    ["not installed", {}, false, "não instalado", "engines.notInstalled", false],
    ["connected", { installed: true, auth: "conectado" }, false, "conectado", "engines.ready", true],
    ["connected while checking", { installed: true, auth: "conectado" }, true, "conectado", "engines.ready", true],
    ["logged out", { installed: true, auth: "desconectado" }, false, "desconectado", "engines.needsLogin", false],
    ["unknown auth, checking", { installed: true }, true, "verificando…", "engines.checking", false],
    ["unknown auth", { installed: true }, false, "desconhecido", "engines.unverified", false],
  ];
  it.each(rows)("%s", (_, over, checking, word, key, ready) => {
    expect(statusWord(item(over), checking)).toBe(word);
    expect(simpleStatus(item(over), checking)).toEqual({ key, ready });
  });
});

describe("unusableReason", () => {
  type Row = [string, EngineItem | null, string | null];
  const rows: Row[] = [
    ["no item", null, "não instalado"],
    ["not installed", item(), "não instalado"],
    ["logged out", item({ installed: true, auth: "desconectado" }), "sem autenticação"],
    ["too old", item({ installed: true, auth: "conectado", version: "2.1.300", versionOk: false }), "versão 2.1.333 ou superior necessária (encontrado 2.1.300)"],
    ["too old, version unknown", item({ installed: true, versionOk: false }), "versão 2.1.333 ou superior necessária (encontrado ?)"],
    // A check that could not run says why, never that the version is too old.
    ["version not checked", item({ installed: true, versionOk: false, versionError: "a verificação da versão não respondeu em 10 s" }), "a verificação da versão não respondeu em 10 s"],
    ["unknown auth is usable", item({ installed: true }), null],
    ["ready", item({ installed: true, auth: "conectado", version: "2.1.400", versionOk: true }), null],
  ];
  it.each(rows)("%s", (_, it, reason) => expect(unusableReason(it)).toBe(reason));
});

describe("resolution report and engine check", () => {
  it("a report moves paths; an engine stays installed only while its program exists", () => {
    const before = defaultItems().map((i) => ({ ...i, installed: true, auth: "conectado" }));
    const r = applyReport(before, {
      engines: [
        { name: "claude", path: "/opt/claude", origin: "manual", exists: false },
        { name: "codex", path: "/usr/bin/codex", origin: "PATH", exists: true },
      ],
      path: "/usr/bin:/bin",
      os: "linux",
    });
    expect(r.path).toBe("/usr/bin:/bin");
    expect(r.os).toBe("linux");
    expect(r.items.map((i) => [i.name, i.path, i.origin, i.exists, i.installed])).toEqual([
      ["claude", "/opt/claude", "manual", false, false],
      ["codex", "/usr/bin/codex", "PATH", true, true],
      ["agent", null, "none", false, true],
    ]);
    expect(applyReport(before, null)).toEqual({ items: before, path: null, os: null });
  });

  it("engines.status sets the checked state and drops a version it no longer reports", () => {
    const before = defaultItems().map((i) => (i.name === "claude" ? { ...i, version: "2.1.0", versionOk: false, exists: true, keySaved: true } : i));
    const after = applyStatus(before, [
      { name: "claude", path: "/c", origin: "PATH", installed: false, auth: "desconhecido", installCmd: "", loginCmd: "x login" },
      { name: "codex", path: "/x", origin: "manual", installed: true, auth: "conectado", installCmd: "i", loginCmd: "l", version: "0.9", versionOk: true },
    ]);
    const [claude, codex, agent] = after;
    expect(claude).toEqual({
      name: "claude", path: "/c", origin: "PATH", exists: true, installed: false, auth: "desconhecido",
      installCmd: "npm install -g @anthropic-ai/claude-code", loginCmd: "x login", keySaved: true,
    });
    expect(codex).toMatchObject({ installed: true, exists: true, auth: "conectado", installCmd: "i", version: "0.9", versionOk: true });
    expect(agent).toBe(before[2]);
  });
});

describe("model lists", () => {
  it("a finished list of the same program is kept; anything else is asked again", () => {
    type Row = [Partial<ModelsState>, string, boolean];
    const rows: Row[] = [
      [{ status: "ok", enginePath: "/c" }, "/c", false],
      [{ status: "unsupported", enginePath: "/c" }, "/c", false],
      [{ status: "ok", enginePath: "/c" }, "/d", true],
      [{ status: "error", enginePath: "/c" }, "/c", true],
      [{ status: "loading", enginePath: "/c" }, "/c", true],
      [{ status: "loading", enginePath: null }, "", true],
    ];
    for (const [s, path, ask] of rows) expect(needsList(slot(s), path), JSON.stringify([s, path])).toBe(ask);
  });

  it("a models.list event is taken only for the engine's current program", () => {
    expect(takeModelList("/c", { enginePath: "/old", status: "ok", models: listed("a") })).toBeNull();
    expect(takeModelList("/c", { enginePath: "/c", status: "ok", models: [{ id: "a", label: "" }, { id: 5 }, { id: "b", label: "Bê" }] })).toEqual({
      status: "ok", reason: null, enginePath: "/c", models: [{ id: "a", label: "a" }, { id: "b", label: "Bê" }],
    });
    // A failure keeps the models it had.
    expect(takeModelList("/c", { enginePath: "/c", status: "error", reason: "falhou", models: listed("z") })).toEqual({
      status: "error", reason: "falhou", enginePath: "/c",
    });
    expect(takeModelList("", { enginePath: "", status: "unsupported", reason: "não" })).toEqual({ status: "unsupported", reason: "não", enginePath: "" });
  });

  it("a choice leaves only a loaded, non-empty list that lacks it", () => {
    type Row = [string | null | undefined, Partial<ModelsState>, boolean];
    const rows: Row[] = [
      ["x", { status: "ok", models: listed("a") }, true],
      ["a", { status: "ok", models: listed("a") }, false],
      ["x", { status: "ok", models: [] }, false],
      ["x", { status: "loading", models: listed("a") }, false],
      ["x", { status: "error", models: listed("a") }, false],
      [null, { status: "ok", models: listed("a") }, false],
      ["", { status: "ok", models: listed("a") }, false],
    ];
    for (const [model, s, gone] of rows) expect(leftTheList(model, slot(s)), JSON.stringify([model, s])).toBe(gone);
  });
});

describe("model choice", () => {
  const ok = slot({ status: "ok", models: [{ id: "opus", label: "Opus" }, { id: "sonnet", label: "sonnet" }, { id: "haiku-3", label: "Haiku" }] });
  const values = (entries: { value: string | null }[]) => entries.map((e) => e.value);

  it("offers the engine's default first, a value the list lacks next, then the models", () => {
    expect(values(modelEntries(ok, null, "", "Padrão da engine"))).toEqual([null, "opus", "sonnet", "haiku-3"]);
    expect(values(modelEntries(ok, "velho", "", "P"))).toEqual([null, "velho", "opus", "sonnet", "haiku-3"]);
    expect(values(modelEntries(slot({ status: "error", models: listed("a") }), "a", "", "P"))).toEqual([null, "a"]);
    expect(modelEntries(slot({ status: "unsupported" }), "a", "", "P")).toEqual([]);
    // The id is shown beside a label only where they differ.
    expect(modelEntries(ok, null, "", "P").map((e) => e.id)).toEqual([null, "opus", null, "haiku-3"]);
  });

  it("the search matches id or label without case", () => {
    type Row = [string, (string | null)[]];
    const rows: Row[] = [
      ["OP", [null, "opus"]],
      ["haiku", [null, "haiku-3"]],
      ["-3", [null, "haiku-3"]],
      ["  son ", [null, "sonnet"]],
      ["gpt", [null]],
    ];
    for (const [q, want] of rows) expect(values(modelEntries(ok, null, q, "P")), q).toEqual(want);
  });

  it("the button shows the label, the id of an unlisted value, or the default", () => {
    expect(choiceText(ok, "opus", "P")).toBe("Opus");
    expect(choiceText(ok, "velho", "P")).toBe("velho");
    expect(choiceText(ok, null, "Padrão da engine")).toBe("Padrão da engine");
    expect(choiceText(slot({ status: "loading", models: listed("opus") }), "opus", "P")).toBe("opus");
  });

  it("a set value is unverified while its list loads or failed", () => {
    expect(unverified(slot({ status: "loading" }), "a")).toBe(true);
    expect(unverified(slot({ status: "error" }), "a")).toBe(true);
    expect(unverified(slot({ status: "ok" }), "a")).toBe(false);
    expect(unverified(slot({ status: "loading" }), null)).toBe(false);
  });

  it("keys of the open list", () => {
    type Row = [string, number, number, boolean, string, ReturnType<typeof listKey>];
    const rows: Row[] = [
      ["ArrowDown", -1, 4, true, "", { kind: "move", index: 0 }],
      ["ArrowDown", 1, 4, false, "", { kind: "move", index: 2 }],
      ["ArrowDown", 3, 4, false, "", { kind: "move", index: 3 }],
      ["ArrowUp", 2, 4, false, "", { kind: "move", index: 1 }],
      ["ArrowUp", 0, 4, false, "", { kind: "move", index: 0 }],
      ["Home", 2, 4, false, "", { kind: "move", index: 0 }],
      ["End", 0, 4, true, "", { kind: "move", index: 3 }],
      ["End", 0, 4, true, "op", { kind: "none" }],
      ["Enter", 1, 4, false, "", { kind: "pick", index: 1 }],
      ["Enter", -1, 4, true, "", { kind: "pick", index: 0 }],
      ["Enter", -1, 2, true, "op", { kind: "pick", index: 1 }],
      ["Enter", -1, 1, true, "zz", { kind: "none" }],
      ["Enter", -1, 0, true, "", { kind: "none" }],
      ["Enter", -1, 4, false, "", { kind: "none" }],
      [" ", 1, 4, false, "", { kind: "pick", index: 1 }],
      [" ", -1, 4, true, "op", { kind: "none" }],
      ["Escape", 1, 4, false, "", { kind: "close", refocus: true }],
      ["Tab", 1, 4, false, "", { kind: "close", refocus: false }],
      ["o", 1, 4, false, "", { kind: "search" }],
      ["Backspace", 1, 4, false, "op", { kind: "search" }],
      ["Backspace", -1, 4, true, "op", { kind: "none" }],
      ["ArrowDown", -1, 0, true, "zz", { kind: "none" }],
    ];
    for (const [key, active, count, inSearch, query, want] of rows)
      expect(listKey(key, active, count, inSearch, query), JSON.stringify([key, active, inSearch, query])).toEqual(want);
  });
});
