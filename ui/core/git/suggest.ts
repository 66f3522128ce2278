// The commit-message suggestion of the git panel's commit box ("Sugerir com IA", staged
// changes) and of the review's save box ("Sugerir", every unsaved change): the diff goes to
// the conversation engine in a chat of its own, its first answer becomes the message, and
// that chat is ended once it answered.
import { useSyncExternalStore } from "react";
import { errorText, invoke } from "../../frame/api";
import { messageText as m } from "../../frame/i18n";
import { getState, setSlice, type State } from "../../frame/store";
import { addCoreError, coreRequest, registerCoreConsumer, type CoreEvent } from "../bridge";
import { sessionStartBlocker, startChat } from "../sessionStart";

export type SuggestScope = "unsaved" | "staged";
export type Suggestion = { ok: true; message: string } | { ok: false; reason: string };

export const SUGGEST_LIMIT = 20480;

/** The first `limit` bytes of the text's UTF-8, never cutting a character. */
export function cutUtf8(text: string, limit: number): { text: string; cut: boolean } {
  const bytes = new TextEncoder().encode(text);
  if (bytes.length <= limit) return { text, cut: false };
  let end = limit;
  // Step back over continuation bytes so the cut lands on a character's first byte.
  while (end > 0 && (bytes[end] & 0xc0) === 0x80) end--;
  return { text: new TextDecoder().decode(bytes.subarray(0, end)), cut: true };
}

/** The prompt that asks the engine for a commit message of the joined patches. */
export function suggestionPrompt(patches: readonly string[], scope: SuggestScope): string {
  const joined = patches.filter((p) => p !== "").map((p) => (p.endsWith("\n") ? p : `${p}\n`)).join("");
  const { text, cut } = cutUtf8(joined, SUGGEST_LIMIT);
  const parts = [m(scope === "staged" ? "git.suggest.prompt.staged" : "git.suggest.prompt")];
  if (cut) parts.push(m(scope === "staged" ? "git.suggest.cut.staged" : "git.suggest.cut", { bytes: SUGGEST_LIMIT }));
  parts.push("```diff\n" + text + (text.endsWith("\n") ? "" : "\n") + "```");
  return parts.join("\n\n");
}

/** The engine's answer as a message: the texts joined, a fence around all of it removed, trimmed. */
export function suggestionAnswer(texts: readonly string[]): string {
  let s = texts.join("\n").trim();
  const fenced = /^```[^\n]*\n([\s\S]*?)\n?```$/.exec(s);
  if (fenced) s = fenced[1];
  return s.trim();
}

