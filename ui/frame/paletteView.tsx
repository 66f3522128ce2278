// The command palette: the frame's own entries and the dialog that filters them with the views'.
import { useEffect, useMemo, useRef, useState } from "react";
import { messageText } from "./i18n";
import { Icon } from "./icons";
import { cx } from "./controls";
import { MODES, PANELS, type Panel } from "./layout";
import { useLayout, useLayoutSnapshot } from "./layoutContext";
import { openMode, openSettings } from "./navigation";
import { useAppState, type Mode } from "./store";
import { PANEL_LABEL } from "./workbench";
import { filterEntries, moveSelection } from "./palette";
import { extraPaletteEntries, paletteFilesPending, useSlotsVersion, type PaletteEntry } from "./slots";
import { SETTINGS_SECTIONS } from "./settingsScreen";

export function framePaletteEntries(ctx: {
  hasProject: boolean;
  visible: Record<Panel, boolean>;
  hideReason: (p: Panel) => string | null;
  focus: Panel | null;
  run: (action: string, arg?: string) => void;
}): PaletteEntry[] {
  const out: PaletteEntry[] = [];
  for (const m of MODES) {
    out.push({
      id: `mode:${m}`,
      kind: "command",
      label: messageText("palette.mode", { label: messageText(`mode.${m}`) }),
      disabledReason: ctx.hasProject ? null : messageText("palette.noProject"),
      run: () => ctx.run("mode", m),
    });
  }
  for (const s of SETTINGS_SECTIONS) {
    out.push({ id: `settings:${s}`, kind: "command", label: messageText("palette.settings", { label: messageText(`settings.section.${s}`) }), run: () => ctx.run("settings", s) });
  }
  return out.concat(
    PANELS.map((p) => {
      const name = messageText(PANEL_LABEL[p]);
      const shown = ctx.visible[p];
      const reason = shown ? ctx.hideReason(p) : null;
      return {
        id: `panel:${p}`,
        kind: "command" as const,
        label: messageText(shown ? "palette.hidePanel" : "palette.showPanel", { panel: name }),
        disabledReason: reason ? messageText(reason) : null,
        run: () => ctx.run(shown ? "hide" : "show", p),
      };
    }),
    [
      ctx.focus
        ? { id: "focus", kind: "command", label: messageText("palette.exitFocus"), run: () => ctx.run("focus") }
        : { id: "focus", kind: "command", label: messageText("palette.focusPanel"), run: () => ctx.run("focus") },
    ],
  );
}

export function Palette({ onClose }: { onClose: () => void }) {
  const layout = useLayout();
  const snap = useLayoutSnapshot();
  const hasProject = useAppState((s) => !!s.project.current);
  const [query, setQuery] = useState("");
  const [index, setIndex] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const sources = useSlotsVersion();
  const entries = useMemo(() => {
    const frame = framePaletteEntries({
      hasProject,
      visible: snap.visible,
      hideReason: (p) => layout.hideReason(p),
      focus: snap.focus,
      run: (action, arg) => {
        if (action === "mode") openMode(arg as Mode);
        else if (action === "settings") openSettings(arg);
        else if (action === "show") layout.show(arg as Panel);
        else if (action === "hide") layout.hide(arg as Panel);
        else if (action === "focus") layout.toggleFocus(null);
      },
    });
    // Conversation commands go between the settings and the panels; files and specs last.
    const extra = extraPaletteEntries();
    const commands = extra.filter((e) => e.kind === "command");
    const rest = extra.filter((e) => e.kind !== "command");
    const split = MODES.length + SETTINGS_SECTIONS.length;
    return [...frame.slice(0, split), ...commands, ...frame.slice(split), ...rest];
    // `sources` moves when a source's entries change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hasProject, snap, layout, sources]);
  const shown = filterEntries(entries, query);
  const sel = Math.min(index, Math.max(0, shown.length - 1));
  useEffect(() => {
    listRef.current?.querySelector(`[data-index="${sel}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [sel]);
  const runEntry = (e: PaletteEntry | undefined) => {
    if (!e || e.disabledReason) return;
    onClose();
    e.run({ showPanel: (p) => layout.show(p as Panel) });
  };
  const filesLoading = hasProject && paletteFilesPending();
  return (
    <div className="nv-overlay nv-palette-overlay" data-dialog-open="" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="nv-palette" role="dialog" aria-modal="true" aria-label={messageText("palette.title")}>
        <div className="nv-palette-input">
          <Icon name="search" size={16} />
          <input
            ref={input}
            autoFocus
            value={query}
            placeholder={messageText("palette.placeholder")}
            aria-label={messageText("palette.title")}
            role="combobox"
            aria-expanded="true"
            aria-controls="nv-palette-list"
            aria-activedescendant={shown[sel] ? `nv-palette-${sel}` : undefined}
            onChange={(e) => {
              setQuery(e.target.value);
              setIndex(0);
            }}
            onKeyDown={(e) => {
              const next = moveSelection(e.key, sel, shown.length);
              if (next !== null) {
                e.preventDefault();
                setIndex(next);
              } else if (e.key === "Enter") {
                e.preventDefault();
                runEntry(shown[sel]);
              } else if (e.key === "Escape") {
                e.preventDefault();
                e.stopPropagation();
                onClose();
              }
            }}
          />
        </div>
        <div className="nv-palette-list" id="nv-palette-list" role="listbox" aria-label={messageText("palette.results")} ref={listRef}>
          {shown.length === 0 && <div className="nv-palette-empty">{messageText(filesLoading ? "palette.loadingFiles" : "palette.empty")}</div>}
          {shown.map((e, i) => (
            <div
              key={e.id}
              id={`nv-palette-${i}`}
              data-index={i}
              role="option"
              aria-selected={i === sel}
              aria-disabled={e.disabledReason ? true : undefined}
              className={cx("nv-palette-item", i === sel && "is-active", e.disabledReason && "is-disabled")}
              onMouseMove={() => i !== sel && setIndex(i)}
              onClick={() => runEntry(e)}
            >
              <span className="nv-palette-label truncate" data-free-text={e.kind === "command" ? undefined : ""}>
                {e.label}
              </span>
              {e.disabledReason && <span className="nv-palette-reason truncate">{e.disabledReason}</span>}
              <span className="nv-palette-kind">{messageText(`palette.kind.${e.kind}`)}</span>
            </div>
          ))}
        </div>
        <div className="nv-palette-foot">{messageText("palette.footer")}</div>
      </div>
    </div>
  );
}
