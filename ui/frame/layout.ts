// Rules of the workbench layout: the four panels, their sizes per mode, the user's saved
// visibility choices, the interface's own temporary override and focus mode. The
// controller is free of the DOM; timers and the preference writer are handed in.
import type { Mode } from "./store";

export const MODES: readonly Mode[] = ["inicio", "conversar", "construir", "revisar", "codigo"];
export type Panel = "sidebar" | "center" | "planejamento" | "terminal";
export const PANELS: readonly Panel[] = ["sidebar", "center", "planejamento", "terminal"];
export const MIN_SIZE: Readonly<Record<Panel, number>> = { sidebar: 160, center: 200, planejamento: 200, terminal: 200 };
export const RAIL = 52;
export const SAVE_DELAY_MS = 300;

type Preset = Record<Panel, { size: number; hidden: boolean }>;
const p = (size: number, hidden = false) => ({ size, hidden });
export const PRESETS: Readonly<Record<Mode, Preset>> = {
  inicio: { sidebar: p(240, true), center: p(480), planejamento: p(380), terminal: p(240, true) },
  conversar: { sidebar: p(240), center: p(480), planejamento: p(480), terminal: p(240, true) },
  construir: { sidebar: p(240), center: p(480), planejamento: p(380, true), terminal: p(240, true) },
  revisar: { sidebar: p(240, true), center: p(480), planejamento: p(380, true), terminal: p(240, true) },
  codigo: { sidebar: p(240), center: p(480), planejamento: p(380), terminal: p(240) },
};

export type Sizes = Record<Panel, number>;
export type Visible = Record<Panel, boolean>;
export type Choice = "open" | "closed";
export interface SavedLayout {
  panels: Partial<Record<Panel, Choice>>;
  modes: Record<Mode, Sizes>;
}
export interface Window2 {
  width: number;
  height: number;
}

export const isMode = (v: unknown): v is Mode => typeof v === "string" && (MODES as string[]).includes(v);

function presetSizes(mode: Mode): Sizes {
  const pr = PRESETS[mode];
  return { sidebar: pr.sidebar.size, center: pr.center.size, planejamento: pr.planejamento.size, terminal: pr.terminal.size };
}

