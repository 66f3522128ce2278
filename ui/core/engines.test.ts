import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getState, reset, setSlice } from "../frame/store";
import { dispatchCoreEvent } from "./bridge";
import { deliver } from "../frame/bridge";
import { updateForm } from "./runController";
import {
  checkEngines,
  dismissModelWarning,
  engineUnusableReason,
  installEngines,
  nextSessionModel,
  openInTerminal,
  refreshKeys,
  requestModels,
  saveDefaultBuildEngine,
  saveDefaultModel,
  saveKey,
  sessionEngineChoice,
  setManualPath,
  useEngineModels,
} from "./engines";

type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[] = [];
let answers: Record<string, (args: Record<string, unknown>) => unknown> = {};
let uninstall = () => {};

const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};
const coreSent = () => calls.filter((c) => c.cmd === "core_request").map((c) => c.args.payload as Record<string, unknown>);
const item = (name: string) => (getState().engines.items as { name: string }[]).find((i) => i.name === name) as Record<string, unknown>;
const models = (engine: "claude" | "codex" | "cursor") => getState().models[engine];

const report = (claudePath: string | null, origin = "PATH") => ({
  engines: [
    { name: "claude", path: claudePath, origin: claudePath ? origin : "none", exists: !!claudePath },
    { name: "codex", path: "/usr/bin/codex", origin: "PATH", exists: true },
    { name: "agent", path: null, origin: "none", exists: false },
  ],
  path: "/usr/bin:/bin",
  os: "linux",
});
const status = (claude: Record<string, unknown> = {}) => ({
  type: "engines.status",
  engines: [
    { name: "claude", path: "/usr/bin/claude", origin: "PATH", installed: true, auth: "conectado", installCmd: "ic", loginCmd: "lc", version: "2.1.400", versionOk: true, ...claude },
    { name: "codex", path: "/usr/bin/codex", origin: "PATH", installed: true, auth: "desconectado", installCmd: "ic", loginCmd: "lc" },
    { name: "agent", path: null, origin: "none", installed: false, auth: "desconhecido", installCmd: "ic", loginCmd: "lc" },
  ],
});

beforeEach(() => {
  reset();
  calls = [];
  answers = {
    engines_resolve: () => report("/usr/bin/claude"),
    prefs_get: () => null,
    secret_has: (a) => ({ account: a.account, has: a.account === "openai-api-key" }),
  };
  window.__norvane_bridge = {
    invoke: async (cmd: string, args: unknown) => {
      const a = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
      calls.push({ cmd, args: a });
      const fn = answers[cmd];
      return fn ? fn(a) : null;
    },
  };
  uninstall = installEngines();
});
afterEach(() => {
  uninstall();
  delete window.__norvane_bridge;
});

describe("checking the engines", () => {
  it("resolves, asks the core to check, and takes its answer", async () => {
    await checkEngines();
    expect(getState().engines.checking).toBe(true);
    expect(coreSent()).toEqual([
      {
        type: "engines.check",
        engines: [
          { name: "claude", path: "/usr/bin/claude", origin: "PATH" },
          { name: "codex", path: "/usr/bin/codex", origin: "PATH" },
          { name: "agent", path: null, origin: "none" },
        ],
      },
    ]);
    dispatchCoreEvent(status());
    expect(getState().engines).toMatchObject({ checking: false, error: null, path: "/usr/bin:/bin", os: "linux" });
    expect(getState().engines.checkedAt).not.toBeNull();
    expect(item("claude")).toMatchObject({ installed: true, auth: "conectado", version: "2.1.400" });
  });

  it("a failed resolution or check shows the failure and keeps the items", async () => {
    await checkEngines();
    dispatchCoreEvent(status());
    const before = getState().engines.items;
    answers.engines_resolve = () => {
      throw "PATH ilegível";
    };
    await checkEngines();
    expect(getState().engines).toMatchObject({ checking: false, error: "Falha ao verificar as engines: PATH ilegível", items: before });
    answers.engines_resolve = () => report("/usr/bin/claude");
    await checkEngines();
    dispatchCoreEvent({ type: "error", context: "engines", message: "timeout" });
    expect(getState().engines).toMatchObject({ checking: false, error: "Falha ao verificar as engines: timeout" });
  });

  it("a manual path is saved trimmed and checked; clearing it goes back to the PATH", async () => {
    let manual: string | null = null;
    answers.engines_resolve = () => (manual ? report(manual, "manual") : report("/usr/bin/claude"));
    answers.engines_set_manual_path = (a) => {
      manual = a.path as string | null;
      return answers.engines_resolve({});
    };
    await setManualPath("claude", "  /opt/claude/bin/claude  ");
    expect(calls.find((c) => c.cmd === "engines_set_manual_path")!.args).toEqual({ name: "claude", path: "/opt/claude/bin/claude" });
    expect(item("claude")).toMatchObject({ path: "/opt/claude/bin/claude", origin: "manual" });
    expect(coreSent().at(-1)!.type).toBe("engines.check");

    calls = [];
    await setManualPath("claude", null);
    expect(calls.map((c) => c.cmd)).toEqual(["engines_set_manual_path", "engines_resolve", "core_request"]);
    expect(calls[0].args).toEqual({ name: "claude", path: null });
    expect(item("claude")).toMatchObject({ path: "/usr/bin/claude", origin: "PATH" });

    calls = [];
    answers.engines_set_manual_path = () => {
      throw "caminho inválido";
    };
    await setManualPath("claude", "x");
    expect(getState().engines.error).toBe("Falha ao verificar as engines: caminho inválido");
    expect(calls.map((c) => c.cmd)).toEqual(["engines_set_manual_path"]);
  });

  it("claude too old: sessions name the minimum and the found version", async () => {
    await checkEngines();
    dispatchCoreEvent(status({ version: "2.1.300", versionOk: false }));
    expect(engineUnusableReason("claude")).toBe("versão 2.1.333 ou superior necessária (encontrado 2.1.300)");
    expect(engineUnusableReason("codex")).toBe("sem autenticação");
    expect(engineUnusableReason("cursor")).toBe("não instalado");
    // With no usable engine the conversation falls back to claude.
    expect(sessionEngineChoice()).toBe("claude");
  });
});

