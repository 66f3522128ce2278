// The shared controls. A control that cannot act carries its reason: shown as its
// tooltip, announced as disabled, clicks ignored, still focusable so the reason is read.
import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
  type RefObject,
} from "react";
import { Icon } from "./icons";
import { messageText } from "./i18n";
import { glossary, type GlossaryKey } from "./glossary";
import { useAppState } from "./store";
import { openUrl } from "./api";

const cx = (...c: (string | false | null | undefined)[]) => c.filter(Boolean).join(" ");

type Variant = "primary" | "secondary" | "ghost" | "danger-outline";

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "disabled"> {
  variant?: Variant;
  reason?: string | null;
  icon?: string;
  buttonRef?: RefObject<HTMLButtonElement | null>;
  size?: "md" | "sm";
}

function guard(reason: string | null | undefined, onClick?: (e: MouseEvent<HTMLButtonElement>) => void) {
  return (e: MouseEvent<HTMLButtonElement>) => {
    if (reason) {
      e.preventDefault();
      return;
    }
    onClick?.(e);
  };
}

export function Button({ variant = "secondary", reason, icon, children, className, onClick, title, buttonRef, size = "md", ...rest }: ButtonProps) {
  return (
    <button
      type="button"
      {...rest}
      ref={buttonRef}
      className={cx("nv-btn", `nv-btn-${variant}`, size === "sm" && "nv-btn-sm", className)}
      aria-disabled={reason ? true : undefined}
      title={reason || title}
      onClick={guard(reason, onClick)}
    >
      {icon && <Icon name={icon} size={14} />}
      {children}
    </button>
  );
}

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "disabled"> {
  icon: string;
  label: string;
  kind?: "panel" | "rail";
  reason?: string | null;
  pressed?: boolean;
}

export function IconButton({ icon, label, kind = "panel", reason, title, pressed, className, onClick, children, ...rest }: IconButtonProps) {
  return (
    <button
      type="button"
      {...rest}
      className={cx("nv-icon-btn", `nv-icon-btn-${kind}`, pressed && "is-pressed", className)}
      aria-label={label}
      aria-pressed={pressed}
      aria-disabled={reason ? true : undefined}
      title={reason || title || label}
      onClick={guard(reason, onClick)}
    >
      <Icon name={icon} size={kind === "rail" ? 18 : 14} />
      {children}
    </button>
  );
}

export function ReasonButton(props: ButtonProps) {
  return (
    <span className="nv-reason-btn">
      <Button {...props} />
      {props.reason && <span className="text-12 text-3">{props.reason}</span>}
    </span>
  );
}

// Only one popup (select list or split-button menu) is open in the page at a time.
let closeOpenPopup: (() => void) | null = null;
function claimPopup(close: () => void) {
  if (closeOpenPopup && closeOpenPopup !== close) closeOpenPopup();
  closeOpenPopup = close;
}
function releasePopup(close: () => void) {
  if (closeOpenPopup === close) closeOpenPopup = null;
}

function usePopup() {
  const [open, setOpen] = useState(false);
  const close = useRef(() => setOpen(false)).current;
  const show = useCallback(() => {
    claimPopup(close);
    setOpen(true);
  }, [close]);
  const hide = useCallback(() => {
    releasePopup(close);
    setOpen(false);
  }, [close]);
  useEffect(() => () => releasePopup(close), [close]);
  return { open, show, hide };
}

/** While `open`, a mouse press outside every one of `refs` calls `onOutside`. */
export function useOutsidePress(open: boolean, refs: RefObject<HTMLElement | null>[], onOutside: () => void) {
  // The latest refs and handler are read at the press, so callers may pass fresh ones on
  // every render without the listener being added again.
  const latest = useRef({ refs, onOutside });
  latest.current = { refs, onOutside };
  useEffect(() => {
    if (!open) return;
    const fn = (e: Event) => {
      if (latest.current.refs.some((r) => r.current && r.current.contains(e.target as Node))) return;
      latest.current.onOutside();
    };
    document.addEventListener("mousedown", fn, true);
    return () => document.removeEventListener("mousedown", fn, true);
  }, [open]);
}

export interface MenuItemProps {
  label: string;
  reason?: string | null;
  onSelect: () => void;
}

