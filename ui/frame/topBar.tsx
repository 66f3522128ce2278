// The top bar: the run pill, the project switcher, the mode switch and the focused panel's
// breadcrumb.
import { useEffect, useMemo, useRef, useState } from "react";
import { guiLog, invoke } from "./api";
import { messageText, messageTextPlural } from "./i18n";
import { Icon, Logo } from "./icons";
import { Button, IconButton, cx } from "./controls";
import { MODES, type Panel } from "./layout";
import { useLayout, useLayoutSnapshot } from "./layoutContext";
import { openMode, openPainel, openScreen, openSettings } from "./navigation";
import { getState, useAppState, type Mode, type RecentProject } from "./store";
import { changedFiles, MODE_ICON, PANEL_LABEL, Slot } from "./workbench";
import { moveSelection } from "./palette";
import { formatClock } from "./formats";

const baseName = (p: string) => p.replace(/\/+$/, "").split("/").pop() || p;

interface RunView {
  active: boolean;
  waiting: boolean;
  phase: string;
  total: string;
  cycle: string;
  max: string;
  startedAt: number | null;
}

const known = (v: unknown) => (typeof v === "number" || (typeof v === "string" && v !== "") ? String(v) : "—");

/** What the bars show of the active run, read defensively from the run slice. */
export function runView(run: { active: boolean; state: unknown; started: unknown }): RunView {
  const st = (run.state ?? {}) as Record<string, unknown>;
  const live = (st.live ?? st) as Record<string, unknown>;
  // The script's META (phase_total, phase_cur, cycle, cycle_max) and the merged phases carry
  // what the live table does not.
  const meta = (((st.run ?? {}) as Record<string, unknown>).meta ?? {}) as Record<string, unknown>;
  const merged = (st.merged ?? {}) as Record<string, unknown>;
  const count = (v: unknown) => (typeof v === "string" && /^[0-9]+$/.test(v.trim()) && Number(v) > 0 ? v.trim() : undefined);
  const phases = Array.isArray(merged.phases) && merged.phases.length > 0 ? merged.phases.length : undefined;
  const started = (run.started ?? {}) as Record<string, unknown>;
  const startedAtRaw = started.startedAt ?? st.startedAt;
  const startedAt = typeof startedAtRaw === "string" ? Date.parse(startedAtRaw) : typeof startedAtRaw === "number" ? startedAtRaw * 1000 : NaN;
  return {
    active: run.active,
    waiting: live.waitingLimit === true || live.status === "waiting_limit" || live.waiting === true,
    phase: known(live.phase ?? count(meta.phase_cur)),
    total: known(live.total ?? count(meta.phase_total) ?? phases),
    cycle: known(live.cycle ?? count(meta.cycle)),
    max: known(live.maxCycles ?? live.max ?? count(meta.cycle_max)),
    startedAt: Number.isFinite(startedAt) ? startedAt : null,
  };
}

function useTick(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [active]);
  return now;
}

function RunPill() {
  const run = useAppState((s) => s.run);
  const rv = runView(run);
  const now = useTick(rv.active);
  if (!rv.active) return null;
  const elapsed = rv.startedAt !== null ? formatClock((now - rv.startedAt) / 1000) : messageText("run.pill.unknown");
  const text = rv.waiting ? messageText("run.pill.waiting") : messageText("run.pill.running", { phase: rv.phase, total: rv.total, elapsed });
  return (
    <button type="button" className="nv-run-pill" title={messageText("run.pill.title")} onClick={() => openMode("construir")}>
      <span className="nv-dot nv-dot-accent animate-pulse" aria-hidden="true" />
      {text}
    </button>
  );
}

