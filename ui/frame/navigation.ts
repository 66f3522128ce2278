// Navigation over the store, used by every view.
import { getState, setSlice, setState, type Mode, type Screen, type SidebarTab } from "./store";
import { isMode } from "./layout";

export function openScreen(screen: Screen): void {
  setState({ screen });
}

export function openSettings(section?: string): void {
  if (section) setSlice("ui", { settingsSection: section });
  openScreen("settings");
}

export function openPainel(tab: string = "overview"): void {
  setSlice("ui", { painelTab: tab });
  openScreen("painel");
}

export function switchMode(mode: Mode): void {
  if (!isMode(mode)) return;
  if (getState().screen !== "project") openScreen("project");
  const ui = getState().ui;
  const patch: Partial<typeof ui> = {};
  if (ui.mode !== mode) patch.mode = mode;
  if (mode !== "conversar") patch.centerReveal = ui.centerReveal + 1;
  setSlice("ui", patch);
}

/** The mode switch, shortcuts, palette and run pill change modes only with a project open. */
export function openMode(mode: Mode): boolean {
  if (!getState().project.current) return false;
  switchMode(mode);
  return true;
}

export function openHome(view: "list" | "board" = "list"): void {
  setSlice("ui", view === "list" ? { homeView: "list", homeBoardFullscreen: false } : { homeView: "board" });
  switchMode("inicio");
}

export function selectSidebarTab(tab: SidebarTab): void {
  setSlice("ui", { sidebarTab: tab });
}