let running = false;
const subscribers = new Set<() => void>();
function setRunning(v: boolean) {
  running = v;
  subscribers.forEach((fn) => fn());
}
export function useSuggesting(): boolean {
  return useSyncExternalStore(
    (fn) => {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    () => running,
  );
}

type StatusLists = { staged?: { path: string }[]; unstaged?: { path: string }[]; untracked?: string[] };
const statusOf = (st: State): StatusLists | null => st.git.status as StatusLists | null;

/** Why no suggestion can start now, or null; the reasons in the order the user meets them. */
export function suggestionBlocker(scope: SuggestScope, st: State = getState()): string | null {
  const status = statusOf(st);
  const staged = status?.staged?.length ?? 0;
  const none = scope === "staged" ? staged === 0 : staged + (status?.unstaged?.length ?? 0) + (status?.untracked?.length ?? 0) === 0;
  if (none) return m(scope === "staged" ? "git.reason.nothingStaged" : "git.suggest.nothing");
  if (st.git.operation) return m("git.reason.busy");
  // The suggestion always talks in the project itself, never in a separate copy.
  const blocker = sessionStartBlocker({ ...st, ui: { ...st.ui, sessionInWorktree: false } }, "chat");
  if (blocker) return blocker;
  if (running) return m("git.commit.suggesting");
  return null;
}

async function patchesOf(root: string, scope: SuggestScope): Promise<string[]> {
  const status = statusOf(getState());
  const wanted = (status?.staged ?? []).map((e) => ({ path: e.path, mode: "staged" }));
  if (scope === "unsaved") {
    for (const e of status?.unstaged ?? []) wanted.push({ path: e.path, mode: "unstaged" });
    for (const p of status?.untracked ?? []) wanted.push({ path: p, mode: "untracked" });
  }
  const out: string[] = [];
  for (const w of wanted) {
    const d = await invoke<{ patch?: unknown } | null>("git_diff", { root, path: w.path, mode: w.mode });
    if (d && typeof d.patch === "string" && d.patch !== "") out.push(d.patch);
  }
  return out;
}

/** Asks the conversation engine for a commit message of the changes of `scope`. */
export async function suggestCommitMessage(root: string, scope: SuggestScope): Promise<Suggestion> {
  const first = suggestionBlocker(scope);
  if (first) return { ok: false, reason: first };
  setRunning(true);
  let stop: (() => void) | null = null;
  let appSessionId: string | null = null;
  try {
    const prompt = suggestionPrompt(await patchesOf(root, scope), scope);
    setRunning(false);
    const again = suggestionBlocker(scope);
    if (again) return { ok: false, reason: again };
    setRunning(true);
    const texts: string[] = [];
    // Heard after the session step, so the session's own state is current.
    const answer = new Promise<Suggestion>((resolve) => {
      const fail = (reason: unknown) => resolve({ ok: false, reason: typeof reason === "string" ? reason : m("git.suggest.empty") });
      stop = registerCoreConsumer("worktreeNotices", (ev: CoreEvent) => {
        const mine = appSessionId !== null && ev.sessionId === appSessionId;
        if (ev.type === "message.text" && mine) texts.push(typeof ev.text === "string" ? ev.text : "");
        else if (ev.type === "session.turn" && mine) {
          const text = suggestionAnswer(texts);
          // A stopped turn's words are cut short: no suggestion.
          if (ev.is_error === true || ev.cancelled === true || text === "") fail(null);
          else resolve({ ok: true, message: text });
        } else if (ev.type === "session.result" && mine) fail(null);
        else if (ev.type === "session.blocked" && (mine || ev.sessionId === undefined || ev.sessionId === null)) fail(ev.reason);
        else if (ev.type === "error" && ev.context === "session" && (mine || ev.sessionId === undefined)) fail(ev.message);
      });
    });
    const errorsBefore = getState().core.errors.length;
    const inWorktree = getState().ui.sessionInWorktree;
    setSlice("ui", { sessionInWorktree: false });
    const before = getState().session.appSessionId;
    const started = startChat(prompt);
    // A start refused before it began leaves the active tab's own session in place: never end that one.
    const after = getState().session.appSessionId;
    appSessionId = after !== before ? after : null;
    setSlice("ui", { sessionInWorktree: inWorktree });
    if (!(await started)) {
      const errors = getState().core.errors;
      return { ok: false, reason: errors.length > errorsBefore ? errors[errors.length - 1].message : m("git.suggest.empty") };
    }
    return await answer;
  } catch (err) {
    return { ok: false, reason: errorText(err) };
  } finally {
    setRunning(false);
    (stop as (() => void) | null)?.();
    if (appSessionId !== null) await endIfActive(appSessionId);
  }
}

async function endIfActive(appSessionId: string): Promise<void> {
  const st = getState();
  const tab = st.tabs.items.find((t) => t.sessionId === appSessionId);
  const s = (st.session.appSessionId === appSessionId ? st.session : (tab?.session as typeof st.session | undefined)) ?? null;
  if (!s || s.result !== null || !(s.active || s.starting)) return;
  try {
    await coreRequest({ type: "session.end", sessionId: appSessionId, project: s.project });
  } catch (e) {
    addCoreError("session", errorText(e));
  }
}
