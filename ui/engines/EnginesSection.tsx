// The settings section of the engines: the default build engine, and for each engine
// its state, installation, login, default model, program path and API key.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { m } from "../frame/i18n";
import { copyText } from "../frame/api";
import { useAppState } from "../frame/store";
import { Badge, Button, ReasonButton } from "../frame/controls";
import "./engines.css";
import "../core/blocks.css";
import { ModelSelect, ModelWarnings } from "../core/ModelSelect";
import { buildEngineOf } from "../core/engineChoice";
import { useSlotsVersion, viewFor } from "../frame/slots";
import {
  checkEngines,
  openEnginesSection,
  openInTerminal,
  saveDefaultBuildEngine,
  saveDefaultModel,
  saveKey,
  setManualPath,
} from "../core/engines";
import {
  CLAUDE_UPDATE_CMD,
  MIN_CLAUDE_VERSION,
  SESSION_ENGINES,
  defaultItems,
  infoOfProgram,
  simpleStatus,
  statusWord,
  type EngineInfo,
  type EngineItem,
  type ModelsState,
  type SessionEngine,
} from "../core/engineItems";

/** A command with its copy button; "copiado" shows for a moment after a copy. */
function CommandLine({ cmd, label }: { cmd: string; label: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  return (
    <div className="nv-eng-row">
      <code className="nv-chat-pre nv-eng-cmd" aria-label={label} data-free-text>
        {cmd}
      </code>
      <Button
        size="sm"
        onClick={() =>
          void copyText(cmd).then((ok) => {
            if (!ok) return;
            setCopied(true);
            if (timer.current) clearTimeout(timer.current);
            timer.current = setTimeout(() => setCopied(false), 2000);
          })
        }
      >
        {copied ? m("engines.copied") : m("engines.copy")}
      </Button>
    </div>
  );
}

function DefaultBuild() {
  const d = useAppState((s) => s.engines.defaultBuild);
  useAppState((s) => s.engines.items);
  // The engine a new build form takes: the stored one (codex while nothing valid is stored),
  // or, while that one is not installed, the installed engine standing in for it.
  const { engine: current, missing } = buildEngineOf();
  return (
    <section className="nv-field" aria-labelledby="nv-eng-build">
      <h3 id="nv-eng-build">{m("engines.defaultBuild")}</h3>
      <p className="nv-field-hint">{m("engines.defaultBuild.hint")}</p>
      <div role="radiogroup" aria-labelledby="nv-eng-build" className="nv-eng-row">
        {SESSION_ENGINES.map((e) => (
          <label key={e} className="nv-eng-radio">
            <input
              type="radio"
              name="nv-eng-default-build"
              value={e}
              checked={current === e}
              onChange={() => void saveDefaultBuildEngine(e)}
              // The engine standing in for a missing default is already marked: picking it keeps it.
              onClick={() => missing && current === e && void saveDefaultBuildEngine(e)}
            />
            {e}
          </label>
        ))}
      </div>
      {missing && <p className="nv-field-hint">{m("engines.defaultBuild.fallback", { missing, engine: current })}</p>}
      {d.saveError && (
        <div className="nv-chat-warn" role="alert" data-free-text>
          {d.saveError}
        </div>
      )}
    </section>
  );
}

function DefaultModel({ engine }: { engine: SessionEngine }) {
  const slot = useAppState((s) => s.models[engine]) as unknown as ModelsState;
  return (
    <div className="nv-eng-block">
      <span className="nv-eng-key">{m("engines.defaultModel")}</span>
      <ModelSelect engine={engine} label={m("engines.defaultModel")} value={slot.defaultModel} onPick={(v) => void saveDefaultModel(engine, v)} />
      {slot.saveError && (
        <div className="nv-chat-warn" role="alert" data-free-text>
          {slot.saveError}
        </div>
      )}
      <ModelWarnings engine={engine} />
    </div>
  );
}

function ManualPath({ it }: { it: EngineItem }) {
  const manual = it.origin === "manual";
  const [text, setText] = useState(manual ? (it.path ?? "") : "");
  useEffect(() => setText(manual ? (it.path ?? "") : ""), [manual, it.path]);
  const onEnter = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && text.trim() !== "") void setManualPath(it.name, text);
  };
  return (
    <div className="nv-eng-block">
      <label className="nv-eng-key" htmlFor={`nv-eng-path-${it.name}`}>
        {m("engines.manualPath")}
      </label>
      <div className="nv-eng-row">
        <input
          id={`nv-eng-path-${it.name}`}
          className="nv-input font-mono grow"
          value={text}
          placeholder={m("engines.manualPath.placeholder", { name: it.name })}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onEnter}
        />
        <ReasonButton size="sm" reason={text.trim() === "" ? m("engines.manualPath.empty") : null} onClick={() => void setManualPath(it.name, text)}>
          {m("engines.manualPath.save")}
        </ReasonButton>
        {manual && (
          <Button size="sm" variant="ghost" onClick={() => void setManualPath(it.name, null)}>
            {m("engines.manualPath.clear")}
          </Button>
        )}
      </div>
    </div>
  );
}

