// The model choice of an engine: a button with the current choice and, when open, a
// searchable list with the engine's default first.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { m } from "../frame/i18n";
import { useAppState } from "../frame/store";
import { Button, useOutsidePress } from "../frame/controls";
import { dismissModelWarning, engineUnusableReason, mayListModels, useEngineModels, type SessionEngine } from "./engines";
import { choiceText, listKey, modelEntries, unverified, type ModelsState } from "./engineItems";
import "./blocks.css";

export function ModelSelect({
  engine,
  label,
  value,
  onPick,
  lockReason,
  notes = "beside",
}: {
  engine: SessionEngine;
  label: string;
  value: string | null;
  onPick: (model: string | null) => void;
  /** A reason of the caller to keep the choice closed. */
  lockReason?: string | null;
  /** Where the list's loading and failure are told: beside the button, or by the caller's ModelNotes under its row. */
  notes?: "beside" | "apart";
}) {
  const slot = useAppState((s) => s.models[engine]) as unknown as ModelsState;
  const may = useAppState((s) => mayListModels(engine, s));
  const unusable = useAppState((s) => engineUnusableReason(engine, s));
  useEffect(() => useEngineModels(engine), [engine]);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(-1);
  const button = useRef<HTMLButtonElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const listId = useId();

  const defaultLabel = m("engines.model.default");
  const reason = !may
    ? (unusable ?? m("engines.notInstalledShort"))
    : slot.status === "unsupported"
      ? m("engines.model.unsupported")
      : (lockReason ?? null);
  const shown = may ? value : null;
  const text = may ? choiceText(slot, shown, defaultLabel) : reason ?? "";
  const notChecked = may && unverified(slot, shown);
  const entries = open ? modelEntries(slot, shown, query, defaultLabel) : [];

  useOutsidePress(open, [box], () => setOpen(false));
  useEffect(() => {
    if (open) search.current?.focus();
  }, [open]);
  useEffect(() => {
    if (active >= 0) (list.current?.children[active] as HTMLElement | undefined)?.focus();
  }, [active]);
  useEffect(() => {
    if (reason && open) setOpen(false);
  }, [reason, open]);

  const openList = () => {
    setQuery("");
    setActive(-1);
    setOpen(true);
  };
  const pick = (v: string | null) => {
    setOpen(false);
    button.current?.focus();
    if (v !== shown) onPick(v);
  };
  const onKey = (e: KeyboardEvent<HTMLElement>, inSearch: boolean) => {
    const a = listKey(e.key, inSearch ? -1 : active, entries.length, inSearch, query);
    if (a.kind === "none") return;
    if (a.kind === "move") {
      e.preventDefault();
      setActive(a.index);
      return;
    }
    if (a.kind === "pick") {
      e.preventDefault();
      const entry = entries[a.index];
      if (entry) pick(entry.value);
      return;
    }
    if (a.kind === "close") {
      if (a.refocus) {
        e.preventDefault();
        button.current?.focus();
      }
      setOpen(false);
      return;
    }
    // Typing from the list goes on in the search field.
    setActive(-1);
    search.current?.focus();
  };

  const accessible = notChecked ? m("engines.model.a11yUnverified", { label, value: text }) : m("engines.model.a11y", { label, value: text });
  return (
    <div className="nv-choice nv-model-select" ref={box}>
      <button
        ref={button}
        className="nv-chat-select"
        aria-label={accessible}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        disabled={!!reason}
        title={reason ?? undefined}
        onClick={() => (open ? setOpen(false) : openList())}
      >
        <span data-free-text>{text}</span>
        {notChecked && <span className="nv-eng-tag">{m("engines.model.unverified")}</span>} <span aria-hidden>▾</span>
      </button>
      {notes === "beside" && <ModelNotes engine={engine} />}
      {open && (
        <div className="nv-choice-menu nv-model-menu">
          <input
            ref={search}
            className="nv-input"
            type="search"
            aria-label={m("engines.model.search")}
            placeholder={m("engines.model.search")}
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setActive(-1);
            }}
            onKeyDown={(e) => onKey(e, true)}
          />
          <div ref={list} role="listbox" id={listId} aria-label={label}>
            {entries.map((en, i) => (
              <div
                key={en.value ?? ""}
                role="option"
                tabIndex={-1}
                aria-selected={en.value === shown}
                className={`nv-choice-item${i === active ? " is-active" : ""}`}
                onClick={() => pick(en.value)}
                onKeyDown={(e) => onKey(e, false)}
              >
                <span data-free-text>{en.label}</span>
                {en.id && (
                  <span className="nv-eng-id font-mono" data-free-text>
                    {en.id}
                  </span>
                )}
              </div>
            ))}
          </div>
          {query.trim() !== "" && entries.length === 1 && <div className="nv-chat-hint">{m("engines.model.none")}</div>}
        </div>
      )}
    </div>
  );
}

/** "Carregando modelos…" while an engine's model list loads, and the reason when it failed. */
export function ModelNotes({ engine }: { engine: SessionEngine }) {
  const slot = useAppState((s) => s.models[engine]) as unknown as ModelsState;
  const may = useAppState((s) => mayListModels(engine, s));
  if (!may) return null;
  if (slot.status === "loading") return <span className="nv-chat-hint">{m("engines.model.loading")}</span>;
  if (slot.status === "error" && slot.reason)
    return (
      <span className="nv-chat-warn" data-free-text>
        {slot.reason}
      </span>
    );
  return null;
}

/** The models that left an engine's list, each with the choice it put back and "Fechar aviso". */
export function ModelWarnings({ engine }: { engine: SessionEngine }) {
  const warnings = useAppState((s) => (s.models[engine] as unknown as ModelsState).warnings);
  if (warnings.length === 0) return null;
  return (
    <>
      {warnings.map((w) => (
        <div key={w} className="nv-chat-warn nv-eng-row" role="status">
          <span data-free-text>{m("engines.model.left", { model: w, engine })}</span>
          <Button size="sm" variant="ghost" onClick={() => dismissModelWarning(engine, w)}>
            {m("engines.model.dismiss")}
          </Button>
        </div>
      ))}
    </>
  );
}
