// Which engine a session uses and whether an engine can be used now, read from the
// store's "engines" slice alone, so that the sessions and the engine settings share it
// without importing each other.
import { getState, type State } from "../frame/store";
import { buildEngineChoice, defaultBuildEngineOf, type Engine } from "./runOptions";
import { SESSION_ENGINES, defaultItems, mayList, programOf, unusableReason, type EngineItem, type SessionEngine } from "./engineItems";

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

/**
 * The engine a build takes when the user did not pick one: the default build engine, or the
 * first installed one when the default is not installed (`missing` then names the default).
 */
export function buildEngineOf(st: State = getState()): { engine: Engine; missing: Engine | null } {
  const items = st.engines.items as EngineItem[];
  return buildEngineChoice(defaultBuildEngineOf(st.engines.defaultBuild.engine), (e) => {
    const it = items.find((i) => i && i.name === programOf(e));
    return it ? it.installed === true : null;
  });
}
