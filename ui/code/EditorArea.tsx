// The code mode's centre: the strip of editor tabs and one panel per tab, all kept mounted
// so an editor keeps its scroll, undo history and edits while another tab is shown.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { messageText as m } from "../frame/i18n";
import { invoke, listen } from "../frame/api";
import { Button, EmptyState, cx } from "../frame/controls";
import { Icon } from "../frame/icons";
import { useAppState } from "../frame/store";
import { FileIcon } from "./fileIcons";
import { FileBuffer, isDirty, isReadonly, type BufferState } from "./buffer";
import { CodeEditor, openFind } from "./codeEditor";
import {
  activateTab,
  baseName,
  clearReveal,
  closeTab,
  identityOf,
  setDirty,
  subscribeTabKinds,
  tabKey,
  tabKindOf,
  tabKindsVersion,
  tabLabel,
  type DiffTab,
  type EditorSlice,
  type Reveal,
  type TabDescriptor,
} from "../core/editorTabs";
import "./code.css";

type Tone = "success" | "warning" | null;
interface StatusLike {
  staged?: { path?: unknown; kind?: unknown }[];
  unstaged?: { path?: unknown; kind?: unknown }[];
  untracked?: unknown[];
}

/** The project-relative path a tab's git colour is looked up by; none for a commit diff or a file outside the root. */
export function gitPathOf(tab: TabDescriptor, root: string): string | null {
  if (tab.kind === "file") {
    const r = root.replace(/\/+$/, "");
    return r && tab.path.startsWith(r + "/") ? tab.path.slice(r.length + 1) : null;
  }
  if (tab.kind === "diff") return (tab as DiffTab).mode === "commit" ? null : tab.path;
  return null;
}

export function gitTone(status: unknown, path: string | null): Tone {
  if (!path || !status || typeof status !== "object") return null;
  const s = status as StatusLike;
  const untracked = Array.isArray(s.untracked) ? s.untracked : [];
  if (untracked.some((u) => u === path || (u as { path?: unknown } | null)?.path === path)) return "success";
  const entries = [...(Array.isArray(s.staged) ? s.staged : []), ...(Array.isArray(s.unstaged) ? s.unstaged : [])].filter((e) => e?.path === path);
  if (entries.some((e) => e.kind === "novo")) return "success";
  if (entries.some((e) => e.kind === "modificado")) return "warning";
  return null;
}

function useBuffer(buffer: FileBuffer): BufferState {
  return useSyncExternalStore(
    (fn) => buffer.subscribe(fn),
    () => buffer.state(),
  );
}

const fileIO = {
  read: (path: string) => invoke("file_read", { path }),
  write: (path: string, text: string, options: { encoding: string; eol: string; finalNewline: boolean }) => invoke("file_write", { path, text, options }),
};

