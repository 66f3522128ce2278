// The git panel's rules that need no screen: the shapes the backend answers, the human
// reading of git's errors, the sync button, the reasons a control is disabled, the
// default branch, the saved panel choices, the history's chips and badges, and the
// hunks the diff view hands to the revert.
import { messageText as m, messageTextPlural } from "../../frame/i18n";
import { storedObject } from "../storedValue";

export type ChangeKind = "modificado" | "novo" | "removido" | "renomeado";
export interface StatusEntry {
  path: string;
  kind: ChangeKind | string;
}
export interface GitStatus {
  staged: StatusEntry[];
  unstaged: StatusEntry[];
  untracked: string[];
  conflicts: string[];
}
export interface BranchDetail {
  name: string;
  upstream: string | null;
  ahead: number | null;
  behind: number | null;
  lastCommitDate: string;
}
export interface BranchesInfo {
  current: string | null;
  branches: string[];
  detached: boolean;
  upstream: string | null;
  ahead: number | null;
  behind: number | null;
  remotes: string[];
  publishRemote: string | null;
  branchDetails: BranchDetail[];
  remoteBranches: string[];
  remoteDefault: string | null;
  rebaseBase: string | null;
  publishedSinceBase: number | null;
  mergeInProgress: boolean;
  mergeMessage: string | null;
  rebaseInProgress: boolean;
}
export interface CommitRef {
  name: string;
  kind: "local" | "remote" | "tag" | string;
}
export interface CommitEntry {
  hash: string;
  message: string;
  author: string;
  date: string;
  refs: CommitRef[];
  head: boolean;
  parents: string[];
  trailers: { phase: string | null; card: string | null; spec: string | null };
  inUpstream: boolean;
}
export interface CommitFile {
  path: string;
  kind: string;
  old_path?: string | null;
}
export interface DiffResult {
  patch: string;
  before: string;
  after: string;
}

export type OperationKind =
  | "commit"
  | "commitAndPush"
  | "commitAndSync"
  | "amend"
  | "sync"
  | "push"
  | "createBranch"
  | "publish"
  | "checkout"
  | "merge"
  | "stage"
  | "unstage"
  | "discard"
  | "revertHunk"
  | "fetch"
  | "pull"
  | "stash"
  | "stashPop"
  | "rebase"
  | "deleteBranch"
  | "checkoutRemote";

export interface GitOperation {
  kind: OperationKind;
  step: number;
  total: number;
  startedAt: number;
  call?: "restore" | "removeUntracked";
}
/** What the last banner operation did, for the views that follow it. */
export type GitNotice =
  | { kind: "checkout"; branch: string }
  | { kind: "merge"; branch: string; current: string; status: "merged" | "up_to_date" | "conflict" }
  | { kind: "sync"; branch: string }
  | { kind: "create"; branch: string }
  | { kind: "publish"; branch: string; remote: string }
  | { kind: "push"; branch: string; upstream: string }
  | { kind: "amend"; hash: string };

export interface GitResult {
  kind: OperationKind | null;
  status: "ok" | "warning" | "error";
  message: string;
  finishedAt: number;
}

export const emptyStatus = (): GitStatus => ({ staged: [], unstaged: [], untracked: [], conflicts: [] });

/** A status as the backend answered it, with every list present. */
export function normalStatus(raw: unknown): GitStatus {
  const s = (raw ?? {}) as Partial<GitStatus>;
  return {
    staged: Array.isArray(s.staged) ? s.staged : [],
    unstaged: Array.isArray(s.unstaged) ? s.unstaged : [],
    untracked: Array.isArray(s.untracked) ? s.untracked : [],
    conflicts: Array.isArray(s.conflicts) ? s.conflicts : [],
  };
}

// ------------------------------------------------------------------ operation labels

export const opLabel = (kind: OperationKind | null): string => (kind ? m(`git.op.${kind}`) : "");

