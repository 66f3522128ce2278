// The engines' state as plain data: what a resolution report or a check changes in the
// items, how a model list moves through its states, and what the model choice offers.
// Nothing here touches the store or the backend.

export type SessionEngine = "claude" | "codex" | "cursor";
export const SESSION_ENGINES: SessionEngine[] = ["claude", "codex", "cursor"];
export const MIN_CLAUDE_VERSION = "2.1.333";
export const CLAUDE_UPDATE_CMD = "npm install -g @anthropic-ai/claude-code@latest";

export interface EngineItem {
  name: string;
  path: string | null;
  origin: string;
  exists: boolean;
  installed: boolean;
  auth: string;
  version?: string;
  versionOk?: boolean;
  /** Why the version could not be checked (a time-out, a program that would not start). */
  versionError?: string;
  installCmd: string;
  loginCmd: string;
  keySaved: boolean;
}

/** What each engine program is, with its keyring entry and the variable the key goes in. */
export interface EngineInfo {
  program: string;
  engine: SessionEngine;
  label: string;
  installCmd: string;
  loginCmd: string;
  account: string;
  variable: string;
}
export const ENGINE_INFO: readonly EngineInfo[] = [
  {
    program: "claude",
    engine: "claude",
    label: "Claude Code (claude)",
    installCmd: "npm install -g @anthropic-ai/claude-code",
    loginCmd: "claude auth login",
    account: "anthropic-api-key",
    variable: "ANTHROPIC_API_KEY",
  },
  {
    program: "codex",
    engine: "codex",
    label: "Codex (codex)",
    installCmd: "npm install -g @openai/codex",
    loginCmd: "codex login",
    account: "openai-api-key",
    variable: "OPENAI_API_KEY",
  },
  {
    program: "agent",
    engine: "cursor",
    label: "Cursor Agent (agent)",
    installCmd: "curl https://cursor.com/install -fsS | bash",
    loginCmd: "agent login",
    account: "cursor-api-key",
    variable: "CURSOR_API_KEY",
  },
];
export const infoOfProgram = (program: string) => ENGINE_INFO.find((i) => i.program === program) ?? null;
export const infoOfEngine = (engine: string) => ENGINE_INFO.find((i) => i.engine === engine) ?? null;
/** Sessions name "cursor" what the programs call "agent". */
export const programOf = (engine: string) => infoOfEngine(engine)?.program ?? engine;

export function defaultItems(): EngineItem[] {
  return ENGINE_INFO.map((i) => ({
    name: i.program,
    path: null,
    origin: "none",
    exists: false,
    installed: false,
    auth: "desconhecido",
    installCmd: i.installCmd,
    loginCmd: i.loginCmd,
    keySaved: false,
  }));
}

type Row = Record<string, unknown>;
const rowsOf = (v: unknown): Row[] => (Array.isArray(v) ? (v.filter((x) => x && typeof x === "object") as Row[]) : []);

/** A resolution report: the found paths; an engine is installed only while its program exists. */
export function applyReport(items: EngineItem[], report: unknown): { items: EngineItem[]; path: string | null; os: string | null } {
  const r = (report && typeof report === "object" ? report : {}) as Row;
  const list = rowsOf(r.engines);
  const next = items.map((it) => {
    const e = list.find((x) => x.name === it.name);
    if (!e) return it;
    const exists = e.exists === true;
    return { ...it, path: typeof e.path === "string" ? e.path : null, origin: String(e.origin ?? "none"), exists, installed: it.installed && exists };
  });
  return { items: next, path: typeof r.path === "string" ? r.path : null, os: typeof r.os === "string" ? r.os : null };
}

/** An "engines.status" of the core: the checked state of every engine it names. */
export function applyStatus(items: EngineItem[], engines: unknown): EngineItem[] {
  const list = rowsOf(engines);
  return items.map((it) => {
    const e = list.find((x) => x.name === it.name);
    if (!e) return it;
    const n: EngineItem = {
      ...it,
      path: typeof e.path === "string" ? e.path : null,
      origin: typeof e.origin === "string" ? e.origin : it.origin,
      exists: e.installed === true || it.exists,
      installed: e.installed === true,
      auth: typeof e.auth === "string" ? e.auth : "desconhecido",
      installCmd: typeof e.installCmd === "string" && e.installCmd !== "" ? e.installCmd : it.installCmd,
      loginCmd: typeof e.loginCmd === "string" && e.loginCmd !== "" ? e.loginCmd : it.loginCmd,
    };
    delete n.version;
    delete n.versionOk;
    delete n.versionError;
    if (typeof e.version === "string") n.version = e.version;
    if (typeof e.versionOk === "boolean") n.versionOk = e.versionOk;
    if (typeof e.versionError === "string" && e.versionError !== "") n.versionError = e.versionError;
    return n;
  });
}

/** Why an engine's item cannot be used now, or null. */
export function unusableReason(it: EngineItem | null): string | null {
  if (!it || !it.installed) return "não instalado";
  if (it.auth === "desconectado") return "sem autenticação";
  if (it.versionOk === false && it.versionError) return it.versionError;
  if (it.versionOk === false) return `versão ${MIN_CLAUDE_VERSION} ou superior necessária (encontrado ${it.version ?? "?"})`;
  return null;
}

export const mayList = (it: EngineItem | null) => !!it && it.installed && it.auth !== "desconectado";

/** The technical word of an item's state. */
export function statusWord(it: EngineItem, checking: boolean): string {
  if (!it.installed) return checking ? "verificando…" : "não instalado";
  if (it.auth === "conectado") return "conectado";
  if (it.auth === "desconectado") return "desconectado";
  return checking ? "verificando…" : "desconhecido";
}

