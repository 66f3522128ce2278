// Reading one preference as the views need it: decoded leniently (see storedValue.ts).
import { invoke } from "../frame/api";
import { storedValue } from "./storedValue";

export { storedObject, storedValue } from "./storedValue";

/** Reads one preference through `prefs_get`, decoded; a failed read counts as no value (null). */
export async function readStoredPref(key: string): Promise<unknown> {
  try {
    return storedValue(await invoke<unknown>("prefs_get", { key }));
  } catch {
    return null;
  }
}
