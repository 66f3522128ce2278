// The conversation panel: tabs, the session log with its questions and permission cards,
// and the composer.
import { m } from "../frame/i18n";
import { useAppState } from "../frame/store";
import { conversationTitle } from "../core/history";
import { closeTab, isFree, openFreeTab, switchTab, MAX_TABS, type SessionState } from "./session";
import "./chat.css";
import { SessionLog } from "./SessionLog";
import { Composer } from "./Composer";
import { intentLabel, tabStatus } from "./labels";
import { IntentCards } from "./Intents";
import { Notices, PlanningPipeline, WorktreeBanner } from "./Notices";
import { PlanReady } from "./PlanReady";
import { usePreparedTexts, useWorktreeAvailability } from "./StartComposer";

type Ev = { type: string; [k: string]: unknown };


function sessionOf(tab: { id: string; session?: unknown }, activeId: string, active: SessionState): SessionState | null {
  if (tab.id === activeId) return active;
  return (tab.session as SessionState | undefined) ?? null;
}

function TabStrip() {
  const tabs = useAppState((s) => s.tabs);
  const session = useAppState((s) => s.session);
  const anySession = tabs.items.some((t) => {
    const s = sessionOf(t, tabs.activeId, session);
    return s && !isFree(s);
  });
  if (!anySession) return null;
  const freeExists = tabs.items.some((t) => {
    const s = sessionOf(t, tabs.activeId, session);
    return !s || isFree(s);
  });
  const full = !freeExists && tabs.items.length >= MAX_TABS;
  return (
    <div className="nv-chat-tabs" role="tablist">
      {tabs.items.map((t) => {
        const s = sessionOf(t, tabs.activeId, session);
        const free = !s || isFree(s);
        if (free && t.id !== tabs.activeId) return null;
        const status = s ? tabStatus(s) : null;
        const title = (s?.appSessionId && conversationTitle(s.appSessionId)) || intentLabel(s?.command ?? null) || m("chat.newConversation");
        const highlighted = status === "waiting" && s!.asks.length + s!.permissions.length > 0;
        return (
          <div key={t.id} className={`nv-chat-tab${t.id === tabs.activeId ? " is-active" : ""}${highlighted ? " is-alert" : ""}`}>
            <button role="tab" aria-selected={t.id === tabs.activeId} onClick={() => switchTab(t.id)}>
              <span className="nv-chat-tab-title" data-free-text>
                {title}
              </span>
              {status && <span className={`nv-chat-dot is-${status}`}>{m(`chat.status.${status}`)}</span>}
            </button>
            <button className="nv-chat-tab-close" aria-label={m("chat.closeTab", { label: title })} title={m("chat.closeTab", { label: title })} onClick={() => closeTab(t.id)}>
              ×
            </button>
          </div>
        );
      })}
      <button className="nv-chat-newtab" disabled={full} title={full ? m("chat.tabLimit") : undefined} onClick={() => openFreeTab()}>
        + {m("chat.newConversation")}
      </button>
    </div>
  );
}

function Header({ s }: { s: SessionState }) {
  const title = (s.appSessionId && conversationTitle(s.appSessionId)) || intentLabel(s.command) || m("chat.newConversation");
  const lastCost = [...s.events].reverse().find((e) => {
    const t = (e as Ev).type;
    return t === "session.turn" || t === "session.result";
  }) as Ev | undefined;
  const cost = typeof lastCost?.cost_usd === "number" ? lastCost.cost_usd : 0;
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
        <dd data-free-text>{`US$ ${cost.toFixed(2)}`}</dd>
      </dl>
      {s.command === "planning" && <PlanningPipeline s={s} />}
    </div>
  );
}

export function ChatPanel() {
  const project = useAppState((s) => s.project.current);
  const s = useAppState((st) => st.session);
  const tab = useAppState((st) => st.tabs.items.find((t) => t.id === st.tabs.activeId));
  usePreparedTexts();
  useWorktreeAvailability(project?.path ?? null);
  if (!project) return <div className="nv-chat-empty">{m("chat.openProject")}</div>;
  const hasSession = !!s.appSessionId || s.active;
  return (
    <div className="nv-chat">
      {hasSession && <Header s={s} />}
      <TabStrip />
      {!hasSession && <div className="nv-chat-empty">{m("chat.empty")}</div>}
      {!hasSession && <IntentCards />}
      <WorktreeBanner s={s} tab={tab} />
      <Notices s={s} tab={tab} />
      {hasSession && <SessionLog s={s} />}
      <PlanReady s={s} />
      <Composer s={s} />
      {!!s.result && <div className="nv-chat-muted nv-chat-footer">{m("chat.readOnly")}</div>}
    </div>
  );
}
