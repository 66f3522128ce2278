// Profiles, the start mode and the first-run choice.
import { invoke, prefSet } from "./api";
import { setSlice, type Profile } from "./store";
import { switchMode } from "./navigation";

export const PROFILES: readonly Profile[] = ["guiado", "desenvolvedor"];
export const isProfile = (v: unknown): v is Profile => v === "guiado" || v === "desenvolvedor";

export function readStartMode(v: unknown): "inicio" | "codigo" {
  return v === "codigo" ? "codigo" : "inicio";
}

/** Sets the profile's values in `ui` and writes them, in order; returns its start mode. */
export async function applyProfile(profile: Profile): Promise<"inicio" | "codigo"> {
  const startMode = profile === "guiado" ? "inicio" : "codigo";
  if (profile === "guiado") setSlice("ui", { profile, technicalDetails: false, hideToolCommands: true, startMode });
  else setSlice("ui", { profile, technicalDetails: true, startMode });
  await prefSet("ui.profile", profile);
  await prefSet("ui.technicalDetails", profile === "desenvolvedor");
  if (profile === "guiado") await prefSet("ui.hideToolCommands", true);
  await prefSet("ui.startMode", startMode);
  return startMode;
}

export type FirstRun = { kind: "known"; profile: Profile } | { kind: "ask" } | { kind: "silent" } | { kind: "skip" };

/**
 * What to do about the profile at start: a stored profile is taken; a failed read goes on
 * without asking; with no saved layout the user is asked, with one "desenvolvedor" is
 * taken silently.
 */
export async function decideFirstRun(): Promise<FirstRun> {
  let stored: unknown;
  try {
    stored = await invoke("prefs_get", { key: "ui.profile" });
  } catch {
    return { kind: "skip" };
  }
  if (isProfile(stored)) return { kind: "known", profile: stored };
  let layout: unknown;
  try {
    layout = await invoke("prefs_get", { key: "layout" });
  } catch {
    return { kind: "skip" };
  }
  return layout === null || layout === undefined ? { kind: "ask" } : { kind: "silent" };
}

/** A user from before profiles existed: the profile is recorded, their own settings stay. */
export async function adoptDeveloperProfile(): Promise<void> {
  setSlice("ui", { profile: "desenvolvedor" });
  await prefSet("ui.profile", "desenvolvedor");
}

export function applyStartMode(mode: "inicio" | "codigo", current: string): void {
  if (mode !== current) switchMode(mode);
}
