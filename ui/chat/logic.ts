// The session log's pure rules: grouping of tool activity and answers built from question forms.
import { formatCost } from "../frame/formats";
import { isTestCommand } from "./risk";

type Ev = { type: string; [k: string]: unknown };

export type ActivityKind = "read" | "edit" | "tests" | "commands" | "tools";
export interface ActivityLine {
  kind: ActivityKind;
  count: number;
  indices: number[];
}
export interface ActivityGroup {
  start: number;
  indices: number[];
  lines: ActivityLine[];
}

const CLOSERS = new Set([
  "session.started",
  "message.text",
  "ask.user",
  "permission.request",
  "user.message",
  "session.autoEnd",
  "session.blocked",
  "session.result",
]);

function kindOf(ev: Ev, testCmd: string | null): ActivityKind {
  const tool = String((ev.type === "tool.use" ? ev.name : ev.tool) ?? "");
  if (tool === "Read" || tool === "Glob" || tool === "Grep") return "read";
  if (tool === "Write" || tool === "Edit" || tool === "MultiEdit" || tool === "NotebookEdit") return "edit";
  if (tool === "Bash") {
    const cmd = typeof ev.input_summary === "string" ? ev.input_summary : "";
    return isTestCommand(cmd, testCmd) ? "tests" : "commands";
  }
  return "tools";
}

/**
 * Runs of tool.use / permission.auto events, one line per kind in order of first appearance.
 * `from` skips the head of a long log; it must be a place `groupScanStart` gave.
 */
export function groupToolActivity(events: readonly Ev[], testCmd: string | null, from = 0): ActivityGroup[] {
  const groups: ActivityGroup[] = [];
  let cur: { group: ActivityGroup; uses: Map<ActivityKind, number>; autos: Map<ActivityKind, number> } | null = null;
  const close = () => {
    if (!cur) return;
    for (const line of cur.group.lines) line.count = cur.uses.get(line.kind) || cur.autos.get(line.kind) || 0;
    groups.push(cur.group);
    cur = null;
  };
  for (let i = from; i < events.length; i++) {
    const ev = events[i];
    if (!ev) continue;
    // A sub-agent's tools are the activity of the tool line that started it.
    if (isSubAgentUse(ev)) continue;
    if (ev.type === "tool.use" || ev.type === "permission.auto") {
      if (!cur) cur = { group: { start: i, indices: [], lines: [] }, uses: new Map(), autos: new Map() };
      const kind = kindOf(ev, testCmd);
      cur.group.indices.push(i);
      let line = cur.group.lines.find((l) => l.kind === kind);
      if (!line) {
        line = { kind, count: 0, indices: [] };
        cur.group.lines.push(line);
      }
      line.indices.push(i);
      const counter = ev.type === "tool.use" ? cur.uses : cur.autos;
      counter.set(kind, (counter.get(kind) ?? 0) + 1);
    } else if (CLOSERS.has(ev.type)) {
      close();
    }
  }
  close();
  return groups;
}

/** A tool use of a sub-agent, which belongs under the tool line (Task, Agent) that started it. */
export const isSubAgentUse = (ev: Ev) => ev.type === "tool.use" && typeof ev.parent_tool_use_id === "string" && ev.parent_tool_use_id !== "";

export interface ToolLinks {
  /** Tool uses the engine reported as failed, by id. */
  failed: ReadonlySet<string>;
  /** A sub-agent's tool uses under the id of the tool use that started it. */
  subAgent: ReadonlyMap<string, Ev[]>;
  /** Requests that got an answer, as the log says. */
  answered: ReadonlySet<unknown>;
}

const NO_LINKS: ToolLinks = { failed: new Set(), subAgent: new Map(), answered: new Set() };

/** What later events of the log say about its tool lines and cards. */
export function toolLinks(events: readonly Ev[]): ToolLinks {
  let out: { failed: Set<string>; subAgent: Map<string, Ev[]>; answered: Set<unknown> } | null = null;
  const links = () => (out ??= { failed: new Set(), subAgent: new Map(), answered: new Set() });
  for (const ev of events) {
    if (!ev) continue;
    if (ev.type === "tool.failed" && typeof ev.tool_use_id === "string") links().failed.add(ev.tool_use_id);
    else if (ev.type === "session.waiting" && ev.pending === false) links().answered.add(ev.request_id);
    else if (isSubAgentUse(ev)) {
      const parent = String(ev.parent_tool_use_id);
      const list = links().subAgent.get(parent);
      if (list) list.push(ev);
      else links().subAgent.set(parent, [ev]);
    }
  }
  return out ?? NO_LINKS;
}

/** How a permission card reads once it is no longer open. */
export function permissionOutcome(requestId: unknown, decision: string | undefined, answered: ReadonlySet<unknown>): string {
  if (decision === "allow" || decision === "allow_session" || decision === "deny") return `chat.perm.answered.${decision}`;
  // The turn ended before the user answered: the request was cancelled with it.
  return answered.has(requestId) ? "chat.perm.answered" : "chat.perm.cancelled";
}

// ---- question forms ---------------------------------------------------------------------

