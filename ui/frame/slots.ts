// Places of the frame where the views of the other parts of the application stand.
import type { ComponentType, ReactNode } from "react";
import { Component, createElement, lazy, Suspense, useState, useSyncExternalStore } from "react";
import { errorText } from "./api";
import { EmptyState } from "./controls";
import { loadLaterMessages, messageText } from "./i18n";

/** What an entry of the palette may do to the frame when it runs. */
export interface PaletteContext {
  /** Shows a panel of the workbench ("sidebar", "terminal", "planejamento") when it is hidden. */
  showPanel: (panel: string) => void;
}

export interface PaletteEntry {
  id: string;
  label: string;
  kind: "command" | "file" | "spec";
  disabledReason?: string | null;
  run: (ctx: PaletteContext) => void;
}

const views = new Map<string, ComponentType<Record<string, unknown>>>();
const startups = new Set<() => void | (() => void)>();
const paletteSources = new Set<() => PaletteEntry[]>();
const listeners = new Set<() => void>();
let version = 0;

function changed() {
  version += 1;
  for (const fn of [...listeners]) fn();
}

/** Puts a view in a slot of the frame; returns the function that takes it out again. */
export function registerView<P extends object>(slot: string, component: ComponentType<P>): () => void {
  views.set(slot, component as ComponentType<Record<string, unknown>>);
  changed();
  return () => {
    if (views.get(slot) === (component as unknown)) {
      views.delete(slot);
      changed();
    }
  };
}

const lazyLoads: (() => Promise<unknown>)[] = [];

/** Where a view's code failed to arrive, that place says so; the rest of the page stays,
 * and the view is fetched again the next time it is drawn. */
class LoadFailure extends Component<{ children: ReactNode }, { failed: boolean; error: unknown }> {
  state = { failed: false, error: null as unknown };
  static getDerivedStateFromError(error: unknown) {
    return { failed: true, error };
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return createElement(
      "div",
      { role: "alert" },
      createElement(EmptyState, { icon: "warning", text: messageText("area.loadFailed", { message: errorText(this.state.error) }) }),
    );
  }
}

/** A view whose code is fetched and parsed only when it is first drawn or when the page
 * is idle after its first view (`preloadLazyViews`), so the first view does not wait for
 * it; nothing stands in its place while it loads. Its code runs once the texts of the
 * later views are in the catalogue. */
export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<{ default: ComponentType<P> }> | null = null;
  let Lazy: ComponentType<P>;
  const fetch = () =>
    (loading ??= loadLaterMessages()
      .then(() => load())
      .then(
        (component) => {
          loaded = component;
          return { default: component };
        },
        (err: unknown) => {
          // React keeps a failed lazy component failed: the next draw gets a fresh one.
          loading = null;
          Lazy = lazy(fetch) as ComponentType<P>;
          throw err;
        },
      ));
  lazyLoads.push(fetch);
  Lazy = lazy(fetch) as ComponentType<P>;
  return function LazyView(props: P) {
    // Decided once per mount: a view drawn while its code was loading keeps its place in
    // the tree (and its state) when the code arrives.
    const [ready] = useState(() => loaded);
    if (ready) return createElement(ready, props);
    return createElement(LoadFailure, null, createElement(Suspense, { fallback: null }, createElement(Lazy, props)));
  };
}

/** Fetches the code of every lazy view, one after the other, so that opening one later
 * draws it at once. A view whose code
 * failed to arrive is asked for again when it is drawn. */
export async function preloadLazyViews(): Promise<void> {
  for (const fetch of [...lazyLoads]) {
    try {
      await fetch();
    } catch {
      // Drawn later, the view meets the same failure in its own place.
    }
  }
}

export function viewFor(slot: string): ComponentType<Record<string, unknown>> | undefined {
  return views.get(slot);
}

/** Work a view needs done when the application root starts; it may return its cleanup. */
export function registerStartup(fn: () => void | (() => void)): () => void {
  startups.add(fn);
  return () => startups.delete(fn);
}
export function startupTasks(): (() => void | (() => void))[] {
  return [...startups];
}

/** Extra entries of the command palette (conversation commands, feature folders, files). */
export function registerPaletteEntries(fn: () => PaletteEntry[]): () => void {
  paletteSources.add(fn);
  changed();
  return () => {
    paletteSources.delete(fn);
    changed();
  };
}
/** Tells an open palette that a source's entries changed (the project's files were read). */
export function paletteEntriesChanged(): void {
  changed();
}

export function extraPaletteEntries(): PaletteEntry[] {
  const out: PaletteEntry[] = [];
  for (const fn of paletteSources) {
    try {
      out.push(...fn());
    } catch {
      // A broken source must not take the palette down.
    }
  }
  return out;
}

export function useSlotsVersion(): number {
  return useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => version,
  );
}

// The file tree tells the palette whether the project's files are still loading.
let filesPending: () => boolean = () => false;
export function setPaletteFilesPending(fn: () => boolean): void {
  filesPending = fn;
}
export function paletteFilesPending(): boolean {
  try {
    return filesPending();
  } catch {
    return false;
  }
}
