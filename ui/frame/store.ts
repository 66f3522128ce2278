// The page's one state store: a plain object of named slices. Views read it through a
// selector and change it only through the operations below; nothing is kept in the
// browser's storage (what must survive a restart is written to the preferences).
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export type Mode = "inicio" | "conversar" | "construir" | "revisar" | "codigo";
export type Screen = "project" | "settings" | "painel";
export type SidebarTab = "files" | "search" | "git";
export type Profile = "guiado" | "desenvolvedor";

export interface ProjectInfo {
  path: string;
  hasGit: boolean;
}
export interface RecentProject {
  path: string;
  lastOpenedAt: number;
}

export interface Tab {
  id: string;
  sessionId: string | null;
  project: string | null;
  worktree: unknown;
  resumed: boolean;
  firstMessageSent: boolean;
  rejection: unknown;
  conversationId: string | null;
  historyNotice: unknown;
  conversationTitle: string | null;
  commandScreen: string | null;
  engine: string | null;
  [extra: string]: unknown;
}

// Tab ids count for the life of the page, across resets.
let tabCounter = 0;
export function newTab(fields: Partial<Tab> = {}): Tab {
  tabCounter += 1;
  return {
    id: `tab-${tabCounter}`,
    sessionId: null,
    project: null,
    worktree: null,
    resumed: false,
    firstMessageSent: false,
    rejection: null,
    conversationId: null,
    historyNotice: null,
    conversationTitle: null,
    commandScreen: null,
    engine: null,
    ...fields,
  };
}

const modelSlot = () => ({
  models: [] as unknown[],
  status: "loading" as string,
  reason: null as string | null,
  enginePath: null as string | null,
  defaultModel: null as string | null,
  defaultState: "idle" as string,
  saveError: null as string | null,
  warnings: [] as unknown[],
});

export function initialState() {
  const firstTab = newTab();
  return {
    screen: "project" as Screen,
    project: {
      current: null as ProjectInfo | null,
      recent: [] as RecentProject[],
      opening: false,
      gitInitRunning: false,
      error: null as string | null,
      testCmd: null as string | null,
      stackRule: null as unknown,
      initSteps: null as unknown,
    },
    engines: {
      items: [] as unknown[],
      checking: false,
      path: null as string | null,
      os: null as string | null,
      error: null as string | null,
      checkedAt: null as number | null,
      defaultBuild: { engine: null as string | null, state: "idle" as string, saveError: null as string | null },
    },
    models: { claude: modelSlot(), codex: modelSlot(), cursor: modelSlot() },
    session: {
      starting: false,
      active: false,
      project: null as string | null,
      command: null as string | null,
      sessionId: null as string | null,
      appSessionId: null as string | null,
      model: null as string | null,
      selectedModel: null as string | null,
      modelSwitch: null as unknown,
      modelNotice: false,
      lastError: null as string | null,
      engineStatus: null as string | null,
      engine: null as string | null,
      permissionMode: null as string | null,
      turn: 0,
      busy: false,
      events: [] as unknown[],
      asks: [] as unknown[],
      permissions: [] as unknown[],
      answered: [] as unknown[],
      // this page's answers to permission requests, by request id
      decisions: {} as Record<string, string>,
      blocked: null as unknown,
      result: null as unknown,
      artifacts: null as unknown,
      diff: null as unknown,
      tasks: [] as unknown[],
      pendingFirstMessage: null as unknown,
      autoEndedPlanning: false,
      resumedSession: false,
      endedWithReturned: false,
      resuming: null as unknown,
      composerInbox: [] as unknown[],
      messages: {} as Record<string, unknown>,
      returnedPending: false,
      pluginInstall: null as unknown,
    },
    tabs: { items: [firstTab] as Tab[], activeId: firstTab.id },
    run: {
      state: null as unknown,
      log: [] as unknown[],
      starting: false,
      active: false,
      cancelling: false,
      started: null as unknown,
      finished: null as unknown,
      blocked: null as unknown,
      form: null as unknown,
      externalLock: null as unknown,
    },
    executions: { entries: {} as Record<string, unknown>, displayedRun: null as unknown, mainRun: null as unknown },
    worktrees: {
      items: [] as unknown[],
      availability: null as unknown,
      notices: [] as unknown[],
      integrateResult: null as unknown,
      // the base branch the last integration went into, for its status line
      integrateBase: "" as string,
      loading: false,
      error: null as string | null,
    },
    history: { version: 0 },
    terminal: { requests: [] as unknown[], nextId: 1 },
    ui: {
      mode: "codigo" as Mode,
      sidebarTab: "files" as SidebarTab,
      settingsSection: "engines" as string,
      painelTab: "overview" as string,
      homeView: "list" as "list" | "board",
      homeBoardFullscreen: false,
      centerReveal: 0,
      chatFocus: 0,
      modeFocus: null as string | null,
      commandScreen: null as string | null,
      searchFocus: false,
      branchSelectorFocus: 0,
      profile: null as Profile | null,
      startMode: null as "inicio" | "codigo" | null,
      technicalDetails: false,
      hideToolCommands: true,
      baseDismissed: {} as Record<string, boolean>,
      runDoc: null as unknown,
      historicalRun: null as unknown,
      buildSummaryClosed: null as unknown,
      artifactPath: null as string | null,
      sessionEngine: null as string | null,
      nextSessionModels: {} as Record<string, string>,
      planningDraft: null as unknown,
      chatDraft: null as unknown,
      chatAttachments: null as unknown,
      attachmentsByProject: {} as Record<string, string>,
      gitSections: { staged: true, changes: true, graph: true, worktrees: true },
      gitChangesView: "list" as string,
      gitShowBuilds: false,
      runInWorktree: false,
      sessionInWorktree: false,
    },
    editor: {
      tabs: [] as unknown[],
      active: null as string | null,
      reveal: null as unknown,
      dirty: new Set<string>(),
      keys: {} as Record<string, unknown>,
    },
    git: {
      status: null as unknown,
      log: [] as unknown[],
      loading: false,
      error: null as string | null,
      lastCommit: null as unknown,
      selected: null as unknown,
      diffLayout: "side-by-side" as string,
      commitSelected: null as unknown,
      commitFiles: null as unknown,
      commitFilesError: null as string | null,
      commitFile: null as unknown,
      worktreeChange: null as unknown,
      branches: null as unknown,
      notice: null as unknown,
      operation: null as unknown,
      result: null as unknown,
      toast: null as unknown,
      logExhausted: false,
      logLoadingMore: false,
    },
    files: { expanded: new Set<string>(), selected: null as string | null },
    core: {
      ready: false,
      harnessRoot: null as string | null,
      harnessVersion: null as string | null,
      down: null as { code: number | null; restarting: boolean; restarts: number } | null,
      errors: [] as { context: string; message: string }[],
    },
    update: {
      check: null as unknown,
      checking: false,
      installing: false,
      error: null as string | null,
      checkedAt: null as number | null,
      confirm: null as unknown,
      confirming: false,
      confirmError: null as string | null,
    },
    notifications: { muted: false, sound: true, popup: true, loaded: false, popupNotice: false },
    notificationCenter: { items: [] as unknown[], open: false, nextId: 1 },
    trello: {
      connected: null as boolean | null,
      hasApiKey: null as boolean | null,
      apiKeyMasked: null as string | null,
      revoked: false,
      tokenInput: false,
      connecting: false,
      boards: [] as unknown[],
      selectedBoardId: null as string | null,
      board: null as unknown,
      loadingBoards: false,
      loadingBoard: false,
      planning: [] as unknown[],
      error: null as unknown,
      lastSyncedAt: null as number | null,
      syncError: null as unknown,
      filters: { query: "", labelKeys: [] as string[], memberIds: [] as string[] },
      sheet: { cardId: null as string | null, generation: 0, status: "idle" as string, data: null as unknown, error: null as unknown },
      openError: null as string | null,
      doneList: null as unknown,
      moving: [] as unknown[],
      moveError: null as string | null,
    },
    trelloAutomation: {
      activeCard: null as unknown,
      activeLoaded: false,
      savedBoardId: null as string | null,
      warnings: [] as unknown[],
      writePermissionRequired: false,
      flow: { boardId: null as string | null, rules: [] as unknown[], loading: false, error: null as string | null },
      flowOpen: false,
    },
    trelloNewCard: { byProject: {} as Record<string, unknown> },
    painel: {
      filters: { period: "30d", project: null as string | null, boardId: "all", currency: "USD" },
      view: null as unknown,
      loading: false,
      trelloLoading: false,
      error: null as string | null,
      trelloReadAt: null as number | null,
      boards: [] as unknown[],
      projects: [] as unknown[],
      exportStatus: { state: "idle" as string, message: null as string | null },
    },
  };
}