describe("API keys", () => {
  it("the keyring says which keys are stored; a failed question counts as none", async () => {
    answers.secret_has = (a) => {
      if (a.account === "cursor-api-key") throw "keychain indisponível: sem serviço";
      return { account: a.account, has: a.account !== "anthropic-api-key" };
    };
    await flush();
    calls = [];
    await refreshKeys();
    expect(["claude", "codex", "agent"].map((n) => item(n).keySaved)).toEqual([false, true, false]);
    expect(calls.filter((c) => c.cmd === "secret_has").map((c) => c.args.account).sort()).toEqual(["anthropic-api-key", "cursor-api-key", "openai-api-key"]);
  });

  it("saving takes has from the answer; a failure leaves keySaved as it was", async () => {
    type Row = [string, () => unknown, boolean, string | null];
    const rows: Row[] = [
      ["sk-1", () => ({ account: "anthropic-api-key", has: true }), true, null],
      ["", () => ({ account: "anthropic-api-key", has: false }), false, null],
      ["sk-2", () => null, true, null],
      ["sk-3", () => {
        throw "keychain (anthropic-api-key): a credencial não pode conter quebra de linha (CR ou LF)";
      }, true, "keychain (anthropic-api-key): a credencial não pode conter quebra de linha (CR ou LF)"],
    ];
    for (const [value, answer, saved, error] of rows) {
      answers.secret_set = answer;
      expect(await saveKey("claude", value)).toBe(error);
      expect(item("claude").keySaved, value).toBe(saved);
      expect(calls.at(-1)).toEqual({ cmd: "secret_set", args: { account: "anthropic-api-key", value } });
    }
    // The stored value is never read back.
    expect(calls.some((c) => c.cmd === "secret_get")).toBe(false);
  });
});

describe("default build engine", () => {
  it("saves the preference; a failure puts the former value back", async () => {
    await saveDefaultBuildEngine("codex");
    expect(getState().engines.defaultBuild).toMatchObject({ engine: "codex", saveError: null });
    expect(calls.at(-1)).toEqual({ cmd: "prefs_set", args: { key: "construir.default_engine", value: "codex" } });
    answers.prefs_set = () => {
      throw "disco cheio";
    };
    await saveDefaultBuildEngine("cursor");
    expect(getState().engines.defaultBuild).toMatchObject({ engine: "codex", saveError: "Não foi possível gravar o assistente padrão: disco cheio" });
  });
});

