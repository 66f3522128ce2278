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

/**
 * The log with `added` at its end, keeping at most `cap` entries (the oldest go first);
 * the position of the first user message follows it without a new scan when possible.
 */
export function appendCapped(log: readonly unknown[], added: readonly unknown[], cap: number): unknown[] {
  let next = log.concat(added);
  const dropped = Math.max(0, next.length - cap);
  // A stream appends one entry at a time to a log of thousands. The few entries it pushes
  // out are dropped from the front in place (V8 trims an array's head without copying it),
  // so each entry costs one copy of the log, not two.
  if (dropped > 16) next = next.slice(dropped);
  else for (let i = 0; i < dropped; i++) next.shift();
  const before = known.get(log);
  if (before !== undefined) {
    let at: number;
    if (before >= dropped) at = before - dropped;
    else if (before === -1) {
      // None in the old log: only the added entries that survive the cut can hold one.
      at = scan(next, Math.max(0, log.length - dropped));
    } else at = scan(next, 0);
    known.set(next, at);
  }
  return next;
}