/** The label of the operation's current step, as the operation line shows it. */
export function stepLabel(op: GitOperation, upstream: string | null): string {
  if (op.kind === "push") return m("git.op.step.pushTo", { upstream: upstream ?? "—" });
  if (op.kind === "commitAndPush" || op.kind === "commitAndSync") {
    if (op.step <= 1) return m("git.op.step.commit");
    return op.kind === "commitAndPush" ? m("git.op.step.pushTo", { upstream: upstream ?? "—" }) : m("git.op.step.sync");
  }
  if (op.kind === "discard") return m(op.call === "removeUntracked" ? "git.op.step.discardUntracked" : "git.op.step.discard");
  if (op.total === 3 && (op.kind === "checkout" || op.kind === "checkoutRemote" || op.kind === "pull")) {
    if (op.step === 1) return m("git.op.step.stash");
    if (op.step === 3) return m("git.op.step.stashPop");
  }
  return m(`git.op.step.${op.kind}`);
}

/** The first line of a text that holds more than blanks (the text itself when none does). */
export function firstLine(text: string): string {
  const line = text.split("\n").find((l) => l.trim() !== "");
  return (line ?? text).trim();
}

// ------------------------------------------------------------------ error reading

export type ErrorClass =
  | "stashConflict"
  | "timeout"
  | "auth"
  | "overwrite"
  | "remoteAhead"
  | "notMerged"
  | "divergent"
  | "unmerged"
  | "noUpstream"
  | "unreachable"
  | "generic";

const has = (t: string, words: string[]) => words.some((w) => t.includes(w));

// The texts are git's own (the runner gives git the C locale), lower-cased.
const CLASS_RULES: [ErrorClass, (t: string) => boolean][] = [
  ["stashConflict", (t) => /^\s*stash-conflict:/i.test(t)],
  ["timeout", (t) => has(t, ["excedeu o tempo limite", "tempo esgotado", "timed out"])],
  ["auth", (t) => has(t, ["authentication failed", "permission denied (publickey)", "could not read username", "terminal prompts disabled"])],
  ["overwrite", (t) => t.includes("would be overwritten")],
  ["remoteAhead", (t) => t.includes("[rejected]") || /\brejected\b/.test(t) || t.includes("fetch first") || t.includes("non-fast-forward")],
  ["notMerged", (t) => t.includes("not fully merged")],
  // A pull of a branch that went its own way while the remote moved on.
  ["divergent", (t) => has(t, ["divergent branches", "not possible to fast-forward"])],
  [
    "unmerged",
    (t) => has(t, ["unmerged files", "unresolved conflict", "resolve your current index first", "fix conflicts and then commit", "while merging"]),
  ],
  ["noUpstream", (t) => has(t, ["no tracking information for the current branch", "has no upstream branch"])],
  [
    "unreachable",
    (t) =>
      has(t, [
        "could not read from remote repository",
        "does not appear to be a git repository",
        "unable to access",
        "could not resolve host",
        "connection refused",
        "failed to connect",
        "network is unreachable",
        "no route to host",
      ]),
  ],
];

/** Which kind of failure a raw git error text is, first rule that matches. */
export function classifyError(raw: string): ErrorClass {
  const t = raw.toLowerCase();
  for (const [cls, test] of CLASS_RULES) if (test(t)) return cls;
  return "generic";
}

export const errorMessage = (raw: string): string => m(`git.error.${classifyError(raw)}`);

const ADVISED: ReadonlySet<ErrorClass> = new Set(["timeout", "auth", "overwrite", "remoteAhead", "divergent", "unmerged", "noUpstream", "unreachable"]);

/** What the user can do about a failure, or null when the reading says it all. */
export function errorAdvice(raw: string, b: BranchesInfo | null = null): string | null {
  const cls = classifyError(raw);
  if (!ADVISED.has(cls)) return null;
  if (cls !== "divergent") return m(`git.error.advice.${cls}`);
  const current = b?.current ?? "";
  const menu = b?.rebaseBase ? m("git.menu.rebase", { current, base: b.rebaseBase }) : m("git.menu.rebaseNoBase", { current });
  return m("git.error.advice.divergent", { update: menu.replace(/…$/, "") });
}

/** The human reading of a failure and, where there is one, what to do about it. */
export function errorReading(raw: string, b: BranchesInfo | null = null): string {
  const advice = errorAdvice(raw, b);
  return advice ? m("git.error.reading", { reading: errorMessage(raw), advice }) : errorMessage(raw);
}

