// Where the first "user.message" of a session log sits. The conversation's title is looked
// up on every core event of a session, and a log of thousands of entries without any user
// message would otherwise be scanned whole each time; the position is carried from each
// log to the one made from it by appending.

type Entry = { type?: unknown } | null | undefined;

const known = new WeakMap<readonly unknown[], number>();

function scan(log: readonly unknown[], from: number): number {
  for (let i = from; i < log.length; i++) if ((log[i] as Entry)?.type === "user.message") return i;
  return -1;
}

/** The index of the first "user.message" of the log, or -1. */
export function firstUserIndex(log: readonly unknown[]): number {
  let at = known.get(log);
  if (at === undefined) {
    at = scan(log, 0);
    known.set(log, at);
  }
  return at;
}

// A stream hands the page its events in batches, one task each, and every entry appended
// to a log of thousands would copy it whole. While `growingWithinTask` runs, a log made by
// an append earlier in the same task is grown in place instead: nothing outside the task
// has seen it yet (the views draw after the task), and the task's own readers look at it
// by position, never by identity. The first append of each task still makes a new log,
// so every state the views compare keeps its own.
const open = new Set<readonly unknown[]>();
let growing = 0;
let closing = false;

/** Runs `fn`, letting its appends grow the logs it made earlier in this task. */
export function growingWithinTask<T>(fn: () => T): T {
  growing++;
  try {
    return fn();
  } finally {
    growing--;
  }
}

function keepOpen(log: unknown[]): void {
  open.add(log);
  if (closing) return;
  closing = true;
  queueMicrotask(() => {
    open.clear();
    closing = false;
  });
}

/**
 * The log with `added` at its end, keeping at most `cap` entries (the oldest go first);
 * the position of the first user message follows it without a new scan when possible.
 */
export function appendCapped(log: readonly unknown[], added: readonly unknown[], cap: number): unknown[] {
  const inPlace = growing > 0 && open.has(log);
  const before = known.get(log);
  let next: unknown[];
  if (inPlace) {
    next = log as unknown[];
    for (const e of added) next.push(e);
  } else next = log.concat(added);
  const dropped = Math.max(0, next.length - cap);
  // The few entries a stream pushes out are dropped from the front in place (V8 trims an
  // array's head without copying it), so an entry costs no copy of the log beyond the above.
  if (dropped > 16) next = inPlace ? (next.splice(0, dropped), next) : next.slice(dropped);
  else for (let i = 0; i < dropped; i++) next.shift();
  if (before !== undefined) {
    let at: number;
    const oldLength = next.length + dropped - added.length;
    if (before >= dropped) at = before - dropped;
    else if (before === -1) {
      // None in the old log: only the added entries that survive the cut can hold one.
      at = scan(next, Math.max(0, oldLength - dropped));
    } else at = scan(next, 0);
    known.set(next, at);
  }
  if (growing > 0 && !inPlace) keepOpen(next);
  return next;
}
