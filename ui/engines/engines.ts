// Which engines can run, where their programs are and which models they offer.
import { errorText, invoke, prefGet, prefSet } from "../frame/api";
import { getState, setSlice, type State } from "../frame/store";
import { coreRequest, registerCoreConsumer, type CoreEvent } from "../core/bridge";
import { setEngineInfoSource, setNextModelSource } from "../chat/session";

export type SessionEngine = "claude" | "codex" | "cursor";
export const SESSION_ENGINES: SessionEngine[] = ["claude", "codex", "cursor"];
export const MIN_CLAUDE_VERSION = "2.1.333";
const PROGRAM: Record<SessionEngine, string> = { claude: "claude", codex: "codex", cursor: "agent" };
const DEFAULT_MODEL_KEY: Record<SessionEngine, string> = {
  claude: "engines.claude.default_model",
  codex: "engines.codex.default_model",
  cursor: "engines.agent.default_model",
};

export interface EngineItem {
  name: string;
  path: string | null;
  origin: string;
  exists: boolean;
  installed: boolean;
  auth: string;
  version?: string;
  versionOk?: boolean;
  installCmd: string;
  loginCmd: string;
  keySaved: boolean;
}

export function defaultItems(): EngineItem[] {
  const base = { path: null, origin: "none", exists: false, installed: false, auth: "desconhecido", keySaved: false };
  return [
    { name: "claude", ...base, installCmd: "npm install -g @anthropic-ai/claude-code", loginCmd: "claude auth login" },
    { name: "codex", ...base, installCmd: "npm install -g @openai/codex", loginCmd: "codex login" },
    { name: "agent", ...base, installCmd: "curl https://cursor.com/install -fsS | bash", loginCmd: "agent login" },
  ];
}

const items = (st: State = getState()) => (st.engines.items.length ? st.engines.items : defaultItems()) as EngineItem[];
export const itemOf = (engine: string, st: State = getState()) =>
  items(st).find((i) => i.name === (PROGRAM[engine as SessionEngine] ?? engine)) ?? null;

/** Why an engine cannot be used now, or null. */
export function engineUnusableReason(engine: string, st: State = getState()): string | null {
  const it = itemOf(engine, st);
  if (!it || !it.installed) return "não instalado";
  if (it.auth === "desconectado") return "sem autenticação";
  if (it.versionOk === false) return `versão ${MIN_CLAUDE_VERSION} ou superior necessária (encontrado ${it.version ?? "?"})`;
  return null;
}

export function sessionEngineChoice(st: State = getState()): SessionEngine {
  const chosen = st.ui.sessionEngine as SessionEngine | null;
  if (chosen && SESSION_ENGINES.includes(chosen) && engineUnusableReason(chosen, st) === null) return chosen;
  return SESSION_ENGINES.find((e) => engineUnusableReason(e, st) === null) ?? "claude";
}

export function mayListModels(engine: string, st: State = getState()): boolean {
  const it = itemOf(engine, st);
  return !!it && it.installed && it.auth !== "desconectado";
}

type ModelsSlot = State["models"]["claude"];
function setModels(engine: SessionEngine, change: Partial<ModelsSlot>) {
  setSlice("models", (m) => ({ [engine]: { ...m[engine], ...change } }) as Partial<State["models"]>);
}

function applyReport(report: unknown) {
  const r = (report && typeof report === "object" ? report : {}) as { engines?: unknown; path?: unknown; os?: unknown };
  const list = Array.isArray(r.engines) ? (r.engines as Record<string, unknown>[]) : [];
  const next = items().map((it) => {
    const e = list.find((x) => x.name === it.name);
    if (!e) return it;
    const exists = e.exists === true;
    return { ...it, path: typeof e.path === "string" ? e.path : null, origin: String(e.origin ?? "none"), exists, installed: it.installed && exists };
  });
  setSlice("engines", { items: next, path: typeof r.path === "string" ? r.path : null, os: typeof r.os === "string" ? r.os : null });
}

/** Resolves the programs and asks the core to check them. */
export async function checkEngines(): Promise<void> {
  setSlice("engines", { checking: true, error: null, items: items() });
  try {
    applyReport(await invoke("engines_resolve"));
    await coreRequest({ type: "engines.check", engines: items().map((i) => ({ name: i.name, path: i.path, origin: i.origin })) });
  } catch (e) {
    setSlice("engines", { checking: false, error: `Falha ao verificar as engines: ${errorText(e)}` });
  }
}

