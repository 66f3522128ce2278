// Finds texts a rendered view shows that do not come from the catalogue. Text that comes
// from data (file names, paths, documents, user input) sits inside an element marked
// data-free-text and is not checked.
import { catalogue, catalogueVersion } from "./i18n";

const ATTRS = ["title", "aria-label", "placeholder", "alt", "aria-description"];

let matchers: RegExp[] | null = null;
let exact: Set<string> | null = null;
let builtFor = -1;

function escapeRe(s: string) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function build() {
  builtFor = catalogueVersion();
  exact = new Set();
  matchers = [];
  for (const text of Object.values(catalogue)) {
    const t = text.trim();
    exact.add(t);
    if (/\{[A-Za-z0-9_]+\}/.test(t)) {
      const parts = t.split(/\{[A-Za-z0-9_]+\}/);
      // Templates with almost no words of their own ("{s}s", "{n} k") only take numbers.
      const letters = parts.join("").match(/\p{L}/gu)?.length ?? 0;
      const hole = letters < 3 ? "[^\\p{L}]*" : "[\\s\\S]*";
      matchers.push(new RegExp(`^${parts.map(escapeRe).join(hole)}$`, "u"));
    }
  }
}

/** True when `text` is a catalogue text, with any values in its placeholders. */
export function isCatalogueText(text: string): boolean {
  if (!matchers || builtFor !== catalogueVersion()) build();
  const t = text.trim();
  if (t === "") return true;
  // Numbers, counts, clocks and punctuation alone carry no words to translate.
  if (!/\p{L}/u.test(t)) return true;
  if (exact!.has(t)) return true;
  return matchers!.some((re) => re.test(t));
}

function free(el: Element | null): boolean {
  return !!el && !!el.closest("[data-free-text]");
}

/** Every text (node text and the user-facing attributes) under `root` not in the catalogue. */
export function uncataloguedTexts(root: Element): string[] {
  const found = new Set<string>();
  const walker = root.ownerDocument.createTreeWalker(root, 4 /* SHOW_TEXT */);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const parent = n.parentElement;
    if (!parent || free(parent) || parent.closest("script,style,svg")) continue;
    const t = n.textContent ?? "";
    if (!isCatalogueText(t)) found.add(t.trim());
  }
  for (const el of Array.from(root.querySelectorAll("*"))) {
    if (free(el)) continue;
    for (const a of ATTRS) {
      const v = el.getAttribute(a);
      if (v !== null && !isCatalogueText(v)) found.add(v.trim());
    }
  }
  return [...found];
}
