// What the review view decides without drawing anything: which changes it lists and how
// they group, the line counts of a diff and why a button is off.
import { commitSeconds, isRunCommit } from "../core/runState";
import { messageText as m, messageTextPlural } from "../frame/i18n";

export type ItemKind = "modificado" | "novo" | "removido" | "renomeado" | "untracked";
export type ItemMode = "unstaged" | "staged" | "untracked" | "commit";

export interface ReviewItem {
  path: string;
  kind: ItemKind;
  mode: ItemMode;
  hash?: string;
  oldPath?: string;
}

export interface ReviewGroup {
  key: string;
  phase: number | null;
  editable: boolean;
  items: ReviewItem[];
  pending: boolean;
}

export interface StatusEntry {
  path: string;
  kind: string;
}

export interface GitStatusLike {
  staged?: StatusEntry[];
  unstaged?: StatusEntry[];
  untracked?: string[];
  conflicts?: string[];
}

export interface CommitLike {
  hash: string;
  message?: string;
  date?: string;
}

export interface CommitFile {
  path: string;
  kind: string;
  old_path?: string;
}

export interface BranchesLike {
  current?: string | null;
  branches?: string[];
  detached?: boolean;
  upstream?: string | null;
  ahead?: number | null;
  behind?: number | null;
  remotes?: string[];
  publishRemote?: string | null;
  mergeInProgress?: boolean;
  rebaseInProgress?: boolean;
}

export const itemKey = (i: ReviewItem) => `${i.mode}\u0000${i.hash ?? ""}\u0000${i.path}`;

const KINDS = new Set(["modificado", "novo", "removido", "renomeado"]);
const kindOf = (k: unknown): ItemKind => (typeof k === "string" && KINDS.has(k) ? (k as ItemKind) : "modificado");

/** The plain word a row shows for its change. */
export function statusWord(kind: ItemKind): string {
  const word = kind === "novo" || kind === "untracked" ? "novo" : kind === "removido" ? "removido" : kind === "renomeado" ? "renomeado" : "editado";
  return m(`review.status.${word}`);
}

const entries = (v: unknown): StatusEntry[] =>
  Array.isArray(v) ? v.filter((e): e is StatusEntry => !!e && typeof e === "object" && typeof (e as StatusEntry).path === "string") : [];
const paths = (v: unknown): string[] => (Array.isArray(v) ? v.filter((p): p is string => typeof p === "string") : []);

