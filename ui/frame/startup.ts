// Start-up: the project to show, the first run, the core's events and the watchers of a
// project's init state.
import { useEffect, useRef } from "react";
import { guiLog, holdProjectWatch, invoke, listen, prefGet } from "./api";
import { useLayout, useLayoutSnapshot } from "./layoutContext";
import { getState, setSlice, useAppState, type Mode, type ProjectInfo, type RecentProject } from "./store";
import { startupTasks } from "./slots";
import { adoptDeveloperProfile, applyStartMode, decideFirstRun, readStartMode } from "./profile";
import { applyProject } from "./project";
import { conversationDocs } from "./documents";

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

export function useStartup(setProfileDialog: (v: boolean) => void) {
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
