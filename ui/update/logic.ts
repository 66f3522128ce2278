// The page's side of self-update: the `update` slice of the state store and the
// operations over it (checking, installing with or without a confirmation of the
// active work, dismissing). Every call out goes through `UpdateDeps`, so the whole
// flow is tested without a backend.
import { errorText, invoke as bridgeInvoke } from "../frame/api";
import { coreRequest } from "../core/bridge";
import { messageText } from "../frame/i18n";
import { getState, setSlice } from "../frame/store";

export interface UpdateInfo {
  available: boolean;
  version?: string;
  notes?: string;
  reason?: string;
}

export interface ActiveProcess {
  kind: string;
  label: string;
}

export interface UpdateDeps {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  coreRequest: (message: { type: string }) => Promise<unknown>;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
}

export const defaultDeps: UpdateDeps = {
  invoke: (cmd, args) => bridgeInvoke(cmd, args),
  coreRequest: (message) => coreRequest(message),
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

export const CHECK_INTERVAL_MS = 86_400_000;
export const CANCEL_POLL_MS = 200;
export const CANCEL_LIMIT_MS = 10_000;

/** An `update_check` answer as the slice keeps it; anything unusable is "not available". */
export function normaliseInfo(raw: unknown): UpdateInfo {
  if (!raw || typeof raw !== "object" || typeof (raw as { available?: unknown }).available !== "boolean") {
    return { available: false };
  }
  const o = raw as Record<string, unknown>;
  const info: UpdateInfo = { available: o.available as boolean };
  for (const key of ["version", "notes", "reason"] as const) {
    if (typeof o[key] === "string") info[key] = o[key] as string;
  }
  return info;
}

export type CheckOutcome =
  | { kind: "available"; version: string | null }
  | { kind: "upToDate" }
  | { kind: "error"; reason: string };

const INVALID_ANSWER = "resposta inválida do verificador de atualizações";

/** What the check dialog shows for a raw `update_check` answer. */
export function classify(raw: unknown): CheckOutcome {
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return { kind: "error", reason: INVALID_ANSWER };
  const o = raw as Record<string, unknown>;
  if (typeof o.available !== "boolean") return { kind: "error", reason: INVALID_ANSWER };
  if (o.available) {
    return { kind: "available", version: typeof o.version === "string" && o.version !== "" ? o.version : null };
  }
  if (o.reason === undefined || o.reason === null) return { kind: "upToDate" };
  if (typeof o.reason === "string" && o.reason !== "") return { kind: "error", reason: o.reason };
  return { kind: "error", reason: INVALID_ANSWER };
}

export type CheckResult = { info: UpdateInfo } & ({ ok: true; raw: unknown } | { ok: false; error: string });

/** Runs `update_check` and records the result in the slice. */
export async function checkForUpdate(args?: { broadcast?: boolean }, deps: UpdateDeps = defaultDeps): Promise<CheckResult> {
  const { invoke } = deps;
  setSlice("update", { checking: true, error: null });
  try {
    const raw = await invoke("update_check", args ?? {});
    const info = normaliseInfo(raw);
    setSlice("update", { check: info, checkedAt: deps.now(), checking: false });
    return { info, ok: true, raw };
  } catch (e) {
    const text = errorText(e);
    const info: UpdateInfo = { available: false, reason: text };
    setSlice("update", {
      check: info,
      checkedAt: deps.now(),
      error: messageText("update.checkFailed", { message: text }),
      checking: false,
    });
    return { info, ok: false, error: text };
  }
}

export function checkWithBroadcast(deps: UpdateDeps = defaultDeps): Promise<CheckResult> {
  return checkForUpdate({ broadcast: true }, deps);
}

/** An "update://available" payload: only one that offers an update changes anything. */
export function applyAvailableEvent(payload: unknown, deps: UpdateDeps = defaultDeps): void {
  const info = normaliseInfo(payload);
  if (!info.available) return;
  setSlice("update", { check: info, checkedAt: deps.now() });
}

function activeList(raw: unknown): ActiveProcess[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((e) => e && typeof e === "object" && typeof (e as { label?: unknown }).label === "string")
    .map((e) => {
      const o = e as { kind?: unknown; label: string };
      return { kind: typeof o.kind === "string" ? o.kind : "", label: o.label };
    });
}

async function activeProcesses(deps: UpdateDeps): Promise<ActiveProcess[]> {
  const { invoke } = deps;
  try {
    return activeList(await invoke("app_active_processes"));
  } catch {
    return [];
  }
}

/** "Atualizar e reiniciar": installs at once, or asks first when work is active. */
export async function requestInstall(deps: UpdateDeps = defaultDeps): Promise<void> {
  const { invoke } = deps;
  const u = getState().update;
  if (u.installing || u.confirm) return;
  const active = await activeProcesses(deps);
  if (active.length > 0) {
    setSlice("update", { confirm: active, confirming: false, confirmError: null });
    return;
  }
  setSlice("update", { installing: true, error: null });
  try {
    await invoke("update_install");
  } catch (e) {
    setSlice("update", { installing: false, error: messageText("update.installFailed", { message: errorText(e) }) });
  }
}

/** The dialog's confirmation: cancels every run and session, waits for them, installs. */
export async function confirmInstall(deps: UpdateDeps = defaultDeps): Promise<void> {
  const { invoke } = deps;
  const u = getState().update;
  if (u.confirm === null || u.confirming) return;
  setSlice("update", { confirming: true, confirmError: null });
  try {
    await deps.coreRequest({ type: "core.cancelAll" });
    const started = deps.now();
    for (;;) {
      const active = await invoke("app_active_processes");
      if (!Array.isArray(active) || active.length === 0) break;
      if (deps.now() - started >= CANCEL_LIMIT_MS) throw messageText("update.cancelTimeout");
      await deps.sleep(CANCEL_POLL_MS);
    }
    setSlice("update", { installing: true, error: null });
    await invoke("update_install");
    setSlice("update", { confirm: null, confirming: false });
  } catch (e) {
    setSlice("update", {
      installing: false,
      confirming: false,
      confirmError: messageText("update.installFailed", { message: errorText(e) }),
    });
  }
}

export function cancelConfirm(): void {
  if (getState().update.confirming) return;
  setSlice("update", { confirm: null, confirmError: null });
}

/** "Agora não": the banner hides until the next check or event brings an update back. */
export function dismiss(): void {
  const check = getState().update.check as UpdateInfo | null;
  if (check) setSlice("update", { check: { ...check, available: false } });
}

/** The periodic check of the page: one at once, then one a day. */
export function startPeriodicCheck(
  listen: (event: string, cb: (payload: unknown) => void) => () => void,
  deps: UpdateDeps = defaultDeps,
  every: (fn: () => void, ms: number) => () => void = (fn, ms) => {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
): () => void {
  const unlisten = listen("update://available", (p) => applyAvailableEvent(p, deps));
  void checkForUpdate(undefined, deps);
  const stop = every(() => void checkForUpdate(undefined, deps), CHECK_INTERVAL_MS);
  return () => {
    unlisten();
    stop();
  };
}