function FilePanel({ path, active, reveal }: { path: string; active: boolean; reveal: Reveal | null }) {
  // The panel lives under its tab's identity: a tab moved to a new path keeps this buffer.
  const buffer = useMemo(() => new FileBuffer(path, fileIO), []); // eslint-disable-line react-hooks/exhaustive-deps
  const s = useBuffer(buffer);
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<CodeEditor | null>(null);
  const [editorReady, setEditorReady] = useState(false);
  const name = baseName(path);
  const dirty = isDirty(s);
  const readonly = isReadonly(s);

  useEffect(() => {
    void buffer.restart();
  }, [buffer]);

  // Watch the file under its current name.
  useEffect(() => {
    buffer.rename(path);
    invoke("file_watch", { path }).catch(() => {});
    const off = listen("fs://changed", (p) => buffer.changedOnDisk(p));
    return () => {
      off();
      invoke("file_unwatch", { path }).catch(() => {});
    };
  }, [buffer, path]);

  useEffect(() => {
    setDirty(path, dirty);
  }, [path, dirty]);

  // The code editor is made once, with the first text; later texts replace its document.
  const loaded = s.text !== null && s.readError === null;
  useLayoutEffect(() => {
    if (!loaded || !host.current) return;
    if (!editor.current) {
      editor.current = new CodeEditor(host.current, s.text ?? "", path, readonly, m("editor.content", { name }), {
        onChange: (text) => buffer.edit(text),
        onSave: () => void buffer.save(),
      });
      setEditorReady(true);
    } else {
      editor.current.setText(s.text ?? "");
      editor.current.setReadonly(readonly);
    }
  });
  useEffect(
    () => () => {
      editor.current?.destroy();
      editor.current = null;
    },
    [],
  );

  // A place to select once the text is in the editor.
  useEffect(() => {
    if (!reveal || reveal.path !== path) return;
    if (s.readError !== null) {
      clearReveal(reveal.nonce);
      return;
    }
    if (!editorReady || !editor.current || !active) return;
    editor.current.select(reveal);
    clearReveal(reveal.nonce);
  }, [reveal, path, s.readError, editorReady, active]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.defaultPrevented || e.nativeEvent.isComposing) return;
    if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "f" && editor.current) {
      e.preventDefault();
      openFind(editor.current.view);
    }
  };

  const saveReason = readonly ? m("editor.save.reason.readonly") : !dirty ? m("editor.save.reason.clean") : null;
  const outside = s.outside;
  return (
    <div className="nv-editor-panel" onKeyDown={onKeyDown} hidden={!active}>
      <div className="nv-editor-head">
        <span className="nv-editor-path font-mono truncate" title={path} data-free-text="">
          {path}
        </span>
        {readonly && (
          <span className="nv-editor-ro">{m("editor.readonly", { reason: s.content?.encoding === "binary" ? m("editor.readonly.binary") : m("editor.readonly.permission") })}</span>
        )}
        <span className="grow" />
        <button
          type="button"
          className="nv-icon-btn nv-icon-btn-panel"
          aria-label={m("find.open")}
          title={m("find.open")}
          disabled={!editorReady}
          onClick={() => editor.current && openFind(editor.current.view)}
        >
          <Icon name="search" size={14} />
        </button>
        <Button size="sm" reason={saveReason} onClick={() => void buffer.save()}>
          {m("editor.save")}
        </Button>
      </div>
      {s.saveError !== null && (
        <div className="nv-editor-alert is-danger" role="alert">
          {m("editor.saveError", { message: s.saveError })}
        </div>
      )}
      {outside && (
        <div className="nv-editor-alert is-warning" role="alert">
          <p className="nv-editor-alert-text">{outside.removed ? m("editor.external.removed") : dirty ? m("editor.external.changedDirty") : m("editor.external.changed")}</p>
          <span className="grow" />
          <Button size="sm" onClick={() => void buffer.read()}>
            {m("editor.external.reload")}
          </Button>
          {dirty && (
            <Button size="sm" variant="ghost" onClick={() => buffer.keepMine()}>
              {m("editor.external.keep")}
            </Button>
          )}
        </div>
      )}
      {s.readError !== null ? (
        <div className="nv-editor-message" role="alert">
          {m("editor.error", { message: s.readError })}
        </div>
      ) : s.text === null ? (
        <div className="nv-editor-message" role="status">
          {m("editor.loading", { path })}
        </div>
      ) : null}
      <div className="nv-editor-host" ref={host} hidden={!loaded} />
    </div>
  );
}

function OtherPanel({ tab, root, active }: { tab: TabDescriptor; root: string; active: boolean }) {
  useSyncExternalStore(subscribeTabKinds, tabKindsVersion);
  const kind = tabKindOf(tab.kind);
  return (
    <div className="nv-editor-panel" hidden={!active}>
      {kind ? <kind.component tab={tab} root={root} active={active} /> : <EmptyState text={m("area.notAvailable")} />}
    </div>
  );
}

export function EditorArea() {
  const editor = useAppState((s) => s.editor) as unknown as EditorSlice;
  const root = useAppState((s) => s.project.current?.path ?? "");
  const status = useAppState((s) => s.git.status);
  useSyncExternalStore(subscribeTabKinds, tabKindsVersion);
  if (editor.tabs.length === 0) return <EmptyState icon="code" text={m("editor.empty")} />;
  return (
    <div className="nv-editor">
      <div className="nv-editor-tabs" role="tablist" aria-label={m("editor.tabs")}>
        {editor.tabs.map((tab) => {
          const key = tabKey(tab);
          const label = tabLabel(tab);
          const selected = key === editor.active;
          const tone = gitTone(status, gitPathOf(tab, root));
          return (
            <div key={key} className={cx("nv-editor-tab", selected && "is-active")} title={tab.path}>
              <button type="button" role="tab" aria-selected={selected} className="nv-editor-tab-main" onClick={() => activateTab(key)}>
                <FileIcon name={tab.path} />
                <span className={cx("truncate", tone && `text-${tone}-fg`)} data-free-text="">
                  {label}
                </span>
                {tab.kind === "file" && editor.dirty.has(tab.path) && (
                  <span className="nv-editor-dot" aria-label={m("editor.tab.modified")} title={m("editor.tab.modified")}>
                    ●
                  </span>
                )}
              </button>
              <button type="button" className="nv-editor-tab-close" aria-label={m("editor.tab.close", { name: label })} title={m("editor.tab.close", { name: label })} onClick={() => closeTab(key)}>
                ×
              </button>
            </div>
          );
        })}
      </div>
      <div className="nv-editor-panels">
        {editor.tabs.map((tab) => {
          const key = tabKey(tab);
          const identity = identityOf(editor, key);
          const active = key === editor.active;
          return tab.kind === "file" ? (
            <FilePanel key={identity} path={tab.path} active={active} reveal={editor.reveal} />
          ) : (
            <OtherPanel key={identity} tab={tab} root={root} active={active} />
          );
        })}
      </div>
    </div>
  );
}
