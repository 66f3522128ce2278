// The one rule every page test bridge holds a test answer to: the unit tests' bridge
// (bridge.ts) and the page tests' stub bridge in chromium (pagetests/harness.mjs), which
// passes these functions' own text into the page. Each function therefore stands alone.

/** Where `value` leaves the shape of the `real` answer, or null when it fits it. */
export function shapeProblem(value, real, at = "resposta") {
  const kind = (v) => (v === null ? "null" : Array.isArray(v) ? "array" : typeof v);
  // A recorded null says nothing of the other answers; an answered null stands for "none".
  if (real === null || value === null || value === undefined) return null;
  if (kind(value) !== kind(real)) return `${at}: ${kind(value)} onde o backend responde ${kind(real)}`;
  if (Array.isArray(value)) {
    const sample = real[0];
    if (sample === undefined) return null;
    for (let i = 0; i < value.length; i++) {
      const p = shapeProblem(value[i], sample, `${at}[${i}]`);
      if (p) return p;
    }
    return null;
  }
  if (kind(value) === "object") {
    for (const [k, v] of Object.entries(value)) {
      if (!(k in real)) return `${at}.${k}: o backend não envia esta chave (envia ${Object.keys(real).join(", ")})`;
      const p = shapeProblem(v, real[k], `${at}.${k}`);
      if (p) return p;
    }
  }
  return null;
}

/** Where an answer given for `cmd` leaves the recorded `shapes`; null when it fits or nobody recorded `cmd`. */
export function answerProblem(shapes, cmd, value) {
  if (!Object.prototype.hasOwnProperty.call(shapes, cmd)) return null;
  return shapeProblem(value, shapes[cmd], cmd);
}
