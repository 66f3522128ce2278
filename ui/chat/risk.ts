// How dangerous a tool request looks, so the permission card can say it in plain words.

export type Risk = "readonly" | "writes" | "network" | "unknown" | "deletes";
const ORDER: Risk[] = ["readonly", "writes", "network", "unknown", "deletes"];

export type PhraseKey =
  | "readFiles"
  | "history"
  | "install"
  | "tests"
  | "script"
  | "files"
  | "versions"
  | "network"
  | "delete"
  | "terminal"
  | "edit"
  | "tool";

export const PHRASE_RISK: Record<PhraseKey, Risk> = {
  readFiles: "readonly",
  history: "readonly",
  install: "writes",
  tests: "writes",
  script: "writes",
  files: "writes",
  versions: "writes",
  network: "network",
  delete: "deletes",
  terminal: "unknown",
  edit: "writes",
  tool: "unknown",
};

export interface RiskResult {
  phraseKey: PhraseKey;
  phraseParams: Record<string, string>;
  risk: Risk;
}

const rank = (k: PhraseKey) => ORDER.indexOf(PHRASE_RISK[k]);
const higher = (a: PhraseKey, b: PhraseKey) => (rank(b) > rank(a) ? b : a);

/** Splits a shell command line at ; newline | & && ||, keeping quoted text whole. */
export function splitShellSegments(line: string): string[] {
  const out: string[] = [];
  let cur = "";
  const n = line.length;
  for (let i = 0; i < n; i++) {
    const c = line[i];
    if (c === "'" || c === '"') {
      cur += c;
      i++;
      while (i < n && line[i] !== c) {
        if (c === '"' && line[i] === "\\" && i + 1 < n) {
          cur += line[i] + line[i + 1];
          i += 2;
          continue;
        }
        cur += line[i];
        i++;
      }
      if (i < n) cur += line[i];
      continue;
    }
    if (c === "\\") {
      cur += c + (i + 1 < n ? line[i + 1] : "");
      i++;
      continue;
    }
    if (c === "&" && (line[i - 1] === ">" || line[i + 1] === ">")) {
      cur += c;
      continue;
    }
    if (c === ";" || c === "\n" || c === "|" || c === "&") {
      if ((c === "|" || c === "&") && line[i + 1] === c) i++;
      out.push(cur);
      cur = "";
      continue;
    }
    cur += c;
  }
  out.push(cur);
  return out.map((s) => s.trim()).filter((s) => s !== "");
}

function words(segment: string): string[] {
  return segment
    .split(/\s+/)
    .filter((w) => w !== "")
    .map((w) => {
      let v = w;
      if (v.startsWith("'") || v.startsWith('"')) v = v.slice(1);
      if (v.endsWith("'") || v.endsWith('"')) v = v.slice(0, -1);
      return v;
    });
}

function byProgram(ws: string[]): PhraseKey {
  if (ws.length === 0) return "terminal";
  const prog = ws[0].slice(ws[0].lastIndexOf("/") + 1);
  const args = ws.slice(1);
  const has = (...a: string[]) => args.some((x) => a.includes(x));
  switch (prog) {
    case "find":
      if (has("-delete")) return "delete";
      if (has("-exec", "-execdir", "-ok", "-okdir")) return "terminal";
      return "readFiles";
    case "ls":
    case "cat":
    case "head":
    case "tail":
    case "wc":
    case "pwd":
    case "cd":
    case "which":
    case "echo":
    case "grep":
    case "rg":
      return "readFiles";
    case "git": {
      const sub = args[0];
      const rest = args.slice(1);
      if (sub === undefined) return "terminal";
      if (["status", "diff", "log", "show", "blame", "rev-parse", "ls-files"].includes(sub)) return "history";
      if (sub === "branch") return rest.length === 0 ? "history" : rest.includes("-D") ? "delete" : "terminal";
      if (sub === "reset") return rest.includes("--hard") ? "delete" : "terminal";
      if (sub === "clean") return "delete";
      if (sub === "push" && rest.some((a) => a === "-f" || a.startsWith("--force"))) return "delete";
      if (["push", "pull", "fetch", "clone"].includes(sub)) return "network";
      if (["add", "commit", "checkout", "switch", "merge", "rebase", "stash", "restore", "cherry-pick", "tag", "init", "mv"].includes(sub))
        return "versions";
      return "terminal";
    }
    case "npm":
    case "pnpm":
    case "yarn": {
      const sub = args[0];
      if (sub === "install" || sub === "i" || sub === "add" || sub === "ci") return "install";
      if (sub === "test") return "tests";
      if (sub === "run" && args.length > 1) return "script";
      return "terminal";
    }
    case "pip":
    case "pip3":
      return args[0] === "install" ? "install" : "terminal";
    case "composer":
      return args[0] === "install" || args[0] === "require" ? "install" : "terminal";
    case "cargo":
      if (args[0] === "add") return "install";
      if (args[0] === "test" || args[0] === "build") return "tests";
      return "terminal";
    case "go":
      return args[0] === "test" || args[0] === "build" ? "tests" : "terminal";
    case "pytest":
      return "tests";
    case "php":
      return args[0] === "artisan" && args[1] === "test" ? "tests" : "terminal";
    case "sed":
      return args.some((a) => a.startsWith("-i") || a.startsWith("--in-place")) ? "files" : "terminal";
    case "mkdir":
    case "touch":
    case "cp":
    case "mv":
    case "chmod":
    case "tee":
      return "files";
    case "curl":
    case "wget":
    case "ssh":
    case "scp":
    case "npx":
      return "network";
    case "rm":
    case "rmdir":
    case "truncate":
    case "shred":
    case "dd":
      return "delete";
    default:
      return "terminal";
  }
}

