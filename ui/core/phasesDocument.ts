// Reading a phases document: how many phases it has and how many tasks each one lists.

export interface DocPhase {
  num: number;
  title: string;
  tasks: number;
}

const phaseHeading = /^##[ \t]+Phase[ \t]+([0-9]+):[ \t]*(.*)$/;
const otherHeading = /^##[ \t]/;
const taskLine = /^[-*][ \t]+\[( |x|X)\][ \t]/;

export function parsePhasesDocument(text: string): DocPhase[] {
  const phases: DocPhase[] = [];
  let open: DocPhase | null = null;
  for (const raw of text.split("\n")) {
    const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    const heading = phaseHeading.exec(line);
    if (heading) {
      open = { num: Number(heading[1]), title: heading[2].trim(), tasks: 0 };
      phases.push(open);
      continue;
    }
    if (otherHeading.test(line)) {
      open = null;
      continue;
    }
    if (open && taskLine.test(line)) open.tasks += 1;
  }
  return phases;
}

/** Phases from `from` on (all of them when `from` is not a positive integer). */
export function phasesFrom(phases: readonly DocPhase[], from: string): number {
  const n = /^[0-9]+$/.test(from) ? Number(from) : 0;
  return n >= 1 ? phases.filter((p) => p.num >= n).length : phases.length;
}