// "`git pull` falhou (exit status: 128): <git's output>", possibly after words of ours.
const GIT_FAILED = /`git [^`]*` falhou \([^)]*\)/;

/**
 * The sentence a failure is shown with; git's own text stays behind "Ver detalhes". What
 * the application said before git's words (a commit that was made, "Falha ao integrar")
 * leads; git's output is replaced by its reading, or, when no rule knows it, dropped after
 * the command that failed. A text of ours alone is its first line.
 */
export function failureLead(raw: string, b: BranchesInfo | null = null): string {
  const at = raw.indexOf("`git ");
  const cls = classifyError(raw);
  if (cls === "stashConflict") return errorReading(raw, b);
  const before = at > 0 && !raw.slice(0, at).includes("\n") ? raw.slice(0, at) : "";
  if (cls !== "generic") return before + errorReading(raw, b);
  const command = GIT_FAILED.exec(raw);
  if (command && command.index === before.length) return before + command[0];
  return firstLine(raw);
}

/** True when a failure's whole text says more than its lead. */
export const hasDetails = (raw: string, lead: string): boolean => raw.trim() !== lead.trim();

// ------------------------------------------------------------------ derived state

/** Paths in conflict, but only while a merge or a rebase is under way. */
export function activeConflicts(status: GitStatus | null, branches: BranchesInfo | null): string[] {
  if (!status || !branches) return [];
  if (!branches.mergeInProgress && !branches.rebaseInProgress) return [];
  return status.conflicts;
}

/**
 * What a discard can put back: git refuses to restore an unmerged path (and then restores
 * none of the paths given with it), so conflicted files are left to be resolved.
 */
export function discardablePaths(s: { unstaged?: { path: string }[]; untracked?: string[]; conflicts?: string[] } | null): { tracked: string[]; untracked: string[] } {
  if (!s) return { tracked: [], untracked: [] };
  const conflicts = new Set(s.conflicts ?? []);
  return { tracked: (s.unstaged ?? []).map((e) => e.path).filter((p) => !conflicts.has(p)), untracked: [...(s.untracked ?? [])] };
}

/** Why one file's changes cannot be discarded now, or null. */
export function discardReason(path: string, s: { conflicts?: string[] } | null, busy: boolean): string | null {
  if (busy) return m("git.reason.busy");
  return s?.conflicts?.includes(path) ? m("git.reason.conflicted") : null;
}

/** The project's default branch, or null when it has none. */
export function defaultBranch(b: BranchesInfo | null): string | null {
  if (!b) return null;
  const locals = b.branches ?? [];
  if (b.remoteDefault) {
    const slash = b.remoteDefault.indexOf("/");
    const name = slash >= 0 ? b.remoteDefault.slice(slash + 1) : b.remoteDefault;
    if (locals.includes(name)) return name;
  }
  if (locals.includes("main")) return "main";
  if (locals.includes("master")) return "master";
  const others = locals.filter((n) => n !== b.current);
  return others.length === 1 ? others[0] : null;
}

export const shortHash = (hash: string | null | undefined): string => (hash ?? "").slice(0, 7);

/** HEAD's commit among the loaded ones, else the first loaded. */
function headCommit(log: CommitEntry[]): CommitEntry | null {
  return log.find((c) => c.head) ?? log[0] ?? null;
}

/** What the selector shows for the current branch. */
export function currentLabel(b: BranchesInfo | null, log: CommitEntry[]): string {
  if (!b) return "—";
  if (b.detached) {
    const head = log.find((c) => c.head);
    return head ? shortHash(head.hash) : m("git.branch.detached");
  }
  return b.current ?? "—";
}

export function changedCount(s: GitStatus | null): number {
  return s ? s.staged.length + s.unstaged.length + s.untracked.length : 0;
}

// ------------------------------------------------------------------ sync button

export type SyncAction = "publish" | "sync" | "push" | "pull" | "fetch";
export interface SyncState {
  action: SyncAction | null;
  label: string;
  reason: string | null;
  tooltip: string;
  emphasis: boolean;
  running: boolean;
}