export type State = ReturnType<typeof initialState>;
export type SliceName = Exclude<keyof State, "screen">;
export type Change<T> = Partial<T> | ((current: T) => Partial<T>);

const inner = createStore<State>(() => initialState());

// zustand's own listeners get (state, previous); ours take no arguments and are kept in
// our own list. The list is replaced, never changed in place, when one is added or
// removed, so a notification runs over the list as it began without copying it: one added
// while notifying waits for the next change.
let listeners: Array<() => void> = [];
function notify() {
  for (const fn of listeners) fn();
  notifyViews();
}

// The views' selectors are run on a change apart from the listeners above: a batch of
// events (a stream delivers dozens at once) tells the views once at its end, when they draw
// anyway, instead of running every selector of the page after each event.
// React's store hook calls its listener without arguments; zustand's type asks for two.
type ViewListener = (state: State, previous: State) => void;
const views = new Set<ViewListener>();
let holding = 0;
let viewsBehind = false;
function notifyViews() {
  if (holding > 0) {
    viewsBehind = true;
    return;
  }
  const state = inner.getState();
  for (const fn of [...views]) fn(state, state);
}

/** Runs `fn` with the views told of its changes once, when it ends. */
export function holdingViews<T>(fn: () => T): T {
  holding++;
  try {
    return fn();
  } finally {
    holding--;
    if (holding === 0 && viewsBehind) {
      viewsBehind = false;
      notifyViews();
    }
  }
}

const viewStore = {
  getState: inner.getState,
  getInitialState: inner.getInitialState,
  subscribe(fn: ViewListener) {
    views.add(fn);
    return () => void views.delete(fn);
  },
};

export function getState(): State {
  return inner.getState();
}

export function setState(change: Change<State>): void {
  const cur = inner.getState();
  const patch = typeof change === "function" ? change(cur) : change;
  inner.setState({ ...cur, ...patch }, true);
  notify();
}

export function setSlice<K extends SliceName>(name: K, change: Change<State[K]>): void {
  const cur = inner.getState();
  const slice = cur[name];
  const patch = typeof change === "function" ? change(slice) : change;
  inner.setState({ ...cur, [name]: { ...slice, ...patch } }, true);
  notify();
}

export function subscribe(listener: () => void): () => void {
  listeners = [...listeners, listener];
  return () => {
    listeners = listeners.filter((l) => l !== listener);
  };
}

export function reset(): void {
  inner.setState(initialState(), true);
  notify();
}

/** The selector hook: the view re-draws when the selected value changes identity. */
export function useAppState<T>(selector: (s: State) => T): T {
  return useStore(viewStore, selector);
}

export const store = { getState, setState, setSlice, subscribe, reset };
