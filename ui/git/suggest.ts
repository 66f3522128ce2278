// "Sugerir com IA": the staged diff goes to an engine in a chat session of its own tab, and
// the engine's first answer becomes the commit message.
import { useSyncExternalStore } from "react";
import { invoke, errorText } from "../frame/api";
import { messageText as m } from "../frame/i18n";
import { getState } from "../frame/store";
import { coreRequest, registerCoreConsumer } from "../core/bridge";
import { sessionStartBlocker, startChat } from "../chat/sessionStart";
import type { DiffResult, GitStatus } from "./model";

export const DIFF_LIMIT = 20480;
const NO_MESSAGE = "o agente não devolveu uma mensagem de commit";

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

/** Why no suggestion can start now, or null. */
export function suggestionBlocker(): string | null {
  if (running) return m("git.commit.suggesting");
  const st = getState();
  const status = st.git.status as GitStatus | null;
  if (!status || status.staged.length === 0) return m("git.reason.nothingStaged");
  if (st.git.operation) return m("git.reason.busy");
  return sessionStartBlocker(st, "chat");
}

/** The first `limit` bytes of a text's UTF-8, never cutting a character. */
export function cutUtf8(text: string, limit: number): { text: string; cut: boolean } {
  const bytes = new TextEncoder().encode(text);
  if (bytes.length <= limit) return { text, cut: false };
  let end = limit;
  while (end > 0 && (bytes[end] & 0xc0) === 0x80) end--;
  return { text: new TextDecoder().decode(bytes.slice(0, end)), cut: true };
}

export function suggestionPrompt(diff: string): string {
  const { text, cut } = cutUtf8(diff, DIFF_LIMIT);
  const parts = [
    "Escreva a mensagem de commit para o diff staged abaixo. Siga o padrão de commits do projeto (ex.: `feat: descrição`). Responda só com a mensagem, sem comentários nem cercas de código, e não execute nenhuma ferramenta nem faça o commit.",
  ];
  if (cut) parts.push(`Aviso: o diff staged passou de ${DIFF_LIMIT} bytes e foi truncado; abaixo estão só os primeiros ${DIFF_LIMIT} bytes.`);
  parts.push("```diff\n" + text + "\n```");
  return parts.join("\n\n");
}

/** The engine's text without a fence around all of it. */
export function unfence(text: string): string {
  const t = text.trim();
  const fenced = /^```[^\n]*\n([\s\S]*?)\n?```$/.exec(t);
  return (fenced ? fenced[1] : t).trim();
}

type Ev = Record<string, unknown>;

export type Suggestion = { ok: true; message: string } | { ok: false; reason: string };

export async function suggestCommitMessage(root: string): Promise<Suggestion> {
  const refused = suggestionBlocker();
  if (refused) return { ok: false, reason: refused };
  setRunning(true);
  try {
    const status = getState().git.status as GitStatus;
    let diff = "";
    for (const e of status.staged) {
      const d = await invoke<DiffResult | null>("git_diff", { root, path: e.path, mode: "staged" });
      const patch = d?.patch ?? "";
      if (patch !== "") diff += patch.endsWith("\n") ? patch : patch + "\n";
    }
    const prompt = suggestionPrompt(diff);
    setRunning(false);
    const again = suggestionBlocker();
    if (again) return { ok: false, reason: again };
    setRunning(true);
    return await converse(prompt);
  } catch (err) {
    return { ok: false, reason: errorText(err) };
  } finally {
    setRunning(false);
  }
}

function converse(prompt: string): Promise<Suggestion> {
  return new Promise<Suggestion>((resolve) => {
    let id: string | null = null;
    const early: Ev[] = [];
    const texts: string[] = [];
    let done = false;
    const finish = (s: Suggestion) => {
      if (done) return;
      done = true;
      remove();
      const st = getState();
      const stillActive = st.tabs.items.some((t) => (t.session as { appSessionId?: string; active?: boolean } | undefined)?.appSessionId === id && (t.session as { active?: boolean }).active) || (st.session.appSessionId === id && st.session.active);
      if (id && stillActive) coreRequest({ type: "session.end", sessionId: id }).catch(() => {});
      resolve(s);
    };
    const handle = (ev: Ev) => {
      const sid = ev.sessionId;
      if (ev.type === "session.blocked" && (sid === undefined || sid === id)) return finish({ ok: false, reason: String(ev.reason ?? NO_MESSAGE) });
      if (sid !== id) return;
      if (ev.type === "message.text" && typeof ev.text === "string") texts.push(ev.text);
      else if (ev.type === "error" && ev.context === "session") finish({ ok: false, reason: String(ev.message ?? NO_MESSAGE) });
      else if (ev.type === "session.result") finish({ ok: false, reason: NO_MESSAGE });
      else if (ev.type === "session.turn") {
        const text = unfence(texts.join("\n"));
        finish(ev.is_error === true || text === "" ? { ok: false, reason: NO_MESSAGE } : { ok: true, message: text });
      }
    };
    const remove = registerCoreConsumer("session", (ev: Ev) => {
      if (id === null) early.push(ev);
      else handle(ev);
    });
    startChat(prompt).then(
      (ok) => {
        if (!ok) {
          const st = getState();
          return finish({ ok: false, reason: sessionStartBlocker(st, "chat") ?? st.core.errors.at(-1)?.message ?? NO_MESSAGE });
        }
        id = getState().session.appSessionId;
        for (const ev of early.splice(0)) handle(ev);
      },
      (err) => finish({ ok: false, reason: errorText(err) }),
    );
  });
}