/** The sync button from the branch snapshot, what runs and the conflicts. */
export function syncButton(b: BranchesInfo | null, running: SyncAction | null, busy: boolean, conflicts: number): SyncState {
  if (running) {
    const label = m(`git.sync.running.${running}`);
    return { action: running, label, reason: label, tooltip: label, emphasis: false, running: true };
  }
  if (!b) return { action: null, label: m("git.sync.label"), reason: m("git.reason.unknown"), tooltip: m("git.reason.unknown"), emphasis: false, running: false };
  const ahead = b.ahead ?? 0;
  const behind = b.behind ?? 0;
  let action: SyncAction | null;
  let label: string;
  if (b.detached) {
    action = null;
    label = m("git.sync.label");
  } else if (!b.upstream) {
    action = "publish";
    label = m("git.sync.publish");
  } else if (ahead > 0 && behind > 0) {
    action = "sync";
    label = m("git.sync.sync", { behind, ahead });
  } else if (ahead > 0) {
    action = "push";
    label = m("git.sync.push", { n: ahead });
  } else if (behind > 0) {
    action = "pull";
    label = m("git.sync.pull", { n: behind });
  } else {
    action = "fetch";
    label = m("git.sync.upToDate");
  }
  let reason: string | null = null;
  if (conflicts > 0) reason = m("git.reason.conflicts");
  else if (b.detached) reason = m("git.reason.detachedSync");
  else if (busy) reason = m("git.reason.busy");
  else if (action === "publish" && (b.remotes ?? []).length === 0) reason = m("git.reason.noRemote");
  else if (action === "publish" && !b.publishRemote) reason = m("git.reason.noPublishRemote");
  const emphasis = action === "push" || action === "pull" || action === "sync";
  return { action, label, reason, tooltip: reason ?? m(`git.sync.tip.${action}`), emphasis, running: false };
}

// ------------------------------------------------------------------ commit box

export interface CommitContext {
  status: GitStatus | null;
  branches: BranchesInfo | null;
  log: CommitEntry[];
  busy: boolean;
  message: string;
}

const stagedCount = (c: CommitContext) => c.status?.staged.length ?? 0;
const conflictCount = (c: CommitContext) => activeConflicts(c.status, c.branches).length;

/** Why the main commit button cannot act, or null. */
export function commitReason(c: CommitContext): string | null {
  const rebase = !!c.branches?.rebaseInProgress;
  if (conflictCount(c) > 0 && !c.busy && !rebase) return m("git.reason.conflicts");
  return commitBaseReason(c);
}

function commitBaseReason(c: CommitContext): string | null {
  if (c.busy) return m("git.reason.busy");
  if (c.branches?.rebaseInProgress) return m("git.reason.rebase");
  if (c.message.trim() === "") return m("git.reason.blankMessage");
  if (stagedCount(c) === 0) return m("git.reason.nothingStaged");
  return null;
}

export function commitPushReason(c: CommitContext, withBehind: boolean): string | null {
  const base = commitBaseReason(c);
  if (base) return base;
  const b = c.branches;
  if (!b) return "—";
  if (b.detached) return m("git.reason.detachedShort");
  if (!b.upstream) return m("git.reason.noUpstream");
  if (withBehind && (b.behind ?? 0) > 0) return m("git.reason.behind");
  return null;
}

export function amendReason(c: CommitContext): string | null {
  if (c.busy) return m("git.reason.busy");
  if (c.branches?.rebaseInProgress) return m("git.reason.rebase");
  if (c.message.trim() === "") return m("git.reason.blankMessage");
  if (c.log.length === 0) return m("git.reason.nothingToAmend");
  return null;
}

/** A merge that only waits for its commit. */
export function mergeToConclude(b: BranchesInfo | null, status: GitStatus | null): boolean {
  return !!b && b.mergeInProgress && !b.rebaseInProgress && activeConflicts(status, b).length === 0;
}

export function commitButtonLabel(b: BranchesInfo | null, status: GitStatus | null, log: CommitEntry[]): string {
  if (mergeToConclude(b, status)) return m("git.commit.concludeMerge");
  let branch: string | null = null;
  if (b && log.length > 0) branch = b.detached ? shortHash(headCommit(log)?.hash) : b.current;
  else if (b && !b.detached) branch = b.current;
  return branch ? m("git.commit.on", { branch }) : m("git.commit.plain");
}

