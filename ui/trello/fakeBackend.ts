// A stand-in for the page's command wrapper in the Trello tests: each command answers
// from a table of handlers (a value, or a thrown error text), every call is recorded, and
// preferences live in a map.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Handler = (args: Record<string, any>) => unknown;

export const backend = {
  calls: [] as { cmd: string; args: Record<string, unknown> }[],
  handlers: new Map<string, Handler>(),
  prefs: new Map<string, unknown>(),
  clipboard: null as string | null,
  clipboardWorks: true,
  reset() {
    this.calls = [];
    this.handlers = new Map();
    this.prefs = new Map();
    this.clipboard = null;
    this.clipboardWorks = true;
  },
  /** A command's answer: a function of its arguments, or one value. */
  on(cmd: string, h: Handler | object | string | number | boolean | null) {
    this.handlers.set(cmd, typeof h === "function" ? (h as Handler) : () => h);
  },
  fail(cmd: string, text: string) {
    this.handlers.set(cmd, () => {
      throw text;
    });
  },
  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  },
};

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