function ApiKey({ it, info }: { it: EngineItem; info: EngineInfo }) {
  const [value, setValue] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    const typed = value;
    setValue("");
    setSaving(true);
    setError(null);
    const err = await saveKey(it.name, typed);
    setSaving(false);
    setError(err);
  };
  const reason = saving ? m("engines.key.saving") : value === "" ? m("engines.key.empty") : null;
  return (
    <div className="nv-eng-block">
      <label className="nv-eng-key" htmlFor={`nv-eng-key-${it.name}`}>
        {m("engines.key", { variable: info.variable })}
      </label>
      <div className="nv-eng-row">
        <input
          id={`nv-eng-key-${it.name}`}
          className="nv-input font-mono grow"
          type="password"
          autoComplete="off"
          spellCheck={false}
          value={value}
          onChange={(e) => setValue(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && !reason && void save()}
        />
        <ReasonButton size="sm" reason={reason} onClick={() => void save()}>
          {m("engines.key.save")}
        </ReasonButton>
      </div>
      <span className="nv-field-hint">{it.keySaved ? m("engines.key.saved") : m("engines.key.none")}</span>
      {error && (
        <div className="nv-chat-warn" role="alert" data-free-text>
          {error}
        </div>
      )}
      <span className="nv-field-hint">{m("engines.key.note")}</span>
    </div>
  );
}