/** How many files the commit takes: the staged ones, else every change row. */
export function includedCount(s: GitStatus | null): number {
  if (!s) return 0;
  return s.staged.length > 0 ? s.staged.length : s.unstaged.length + s.untracked.length;
}

// ------------------------------------------------------------------ branch menu

export interface MenuReasons {
  all: string | null;
  merge: string | null;
  rebase: string | null;
  stash: string | null;
  pull: string | null;
  remove: string | null;
}

export function branchMenuReasons(b: BranchesInfo | null, status: GitStatus | null, busy: boolean): MenuReasons {
  const all = busy ? m("git.reason.busy") : !b ? m("git.reason.unknown") : null;
  const or = (r: string | null) => all ?? r;
  if (!b) return { all, merge: all, rebase: all, stash: all, pull: all, remove: all };
  const others = b.branches.filter((n) => n !== b.current);
  let rebase: string | null = null;
  if (b.mergeInProgress || b.rebaseInProgress) rebase = m("git.reason.mergeOrRebase");
  else if (b.detached) rebase = m("git.reason.detachedFirst");
  else if (!b.rebaseBase) rebase = m("git.reason.noBase");
  else if (b.remoteDefault === `origin/${b.current}`) rebase = m("git.reason.isBase", { base: b.rebaseBase });
  else if ((b.publishedSinceBase ?? 0) > 0) rebase = m("git.reason.published");
  let pull: string | null = null;
  if (b.detached) pull = m("git.reason.detachedFirst");
  else if (!b.upstream) pull = m("git.reason.pullNoUpstream");
  return {
    all,
    merge: or(others.length === 0 ? m("git.reason.noOthers") : null),
    rebase: or(rebase),
    stash: or(changedCount(status) === 0 ? m("git.reason.nothingToStash") : null),
    pull: or(pull),
    remove: or(b.branches.length <= 1 ? m("git.reason.onlyBranch") : null),
  };
}

/** Why one branch of the delete list cannot be picked, or null. */
export function deleteEntryReason(b: BranchesInfo, name: string): string | null {
  const def = defaultBranch(b);
  if (def === name) return m("git.reason.isDefault", { branch: name });
  if (!b.detached && name === b.current && !def) return m("git.reason.noDefault");
  return null;
}

/** The steps that delete a branch: the current one needs a switch in the middle. */
export function deleteSteps(b: BranchesInfo, name: string, hasRemote: boolean): ("remote" | "checkout" | "local" | "all")[] {
  if (!b.detached && name === b.current) return [...(hasRemote ? (["remote"] as const) : []), "checkout", "local"];
  return [hasRemote ? "all" : "local"];
}

/** The line under the bar that tells how the branch stands against its remote. */
export function statusLine(b: BranchesInfo): { upstream: string | null; text: string } {
  if (!b.upstream) return { upstream: null, text: m("git.statusLine.noUpstream") };
  const ahead = b.ahead ?? 0;
  const behind = b.behind ?? 0;
  let text: string;
  if (ahead > 0 && behind > 0) text = m("git.statusLine.both", { ahead, behind });
  else if (ahead > 0) text = messageTextPlural("git.statusLine.ahead", ahead);
  else if (behind > 0) text = messageTextPlural("git.statusLine.behind", behind);
  else text = m("git.statusLine.upToDate");
  return { upstream: b.upstream, text };
}

// ------------------------------------------------------------------ panel choices

export interface PanelPrefs {
  staged: boolean;
  changes: boolean;
  graph: boolean;
  worktrees: boolean;
  changesView: "list" | "tree";
  showBuilds: boolean;
}
export const DEFAULT_PREFS: PanelPrefs = { staged: true, changes: true, graph: true, worktrees: true, changesView: "list", showBuilds: false };