export interface AskOption {
  label: string;
  description?: string;
}
export interface AskQuestion {
  question: string;
  header?: string;
  multiSelect?: boolean;
  options?: AskOption[];
}
export interface QuestionForm {
  selected: string[];
  other: boolean;
  otherText: string;
  discuss: boolean;
  text: string;
  adjustText: Record<string, string>;
}
export interface AskAnswer {
  questionIndex: number;
  selected: string[];
  text?: string;
}

export const emptyForm = (): QuestionForm => ({ selected: [], other: false, otherText: "", discuss: false, text: "", adjustText: {} });

export const isAdjustOption = (label: string) => label.toLowerCase().includes("ajust");

export const PENDING_SIGNAL = "[SEM RESPOSTA] O usuário ainda não respondeu esta pergunta; ela faz parte das perguntas pendentes.";
export function discussSignal(pending: string[]): string {
  const qs = pending.map((q) => `"${q}"`).join("; ");
  return (
    "[CONVERSAR SOBRE ISSO] O usuário ainda não decidiu e quer conversar antes de responder. " +
    `Não presuma nem invente respostas para as perguntas pendentes: ${qs}. ` +
    "Responda às dúvidas do usuário no chat e encerre o turno aguardando a próxima mensagem dele. " +
    "Quando ele indicar que está pronto para responder, chame AskUserQuestion novamente apenas com as perguntas pendentes, mantendo as opções originais."
  );
}

const hasOptions = (q: AskQuestion) => Array.isArray(q.options) && q.options.length > 0;
const blank = (s: string | undefined) => !s || s.trim() === "";

function adjustsFilled(f: QuestionForm): boolean {
  return f.selected.filter(isAdjustOption).every((l) => !blank(f.adjustText[l]));
}

export function questionComplete(q: AskQuestion, f: QuestionForm): boolean {
  if (!hasOptions(q)) return !blank(f.text);
  if (f.other) return !blank(f.otherText) && (!q.multiSelect || adjustsFilled(f));
  return f.selected.length > 0 && adjustsFilled(f);
}

export function discussionMode(questions: AskQuestion[], forms: QuestionForm[], discussAllowed: boolean): boolean {
  return discussAllowed && questions.some((q, i) => hasOptions(q) && forms[i]?.discuss);
}

export function canSendAnswers(questions: AskQuestion[], forms: QuestionForm[], discussAllowed: boolean): boolean {
  const f = (i: number) => forms[i] ?? emptyForm();
  if (discussionMode(questions, forms, discussAllowed)) {
    return questions.every((q, i) => {
      if (!hasOptions(q)) return true;
      const form = f(i);
      if (form.discuss) return true;
      return (!form.other || !blank(form.otherText)) && adjustsFilled(form);
    });
  }
  return questions.every((q, i) => questionComplete(q, f(i)));
}

function plainAnswer(q: AskQuestion, f: QuestionForm, index: number): AskAnswer {
  if (!hasOptions(q)) return { questionIndex: index, selected: [], text: f.text.trim() };
  if (f.other && !q.multiSelect) return { questionIndex: index, selected: [f.otherText.trim()] };
  const selected: string[] = [];
  for (const o of q.options ?? []) {
    if (!f.selected.includes(o.label)) continue;
    selected.push(isAdjustOption(o.label) ? `${o.label}: ${(f.adjustText[o.label] ?? "").trim()}` : o.label);
  }
  if (f.other) selected.push(f.otherText.trim());
  return { questionIndex: index, selected };
}

/** The answers sent for one ask.user, in question order. */
export function buildAskAnswers(questions: AskQuestion[], forms: QuestionForm[], discussAllowed: boolean): AskAnswer[] {
  const f = (i: number) => forms[i] ?? emptyForm();
  if (!discussionMode(questions, forms, discussAllowed)) return questions.map((q, i) => plainAnswer(q, f(i), i));
  const pending = questions.filter((q, i) => (hasOptions(q) && f(i).discuss) || !questionComplete(q, f(i))).map((q) => q.question);
  const signal = discussSignal(pending);
  return questions.map((q, i) => {
    const form = f(i);
    if (hasOptions(q) && form.discuss) return { questionIndex: i, selected: [signal] };
    if (questionComplete(q, form)) return plainAnswer(q, form, i);
    return hasOptions(q) ? { questionIndex: i, selected: [PENDING_SIGNAL] } : { questionIndex: i, selected: [], text: PENDING_SIGNAL };
  });
}

/** The form after the user picks an option, "other" or "discuss". */
export function chooseInForm(q: AskQuestion, f: QuestionForm, pick: { option?: string; other?: true; discuss?: true }): QuestionForm {
  if (!q.multiSelect) {
    if (pick.option !== undefined) return { ...f, selected: [pick.option], other: false, discuss: false };
    if (pick.other) return { ...f, selected: [], other: true, discuss: false };
    return { ...f, selected: [], other: false, discuss: true };
  }
  if (pick.option !== undefined) {
    const on = f.selected.includes(pick.option);
    return { ...f, selected: on ? f.selected.filter((l) => l !== pick.option) : [...f.selected, pick.option], discuss: false };
  }
  if (pick.other) return { ...f, other: !f.other, discuss: false };
  return f.discuss ? { ...f, discuss: false } : { ...f, discuss: true, selected: [], other: false };
}

