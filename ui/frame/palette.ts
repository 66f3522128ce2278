// Entries of the command palette and how typing narrows them.
import type { PaletteEntry } from "./slots";

export const PALETTE_LIMIT = 50;

/** Entries whose label contains the trimmed, lower-cased query; at most 50. */
export function filterEntries(entries: PaletteEntry[], query: string): PaletteEntry[] {
  const q = query.trim().toLowerCase();
  const out: PaletteEntry[] = [];
  for (const e of entries) {
    if (q === "" || e.label.toLowerCase().includes(q)) {
      out.push(e);
      if (out.length === PALETTE_LIMIT) break;
    }
  }
  return out;
}

/** The next selected index for a navigation key, wrapping round the list. */
export function moveSelection(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  if (key === "ArrowDown") return (index + 1) % count;
  if (key === "ArrowUp") return (index - 1 + count) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return null;
}
