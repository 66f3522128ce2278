// The buffer of one file tab: the content last read or saved, the user's text, and the
// read, save and outside-change states. Reads and saves are numbered so that a late
// answer never overwrites newer text. Free of React and of the DOM; the backend calls
// are handed in.
import { errorText } from "../frame/api";

export interface FileContent {
  text: string;
  encoding: string;
  eol: string;
  finalNewline: boolean;
  mtime: number | null;
  readonly: boolean;
}

export interface OutsideChange {
  removed: boolean;
  mtime: number | null;
}

export interface BufferState {
  content: FileContent | null;
  text: string | null;
  readError: string | null;
  saveError: string | null;
  saving: boolean;
  outside: OutsideChange | null;
}

export interface BufferIO {
  read(path: string): Promise<unknown>;
  write(path: string, text: string, options: { encoding: string; eol: string; finalNewline: boolean }): Promise<unknown>;
}

export const emptyBuffer = (): BufferState => ({ content: null, text: null, readError: null, saveError: null, saving: false, outside: null });

export function isDirty(s: BufferState): boolean {
  return s.text !== null && s.content !== null && s.text !== s.content.text;
}
export function isReadonly(s: BufferState): boolean {
  return !!s.content?.readonly;
}

function asContent(v: unknown): FileContent | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.text !== "string") return null;
  return {
    text: o.text,
    encoding: typeof o.encoding === "string" ? o.encoding : "utf8",
    eol: o.eol === "crlf" ? "crlf" : "lf",
    finalNewline: o.finalNewline === true,
    mtime: typeof o.mtime === "number" ? o.mtime : null,
    readonly: o.readonly === true,
  };
}

export class FileBuffer {
  private s: BufferState = emptyBuffer();
  private path: string;
  private listeners = new Set<() => void>();
  private readSeq = 0;
  private saveCounter = 0;
  private saveRunning = false;
  private generation = 0;

  constructor(
    path: string,
    private io: BufferIO,
  ) {
    this.path = path;
  }

  state(): BufferState {
    return this.s;
  }
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private set(patch: Partial<BufferState>): void {
    this.s = { ...this.s, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  /** A new path (the tab moved): the buffer keeps its text and goes on under the new name. */
  rename(path: string): void {
    this.path = path;
  }
  currentPath(): string {
    return this.path;
  }

  /** Starts afresh: everything cleared, reads in flight disowned, then a read. */
  restart(): Promise<void> {
    this.generation += 1;
    this.readSeq += 1;
    this.set(emptyBuffer());
    return this.read();
  }

  async read(): Promise<void> {
    const mine = ++this.readSeq;
    const savesAtStart = this.saveCounter;
    const savingAtStart = this.saveRunning;
    const current = () => mine === this.readSeq && this.saveCounter === savesAtStart && !savingAtStart;
    let answer: unknown;
    try {
      answer = await this.io.read(this.path);
    } catch (err) {
      if (current()) this.set({ readError: errorText(err) });
      return;
    }
    if (!current()) return;
    const content = asContent(answer);
    if (!content) {
      this.set({ readError: typeof answer === "string" && answer ? answer : "" });
      return;
    }
    this.set({ content, text: content.text, readError: null, outside: null });
  }

  edit(text: string): void {
    if (isReadonly(this.s)) return;
    if (text === this.s.text) return;
    this.set({ text });
  }

  /** Saves the text when there is something to save; resolves once the write answered. */
  async save(): Promise<void> {
    const { text, content } = this.s;
    if (text === null || content === null || content.readonly || text === content.text) return;
    const generation = this.generation;
    this.saveCounter += 1;
    this.saveRunning = true;
    this.set({ saving: true, saveError: null });
    try {
      const answer = await this.io.write(this.path, text, { encoding: content.encoding, eol: content.eol, finalNewline: content.finalNewline });
      if (generation === this.generation) {
        const base = this.s.content ?? content;
        this.set({ content: { ...base, text, mtime: typeof answer === "number" ? answer : base.mtime }, outside: null });
      }
    } catch (err) {
      if (generation === this.generation) this.set({ saveError: errorText(err) });
    } finally {
      if (generation === this.generation) {
        this.saveCounter += 1;
        this.saveRunning = false;
        this.set({ saving: false });
      }
    }
  }

  /** "fs://changed" {path, mtime}: the editor's own save (same mtime) and other paths are ignored. */
  changedOnDisk(payload: unknown): void {
    const p = (payload ?? {}) as { path?: unknown; mtime?: unknown };
    if (p.path !== this.path) return;
    const mtime = typeof p.mtime === "number" ? p.mtime : null;
    if (mtime !== null && mtime === this.s.content?.mtime) return;
    this.set({ outside: { removed: p.mtime === null || p.mtime === undefined, mtime } });
  }

  /** "Manter minha versão": the notice goes, the edits stay. */
  keepMine(): void {
    this.set({ outside: null });
  }
}
