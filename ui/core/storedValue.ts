// Preferences as the store gives them back. A value may have been written as JSON text (by
// an older page, by hand, by another program) instead of as JSON, so readers decode it
// leniently: text that parses is taken as that value, anything else stays as it came, and
// what a reader then cannot use takes its default. Pure, for the figures computed outside
// a page too.

/** The stored value, with JSON text decoded; text that is not JSON is kept as text. */
export function storedValue(raw: unknown): unknown {
  if (typeof raw !== "string") return raw;
  try {
    return JSON.parse(raw);
  } catch {
    return raw;
  }
}

/** The stored value when it is (or decodes to) a JSON object, else null. */
export function storedObject(raw: unknown): Record<string, unknown> | null {
  const v = storedValue(raw);
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}
