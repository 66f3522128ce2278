// Which engines can run, where their programs are and which models they offer: the
// store's "engines" and "models" slices and the operations every view uses on them.
import { errorText, invoke, listen } from "../frame/api";
import { getState, setSlice, type State } from "../frame/store";
import { coreRequest, registerCoreConsumer, type CoreEvent } from "./bridge";
import { setDefaultModelReader, setEngineInfoSource, setNextModelSource } from "./sessionStart";
import { currentForm, loadDefaultBuildEngine, runSlice, updateForm } from "./runController";
import {
  ENGINE_INFO,
  SESSION_ENGINES,
  applyReport,
  applyStatus,
  infoOfProgram,
  leftTheList,
  needsList,
  takeModelList,
  withWarning,
  type ModelsState,
  type SessionEngine,
} from "./engineItems";

export { engineItems, engineUnusableReason, itemOf, mayListModels, sessionEngineChoice } from "./engineChoice";
import { engineItems, itemOf, mayListModels } from "./engineChoice";
export { MIN_CLAUDE_VERSION, SESSION_ENGINES, defaultItems, type EngineItem, type SessionEngine } from "./engineItems";

const DEFAULT_MODEL_KEY: Record<SessionEngine, string> = {
  claude: "engines.claude.default_model",
  codex: "engines.codex.default_model",
  cursor: "engines.agent.default_model",
};
const DEFAULT_BUILD_KEY = "construir.default_engine";

const items = engineItems;

const modelsSlot = (engine: SessionEngine, st: State = getState()) => st.models[engine] as unknown as ModelsState;
function setModels(engine: SessionEngine, change: Partial<ModelsState> | ((m: ModelsState) => Partial<ModelsState>)) {
  setSlice("models", (all) => {
    const cur = all[engine] as unknown as ModelsState;
    return { [engine]: { ...cur, ...(typeof change === "function" ? change(cur) : change) } } as Partial<State["models"]>;
  });
}

const checkFailure = (e: unknown) => `Falha ao verificar as engines: ${errorText(e)}`;

/** Resolves the programs and asks the core to check them. */
export async function checkEngines(): Promise<void> {
  setSlice("engines", { checking: true, error: null, items: items() });
  try {
    const r = applyReport(items(), await invoke("engines_resolve"));
    setSlice("engines", r);
    await coreRequest({ type: "engines.check", engines: items().map((i) => ({ name: i.name, path: i.path, origin: i.origin })) });
  } catch (e) {
    setSlice("engines", { checking: false, error: checkFailure(e) });
  }
}

/** Sets (trimmed text) or clears (null) the manual path of a program, then checks again. */
export async function setManualPath(name: string, path: string | null): Promise<void> {
  try {
    const report = await invoke("engines_set_manual_path", { name, path: path === null ? null : path.trim() });
    setSlice("engines", applyReport(items(), report));
  } catch (e) {
    setSlice("engines", { error: checkFailure(e) });
    return;
  }
  await checkEngines();
}

// ---- API keys (only whether one is stored ever reaches the page) ----

function setKeySaved(name: string, has: boolean) {
  setSlice("engines", { items: items().map((it) => (it.name === name ? { ...it, keySaved: has } : it)) });
}

/** Asks the keyring which engines have a key; a failed question counts as none. */
export async function refreshKeys(): Promise<void> {
  await Promise.all(
    ENGINE_INFO.map(async (info) => {
      let has = false;
      try {
        const r = await invoke<{ has?: unknown }>("secret_has", { account: info.account });
        has = r?.has === true;
      } catch {
        has = false;
      }
      setKeySaved(info.program, has);
    }),
  );
}

/** Stores an engine's key; the error text when it failed (keySaved then stays as it was). */
export async function saveKey(name: string, value: string): Promise<string | null> {
  const info = infoOfProgram(name);
  if (!info) return null;
  try {
    const r = await invoke<{ has?: unknown }>("secret_set", { account: info.account, value });
    setKeySaved(name, typeof r?.has === "boolean" ? r.has : value !== "");
    return null;
  } catch (e) {
    return errorText(e);
  }
}

