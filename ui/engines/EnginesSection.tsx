// The settings section of the engines: what was found, whether it is ready, and the
// default model of each.
import { useEffect } from "react";
import { m } from "../frame/i18n";
import { useAppState } from "../frame/store";
import "./engines.css";
import "../chat/chat.css";
import { ChoiceMenu } from "../chat/ChoiceMenu";
import { checkEngines, defaultItems, saveDefaultModel, useEngineModels, type EngineItem, type SessionEngine } from "./engines";

const ENGINE_OF: Record<string, SessionEngine> = { claude: "claude", codex: "codex", agent: "cursor" };
const LABEL: Record<string, string> = { claude: "Claude Code (claude)", codex: "Codex (codex)", agent: "Cursor Agent (agent)" };

function simpleStatus(it: EngineItem, checking: boolean): [string, boolean] {
  if (!it.installed) return [checking ? m("engines.checking") : m("engines.notInstalled"), false];
  if (it.auth === "conectado") return [m("engines.ready"), true];
  if (it.auth === "desconectado") return [m("engines.needsLogin"), false];
  return [checking ? m("engines.checking") : m("engines.unverified"), false];
}

function DefaultModel({ engine }: { engine: SessionEngine }) {
  const slot = useAppState((s) => s.models[engine]);
  useEffect(() => useEngineModels(engine), [engine]);
  const models = (slot.status === "ok" ? slot.models : []) as { id: string; label?: string }[];
  const value = slot.defaultModel ?? "";
  const options = value && !models.some((x) => x.id === value) ? [{ id: value, label: value }, ...models] : models;
  return (
    <label className="nv-eng-row">
      <span className="nv-eng-key">{m("engines.defaultModel")}</span>
      <ChoiceMenu
        label={m("engines.defaultModel")}
        value={value}
        choices={[{ value: "", label: m("chat.model.default") }, ...options.map((o) => ({ value: o.id, label: o.label ?? o.id }))]}
        onChoose={(v) => void saveDefaultModel(engine, v || null)}
      />
      {slot.saveError && (
        <span className="nv-chat-warn" data-free-text>
          {slot.saveError}
        </span>
      )}
    </label>
  );
}

export function EnginesSection() {
  const engines = useAppState((s) => s.engines);
  const items = (engines.items.length ? engines.items : defaultItems()) as EngineItem[];
  return (
    <div className="nv-eng">
      <div className="nv-eng-head">
        <h2>{m("engines.title")}</h2>
        <button className="nv-btn" disabled={engines.checking} onClick={() => void checkEngines()}>
          {engines.checking ? m("engines.checking") : m("engines.check")}
        </button>
      </div>
      <p className="nv-chat-hint">{m("engines.intro")}</p>
      <h3>{m("engines.detection")}</h3>
      {engines.error && (
        <div className="nv-chat-warn" data-free-text>
          {engines.error}
        </div>
      )}
      {items.map((it) => {
        const [status, ok] = simpleStatus(it, engines.checking);
        return (
          <section key={it.name} className="nv-chat-card" aria-label={m("engines.card", { name: it.name })}>
            <div className="nv-eng-row">
              <strong data-free-text>{LABEL[it.name] ?? it.name}</strong>
              <span className={`nv-chat-badge${ok ? " is-readonly" : ""}`}>{status}</span>
            </div>
            {it.installed && it.name === "claude" && (
              <div className="nv-eng-row">
                <span className="nv-eng-key">{m("engines.version")}</span>
                <span data-free-text>{it.version ?? m("engines.versionUnknown")}</span>
              </div>
            )}
            {!it.installed && (
              <div className="nv-eng-row">
                <span className="nv-eng-key">{m("engines.installCmd")}</span>
                <code className="nv-chat-pre" data-free-text>
                  {it.installCmd}
                </code>
              </div>
            )}
            <div className="nv-eng-row">
              <span className="nv-eng-key">{m("engines.path")}</span>
              <span className="font-mono" data-free-text>
                {it.path ?? m("engines.pathMissing")}
              </span>
            </div>
            {ENGINE_OF[it.name] && <DefaultModel engine={ENGINE_OF[it.name]} />}
          </section>
        );
      })}
    </div>
  );
}