/** The stored panel choices, or the defaults for anything unusable. */
export function parsePanelPrefs(raw: unknown): PanelPrefs {
  const o = storedObject(raw);
  if (!o) return { ...DEFAULT_PREFS };
  for (const k of ["staged", "changes", "graph", "worktrees"]) if (typeof o[k] !== "boolean") return { ...DEFAULT_PREFS };
  if (o.changesView !== undefined && o.changesView !== "list" && o.changesView !== "tree") return { ...DEFAULT_PREFS };
  if (o.showBuilds !== undefined && typeof o.showBuilds !== "boolean") return { ...DEFAULT_PREFS };
  return {
    staged: o.staged as boolean,
    changes: o.changes as boolean,
    graph: o.graph as boolean,
    worktrees: o.worktrees as boolean,
    changesView: (o.changesView as "list" | "tree" | undefined) ?? "list",
    showBuilds: (o.showBuilds as boolean | undefined) ?? false,
  };
}

// ------------------------------------------------------------------ change lists

export type RowMode = "staged" | "unstaged" | "untracked";
export interface ChangeRow {
  path: string;
  mode: RowMode;
  kind: string;
}

export function stagedRows(s: GitStatus): ChangeRow[] {
  return s.staged.map((e) => ({ path: e.path, mode: "staged" as const, kind: e.kind }));
}

/** Unstaged then untracked rows, conflicted paths first. */
export function changeRows(s: GitStatus): ChangeRow[] {
  const rows: ChangeRow[] = [
    ...s.unstaged.map((e) => ({ path: e.path, mode: "unstaged" as const, kind: s.conflicts.includes(e.path) ? "conflict" : e.kind })),
    ...s.untracked.map((p) => ({ path: p, mode: "untracked" as const, kind: "untracked" })),
  ];
  return [...rows.filter((r) => r.kind === "conflict"), ...rows.filter((r) => r.kind !== "conflict")];
}

export const BADGE: Record<string, { letter: string; tip: string; tone: "success" | "danger" | "warning" | "neutral" }> = {
  modificado: { letter: "M", tip: "git.kind.modified", tone: "warning" },
  novo: { letter: "A", tip: "git.kind.added", tone: "success" },
  removido: { letter: "D", tip: "git.kind.removed", tone: "danger" },
  renomeado: { letter: "R", tip: "git.kind.renamed", tone: "neutral" },
  untracked: { letter: "?", tip: "git.kind.untracked", tone: "success" },
  conflict: { letter: "U", tip: "git.kind.conflict", tone: "danger" },
};

/** A folder cut in the middle with "…" to at most `max` characters. */
export function middleCut(text: string, max = 40): string {
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  const keep = max - 1;
  const head = Math.ceil(keep / 2);
  return chars.slice(0, head).join("") + "…" + chars.slice(chars.length - (keep - head)).join("");
}

export interface TreeRow {
  kind: "folder" | "file";
  name: string;
  depth: number;
  row?: ChangeRow;
  key: string;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/** The rows as a tree: folders before files, natural order ignoring case. */
export function treeRows(rows: ChangeRow[]): TreeRow[] {
  interface Node {
    folders: Map<string, Node>;
    files: { name: string; row: ChangeRow }[];
  }
  const root: Node = { folders: new Map(), files: [] };
  for (const row of rows) {
    const parts = row.path.split("/").filter((p) => p !== "");
    let node = root;
    for (const dir of parts.slice(0, -1)) {
      if (!node.folders.has(dir)) node.folders.set(dir, { folders: new Map(), files: [] });
      node = node.folders.get(dir)!;
    }
    node.files.push({ name: parts[parts.length - 1] ?? row.path, row });
  }
  const out: TreeRow[] = [];
  const walk = (node: Node, depth: number, prefix: string) => {
    for (const name of [...node.folders.keys()].sort(collator.compare)) {
      out.push({ kind: "folder", name, depth, key: `d:${prefix}${name}` });
      walk(node.folders.get(name)!, depth + 1, `${prefix}${name}/`);
    }
    for (const f of [...node.files].sort((a, b) => collator.compare(a.name, b.name)))
      out.push({ kind: "file", name: f.name, depth, row: f.row, key: `f:${f.row.mode}:${f.row.path}` });
  };
  walk(root, 0, "");
  return out;
}

// ------------------------------------------------------------------ history

/** "agora", "há 5 min" … from a date text; the text itself when it does not read. */
export function relativeAge(date: string, now: number): string {
  const t = Date.parse(date);
  if (Number.isNaN(t)) return date;
  const secs = Math.max(0, Math.round((now - t) / 1000));
  if (secs < 60) return m("git.age.now");
  const mins = Math.round(secs / 60);
  if (mins < 60) return m("git.age.minutes", { n: mins });
  const hours = Math.round(mins / 60);
  if (hours < 24) return m("git.age.hours", { n: hours });
  const days = Math.round(hours / 24);
  if (days < 30) return m("git.age.days", { n: days });
  const months = Math.round(days / 30);
  if (months < 12) return m("git.age.months", { n: months });
  return m("git.age.years", { n: Math.round(days / 365) });
}

const TYPES = ["feat", "fix", "chore", "docs", "ci", "refactor", "test"];
const CONVENTIONAL = /^([A-Za-z]+)(\([^)]*\))?!?: ([\s\S]*)$/;
const PHASE_PREFIX = /^\((phase-\d+)\) /;