function writesFile(segment: string): boolean {
  const s = segment
    .replace(/'[^']*'|"(?:\\.|[^"\\])*"/g, "")
    .replace(/\d*>&\d+/g, "")
    .replace(/[\d&]?>>?\s*\/dev\/null/g, "");
  return s.includes(">");
}

// The outermost $(…) and `…` bodies of a segment; nested ones are reached one level deeper.
function substitutionBodies(segment: string): string[] {
  const bodies: string[] = [];
  for (let i = 0; i < segment.length; i++) {
    if (segment[i] === "$" && segment[i + 1] === "(") {
      let depth = 1;
      let j = i + 2;
      for (; j < segment.length && depth > 0; j++) {
        if (segment[j] === "(") depth++;
        else if (segment[j] === ")") depth--;
      }
      bodies.push(segment.slice(i + 2, depth === 0 ? j - 1 : j));
      i = j - 1;
    } else if (segment[i] === "`") {
      const end = segment.indexOf("`", i + 1);
      bodies.push(segment.slice(i + 1, end < 0 ? segment.length : end));
      i = end < 0 ? segment.length : end;
    }
  }
  return bodies;
}

function isTestSegment(segment: string, tests: string[]): boolean {
  return tests.some((t) => segment === t || segment.startsWith(t + " "));
}

function classifySegment(segment: string, tests: string[], depth: number): PhraseKey {
  let result: PhraseKey;
  if (segment.includes("$(") || segment.includes("`")) {
    result = "terminal";
    if (depth < 4) {
      const bodies = substitutionBodies(segment);
      for (const body of bodies) {
        for (const inner of splitShellSegments(body)) result = higher(result, classifySegment(inner, tests, depth + 1));
      }
    }
  } else {
    result = byProgram(words(segment));
    if (result === "terminal" && isTestSegment(segment, tests)) result = "tests";
  }
  if (writesFile(segment) && rank(result) < rank("files")) result = "files";
  return result;
}

/** The phrase and risk of a permission request for `tool` with its input summary. */
export function classifyPermissionRisk(tool: string, inputSummary: string, testCmd: string | null): RiskResult {
  const make = (phraseKey: PhraseKey, phraseParams: Record<string, string> = {}): RiskResult => ({
    phraseKey,
    phraseParams,
    risk: PHRASE_RISK[phraseKey],
  });
  switch (tool) {
    case "Read":
    case "Glob":
    case "Grep":
      return make("readFiles");
    case "Write":
    case "Edit":
    case "MultiEdit":
    case "NotebookEdit":
      return make("edit", { path: inputSummary.trim() });
    case "WebFetch":
    case "WebSearch":
      return make("network");
    case "Bash":
      break;
    default:
      return make("tool", { tool });
  }
  const tests = testCmd && testCmd.trim() !== "" ? splitShellSegments(testCmd) : [];
  const segments = splitShellSegments(inputSummary);
  let result: PhraseKey | null = null;
  for (const seg of segments) {
    const k = classifySegment(seg, tests, 0);
    result = result === null ? k : higher(result, k);
  }
  if (result === null) result = "terminal";
  if (Array.from(inputSummary).length >= 200 && rank(result) < rank("terminal")) result = "terminal";
  return make(result);
}

/** Whether a Bash command line is (or starts) one of the project's test commands. */
export function isTestCommand(command: string, testCmd: string | null): boolean {
  const tests = testCmd && testCmd.trim() !== "" ? splitShellSegments(testCmd) : [];
  if (tests.length === 0) return false;
  return splitShellSegments(command).some((s) => isTestSegment(s, tests));
}

/** The catalogue key of a tool's name in plain words, or null for a tool without one. */
export function toolLabelKey(tool: string): string | null {
  return TOOL_LABELS.has(tool) ? `chat.tool.${tool}` : null;
}
const TOOL_LABELS = new Set(["Read", "Glob", "Grep", "Write", "Edit", "MultiEdit", "NotebookEdit", "Bash", "WebFetch", "WebSearch", "TodoWrite", "Task", "ExitPlanMode"]);

/**
 * Whether a file tool's request names a path outside the project: claude's summary of such
 * a request is the file's absolute path. Relative paths are the project's own.
 */
export function editsOutside(tool: string, inputSummary: string, project: string | null): boolean {
  if (!project || !["Write", "Edit", "MultiEdit", "NotebookEdit"].includes(tool)) return false;
  const path = inputSummary.trim();
  if (!path.startsWith("/")) return false;
  const root = project.replace(/\/+$/, "");
  const parts: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") parts.pop();
    else parts.push(part);
  }
  const clean = "/" + parts.join("/");
  return clean !== root && !clean.startsWith(root + "/");
}