export function presetLayout(): SavedLayout {
  const modes = {} as Record<Mode, Sizes>;
  for (const m of MODES) modes[m] = presetSizes(m);
  return { panels: {}, modes };
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

function sizeOf(entry: unknown): unknown {
  return isObj(entry) ? entry.size : undefined;
}

/** Reads the "layout" preference, bounded by the window; anything unusable gives presets. */
export function readLayout(value: unknown, win: Window2): SavedLayout {
  const doc = isObj(value) ? value : {};
  const current = doc.version === 2;
  const out = presetLayout();
  for (const mode of MODES) {
    let entry: unknown;
    if (current) entry = isObj(doc.modes) ? doc.modes[mode] : undefined;
    else entry = mode === "codigo" ? doc : undefined;
    if (!isObj(entry)) continue;
    for (const panel of PANELS) {
      let raw = sizeOf(entry[panel]);
      if (panel === "planejamento" && entry[panel] === undefined) raw = sizeOf(entry.chat);
      const limit = panel === "terminal" ? win.height : win.width;
      if (typeof raw === "number" && Number.isFinite(raw) && raw > 0 && raw <= limit) {
        out.modes[mode][panel] = Math.max(MIN_SIZE[panel], Math.round(raw));
      }
    }
  }
  if (current && isObj(doc.panels)) {
    for (const panel of PANELS) {
      const v = doc.panels[panel];
      if (v === "open" || v === "closed") out.panels[panel] = v;
    }
  }
  for (const mode of MODES) {
    for (const panel of PANELS) out.modes[mode][panel] = Math.max(MIN_SIZE[panel], out.modes[mode][panel]);
  }
  return out;
}

export function serializeLayout(saved: SavedLayout): unknown {
  const modes: Record<string, unknown> = {};
  for (const mode of MODES) {
    const e: Record<string, { size: number }> = {};
    for (const panel of PANELS) e[panel] = { size: saved.modes[mode][panel] };
    modes[mode] = e;
  }
  return { version: 2, panels: { ...saved.panels }, modes };
}

/** Which panels a mode shows: the override first, then the user's choice, then the preset. */
export function visibilityOf(mode: Mode, panels: SavedLayout["panels"], override: Partial<Visible>): Visible {
  const v = {} as Visible;
  for (const panel of PANELS) {
    if (override[panel] !== undefined) v[panel] = override[panel]!;
    else if (panels[panel] !== undefined) v[panel] = panels[panel] === "open";
    else v[panel] = !PRESETS[mode][panel].hidden;
  }
  if (!PANELS.some((x) => v[x])) v[mode === "conversar" ? "planejamento" : "center"] = true;
  return v;
}

export function visibleCount(v: Visible): number {
  return PANELS.filter((x) => v[x]).length;
}

/** Sizes fitted into the space the workbench has. */
export function fitSizes(sizes: Sizes, v: Visible, avail: Window2): Sizes {
  const out = { ...sizes };
  if (v.center && v.terminal) {
    const max = Math.max(MIN_SIZE.terminal, avail.height - MIN_SIZE.center);
    out.terminal = Math.min(Math.max(out.terminal, MIN_SIZE.terminal), max);
  }
  if (v.center || v.terminal) {
    const sides: Panel[] = (["sidebar", "planejamento"] as Panel[]).filter((x) => v[x]);
    let excess = sides.reduce((a, x) => a + out[x], 0) + MIN_SIZE.center - avail.width;
    while (excess > 0) {
      const shrinkable = sides.filter((x) => out[x] > MIN_SIZE[x]).sort((a, b) => out[b] - out[a]);
      if (shrinkable.length === 0) break;
      const big = shrinkable[0];
      const next = shrinkable[1];
      const room = out[big] - MIN_SIZE[big];
      // Bring the larger panel down to the next one first, so both shrink together.
      const step = Math.max(1, Math.min(excess, room, next ? Math.max(1, out[big] - out[next]) : room));
      out[big] -= step;
      excess -= step;
    }
  }
  return out;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface LayoutSnapshot {
  mode: Mode;
  visible: Visible;
  sizes: Sizes;
  focus: Panel | null;
  loaded: boolean;
  hasProject: boolean;
}

interface FocusMemo {
  sizes: Sizes;
  override: Partial<Visible>;
  restoreFocus: Element | null;
}

/** The live layout of one workbench. */
export class LayoutController {
  private saved: SavedLayout = presetLayout();
  private override: Partial<Visible> = {};
  private mode: Mode = "codigo";
  private hasProject = false;
  private loaded = false;
  private focus: Panel | null = null;
  private memo: FocusMemo | null = null;
  private pending: unknown = null;
  private avail: Window2 = { width: 1280, height: 800 };
  private listeners = new Set<() => void>();
  private snap: LayoutSnapshot;
  /** Called with each visibility change the user makes by hand. */
  onUserChoice: ((panel: Panel, visible: boolean) => void) | null = null;
  lastFocusedPanel: Panel | null = null;

  constructor(
    private write: (doc: unknown) => Promise<unknown> | void,
    private timers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as number) },
  ) {
    this.snap = this.compute();
  }

  // -- reading -----------------------------------------------------------------------
  snapshot(): LayoutSnapshot {
    return this.snap;
  }
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  savedLayout(): SavedLayout {
    return this.saved;
  }
  layoutOf(mode: Mode): { visible: Visible; sizes: Sizes } {
    return { visible: visibilityOf(mode, this.saved.panels, this.noProjectOverride({})), sizes: { ...this.saved.modes[mode] } };
  }
  hideReason(panel: Panel): string | null {
    const v = this.snap.visible;
    return v[panel] && visibleCount(v) === 1 ? "layout.hide.lastPanel" : null;
  }

  // -- set-up ------------------------------------------------------------------------
  load(value: unknown, win: Window2): void {
    this.saved = readLayout(value, win);
    this.loaded = true;
    this.changed();
  }
  loadFailed(): void {
    this.saved = presetLayout();
    this.loaded = true;
    this.changed();
  }
  setAvailable(avail: Window2): void {
    this.avail = avail;
    this.changed();
  }
  setProject(hasProject: boolean): void {
    if (hasProject === this.hasProject) return;
    this.hasProject = hasProject;
    this.endFocus(false);
    if (hasProject) this.override = {};
    this.changed();
  }
  setMode(mode: Mode): void {
    if (!isMode(mode) || mode === this.mode) return;
    this.endFocus(false);
    this.override = {};
    this.mode = mode;
    this.changed();
  }

  // -- the user's changes ------------------------------------------------------------
  show(panel: Panel): boolean {
    return this.userSet(panel, true);
  }
  hide(panel: Panel): boolean {
    return this.userSet(panel, false);
  }
  toggle(panel: Panel): boolean {
    return this.userSet(panel, !this.snap.visible[panel]);
  }
  private userSet(panel: Panel, visible: boolean): boolean {
    this.endFocus(false);
    if (!visible && this.hideReason(panel)) return false;
    delete this.override[panel];
    this.saved = { ...this.saved, panels: { ...this.saved.panels, [panel]: visible ? "open" : "closed" } };
    this.changed();
    this.scheduleSave();
    this.onUserChoice?.(panel, visible);
    return true;
  }

  /** A size the user gave a panel by dragging or with the keyboard on a separator. */
  resize(panel: Panel, size: number): void {
    if (this.focus) return;
    const limit = panel === "terminal" ? this.avail.height : this.avail.width;
    if (!Number.isFinite(size) || size > limit) return;
    const rounded = Math.round(size);
    if (rounded <= 0) {
      if (!this.hideReason(panel)) this.userSet(panel, false);
      return;
    }
    const sizes = { ...this.saved.modes[this.mode], [panel]: Math.max(MIN_SIZE[panel], rounded) };
    this.saved = { ...this.saved, modes: { ...this.saved.modes, [this.mode]: sizes } };
    if (!this.snap.visible[panel]) {
      delete this.override[panel];
      this.saved.panels = { ...this.saved.panels, [panel]: "open" };
    }
    this.changed();
    this.scheduleSave();
  }

  // -- the interface's own changes ---------------------------------------------------
  autoShow(panel: Panel): void {
    if (this.focus) return;
    this.override = { ...this.override, [panel]: true };
    this.changed();
  }
  autoHide(panel: Panel): void {
    if (this.focus) return;
    if (this.hideReason(panel)) return;
    this.override = { ...this.override, [panel]: false };
    this.changed();
  }
  /** Shows a panel (the centre after a mode change, a view asking to be seen). */
  reveal(panel: Panel): void {
    if (this.focus === panel) return;
    if (this.focus) this.endFocus(true);
    if (!this.snap.visible[panel]) this.autoShow(panel);
  }

  // -- focus mode --------------------------------------------------------------------
  canFocus(panel: Panel): boolean {
    if (!this.loaded) return false;
    return this.hasProject || (panel !== "sidebar" && panel !== "planejamento");
  }
  enterFocus(panel: Panel, active: Element | null = null): void {
    if (!this.canFocus(panel)) return;
    if (!this.memo) {
      this.flush();
      this.memo = { sizes: { ...this.saved.modes[this.mode] }, override: { ...this.override }, restoreFocus: active };
    }
    this.focus = panel;
    const only: Partial<Visible> = {};
    for (const x of PANELS) only[x] = x === panel;
    this.override = only;
    this.changed();
  }
  exitFocus(): Element | null {
    return this.endFocus(true);
  }
  toggleFocus(panel?: Panel | null, active: Element | null = null): void {
    if (this.focus) {
      this.exitFocus();
      return;
    }
    const v = this.snap.visible;
    const target =
      panel ?? (this.lastFocusedPanel && v[this.lastFocusedPanel] ? this.lastFocusedPanel : v.planejamento ? "planejamento" : null);
    if (target) this.enterFocus(target, active);
  }
  private endFocus(notify: boolean): Element | null {
    if (!this.memo) return null;
    const memo = this.memo;
    this.memo = null;
    this.focus = null;
    this.saved = { ...this.saved, modes: { ...this.saved.modes, [this.mode]: memo.sizes } };
    this.override = memo.override;
    if (notify) this.changed();
    const el = memo.restoreFocus;
    return el && el.isConnected ? el : null;
  }

  // -- saving ------------------------------------------------------------------------
  private scheduleSave(): void {
    if (this.focus) return;
    if (this.pending !== null) this.timers.clear(this.pending);
    this.pending = this.timers.set(() => {
      this.pending = null;
      this.writeNow();
    }, SAVE_DELAY_MS);
  }
  /** Writes a pending save at once (the layout goes away, or focus mode begins). */
  flush(): void {
    if (this.pending === null) return;
    this.timers.clear(this.pending);
    this.pending = null;
    this.writeNow();
  }
  private writeNow(): void {
    try {
      const r = this.write(serializeLayout(this.saved));
      if (r && typeof (r as Promise<unknown>).catch === "function") (r as Promise<unknown>).catch(() => {});
    } catch {
      // A failed write keeps the layout for this session.
    }
  }

  // -- internals ---------------------------------------------------------------------
  private noProjectOverride(base: Partial<Visible>): Partial<Visible> {
    if (this.hasProject) return base;
    const o: Partial<Visible> = { ...base, sidebar: false, planejamento: false };
    return o;
  }
  private compute(): LayoutSnapshot {
    const override = this.focus ? this.override : this.noProjectOverride(this.override);
    const visible = visibilityOf(this.mode, this.saved.panels, override);
    if (!this.hasProject && !this.focus && !visible.center && !visible.terminal) visible.center = true;
    const sizes = fitSizes(this.saved.modes[this.mode], visible, this.avail);
    return { mode: this.mode, visible, sizes, focus: this.focus, loaded: this.loaded, hasProject: this.hasProject };
  }
  private changed(): void {
    this.snap = this.compute();
    for (const fn of [...this.listeners]) fn();
  }
  dispose(): void {
    this.flush();
    this.listeners.clear();
  }
}