/** The card's plain words (a catalogue key) and whether the engine is ready to use. */
export function simpleStatus(it: EngineItem, checking: boolean): { key: string; ready: boolean } {
  if (!it.installed) return { key: checking ? "engines.checking" : "engines.notInstalled", ready: false };
  if (it.auth === "conectado") return { key: "engines.ready", ready: true };
  if (it.auth === "desconectado") return { key: "engines.needsLogin", ready: false };
  return { key: checking ? "engines.checking" : "engines.unverified", ready: false };
}

// ---- model lists ----

export interface Model {
  id: string;
  label: string;
}
export interface ModelsState {
  models: Model[];
  status: string; // "loading" | "ok" | "error" | "unsupported"
  reason: string | null;
  enginePath: string | null;
  defaultModel: string | null;
  defaultState: string; // "idle" | "loading" | "ready"
  saveError: string | null;
  warnings: string[];
}

/** Whether a list must be asked for the program at `path`; a finished list of that program is kept. */
export function needsList(slot: ModelsState, path: string): boolean {
  return !((slot.status === "ok" || slot.status === "unsupported") && slot.enginePath === path);
}

export function modelsOf(v: unknown): Model[] {
  return rowsOf(v)
    .filter((m) => typeof m.id === "string" && m.id !== "")
    .map((m) => ({ id: m.id as string, label: typeof m.label === "string" && m.label !== "" ? m.label : (m.id as string) }));
}

/** A "models.list" event: the slot's change, or null when it belongs to another program path. */
export function takeModelList(currentPath: string, ev: Row): Partial<ModelsState> | null {
  if (ev.enginePath !== currentPath) return null;
  const status = typeof ev.status === "string" ? ev.status : "error";
  const change: Partial<ModelsState> = { status, reason: typeof ev.reason === "string" ? ev.reason : null, enginePath: currentPath };
  if (status === "ok") change.models = modelsOf(ev.models);
  return change;
}

/** A chosen model that a loaded, non-empty list no longer offers. */
export function leftTheList(model: string | null | undefined, slot: Pick<ModelsState, "status" | "models">): boolean {
  if (typeof model !== "string" || model === "") return false;
  if (slot.status !== "ok" || slot.models.length === 0) return false;
  return !slot.models.some((m) => m.id === model);
}

export const withWarning = (warnings: string[], model: string) => (warnings.includes(model) ? warnings : [...warnings, model]);

// ---- the model choice ----

/** null: the engine's default. */
export interface Entry {
  value: string | null;
  label: string;
  id: string | null; // shown beside the label when it differs
}

/**
 * The entries of the model choice: the engine's default first, then the current value
 * when the list does not have it, then the models, narrowed by the search text.
 */
export function modelEntries(slot: Pick<ModelsState, "status" | "models">, value: string | null, query: string, defaultLabel: string): Entry[] {
  if (slot.status === "unsupported") return [];
  const models = slot.status === "ok" ? slot.models : [];
  const listed: Entry[] = models.map((m) => ({ value: m.id, label: m.label, id: m.label !== m.id ? m.id : null }));
  if (value !== null && !models.some((m) => m.id === value)) listed.unshift({ value, label: value, id: null });
  const q = query.trim().toLowerCase();
  const found = q === "" ? listed : listed.filter((e) => (e.value ?? "").toLowerCase().includes(q) || e.label.toLowerCase().includes(q));
  return [{ value: null, label: defaultLabel, id: null }, ...found];
}

/** What the choice's button shows for a value. */
export function choiceText(slot: Pick<ModelsState, "status" | "models">, value: string | null, defaultLabel: string): string {
  if (value === null) return defaultLabel;
  const listed = slot.status === "ok" ? slot.models.find((m) => m.id === value) : undefined;
  return listed ? listed.label : value;
}

/** A set value cannot be checked while its list loads or failed. */
export const unverified = (slot: Pick<ModelsState, "status">, value: string | null) =>
  value !== null && (slot.status === "loading" || slot.status === "error");

/** Keyboard of the open list: where the active entry goes, or what the key does. */
export type KeyAction = { kind: "move"; index: number } | { kind: "pick"; index: number } | { kind: "close"; refocus: boolean } | { kind: "search" } | { kind: "none" };
export function listKey(key: string, active: number, count: number, inSearch: boolean, query: string): KeyAction {
  const last = count - 1;
  switch (key) {
    case "ArrowDown":
      if (count === 0) return { kind: "none" };
      return { kind: "move", index: inSearch || active < 0 ? 0 : Math.min(last, active + 1) };
    case "ArrowUp":
      if (count === 0 || inSearch) return { kind: "none" };
      return { kind: "move", index: Math.max(0, active - 1) };
    case "Home":
    case "End":
      if (query !== "" || count === 0) return { kind: "none" };
      return { kind: "move", index: key === "Home" ? 0 : last };
    case "Enter": {
      // From the search field Enter takes the first option, as the other selectors do: the
      // engine's default while nothing is typed, else the first model found (the default
      // stays first in the list but is not what a search looks for), nothing when none is.
      if (!inSearch) return active >= 0 && active < count ? { kind: "pick", index: active } : { kind: "none" };
      const index = query.trim() === "" ? 0 : 1;
      return index < count ? { kind: "pick", index } : { kind: "none" };
    }
    case " ":
      return !inSearch && active >= 0 && active < count ? { kind: "pick", index: active } : { kind: "none" };
    case "Escape":
      return { kind: "close", refocus: true };
    case "Tab":
      return { kind: "close", refocus: false };
    case "Backspace":
      return inSearch ? { kind: "none" } : { kind: "search" };
    default:
      return key.length === 1 && !inSearch ? { kind: "search" } : { kind: "none" };
  }
}
