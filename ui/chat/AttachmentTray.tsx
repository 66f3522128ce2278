// The attachments of one composer: pasted images saved through the backend, files chosen
// in the dialog or dropped on the composer, the tray "Anexos" and the refusals.
import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type RefObject } from "react";
import { m } from "../frame/i18n";
import { clipboardImage, guiLog, invoke, invokeRaw, onFileDrop, pastedImageFile, pickFiles } from "../frame/api";
import { getState, setSlice, useAppState } from "../frame/store";
import { PASTED_IMAGE_NAME, baseName, newAttachmentsId, pasteHeaders, refusalText, rgbaToPng, withAttachmentsSection, type Attachment } from "./attachments";

interface Item extends Attachment {
  preview?: string;
}

export interface Attachments {
  items: Item[];
  errors: string[];
  /** the composer's attachments id, made on its first attachment */
  id: string | undefined;
  addPaths(paths: string[]): Promise<void>;
  choose(): Promise<void>;
  onPaste(e: ClipboardEvent): void;
  remove(index: number): void;
  clear(): void;
  /** the text with the "## Anexos" section of the attachments */
  section(text: string): string;
}

export async function previewOf(path: string): Promise<string | undefined> {
  try {
    const bytes = await invoke<unknown>("attachments_preview", { path });
    const arr = Array.isArray(bytes) ? Uint8Array.from(bytes as number[]) : bytes instanceof Uint8Array ? bytes : null;
    if (!arr || arr.length === 0 || typeof URL.createObjectURL !== "function") return undefined;
    return URL.createObjectURL(new Blob([arr as BlobPart]));
  } catch {
    return undefined;
  }
}

/**
 * The attachments of a composer. `initialId` is the id a live session already uses (the
 * reply composer goes on with it); `dropTarget` is the element a drop must land on.
 * `takePrepared`: this composer takes the attachments other views prepare for a new
 * conversation (only the start composer does, so a prepared file is attached once).
 */
