// The engines' place in the status bar: each engine with a dot and its state, or one
// button for the build's engine that opens the engines' settings.
import { messageText } from "../frame/i18n";
import { openSettings } from "../frame/navigation";
import { useAppState } from "../frame/store";
import { buildEngineOf } from "../core/engineChoice";
import { defaultItems, programOf, statusWord, unusableReason, type EngineItem } from "../core/engineItems";

type Dot = "success" | "warning" | "danger";

/** The colour of an engine's dot: ready, still unknown, or unusable. */
export function engineDot(it: EngineItem, checking: boolean): Dot {
  if (unusableReason(it) !== null) return checking && !it.installed ? "warning" : "danger";
  return it.auth === "conectado" ? "success" : "warning";
}

export function StatusEngines({ detailed }: { detailed?: boolean }) {
  const engines = useAppState((s) => s.engines);
  const items = (engines.items.length ? engines.items : defaultItems()) as EngineItem[];
  if (detailed) {
    return (
      <div className="nv-status-engines" aria-label={messageText("statusbar.engines")} role="group">
        {items.map((it) => (
          <span key={it.name} className="nv-status-item" title={messageText("statusbar.engineTitle", { engine: it.name, status: statusWord(it, engines.checking) })}>
            <span className={`nv-dot nv-dot-${engineDot(it, engines.checking)}`} data-engine-dot={it.name} aria-hidden="true" />
            <span className="font-mono" data-free-text="">
              {it.name}
            </span>
          </span>
        ))}
      </div>
    );
  }
  // the engine a build would take, the default or the installed one standing in for it
  const program = programOf(buildEngineOf().engine);
  const chosen = items.find((i) => i.name === program) ?? null;
  const reason = unusableReason(chosen);
  let text = messageText("statusbar.ai.checking");
  let title = messageText("statusbar.ai.title");
  let dot: Dot = "warning";
  if (!engines.checking && chosen) {
    if (reason === null) {
      text = messageText("statusbar.ai.ready");
      dot = "success";
    } else {
      text = messageText("statusbar.ai.problem");
      dot = "danger";
      title = messageText("statusbar.ai.titleReason", { engine: program, reason });
    }
  }
  return (
    <button type="button" className="nv-status-item nv-status-btn" title={title} onClick={() => openSettings("engines")}>
      <span className={`nv-dot nv-dot-${dot}`} aria-hidden="true" />
      {text}
    </button>
  );
}
