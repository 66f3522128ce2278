import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { utilityCss } from "./frame/utilities";

const here = dirname(fileURLToPath(import.meta.url));

// The utility-class sheet is generated from the design tokens, never written by hand.
function utilities(): Plugin {
  const id = "virtual:norvane-utilities.css";
  return {
    name: "norvane-utilities",
    resolveId: (source) => (source === id ? "\0" + id : null),
    load: (source) => (source === "\0" + id ? utilityCss() : null),
  };
}

// The catalogues of the later views (messages.later.ts) come with their code, after the
// first view (frame/i18n.ts). The first script must then name none of their keys, whole or by
// a prefix it completes, or it would show a bare key until they arrive. A prefix that
// also begins keys of the first script's own catalogues (or a slot's name, "settings.")
// is taken to mean those.
function firstScriptTexts(): Plugin {
  const keysOf = (ids: string[]) => ids.flatMap((id) => [...readFileSync(id, "utf8").matchAll(/^\s*"([^"]+)":/gm)].map((m) => m[1]));
  return {
    name: "norvane-first-script-texts",
    apply: "build",
    generateBundle(_options, bundle) {
      const chunks = Object.values(bundle).flatMap((c) => (c.type === "chunk" ? [c] : []));
      const entry = chunks.find((c) => c.isEntry);
      if (!entry) return;
      const catalogues = (ids: string[]) => ids.filter((id) => /\/messages(\.later)?\.ts$/.test(id));
      const own = keysOf(catalogues(Object.keys(entry.modules)));
      const later = keysOf(catalogues(chunks.filter((c) => c !== entry).flatMap((c) => Object.keys(c.modules))).filter((id) => !(id in entry.modules)));
      const code = entry.code;
      const heads = [...code.matchAll(/[`"']([A-Za-z][\w-]*(?:\.[\w?-]+)*\.)(?:\$\{|[`"']\s*\+)/g)]
        .map((m) => m[1])
        .filter((h) => !own.some((k) => k.startsWith(h)));
      const used = later.filter((k) => ['"', "'", "`"].some((q) => code.includes(q + k + q)) || heads.some((h) => k.startsWith(h)));
      if (used.length > 0) {
        this.error(`o primeiro script mostra textos de catálogos que só chegam depois dele: ${used.slice(0, 12).join(", ")}`);
      }
    },
  };
}

// Geist comes from npm as whole fonts; the page ships only the Latin subset of the five
// faces it uses, cut once and kept in a cache beside node_modules.
const faces = [
  "geist-sans/Geist-Regular",
  "geist-sans/Geist-Medium",
  "geist-sans/Geist-SemiBold",
  "geist-mono/GeistMono-Regular",
  "geist-mono/GeistMono-Medium",
];
const latin =
  "U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+2000-206F,U+2074,U+20AC,U+2122," +
  "U+2190-2199,U+2212,U+2215,U+2318,U+2713,U+2715,U+25CF,U+FEFF,U+FFFD";

function geistSubset(): Plugin {
  const cache = join(here, "node_modules/.cache/norvane-fonts");
  return {
    name: "norvane-geist-subset",
    apply: "build",
    config() {
      mkdirSync(cache, { recursive: true });
      for (const face of faces) {
        const src = join(here, "node_modules/geist/dist/fonts", face + ".ttf");
        const out = join(cache, face.split("/")[1] + ".woff2");
        if (existsSync(out) && statSync(out).mtimeMs >= statSync(src).mtimeMs) continue;
        try {
          execFileSync(
            "/usr/bin/python3",
            ["-m", "fontTools.subset", src, `--unicodes=${latin}`, "--flavor=woff2", "--layout-features=*",
              `--output-file=${out}`],
            { stdio: ["ignore", "ignore", "pipe"] },
          );
        } catch (err) {
          throw new Error(`não foi possível recortar a fonte ${face} (python3-fonttools e python3-brotli instalados?): ${err}`);
        }
      }
      return { resolve: { alias: { "@geist-subset": cache } } };
    },
  };
}

const testExclude = ["node_modules/**", "dist/**", "pagetests/**"];
// Test files that touch no DOM run in plain Node.js: building a jsdom for every file was
// most of what the unit tests cost on a small machine, where they run beside the C++ and
// window tests. Every other file, a new or a moved one too, runs in jsdom; a file listed
// here that comes to need the DOM fails with "document is not defined" and leaves the list.
const nodeTests = [
  "build/targets.test.ts",
  "chat/intents.test.ts",
  "chat/logic.test.ts",
  "chat/recents.test.ts",
  "chat/risk.test.ts",
  "code/search.test.ts",
  "code/terminalTabs.test.ts",
  "core/editorTabs.test.ts",
  "core/engineItems.test.ts",
  "core/firstUser.test.ts",
  "core/git/model.test.ts",
  "core/historyRows.test.ts",
  "core/notificationCenter.test.ts",
  "core/projectHome.test.ts",
  "core/runOptions.test.ts",
  "core/trelloNewCard.test.ts",
  "core/trelloState.test.ts",
  "frame/formats.test.ts",
  "frame/layers.test.ts",
  "frame/layout.test.ts",
  "frame/shortcuts.test.ts",
  "frame/utilities.test.ts",
  "metrics/compute.test.ts",
  "metrics/settings.test.ts",
  "notifications/notifier.test.ts",
  "trello/automation.test.ts",
];

export default defineConfig({
  plugins: [react(), utilities(), geistSubset(), firstScriptTexts()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Inline nothing: every script must be a file of its own so that its hash can be
    // listed in the content-security policy, and fonts stay files of the embedded table.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
    target: "safari16",
  },
  test: {
    exclude: testExclude,
    root: resolve(here),
    setupFiles: ["frame/testSetup.ts"],
    // Rendering the whole application on every screen takes seconds on a busy machine;
    // the cap is only there to stop a hung test, not to measure one.
    testTimeout: 30000,
    projects: [
      { extends: true, test: { name: "dom", environment: "jsdom", include: ["**/*.test.ts", "**/*.test.tsx"], exclude: nodeTests } },
      { extends: true, test: { name: "node", environment: "node", include: nodeTests } },
    ],
  },
});
