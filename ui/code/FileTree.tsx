// The "Arquivos" tab of the sidebar: the project's tree, its toolbar, context menu, inline
// name field and delete confirmation.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent, type MouseEvent } from "react";
import { messageText as m } from "../frame/i18n";
import { copyText, errorText, invoke } from "../frame/api";
import { Button, Dialog, IconButton, cx } from "../frame/controls";
import { getState, setSlice, useAppState } from "../frame/store";
import { FileIcon } from "./fileIcons";
import { closeTabsUnder, countDirtyUnder, moveTabs, openFile } from "../core/editorTabs";
import { holdTree } from "./projectTree";
import {
  TreeLoader,
  childrenOf,
  findNode,
  folderPaths,
  ignoredToList,
  nameProblem,
  parentOf,
  pruneExpanded,
  renameSelection,
  splice,
  visibleRows,
  type Listing,
  type Listings,
  type LoaderState,
  type TreeNode,
} from "./tree";

/** The tree of one root, kept current on the project watch's changes. */
export function useTreeLoader(root: string): LoaderState & { reload: () => void } {
  // Held while shown: the palette may be holding the same tree, read once for both.
  const [loader, setLoader] = useState<TreeLoader | null>(null);
  useEffect(() => {
    const hold = holdTree(root);
    setLoader(hold.loader);
    return () => {
      setLoader(null);
      hold.release();
    };
  }, [root]);
  const state = useSyncExternalStore(
    (fn) => (loader ? loader.subscribe(fn) : () => undefined),
    () => (loader ? loader.state() : NOT_READ),
  );
  return { ...state, reload: () => void loader?.load() };
}

const NOT_READ: LoaderState = { nodes: null, error: null, generation: 0 };

type Field = { mode: "create"; parent: string; kind: "file" | "dir"; key: number } | { mode: "rename"; path: string };
interface Menu {
  node: TreeNode;
  x: number;
  y: number;
}

const INDENT = (depth: number) => depth * 12 + 4;

function NameField({
  initial,
  depth,
  isDir,
  siblings,
  own,
  onSubmit,
  onClose,
}: {
  initial: string;
  depth: number;
  isDir: boolean;
  siblings: string[];
  own: string | null;
  onSubmit: (name: string) => Promise<boolean>;
  onClose: () => void;
}) {
  const [value, setValue] = useState(initial);
  const [problem, setProblem] = useState<string | null>(null);
  const busy = useRef(false);
  const ref = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    if (initial) el.setSelectionRange(...renameSelection(initial, isDir));
    // Once, when the field opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const submit = async (leaving: boolean) => {
    if (busy.current) return;
    const p = nameProblem(value, siblings, own);
    if (p) {
      if (leaving) onClose();
      else setProblem(p);
      return;
    }
    busy.current = true;
    try {
      await onSubmit(value.trim());
    } finally {
      busy.current = false;
    }
  };
  return (
    <div className="nv-tree-field" style={{ paddingLeft: INDENT(depth) }}>
      <input
        ref={ref}
        className="nv-input nv-tree-input"
        aria-label={m("files.name.input")}
        aria-invalid={problem ? true : undefined}
        value={value}
        spellCheck={false}
        onChange={(e) => {
          setValue(e.target.value);
          setProblem(null);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            void submit(false);
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            if (!busy.current) onClose();
          }
        }}
        onBlur={() => void submit(true)}
      />
      {problem && (
        <div className="nv-tree-field-error" role="alert">
          {m(problem)}
        </div>
      )}
    </div>
  );
}

