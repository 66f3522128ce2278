// Which engine a session uses and whether an engine can be used now, read from the
// store's "engines" slice alone, so that the sessions and the engine settings share it
// without importing each other.
import { getState, type State } from "../frame/store";
import { SESSION_ENGINES, defaultItems, mayList, programOf, unusableReason, type EngineItem, type SessionEngine } from "./logic";

export const engineItems = (st: State = getState()) => (st.engines.items.length ? st.engines.items : defaultItems()) as EngineItem[];
export const itemOf = (engine: string, st: State = getState()) => engineItems(st).find((i) => i.name === programOf(engine)) ?? null;

/** Why an engine cannot be used now, or null. */
export function engineUnusableReason(engine: string, st: State = getState()): string | null {
  return unusableReason(itemOf(engine, st));
}

export function sessionEngineChoice(st: State = getState()): SessionEngine {
  const chosen = st.ui.sessionEngine as SessionEngine | null;
  if (chosen && SESSION_ENGINES.includes(chosen) && engineUnusableReason(chosen, st) === null) return chosen;
  return SESSION_ENGINES.find((e) => engineUnusableReason(e, st) === null) ?? "claude";
}

export function mayListModels(engine: string, st: State = getState()): boolean {
  return mayList(itemOf(engine, st));
}