/** The changes not yet saved: working-tree changes, then staged ones and new files not listed yet, by path. */
export function unsavedItems(status: GitStatusLike | null | undefined): ReviewItem[] {
  if (!status) return [];
  const out: ReviewItem[] = [];
  const seen = new Set<string>();
  for (const e of entries(status.unstaged)) {
    out.push({ path: e.path, kind: kindOf(e.kind), mode: "unstaged" });
    seen.add(e.path);
  }
  for (const e of entries(status.staged)) {
    if (seen.has(e.path)) continue;
    out.push({ path: e.path, kind: kindOf(e.kind), mode: "staged" });
    seen.add(e.path);
  }
  for (const p of paths(status.untracked)) {
    if (seen.has(p)) continue;
    out.push({ path: p, kind: "untracked", mode: "untracked" });
    seen.add(p);
  }
  return out.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

/** The phase a commit's subject names with its "(phase-N) " marker, or null. */
export function phaseOfSubject(message: string): number | null {
  const subject = message.split("\n")[0];
  if (!isRunCommit(subject, null, null)) return null;
  const found = /\(phase-([0-9]+)\) /.exec(subject);
  return found ? Number(found[1]) : null;
}

/** Phase commits of the log made since the run started, newest first as the log lists them. */
export function phaseCommits(log: readonly CommitLike[], runStart: number | null): { hash: string; phase: number }[] {
  if (runStart === null) return [];
  const out: { hash: string; phase: number }[] = [];
  for (const c of log) {
    if (!c || typeof c.hash !== "string") continue;
    const subject = String(c.message ?? "");
    if (!isRunCommit(subject.split("\n")[0], commitSeconds(c.date), runStart)) continue;
    const phase = phaseOfSubject(subject);
    if (phase !== null) out.push({ hash: c.hash, phase });
  }
  return out;
}

/**
 * The review's groups: the unsaved changes first, then one read-only group per phase of
 * the newest run, its files taken from its commits (the first listed commit wins a path).
 */
export function reviewGroups(
  status: GitStatusLike | null | undefined,
  log: readonly CommitLike[],
  runStart: number | null,
  filesOf: (hash: string) => CommitFile[] | undefined,
): ReviewGroup[] {
  const groups: ReviewGroup[] = [{ key: "unsaved", phase: null, editable: true, items: unsavedItems(status), pending: false }];
  const byPhase = new Map<number, ReviewGroup>();
  for (const c of phaseCommits(log, runStart)) {
    let g = byPhase.get(c.phase);
    if (!g) {
      g = { key: `phase-${c.phase}`, phase: c.phase, editable: false, items: [], pending: false };
      byPhase.set(c.phase, g);
    }
    const files = filesOf(c.hash);
    if (files === undefined) {
      g.pending = true;
      continue;
    }
    for (const f of files) {
      if (!f || typeof f.path !== "string" || g.items.some((i) => i.path === f.path)) continue;
      const item: ReviewItem = { path: f.path, kind: kindOf(f.kind), mode: "commit", hash: c.hash };
      if (typeof f.old_path === "string") item.oldPath = f.old_path;
      g.items.push(item);
    }
  }
  // A phase whose commits changed no file has nothing to review: it is not listed.
  for (const phase of [...byPhase.keys()].sort((a, b) => a - b)) {
    const g = byPhase.get(phase)!;
    if (g.pending || g.items.length > 0) groups.push(g);
  }
  return groups;
}

/** Whether the review has anything to show. */
export function hasChanges(groups: readonly ReviewGroup[]): boolean {
  return groups.some((g) => g.phase !== null) || groups[0]?.items.length > 0;
}

export interface DiffContent {
  patch?: string;
  before?: string;
  after?: string;
}

const lineCount = (t: string) => (t === "" ? 0 : t.replace(/\n$/, "").split("\n").length);

/** Added and removed lines of a diff, or null when it cannot tell. */
export function diffCounts(d: DiffContent | null | undefined): { added: number; removed: number } | null {
  if (!d) return null;
  const patch = typeof d.patch === "string" ? d.patch : "";
  if (patch.trim() !== "") {
    let added = 0;
    let removed = 0;
    for (const line of patch.split("\n")) {
      if (line.startsWith("+") && !line.startsWith("+++")) added++;
      else if (line.startsWith("-") && !line.startsWith("---")) removed++;
    }
    return added === 0 && removed === 0 ? null : { added, removed };
  }
  const before = typeof d.before === "string" ? d.before : "";
  const after = typeof d.after === "string" ? d.after : "";
  if (before === after) return null;
  if (before === "") return { added: lineCount(after), removed: 0 };
  if (after === "") return { added: 0, removed: lineCount(before) };
  return null;
}

/** The files a save takes: the choice when some of it is still unsaved, else every unsaved path. */
export function chosenPaths(choice: readonly string[] | null, unsaved: readonly string[]): string[] {
  if (choice === null) return [...unsaved];
  const kept = choice.filter((p) => unsaved.includes(p));
  return kept.length === 0 ? [...unsaved] : kept;
}

/** A choice of files, as it should be kept: "all" (null) when it holds every file or none still unsaved. */
export function normalChoice(choice: readonly string[] | null, unsaved: readonly string[]): string[] | null {
  if (choice === null) return null;
  const kept = choice.filter((p) => unsaved.includes(p));
  if (kept.length === 0 || unsaved.every((p) => kept.includes(p))) return null;
  return kept;
}

export interface SaveFacts {
  busy: boolean;
  branches: BranchesLike | null;
  conflicts: number;
  unsaved: number;
  chosen: number;
  message: string;
}

/** Why "Salvar versão" is off, in the order the user has to act on it; null when it can save. */
export function saveReason(f: SaveFacts): string | null {
  if (f.busy) return m("review.busy");
  if (f.branches?.rebaseInProgress) return m("review.save.rebase");
  if (f.conflicts > 0 && (f.branches?.mergeInProgress || f.branches?.rebaseInProgress)) return m("review.save.conflicts");
  if (f.unsaved === 0) return m("review.save.nothing");
  if (f.chosen === 0) return m("review.save.noneChosen");
  if (f.message.trim() === "") return m("review.save.noMessage");
  return null;
}

export type PublishStep = { reason: string } | { run: "publish" | "push" };

/** What "Publicar" does now, or why it cannot. */
export function publishStep(busy: boolean, b: BranchesLike | null): PublishStep {
  if (busy) return { reason: m("review.busy") };
  if (!b) return { reason: m("review.publish.loading") };
  if (b.detached) return { reason: m("review.branch.detached") };
  if (!b.upstream) {
    if (!Array.isArray(b.remotes) || b.remotes.length === 0) return { reason: m("review.publish.noRemote") };
    if (!b.publishRemote) return { reason: m("review.publish.noTarget") };
    return { run: "publish" };
  }
  if ((b.behind ?? 0) > 0) return { reason: m("review.publish.behind") };
  if ((b.ahead ?? 0) <= 0) return { reason: m("review.publish.nothing") };
  return { run: "push" };
}

/** The branch's line under the title: how far it is from its upstream. */
export function branchStatusLine(b: BranchesLike | null): string | null {
  if (!b) return null;
  if (!b.upstream) return m("review.branchStatus.noUpstream");
  const ahead = b.ahead ?? 0;
  const behind = b.behind ?? 0;
  if (ahead > 0 && behind > 0) return m("review.branchStatus.both", { ahead, behind });
  if (ahead > 0) return messageTextPlural("review.branchStatus.ahead", ahead);
  if (behind > 0) return messageTextPlural("review.branchStatus.behind", behind);
  return m("review.branchStatus.even");
}

/** A long name cut in its middle to `room` characters. */
export function middleEllipsis(name: string, room: number): string {
  const chars = [...name];
  if (chars.length <= room) return name;
  const head = Math.ceil((room - 1) / 2);
  const tail = Math.floor((room - 1) / 2);
  return `${chars.slice(0, head).join("")}…${tail > 0 ? chars.slice(chars.length - tail).join("") : ""}`;
}
