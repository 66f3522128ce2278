// The separate copies (git worktrees) a run or a conversation can work in: whether the
// window's project can have one, and making one. The build view and the conversation
// share both, so the answer is read once per project and a new copy is listed once.
import { errorText, invoke, unknownCommand } from "../frame/api";
import { messageText } from "../frame/i18n";
import { getState, setSlice } from "../frame/store";

export interface WorktreeAvailability {
  available: boolean;
  code: string | null;
  reason: string | null;
  baseBranch: string | null;
  head: string | null;
}

export interface WorktreeRecord {
  id: string;
  path: string;
  branch: string;
  [k: string]: unknown;
}

export function worktreeAvailability(): WorktreeAvailability | null {
  const a = getState().worktrees.availability as WorktreeAvailability | null;
  return a && typeof a === "object" && typeof a.available === "boolean" ? a : null;
}

let availabilityOf: string | null = null;
let availabilityReading = false;

/**
 * Reads whether a worktree can be made for the project. A failed check counts as "not
 * available" with its error as the reason, so the choice is never offered on a guess.
 * The answer is kept only while the window still shows that project.
 */
export async function loadWorktreeAvailability(project: string): Promise<WorktreeAvailability | null> {
  availabilityOf = project;
  availabilityReading = true;
  let answer: WorktreeAvailability;
  try {
    const a = await invoke<WorktreeAvailability | null>("worktree_availability", { project });
    answer = a && typeof a === "object" && typeof a.available === "boolean"
      ? a
      : { available: false, code: null, reason: `worktree_availability: sem resposta para ${project}`, baseBranch: null, head: null };
  } catch (err) {
    const reason = unknownCommand(err, "worktree_availability") ? messageText("worktree.notBuilt") : errorText(err);
    answer = { available: false, code: null, reason, baseBranch: null, head: null };
  }
  if (availabilityOf === project) availabilityReading = false;
  if (getState().project.current?.path !== project) return null;
  setSlice("worktrees", { availability: answer });
  return answer;
}

/** Whether the project's availability is known or being read. */
export function availabilityLoadedFor(project: string): boolean {
  return availabilityOf === project && (availabilityReading || worktreeAvailability() !== null);
}

/** The slug of a new worktree: a session's command, a run's feature folder, else "run". */
export function worktreeSlugFor(kind: "run" | "session", text: string): string {
  if (kind === "session") return text;
  const parts = text.split(/[/\\]/).filter((p) => p !== "" && p !== ".");
  return parts.length >= 4 && parts[0] === ".spec" && parts[1] === "features" ? parts[2] : "run";
}

/** Makes a worktree of the project and lists it first among the window's worktrees. Throws the error text. */
export async function createWorktree(project: string, kind: "run" | "session", slug: string, doc?: string): Promise<WorktreeRecord> {
  const args: Record<string, unknown> = { project, kind, slug };
  if (doc) args.doc = doc;
  const rec = await invoke<WorktreeRecord | null>("worktree_create", args);
  if (!rec || typeof rec !== "object" || typeof rec.path !== "string") throw `worktree_create: sem resposta para ${project}`;
  if (getState().project.current?.path === project) {
    const items = (getState().worktrees.items as WorktreeRecord[]).filter((w) => w && w.id !== rec.id);
    setSlice("worktrees", { items: [rec, ...items], error: null });
  }
  return rec;
}
