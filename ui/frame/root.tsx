// The application root: top bar, banners, the workbench with its overlay screens, the
// status bar, the command palette, the shortcuts and the first-run profile choice.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { guiLog, holdProjectWatch, invoke, listen, prefGet, prefSet } from "./api";
import { messageText, messageTextPlural } from "./i18n";
import { Icon, Logo } from "./icons";
import { Button, Dialog, EmptyState, IconButton, SegmentedControl, Switch, cx } from "./controls";
import { MODES, PANELS, type Panel } from "./layout";
import { useLayout, useLayoutSnapshot } from "./layoutContext";
import { openMode, openPainel, openScreen, openSettings, selectSidebarTab } from "./navigation";
import { getState, setSlice, useAppState, type Mode, type Profile, type ProjectInfo, type RecentProject } from "./store";
import { changedFiles, MODE_ICON, PANEL_LABEL, Slot, Workbench } from "./workbench";
import { shortcutAction } from "./shortcuts";
import { filterEntries, moveSelection } from "./palette";
import { extraPaletteEntries, paletteFilesPending, startupTasks, useSlotsVersion, type PaletteEntry } from "./slots";
import { adoptDeveloperProfile, applyProfile, applyStartMode, decideFirstRun, readStartMode } from "./profile";
import { formatClock } from "./formats";
import { applyProject } from "./project";
import { conversationDocs } from "./documents";

const baseName = (p: string) => p.replace(/\/+$/, "").split("/").pop() || p;

export const SETTINGS_SECTIONS = ["engines", "notifications", "appearance", "integrations", "budget", "updates", "about"] as const;

// ----------------------------------------------------------------------------------- run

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

// ------------------------------------------------------------------------------- top bar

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