function ContextMenu({ menu, onChoose, onClose }: { menu: Menu; onChoose: (what: "copy" | "rename" | "delete") => void; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ x: menu.x, y: menu.y });
  const items: ["copy" | "rename" | "delete", string][] = [
    ["copy", "files.menu.copyPath"],
    ["rename", "files.menu.rename"],
    ["delete", "files.menu.delete"],
  ];
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    const x = Math.max(4, Math.min(menu.x, window.innerWidth - r.width - 4));
    const y = Math.max(4, Math.min(menu.y, window.innerHeight - r.height - 4));
    setPos({ x, y });
    el.querySelector<HTMLElement>("[role=menuitem]")?.focus();
  }, [menu.x, menu.y]);
  useEffect(() => {
    const down = (e: globalThis.MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    document.addEventListener("mousedown", down, true);
    return () => document.removeEventListener("mousedown", down, true);
  }, [onClose]);
  const onKeyDown = (e: KeyboardEvent) => {
    const els = Array.from(ref.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? []);
    const i = els.indexOf(document.activeElement as HTMLElement);
    const go = (n: number) => els[(n + els.length) % els.length]?.focus();
    if (e.key === "ArrowDown") go(i + 1);
    else if (e.key === "ArrowUp") go(i - 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(els.length - 1);
    else if (e.key === "Escape" || e.key === "Tab") onClose();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div ref={ref} className="nv-popup nv-tree-menu" role="menu" aria-label={m("files.menu", { name: menu.node.name })} style={{ left: pos.x, top: pos.y }} onKeyDown={onKeyDown}>
      {items.map(([what, key]) => (
        <button
          key={what}
          type="button"
          role="menuitem"
          className="nv-menu-item"
          onClick={() => onChoose(what)}
          onKeyDown={(e) => {
            if (e.key === " ") {
              e.preventDefault();
              onChoose(what);
            }
          }}
        >
          {m(key)}
        </button>
      ))}
    </div>
  );
}

export function FileTree({ root }: { root: string }) {
  const loader = useTreeLoader(root);
  const expanded = useAppState((s) => s.files.expanded);
  const selected = useAppState((s) => s.files.selected);
  const [listings, setListings] = useState<Listings>(() => new Map());
  const [menu, setMenu] = useState<Menu | null>(null);
  const [field, setField] = useState<Field | null>(null);
  const [confirm, setConfirm] = useState<TreeNode | null>(null);
  const [error, setError] = useState<string | null>(null);
  const request = useRef(0);
  const listingsRef = useRef(listings);
  listingsRef.current = listings;
  const box = useRef<HTMLDivElement>(null);

  const nodes = loader.nodes;
  const shown = useMemo(() => (nodes ? splice(nodes, listings) : null), [nodes, listings]);

  const setExpanded = (next: Set<string>) => setSlice("files", { expanded: next });
  const select = (path: string | null) => {
    if (getState().files.selected !== path) setSlice("files", { selected: path });
  };

  // Ask for the listings of open ignored folders that are missing or older than the tree.
  useEffect(() => {
    if (!shown) return;
    const want = ignoredToList(shown, expanded);
    const wanted = new Set(want.map((w) => w.path));
    let next: Listings | null = null;
    const cur = listingsRef.current;
    for (const p of cur.keys()) {
      if (!wanted.has(p)) {
        next = next ?? new Map(cur);
        next.delete(p);
      }
    }
    for (const w of want) {
      const have = (next ?? cur).get(w.path);
      if (have && have.generation === loader.generation) continue;
      if (w.parent) {
        const parent = (next ?? cur).get(w.parent);
        if (!parent || parent.status !== "ok" || parent.generation !== loader.generation) continue;
      }
      if (have?.status === "loading" && have.generation === loader.generation) continue;
      const req = ++request.current;
      next = next ?? new Map(cur);
      next.set(w.path, { status: "loading", children: have?.children ?? [], generation: loader.generation, request: req });
      const generation = loader.generation;
      invoke<unknown>("fs_list_dir", { root, dir: w.path }).then(
        (answer) => answerListing(w.path, req, { status: "ok", children: Array.isArray(answer) ? (answer as TreeNode[]) : [], generation, request: req }),
        (err) => answerListing(w.path, req, { status: "error", children: [], message: errorText(err), generation, request: req }),
      );
    }
    if (next) setListings(next);
  }, [shown, expanded, loader.generation, root]); // eslint-disable-line react-hooks/exhaustive-deps

  const answerListing = (path: string, req: number, listing: Listing) => {
    setListings((cur) => {
      const have = cur.get(path);
      if (!have || have.request !== req) return cur;
      const next = new Map(cur);
      next.set(path, listing.status === "error" ? { ...listing, children: have.children } : listing);
      return next;
    });
  };

  // Open folders, the selection and the field follow the tree.
  useEffect(() => {
    if (!shown) return;
    const pruned = pruneExpanded(expanded, shown, listings, loader.generation);
    if (pruned.size !== expanded.size) setExpanded(pruned);
    if (selected && !findNode(shown, selected)) select(null);
    if (field) {
      const at = field.mode === "rename" ? field.path : field.parent;
      if (at !== root && !findNode(shown, at)) setField(null);
    }
  }, [shown, listings]); // eslint-disable-line react-hooks/exhaustive-deps

  const rows = useMemo(() => (shown ? visibleRows(shown, expanded, listings) : []), [shown, expanded, listings]);

  const toggle = (node: TreeNode) => {
    const next = new Set(expanded);
    if (next.has(node.path)) next.delete(node.path);
    else next.add(node.path);
    setExpanded(next);
  };

  const closeAll = () => {
    const focused = document.activeElement?.closest?.("[data-path]")?.getAttribute("data-path") ?? null;
    setExpanded(new Set());
    if (focused && focused.slice(root.length + 1).includes("/")) {
      const top = `${root}/${focused.slice(root.length + 1).split("/")[0]}`;
      requestAnimationFrame(() => box.current?.querySelector<HTMLElement>(`[data-path="${CSS.escape(top)}"]`)?.focus());
    }
  };
  const openAll = () => shown && setExpanded(folderPaths(shown, true));

  const newItem = (kind: "file" | "dir") => {
    setError(null);
    setMenu(null);
    if (!shown) return;
    const sel = selected ? findNode(shown, selected) : null;
    const target = sel ? (sel.kind === "dir" ? sel.path : parentOf(sel.path)) : root;
    const next = new Set(expanded);
    for (let p = target; p.length > root.length && p.startsWith(root); p = parentOf(p)) next.add(p);
    setExpanded(next);
    setField({ mode: "create", parent: target, kind, key: Date.now() });
  };

  const submitCreate = async (parent: string, kind: "file" | "dir", name: string): Promise<boolean> => {
    try {
      await invoke(kind === "file" ? "fs_create_file" : "fs_create_dir", { root, parent, name });
    } catch (err) {
      setError(m("files.action.error", { message: errorText(err) }));
      return false;
    }
    setError(null);
    setField(null);
    loader.reload();
    return true;
  };
  const submitRename = async (node: TreeNode, name: string): Promise<boolean> => {
    if (name === node.name) {
      setField(null);
      return true;
    }
    let answer: unknown;
    try {
      answer = await invoke("fs_rename", { root, path: node.path, newName: name });
    } catch (err) {
      setError(m("files.action.error", { message: errorText(err) }));
      return false;
    }
    const to = typeof answer === "string" && answer ? answer : `${parentOf(node.path)}/${name}`;
    moveTabs(node.path, to);
    setError(null);
    setField(null);
    loader.reload();
    return true;
  };
  const doDelete = async (node: TreeNode) => {
    setConfirm(null);
    try {
      await invoke("fs_delete", { root, path: node.path });
    } catch (err) {
      setError(m("files.action.error", { message: errorText(err) }));
      return;
    }
    closeTabsUnder(node.path);
    setError(null);
    loader.reload();
  };

  const openMenu = (node: TreeNode, x: number, y: number) => {
    setError(null);
    setMenu({ node, x, y });
  };
  const choose = async (what: "copy" | "rename" | "delete") => {
    const node = menu!.node;
    setMenu(null);
    setError(null);
    if (what === "copy") {
      if (!(await copyText(node.path))) setError(m("files.copyPath.error"));
    } else if (what === "rename") setField({ mode: "rename", path: node.path });
    else setConfirm(node);
    if (what !== "rename") box.current?.querySelector<HTMLElement>(`[data-path="${CSS.escape(node.path)}"]`)?.focus();
  };

  const onRowKey = (e: KeyboardEvent, node: TreeNode) => {
    if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
      e.preventDefault();
      const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
      const depth = Number((e.currentTarget as HTMLElement).dataset.depth ?? 0);
      openMenu(node, r.left + INDENT(depth), r.bottom);
    }
  };
  const onTreeKey = (e: KeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    if (mod && !e.shiftKey && !e.altKey && e.key === "ArrowLeft") {
      e.preventDefault();
      closeAll();
    } else if (mod && !e.shiftKey && !e.altKey && e.key === "ArrowRight") {
      e.preventDefault();
      openAll();
    } else if (e.key === "Escape" && !menu && !field && !confirm) select(null);
  };

  const fieldRow = (parent: string, depth: number) => {
    if (!field || field.mode !== "create" || field.parent !== parent || !shown) return null;
    const siblings = childrenOf(shown, parent, root).map((n) => n.name);
    return (
      <NameField
        key={`new-${field.key}`}
        initial=""
        depth={depth}
        isDir={field.kind === "dir"}
        siblings={siblings}
        own={null}
        onSubmit={(name) => submitCreate(parent, field.kind, name)}
        onClose={() => setField(null)}
      />
    );
  };

  let body;
  if (loader.error !== null) body = <div className="nv-tree-message" role="alert">{m("files.error", { message: loader.error })}</div>;
  else if (shown === null) body = <div className="nv-tree-message" role="status">{m("files.loading")}</div>;
  else {
    body = (
      <>
        {shown.length === 0 && !(field?.mode === "create") && <div className="nv-tree-message">{m("files.empty")}</div>}
        {fieldRow(root, 0)}
        {rows.map((row) => {
          if (row.type === "loading")
            return (
              <div key={`l:${row.path}`} className="nv-tree-status" role="status" style={{ paddingLeft: INDENT(row.depth) }}>
                {m("files.dir.loading")}
              </div>
            );
          if (row.type === "error")
            return (
              <div key={`e:${row.path}`} className="nv-tree-status is-error" role="alert" style={{ paddingLeft: INDENT(row.depth) }}>
                {m("files.dir.error", { message: row.message })}
              </div>
            );
          const { node, depth, open } = row;
          if (field?.mode === "rename" && field.path === node.path) {
            const siblings = childrenOf(shown, parentOf(node.path), root).map((n) => n.name);
            return (
              <NameField
                key={`rename-${node.path}`}
                initial={node.name}
                depth={depth}
                isDir={node.kind === "dir"}
                siblings={siblings}
                own={node.name}
                onSubmit={(name) => submitRename(node, name)}
                onClose={() => setField(null)}
              />
            );
          }
          const isDir = node.kind === "dir";
          return (
            <div key={node.path} className="nv-tree-item">
              <button
                type="button"
                data-path={node.path}
                data-depth={depth}
                className={cx("nv-tree-row", selected === node.path && "is-selected", node.ignored && "is-ignored")}
                style={{ paddingLeft: INDENT(depth) }}
                // A file is announced by its name, as it reads on screen; where it lies and what a
                // click does come as its tooltip and description, so a row is not a path to listen to.
                aria-label={isDir ? m(open ? "files.dir.collapse" : "files.dir.expand", { name: node.name }) : undefined}
                // No tooltip while the context menu is open: the desktop's tooltip would stay over it.
                title={isDir || menu ? undefined : m("files.open", { path: node.path })}
                aria-expanded={isDir ? open : undefined}
                onClick={(e: MouseEvent) => {
                  e.stopPropagation();
                  select(node.path);
                  if (isDir) toggle(node);
                  else openFile(node.path);
                }}
                onContextMenu={(e) => {
                  e.preventDefault();
                  e.stopPropagation();
                  openMenu(node, e.clientX, e.clientY);
                }}
                onKeyDown={(e) => onRowKey(e, node)}
              >
                <FileIcon name={node.name} folder={isDir} open={open} />
                <span className="truncate" data-free-text="">
                  {node.name}
                </span>
              </button>
              {isDir && open && fieldRow(node.path, depth + 1)}
            </div>
          );
        })}
      </>
    );
  }

  return (
    <div className="nv-tree">
      <div className="nv-tree-toolbar">
        <IconButton icon="files" label={m("files.newFile")} onClick={() => newItem("file")} />
        <IconButton icon="folder" label={m("files.newFolder")} onClick={() => newItem("dir")} />
        <span className="grow" />
        <IconButton icon="chevronLeft" label={m("files.collapseAll")} onClick={closeAll} />
        <IconButton icon="chevronDown" label={m("files.expandAll")} onClick={openAll} />
      </div>
      {error && (
        <div className="nv-tree-error" role="alert">
          {error}
        </div>
      )}
      <div ref={box} className="nv-tree-body" role="tree" aria-label={m("files.tree")} onKeyDown={onTreeKey} onClick={() => select(null)}>
        {body}
      </div>
      {menu && <ContextMenu menu={menu} onChoose={(w) => void choose(w)} onClose={() => setMenu(null)} />}
      {confirm && (
        <Dialog
          title={m("files.delete.title", { name: confirm.name })}
          onClose={() => setConfirm(null)}
          footer={
            <>
              <Button onClick={() => setConfirm(null)}>{m("files.delete.cancel")}</Button>
              <Button variant="danger-outline" onClick={() => void doDelete(confirm)}>
                {m("files.delete.confirm")}
              </Button>
            </>
          }
        >
          <p>{m("files.delete.message", { name: confirm.name })}</p>
          {confirm.kind === "dir" && <p>{m("files.delete.folderWarning")}</p>}
          <p className="text-danger-fg">{m("files.delete.irreversible")}</p>
          {countDirtyUnder(confirm.path) > 0 && <p>{m("files.delete.dirty", { n: countDirtyUnder(confirm.path) })}</p>}
        </Dialog>
      )}
    </div>
  );
}
