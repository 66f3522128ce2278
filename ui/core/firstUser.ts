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
// to a log of thousands would copy it whole. While `growingWithinTask` runs (the routing of
// the core's events, which always appends to a tab's newest state), a log that such an
// append made is grown in place by the next ones, in this task and the later ones, for as
// long as it is the newest log of its session: any other append (a message the user sends,
// a conversation read back) copies it, and the log it was copied from never grows again.
// The states made from one log share it, then, and an older state's log shows the newer
// entries too: the views read a log by its length and its last entry, not only by identity,
// and keep what they drew apart from it.
const open = new WeakSet<readonly unknown[]>();
let growing = 0;

/**
 * The newest entry of a log. A streaming log grows in place and, at its cap, keeps its
 * length as it moves on: its length and this entry together tell that it changed.
 */
export function newestEntry(log: readonly unknown[]): unknown {
  return log[log.length - 1];
}

/** Runs `fn`, letting its appends grow in place the logs that such appends made. */
export function growingWithinTask<T>(fn: () => T): T {
  growing++;
  try {
    return fn();
  } finally {
    growing--;
  }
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
  if (!inPlace) {
    open.delete(log);
    if (growing > 0) open.add(next);
  }
  return next;
}
