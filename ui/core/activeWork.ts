// The backend names the work that holds a window or a folder by its internals: the developer
// script with its run id, or the command word, then the folder it runs in ("developer.sh
// (run r-1) em /…/worktrees/…", "/chat em /home/ana/loja"). The user knows that work by
// what this page shows: the build's name and the conversation's title, in the project or
// in one of its separate copies.
import { messageText as m } from "../frame/i18n";
import { getState, type State } from "../frame/store";
import { conversationTitle } from "./history";

/** The run's name: the feature folder of ".spec/features/<slug>/...", else the file name. */
export function runNameOf(input: string): string {
  const path = input.replace(/\\/g, "/").replace(/^\.\//, "");
  const found = /(?:^|\/)\.spec\/features\/([^/]+)\//.exec(path);
  if (found) return found[1];
  const parts = path.split("/").filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : input;
}

const RUN_LABEL = /^developer\.sh \(run (.*)\) em (\/.*)$/;
const SESSION_LABEL = /^\/(\S+) em (\/.*)$/;
const COMMANDS: Record<string, string> = { init: "glossary.init", planning: "glossary.planning", "ai-context": "glossary.aiContext", chat: "glossary.chat" };

const folderName = (path: string) => path.replace(/\/+$/, "").split("/").pop() || path;

interface Place {
  /** the project's folder name */
  folder: string;
  /** the folder is one of the project's separate copies */
  copy: boolean;
}

/** Where a folder lies for the user: the project it belongs to, and whether it is a copy. */
function placeOf(path: string, st: State): Place {
  const entry = (st.executions.entries as Record<string, { mainProject?: unknown } | undefined>)[path];
  if (entry && typeof entry.mainProject === "string") return { folder: folderName(entry.mainProject), copy: true };
  const listed = (st.worktrees.items as { path?: unknown; project?: unknown }[]).find((w) => w && w.path === path);
  if (listed) return { folder: typeof listed.project === "string" ? folderName(listed.project) : folderName(path), copy: true };
  return { folder: folderName(path), copy: false };
}

type RunLike = { started?: { run?: unknown; options?: { doc?: unknown } } | null };

/** The document of the run with this id that the page knows, shown or stored. */
function runDocOf(run: string, st: State): string | null {
  const runs: RunLike[] = [st.run as RunLike, st.executions.mainRun as RunLike];
  for (const e of Object.values(st.executions.entries as Record<string, { run?: RunLike } | undefined>)) if (e?.run) runs.push(e.run);
  for (const r of runs) {
    if (r && r.started && r.started.run === run && typeof r.started.options?.doc === "string") return r.started.options.doc;
  }
  return null;
}

/** The titles of this page's conversations in progress with this command in this folder. */
function titlesOf(command: string, path: string, st: State): string[] {
  const out: string[] = [];
  for (const tab of st.tabs.items) {
    const s = (tab.id === st.tabs.activeId ? st.session : tab.session) as
      | { appSessionId?: unknown; project?: unknown; command?: unknown; active?: unknown; starting?: unknown; result?: unknown }
      | undefined;
    if (!s || typeof s.appSessionId !== "string" || s.project !== path || s.result) continue;
    if (!(s.active || s.starting) || (s.command ?? "chat") !== command) continue;
    const title = conversationTitle(s.appSessionId, st);
    if (title) out.push(title);
  }
  return out;
}

export interface ActiveWorkOf {
  kind: "run" | "session";
  /** the build's name or the conversation's title, when this page knows it */
  name: string | null;
  /** the command's label, for a conversation whose title is not known */
  what: string;
  folder: string;
  copy: boolean;
}

/**
 * What an active-work label stands for, as this page knows it, or null when the label is
 * not one of the backend's forms. `nth` tells apart two conversations of one command in
 * one folder.
 */
export function readActiveWork(label: string, nth = 0, st: State = getState()): ActiveWorkOf | null {
  const run = RUN_LABEL.exec(label);
  if (run) {
    const doc = runDocOf(run[1], st);
    return { kind: "run", name: doc ? runNameOf(doc) : null, what: "", ...placeOf(run[2], st) };
  }
  const session = SESSION_LABEL.exec(label);
  if (session) {
    const titles = titlesOf(session[1], session[2], st);
    const what = COMMANDS[session[1]] ? m(COMMANDS[session[1]]) : m("work.session.what");
    return { kind: "session", name: titles[Math.min(nth, titles.length - 1)] ?? null, what, ...placeOf(session[2], st) };
  }
  return null;
}

/** The work of an active-work label in the user's words, or null when the label is not one of the backend's forms. */
export function describeActiveWork(label: string, nth = 0, st: State = getState()): string | null {
  const w = readActiveWork(label, nth, st);
  if (!w) return null;
  const key = `work.${w.kind}${w.name ? "" : w.kind === "run" ? ".unnamed" : ".untitled"}${w.copy ? ".copy" : ""}`;
  return m(key, { name: w.name ?? "", title: w.name ?? "", what: w.what, folder: w.folder });
}
