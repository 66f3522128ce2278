// Pieces the git views share: one confirmation at a time, the inline error box with its
// plain reading of git's text, and a small popup menu.
import { useLayoutEffect, useRef, useState, useSyncExternalStore, type CSSProperties, type ReactNode, type RefObject } from "react";
import { messageText as m } from "../../frame/i18n";
import { Button, Dialog, useOutsidePress, cx } from "../../frame/controls";
import { useAppState } from "../../frame/store";
import { errorAdvice, errorMessage, failureLead, hasDetails, type BranchesInfo } from "./model";
import "./git.css";

/**
 * Where a popup of a narrow panel stands: fixed to its button, so neither the panel's
 * scrolling nor its edges cut it.
 */
export function useAnchoredStyle(open: boolean, anchor: RefObject<HTMLElement | null>, above = false): CSSProperties | undefined {
  const [style, setStyle] = useState<CSSProperties>();
  useLayoutEffect(() => {
    if (!open) return;
    const place = () => {
      const r = anchor.current?.getBoundingClientRect();
      if (!r) return;
      const left = Math.max(8, Math.min(r.left, window.innerWidth - 328));
      setStyle(
        above
          ? { position: "fixed", left, right: "auto", top: "auto", bottom: window.innerHeight - r.top + 4 }
          : { position: "fixed", left, right: "auto", top: r.bottom + 4, bottom: "auto" },
      );
    };
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [open, above, anchor]);
  return open ? style : undefined;
}

export interface Confirm {
  title: string;
  text: ReactNode;
  confirm: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel?: () => void;
}

let current: Confirm | null = null;
const subscribers = new Set<() => void>();
const emit = () => subscribers.forEach((fn) => fn());

/** Shows a confirmation unless one is already open (then the request is ignored). */
export function askConfirm(c: Confirm): boolean {
  if (current) return false;
  current = c;
  emit();
  return true;
}
function closeConfirm() {
  current = null;
  emit();
}

export function ConfirmHost() {
  const c = useSyncExternalStore(
    (fn) => {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    () => current,
  );
  const cancel = useRef<HTMLButtonElement>(null);
  if (!c) return null;
  const close = () => {
    closeConfirm();
    c.onCancel?.();
  };
  return (
    <Dialog
      title={c.title}
      onClose={close}
      initialFocus={cancel}
      footer={
        <>
          <Button buttonRef={cancel} onClick={close}>
            {m("git.dialog.cancel")}
          </Button>
          <Button
            variant={c.danger ? "danger-outline" : "primary"}
            onClick={() => {
              closeConfirm();
              c.onConfirm();
            }}
          >
            {c.confirm}
          </Button>
        </>
      }
    >
      <div className="nv-git-dialog-text">{c.text}</div>
    </Dialog>
  );
}

export interface InlineFailure {
  raw: string;
  retry: () => void;
  extra?: { label: string; run: () => void };
  message?: string;
}

const useBranches = () => useAppState((s) => s.git.branches) as BranchesInfo | null;

/** The human reading of a failure, then what the user can do about it. */
function Reading({ raw, branches }: { raw: string; branches: BranchesInfo | null }) {
  const advice = errorAdvice(raw, branches);
  return (
    <>
      <span>{errorMessage(raw)}</span>
      {advice && (
        <>
          {". "}
          <span>{advice}</span>
        </>
      )}
    </>
  );
}

export function InlineError({ failure, onClose }: { failure: InlineFailure; onClose?: () => void }) {
  const [open, setOpen] = useState(false);
  const branches = useBranches();
  return (
    <div className="nv-git-inline" role="alert">
      <div className="nv-git-inline-text">{failure.message ?? <Reading raw={failure.raw} branches={branches} />}</div>
      <div className="nv-git-inline-actions">
        <Button size="sm" onClick={failure.retry}>
          {m("git.error.retry")}
        </Button>
        {failure.extra && (
          <Button size="sm" onClick={failure.extra.run}>
            {failure.extra.label}
          </Button>
        )}
        <button type="button" className="nv-link" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? m("git.error.hideDetails") : m("git.error.details")}
        </button>
        {onClose && (
          <button type="button" className="nv-link" onClick={onClose}>
            {m("git.result.close")}
          </button>
        )}
      </div>
      {open && (
        <pre className="nv-git-details" data-free-text="">
          {failure.raw}
        </pre>
      )}
    </div>
  );
}

export interface MenuEntry {
  label: string;
  reason?: string | null;
  danger?: boolean;
  separator?: boolean;
  free?: boolean;
  hint?: string;
  /** Keeps the menu open (an entry that shows another list). */
  stay?: boolean;
  onSelect: () => void;
}

/** A button that opens a list of entries, each disabled with its reason. */
export function PopupMenu({
  label,
  menuLabel,
  button,
  entries,
  reason,
  className,
  above,
  onOpen,
}: {
  label: string;
  menuLabel: string;
  button: ReactNode;
  entries: MenuEntry[] | (() => MenuEntry[]);
  reason?: string | null;
  className?: string;
  above?: boolean;
  onOpen?: () => void;
}) {
  const [open, setOpen] = useState(false);
  const [index, setIndex] = useState(0);
  const wrap = useRef<HTMLDivElement>(null);
  const btn = useRef<HTMLButtonElement>(null);
  useOutsidePress(open, [wrap], () => setOpen(false));
  const placed = useAnchoredStyle(open, btn, above);
  const list = open ? (typeof entries === "function" ? entries() : entries) : [];
  const choose = (i: number) => {
    const e = list[i];
    if (!e || e.reason) return;
    if (e.stay) {
      setIndex(0);
      e.onSelect();
      return;
    }
    setOpen(false);
    btn.current?.focus();
    e.onSelect();
  };
  return (
    <div className={cx("nv-git-menu", className)} ref={wrap}>
      <button
        type="button"
        ref={btn}
        className="nv-btn nv-btn-secondary nv-btn-sm"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-disabled={reason ? true : undefined}
        title={reason || label}
        onClick={() => {
          if (reason) return;
          setIndex(0);
          if (!open) onOpen?.();
          setOpen(!open);
        }}
      >
        {button}
      </button>
      {open && (
        <div
          className={cx("nv-popup", above && "nv-popup-above")}
          style={placed}
          role="menu"
          aria-label={menuLabel}
          tabIndex={-1}
          ref={(el) => el?.focus()}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") setIndex((index + 1) % list.length);
            else if (e.key === "ArrowUp") setIndex((index - 1 + list.length) % list.length);
            else if (e.key === "Enter" || e.key === " ") choose(index);
            else if (e.key === "Escape") {
              setOpen(false);
              btn.current?.focus();
            } else if (e.key === "Tab") setOpen(false);
            else return;
            e.preventDefault();
            e.stopPropagation();
          }}
        >
          {list.map((e, i) => (
            <div key={i}>
              {e.separator && <div className="nv-git-sep" role="separator" />}
              <div
                role="menuitem"
                tabIndex={-1}
                className={cx("nv-menu-item", i === index && "is-active", e.reason && "is-disabled", e.danger && "text-danger-fg")}
                aria-disabled={e.reason ? true : undefined}
                title={e.reason || undefined}
                onMouseEnter={() => setIndex(i)}
                onClick={() => choose(i)}
              >
                <span className="grow truncate" {...(e.free ? { "data-free-text": "" } : {})}>
                  {e.label}
                </span>
                {e.hint && <span className="text-12 text-3">{e.hint}</span>}
              </div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

/**
 * A failure told where it happened: a Portuguese sentence first (`wrap` puts it in its
 * frame, "Sincronizar falhou: {message}"), git's own text behind "Ver detalhes".
 */
export function FailureNote({
  raw,
  wrap,
  className,
  onClose,
  children,
}: {
  raw: string;
  wrap?: (lead: string) => string;
  className?: string;
  onClose?: () => void;
  children?: ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const lead = failureLead(raw, useBranches());
  return (
    <div className={cx("nv-git-failure", className)} role="alert">
      <span className="grow" data-free-text="">
        {wrap ? wrap(lead) : lead}
      </span>
      {hasDetails(raw, lead) && (
        <button type="button" className="nv-link" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? m("git.error.hideDetails") : m("git.error.details")}
        </button>
      )}
      {children}
      {onClose && (
        <button type="button" className="nv-link" onClick={onClose}>
          {m("git.result.close")}
        </button>
      )}
      {open && (
        <pre className="nv-git-details" data-free-text="">
          {raw}
        </pre>
      )}
    </div>
  );
}
