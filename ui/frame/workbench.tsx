// The workbench: activity bar, sidebar, the centre above the terminal, the planejamento
// panel, with separators the user drags (or moves with the arrow keys) to resize.
import { useEffect, useLayoutEffect, useRef, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { messageText } from "./i18n";
import { EmptyState, IconButton, cx } from "./controls";
import { MIN_SIZE, RAIL, type Panel } from "./layout";
import { useLayout, useLayoutSnapshot } from "./layoutContext";
import { useAppState, type Mode, type SidebarTab } from "./store";
import { selectSidebarTab } from "./navigation";
import { useSlotsVersion, viewFor } from "./slots";
import { DocumentsPanel } from "./documents";

export const PANEL_LABEL: Record<Panel, string> = {
  sidebar: "panel.sidebar",
  center: "panel.center",
  planejamento: "panel.planejamento",
  terminal: "panel.terminal",
};

export function Slot({ name, fallback, props }: { name: string; fallback?: ReactNode; props?: Record<string, unknown> }) {
  useSlotsVersion();
  const View = viewFor(name);
  if (View) return <View {...(props ?? {})} />;
  return <>{fallback === undefined ? <EmptyState text={messageText("area.notAvailable")} /> : fallback}</>;
}

export function PanelHeader({ panel, title, extra }: { panel: Panel; title?: string; extra?: ReactNode }) {
  const layout = useLayout();
  const snap = useLayoutSnapshot();
  const name = messageText(PANEL_LABEL[panel]);
  const focused = snap.focus === panel;
  const reason = layout.hideReason(panel);
  return (
    <div className="nv-panel-head">
      <span className="nv-smallcaps nv-panel-title">{title ?? name}</span>
      <span className="grow" />
      {extra}
      <IconButton
        icon={focused ? "unfocus" : "focus"}
        label={focused ? messageText("focus.exit", { panel: name }) : messageText("focus.enter", { panel: name })}
        onClick={() => (focused ? layout.exitFocus() : layout.enterFocus(panel, document.activeElement))}
      />
      {!focused && (
        <IconButton
          icon="hide"
          label={messageText("focus.hide", { panel: name })}
          reason={reason ? messageText(reason) : null}
          onClick={() => layout.hide(panel)}
        />
      )}
    </div>
  );
}

const TABS: { tab: SidebarTab; icon: string; label: string }[] = [
  { tab: "files", icon: "files", label: "area.files" },
  { tab: "search", icon: "search", label: "area.search" },
  { tab: "git", icon: "git", label: "area.git" },
];

export function changedFiles(status: unknown): number {
  const s = (status ?? {}) as { staged?: unknown[]; unstaged?: unknown[]; untracked?: unknown[]; files?: unknown[] };
  if (Array.isArray(s.files)) return s.files.length;
  return [s.staged, s.unstaged, s.untracked].reduce<number>((n, l) => n + (Array.isArray(l) ? l.length : 0), 0);
}

function ActivityBar() {
  const layout = useLayout();
  const snap = useLayoutSnapshot();
  const tab = useAppState((s) => s.ui.sidebarTab);
  const hasProject = useAppState((s) => !!s.project.current);
  const gitStatus = useAppState((s) => s.git.status);
  const changes = changedFiles(gitStatus);
  return (
    <nav className="nv-activity" aria-label={messageText("activity.label")}>
      {TABS.map((t) => {
        const current = tab === t.tab && snap.visible.sidebar;
        return (
          <IconButton
            key={t.tab}
            kind="rail"
            icon={t.icon}
            label={messageText(t.label)}
            pressed={current}
            reason={hasProject ? null : messageText("sidebar.noProject")}
            onClick={() => {
              if (!snap.visible.sidebar) {
                selectSidebarTab(t.tab);
                layout.show("sidebar");
              } else if (tab === t.tab) layout.toggle("sidebar");
              else selectSidebarTab(t.tab);
            }}
          >
            {t.tab === "git" && changes > 0 && (
              <span className="nv-rail-count" aria-label={messageText("activity.changes", { n: changes })}>
                {changes > 99 ? "99+" : changes}
              </span>
            )}
          </IconButton>
        );
      })}
    </nav>
  );
}

/** A separator between two panels; dragging or the arrow keys change the panel's size. */
function Separator({ panel, axis, sign }: { panel: Panel; axis: "x" | "y"; sign: 1 | -1 }) {
  const layout = useLayout();
  const snap = useLayoutSnapshot();
  const start = useRef<{ pos: number; size: number } | null>(null);
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
    start.current = { pos: axis === "x" ? e.clientX : e.clientY, size: snap.sizes[panel] };
    document.body.classList.add(axis === "x" ? "nv-resizing-x" : "nv-resizing-y");
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    if (!start.current) return;
    const delta = (axis === "x" ? e.clientX : e.clientY) - start.current.pos;
    const size = start.current.size + sign * delta;
    // Pulling a panel well under its minimum closes it, as the user asked.
    layout.resize(panel, size < MIN_SIZE[panel] / 2 ? 0 : Math.max(MIN_SIZE[panel], size));
  };
  const end = () => {
    start.current = null;
    document.body.classList.remove("nv-resizing-x", "nv-resizing-y");
  };
  const onKeyDown = (e: KeyboardEvent) => {
    const step = e.shiftKey ? 64 : 16;
    const grow = axis === "x" ? (sign === 1 ? "ArrowRight" : "ArrowLeft") : sign === 1 ? "ArrowDown" : "ArrowUp";
    const shrink = axis === "x" ? (sign === 1 ? "ArrowLeft" : "ArrowRight") : sign === 1 ? "ArrowUp" : "ArrowDown";
    if (e.key === grow) layout.resize(panel, snap.sizes[panel] + step);
    else if (e.key === shrink) layout.resize(panel, Math.max(MIN_SIZE[panel], snap.sizes[panel] - step));
    else return;
    e.preventDefault();
  };
  return (
    <div
      role="separator"
      tabIndex={0}
      aria-label={messageText("layout.separator")}
      aria-orientation={axis === "x" ? "vertical" : "horizontal"}
      aria-valuenow={snap.sizes[panel]}
      aria-valuemin={MIN_SIZE[panel]}
      data-panel={panel}
      className={cx("nv-sep", axis === "x" ? "nv-sep-x" : "nv-sep-y")}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={end}
      onPointerCancel={end}
      onKeyDown={onKeyDown}
    />
  );
}