// ---- default build engine ----

export async function saveDefaultBuildEngine(engine: SessionEngine): Promise<void> {
  const former = getState().engines.defaultBuild.engine;
  setSlice("engines", (e) => ({ defaultBuild: { ...e.defaultBuild, engine, state: "ready", saveError: null } }));
  try {
    await invoke("prefs_set", { key: DEFAULT_BUILD_KEY, value: engine });
  } catch (e) {
    setSlice("engines", (cur) => ({
      defaultBuild: {
        ...cur.defaultBuild,
        saveError: `Não foi possível gravar o assistente padrão: ${errorText(e)}`,
        ...(cur.defaultBuild.engine === engine ? { engine: former } : {}),
      },
    }));
  }
}

// ---- models ----

const registered = new Map<SessionEngine, number>();
const defaultReads = new Map<SessionEngine, Promise<void>>();

function readDefaultModel(engine: SessionEngine): Promise<void> {
  const running = defaultReads.get(engine);
  if (running) return running;
  if (modelsSlot(engine).defaultState === "ready") return Promise.resolve();
  setModels(engine, { defaultState: "loading" });
  const p = invoke("prefs_get", { key: DEFAULT_MODEL_KEY[engine] })
    .catch(() => null)
    .then((v) => {
      setModels(engine, { defaultModel: typeof v === "string" && v.trim() !== "" ? v : null, defaultState: "ready" });
      dropMissingModels(engine);
    })
    .finally(() => defaultReads.delete(engine));
  defaultReads.set(engine, p);
  return p;
}

export async function requestModels(engine: SessionEngine): Promise<void> {
  if (!mayListModels(engine)) return;
  const path = itemOf(engine)?.path ?? "";
  if (!needsList(modelsSlot(engine), path)) return;
  setModels(engine, { models: [], status: "loading", reason: null, enginePath: path });
  try {
    await coreRequest({ type: "models.list", engine, enginePath: path, pathEnv: getState().engines.path ?? "" });
  } catch (e) {
    if (modelsSlot(engine).status === "loading")
      setModels(engine, { status: "error", reason: `Não foi possível pedir a lista de modelos: ${errorText(e)}` });
  }
}

/** A view that shows an engine's models keeps it registered while it is shown. */
export function useEngineModels(engine: SessionEngine): () => void {
  registered.set(engine, (registered.get(engine) ?? 0) + 1);
  void readDefaultModel(engine);
  void requestModels(engine);
  return () => registered.set(engine, Math.max(0, (registered.get(engine) ?? 1) - 1));
}

async function storeDefaultModel(engine: SessionEngine, model: string | null): Promise<void> {
  const former = modelsSlot(engine).defaultModel;
  setModels(engine, { defaultModel: model, saveError: null });
  try {
    await invoke("prefs_set", { key: DEFAULT_MODEL_KEY[engine], value: model });
  } catch (e) {
    setModels(engine, (cur) => ({
      saveError: `Não foi possível gravar o modelo padrão: ${errorText(e)}`,
      ...(cur.defaultModel === model ? { defaultModel: former } : {}),
    }));
  }
}

export async function saveDefaultModel(engine: SessionEngine, model: string | null): Promise<void> {
  if (modelsSlot(engine).status === "unsupported") return;
  await storeDefaultModel(engine, model);
}

/**
 * Clears every choice of a model that the engine's loaded list no longer offers — the
 * stored default, the next conversation's model and the build form's — and warns once.
 */