function ProjectSwitcher() {
  const project = useAppState((s) => s.project.current);
  const recent = useAppState((s) => s.project.recent);
  const branches = useAppState((s) => s.git.branches) as { current?: string | null; detached?: boolean } | null;
  const [open, setOpen] = useState(false);
  const [index, setIndex] = useState(0);
  const btn = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    menu.current?.focus();
    const fn = (e: Event) => {
      if (!wrap.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", fn, true);
    return () => document.removeEventListener("mousedown", fn, true);
  }, [open]);
  const name = project ? baseName(project.path) : null;
  const choose = (r: RecentProject) => {
    setOpen(false);
    btn.current?.focus();
    if (project && r.path === project.path) return;
    invoke("project_open_window", { path: r.path }).catch((err) => guiLog(`projeto: ${String(err)}`));
  };
  const branch = project?.hasGit && branches ? (branches.detached ? messageText("topbar.project.detached") : branches.current ?? null) : null;
  return (
    <div className="nv-switcher" ref={wrap}>
      <button
        type="button"
        ref={btn}
        className="nv-switcher-btn"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={name ? messageText("topbar.project.button", { name }) : messageText("topbar.project.buttonNone")}
        title={project ? undefined : messageText("topbar.project.noneTitle")}
        onClick={() => {
          setIndex(0);
          setOpen(!open);
        }}
      >
        <Icon name="folder" size={14} />
        {name ? (
          <span className="nv-switcher-name truncate" data-free-text="" title={project!.path}>
            {name}
          </span>
        ) : (
          <span className="nv-switcher-name text-2">{messageText("topbar.project.none")}</span>
        )}
        {branch && (
          <span className="nv-switcher-branch font-mono truncate" data-free-text="" title={branches?.detached ? branch : `branch ${branch}`}>
            <Icon name="git" size={12} />
            {branch}
          </span>
        )}
        <Icon name="chevronDown" size={12} />
      </button>
      {open && (
        <div
          className="nv-popup nv-switcher-menu"
          role="menu"
          aria-label={messageText("topbar.project.recent")}
          tabIndex={-1}
          ref={menu}
          onKeyDown={(e) => {
            const next = moveSelection(e.key, index, recent.length);
            if (next !== null) {
              e.preventDefault();
              setIndex(next);
            } else if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              setOpen(false);
              btn.current?.focus();
            } else if (e.key === "Enter" && recent[index]) {
              e.preventDefault();
              choose(recent[index]);
            }
          }}
        >
          <div className="nv-menu-heading">{messageText("topbar.project.recent")}</div>
          {recent.length === 0 && <div className="nv-menu-empty">{messageText("topbar.project.recentEmpty")}</div>}
          {recent.map((r, i) => (
            <div
              key={r.path}
              role="menuitem"
              tabIndex={-1}
              className={cx("nv-menu-item nv-recent", i === index && "is-active")}
              onMouseEnter={() => setIndex(i)}
              onClick={() => choose(r)}
            >
              <span className="nv-recent-name" data-free-text="">
                {baseName(r.path)}
                {project?.path === r.path && <span className="nv-badge nv-badge-accent-soft">{messageText("topbar.project.current")}</span>}
              </span>
              <span className="nv-recent-path font-mono" data-free-text="">
                {r.path}
              </span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export function modeIndicators(state: ReturnType<typeof getState>): Partial<Record<Mode, { dot?: "warning" | "accent"; title?: string; count?: number }>> {
  const out: Partial<Record<Mode, { dot?: "warning" | "accent"; title?: string; count?: number }>> = {};
  const pending = (s: { asks?: unknown[]; permissions?: unknown[] } | undefined) =>
    !!s && ((Array.isArray(s.asks) && s.asks.length > 0) || (Array.isArray(s.permissions) && s.permissions.length > 0));
  const tabsPending = state.tabs.items.some((t) => pending((t as { session?: { asks?: unknown[]; permissions?: unknown[] } }).session));
  if (pending(state.session) || tabsPending) out.conversar = { dot: "warning", title: messageText("mode.indicator.pending") };
  if (state.run.active) out.construir = { dot: "accent", title: messageText("mode.indicator.running") };
  const n = changedFiles(state.git.status);
  if (n > 0) out.revisar = { count: n, title: messageTextPlural("mode.indicator.changes", n) };
  return out;
}

function ModeSwitch() {
  const mode = useAppState((s) => s.ui.mode);
  const screen = useAppState((s) => s.screen);
  const hasProject = useAppState((s) => !!s.project.current);
  // Of the session only its open requests count here, not each entry of a streaming reply.
  const asks = useAppState((s) => s.session.asks);
  const permissions = useAppState((s) => s.session.permissions);
  const tabs = useAppState((s) => s.tabs);
  const run = useAppState((s) => s.run);
  const git = useAppState((s) => s.git.status);
  const ind = useMemo(() => modeIndicators(getState()), [asks, permissions, tabs, run, git]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <nav className="nv-modes" aria-label={messageText("topbar.modes")}>
      {MODES.map((m, i) => {
        const current = screen === "project" && mode === m;
        const info = ind[m];
        return (
          <button
            key={m}
            type="button"
            className={cx("nv-mode-btn", current && "is-current")}
            aria-current={current ? "page" : undefined}
            aria-disabled={hasProject ? undefined : true}
            title={hasProject ? info?.title ?? messageText("mode.title", { label: messageText(`mode.${m}`), n: i + 1 }) : messageText("mode.noProject")}
            onClick={() => hasProject && openMode(m)}
          >
            <Icon name={MODE_ICON[m]} size={14} />
            <span className="nv-mode-label">{messageText(`mode.${m}`)}</span>
            {info?.dot && <span className={`nv-dot nv-dot-${info.dot}`} aria-label={info.title} role="img" />}
            {info?.count !== undefined && (
              <span className="nv-count" aria-label={info.title}>
                {info.count}
              </span>
            )}
          </button>
        );
      })}
    </nav>
  );
}

function FocusBreadcrumb({ panel }: { panel: Panel }) {
  const layout = useLayout();
  const project = useAppState((s) => s.project.current);
  const screen = useAppState((s) => s.screen);
  const screenName = messageText(screen === "project" ? "nav.project" : screen === "painel" ? "nav.painel" : "nav.settings");
  return (
    <div className="nv-breadcrumb">
      {project && (
        <span className="text-strong" data-free-text="">
          {baseName(project.path)}
        </span>
      )}
      {project && <span className="text-3">›</span>}
      <span>{screenName}</span>
      <span className="text-3">›</span>
      <span>{messageText(PANEL_LABEL[panel])}</span>
      <span className="nv-focus-pill">{messageText(panel === "terminal" ? "focus.pillTerminal" : "focus.pill")}</span>
      {panel === "terminal" && (
        <Button size="sm" variant="ghost" title={messageText("focus.exitTitle")} onClick={() => layout.exitFocus()}>
          {messageText("focus.exitButton")}
        </Button>
      )}
    </div>
  );
}

export function TopBar({ onPalette }: { onPalette: () => void }) {
  const layout = useLayout();
  const snap = useLayoutSnapshot();
  const screen = useAppState((s) => s.screen);
  const hasProject = useAppState((s) => !!s.project.current);
  const terminalShown = snap.visible.terminal;
  const terminalAction = messageText(terminalShown && screen === "project" ? "layout.hideTerminal" : "layout.showTerminal");
  const terminalReason = terminalShown && screen === "project" && layout.hideReason("terminal") ? messageText("layout.hide.lastPanel") : null;
  // The run pill takes its room from the labels that can give way, not from the project's name.
  const runActive = useAppState((s) => s.run.active);
  return (
    <header className={cx("nv-topbar", runActive && "has-run")} aria-label={messageText("topbar.label")}>
      <div className="nv-brand">
        <Logo size={20} />
        <span className="nv-brand-name">{messageText("app.name")}</span>
      </div>
      {snap.focus ? <FocusBreadcrumb panel={snap.focus} /> : <ProjectSwitcher />}
      <ModeSwitch />
      <span className="grow" />
      <RunPill />
      <Button
        variant="ghost"
        size="sm"
        icon="chart"
        aria-pressed={screen === "painel"}
        className={cx(screen === "painel" && "is-pressed")}
        onClick={() => (screen === "painel" ? openScreen("project") : openPainel("overview"))}
      >
        {messageText("topbar.painel")}
      </Button>
      {hasProject && snap.loaded && !snap.focus && (
        <IconButton
          icon="terminal"
          label={terminalAction}
          title={messageText("topbar.terminalTitle", { action: terminalAction })}
          reason={terminalReason}
          pressed={terminalShown && screen === "project"}
          onClick={() => {
            if (screen !== "project") {
              openScreen("project");
              layout.show("terminal");
            } else layout.toggle("terminal");
          }}
        />
      )}
      <button type="button" className="nv-search-btn" title={messageText("topbar.searchTitle")} onClick={onPalette}>
        <Icon name="search" size={14} />
        <span className="nv-search-label">{messageText("topbar.search")}</span>
        <kbd>{messageText("topbar.searchHint")}</kbd>
      </button>
      <Slot name="topbar.bell" fallback={null} />
      <IconButton
        icon="settings"
        label={messageText("topbar.settings")}
        pressed={screen === "settings"}
        onClick={() => (screen === "settings" ? openScreen("project") : openSettings())}
      />
    </header>
  );
}