export interface CommitView {
  type: string | null;
  subject: string;
  chip: { label: string; action: { kind: "spec"; slug: string } | { kind: "card"; id: string } | null } | null;
}

export interface BoardCard {
  id: string;
  name: string;
  url?: string;
  shortUrl?: string;
}

const validSpec = (s: string) => /^[A-Za-z0-9._-]+$/.test(s) && s !== "." && s !== "..";

/** Type tag, shown subject and phase chip of a commit. */
export function commitView(c: CommitEntry, cards: BoardCard[]): CommitView {
  const message = c.message ?? "";
  if ((c.parents ?? []).length >= 2) {
    return { type: "merge", subject: message, chip: chipOf(c, cards, null) };
  }
  let type: string | null = null;
  let subject = message;
  let rest: string | null = null;
  const conv = CONVENTIONAL.exec(message);
  if (conv && TYPES.includes(conv[1].toLowerCase())) {
    type = conv[1].toLowerCase();
    subject = conv[3];
    rest = conv[3];
  } else {
    const any = /^[A-Za-z]+: ([\s\S]*)$/.exec(message);
    rest = any ? any[1] : null;
  }
  const phase = rest !== null ? PHASE_PREFIX.exec(rest)?.[1] ?? null : null;
  const chip = chipOf(c, cards, phase);
  if (chip && phase && rest !== null) {
    const stripped = rest.replace(PHASE_PREFIX, "");
    subject = type ? stripped : message.slice(0, message.length - rest.length) + stripped;
  }
  return { type, subject, chip };
}

function chipOf(c: CommitEntry, cards: BoardCard[], messagePhase: string | null): CommitView["chip"] {
  const t = c.trailers ?? { phase: null, card: null, spec: null };
  const phase = t.phase?.trim() || null;
  const card = t.card?.trim() || null;
  const specRaw = t.spec?.trim() || null;
  const spec = specRaw && validSpec(specRaw) ? specRaw : null;
  if (phase || card || spec) {
    const phaseText = phase ?? messagePhase;
    const cardName = card ? cardNameOf(card, cards) : null;
    const parts = [phaseText, cardName].filter((x): x is string => !!x);
    const label = parts.length > 0 ? parts.join(" · ") : spec!;
    const action = spec ? { kind: "spec" as const, slug: spec } : card ? { kind: "card" as const, id: cardIdOf(card, cards) } : null;
    return { label, action };
  }
  return messagePhase ? { label: messagePhase, action: null } : null;
}

function cardOf(value: string, cards: BoardCard[]): BoardCard | undefined {
  return cards.find((k) => k.id === value || [k.url, k.shortUrl].some((u) => typeof u === "string" && u.includes(`/c/${value}/`)));
}
const cardNameOf = (value: string, cards: BoardCard[]) => cardOf(value, cards)?.name ?? value;
const cardIdOf = (value: string, cards: BoardCard[]) => cardOf(value, cards)?.id ?? value;

export type DotState = "neutral" | "unpushed" | "pushed";