export function dropMissingModels(engine: SessionEngine): void {
  const slot = modelsSlot(engine);
  const gone: string[] = [];
  if (leftTheList(slot.defaultModel, slot)) {
    gone.push(slot.defaultModel!);
    void storeDefaultModel(engine, null);
  }
  const next = getState().ui.nextSessionModels as Record<string, string | null>;
  if (leftTheList(next[engine], slot)) {
    gone.push(next[engine]!);
    setSlice("ui", (u) => ({ nextSessionModels: { ...u.nextSessionModels, [engine]: null as unknown as string } }));
  }
  if (runSlice().form) {
    const form = currentForm();
    if (form.engine === engine && leftTheList(form.model, slot)) {
      gone.push(form.model!);
      updateForm({ model: null });
    }
  }
  if (gone.length) setModels(engine, (cur) => ({ warnings: gone.reduce(withWarning, cur.warnings) }));
}

export function dismissModelWarning(engine: SessionEngine, model: string): void {
  setModels(engine, (cur) => ({ warnings: cur.warnings.filter((w) => w !== model) }));
}

function onPrefChanged(payload: unknown) {
  const c = payload as { key?: unknown; value?: unknown } | null;
  const engine = SESSION_ENGINES.find((e) => DEFAULT_MODEL_KEY[e] === c?.key);
  if (!engine) return;
  const v = c?.value;
  setModels(engine, { defaultModel: typeof v === "string" && v.trim() !== "" ? v : null, defaultState: "ready" });
}

function onEvent(ev: CoreEvent) {
  if (ev.type === "engines.status") {
    setSlice("engines", { items: applyStatus(items(), ev.engines), checking: false, error: null, checkedAt: Date.now() });
    for (const [engine, count] of registered) if (count > 0) void requestModels(engine);
    return;
  }
  if (ev.type === "error" && ev.context === "engines") {
    setSlice("engines", { checking: false, error: `Falha ao verificar as engines: ${String(ev.message ?? "")}` });
    return;
  }
  if (ev.type === "models.list") {
    const engine = ev.engine as SessionEngine;
    if (!SESSION_ENGINES.includes(engine)) return;
    const change = takeModelList(itemOf(engine)?.path ?? "", ev);
    if (!change) return;
    setModels(engine, change);
    dropMissingModels(engine);
  }
}

/** The model a new session of an engine asks for, or null for the engine's default. */
export function nextSessionModel(engine: string, st: State = getState()): string | null {
  const e = engine as SessionEngine;
  const slot = st.models[e] as unknown as ModelsState | undefined;
  const picked = Object.prototype.hasOwnProperty.call(st.ui.nextSessionModels, engine) ? st.ui.nextSessionModels[engine] : slot?.defaultModel ?? null;
  if (!picked || !slot || slot.status === "unsupported") return null;
  if (leftTheList(picked, slot)) return null;
  return picked;
}

/** Opens the terminal panel on a command; the command runs there only after the user's click. */
export function openInTerminal(cmd: string, title: string, engine?: string): void {
  setSlice("terminal", (t) => ({
    requests: [...t.requests, { id: t.nextId, cmd, title, ...(engine ? { engine } : {}) }],
    nextId: t.nextId + 1,
  }));
}

/** Work of the engines' settings when a section shows them. */
export function openEnginesSection(): void {
  void refreshKeys();
  void loadDefaultBuildEngine();
}

let installed: (() => void) | null = null;
export function installEngines(): () => void {
  if (!installed) {
    const off = registerCoreConsumer("engines", onEvent);
    const offPrefs = listen("prefs://changed", onPrefChanged);
    setEngineInfoSource((engine) => ({ engine, enginePath: itemOf(engine)?.path ?? "", pathEnv: getState().engines.path ?? "" }));
    setNextModelSource((engine) => nextSessionModel(engine));
    setDefaultModelReader((engine) => (SESSION_ENGINES.includes(engine as SessionEngine) ? readDefaultModel(engine as SessionEngine) : Promise.resolve()));
    void refreshKeys();
    installed = () => {
      off();
      offPrefs();
      registered.clear();
      defaultReads.clear();
      installed = null;
    };
  }
  return installed;
}
