// The project search's rules, free of React: the excerpt of a matched line and the path a
// match opens.

export interface SearchMatch {
  line: number;
  start: number;
  end: number;
  text: string;
  /** Where `text` begins in the line (UTF-16 units) when it is only the part of a long line around the match. */
  textStart?: number;
}
export interface SearchFileHit {
  path: string;
  matches: SearchMatch[];
}
export interface SearchResult {
  files: SearchFileHit[];
  total: number;
  truncated: boolean;
}

export const EXCERPT_WIDTH = 120;
const SHARE_BEFORE = 0.25;

export interface Excerpt {
  before: string;
  match: string;
  after: string;
  leading: boolean;
  trailing: boolean;
}

const highSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;

/** The part of a line shown around a match [start, end), in UTF-16 units as the search reports them. */
export function excerpt(text: string, start: number, end: number, width = EXCERPT_WIDTH): Excerpt {
  const L = text.length;
  const r = Math.min(Math.max(start, 0), L);
  const s = Math.min(Math.max(end, r), L);
  const budget = Math.max(0, width - (s - r));
  const room = L - s;
  let l = Math.min(r, Math.max(Math.floor(budget * SHARE_BEFORE), budget - room));
  let u = Math.min(room, budget - l);
  if (L <= width) {
    l = r;
    u = room;
  }
  let h = r - l;
  if (h > 0 && highSurrogate(text.charCodeAt(h - 1))) h += 1;
  let p = s + u;
  if (p > 0 && p < L && highSurrogate(text.charCodeAt(p - 1))) p -= 1;
  return { before: text.slice(h, r), match: text.slice(r, s), after: text.slice(s, p), leading: h > 0, trailing: p < L };
}

/** The excerpt of a hit: its columns are the file's, its text may begin further into the line. */
export function hitExcerpt(hit: SearchMatch, width = EXCERPT_WIDTH): Excerpt {
  const off = typeof hit.textStart === "number" && hit.textStart > 0 ? hit.textStart : 0;
  const e = excerpt(hit.text, hit.start - off, hit.end - off, width);
  return off > 0 ? { ...e, leading: true } : e;
}

/** The full path of a hit: the root (without a trailing "/") and the hit's relative path. */
export function hitPath(root: string, path: string): string {
  return `${root.replace(/\/+$/, "")}/${path}`;
}

/** A file hit's name (after its last "/") and folder (before it). */
export function splitHitPath(path: string): { name: string; folder: string } {
  const i = path.lastIndexOf("/");
  return i < 0 ? { name: path, folder: "" } : { name: path.slice(i + 1), folder: path.slice(0, i) };
}

export function asResult(v: unknown): SearchResult {
  const o = (v ?? {}) as Partial<SearchResult>;
  return { files: Array.isArray(o.files) ? o.files : [], total: typeof o.total === "number" ? o.total : 0, truncated: o.truncated === true };
}
