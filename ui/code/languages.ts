// The editor's catalogue of language modes, chosen by file name and loaded on first use,
// so a project that never opens a Rust file never downloads the Rust grammar.
import { HighlightStyle, LanguageDescription, LanguageSupport, StreamLanguage, syntaxHighlighting, type StreamParser } from "@codemirror/language";
import { tags as t } from "@lezer/highlight";

const legacy = (load: () => Promise<StreamParser<unknown>>) => async () => new LanguageSupport(StreamLanguage.define(await load()));

// Style sheets colour tag, class and label names and dereference operators as escapes,
// and atoms as strings.
async function cssSupport(): Promise<LanguageSupport> {
  const { css, cssLanguage } = await import("@codemirror/lang-css");
  const style = HighlightStyle.define(
    [
      { tag: [t.tagName, t.className, t.labelName, t.derefOperator], color: "#d7ba7d" },
      { tag: t.atom, color: "#ce9178" },
    ],
    { scope: cssLanguage },
  );
  return new LanguageSupport(cssLanguage, [css().support, syntaxHighlighting(style)]);
}

export const LANGUAGES: LanguageDescription[] = [
  LanguageDescription.of({ name: "TypeScript", extensions: ["ts", "mts", "cts"], load: async () => (await import("@codemirror/lang-javascript")).javascript({ typescript: true }) }),
  LanguageDescription.of({ name: "TSX", extensions: ["tsx"], load: async () => (await import("@codemirror/lang-javascript")).javascript({ typescript: true, jsx: true }) }),
  LanguageDescription.of({ name: "JavaScript", extensions: ["js", "mjs", "cjs"], load: async () => (await import("@codemirror/lang-javascript")).javascript() }),
  LanguageDescription.of({ name: "JSX", extensions: ["jsx"], load: async () => (await import("@codemirror/lang-javascript")).javascript({ jsx: true }) }),
  LanguageDescription.of({ name: "JSON", extensions: ["json", "map"], load: async () => (await import("@codemirror/lang-json")).json() }),
  LanguageDescription.of({ name: "Markdown", extensions: ["md", "markdown", "mkd"], load: async () => (await import("@codemirror/lang-markdown")).markdown() }),
  LanguageDescription.of({ name: "CSS", extensions: ["css"], load: cssSupport }),
  LanguageDescription.of({ name: "HTML", extensions: ["html", "htm", "xhtml"], load: async () => (await import("@codemirror/lang-html")).html() }),
  LanguageDescription.of({ name: "Rust", extensions: ["rs"], load: async () => (await import("@codemirror/lang-rust")).rust() }),
  LanguageDescription.of({ name: "Python", extensions: ["py", "pyw", "pyi"], filename: /^(BUCK|BUILD)$/, load: async () => (await import("@codemirror/lang-python")).python() }),
  LanguageDescription.of({
    name: "C++",
    extensions: ["c", "h", "cc", "cpp", "cxx", "hpp", "hh", "hxx", "ino"],
    load: async () => (await import("@codemirror/lang-cpp")).cpp(),
  }),
  LanguageDescription.of({ name: "Shell", extensions: ["sh", "bash", "zsh", "ksh"], filename: /^(PKGBUILD|\.bashrc|\.profile|\.zshrc)$/, load: legacy(async () => (await import("@codemirror/legacy-modes/mode/shell")).shell) }),
  LanguageDescription.of({ name: "TOML", extensions: ["toml"], load: legacy(async () => (await import("@codemirror/legacy-modes/mode/toml")).toml) }),
  LanguageDescription.of({ name: "YAML", extensions: ["yaml", "yml"], load: legacy(async () => (await import("@codemirror/legacy-modes/mode/yaml")).yaml) }),
  LanguageDescription.of({ name: "Go", extensions: ["go"], load: legacy(async () => (await import("@codemirror/legacy-modes/mode/go")).go) }),
  LanguageDescription.of({ name: "Ruby", extensions: ["rb"], filename: /^(Gemfile|Rakefile)$/, load: legacy(async () => (await import("@codemirror/legacy-modes/mode/ruby")).ruby) }),
  LanguageDescription.of({ name: "Lua", extensions: ["lua"], load: legacy(async () => (await import("@codemirror/legacy-modes/mode/lua")).lua) }),
  LanguageDescription.of({ name: "SQL", extensions: ["sql"], load: legacy(async () => (await import("@codemirror/legacy-modes/mode/sql")).standardSQL) }),
  LanguageDescription.of({ name: "Java", extensions: ["java"], load: legacy(async () => (await import("@codemirror/legacy-modes/mode/clike")).java) }),
  LanguageDescription.of({ name: "Kotlin", extensions: ["kt", "kts"], load: legacy(async () => (await import("@codemirror/legacy-modes/mode/clike")).kotlin) }),
  LanguageDescription.of({ name: "C#", extensions: ["cs"], load: legacy(async () => (await import("@codemirror/legacy-modes/mode/clike")).csharp) }),
  LanguageDescription.of({ name: "Swift", extensions: ["swift"], load: legacy(async () => (await import("@codemirror/legacy-modes/mode/swift")).swift) }),
  LanguageDescription.of({ name: "XML", extensions: ["xml", "svg", "xsd", "xsl", "plist"], load: legacy(async () => (await import("@codemirror/legacy-modes/mode/xml")).xml) }),
  LanguageDescription.of({ name: "Dockerfile", filename: /^(Dockerfile|Containerfile)(\..*)?$/, load: legacy(async () => (await import("@codemirror/legacy-modes/mode/dockerfile")).dockerFile) }),
  LanguageDescription.of({ name: "CMake", extensions: ["cmake"], filename: /^CMakeLists\.txt$/, load: legacy(async () => (await import("@codemirror/legacy-modes/mode/cmake")).cmake) }),
  LanguageDescription.of({ name: "Diff", extensions: ["diff", "patch"], load: legacy(async () => (await import("@codemirror/legacy-modes/mode/diff")).diff) }),
  LanguageDescription.of({ name: "Properties", extensions: ["ini", "properties", "conf", "cfg"], filename: /^\.(editorconfig|gitconfig)$/, load: legacy(async () => (await import("@codemirror/legacy-modes/mode/properties")).properties) }),
];

/** The language mode of a file by its name, or null for none. */
export function languageFor(path: string): LanguageDescription | null {
  const name = path.slice(path.lastIndexOf("/") + 1);
  return LanguageDescription.matchFilename(LANGUAGES, name);
}