export function MenuItem({ label, reason, onSelect, active, onHover }: MenuItemProps & { active?: boolean; onHover?: () => void }) {
  return (
    <div
      role="menuitem"
      tabIndex={-1}
      className={cx("nv-menu-item", active && "is-active", reason && "is-disabled")}
      aria-disabled={reason ? true : undefined}
      title={reason || undefined}
      onMouseEnter={onHover}
      onClick={() => !reason && onSelect()}
    >
      {label}
    </div>
  );
}

function listKeys(e: KeyboardEvent, count: number, index: number, set: (i: number) => void): boolean {
  if (count === 0) return false;
  if (e.key === "ArrowDown") set((index + 1) % count);
  else if (e.key === "ArrowUp") set((index - 1 + count) % count);
  else if (e.key === "Home") set(0);
  else if (e.key === "End") set(count - 1);
  else return false;
  e.preventDefault();
  return true;
}

export interface SplitButtonProps extends ButtonProps {
  label: string;
  menuLabel: string;
  items: MenuItemProps[];
  menuReason?: string | null;
}

export function SplitButton({ label, menuLabel, items, menuReason, ...button }: SplitButtonProps) {
  const { open, show, hide } = usePopup();
  const [index, setIndex] = useState(0);
  const chevron = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const closeAndFocus = useCallback(() => {
    hide();
    chevron.current?.focus();
  }, [hide]);
  useOutsidePress(open, [wrap], hide);
  useEffect(() => {
    if (open) menu.current?.focus();
  }, [open]);
  const choose = (i: number) => {
    const it = items[i];
    if (!it || it.reason) return;
    closeAndFocus();
    it.onSelect();
  };
  return (
    <div className="nv-split" ref={wrap}>
      <Button {...button}>{label}</Button>
      <button
        type="button"
        ref={chevron}
        className={cx("nv-btn", `nv-btn-${button.variant ?? "secondary"}`, button.size === "sm" && "nv-btn-sm", "nv-split-chevron")}
        aria-label={menuLabel}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-disabled={menuReason ? true : undefined}
        title={menuReason || menuLabel}
        onClick={() => (menuReason ? undefined : open ? hide() : (setIndex(0), show()))}
        onKeyDown={(e) => {
          if (!menuReason && !open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
            e.preventDefault();
            setIndex(0);
            show();
          }
        }}
      >
        <Icon name="chevronDown" size={14} />
      </button>
      {open && (
        <div
          className="nv-popup"
          role="menu"
          aria-label={menuLabel}
          tabIndex={-1}
          ref={menu}
          onKeyDown={(e) => {
            if (listKeys(e, items.length, index, setIndex)) return;
            if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              closeAndFocus();
            } else if (e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              choose(index);
            } else if (e.key === "Tab") hide();
          }}
        >
          {items.map((it, i) => (
            <MenuItem key={i} {...it} active={i === index} onHover={() => setIndex(i)} onSelect={() => choose(i)} />
          ))}
        </div>
      )}
    </div>
  );
}

export interface SelectOption<V extends string> {
  value: V;
  label: string;
  reason?: string | null;
}
export interface SelectProps<V extends string> {
  label: string;
  value: V | null;
  options: SelectOption<V>[];
  onChange: (v: V) => void;
  actions?: MenuItemProps[];
  emptyText?: string;
  reason?: string | null;
  placeholder?: string;
  above?: boolean;
}

