// The intent cards a free tab opens with: what each kind of conversation is for and what
// it leaves behind; the description card points at the next base document.
import { m } from "../frame/i18n";
import { setSlice, useAppState, type State } from "../frame/store";
import { openHome } from "../frame/navigation";
import { baseStepsOf, nextBaseStep, type BaseStep } from "../core/projectHome";
import { sessionStartBlocker } from "./session";
import { INTENTS, INTENT_RESULTS, type Intent } from "./intents";
import { intentLabel } from "./labels";
import "./intents.css";

/** Why a session of `command` cannot start now, or null. */
export function startBlocker(state: State, command: Intent): string | null {
  return sessionStartBlocker(state, command);
}

export function chooseIntent(intent: Intent): void {
  setSlice("ui", { commandScreen: intent, modeFocus: intent });
  if (intent === "init") openHome("list");
}

function InitExtra() {
  const steps = useAppState((s) => s.project.initSteps) as BaseStep[] | null;
  const next = nextBaseStep(steps);
  const recommended = baseStepsOf(steps).some((s) => s.status === "ausente");
  return (
    <div className="nv-intent-extra">
      <span>{next ? m("chat.start.nextStep", { title: m(`home.base.${next.id}`) }) : m("chat.start.baseComplete")}</span>
      {recommended && <span className="nv-intent-badge">{m("chat.start.recommended")}</span>}
    </div>
  );
}

export function IntentCards() {
  // One text of all the reasons, so the cards re-draw only when one of them changes.
  const joined = useAppState((s) => INTENTS.map((i) => startBlocker(s, i) ?? "").join("\u0000"));
  const reasons = joined.split("\u0000");
  return (
    <section className="nv-intents" aria-label={m("chat.start.question")}>
      <h3 className="nv-intents-title">{m("chat.start.question")}</h3>
      <div className="nv-intents-grid">
        {INTENTS.map((intent, i) => {
          const reason = reasons[i] || null;
          return (
            <button
              key={intent}
              type="button"
              className="nv-intent-card"
              aria-disabled={reason ? true : undefined}
              title={reason ?? undefined}
              onClick={() => !reason && chooseIntent(intent)}
            >
              <span className="nv-intent-label">{intentLabel(intent)}</span>
              <span className="nv-intent-summary">{m(`chat.start.summary.${intent}`)}</span>
              <span className="nv-intent-results">
                <span className="nv-intent-results-label">{m("chat.start.results")}</span>
                {INTENT_RESULTS[intent].map((k) => (
                  <span key={k} className="nv-intent-chip">
                    {m(k)}
                  </span>
                ))}
              </span>
              {intent === "init" && <InitExtra />}
              {reason && (
                <span className="nv-intent-reason" data-free-text>
                  {reason}
                </span>
              )}
            </button>
          );
        })}
      </div>
    </section>
  );
}
