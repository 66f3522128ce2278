// The bar at the top of the git panel: the branch selector, the sync button whose action
// follows the branch's state, the "Branch" menu, the line that tells how the branch stands
// against its remote, and the one inline error box these controls share.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { messageText as m, messageTextPlural } from "../frame/i18n";
import { getState, setSlice, useAppState } from "../frame/store";
import { useOutsidePress, cx } from "../frame/controls";
import { Icon } from "../frame/icons";
import {
  branchMenuReasons,
  changedCount,
  currentLabel,
  defaultBranch,
  deleteEntryReason,
  deleteSteps,
  relativeAge,
  statusLine,
  type BranchesInfo,
} from "../core/git/model";
import * as ops from "../core/git/ops";
import { askConfirm, InlineError, PopupMenu, useAnchoredStyle, type MenuEntry } from "../core/git/widgets";
import { SyncButton, useGitState, useInlineActions } from "../core/git/sync";

type Answer = ops.InlineAnswer;

export function BranchBar({ root }: { root: string }) {
  const { branches } = useGitState();
  const actions = useInlineActions(root);
  const { failure, clearFailure, act, askPull } = actions;
  const [menuBusy, setMenuBusy] = useState(false);
  const [creating, setCreating] = useState(false);

  const checkoutTo = async (branch: string, remote: boolean) => {
    const run = (guard: boolean) => (remote ? ops.checkoutRemote(root, branch, guard) : ops.checkout(root, branch, guard));
    await act(() => run(false), {
      onOverwrite: () =>
        askConfirm({
          title: m("git.dialog.switch.title"),
          text: m("git.dialog.switch.text", { branch }),
          confirm: m("git.dialog.switch.confirm"),
          onConfirm: () => void act(() => run(true)),
        }),
    });
  };

  const line = branches ? statusLine(branches) : null;
  return (
    <div className="nv-git-bar" role="group" aria-label={m("git.branch.bar")}>
      <div className="nv-git-bar-row">
        <BranchSelector root={root} onCheckout={checkoutTo} onCreate={() => setCreating(true)} />
        <SyncButton root={root} actions={actions} />
        <BranchMenu root={root} busy={menuBusy} setBusy={setMenuBusy} onCreate={() => setCreating(true)} act={act} askPull={askPull} />
      </div>
      {creating && <NewBranchField root={root} onClose={() => setCreating(false)} />}
      {line && (
        <div className="nv-git-status-line text-12 text-3" title={m("git.statusLine.title")}>
          {line.upstream && (
            <>
              <span className="font-mono" data-free-text="">
                {line.upstream}
              </span>
              {" · "}
            </>
          )}
          {line.text}
        </div>
      )}
      {failure && <InlineError failure={failure} onClose={clearFailure} />}
    </div>
  );
}

// ------------------------------------------------------------------ selector

interface Option {
  key: string;
  label: string;
  hint?: string;
  current?: boolean;
  run: () => void;
  group?: "locals" | "remotes";
  free?: boolean;
}