export function Select<V extends string>({ label, value, options, onChange, actions = [], emptyText, reason, placeholder, above }: SelectProps<V>) {
  const { open, show, hide } = usePopup();
  const entries = [...actions.map((a) => ({ kind: "action" as const, a })), ...options.map((o) => ({ kind: "option" as const, o }))];
  const selectedIndex = entries.findIndex((e) => e.kind === "option" && e.o.value === value);
  const firstOption = actions.length < entries.length ? actions.length : 0;
  const [index, setIndex] = useState(0);
  const btn = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const listId = useId();
  useOutsidePress(open, [wrap], hide);
  const openList = () => {
    setIndex(selectedIndex >= 0 ? selectedIndex : firstOption);
    show();
  };
  useEffect(() => {
    if (open) list.current?.focus();
  }, [open]);
  const closeAndFocus = () => {
    hide();
    btn.current?.focus();
  };
  const choose = (i: number) => {
    const e = entries[i];
    if (!e) return;
    if (e.kind === "action") {
      if (e.a.reason) return;
      closeAndFocus();
      e.a.onSelect();
    } else {
      if (e.o.reason) return;
      closeAndFocus();
      onChange(e.o.value);
    }
  };
  const current = options.find((o) => o.value === value);
  return (
    <div className="nv-select" ref={wrap}>
      <button
        type="button"
        ref={btn}
        className="nv-btn nv-btn-secondary nv-select-btn"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-label={label}
        aria-disabled={reason ? true : undefined}
        title={reason || label}
        onClick={() => (reason ? undefined : open ? hide() : openList())}
        onKeyDown={(e) => {
          if (!reason && !open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
            e.preventDefault();
            openList();
          }
        }}
      >
        <span className="truncate">{current ? current.label : placeholder ?? label}</span>
        <Icon name="chevronDown" size={14} />
      </button>
      {open && (
        <div
          id={listId}
          className={cx("nv-popup", above && "nv-popup-above")}
          role="listbox"
          aria-label={label}
          tabIndex={-1}
          ref={list}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown" && entries.length) {
              e.preventDefault();
              // Wrapping downwards skips the action entries.
              setIndex(index + 1 >= entries.length ? firstOption : index + 1);
              return;
            }
            if (listKeys(e, entries.length, index, setIndex)) return;
            if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              closeAndFocus();
            } else if (e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              choose(index);
            }
          }}
        >
          {entries.map((e, i) =>
            e.kind === "action" ? (
              <MenuItem key={`a${i}`} {...e.a} active={i === index} onHover={() => setIndex(i)} onSelect={() => choose(i)} />
            ) : (
              <div
                key={e.o.value}
                role="option"
                aria-selected={e.o.value === value}
                aria-disabled={e.o.reason ? true : undefined}
                title={e.o.reason || undefined}
                className={cx("nv-menu-item", i === index && "is-active", e.o.reason && "is-disabled")}
                onMouseEnter={() => setIndex(i)}
                onClick={() => choose(i)}
              >
                {e.o.label}
              </div>
            ),
          )}
          {options.length === 0 && emptyText && <div className="nv-menu-empty">{emptyText}</div>}
        </div>
      )}
    </div>
  );
}

export interface SegmentItem<V extends string> {
  value: V;
  label: ReactNode;
  count?: number;
  dot?: "accent" | "warning" | "success" | "danger";
  reason?: string | null;
  title?: string;
  ariaLabel?: string;
}
export interface SegmentedControlProps<V extends string> {
  flavour: "tabs" | "radio" | "navigation";
  label: string;
  items: SegmentItem<V>[];
  value: V | null;
  onChange: (v: V) => void;
  className?: string;
  size?: "md" | "sm";
}

export function SegmentedControl<V extends string>({ flavour, label, items, value, onChange, className, size = "md" }: SegmentedControlProps<V>) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const enabled = items.map((it, i) => (it.reason ? -1 : i)).filter((i) => i >= 0);
  const selected = items.findIndex((it) => it.value === value);
  const tabStop = selected >= 0 && !items[selected].reason ? selected : enabled[0] ?? -1;
  const move = (from: number, dir: 1 | -1 | "home" | "end") => {
    if (enabled.length === 0) return;
    let target: number;
    if (dir === "home") target = enabled[0];
    else if (dir === "end") target = enabled[enabled.length - 1];
    else {
      const pos = enabled.indexOf(from);
      const base = pos >= 0 ? pos : dir === 1 ? -1 : 0;
      target = enabled[(base + dir + enabled.length) % enabled.length];
    }
    refs.current[target]?.focus();
    if (flavour !== "navigation") onChange(items[target].value);
  };
  const role = flavour === "tabs" ? "tablist" : flavour === "radio" ? "radiogroup" : undefined;
  const itemRole = flavour === "tabs" ? "tab" : flavour === "radio" ? "radio" : undefined;
  const Tag = flavour === "navigation" ? "nav" : "div";
  return (
    <Tag role={role} aria-label={label} className={cx("nv-seg", `nv-seg-${flavour}`, size === "sm" && "nv-seg-sm", className)}>
      {items.map((it, i) => {
        const isSel = it.value === value;
        return (
          <button
            key={it.value}
            type="button"
            ref={(el) => {
              refs.current[i] = el;
            }}
            role={itemRole}
            aria-selected={flavour === "tabs" ? isSel : undefined}
            aria-checked={flavour === "radio" ? isSel : undefined}
            aria-current={flavour === "navigation" && isSel ? "page" : undefined}
            aria-disabled={it.reason ? true : undefined}
            aria-label={it.ariaLabel}
            title={it.reason || it.title}
            tabIndex={flavour === "navigation" ? 0 : i === tabStop ? 0 : -1}
            className={cx("nv-seg-item", isSel && "is-selected", it.reason && "is-disabled")}
            onClick={() => !it.reason && onChange(it.value)}
            onKeyDown={(e) => {
              const k = e.key;
              if (k === "ArrowRight" || k === "ArrowDown") move(i, 1);
              else if (k === "ArrowLeft" || k === "ArrowUp") move(i, -1);
              else if (k === "Home") move(i, "home");
              else if (k === "End") move(i, "end");
              else return;
              e.preventDefault();
            }}
          >
            {it.label}
            {it.count !== undefined && <span className="nv-seg-count">({it.count})</span>}
            {it.dot && <span className={`nv-dot nv-dot-${it.dot}`} aria-hidden="true" />}
          </button>
        );
      })}
    </Tag>
  );
}

