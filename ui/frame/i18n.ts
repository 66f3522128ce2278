// The catalogue: every text the page shows, by key. The frame's texts live in
// frame/messages.ts and each view folder adds its own messages.ts (exporting `messages`);
// they are gathered here into one flat map. Texts that only views drawn after the first
// one show live in a folder's messages.later.ts instead: they come with those views' code,
// not in the first script, and the build refuses a first script that names one of them.
import { messages as frameMessages } from "./messages";

type Params = Record<string, unknown>;
type Catalogue = { messages: Record<string, string> };

// A folder of the shared layer keeps its texts beside its code too (ui/core/git).
const modules = import.meta.glob<Catalogue>(["../*/messages.ts", "../*/*/messages.ts", "!../node_modules/**"], { eager: true });
const laterModules = import.meta.glob<Catalogue>(["../*/messages.later.ts", "../*/*/messages.later.ts", "!../node_modules/**"]);

const texts: Record<string, string> = { ...frameMessages };
/** Keys defined by more than one file; the tests keep this empty. */
export const duplicateKeys: string[] = [];
export const catalogue: Readonly<Record<string, string>> = texts;

let version = 0;
/** Grows each time catalogues are added, so that what was derived from it can be redone. */
export const catalogueVersion = () => version;

function gather(file: string, mod: Catalogue) {
  version += 1;
  if (mod.messages === frameMessages) return;
  for (const [key, text] of Object.entries(mod.messages ?? {})) {
    if (key in texts) duplicateKeys.push(`${key} (${file})`);
    texts[key] = text;
  }
}
for (const [file, mod] of Object.entries(modules)) gather(file, mod);

let later: Promise<void> | null = null;

/** Adds the catalogues of the views drawn after the first one; every view whose code
 * loads later waits for this before its own code runs. A failed fetch is tried again on
 * the next call. */
export function loadLaterMessages(): Promise<void> {
  return (later ??= Promise.all(Object.entries(laterModules).map(async ([file, load]) => [file, await load()] as const)).then(
    (mods) => {
      for (const [file, mod] of mods) gather(file, mod);
    },
    (err: unknown) => {
      later = null;
      throw err;
    },
  ));
}

const placeholder = /\{([A-Za-z0-9_]+)\}/g;

/** Fills "{name}" placeholders; a missing, null or undefined parameter leaves its placeholder. */
export function fill(text: string, params?: Params): string {
  if (!params) return text;
  return text.replace(placeholder, (whole, name: string) => {
    const v = params[name];
    return v === null || v === undefined ? whole : String(v);
  });
}

/** The catalogue text of `key`; an unknown key shows itself so that it is noticed. */
export function messageText(key: string, params?: Params): string {
  const text = texts[key];
  return fill(text === undefined ? key : text, params);
}

export function pluralKey(key: string, count: number): string {
  return count === 1 ? `${key}.one` : `${key}.other`;
}

export function messageTextPlural(key: string, count: number, params?: Params): string {
  return messageText(pluralKey(key, count), { ...params, n: count });
}

export function hasMessage(key: string): boolean {
  return key in texts;
}

// Other names the views use for the same lookup.
export const translate = messageText;
export const m = messageText;
