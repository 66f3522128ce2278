// The page's side of the Trello automation: a board's rules (stored per board), the
// warnings of failed automatic moves with their retry, and the permission the automation
// lacks. The notification centre's items for the same events are added by ui/notifications.
import { invoke } from "../frame/api";
import { messageText as m } from "../frame/i18n";
import { getState, setSlice } from "../frame/store";
import { errorCodeOf, rejectionMessage } from "../core/trelloErrors";
import { boardOf, currentProject, prefObject, readPref } from "../core/trelloState";

export const COMMANDS = ["init", "planning", "ai-context", "chat", "run"] as const;
export const MOMENTS = ["started", "succeeded", "failed"] as const;
export type RuleCommand = (typeof COMMANDS)[number];
export type RuleMoment = (typeof MOMENTS)[number];
export interface Rule {
  command: RuleCommand;
  moment: RuleMoment;
  listId: string;
}
export interface Warning {
  project: string;
  listId: string;
  listName: string | null;
  error: string;
}
export interface Flow {
  boardId: string | null;
  rules: Rule[];
  loading: boolean;
  error: string | null;
}

export const flowOf = (): Flow => getState().trelloAutomation.flow as Flow;
export const warningsOf = (): Warning[] => getState().trelloAutomation.warnings as Warning[];

export function isValidRule(r: unknown): r is Rule {
  const o = r as Record<string, unknown> | null;
  return (
    !!o &&
    typeof o === "object" &&
    (COMMANDS as readonly unknown[]).includes(o.command) &&
    (MOMENTS as readonly unknown[]).includes(o.moment) &&
    typeof o.listId === "string" &&
    o.listId !== ""
  );
}

/** A stored rules value: the valid rules in stored order, the first of each pair, three keys each. */
export function rulesOf(stored: unknown): Rule[] {
  const rules = prefObject(stored)?.rules;
  if (!Array.isArray(rules)) return [];
  const seen = new Set<string>();
  const out: Rule[] = [];
  for (const r of rules) {
    if (!isValidRule(r)) continue;
    const pair = `${r.command}|${r.moment}`;
    if (seen.has(pair)) continue;
    seen.add(pair);
    out.push({ command: r.command, moment: r.moment, listId: r.listId });
  }
  return out;
}

const flowKey = (boardId: string) => `trello.flow:${boardId}`;

async function readRules(boardId: string): Promise<Rule[] | null> {
  try {
    return rulesOf(await (invoke("prefs_get", { key: flowKey(boardId) }) as Promise<unknown>));
  } catch {
    return null;
  }
}

export async function loadFlow(boardId: string): Promise<void> {
  setSlice("trelloAutomation", { flow: { boardId, rules: [], loading: true, error: null } });
  const rules = (await readRules(boardId)) ?? [];
  if (flowOf().boardId === boardId) setSlice("trelloAutomation", { flow: { boardId, rules, loading: false, error: null } });
}

async function writeRules(boardId: string, rules: Rule[]): Promise<boolean> {
  try {
    await invoke("prefs_set", { key: flowKey(boardId), value: { rules } });
  } catch {
    setSlice("trelloAutomation", (a) => ({ flow: { ...(a.flow as Flow), error: m("trello.rules.saveFailed") } }));
    return false;
  }
  setSlice("trelloAutomation", { flow: { boardId, rules, loading: false, error: null } });
  return true;
}

export async function addRule(boardId: string, rule: Rule): Promise<boolean> {
  if (!isValidRule(rule)) return false;
  const flow = flowOf();
  const rules = (await readRules(boardId)) ?? (flow.boardId === boardId ? flow.rules : []);
  if (rules.some((r) => r.command === rule.command && r.moment === rule.moment)) {
    setSlice("trelloAutomation", (a) => ({ flow: { ...(a.flow as Flow), boardId, rules, loading: false } }));
    return false;
  }
  return writeRules(boardId, [...rules, { command: rule.command, moment: rule.moment, listId: rule.listId }]);
}

export async function removeRule(boardId: string, command: string, moment: string): Promise<boolean> {
  const flow = flowOf();
  const rules = (await readRules(boardId)) ?? (flow.boardId === boardId ? flow.rules : []);
  return writeRules(boardId, rules.filter((r) => !(r.command === command && r.moment === moment)));
}

// ------------------------------------------------------------------------------- events

/** The name of a list an automation event names: its own, the loaded board's, or a fallback. */
export function eventListName(listName: unknown, listId: unknown): string {
  if (typeof listName === "string") return listName;
  const list = boardOf()?.lists.find((l) => l.id === listId);
  return list ? list.name : m("center.trello.configuredList");
}

/** An automation event changes the warnings and the permission notice of the window's project. */
export function applyAutomationEvent(payload: unknown): void {
  const e = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
  const project = currentProject();
  if (project === null || e.project !== project) return;
  const listId = typeof e.listId === "string" ? e.listId : "";
  if (e.kind === "moved") {
    setSlice("trelloAutomation", (a) => ({ warnings: (a.warnings as Warning[]).filter((w) => w.project !== project), writePermissionRequired: false }));
  } else if (e.kind === "move_failed") {
    const warning: Warning = { project, listId, listName: typeof e.listName === "string" ? e.listName : null, error: typeof e.error === "string" ? e.error : "other" };
    setSlice("trelloAutomation", (a) => ({
      warnings: [...(a.warnings as Warning[]).filter((w) => !(w.project === project && w.listId === listId)), warning],
    }));
  } else if (e.kind === "write_permission_required") {
    setSlice("trelloAutomation", (a) => ({
      warnings: (a.warnings as Warning[]).filter((w) => !(w.project === project && w.listId === listId)),
      writePermissionRequired: true,
    }));
  }
}

export async function retryAutomationMove(warning: Warning): Promise<boolean> {
  try {
    await invoke("trello_move_active_card", { project: warning.project, listId: warning.listId });
  } catch (err) {
    const code = errorCodeOf(rejectionMessage(err));
    const same = (w: Warning) => w.project === warning.project && w.listId === warning.listId;
    if (code === "write_permission_required") {
      setSlice("trelloAutomation", (a) => ({ warnings: (a.warnings as Warning[]).filter((w) => !same(w)), writePermissionRequired: true }));
    } else {
      setSlice("trelloAutomation", (a) => ({ warnings: (a.warnings as Warning[]).map((w) => (same(w) ? { ...w, error: code } : w)) }));
    }
    return false;
  }
  setSlice("trelloAutomation", (a) => ({ warnings: (a.warnings as Warning[]).filter((w) => w.project !== warning.project) }));
  return true;
}

export function dismissAutomationWarning(listId: string): void {
  const project = currentProject();
  setSlice("trelloAutomation", (a) => ({
    warnings: (a.warnings as Warning[]).filter((w) => !(w.listId === listId && (project === null || w.project === project))),
  }));
}