const FOCUSABLE = 'a[href],button,input,select,textarea,[tabindex]:not([tabindex="-1"])';

export interface DialogProps {
  title: string;
  children: ReactNode;
  footer?: ReactNode;
  onClose: () => void;
  escapeDisabled?: boolean;
  initialFocus?: RefObject<HTMLElement | null>;
  titleId?: string;
  className?: string;
}

export function Dialog({ title, children, footer, onClose, escapeDisabled, initialFocus, titleId, className }: DialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const autoId = useId();
  const tid = titleId ?? autoId;
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const target = initialFocus?.current ?? ref.current?.querySelector<HTMLElement>(FOCUSABLE) ?? ref.current;
    target?.focus();
    return () => {
      if (before && before.isConnected) before.focus();
    };
    // Focus moves once, when the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      e.preventDefault();
      if (!escapeDisabled) onClose();
      return;
    }
    if (e.key !== "Tab" || !ref.current) return;
    const els = Array.from(ref.current.querySelectorAll<HTMLElement>(FOCUSABLE));
    if (els.length === 0) {
      e.preventDefault();
      return;
    }
    const first = els[0];
    const last = els[els.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };
  return (
    <div className="nv-overlay" data-dialog-open="">
      <div role="dialog" aria-modal="true" aria-labelledby={tid} tabIndex={-1} ref={ref} className={cx("nv-dialog", className)} onKeyDown={onKeyDown}>
        <h2 id={tid} className="nv-dialog-title">
          {title}
        </h2>
        <div className="nv-dialog-body">{children}</div>
        {footer && <div className="nv-dialog-footer">{footer}</div>}
      </div>
    </div>
  );
}

export function Callout({
  tone = "info",
  title,
  children,
  actions,
  details,
}: {
  tone?: "info" | "warning" | "autonomous";
  title?: string;
  children?: ReactNode;
  actions?: ReactNode;
  details?: ReactNode;
}) {
  const [open, setOpen] = useState(false);
  return (
    <div className={cx("nv-callout", `nv-callout-${tone}`)} role={tone === "warning" ? "alert" : "status"}>
      <Icon name={tone === "info" ? "info" : tone === "warning" ? "warning" : "sparkle"} size={16} className="nv-callout-icon" />
      <div className="grow min-w-0">
        {title && <div className="nv-callout-title">{title}</div>}
        {children && <div className="nv-callout-text">{children}</div>}
        {details && (
          <>
            <button type="button" className="nv-link" aria-expanded={open} onClick={() => setOpen(!open)}>
              {messageText("callout.details")}
            </button>
            {open && <div className="nv-callout-details">{details}</div>}
          </>
        )}
      </div>
      {actions && <div className="nv-callout-actions">{actions}</div>}
    </div>
  );
}

export function Card({ radius = "card", className, children }: { radius?: "card" | "card-lg" | "hero"; className?: string; children: ReactNode }) {
  return <div className={cx("nv-card", `rounded-${radius}`, className)}>{children}</div>;
}

export function ReasonSection({ title, reason, children }: { title: string; reason?: string | null; children: ReactNode }) {
  return (
    <section className="nv-reason-section" aria-label={title}>
      <h3 className="nv-section-title">{title}</h3>
      {reason ? <p className="text-12 text-3">{reason}</p> : children}
    </section>
  );
}

