// The bell with its notification centre.
import { useEffect, useRef } from "react";

import { Button, useOutsidePress } from "../frame/controls";
import { madeOnFirstUse } from "../frame/formats";
import { Icon } from "../frame/icons";
import { messageText as m, messageTextPlural } from "../frame/i18n";
import { openSettings } from "../frame/navigation";
import { useAppState } from "../frame/store";
import { type CenterItem, markAllRead, setCenterOpen, unreadCount } from "../core/notificationCenter";
import "./notifications.css";

const timeFormat = madeOnFirstUse(() => new Intl.DateTimeFormat("pt-BR", { hour: "2-digit", minute: "2-digit" }));

export function bellLabel(unread: number): string {
  return unread === 0 ? m("center.bell") : messageTextPlural("center.bell", unread, { count: unread });
}

export function Bell() {
  const items = useAppState((s) => s.notificationCenter.items) as CenterItem[];
  const open = useAppState((s) => s.notificationCenter.open);
  const bell = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const unread = unreadCount(items);
  const label = bellLabel(unread);

  const close = (refocus: boolean) => {
    setCenterOpen(false);
    if (refocus) bell.current?.focus();
  };
  useOutsidePress(open, [bell, panel], () => {
    const active = document.activeElement;
    close(!active || active === document.body || !!panel.current?.contains(active));
  });
  useEffect(() => {
    if (open) panel.current?.focus();
  }, [open]);

  return (
    <div className="nv-bell-wrap">
      <button
        ref={bell}
        type="button"
        className="nv-icon-btn nv-icon-btn-panel nv-bell"
        aria-label={label}
        title={label}
        aria-expanded={open}
        aria-haspopup="dialog"
        onClick={() => setCenterOpen(!open)}
      >
        <Icon name="bell" size={14} />
        {unread > 0 && (
          <span className="nv-bell-badge" aria-hidden="true">
            {unread > 99 ? "99+" : unread}
          </span>
        )}
      </button>
      {open && (
        <div
          ref={panel}
          className="nv-notif"
          role="dialog"
          aria-label={m("center.title")}
          tabIndex={-1}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.stopPropagation();
              close(true);
            }
          }}
        >
          <div className="nv-notif-head">
            <h2>{m("center.title")}</h2>
            {items.length > 0 && (
              <Button size="sm" variant="ghost" reason={unread === 0 ? m("center.markRead") : null} onClick={markAllRead}>
                {m("center.markRead")}
              </Button>
            )}
          </div>
          {items.length === 0 ? (
            <div className="nv-notif-empty">
              <p>{m("center.empty")}</p>
              <Button
                size="sm"
                onClick={() => {
                  setCenterOpen(false);
                  openSettings("notifications");
                }}
              >
                {m("center.configure")}
              </Button>
            </div>
          ) : (
            <ul className="nv-notif-list" aria-label={m("center.list")}>
              {[...items].reverse().map((it) => (
                <li key={it.id} className={it.read ? "is-read" : undefined}>
                  <span className="nv-notif-dot" aria-hidden="true" />
                  <div className="grow min-w-0">
                    <div className="nv-notif-meta">
                      <span>{m(`center.kind.${it.kind}`)}</span>
                      <time dateTime={new Date(it.at).toISOString()} data-free-text="">
                        {timeFormat().format(new Date(it.at))}
                      </time>
                      {!it.read && <span className="nv-sr-only">{m("center.unread")}</span>}
                    </div>
                    <div className="nv-notif-title" data-free-text="">
                      {it.title}
                    </div>
                    {it.body !== "" && (
                      <div className="nv-notif-body" data-free-text="">
                        {it.body}
                      </div>
                    )}
                  </div>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
