// Style sheets follow the page's layers too. A view's chunk, with its sheet, loads only when
// the view is first shown, so a class a view draws but only a sibling view's sheet styles
// looks right only after the user has visited that sibling (and an animation that borrows a
// sibling's keyframes, or shares their name, changes with the order the chunks came in).
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { utilityCss } from "./utilities";

// The test runner hands style sheets over empty, so they are read from disk by the names
// the glob finds.
const sheets = Object.fromEntries(
  Object.keys(import.meta.glob(["../*/**/*.css", "./*.css", "!../node_modules/**", "!../dist/**"])).map((path) => [
    path,
    readFileSync(fileURLToPath(new URL(path, import.meta.url)), "utf8"),
  ]),
);
const sources = import.meta.glob<string>(["../*/**/*.tsx", "../*/**/*.ts", "!../**/*.test.*", "!../node_modules/**", "!../dist/**", "!../testing/**"], {
  query: "?raw",
  import: "default",
  eager: true,
});

const folderOf = (path: string) => (path.startsWith("./") ? "frame" : path.split("/")[1]);
const layerOf = (folder: string) => ({ frame: 0, core: 1 })[folder] ?? 2;
const below = (owner: string, user: string) => owner === user || (layerOf(owner) < 2 && layerOf(owner) <= layerOf(user));

/** The classes a sheet gives their own look: a selector of one compound names the class it
 *  styles last (`.nv-input.nv-trello-search` is the board's search field), and a selector with
 *  a context (`.nv-build .nv-input`) styles what sits in that context, not the class. */
export function styledClasses(css: string): string[] {
  const out = new Set<string>();
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  for (const rule of text.matchAll(/([^{}]+)\{/g)) {
    const prelude = rule[1].trim();
    if (prelude.startsWith("@")) continue;
    for (const selector of prelude.split(",")) {
      const compound = selector.trim().replace(/\[[^\]]*\]|\([^)]*\)/g, "");
      if (/[\s>+~]/.test(compound)) continue;
      const classes = [...compound.matchAll(/\.(nv-[\w-]+)/g)];
      if (classes.length) out.add(classes[classes.length - 1][1]);
    }
  }
  return [...out];
}

export function keyframesOf(css: string): string[] {
  return [...css.matchAll(/@keyframes\s+([\w-]+)/g)].map((m) => m[1]);
}

export function animationsOf(css: string): string[] {
  const out = new Set<string>();
  for (const m of css.matchAll(/animation(?:-name)?\s*:\s*([^;}]+)/g))
    for (const part of m[1].split(","))
      for (const word of part.trim().split(/\s+/)) if (/^nv-[\w-]+$/.test(word)) out.add(word);
  return [...out];
}

function owners(): Map<string, Set<string>> {
  const out = new Map<string, Set<string>>();
  for (const [path, css] of Object.entries(sheets))
    for (const cls of styledClasses(css)) {
      if (!out.has(cls)) out.set(cls, new Set());
      out.get(cls)!.add(folderOf(path));
    }
  return out;
}

describe("page style layers", () => {
  it.each([
    [".nv-a { x: 1 }\n.nv-b .nv-c, .nv-d.nv-e:hover, .nv-f > .nv-g { y: 2 }", ["nv-a", "nv-e"]],
    ['.nv-h[aria-disabled="true"], .nv-i:has(input:checked), .nv-j:not(.nv-k) { z: 3 }', ["nv-h", "nv-i", "nv-j"]],
    ["@media (max-width: 9px) { .nv-a { x: 1 } }\n/* .nv-z { } */", ["nv-a"]],
    ["@keyframes nv-k { 50% { opacity: .3; } }", []],
  ])("styles of %j", (css, want) => {
    expect(styledClasses(css).sort()).toEqual(want);
  });

  it("reads animation names", () => {
    expect(animationsOf(".a { animation: nv-x 1s ease infinite; } .b { animation-name: nv-y, nv-z }").sort()).toEqual(["nv-x", "nv-y", "nv-z"]);
  });

  it("sees the page's sheets", () => {
    expect(Object.keys(sheets)).toContain("./base.css");
    expect(sheets["../chat/chat.css"]).toContain(".nv-chat");
  });

  it("a view draws only classes its own folder or a layer below styles", () => {
    const styled = owners();
    const wrong = new Set<string>();
    for (const [path, text] of Object.entries(sources)) {
      const user = folderOf(path);
      for (const m of text.matchAll(/(?<=["'`\s])(nv-[\w-]+)(?=["'`\s])/g)) {
        const where = styled.get(m[1]);
        if (where && ![...where].some((owner) => below(owner, user))) wrong.add(`${user} draws ${m[1]}, styled in ${[...where].join(", ")}`);
      }
    }
    expect([...wrong].sort()).toEqual([]);
  });

  it("every class has its look in one folder", () => {
    const twice = [...owners()].filter(([, where]) => where.size > 1).map(([cls, where]) => `${cls}: ${[...where].sort().join(", ")}`);
    expect(twice).toEqual([]);
  });

  it("keyframes have one name each, and a sheet animates with its own or the layers' below", () => {
    const defined = new Map<string, string[]>();
    const add = (name: string, folder: string) => defined.set(name, [...(defined.get(name) ?? []), folder]);
    for (const name of keyframesOf(utilityCss())) add(name, "frame");
    for (const [path, css] of Object.entries(sheets)) for (const name of keyframesOf(css)) add(name, folderOf(path));
    expect([...defined].filter(([, where]) => where.length > 1)).toEqual([]);
    const borrowed: string[] = [];
    for (const [path, css] of Object.entries(sheets))
      for (const name of animationsOf(css)) {
        const owner = defined.get(name)?.[0];
        if (!owner || !below(owner, folderOf(path))) borrowed.push(`${path}: ${name}`);
      }
    expect(borrowed).toEqual([]);
  });
});
