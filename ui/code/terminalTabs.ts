// The terminal panel's tab strip, free of React: shells, the terminals other views ask for
// (an engine's login or installation), and what happens when one ends.
import { messageText } from "../frame/i18n";

export interface TerminalRequest {
  id: number;
  cmd: string;
  title: string;
  engine?: string;
}

export interface TermTab {
  id: string;
  title: string;
  cmd?: string;
  login: boolean;
  engine?: string;
  exitCode?: number;
}

export interface Strip {
  tabs: TermTab[];
  activeId: string | null;
  focusKey: number;
  nextShell: number;
  defaultCreated: boolean;
}

export const emptyStrip = (): Strip => ({ tabs: [], activeId: null, focusKey: 0, nextShell: 2, defaultCreated: false });

export function shellTitle(n: number): string {
  const base = messageText("terminal.default");
  return n <= 1 ? base : `${base} ${n}`;
}

/** The first shell tab, put in front of any tabs there are; active only when none was. */
export function withDefaultShell(s: Strip): Strip {
  if (s.defaultCreated) return s;
  const tab: TermTab = { id: "shell-1", title: shellTitle(1), login: false };
  return { ...s, tabs: [tab, ...s.tabs], activeId: s.activeId ?? tab.id, defaultCreated: true };
}

export function withNewShell(s: Strip): Strip {
  const tab: TermTab = { id: `shell-${s.nextShell}`, title: shellTitle(s.nextShell), login: false };
  return { ...s, tabs: [...s.tabs, tab], activeId: tab.id, focusKey: s.focusKey + 1, nextShell: s.nextShell + 1 };
}

export function withSelected(s: Strip, id: string): Strip {
  if (!s.tabs.some((t) => t.id === id)) return s;
  return { ...s, activeId: id, focusKey: s.focusKey + 1 };
}

export function withClosed(s: Strip, id: string): Strip {
  const i = s.tabs.findIndex((t) => t.id === id);
  if (i < 0) return s;
  const tabs = s.tabs.filter((t) => t.id !== id);
  let activeId = s.activeId;
  if (activeId === id) activeId = (tabs[i] ?? tabs[tabs.length - 1])?.id ?? null;
  return { ...s, tabs, activeId };
}

/** A request of another view becomes a tab (or activates the engine's running login tab). */
export function withRequest(s: Strip, r: TerminalRequest): Strip {
  const id = `login-${r.id}`;
  if (s.tabs.some((t) => t.id === id)) return s;
  const tab: TermTab = { id, title: r.title, cmd: r.cmd, login: true };
  if (r.engine) tab.engine = r.engine;
  if (r.engine) {
    const i = s.tabs.findIndex((t) => t.login && t.engine === r.engine);
    if (i >= 0) {
      const same = s.tabs[i];
      if (same.exitCode === undefined) return { ...s, activeId: same.id, focusKey: s.focusKey + 1 };
      const tabs = s.tabs.slice();
      tabs[i] = tab;
      return { ...s, tabs, activeId: id, focusKey: s.focusKey + 1 };
    }
  }
  return { ...s, tabs: [...s.tabs, tab], activeId: id, focusKey: s.focusKey + 1 };
}

/** A tab's terminal ended: a failed engine login stays, marked; anything else closes. */
export function withExit(s: Strip, id: string, code: number): Strip {
  const tab = s.tabs.find((t) => t.id === id);
  if (!tab) return s;
  if (tab.engine && code !== 0) return { ...s, tabs: s.tabs.map((t) => (t.id === id ? { ...t, exitCode: code } : t)) };
  return withClosed(s, id);
}