function BranchSelector({ root, onCheckout, onCreate }: { root: string; onCheckout: (b: string, remote: boolean) => Promise<void>; onCreate: () => void }) {
  const { branches, log, busy } = useGitState();
  const focusCounter = useAppState((s) => s.ui.branchSelectorFocus);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [index, setIndex] = useState(-1);
  const [own, setOwn] = useState(false);
  const btn = useRef<HTMLButtonElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  useOutsidePress(open, [wrap], () => setOpen(false));
  const placed = useAnchoredStyle(open, btn);
  useEffect(() => {
    if (focusCounter > 0) {
      btn.current?.focus();
      setSlice("ui", { branchSelectorFocus: 0 });
    }
  }, [focusCounter]);
  useEffect(() => {
    if (open) input.current?.focus();
  }, [open]);

  const label = currentLabel(branches, log);
  const reason = busy ? m("git.reason.busy") : !branches ? m("git.reason.unknown") : null;
  const close = (focus = true) => {
    setOpen(false);
    if (focus) btn.current?.focus();
  };
  const q = query.trim();
  const options: Option[] = [];
  if (branches && open) {
    const match = (n: string) => n.toLowerCase().includes(q.toLowerCase());
    if (q !== "" && !branches.branches.includes(q))
      options.push({
        key: "create",
        label: m("git.branch.createNamed", { name: q }),
        run: async () => {
          setError(null);
          const r = await ops.createBranch(root, q);
          if (r.ok) close();
          else if (r.message) setError(r.message);
        },
      });
    options.push({ key: "new", label: m("git.branch.createFrom", { branch: label }), run: () => (close(false), onCreate()) });
    const now = Date.now();
    for (const name of branches.branches.filter(match)) {
      const d = branches.branchDetails?.find((x) => x.name === name);
      const hint = d?.upstream ? m("git.branch.counts", { ahead: d.ahead ?? 0, behind: d.behind ?? 0 }) : d ? relativeAge(d.lastCommitDate, now) : undefined;
      options.push({
        key: `l:${name}`,
        label: name,
        hint,
        group: "locals",
        free: true,
        current: !branches.detached && name === branches.current,
        run: () => {
          close();
          if (!branches.detached && name === branches.current) return;
          void run(() => onCheckout(name, false));
        },
      });
    }
    for (const name of branches.remoteBranches.filter((r) => r.includes("/") && !r.endsWith("/HEAD") && match(r))) {
      options.push({
        key: `r:${name}`,
        label: name,
        group: "remotes",
        free: true,
        run: () => {
          close();
          const local = name.slice(name.indexOf("/") + 1);
          void run(() => (branches.branches.includes(local) ? onCheckout(local, false) : onCheckout(name, true)));
        },
      });
    }
  }
  const run = async (fn: () => Promise<void>) => {
    setOwn(true);
    try {
      await fn();
    } finally {
      setOwn(false);
    }
  };
  const onInputKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setIndex(0);
      wrap.current?.querySelector<HTMLElement>("[data-option='0']")?.focus();
    } else if (e.key === "Enter") {
      e.preventDefault();
      options[0]?.run();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key === "Tab") close(false);
  };
  const onListKey = (e: KeyboardEvent) => {
    const n = options.length;
    const focus = (i: number) => {
      setIndex(i);
      wrap.current?.querySelector<HTMLElement>(`[data-option='${i}']`)?.focus();
    };
    if (e.key === "ArrowDown") focus((index + 1) % n);
    else if (e.key === "ArrowUp") {
      if (index <= 0) {
        setIndex(-1);
        input.current?.focus();
      } else focus(index - 1);
    } else if (e.key === "Home") focus(0);
    else if (e.key === "End") focus(n - 1);
    else if (e.key === "Enter" || e.key === " ") options[index]?.run();
    else if (e.key === "Escape") {
      e.stopPropagation();
      close();
    } else if (e.key === "Tab") {
      close(false);
      return;
    } else return;
    e.preventDefault();
  };
  const detached = !!branches?.detached;
  let group: string | undefined;
  return (
    <div className="nv-git-selector" ref={wrap}>
      <button
        type="button"
        ref={btn}
        className="nv-btn nv-btn-secondary nv-btn-sm nv-git-selector-btn"
        aria-label={m("git.branch.selector")}
        aria-haspopup="dialog"
        aria-expanded={open}
        aria-disabled={reason || own ? true : undefined}
        title={reason ?? m("git.branch.selector")}
        onClick={() => {
          if (reason || own) return;
          setQuery("");
          setError(null);
          setIndex(-1);
          setOpen(!open);
        }}
      >
        {own ? <Icon name="refresh" size={12} className="animate-spin" /> : <Icon name="git" size={12} />}
        <span className={cx("truncate", detached && "font-mono")} data-free-text="">
          {label}
        </span>
        {detached && <span className="nv-badge">{m("git.branch.noBranch")}</span>}
        <Icon name="chevronDown" size={12} />
      </button>
      {open && (
        <div className="nv-popup nv-git-selector-pop" style={placed}>
          <input
            ref={input}
            className="nv-git-input"
            placeholder={m("git.branch.search")}
            aria-label={m("git.branch.search")}
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setError(null);
            }}
            onKeyDown={onInputKey}
          />
          {error && (
            <div className="text-12 text-danger-fg" role="alert">
              {error}
            </div>
          )}
          <div role="listbox" aria-label={m("git.branch.list")} onKeyDown={onListKey}>
            {options.map((o, i) => {
              const header = o.group && o.group !== group ? o.group : null;
              group = o.group ?? group;
              return (
                <div key={o.key}>
                  {header && <div className="nv-git-group text-12 text-3">{m(`git.branch.${header}`)}</div>}
                  <div
                    role="option"
                    tabIndex={-1}
                    data-option={i}
                    aria-selected={i === index}
                    className={cx("nv-menu-item", i === index && "is-active")}
                    onMouseEnter={() => setIndex(i)}
                    onClick={() => o.run()}
                  >
                    {o.current ? (
                      <span role="img" aria-label={m("git.branch.current")} title={m("git.branch.current")}>
                        <Icon name="check" size={12} />
                      </span>
                    ) : (
                      <span style={{ width: 12 }} />
                    )}
                    <span className="grow truncate" {...(o.free ? { "data-free-text": "" } : {})}>
                      {o.label}
                    </span>
                    {o.hint && (
                      <span className="text-12 text-3" data-free-text="">
                        {o.hint}
                      </span>
                    )}
                  </div>
                </div>
              );
            })}
            {!options.some((o) => o.group) && <div className="text-12 text-3 nv-git-none">{m("git.branch.none")}</div>}
          </div>
        </div>
      )}
    </div>
  );
}

