// A button that opens a menu of actions or toggles, driven by the keyboard as menus are:
// arrows move and wrap, Home and End go to the ends, Enter or Space activates, Escape closes
// back to the button, Tab closes, a press outside closes.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { cx, useOutsidePress } from "../frame/controls";
import { Icon } from "../frame/icons";

export interface MenuEntry {
  key: string;
  label: ReactNode;
  /** aria-checked for a toggle; undefined for a plain action. */
  checked?: boolean;
  disabled?: boolean;
  /** Closes the menu after activating (plain actions always do). */
  closes?: boolean;
  onSelect: () => void;
}

export function MenuButton({ label, buttonText, entries, emptyText, reason, className }: {
  label: string;
  buttonText: ReactNode;
  entries: MenuEntry[];
  emptyText?: string;
  reason?: string | null;
  className?: string;
}) {
  const [open, setOpen] = useState(false);
  const [index, setIndex] = useState(0);
  const btn = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  useOutsidePress(open, [wrap], () => setOpen(false));
  useEffect(() => {
    if (open) menu.current?.focus();
  }, [open]);
  const show = (at: number) => {
    setIndex(at);
    setOpen(true);
  };
  const close = (focus: boolean) => {
    setOpen(false);
    if (focus) btn.current?.focus();
  };
  const activate = (i: number) => {
    const e = entries[i];
    if (!e || e.disabled) return;
    if (e.checked === undefined || e.closes) close(true);
    e.onSelect();
  };
  const onMenuKey = (e: KeyboardEvent) => {
    const n = entries.length;
    if (e.key === "ArrowDown" && n) setIndex((index + 1) % n);
    else if (e.key === "ArrowUp" && n) setIndex((index - 1 + n) % n);
    else if (e.key === "Home" && n) setIndex(0);
    else if (e.key === "End" && n) setIndex(n - 1);
    else if (e.key === "Enter" || e.key === " ") activate(index);
    else if (e.key === "Escape") {
      e.stopPropagation();
      close(true);
    } else if (e.key === "Tab") {
      setOpen(false);
      return;
    } else return;
    e.preventDefault();
  };
  return (
    <div className={cx("nv-trello-menu", className)} ref={wrap}>
      <button
        type="button"
        ref={btn}
        className="nv-btn nv-btn-secondary nv-btn-sm"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-disabled={reason ? true : undefined}
        title={reason || label}
        onClick={() => (reason ? undefined : open ? close(false) : show(0))}
        onKeyDown={(e) => {
          if (reason || open) return;
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            show(e.key === "ArrowDown" ? 0 : Math.max(0, entries.length - 1));
          }
        }}
      >
        {buttonText}
        <Icon name="chevronDown" size={12} />
      </button>
      {open && (
        <div className="nv-popup nv-trello-popup" role="menu" aria-label={label} tabIndex={-1} ref={menu} onKeyDown={onMenuKey}>
          {entries.length === 0 && emptyText && <div className="nv-trello-menuempty">{emptyText}</div>}
          {entries.map((e, i) => (
            <div
              key={e.key}
              role={e.checked === undefined ? "menuitem" : "menuitemcheckbox"}
              aria-checked={e.checked}
              aria-disabled={e.disabled || undefined}
              tabIndex={-1}
              className={cx("nv-menu-item", i === index && "is-active", e.disabled && "is-disabled")}
              onMouseEnter={() => setIndex(i)}
              onClick={() => activate(i)}
            >
              {e.checked !== undefined && <span className="nv-trello-check" aria-hidden="true">{e.checked ? "✓" : ""}</span>}
              {e.label}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
