// "Pedir ajustes" in the session log moves the focus to the reply composer: the log
// announces the request here and the composer listens, without either loading the other.
const adjustListeners = new Set<() => void>();

export function listenAdjustmentRequests(fn: () => void): () => void {
  adjustListeners.add(fn);
  return () => void adjustListeners.delete(fn);
}

export function requestAdjustments(): void {
  for (const fn of [...adjustListeners]) fn();
}
