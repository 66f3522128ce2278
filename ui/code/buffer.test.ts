import { describe, expect, it, vi } from "vitest";
import { FileBuffer, isDirty, type BufferIO } from "./buffer";

const content = (text: string, extra: Record<string, unknown> = {}) => ({ text, encoding: "utf8", eol: "crlf", finalNewline: false, mtime: 100, readonly: false, ...extra });

function deferred<T>() {
  let ok!: (v: T) => void;
  let fail!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((ok = a), (fail = b)));
  return { promise, ok, fail };
}

function io(read: BufferIO["read"], write: BufferIO["write"] = async () => 200): BufferIO {
  return { read, write };
}

describe("file buffer", () => {
  it("saves the edited text with the options the read reported, and takes the answered mtime", async () => {
    const write = vi.fn(async () => 200);
    const b = new FileBuffer("/p/a.txt", io(async () => content("one\ntwo\n"), write));
    await b.restart();
    await b.save();
    expect(write).not.toHaveBeenCalled();
    b.edit("one\ntwo\nthree");
    expect(isDirty(b.state())).toBe(true);
    await b.save();
    expect(write).toHaveBeenCalledWith("/p/a.txt", "one\ntwo\nthree", { encoding: "utf8", eol: "crlf", finalNewline: false });
    expect(b.state().content?.mtime).toBe(200);
    expect(isDirty(b.state())).toBe(false);
  });

  it("a read-only file takes no edits and no saves", async () => {
    const write = vi.fn(async () => 1);
    const b = new FileBuffer("/p/x.bin", io(async () => content("\uFFFD", { readonly: true, encoding: "binary" }), write));
    await b.restart();
    b.edit("typed");
    await b.save();
    expect(b.state().text).toBe("\uFFFD");
    expect(write).not.toHaveBeenCalled();
  });

  it("a failed save keeps the edits and reports the backend's text", async () => {
    const b = new FileBuffer("/p/a", io(async () => content("a"), async () => Promise.reject("não foi possível gravar `/p/a`: Permission denied")));
    await b.restart();
    b.edit("b");
    await b.save();
    expect(b.state()).toMatchObject({ text: "b", saveError: "não foi possível gravar `/p/a`: Permission denied", saving: false });
  });

  it("a read answered across a save is dropped, so a late answer never overwrites newer text", async () => {
    const reads = [deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    const save = deferred<unknown>();
    const b = new FileBuffer("/p/a", io(() => reads[n++].promise, () => save.promise));
    const first = b.restart();
    reads[0].ok(content("disk"));
    await first;
    b.edit("mine");
    const saving = b.save();
    const late = b.read();
    save.ok(300);
    await saving;
    reads[1].ok(content("stale"));
    await late;
    expect(b.state().text).toBe("mine");
    expect(b.state().content?.text).toBe("mine");
  });

  it.each([
    ["the save's own change is quiet", { path: "/p/a", mtime: 200 }, null],
    ["another path is ignored (a link's canonical name)", { path: "/real/a", mtime: 999 }, null],
    ["another mtime is a change", { path: "/p/a", mtime: 999 }, { removed: false, mtime: 999 }],
    ["a null mtime is a removal", { path: "/p/a", mtime: null }, { removed: true, mtime: null }],
  ])("outside changes: %s", async (_name, payload, want) => {
    const b = new FileBuffer("/p/a", io(async () => content("a")));
    await b.restart();
    b.edit("b");
    await b.save();
    b.changedOnDisk(payload);
    expect(b.state().outside).toEqual(want);
  });

  it("reload replaces the edits with the disk text; keeping mine keeps them", async () => {
    let disk = "v1";
    const b = new FileBuffer("/p/a", io(async () => content(disk)));
    await b.restart();
    b.edit("mine");
    b.changedOnDisk({ path: "/p/a", mtime: 5 });
    b.keepMine();
    expect(b.state()).toMatchObject({ text: "mine", outside: null });
    b.changedOnDisk({ path: "/p/a", mtime: 6 });
    disk = "v2";
    await b.read();
    expect(b.state()).toMatchObject({ text: "v2", outside: null });
  });

  it("a removed file's reload shows the read error", async () => {
    let gone = false;
    const b = new FileBuffer("/p/a", io(async () => {
      if (gone) throw "não foi possível ler `/p/a`: No such file or directory";
      return content("a");
    }));
    await b.restart();
    gone = true;
    b.changedOnDisk({ path: "/p/a", mtime: null });
    await b.read();
    expect(b.state().readError).toBe("não foi possível ler `/p/a`: No such file or directory");
  });
});
