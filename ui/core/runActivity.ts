// The harness's log turned into short sentences a person can follow.
import { messageText as m } from "../frame/i18n";

const ESC = "\u001b";
const controls = new RegExp(
  [
    `${ESC}\\[[0-?]*[ -/]*[@-~]`,
    `${ESC}[()].`,
    `${ESC}[=>78]`,
    `\u009b[0-?]*[ -/]*[@-~]`,
    `\r`,
  ].join("|"),
  "g",
);

/** The line without terminal control sequences. */
export function cleanLogLine(line: string): string {
  return line.replace(controls, "");
}

/** The message of a cleaned line, without a leading "[hh:mm:ss]" time. */
export function logMessage(line: string): string {
  const cleaned = cleanLogLine(line);
  const m = /^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\][ \t]+(.*)$/s.exec(cleaned);
  return m ? m[1] : cleaned;
}

function lastPathPart(word: string): string {
  let w = word.trim();
  if (/^["'`]/.test(w)) w = w.slice(1);
  if (/["'`]$/.test(w)) w = w.slice(0, -1);
  const parts = w.split(/[/\\]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : w;
}

export function liveActivityLine(line: string): string | null {
  const msg = logMessage(line).replace(/^\[fase [0-9]+\]/i, "").trim();
  if (msg === "") return null;

  const tool = /^(Read|Write|Edit|MultiEdit|NotebookEdit):?[ \t]+(\S+)$/.exec(msg);
  if (tool && /[./\\]/.test(tool[2])) {
    const file = lastPathPart(tool[2]);
    if (tool[1] === "Read") return m("build.activity.read", { file });
    if (tool[1] === "Write") return m("build.activity.write", { file });
    return m("build.activity.edit", { file });
  }
  if (/^lendo o projeto \((Read|Glob|Grep)\)$/.test(msg)) return m("build.activity.readProject");
  const phase = /^\[[0-9]+\/[0-9]+\] Phase ([0-9]+):(.*)$/.exec(msg);
  if (phase) return m("build.activity.phase", { n: phase[1], title: phase[2].trim() });
  const task = /^task ([0-9]+) (em execucao|concluida)$/.exec(msg);
  if (task) return m(task[2] === "em execucao" ? "build.activity.taskStart" : "build.activity.taskDone", { n: task[1] });
  if (msg.startsWith("Gate 2 — rodando a suite")) return m("build.activity.testsRun");
  if (msg.startsWith("Gate 2 — suite verde")) return m("build.activity.testsPass");
  if (msg.startsWith("Gate 2 vermelho")) return m("build.activity.testsFail");
  const commit = /^Commit criado: \S+: \(phase-([0-9]+)\)/.exec(msg);
  if (commit) return m("build.activity.commit", { n: commit[1] });
  return null;
}

/** The activity list: lines with a sentence, consecutive repeats dropped. */
export function activityList(lines: readonly string[]): string[] {
  const out: string[] = [];
  for (const line of lines) {
    const a = liveActivityLine(line);
    if (a !== null && out[out.length - 1] !== a) out.push(a);
  }
  return out;
}
