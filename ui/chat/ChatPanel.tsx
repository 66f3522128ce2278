// The conversation panel: tabs, the session log with its questions and permission cards,
// and the composer.
import { m } from "../frame/i18n";
import { useAppState } from "../frame/store";
import { formatCost } from "../frame/formats";
import { conversationTitle } from "../core/history";
import { useEffect, useRef, useState, type RefObject } from "react";
import { useLayout, useLayoutSnapshot } from "../frame/layoutContext";
import { conversationDocs } from "../frame/documents";
import { Button, Dialog } from "../frame/controls";
import { Slot } from "../frame/workbench";
import { lazyView } from "../frame/slots";
import {
  closeTab,
  effectiveCommand,
  isFree,
  isResumable,
  openFreeTab,
  summaryHighlighted,
  summaryInProgress,
  summaryStatus,
  steadySession,
  switchTab,
  tabSummaries,
  MAX_TABS,
  type SessionState,
} from "./session";
import { Recents } from "./Recents";
import "../core/blocks.css";
import "./chat.css";
import { Composer } from "./Composer";
import { intentLabel } from "./labels";
import { IntentCards } from "./Intents";
import { Notices, PlanningPipeline, WorktreeBanner } from "./Notices";
import { PlanReady } from "./PlanReady";
import { usePreparedTexts, useWorktreeAvailability } from "./StartComposer";

type Ev = { type: string; [k: string]: unknown };

// The log of a conversation (with its Markdown, forms and cards) is not part of the first
// view of a window without one open: its code comes in when a conversation is first shown,
// or in the background once the first view is drawn.
const SessionLog = lazyView(() => import("./SessionLog").then((mod) => mod.SessionLog));

function sessionOf(tab: { id: string; session?: unknown }, activeId: string, active: SessionState): SessionState | null {
  if (tab.id === activeId) return active;
  return (tab.session as SessionState | undefined) ?? null;
}

function CloseDialog({ tabId, onClose }: { tabId: string; onClose: () => void }) {
  const tabs = useAppState((s) => s.tabs);
  const session = useAppState((s) => steadySession(s.session));
  const t = tabs.items.find((x) => x.id === tabId);
  const s = t ? sessionOf(t, tabs.activeId, session) : null;
  const summary = tabSummaries({ tabs, session }).find((x) => x.tabId === tabId);
  const command = intentLabel(summary ? effectiveCommand(summary) : null);
  const undelivered = Object.values((s?.messages ?? {}) as Record<string, { state: string }>).filter((x) => x.state === "queued" || x.state === "sent").length;
  return (
    <Dialog
      title={m("chat.close.title", { command })}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{m("chat.close.keep")}</Button>
          <Button
            variant="danger-outline"
            onClick={() => {
              onClose();
              closeTab(tabId);
            }}
          >
            {m("chat.close.confirm")}
          </Button>
        </>
      }
    >
      <p>{m("chat.close.text", { command })}</p>
      {undelivered > 0 && <p>{m("chat.close.undelivered", { count: undelivered })}</p>}
    </Dialog>
  );
}

function TabStrip() {
  const tabs = useAppState((s) => s.tabs);
  const session = useAppState((s) => steadySession(s.session));
  const [confirming, setConfirming] = useState<string | null>(null);
  const summaries = tabSummaries({ tabs, session });
  if (!summaries.some((t) => t.hasSession)) return null;
  const full = !tabs.items.some((t) => {
    const s = sessionOf(t, tabs.activeId, session);
    return !s || isFree(s);
  }) && tabs.items.length >= MAX_TABS;
  return (
    <div className="nv-chat-tabs" role="tablist">
      {tabs.items.map((t, i) => {
        const sum = summaries[i];
        const active = t.id === tabs.activeId;
        if (!sum.hasSession && !active) return null;
        const status = summaryStatus(sum);
        const command = effectiveCommand(sum);
        const label = intentLabel(command);
        const title = (sum.sessionId && conversationTitle(sum.sessionId)) || label || m("chat.newConversation");
        const highlighted = summaryHighlighted(sum);
        const engine = sessionOf(t, tabs.activeId, session)?.engine ?? t.engine;
        const tip = [title, label && label !== title ? label : null, engine, status ? m(`chat.status.${status}`) : null].filter(Boolean).join(" · ");
        const close = () => (summaryInProgress(sum) ? setConfirming(t.id) : closeTab(t.id));
        return (
          <div key={t.id} className={`nv-chat-tab${active ? " is-active" : ""}${highlighted ? " is-alert" : ""}${t.worktree ? " is-copy" : ""}`}>
            <button role="tab" aria-selected={active} title={tip} onClick={() => switchTab(t.id)}>
              {highlighted && (
                <span className="nv-chat-tab-alert" aria-hidden="true">
                  ⚠
                </span>
              )}
              <span className="nv-chat-tab-title" data-free-text>
                {title}
              </span>
              {!!t.worktree && <span className="nv-chat-tab-badge">{m("chat.tab.worktree")}</span>}
              {status && <span className={`nv-chat-dot is-${status}`}>{m(`chat.status.${status}`)}</span>}
            </button>
            <button className="nv-chat-tab-close" aria-label={m("chat.closeTab", { label: title })} title={m("chat.closeTab", { label: title })} onClick={close}>
              ×
            </button>
          </div>
        );
      })}
      <button className="nv-chat-newtab" aria-disabled={full ? true : undefined} title={full ? m("chat.tabLimit") : undefined} onClick={() => (full ? undefined : openFreeTab())}>
        + {m("chat.newConversation")}
      </button>
      {confirming && <CloseDialog tabId={confirming} onClose={() => setConfirming(null)} />}
    </div>
  );
}