// ------------------------------------------------------------------ new branch field

export function NewBranchField({ root, onClose }: { root: string; onClose: () => void }) {
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const opener = useRef<Element | null>(document.activeElement);
  useOutsidePress(true, [wrap], onClose);
  const close = () => {
    onClose();
    (opener.current as HTMLElement | null)?.focus?.();
  };
  const submit = async () => {
    const st = getState().git;
    if (st.operation) return;
    const n = name.trim();
    if (n === "") return setError(m("git.create.empty"));
    const b = st.branches as BranchesInfo | null;
    if (b?.branches.includes(n)) return setError(m("git.create.exists", { branch: n }));
    const r = await ops.createBranch(root, n);
    if (r.ok) onClose();
    else if (r.message) setError(r.message);
    else onClose();
  };
  return (
    <div className="nv-git-newbranch" ref={wrap}>
      <input
        autoFocus
        className="nv-git-input"
        aria-label={m("git.branch.newField")}
        placeholder={m("git.branch.newPlaceholder")}
        value={name}
        onChange={(e) => {
          setName(e.target.value);
          setError(null);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            void submit();
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            close();
          }
        }}
      />
      {error && (
        <div className="text-12 text-danger-fg" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

// ------------------------------------------------------------------ branch menu

function BranchMenu({
  root,
  busy: own,
  setBusy,
  onCreate,
  act,
  askPull,
}: {
  root: string;
  busy: boolean;
  setBusy: (b: boolean) => void;
  onCreate: () => void;
  act: (run: () => Promise<Answer>, opts?: { onOverwrite?: () => void; retry?: () => void }) => Promise<boolean>;
  askPull: (then?: () => Promise<Answer>) => void;
}) {
  const { status, branches, log, busy } = useGitState();
  const [view, setView] = useState<"main" | "merge" | "delete">("main");
  const previewSeq = useRef(0);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const r = branchMenuReasons(branches, status, busy || own);
  const current = currentLabel(branches, log);
  const withBusy = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await fn();
    } finally {
      setBusy(false);
    }
  };
  const preview = async (branch: string) => {
    const mine = ++previewSeq.current;
    try {
      const p = await ops.branchPreview(root, branch);
      if (!p || mine !== previewSeq.current || !alive.current) return null;
      return p;
    } catch (err) {
      if (mine === previewSeq.current && alive.current) await act(() => Promise.resolve({ ok: false, error: String(err) }), { retry: () => void preview(branch) });
      return null;
    }
  };

  const mergeFlow = async (source: string) => {
    const p = await preview(source);
    if (!p) return;
    askConfirm({
      title: m("git.dialog.merge.title", { source, current }),
      text: messageTextPlural("git.dialog.merge.text", p.mergeCount, { source, current }),
      confirm: m("git.dialog.merge.confirm"),
      onConfirm: () => void withBusy(() => act(() => ops.merge(root, source))),
    });
  };

  const rebaseFlow = () => {
    const b = branches!;
    const base = b.rebaseBase ?? "";
    const n = b.upstream && b.upstream === b.rebaseBase && b.ahead !== null ? b.ahead : null;
    askConfirm({
      title: m("git.dialog.rebase.title", { current, base }),
      text: (
        <>
          <p>{n !== null ? messageTextPlural("git.dialog.rebase.text", n, { current, base }) : m("git.dialog.rebase.textUnknown", { current, base })}</p>
          <p>{m("git.dialog.rebase.note")}</p>
        </>
      ),
      confirm: m("git.dialog.rebase.confirm"),
      onConfirm: () => void withBusy(() => act(() => ops.rebase(root))),
    });
  };

  const deleteFlow = async (branch: string) => {
    const p = await preview(branch);
    if (!p) return;
    const b = branches!;
    const steps = deleteSteps(b, branch, !!p.remote);
    const force = p.unintegrated > 0;
    const runFrom = async (from: ops.DeleteStep, guard = false): Promise<void> => {
      setBusy(true);
      const a = await ops.deleteBranch(root, branch, force, steps, from, guard);
      setBusy(false);
      if (a.ok) {
        ops.gitToast(a.kept ? m("git.outcome.stashKept") : m("git.outcome.deleted", { branch }));
        return;
      }
      if (a.overwrite) {
        const target = defaultBranch(getState().git.branches as BranchesInfo | null) ?? "";
        askConfirm({
          title: m("git.dialog.switch.title"),
          text: m("git.dialog.switch.text", { branch: target }),
          confirm: m("git.dialog.switch.confirm"),
          onConfirm: () => void runFrom("checkout", true),
        });
        return;
      }
      await act(() => Promise.resolve({ ok: false as const, error: a.error }), { retry: () => void runFrom(a.failedAt, guard) });
    };
    askConfirm({
      title: m("git.dialog.delete.title", { branch }),
      danger: force,
      text: (
        <>
          <p>{p.remote ? m("git.dialog.delete.remote", { remote: p.remote, branch }) : m("git.dialog.delete.local", { branch })}</p>
          {force && <p>{messageTextPlural("git.dialog.delete.lost", p.unintegrated, { branch })}</p>}
        </>
      ),
      confirm: force ? m("git.dialog.delete.force") : m("git.dialog.delete.confirm"),
      onConfirm: () => void runFrom(steps[0]),
    });
  };

  const entries = (): MenuEntry[] => {
    if (view === "merge" && branches) {
      return [
        { label: m("git.menu.back"), stay: true, onSelect: () => setView("main") },
        ...branches.branches
          .filter((n) => n !== branches.current)
          .map((n) => ({ label: n, free: true, reason: r.all, onSelect: () => (setView("main"), void withBusy(() => mergeFlow(n))) })),
      ];
    }
    if (view === "delete" && branches) {
      return [
        { label: m("git.menu.back"), stay: true, onSelect: () => setView("main") },
        ...branches.branches.map((n) => ({
          label: n,
          free: true,
          hint: !branches.detached && n === branches.current ? m("git.branch.current") : undefined,
          reason: r.all ?? deleteEntryReason(branches, n),
          onSelect: () => (setView("main"), void withBusy(() => deleteFlow(n))),
        })),
      ];
    }
    const b = branches;
    const n = changedCount(status);
    return [
      { label: m("git.menu.new"), reason: r.all, onSelect: onCreate },
      { label: m("git.menu.merge", { current }), reason: r.merge, stay: true, onSelect: () => setView("merge") },
      {
        label: b?.rebaseBase ? m("git.menu.rebase", { current, base: b.rebaseBase }) : m("git.menu.rebaseNoBase", { current }),
        reason: r.rebase,
        onSelect: rebaseFlow,
      },
      {
        label: m("git.menu.stash"),
        hint: n > 0 ? messageTextPlural("git.menu.files", n) : undefined,
        reason: r.stash,
        onSelect: () => void withBusy(() => act(() => ops.stash(root))),
      },
      { label: m("git.menu.pull"), reason: r.pull, onSelect: () => void withBusy(() => act(() => ops.pull(root), { onOverwrite: () => askPull() })) },
      { label: m("git.menu.pullRequest"), reason: m("git.reason.pullRequest"), onSelect: () => {} },
      { label: m("git.menu.delete"), reason: r.remove, danger: true, stay: true, onSelect: () => setView("delete") },
    ];
  };
  return (
    <PopupMenu
      label={m("git.menu.button")}
      menuLabel={view === "merge" ? m("git.menu.mergeList", { current }) : view === "delete" ? m("git.menu.deleteList") : m("git.menu.label")}
      reason={own ? m("git.reason.busy") : null}
      button={
        <>
          {own && <Icon name="refresh" size={12} className="animate-spin" />}
          {m("git.menu.button")}
          <Icon name="chevronDown" size={12} />
        </>
      }
      entries={entries}
      onOpen={() => setView("main")}
    />
  );
}