export function useAttachments(dropTarget: RefObject<HTMLElement | null>, initialId?: string, takePrepared = false): Attachments {
  const [items, setItems] = useState<Item[]>([]);
  const [errors, setErrors] = useState<string[]>([]);
  const idRef = useRef<string | undefined>(initialId);
  const [id, setId] = useState<string | undefined>(initialId);
  if (initialId && !idRef.current) idRef.current = initialId;

  const ensureId = () => {
    if (!idRef.current) {
      idRef.current = newAttachmentsId();
      setId(idRef.current);
    }
    return idRef.current;
  };
  const add = (item: Item) => setItems((cur) => (cur.some((x) => x.path === item.path) ? cur : [...cur, item]));
  const refuse = (text: string) => setErrors((cur) => [...cur, text]);

  const addPaths = useCallback(async (paths: string[]) => {
    setErrors([]);
    for (const path of paths) {
      ensureId();
      try {
        const a = await invoke<Partial<Attachment>>("attachments_inspect", { path });
        const item: Item = { name: typeof a?.name === "string" ? a.name : baseName(path), path: typeof a?.path === "string" ? a.path : path, image: a?.image === true };
        if (item.image) item.preview = await previewOf(item.path);
        add(item);
      } catch (err) {
        refuse(refusalText(baseName(path), err));
      }
    }
  }, []);

  // The thumbnail is made of the bytes the page already holds: the image is encoded once
  // and never read back from the backend.
  const savePaste = async (bytes: Uint8Array, name: string, image: Blob) => {
    const attachmentsId = ensureId();
    try {
      const a = await invokeRaw<Partial<Attachment>>("attachments_save_paste", bytes, pasteHeaders(attachmentsId, name));
      const path = typeof a?.path === "string" ? a.path : "";
      if (!path) throw new Error("");
      const item: Item = { name: typeof a?.name === "string" && a.name ? a.name : name || PASTED_IMAGE_NAME, path, image: true };
      if (typeof URL.createObjectURL === "function") item.preview = URL.createObjectURL(image);
      add(item);
    } catch (err) {
      refuse(refusalText(name || PASTED_IMAGE_NAME, err));
    }
  };

  // Each paste says in the application log where its image came from, if from anywhere.
  const onPaste = (e: ClipboardEvent) => {
    const file = pastedImageFile(e.nativeEvent);
    if (file) {
      guiLog("anexos: colar via=event");
      e.preventDefault();
      setErrors([]);
      void file.arrayBuffer().then((buf) => savePaste(new Uint8Array(buf), file.name ?? "", file));
      return;
    }
    const data = e.clipboardData;
    const hasText = !!data && data.getData("text/plain") !== "";
    const hasFiles = !!data && data.files && data.files.length > 0;
    if (hasText || hasFiles) {
      guiLog("anexos: colar via=nenhum");
      return;
    }
    // Nothing the page can read: the desktop's clipboard may still hold an image.
    setErrors([]);
    void clipboardImage().then(async (img) => {
      guiLog(img ? "anexos: colar via=plugin" : "anexos: colar via=nenhum");
      if (!img) return;
      const png = await rgbaToPng(img.rgba, img.width, img.height);
      if (png) await savePaste(png, "", new Blob([png as BlobPart], { type: "image/png" }));
    });
  };

  const choose = async () => {
    const paths = await pickFiles(m("chat.attach.dialog")).catch(() => [] as string[]);
    if (paths.length) await addPaths(paths);
  };

  // Files dropped on the window count for this composer when they land on it. The page
  // never sees their paths: the window hands them over in "window://drag-drop". The
  // composer takes the drop itself, so the web view neither types the files' addresses
  // into the text box nor opens them.
  useEffect(() => {
    let off: (() => void) | null = null;
    let live = true;
    const el = dropTarget.current;
    // WebKitGTK hands a dragged file to the page as an address list only, and types the
    // addresses into the text box unless the page takes the drag over it.
    const carriesFiles = (e: DragEvent) => {
      const types = Array.from(e.dataTransfer?.types ?? []);
      return types.includes("Files") || types.includes("text/uri-list");
    };
    const take = (e: DragEvent) => {
      if (carriesFiles(e)) e.preventDefault();
    };
    el?.addEventListener("dragover", take);
    el?.addEventListener("drop", take);
    void onFileDrop((paths, pos) => {
      const el = dropTarget.current;
      if (!el || paths.length === 0) return;
      const r = el.getBoundingClientRect();
      const ratio = window.devicePixelRatio || 1;
      const inside = (x: number, y: number) => x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
      if (inside(pos.x, pos.y) || inside(pos.x / ratio, pos.y / ratio)) void addPaths(paths);
    }).then((fn) => {
      if (live) off = fn;
      else fn();
    });
    return () => {
      live = false;
      off?.();
      el?.removeEventListener("dragover", take);
      el?.removeEventListener("drop", take);
    };
  }, [dropTarget, addPaths]);

  // Attachments other views prepare for the conversation (a card's files, a build's log).
  const prepared = useAppState((s) => (takePrepared ? s.ui.chatAttachments : null));
  useEffect(() => {
    if (prepared === null || prepared === undefined) return;
    setSlice("ui", { chatAttachments: null });
    const list = Array.isArray(prepared) ? prepared : [prepared];
    const paths: string[] = [];
    for (const p of list) {
      if (typeof p === "string") paths.push(p);
      else if (p && typeof (p as Attachment).path === "string") {
        const a = p as Attachment;
        ensureId();
        add({ name: typeof a.name === "string" ? a.name : baseName(a.path), path: a.path, image: a.image === true });
      }
    }
    if (paths.length) void addPaths(paths);
  }, [prepared, addPaths]);

  useEffect(
    () => () => {
      for (const it of items) if (it.preview) URL.revokeObjectURL(it.preview);
    },
    // Object URLs go with the composer.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  return {
    items,
    errors,
    id: idRef.current ?? id,
    addPaths,
    choose,
    onPaste,
    remove: (index) => setItems((cur) => cur.filter((_, i) => i !== index)),
    clear: () => {
      setItems([]);
      setErrors([]);
    },
    section: (text) => withAttachmentsSection(text, items),
  };
}

export function AttachmentTray({ a }: { a: Attachments }) {
  if (a.items.length === 0 && a.errors.length === 0) return null;
  return (
    <div className="nv-attach">
      {a.items.length > 0 && (
        <ul className="nv-attach-tray" aria-label={m("chat.attach.tray")}>
          {a.items.map((it, i) => (
            <li key={it.path} className="nv-attach-item" title={it.path}>
              {it.preview ? <img src={it.preview} alt="" className="nv-attach-thumb" /> : <span className="nv-attach-icon" aria-hidden="true" />}
              <span className="truncate" data-free-text="">
                {it.name}
              </span>
              <button type="button" className="nv-attach-remove" aria-label={m("chat.attach.remove", { name: it.name })} title={m("chat.attach.remove", { name: it.name })} onClick={() => a.remove(i)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {a.errors.map((e, i) => (
        <div key={i} className="nv-chat-warn" role="alert" data-free-text="">
          {e}
        </div>
      ))}
    </div>
  );
}

/** The chat's attach button: choose files. */
export function AttachButton({ a }: { a: Attachments }) {
  return (
    <button type="button" className="nv-chat-select" onClick={() => void a.choose()}>
      {m("chat.attach.menu")}
    </button>
  );
}

/** The live session's attachments id in this project, which the reply composer goes on with. */
export function liveAttachmentsId(): string | undefined {
  const st = getState();
  const project = st.project.current?.path;
  return project ? st.ui.attachmentsByProject[project] : undefined;
}