function EngineCard({ it, checking, os }: { it: EngineItem; checking: boolean; os: string | null }) {
  const info = infoOfProgram(it.name);
  const technical = useAppState((s) => s.ui.technicalDetails);
  const pathEnv = useAppState((s) => s.engines.path);
  const { key, ready } = simpleStatus(it, checking);
  const label = info?.label ?? it.name;
  // The commands run in the terminal panel; until a terminal view exists the buttons say so
  // instead of doing nothing.
  useSlotsVersion();
  const noTerminal = viewFor("terminal") ? null : m("area.notAvailable");
  return (
    <section className="nv-chat-card nv-eng-card" aria-label={m("engines.card", { name: it.name })}>
      <div className="nv-eng-row">
        <strong data-free-text>{label}</strong>
        <Badge tone={ready ? "success" : "neutral"} title={technical ? statusWord(it, checking) : undefined}>
          {m(key)}
        </Badge>
      </div>

      {it.installed && it.name === "claude" && (
        <div className="nv-eng-block">
          <div className="nv-eng-row">
            <span className="nv-eng-key">{m("engines.version")}</span>
            <span data-free-text>{it.version ?? m("engines.versionUnknown")}</span>
          </div>
          {it.versionOk === false && it.versionError && <div className="nv-chat-warn" data-free-text>{m("engines.version.unchecked", { reason: it.versionError })}</div>}
          {it.versionOk === false && !it.versionError && (
            <>
              <div className="nv-chat-warn">{m("engines.version.min", { minimum: MIN_CLAUDE_VERSION })}</div>
              <span className="nv-eng-key">{m("engines.updateCmd")}</span>
              <CommandLine cmd={CLAUDE_UPDATE_CMD} label={m("engines.updateCmd")} />
            </>
          )}
        </div>
      )}

      {!it.installed && (
        <div className="nv-eng-block">
          <strong>{m("engines.install.title")}</strong>
          {os === "windows" && (
            <>
              <p className="nv-field-hint">{m("engines.install.windows1")}</p>
              <p className="nv-field-hint">{m("engines.install.windows2")}</p>
            </>
          )}
          <ol className="nv-eng-steps">
            <li>
              {m("engines.install.step1")}
              <CommandLine cmd={it.installCmd} label={m("engines.installCmd")} />
            </li>
            <li>
              {m("engines.install.step2")}
              <div className="nv-eng-row">
                <Button size="sm" reason={noTerminal} onClick={() => openInTerminal(it.installCmd, m("engines.install.terminalTitle", { name: it.name }), it.name)}>
                  {m("engines.install.run")}
                </Button>
                <span className="nv-field-hint">{m("engines.install.runHint")}</span>
              </div>
            </li>
            <li>
              {m("engines.install.step3")}
              <div className="nv-eng-row">
                <Button size="sm" reason={checking ? m("engines.checking") : null} onClick={() => void checkEngines()}>
                  {m("engines.checkAgain")}
                </Button>
              </div>
            </li>
          </ol>
        </div>
      )}

      <div className="nv-eng-row">
        <ReasonButton
          size="sm"
          reason={it.installed ? noTerminal : m("engines.login.needsInstall", { name: it.name })}
          onClick={() => openInTerminal(it.loginCmd, label, it.name)}
        >
          {m("engines.login")}
        </ReasonButton>
        <span className="nv-field-hint">{m("engines.login.hint")}</span>
      </div>

      {info && <DefaultModel engine={info.engine} />}

      <details className="nv-eng-advanced">
        <summary>{m("engines.advanced")}</summary>
        <div className="nv-eng-row">
          <span className="nv-eng-key">{m("engines.path")}</span>
          {it.path ? (
            <>
              <span className="font-mono" data-free-text>
                {it.path}
              </span>
              {(it.origin === "manual" || it.origin === "PATH") && <span className="nv-eng-tag">{it.origin}</span>}
              {!it.exists && <span className="nv-chat-warn">{m("engines.path.missingFile")}</span>}
            </>
          ) : (
            <span>{m("engines.pathMissing")}</span>
          )}
        </div>
        <div className="nv-eng-row">
          <span className="nv-eng-key">{m("engines.pathEnv")}</span>
          <span className="font-mono nv-eng-pathenv" data-free-text>
            {pathEnv ?? m("engines.pathEnv.none")}
          </span>
        </div>
        <ManualPath it={it} />
        {info && <ApiKey it={it} info={info} />}
      </details>
    </section>
  );
}

export function EnginesSection() {
  const engines = useAppState((s) => s.engines);
  const items = (engines.items.length ? engines.items : defaultItems()) as EngineItem[];
  useEffect(() => openEnginesSection(), []);
  return (
    <div className="nv-eng">
      <div className="nv-eng-head">
        <h2>{m("engines.title")}</h2>
        <Button reason={engines.checking ? m("engines.checking") : null} onClick={() => void checkEngines()}>
          {engines.checking ? m("engines.checking") : m("engines.check")}
        </Button>
      </div>
      <p className="nv-chat-hint">{m("engines.intro")}</p>
      <DefaultBuild />
      <h3>{m("engines.detection")}</h3>
      {engines.error && (
        <div className="nv-chat-warn" role="alert" data-free-text>
          {engines.error}
        </div>
      )}
      {items.map((it) => (
        <EngineCard key={it.name} it={it} checking={engines.checking} os={engines.os} />
      ))}
    </div>
  );
}
