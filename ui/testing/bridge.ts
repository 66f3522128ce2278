// The one stand-in for the backend that the page's unit tests answer through. Each
// command answers from a table (a value, a function of the arguments, or an error text);
// every call is recorded in order; preferences live in a map.
//
// An answer given for a command whose real answer the backend's own tests have recorded
// (answers.json) must fit that recording: a key the handler never sends, or a value of
// another kind, fails the test at once, so a fixture cannot drift from the real side.
import recorded from "./answers.json";
import { answerProblem, shapeProblem } from "./shape.mjs";

export { shapeProblem };

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Handler = (args: Record<string, any>) => unknown;
export type Call = { cmd: string; args: Record<string, unknown> };

const shapes = recorded as Record<string, unknown>;

const problemText = (cmd: string, value: unknown): string | null => {
  const p = answerProblem(shapes, cmd, value);
  return p ? `resposta de teste fora da forma real: ${p}` : null;
};

/** Throws when an answer given for `cmd` could never come from the real handler. */
export function checkAnswer(cmd: string, value: unknown): void {
  const p = problemText(cmd, value);
  if (p) throw new Error(p);
}

/**
 * The problems of answers worked out while a test ran, which the page may well have
 * swallowed as a failed call: the test set-up (frame/testSetup.ts) fails the test on any.
 */
export const answerProblems: string[] = [];

/** Notes the problem of an answer worked out for `cmd` while the test runs; its text, or null. */
export function noteAnswer(cmd: string, value: unknown): string | null {
  const p = problemText(cmd, value);
  if (p) answerProblems.push(p);
  return p;
}

const noted = (cmd: string, value: unknown) => {
  const p = noteAnswer(cmd, value);
  if (p) throw new Error(p);
  return value;
};

const damaged = new WeakSet<object>();

/**
 * An answer the real handler never gives, given on purpose by a test's own stand-in
 * bridge (how the page copes with a damaged one): the check lets this very value through.
 */
export function malformed<T extends object>(value: T): T {
  damaged.add(value);
  return value;
}

/** Whether `value` was given through `malformed`. */
export const isMalformed = (value: unknown): boolean => typeof value === "object" && value !== null && damaged.has(value);

const failure = (text: unknown): Handler => () => {
  throw text;
};

export const backend = {
  calls: [] as Call[],
  handlers: new Map<string, Handler>(),
  prefs: new Map<string, unknown>(),
  clipboard: null as string | null,
  clipboardWorks: true,
  reset() {
    this.calls.length = 0;
    this.handlers = new Map();
    this.prefs = new Map();
    this.clipboard = null;
    this.clipboardWorks = true;
  },
  /** A command's answer: a function of its arguments, or one value. */
  on(cmd: string, h: Handler | object | string | number | boolean | null) {
    if (typeof h === "function") {
      const f = h as Handler;
      this.handlers.set(cmd, (args) => {
        const v = f(args);
        return v instanceof Promise ? v.then((x) => noted(cmd, x)) : noted(cmd, v);
      });
    } else {
      checkAnswer(cmd, h);
      this.handlers.set(cmd, () => h);
    }
  },
  /** An answer the real handler never gives, on purpose: how the page copes with a damaged one. */
  onMalformed(cmd: string, value: unknown) {
    this.handlers.set(cmd, () => value);
  },
  fail(cmd: string, text: unknown) {
    this.handlers.set(cmd, failure(text));
  },
  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  },
};

/** Every call in order (the same list as `backend.calls`). */
export const calls = backend.calls;

export async function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  backend.calls.push({ cmd, args });
  const h = backend.handlers.get(cmd);
  if (h) return h(args);
  if (cmd === "prefs_get") return backend.prefs.has(args.key as string) ? backend.prefs.get(args.key as string) : null;
  if (cmd === "prefs_set") {
    backend.prefs.set(args.key as string, args.value);
    return null;
  }
  return null;
}

/**
 * Installs the backend as the window's bridge, so the page's own command wrapper runs.
 * `answers` maps commands to a value, a function of the arguments, or {__error} to reject.
 */
export function bridge(answers: Record<string, unknown> = {}): void {
  backend.reset();
  for (const [cmd, a] of Object.entries(answers)) {
    if (a && typeof a === "object" && "__error" in a) backend.fail(cmd, (a as { __error: unknown }).__error);
    else if (a !== undefined) backend.on(cmd, a as Handler);
  }
  // `checked`: its answers were held to the recording where they were given.
  window.__norvane_bridge = { checked: true, invoke: (cmd: string, args: unknown) => invoke(cmd, (args ?? {}) as Record<string, unknown>) } as Window["__norvane_bridge"];
}

/** The page's command module for tests that replace it (vi.mock of frame/api). */
export const apiMock = {
  invoke,
  invokeCommand: invoke,
  copyText: async (text: string) => {
    if (!backend.clipboardWorks) return false;
    backend.clipboard = text;
    return true;
  },
  errorText: (e: unknown) => (typeof e === "string" ? e : String(e)),
  errorCode: (e: unknown) => /^([a-z_]+):/.exec(String(e))?.[1] ?? null,
  listen: () => () => {},
  listenWindow: async () => () => {},
  prefGet: async <T,>(key: string, fallback: T) => (backend.prefs.has(key) ? (backend.prefs.get(key) as T) : fallback),
  prefSet: async (key: string, value: unknown) => void backend.prefs.set(key, value),
  guiLog: () => {},
  openUrl: async () => null,
  onWindowFocus: () => () => {},
  holdProjectWatch: () => () => {},
};