// ---- log lines ----------------------------------------------------------------------------

type MessageEntry = { state: string; text: string };

/** The log's events without the user's messages that were removed or given back. */
export function visibleEvents<E extends Ev>(
  events: readonly E[],
  messages: Record<string, MessageEntry | undefined>,
  notGranted: ReadonlySet<Ev> = NONE,
): readonly E[] {
  // Mostly nothing is hidden: the log itself is then the answer, without a copy of it.
  const hides = (m: MessageEntry | undefined) => m?.state === "removed" || m?.state === "returned";
  if (notGranted.size === 0 && !Object.values(messages).some(hides) && !events.includes(null as unknown as E) && !events.includes(undefined as unknown as E))
    return events;
  return events.filter((e) => {
    if (notGranted.has(e)) return false;
    if (!e || e.type !== "user.message") return !!e;
    const st = typeof e.messageId === "string" ? messages[e.messageId]?.state : undefined;
    return st !== "removed" && st !== "returned";
  });
}

const NONE: ReadonlySet<Ev> = new Set();

/**
 * The tool uses that did not happen: the engine announces a use before it asks for its
 * permission, so a use whose request is still open, or was refused, is not the engine's
 * work yet. A request is matched with the latest announced use of the same tool and input
 * in the run of tool activity before it. `decisions` holds this page's answers by request; a
 * request that closed with no answer (the turn ended first) did not let its use run either.
 */
export function toolUsesNotGranted(events: readonly Ev[], open: ReadonlySet<unknown>, decisions: Record<string, string>): ReadonlySet<Ev> {
  let out: Set<Ev> | null = null;
  let answered: Set<unknown> | null = null;
  for (let i = 0; i < events.length; i++) {
    const req = events[i];
    if (!req || req.type !== "permission.request") continue;
    const decision = decisions[String(req.request_id)];
    if (!open.has(req.request_id) && decision !== "deny") {
      if (decision !== undefined) continue;
      answered ??= new Set(events.filter((e) => e?.type === "session.waiting" && e.pending === false).map((e) => e.request_id));
      if (answered.has(req.request_id)) continue;
    }
    for (let j = i - 1; j >= 0; j--) {
      const e = events[j];
      if (!e) continue;
      if (e.type === "tool.use" && e.name === req.tool && e.input_summary === req.input_summary && !out?.has(e)) {
        (out ??= new Set()).add(e);
        break;
      }
      if (e.type !== "tool.use" && e.type !== "tool.failed" && e.type !== "permission.auto" && e.type !== "permission.request" && e.type !== "session.waiting") break;
    }
  }
  return out ?? NONE;
}

/** Where grouping may start so that the group holding index `i` is seen whole. */
export function groupScanStart(events: readonly Ev[], i: number): number {
  let j = Math.min(i, events.length);
  while (j > 0 && !CLOSERS.has(events[j - 1]?.type)) j--;
  return j;
}

/** The first line of a tool's input, cut to 117 characters and "…" when longer than 120. */
export function toolSummaryLine(summary: string): string {
  const line = summary.split("\n")[0] ?? "";
  const chars = Array.from(line);
  return chars.length > 120 ? chars.slice(0, 117).join("") + "…" : line;
}

/** Tokens of a session.result: input, output and both cache counts of its usage. */
export function usageTokens(usage: unknown): number {
  const o = (usage && typeof usage === "object" ? usage : {}) as Record<string, unknown>;
  const n = (k: string) => (typeof o[k] === "number" && Number.isFinite(o[k]) ? (o[k] as number) : 0);
  return n("input_tokens") + n("output_tokens") + n("cache_read_input_tokens") + n("cache_creation_input_tokens");
}

/** The cost of a session in the app's money format, or null when the engine gave none. */
export function usdText(v: unknown): string | null {
  return typeof v === "number" && Number.isFinite(v) ? formatCost(v) : null;
}

const FENCE = /^\s*```/;
const ADJUST_ITEM = /^\s*\d+[.)]\s+(.*)$/;

/** Whether a reply lists, outside code blocks, a numbered item that mentions an adjustment. */
export function offersAdjustments(text: string): boolean {
  let fenced = false;
  for (const line of text.split("\n")) {
    if (FENCE.test(line)) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    const m = ADJUST_ITEM.exec(line);
    if (m && m[1].trim() !== "" && m[1].toLowerCase().includes("ajust")) return true;
  }
  return false;
}

/**
 * The index of the reply under which adjustments may be asked for, or -1: the latest reply,
 * when no question or message of the user came after it and it offers adjustments.
 */
export function adjustmentTarget(events: readonly Ev[]): number {
  for (let i = events.length - 1; i >= 0; i--) {
    const t = events[i]?.type;
    if (t === "ask.user" || t === "user.message") return -1;
    if (t === "message.text") return offersAdjustments(String(events[i].text ?? "")) ? i : -1;
  }
  return -1;
}