describe("models of an engine", () => {
  async function ready() {
    await checkEngines();
    dispatchCoreEvent(status());
    calls = [];
  }

  it("a registered engine reads its default once and asks for its list; a check asks again", async () => {
    await ready();
    answers.prefs_get = (a) => (a.key === "engines.claude.default_model" ? "opus" : null);
    const off1 = useEngineModels("claude");
    await flush();
    expect(calls.filter((c) => c.cmd === "prefs_get")).toEqual([{ cmd: "prefs_get", args: { key: "engines.claude.default_model" } }]);
    expect(coreSent()).toEqual([{ type: "models.list", engine: "claude", enginePath: "/usr/bin/claude", pathEnv: "/usr/bin:/bin" }]);
    expect(models("claude")).toMatchObject({ status: "loading", defaultModel: "opus", defaultState: "ready" });

    dispatchCoreEvent({ type: "models.list", engine: "claude", enginePath: "/usr/bin/claude", status: "ok", models: [{ id: "opus", label: "Opus" }] });
    expect(models("claude")).toMatchObject({ status: "ok", models: [{ id: "opus", label: "Opus" }] });
    // A second view of the same engine shares what is there.
    const off2 = useEngineModels("claude");
    await flush();
    expect(calls.filter((c) => c.cmd === "prefs_get")).toHaveLength(1);
    expect(coreSent()).toHaveLength(1);
    // The same program keeps its list; a new program path asks again.
    dispatchCoreEvent(status());
    expect(coreSent()).toHaveLength(1);
    dispatchCoreEvent(status({ path: "/opt/claude" }));
    expect(coreSent().at(-1)).toMatchObject({ type: "models.list", enginePath: "/opt/claude" });
    // The answer for the former program is ignored.
    dispatchCoreEvent({ type: "models.list", engine: "claude", enginePath: "/usr/bin/claude", status: "ok", models: [{ id: "x", label: "x" }] });
    expect(models("claude").status).toBe("loading");
    off1();
    off2();
    dispatchCoreEvent(status());
    expect(coreSent()).toHaveLength(2);
  });

  it("an engine that may not list models is not asked; a failed request ends in error", async () => {
    await ready();
    await requestModels("codex");
    await requestModels("cursor");
    expect(coreSent()).toEqual([]);
    answers.core_request = () => {
      throw "sidecar indisponível";
    };
    await requestModels("claude");
    expect(models("claude")).toMatchObject({ status: "error", reason: "Não foi possível pedir a lista de modelos: sidecar indisponível" });
  });

  it("a default model missing from a refreshed list is cleared, saved as null and announced once", async () => {
    await ready();
    answers.prefs_get = () => "opus-velho";
    const off = useEngineModels("claude");
    await flush();
    setSlice("ui", { nextSessionModels: { claude: "opus-velho" } });
    updateForm({ engine: "claude", engineManual: true, model: "opus-velho" });
    const list = { type: "models.list", engine: "claude", enginePath: "/usr/bin/claude", status: "ok", models: [{ id: "sonnet", label: "Sonnet" }] };
    dispatchCoreEvent(list);
    await flush();
    expect(models("claude")).toMatchObject({ defaultModel: null, warnings: ["opus-velho"] });
    expect(calls.filter((c) => c.cmd === "prefs_set")).toEqual([{ cmd: "prefs_set", args: { key: "engines.claude.default_model", value: null } }]);
    expect(getState().ui.nextSessionModels.claude).toBeNull();
    expect(nextSessionModel("claude")).toBeNull();
    expect((getState().run.form as { model?: unknown }).model).toBeNull();
    dispatchCoreEvent({ ...list, enginePath: "/usr/bin/claude" });
    await flush();
    expect(models("claude").warnings).toEqual(["opus-velho"]);
    dismissModelWarning("claude", "opus-velho");
    expect(models("claude").warnings).toEqual([]);
    off();
  });

  it("an error list or an empty one clears nothing", async () => {
    await ready();
    answers.prefs_get = () => "opus";
    const off = useEngineModels("claude");
    await flush();
    for (const ev of [
      { status: "error", reason: "a engine terminou com código 1", models: [] },
      { status: "ok", models: [] },
    ]) {
      dispatchCoreEvent({ type: "models.list", engine: "claude", enginePath: "/usr/bin/claude", ...ev });
      expect(models("claude")).toMatchObject({ defaultModel: "opus", warnings: [] });
    }
    off();
  });

  it("saving a default model: set at once, former value back on failure, nothing for unsupported", async () => {
    await saveDefaultModel("codex", "gpt-5");
    expect(models("codex").defaultModel).toBe("gpt-5");
    expect(calls.at(-1)).toEqual({ cmd: "prefs_set", args: { key: "engines.codex.default_model", value: "gpt-5" } });
    answers.prefs_set = () => {
      throw "somente leitura";
    };
    await saveDefaultModel("codex", "gpt-4");
    expect(models("codex")).toMatchObject({ defaultModel: "gpt-5", saveError: "Não foi possível gravar o modelo padrão: somente leitura" });

    calls = [];
    setSlice("models", (m) => ({ cursor: { ...m.cursor, status: "unsupported" } }));
    await saveDefaultModel("cursor", "x");
    expect(calls).toEqual([]);
    expect(models("cursor").defaultModel).toBeNull();
  });

  it("a preference change of the engine's key updates its default model", () => {
    deliver("prefs://changed", JSON.stringify({ key: "engines.agent.default_model", value: "auto" }));
    expect(models("cursor").defaultModel).toBe("auto");
    deliver("prefs://changed", JSON.stringify({ key: "engines.agent.default_model", value: "  " }));
    expect(models("cursor").defaultModel).toBeNull();
    deliver("prefs://changed", JSON.stringify({ key: "engines.agentx.default_model", value: "y" }));
    expect(models("cursor").defaultModel).toBeNull();
  });
});

describe("terminal requests", () => {
  it("each command goes to the terminal slice with its own id", () => {
    openInTerminal("npm install -g @openai/codex", "Instalar codex", "codex");
    openInTerminal("claude auth login", "Claude Code (claude)");
    expect(getState().terminal).toEqual({
      requests: [
        { id: 1, cmd: "npm install -g @openai/codex", title: "Instalar codex", engine: "codex" },
        { id: 2, cmd: "claude auth login", title: "Claude Code (claude)" },
      ],
      nextId: 3,
    });
  });
});