function SidebarPanel() {
  const tab = useAppState((s) => s.ui.sidebarTab);
  const hasProject = useAppState((s) => !!s.project.current);
  if (!hasProject) return <EmptyState text={messageText("sidebar.noProject")} />;
  if (tab === "git" && viewFor("sidebar.git.header")) return <Slot name="sidebar.git" />;
  return (
    <>
      <PanelHeader panel="sidebar" title={messageText(TABS.find((t) => t.tab === tab)!.label)} />
      <div className="nv-panel-body">
        <Slot name={`sidebar.${tab}`} />
      </div>
    </>
  );
}

function Welcome() {
  return (
    <Slot
      name="welcome"
      fallback={<EmptyState icon="folder" title={messageText("empty.welcome.title")} text={messageText("empty.welcome.text")} />}
    />
  );
}

function ModeScreen({ mode, hidden }: { mode: Mode; hidden: boolean }) {
  const root = useAppState((s) => s.project.current?.path ?? "");
  let content: ReactNode;
  if (mode === "conversar") content = <DocumentsPanel root={root} />;
  else content = <Slot name={`mode.${mode}`} fallback={<EmptyState icon={MODE_ICON[mode]} title={messageText(`mode.${mode}`)} text={messageText("area.notAvailable")} />} />;
  return (
    <div className="nv-mode-screen" hidden={hidden} aria-label={messageText("area.modeScreen", { mode: messageText(`mode.${mode}`) })} role="region">
      {content}
    </div>
  );
}

export const MODE_ICON: Record<Mode, string> = { inicio: "home", conversar: "chat", construir: "build", revisar: "review", codigo: "code" };

function CenterPanel() {
  const mode = useAppState((s) => s.ui.mode);
  const hasProject = useAppState((s) => !!s.project.current);
  const shown: Mode = hasProject ? mode : "inicio";
  return (
    <>
      <PanelHeader panel="center" title={messageText(`mode.${shown}`)} />
      <div className="nv-panel-body">
        {!hasProject ? (
          <Welcome />
        ) : (
          <>
            {/* The editor and the documents keep their state while another mode is shown. */}
            <ModeScreen mode="codigo" hidden={shown !== "codigo"} />
            <ModeScreen mode="conversar" hidden={shown !== "conversar"} />
            {shown !== "codigo" && shown !== "conversar" && <ModeScreen mode={shown} hidden={false} />}
          </>
        )}
      </div>
    </>
  );
}