export type Tone = "neutral" | "accent" | "accent-soft" | "purple" | "success" | "danger" | "warning";
export function Badge({ tone = "neutral", mono, children, title }: { tone?: Tone; mono?: boolean; children: ReactNode; title?: string }) {
  return (
    <span className={cx("nv-badge", `nv-badge-${tone}`, mono && "font-mono")} title={title}>
      {children}
    </span>
  );
}

export function CountBadge({ count, label }: { count: number; label: string }) {
  return (
    <span className="nv-count" aria-label={label} title={label}>
      {count}
    </span>
  );
}

export function StatCard({ label, value, below }: { label: string; value: ReactNode; below?: ReactNode }) {
  return (
    <div className="nv-card rounded-card nv-stat">
      <div className="nv-smallcaps">{label}</div>
      <div className="nv-stat-value font-mono">{value}</div>
      {below && <div className="text-12 text-3">{below}</div>}
    </div>
  );
}

export function TechTerm({ term }: { term: GlossaryKey }) {
  const on = useAppState((s) => s.ui.technicalDetails);
  const g = glossary[term];
  const label = messageText(g.label);
  if (!on) return <span>{label}</span>;
  if (g.shown === "tooltip") return <span title={g.technical}>{label}</span>;
  return (
    <span className="nv-techterm">
      {label}
      <span className="nv-chip font-mono" aria-label={messageText("techTerm.label", { term: g.technical })} data-free-text="">
        {g.technical}
      </span>
    </span>
  );
}

const COMMAND_TERMS: Record<string, { term: GlossaryKey; tone: Tone }> = {
  init: { term: "init", tone: "accent-soft" },
  planning: { term: "planning", tone: "purple" },
  "ai-context": { term: "aiContext", tone: "neutral" },
  chat: { term: "chat", tone: "neutral" },
};

export function CommandBadge({ command }: { command: string }) {
  const on = useAppState((s) => s.ui.technicalDetails);
  const known = COMMAND_TERMS[command];
  if (!known) {
    return (
      <span data-free-text="">
        <Badge mono>/{command}</Badge>
      </span>
    );
  }
  const g = glossary[known.term];
  return (
    <Badge tone={known.tone} title={on ? g.technical : undefined}>
      {messageText(g.label)}
    </Badge>
  );
}

export function LinkButton({ url, children, variant = "ghost" }: { url: string; children: ReactNode; variant?: Variant }) {
  const [failed, setFailed] = useState(false);
  const seq = useRef(0);
  return (
    <span className="nv-linkbutton">
      <Button
        variant={variant}
        onClick={() => {
          const mine = ++seq.current;
          setFailed(false);
          openUrl(url).then(
            () => mine === seq.current && setFailed(false),
            () => mine === seq.current && setFailed(true),
          );
        }}
      >
        {children}
      </Button>
      {failed && (
        <span className="text-12 text-danger-fg" role="alert">
          {messageText("links.openFailed")}
        </span>
      )}
    </span>
  );
}

export function Switch({
  checked,
  onChange,
  label,
  hint,
  reason,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  label: string;
  hint?: string;
  reason?: string | null;
}) {
  const id = useId();
  return (
    <div className="nv-switch-row">
      <div className="grow min-w-0">
        <label htmlFor={id} className="nv-field-label">
          {label}
        </label>
        {hint && <div className="nv-field-hint">{hint}</div>}
      </div>
      <button
        id={id}
        type="button"
        role="switch"
        aria-checked={checked}
        aria-disabled={reason ? true : undefined}
        title={reason || undefined}
        className={cx("nv-switch", checked && "is-on")}
        onClick={() => !reason && onChange(!checked)}
      >
        <span className="nv-switch-knob" />
      </button>
    </div>
  );
}

export function EmptyState({ icon, title, text, children }: { icon?: string; title?: string; text?: string; children?: ReactNode }) {
  return (
    <div className="nv-empty">
      {icon && (
        <div className="nv-empty-icon">
          <Icon name={icon} size={22} />
        </div>
      )}
      {title && <div className="nv-empty-title">{title}</div>}
      {text && <div className="nv-empty-text">{text}</div>}
      {children}
    </div>
  );
}

export { cx };