export async function setManualPath(name: string, path: string | null): Promise<void> {
  try {
    applyReport(await invoke("engines_set_manual_path", { name, path: path === null ? null : path.trim() }));
  } catch (e) {
    setSlice("engines", { error: `Falha ao verificar as engines: ${errorText(e)}` });
    return;
  }
  await checkEngines();
}

const registered = new Map<SessionEngine, number>();
const defaultReads = new Map<SessionEngine, Promise<void>>();

function readDefaultModel(engine: SessionEngine): Promise<void> {
  const running = defaultReads.get(engine);
  if (running) return running;
  setModels(engine, { defaultState: "loading" });
  const p = prefGet<unknown>(DEFAULT_MODEL_KEY[engine], null, (v): v is unknown => true).then((v) => {
    setModels(engine, { defaultModel: typeof v === "string" && v.trim() !== "" ? v : null, defaultState: "ready" });
  });
  defaultReads.set(engine, p);
  return p;
}

export async function requestModels(engine: SessionEngine): Promise<void> {
  if (!mayListModels(engine)) return;
  const path = itemOf(engine)?.path ?? "";
  const cur = getState().models[engine];
  if ((cur.status === "ok" || cur.status === "unsupported") && cur.enginePath === path) return;
  setModels(engine, { models: [], status: "loading", reason: null, enginePath: path });
  try {
    await coreRequest({ type: "models.list", engine, enginePath: path, pathEnv: getState().engines.path ?? "" });
  } catch (e) {
    if (getState().models[engine].status === "loading")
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

export async function saveDefaultModel(engine: SessionEngine, model: string | null): Promise<void> {
  const former = getState().models[engine].defaultModel;
  setModels(engine, { defaultModel: model, saveError: null });
  try {
    await invoke("prefs_set", { key: DEFAULT_MODEL_KEY[engine], value: model });
  } catch (e) {
    const now = getState().models[engine].defaultModel;
    setModels(engine, { saveError: `Não foi possível gravar o modelo padrão: ${errorText(e)}`, ...(now === model ? { defaultModel: former } : {}) });
  }
  void prefSet;
}

function onEvent(ev: CoreEvent) {
  if (ev.type === "engines.status") {
    const list = Array.isArray(ev.engines) ? (ev.engines as Record<string, unknown>[]) : [];
    const next = items().map((it) => {
      const e = list.find((x) => x.name === it.name);
      if (!e) return it;
      const n: EngineItem = {
        ...it,
        path: typeof e.path === "string" ? e.path : null,
        origin: String(e.origin ?? it.origin),
        exists: e.installed === true || it.exists,
        installed: e.installed === true,
        auth: String(e.auth ?? "desconhecido"),
        installCmd: String(e.installCmd ?? it.installCmd),
        loginCmd: String(e.loginCmd ?? it.loginCmd),
      };
      delete n.version;
      delete n.versionOk;
      if (typeof e.version === "string") n.version = e.version;
      if (typeof e.versionOk === "boolean") n.versionOk = e.versionOk;
      return n;
    });
    setSlice("engines", { items: next, checking: false, error: null, checkedAt: Date.now() });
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
    if ((itemOf(engine)?.path ?? "") !== ev.enginePath) return;
    const status = String(ev.status ?? "error");
    const change: Partial<ModelsSlot> = { status, reason: typeof ev.reason === "string" ? ev.reason : null, enginePath: ev.enginePath as string };
    if (status === "ok") change.models = Array.isArray(ev.models) ? ev.models : [];
    setModels(engine, change);
  }
}

/** The model a new session of an engine asks for, or null for the engine's default. */
export function nextSessionModel(engine: string, st: State = getState()): string | null {
  const e = engine as SessionEngine;
  const slot = st.models[e];
  const picked = Object.prototype.hasOwnProperty.call(st.ui.nextSessionModels, engine) ? st.ui.nextSessionModels[engine] : slot?.defaultModel ?? null;
  if (!picked || !slot || slot.status === "unsupported") return null;
  const list = slot.models as { id: string }[];
  if (slot.status === "ok" && list.length > 0 && !list.some((m) => m.id === picked)) return null;
  return picked;
}

let installed: (() => void) | null = null;
export function installEngines(): () => void {
  if (!installed) {
    const off = registerCoreConsumer("engines", onEvent);
    setEngineInfoSource((engine) => ({ engine, enginePath: itemOf(engine)?.path ?? "", pathEnv: getState().engines.path ?? "" }));
    setNextModelSource((engine) => nextSessionModel(engine));
    installed = () => {
      off();
      installed = null;
    };
  }
  return installed;
}