function TopBar({ onPalette }: { onPalette: () => void }) {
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

// ------------------------------------------------------------------------------- banners

function CoreBanner() {
  const down = useAppState((s) => s.core.down);
  if (!down) return null;
  return (
    <div className="nv-banner nv-banner-warning" role="alert">
      <Icon name="warning" size={16} />
      <strong>{messageText("core.down.title", { code: down.code ?? "—" })}</strong>
      <span>{messageText(down.restarting ? "core.down.restarting" : "core.down.failed")}</span>
    </div>
  );
}

function BannerQueue() {
  const down = useAppState((s) => s.core.down);
  // The Trello notices wait for their turn while the project has a failed automatic move
  // or the automation lacks the permission to write.
  const trelloPending = useAppState((s) => {
    const project = s.project.current?.path;
    const a = s.trelloAutomation;
    return !!project && (a.writePermissionRequired || (a.warnings as { project?: string }[]).some((w) => w.project === project));
  });
  const update = useAppState((s) => s.update.check) as { available?: boolean } | null;
  const updateError = useAppState((s) => s.update.error);
  const applies: ReactNode[] = [];
  if (down) applies.push(<CoreBanner key="core" />);
  if (trelloPending) applies.push(<Slot key="trello" name="banner.trello" fallback={null} />);
  if (update?.available || updateError) applies.push(<Slot key="update" name="banner.update" fallback={null} />);
  if (applies.length === 0) return null;
  const more = applies.length - 1;
  return (
    <div className="nv-banners">
      <div className="grow min-w-0">{applies[0]}</div>
      {more > 0 && (
        <button
          type="button"
          className="nv-more-pill"
          title={messageText("banners.moreTitle")}
          onClick={() => setSlice("notificationCenter", { open: true })}
        >
          {messageTextPlural("banners.more", more, { count: more })}
        </button>
      )}
    </div>
  );
}

// ---------------------------------------------------------------------------- status bar

function StatusBar() {
  const technical = useAppState((s) => s.ui.technicalDetails);
  const mode = useAppState((s) => s.ui.mode);
  const hasGit = useAppState((s) => !!s.project.current?.hasGit);
  const run = useAppState((s) => s.run);
  const rv = runView(run);
  const detailed = technical || mode === "codigo";
  let runText = messageText("statusbar.run.none");
  if (rv.active) {
    runText = rv.waiting
      ? messageText("statusbar.run.waiting")
      : messageText(technical ? "statusbar.run.activeTech" : "statusbar.run.active", { phase: rv.phase, cycle: rv.cycle, max: rv.max });
  }
  return (
    <footer className="nv-statusbar" aria-label={messageText("statusbar.label")}>
      {hasGit && <Slot name="statusbar.git" props={{ detailed }} fallback={null} />}
      <Slot name="statusbar.engines" props={{ detailed }} fallback={null} />
      <Slot name="statusbar.card" fallback={null} />
      <span className="grow" />
      <Slot name="statusbar.board" fallback={null} />
      <CoreErrors />
      <span className={cx("nv-status-item", rv.active && technical && "font-mono")}>
        {rv.active && <span className="nv-dot nv-dot-accent" aria-hidden="true" />}
        {runText}
      </span>
    </footer>
  );
}

/** Failed core requests and history writes: a count in the status bar that opens the list. */
function CoreErrors() {
  const errors = useAppState((s) => s.core.errors);
  const [open, setOpen] = useState(false);
  if (errors.length === 0) return null;
  return (
    <>
      <button type="button" className="nv-status-item nv-status-btn nv-status-errors" title={messageText("statusbar.errors.title")} onClick={() => setOpen(true)}>
        <span className="nv-dot nv-dot-danger" aria-hidden="true" />
        {messageTextPlural("statusbar.errors", errors.length)}
      </button>
      {open && (
        <Dialog
          title={messageText("errors.dialog.title")}
          onClose={() => setOpen(false)}
          footer={
            <>
              <Button
                variant="ghost"
                onClick={() => {
                  setSlice("core", { errors: [] });
                  setOpen(false);
                }}
              >
                {messageText("errors.dialog.clear")}
              </Button>
              <Button variant="secondary" onClick={() => setOpen(false)}>
                {messageText("errors.dialog.close")}
              </Button>
            </>
          }
        >
          <p>{messageText("errors.dialog.intro")}</p>
          <ul className="nv-error-list" aria-label={messageText("errors.dialog.title")}>
            {[...errors].reverse().map((e, i) => (
              <li key={errors.length - i} className="nv-error-item" data-free-text="">
                <span className="nv-error-context font-mono">{e.context}</span>: {e.message}
              </li>
            ))}
          </ul>
        </Dialog>
      )}
    </>
  );
}

// ------------------------------------------------------------------------------ settings

function AppearanceSection() {
  const ui = useAppState((s) => s.ui);
  const profile = ui.profile;
  const startMode = ui.startMode ?? "inicio";
  return (
    <div className="nv-settings-section">
      <h2 className="nv-settings-title">{messageText("settings.section.appearance")}</h2>
      <p className="nv-settings-intro">{messageText("settings.appearance.intro")}</p>
      <div className="nv-card rounded-card nv-settings-card">
        <div className="nv-field">
          <div className="nv-field-label">{messageText("settings.appearance.profile")}</div>
          <SegmentedControl<Profile>
            flavour="radio"
            label={messageText("settings.appearance.profile")}
            value={profile}
            onChange={(p) => void applyProfile(p)}
            items={(["guiado", "desenvolvedor"] as Profile[]).map((p) => ({ value: p, label: messageText(`profile.${p}`), title: messageText(`profile.${p}.hint`) }))}
          />
          <div className="nv-field-hint">{messageText("settings.appearance.profileHint")}</div>
        </div>
        <div className="nv-field">
          <div className="nv-field-label">{messageText("settings.appearance.startMode")}</div>
          <SegmentedControl<"inicio" | "codigo">
            flavour="radio"
            label={messageText("settings.appearance.startMode")}
            value={startMode}
            onChange={(m) => {
              setSlice("ui", { startMode: m });
              void prefSet("ui.startMode", m);
            }}
            items={[
              { value: "inicio", label: messageText("mode.inicio") },
              { value: "codigo", label: messageText("mode.codigo") },
            ]}
          />
          <div className="nv-field-hint">{messageText("settings.appearance.startModeHint")}</div>
        </div>
        <Switch
          checked={ui.technicalDetails}
          label={messageText("settings.appearance.technical")}
          hint={messageText("settings.appearance.technicalHint")}
          onChange={(v) => {
            setSlice("ui", { technicalDetails: v });
            void prefSet("ui.technicalDetails", v);
          }}
        />
        <Switch
          checked={!ui.hideToolCommands}
          label={messageText("settings.appearance.toolCommands")}
          hint={messageText("settings.appearance.toolCommandsHint")}
          onChange={(v) => {
            setSlice("ui", { hideToolCommands: !v });
            void prefSet("ui.hideToolCommands", !v);
          }}
        />
      </div>
    </div>
  );
}

function SettingsScreen() {
  const section = useAppState((s) => s.ui.settingsSection);
  return (
    <div className="nv-settings">
      <div className="nv-settings-nav">
        <div className="nv-settings-head">
          <h1>{messageText("settings.title")}</h1>
          <IconButton icon="close" label={messageText("settings.close")} onClick={() => openScreen("project")} />
        </div>
        <SegmentedControl
          flavour="navigation"
          className="nv-settings-sections"
          label={messageText("settings.sections")}
          value={section}
          onChange={(s) => setSlice("ui", { settingsSection: s })}
          items={SETTINGS_SECTIONS.map((s) => ({ value: s, label: messageText(`settings.section.${s}`) }))}
        />
      </div>
      <div className="nv-settings-content">
        {section === "appearance" ? (
          <AppearanceSection />
        ) : (
          <Slot
            name={`settings.${section}`}
            fallback={
              <div className="nv-settings-section">
                <h2 className="nv-settings-title">{messageText(`settings.section.${section}`)}</h2>
                <EmptyState icon="settings" text={messageText("settings.notAvailable")} />
              </div>
            }
          />
        )}
      </div>
    </div>
  );
}

// ------------------------------------------------------------------------------- palette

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

function Palette({ onClose }: { onClose: () => void }) {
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

// ---------------------------------------------------------------------- first-run dialog

function ProfileDialog({ onDone }: { onDone: () => void }) {
  const [busy, setBusy] = useState(false);
  const choose = async (p: Profile) => {
    setBusy(true);
    const start = await applyProfile(p);
    applyStartMode(start, getState().ui.mode);
    onDone();
  };
  return (
    <Dialog title={messageText("onboarding.title")} onClose={() => {}} escapeDisabled className="nv-profile-dialog">
      <p className="nv-dialog-text">{messageText("onboarding.text")}</p>
      <div className="nv-profile-choices" role="group" aria-label={messageText("onboarding.choices")}>
        {(["guiado", "desenvolvedor"] as Profile[]).map((p) => (
          <button key={p} type="button" className="nv-profile-choice" aria-disabled={busy ? true : undefined} onClick={() => !busy && void choose(p)}>
            <span className="nv-profile-icon">
              <Icon name={p === "guiado" ? "sparkle" : "code"} size={18} />
            </span>
            <span className="nv-profile-name">{messageText(`profile.${p}`)}</span>
            <span className="nv-profile-hint">{messageText(`profile.${p}.hint`)}</span>
          </button>
        ))}
      </div>
    </Dialog>
  );
}

// --------------------------------------------------------------------------------- start

const isBool = (v: unknown): v is boolean => typeof v === "boolean";

interface CoreEvent {
  type?: unknown;
  harnessRoot?: unknown;
  harnessVersion?: unknown;
  context?: unknown;
  message?: unknown;
}

export function onCoreEvent(ev: CoreEvent | null): void {
  if (!ev || typeof ev !== "object") return;
  if (ev.type === "core.ready") {
    setSlice("core", {
      ready: true,
      harnessRoot: typeof ev.harnessRoot === "string" ? ev.harnessRoot : null,
      harnessVersion: typeof ev.harnessVersion === "string" ? ev.harnessVersion : null,
      down: null,
    });
  } else if (ev.type === "error") {
    const entry = { context: String(ev.context ?? ""), message: String(ev.message ?? "") };
    setSlice("core", (c) => ({ errors: [...c.errors, entry].slice(-100) }));
  }
}

export function onCoreDown(p: unknown): void {
  const d = (p ?? {}) as { code?: unknown; restarting?: unknown; restarts?: unknown };
  setSlice("core", {
    ready: false,
    down: {
      code: typeof d.code === "number" ? d.code : null,
      restarting: d.restarting === true,
      restarts: typeof d.restarts === "number" ? d.restarts : 0,
    },
  });
}

// The initialisation status of a project is watched once per path, however many users.
const initWatchers = new Map<string, number>();
function watchInit(path: string): () => void {
  const n = initWatchers.get(path) ?? 0;
  initWatchers.set(path, n + 1);
  if (n === 0) invoke("core_request", { payload: { type: "init.watch", project: path } }).catch(() => {});
  return () => {
    const left = (initWatchers.get(path) ?? 1) - 1;
    if (left > 0) initWatchers.set(path, left);
    else {
      initWatchers.delete(path);
      invoke("core_request", { payload: { type: "init.unwatch", project: path } }).catch(() => {});
    }
  };
}

async function loadRecent() {
  try {
    const recent = await invoke<RecentProject[]>("projects_recent");
    setSlice("project", { recent: Array.isArray(recent) ? recent : [] });
  } catch {
    // The list stays as it was.
  }
}

// The user's own show/hide of the centre per conversation, for the life of the page.
const centreChoices = new Map<string, boolean>();

function useStartup(setProfileDialog: (v: boolean) => void) {
  const layout = useLayout();
  const project = useAppState((s) => s.project.current);

  useEffect(() => {
    layout.setProject(!!project);
    if (!project) return;
    const stopInit = watchInit(project.path);
    const stopTree = project.hasGit ? holdProjectWatch(project.path) : null;
    return () => {
      stopInit();
      stopTree?.();
    };
  }, [project, layout]);

  useEffect(() => {
    let alive = true;
    const stops: (() => void)[] = [];
    stops.push(listen("core://event", (p) => onCoreEvent(p as CoreEvent)));
    stops.push(listen("core://down", onCoreDown));
    stops.push(
      listen("project://opened", (p) => {
        const info = p as ProjectInfo | null;
        if (info && typeof info.path === "string") applyProject({ path: info.path, hasGit: !!info.hasGit });
        void loadRecent();
      }),
    );
    stops.push(
      listen("prefs://changed", (p) => {
        const c = p as { key?: string; value?: unknown } | null;
        if (c?.key === "ui.technicalDetails" && isBool(c.value)) setSlice("ui", { technicalDetails: c.value });
        if (c?.key === "ui.hideToolCommands" && isBool(c.value)) setSlice("ui", { hideToolCommands: c.value });
      }),
    );

    (async () => {
      const win = { width: window.innerWidth, height: window.innerHeight };
      try {
        layout.load(await invoke("prefs_get", { key: "layout" }), win);
      } catch {
        layout.loadFailed();
      }
      try {
        const cur = await invoke<ProjectInfo | null>("project_current");
        if (alive && cur && typeof cur.path === "string") applyProject({ path: cur.path, hasGit: !!cur.hasGit });
      } catch {
        // No project: the welcome screen.
      }
      void loadRecent();
      const [technical, hideTools, startModeRaw] = await Promise.all([
        prefGet("ui.technicalDetails", false, isBool),
        prefGet("ui.hideToolCommands", true, isBool),
        prefGet<unknown>("ui.startMode", null, (v): v is unknown => true),
      ]);
      if (!alive) return;
      setSlice("ui", { technicalDetails: technical, hideToolCommands: hideTools, startMode: readStartMode(startModeRaw) });
      const first = await decideFirstRun();
      if (!alive) return;
      if (first.kind === "known") setSlice("ui", { profile: first.profile });
      else if (first.kind === "silent") await adoptDeveloperProfile();
      else if (first.kind === "ask") {
        setProfileDialog(true);
        return;
      }
      applyStartMode(getState().ui.startMode ?? "inicio", getState().ui.mode);
    })();

    for (const task of startupTasks()) {
      try {
        const stop = task();
        if (typeof stop === "function") stops.push(stop);
      } catch (err) {
        guiLog(`início: ${String(err)}`);
      }
    }
    return () => {
      alive = false;
      for (const s of stops) s();
      layout.flush();
    };
  }, [layout, setProfileDialog]);

  // Mode changes re-apply the mode's layout; a raised centre reveal shows the centre.
  const mode = useAppState((s) => s.ui.mode);
  const reveal = useAppState((s) => s.ui.centerReveal);
  useEffect(() => layout.setMode(mode), [layout, mode]);
  const lastReveal = useRef(reveal);
  useEffect(() => {
    if (reveal !== lastReveal.current) {
      lastReveal.current = reveal;
      if (!layout.snapshot().visible.center) layout.reveal("center");
    }
  }, [layout, reveal, mode]);

  // In "conversar" the centre holds the conversation's documents: shown when there are
  // some, hidden when there are none, unless the user chose otherwise for this conversation.
  const artifacts = useAppState((s) => s.session.artifacts);
  const appSessionId = useAppState((s) => s.session.appSessionId);
  const modeNow = useAppState((s) => s.ui.mode);
  const focusNow = useLayoutSnapshot().focus;
  useEffect(() => {
    layout.onUserChoice = (panel, visible) => {
      const s = getState();
      if (panel === "center" && s.ui.mode === "conversar") centreChoices.set(s.session.appSessionId ?? "", visible);
    };
    return () => {
      layout.onUserChoice = null;
    };
  }, [layout]);
  useEffect(() => {
    if (modeNow !== "conversar" || focusNow || !project) return;
    if (centreChoices.has(appSessionId ?? "")) return;
    if (conversationDocs(artifacts).length > 0) layout.autoShow("center");
    else layout.autoHide("center");
  }, [layout, modeNow, focusNow, artifacts, appSessionId, project]);
}

function useShortcuts(paletteOpen: boolean, setPalette: (v: boolean) => void) {
  const layout = useLayout();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = getState();
      const target = e.target as Element | null;
      const action = shortcutAction(e, {
        hasProject: !!s.project.current,
        screen: s.screen,
        focusMode: !!layout.snapshot().focus,
        inTerminal: !!target?.closest?.(".xterm, [data-terminal]"),
        overlayOpen: paletteOpen || !!document.querySelector("[data-dialog-open], .nv-popup"),
        editorSearchOpen: !!document.querySelector(".cm-search"),
      });
      if (!action) return;
      e.preventDefault();
      switch (action.kind) {
        case "palette":
          setPalette(true);
          break;
        case "search":
          openScreen("project");
          selectSidebarTab("search");
          setSlice("ui", { searchFocus: true });
          if (!layout.snapshot().visible.sidebar) layout.show("sidebar");
          break;
        case "mode":
          openMode(action.mode);
          break;
        case "toggle":
          if (getState().screen !== "project") {
            openScreen("project");
            layout.show(action.panel);
          } else layout.toggle(action.panel);
          break;
        case "focus": {
          const panel = (document.activeElement?.closest?.("[data-panel-id]")?.getAttribute("data-panel-id") ?? null) as Panel | null;
          layout.toggleFocus(panel, document.activeElement);
          break;
        }
        case "escapeFocus": {
          const back = layout.exitFocus();
          (back as HTMLElement | null)?.focus?.();
          break;
        }
        case "escapeScreen":
          openScreen("project");
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [layout, paletteOpen, setPalette]);
}

export function AppRoot() {
  const screen = useAppState((s) => s.screen);
  const [palette, setPalette] = useState(false);
  const [profileDialog, setProfileDialog] = useState(false);
  useStartup(setProfileDialog);
  useShortcuts(palette, setPalette);
  const overlay = screen !== "project";
  return (
    <div className="nv-app">
      <div className="nv-app-frame" inert={profileDialog ? true : undefined}>
        <TopBar onPalette={() => setPalette(true)} />
        <BannerQueue />
        <main className="nv-main" aria-label={messageText("layout.mainArea")}>
          <div className="nv-main-inner" inert={overlay ? true : undefined} aria-hidden={overlay ? true : undefined}>
            <Workbench />
          </div>
          {screen === "settings" && (
            <div className="nv-screen-overlay">
              <SettingsScreen />
            </div>
          )}
          {screen === "painel" && (
            <div className="nv-screen-overlay">
              <Slot name="painel" fallback={<EmptyState icon="chart" title={messageText("nav.painel")} text={messageText("area.notAvailable")} />} />
            </div>
          )}
        </main>
        <StatusBar />
        <Slot name="closeDialog" fallback={null} />
        <Slot name="notices" fallback={null} />
        <Slot name="updateDialog" fallback={null} />
      </div>
      {palette && <Palette onClose={() => setPalette(false)} />}
      {profileDialog && <ProfileDialog onDone={() => setProfileDialog(false)} />}
    </div>
  );
}