export function commitDot(c: CommitEntry, upstream: string | null, now: number): { state: DotState; old: boolean; label: string } {
  const state: DotState = !upstream ? "neutral" : !c.inUpstream ? "unpushed" : "pushed";
  const t = Date.parse(c.date);
  const old = !Number.isNaN(t) && now - t > 10080 * 60 * 1000;
  const parts = [
    ...(c.head ? [m("git.dot.head")] : []),
    m(state === "neutral" ? "git.dot.neutral" : state === "unpushed" ? "git.dot.unpushed" : "git.dot.pushed"),
    ...(old ? [m("git.dot.old")] : []),
  ];
  return { state, old, label: parts.join(" · ") };
}

export interface Badge {
  text: string;
  title: string;
  tone: "accent" | "warning" | "success" | "neutral" | "purple";
}

/** The reference badges of a commit, in their fixed order. */
export function commitBadges(c: CommitEntry, b: BranchesInfo | null, showBuilds: boolean): Badge[] {
  const out: Badge[] = [];
  const current = b && !b.detached ? b.current : null;
  if (c.head && current) out.push({ text: current, title: m("git.badge.current", { name: current }), tone: "accent" });
  const upstream = b?.upstream ?? null;
  if (upstream && !c.inUpstream) out.push({ text: m("git.badge.unpushed"), title: m("git.badge.unpushedTip", { upstream }), tone: "warning" });
  const remotes = (c.refs ?? []).filter((r) => r.kind === "remote").map((r) => r.name);
  if (upstream && remotes.includes(upstream)) {
    const remote = upstream.split("/")[0];
    out.push({ text: m("git.badge.remote", { remote }), title: m("git.badge.remotes", { names: remotes.join(", ") }), tone: "success" });
  }
  for (const r of c.refs ?? []) {
    if (r.kind !== "local") continue;
    if (c.head && r.name === current) continue;
    out.push({ text: r.name, title: m("git.badge.local", { name: r.name }), tone: "neutral" });
  }
  for (const r of c.refs ?? []) {
    if (r.kind !== "tag") continue;
    if (r.name.startsWith("build-") && !showBuilds) continue;
    out.push({ text: r.name, title: m("git.badge.tag", { name: r.name }), tone: "purple" });
  }
  return out;
}

export function commitMatches(c: CommitEntry, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  const subject = (c.message ?? "").split("\n")[0].toLowerCase();
  return subject.includes(q) || (c.author ?? "").toLowerCase().includes(q) || c.hash.toLowerCase().startsWith(q);
}

// ------------------------------------------------------------------ hunks

export interface Hunk {
  from_a: number;
  to_a: number;
  from_b: number;
  to_b: number;
  expected_sha256: string;
}
export interface Region {
  fromA: number;
  toA: number;
  fromB: number;
  toB: number;
}

/** Lines of a text: a line feed ends one, a last line without one counts, "" has none. */
export function lineCount(text: string): number {
  if (text === "") return 0;
  let n = 0;
  for (let i = 0; i < text.length; i++) if (text.charCodeAt(i) === 10) n++;
  return text.endsWith("\n") ? n : n + 1;
}

function newlinesBefore(text: string, pos: number): number {
  let n = 0;
  const end = Math.min(pos, text.length);
  for (let i = 0; i < end; i++) if (text.charCodeAt(i) === 10) n++;
  return n;
}

/** The 0-based line range [from, to) that the character range [start, end) covers. */
export function lineRange(text: string, start: number, end: number): [number, number] {
  const from = newlinesBefore(text, start);
  const to = start === end ? from : newlinesBefore(text, end - 1) + 1;
  const count = lineCount(text);
  return [Math.min(from, count), Math.min(to, count)];
}

/** The bytes of lines [from, to) of a text, line feeds included. */
export function linesText(text: string, from: number, to: number): string {
  if (from >= to) return "";
  const lines = text.match(/[^\n]*\n|[^\n]+$/g) ?? [];
  return lines.slice(from, to).join("");
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The revert argument of one changed region of before and after. */
export async function hunkOf(before: string, after: string, r: Region): Promise<Hunk> {
  const [from_a, to_a] = lineRange(before, r.fromA, r.toA);
  const [from_b, to_b] = lineRange(after, r.fromB, r.toB);
  return { from_a, to_a, from_b, to_b, expected_sha256: await sha256Hex(linesText(after, from_b, to_b)) };
}