// The terminal's view stays mounted while its area is hidden, so its shells live on: it
// renders into one element of its own that the area takes in while it is shown.
const terminalHome: HTMLDivElement | null = typeof document !== "undefined" ? document.createElement("div") : null;
if (terminalHome) terminalHome.className = "nv-terminal-home";

function TerminalKeeper() {
  return terminalHome ? createPortal(<Slot name="terminal" />, terminalHome) : null;
}

function TerminalPanel() {
  const body = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = body.current;
    if (!el || !terminalHome) return;
    el.appendChild(terminalHome);
    return () => terminalHome.remove();
  }, []);
  return (
    <>
      <PanelHeader panel="terminal" />
      <div className="nv-panel-body" ref={body} />
    </>
  );
}

function PlanejamentoPanel() {
  return (
    <>
      <PanelHeader panel="planejamento" />
      <div className="nv-panel-body">
        <Slot name="planejamento" />
      </div>
    </>
  );
}

export function Workbench() {
  const layout = useLayout();
  const snap = useLayoutSnapshot();
  const hasProject = useAppState((s) => !!s.project.current);
  const main = useRef<HTMLDivElement>(null);
  const { visible: v, sizes } = snap;

  useEffect(() => {
    const el = main.current;
    if (!el) return;
    const measure = () => {
      const rail = !v.planejamento && hasProject && !snap.focus ? RAIL : 0;
      layout.setAvailable({ width: el.clientWidth - RAIL - rail - 8, height: el.clientHeight - 4 });
    };
    measure();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    window.addEventListener("resize", measure);
    return () => {
      ro?.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [layout, v.planejamento, hasProject, snap.focus]);

  // Remember which panel last held the keyboard focus, for Ctrl+. and the palette.
  const onFocusCapture = (e: React.FocusEvent) => {
    const p = (e.target as Element).closest?.("[data-panel-id]")?.getAttribute("data-panel-id");
    if (p) layout.lastFocusedPanel = p as Panel;
  };

  if (!snap.loaded) {
    return (
      <div className="nv-workbench" ref={main}>
        <div className="nv-loading">{messageText("layout.loading")}</div>
      </div>
    );
  }
  const column = v.center || v.terminal;
  return (
    <div className="nv-workbench" ref={main} onFocusCapture={onFocusCapture}>
      <TerminalKeeper />
      <ActivityBar />
      {v.sidebar && (
        <>
          <section
            className={cx("nv-panel nv-sidebar", !column && !v.planejamento && "grow")}
            data-panel-id="sidebar"
            style={column || v.planejamento ? { width: sizes.sidebar } : undefined}
            aria-label={messageText("panel.sidebar")}
          >
            <SidebarPanel />
          </section>
          {(column || v.planejamento) && <Separator panel="sidebar" axis="x" sign={1} />}
        </>
      )}
      {column && (
        <div className="nv-column">
          {v.center && (
            <section className="nv-panel nv-center" data-panel-id="center" aria-label={messageText("panel.center")}>
              <CenterPanel />
            </section>
          )}
          {v.center && v.terminal && <Separator panel="terminal" axis="y" sign={-1} />}
          {v.terminal && (
            <section
              className={cx("nv-panel nv-terminal", !v.center && "grow")}
              data-panel-id="terminal"
              style={v.center ? { height: sizes.terminal } : undefined}
              aria-label={messageText("panel.terminal")}
            >
              <TerminalPanel />
            </section>
          )}
        </div>
      )}
      {v.planejamento && (
        <>
          {column && <Separator panel="planejamento" axis="x" sign={-1} />}
          <section
            className={cx("nv-panel nv-planejamento", !column && "grow")}
            data-panel-id="planejamento"
            style={column ? { width: sizes.planejamento } : undefined}
            aria-label={messageText("panel.planejamento")}
          >
            <PlanejamentoPanel />
          </section>
        </>
      )}
      {!v.planejamento && hasProject && !snap.focus && (
        <div className="nv-rail-right">
          <IconButton kind="rail" icon="chevronLeft" label={messageText("layout.expandPlanejamento")} onClick={() => layout.show("planejamento")} />
        </div>
      )}
    </div>
  );
}