/**
 * The cost of the last turn or end in the log, 0 when none; null when the engine reports no
 * cost (codex, the agent), which is not a free conversation.
 */
function lastCostOf(events: readonly unknown[]): number | null {
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i] as Ev;
    if (e?.type === "session.turn" || e?.type === "session.result") return typeof e.cost_usd === "number" ? e.cost_usd : null;
  }
  return 0;
}

// Read from the live log, as a number, in a view of its own: an engine at work ends turn
// after turn, and only this value is drawn again for each, not the header around it.
function Cost() {
  const cost = useAppState((st) => lastCostOf(st.session.events));
  return <dd data-free-text>{formatCost(cost)}</dd>;
}

function Header({ s }: { s: SessionState }) {
  const id = s.appSessionId;
  // Followed like the cost: the header is no longer drawn for each turn that would pick it up.
  const known = useAppState((st) => (id ? conversationTitle(id, st) : null));
  const title = known || intentLabel(s.command) || m("chat.newConversation");
  return (
    <div className="nv-chat-header">
      <div className="nv-chat-title" data-free-text>
        {title}
      </div>
      <dl className="nv-chat-meta">
        <dt>{m("chat.header.type")}</dt>
        <dd>{intentLabel(s.command)}</dd>
        <dt>{m("chat.header.engine")}</dt>
        <dd data-free-text>{s.engine}</dd>
        <dt>{m("chat.header.model")}</dt>
        <dd data-free-text>{s.model || m("chat.header.defaultModel")}</dd>
        <dt>{m("chat.header.cost")}</dt>
        <Cost />
      </dl>
      {s.command === "planning" && <PlanningPipeline s={s} />}
      <DocumentsToggle s={s} />
    </div>
  );
}

/** Shows or hides the centre, where "conversar" keeps the conversation's documents. */
export function DocumentsToggle({ s }: { s: SessionState }) {
  const layout = useLayout();
  const snap = useLayoutSnapshot();
  const mode = useAppState((st) => st.ui.mode);
  if (mode !== "conversar" || conversationDocs(s.artifacts).length === 0) return null;
  const shown = snap.visible.center;
  const reason = shown ? layout.hideReason("center") : null;
  return (
    <Button size="sm" className="nv-chat-docs-toggle" aria-pressed={shown} reason={reason ? m(reason) : null} onClick={() => layout.toggle("center")}>
      {m(shown ? "documents.hide" : "documents.show")}
    </Button>
  );
}

/** Each raise of `ui.chatFocus` brings the conversation into view and puts the caret in its composer. */
function useComposerFocus(root: RefObject<HTMLDivElement | null>) {
  const layout = useLayout();
  const ask = useAppState((st) => st.ui.chatFocus);
  const seen = useRef(ask);
  useEffect(() => {
    if (ask === seen.current) return;
    seen.current = ask;
    if (!layout.snapshot().visible.planejamento) layout.reveal("planejamento");
    // The panel may only just have been mounted by the reveal: wait for the next frame.
    requestAnimationFrame(() => {
      const field = root.current?.querySelector<HTMLTextAreaElement>(".nv-chat-composer-area textarea");
      field?.focus();
    });
  }, [ask, layout, root]);
}

/** The log reads the live session; the panel around it the steady one. */
function LiveSessionLog() {
  const s = useAppState((st) => st.session);
  return <SessionLog s={s} />;
}

export function ChatPanel() {
  const project = useAppState((s) => s.project.current);
  const s = useAppState((st) => steadySession(st.session));
  const tab = useAppState((st) => st.tabs.items.find((t) => t.id === st.tabs.activeId));
  const root = useRef<HTMLDivElement>(null);
  usePreparedTexts();
  useWorktreeAvailability(project?.path ?? null);
  useComposerFocus(root);
  if (!project) return <div className="nv-chat-empty">{m("chat.openProject")}</div>;
  const hasSession = !!s.appSessionId || s.active;
  return (
    <div className="nv-chat" ref={root}>
      {hasSession && <Header s={s} />}
      <TabStrip />
      {/* Everything between the tabs and the composer scrolls, so that the composer's text
          box and its send button stay in view however little room the panel has. */}
      <div className="nv-chat-body">
        <Recents />
        {!hasSession && <IntentCards />}
        <WorktreeBanner s={s} tab={tab} />
        <Notices s={s} tab={tab} />
        <Slot name="chat.trelloNewCard" fallback={null} />
        {hasSession && <LiveSessionLog />}
        <PlanReady s={s} />
        <Slot name="chat.trelloPreview" fallback={null} />
      </div>
      <div className="nv-chat-composer-area">
        <Composer s={s} />
      </div>
      {!!s.result && !isResumable(s) && !s.resuming && <div className="nv-chat-muted nv-chat-footer">{m("chat.readOnly")}</div>}
    </div>
  );
}
