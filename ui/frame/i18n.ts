// The catalogue: every text the page shows, by key. The frame's texts live in
// frame/messages.ts and each view folder adds its own messages.ts (exporting `messages`);
// they are gathered here at build time into one flat map.
import { messages as frameMessages } from "./messages";

type Params = Record<string, unknown>;

const modules = import.meta.glob<{ messages: Record<string, string> }>("../*/messages.ts", { eager: true });

function gather(): { catalogue: Record<string, string>; duplicates: string[] } {
  const catalogue: Record<string, string> = { ...frameMessages };
  const duplicates: string[] = [];
  for (const [file, mod] of Object.entries(modules)) {
    if (mod.messages === frameMessages) continue;
    for (const [key, text] of Object.entries(mod.messages ?? {})) {
      if (key in catalogue) duplicates.push(`${key} (${file})`);
      catalogue[key] = text;
    }
  }
  return { catalogue: Object.freeze(catalogue) as Record<string, string>, duplicates };
}

const gathered = gather();
export const catalogue: Readonly<Record<string, string>> = gathered.catalogue;
/** Keys defined by more than one file; the tests keep this empty. */
export const duplicateKeys: readonly string[] = gathered.duplicates;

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
  const text = catalogue[key];
  return fill(text === undefined ? key : text, params);
}

export function pluralKey(key: string, count: number): string {
  return count === 1 ? `${key}.one` : `${key}.other`;
}

export function messageTextPlural(key: string, count: number, params?: Params): string {
  return messageText(pluralKey(key, count), { ...params, n: count });
}

export function hasMessage(key: string): boolean {
  return key in catalogue;
}

// Other names the views use for the same lookup.
export const translate = messageText;
export const m = messageText;
