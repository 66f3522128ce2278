// The notices above the session log, in the order the panel shows them, and the planning
// progress of the conversation header.
import { useState } from "react";
import { m } from "../frame/i18n";
import { getState, useAppState, type State, type Tab } from "../frame/store";
import { openHome } from "../frame/navigation";
import { conversationDocs, openArtifact } from "../frame/documents";
import { cancelPluginConsent, inProgress, installPlugin, isFree, isStoredEvent, newConversationTab, switchTab, type SessionState } from "./session";
import { artifactFiles, diffEntries, diffLineKind, planningPipeline, pluginRefusalOf, shortError, type DiffEntry } from "./intents";
import { intentLabel } from "./labels";
import "./intents.css";

type Ev = { type: string; [k: string]: unknown };

export function PlanningPipeline({ s }: { s: SessionState }) {
  const asked = s.asks.length > 0 || s.events.some((e) => (e as Ev).type === "ask.user");
  const steps = planningPipeline(s.artifacts, asked);
  return (
    <ol className="nv-pipeline">
      {steps.map((x, i) => (
        <li key={x.step} className={`nv-pipeline-step is-${x.state}`}>
          {i > 0 && (
            <span className="nv-pipeline-arrow" aria-hidden>
              →
            </span>
          )}
          <span className="nv-pipeline-name">{m(`chat.pipeline.${x.step}`)}</span>{" "}
          <span className="nv-pipeline-state">{m(`chat.pipeline.${x.state}`)}</span>
        </li>
      ))}
    </ol>
  );
}

function sessionOfTab(st: State, t: Tab): SessionState | null {
  return t.id === st.tabs.activeId ? st.session : ((t.session as SessionState | undefined) ?? null);
}

/** The exclusive command in progress in this tab's folder, for a chat tab; else null. */
function exclusiveNextTo(st: State): string | null {
  const s = st.session;
  const free = isFree(s);
  const tab = st.tabs.items.find((t) => t.id === st.tabs.activeId);
  const own = free ? (st.ui.commandScreen ?? "chat") : tab?.resumed ? "chat" : s.command;
  if (own !== "chat") return null;
  const folder = free ? (st.project.current?.path ?? null) : s.project;
  if (!folder) return null;
  for (const t of st.tabs.items) {
    if (t.id === st.tabs.activeId) continue;
    const other = sessionOfTab(st, t);
    if (!other || t.rejection || !inProgress(other)) continue;
    const command = t.resumed ? "chat" : other.command;
    if (command && command !== "chat" && (other.project ?? t.project) === folder) return command;
  }
  return null;
}

function buildRunningHere(st: State): boolean {
  const s = st.session;
  if (!s.autoEndedPlanning) return false;
  const run = st.run as { starting: boolean; active: boolean; started: { project?: unknown } | null };
  if (!run.starting && !run.active) return false;
  const folder = typeof run.started?.project === "string" ? run.started.project : st.project.current?.path;
  return folder === s.project;
}

function InitBlock({ id, running }: { id: string; running: boolean }) {
  const [closed, setClosed] = useState<string | null>(null);
  if (closed === id) return null;
  return (
    <div className="nv-chat-note nv-notice-block">
      <div className="nv-notice-title">{m("chat.notice.initTitle")}</div>
      <div>{m("chat.notice.initText")}</div>
      <div className="nv-notice-actions">
        {/* While the description runs there is nothing to start: it already is. */}
        {!running && (
          <button type="button" className="nv-btn nv-btn-primary nv-btn-sm" onClick={() => openHome("list")}>
            {m("chat.notice.initOpen")}
          </button>
        )}
        <button type="button" className="nv-btn nv-btn-ghost nv-btn-sm" onClick={() => setClosed(id)}>
          {m("chat.notice.initClose")}
        </button>
      </div>
    </div>
  );
}

function PlanningArtifacts({ s }: { s: SessionState }) {
  const files = artifactFiles(s.artifacts);
  if (files.length === 0) {
    if (!s.result) return null;
    return <div className="nv-chat-note">{m("chat.notice.artifactsNone")}</div>;
  }
  const docs = conversationDocs(s.artifacts);
  return (
    <section className="nv-notice-block nv-chat-card" aria-label={m("chat.notice.artifacts")}>
      <div className="nv-notice-title">{m("chat.notice.artifacts")}</div>
      <ul className="nv-artifact-list">
        {files.map((f) => (
          <li key={f.path}>
            <button
              type="button"
              className="nv-link"
              aria-label={m("chat.notice.artifactOpen", { path: f.path })}
              title={m("chat.notice.artifactOpen", { path: f.path })}
              onClick={() => openArtifact(f.path)}
            >
              <span className="font-mono" data-free-text>
                {f.path}
              </span>
            </button>{" "}
            <span className={`nv-intent-chip${docs.some((d) => d.path === f.path) ? " is-doc" : ""}`} data-free-text>
              {f.change}
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}

function DiffBlock({ entry }: { entry: DiffEntry }) {
  const [open, setOpen] = useState(false);
  const lines = entry.diff.replace(/\n$/, "").split("\n");
  return (
    <li className="nv-diff-entry">
      <div className="nv-chat-diff-head">
        <span className="font-mono" data-free-text>
          {entry.path}
        </span>
        <span className={`nv-intent-chip${entry.changed ? " is-changed" : ""}`}>{m(entry.changed ? "chat.notice.diffChanged" : "chat.notice.diffUnchanged")}</span>
        {entry.changed && (
          <button type="button" className="nv-link" aria-expanded={open} onClick={() => setOpen(!open)}>
            {m(open ? "chat.notice.diffHide" : "chat.notice.diffShow", { path: entry.path })}
          </button>
        )}
      </div>
      {open &&
        (entry.diff === "" ? (
          <div className="nv-chat-hint">{m("chat.notice.diffEmpty")}</div>
        ) : (
          <pre className="nv-chat-diff font-mono" data-free-text>
            {lines.map((l, i) => (
              <div key={i} className={`nv-diff-line is-${diffLineKind(l)}`}>
                {l || " "}
              </div>
            ))}
          </pre>
        ))}
    </li>
  );
}

function AiContextDiff({ s }: { s: SessionState }) {
  const entries = diffEntries(s.diff);
  if (!s.diff) return null;
  const changed = entries.filter((e) => e.changed).length;
  return (
    <section className="nv-notice-block nv-chat-card" aria-label={m("chat.notice.diffTitle")}>
      <div className="nv-notice-title">{m("chat.notice.diffTitle")}</div>
      <div className="nv-chat-hint">{m("chat.notice.diffCount", { changed, unchanged: entries.length - changed })}</div>
      <ul className="nv-artifact-list">
        {entries.map((e) => (
          <DiffBlock key={e.path} entry={e} />
        ))}
      </ul>
    </section>
  );
}

function PluginConsent({ s }: { s: SessionState }) {
  const refusal = pluginRefusalOf(s.blocked);
  if (!refusal) return null;
  const install = s.pluginInstall as { status?: string; reason?: string } | null;
  const installing = install?.status === "installing";
  const bundled = refusal.bundled ?? "—";
  return (
    <section className="nv-chat-warn nv-notice-block" aria-label={m(refusal.outdated ? "chat.plugin.updateTitle" : "chat.plugin.installTitle")}>
      <div className="nv-notice-title">{m(refusal.outdated ? "chat.plugin.updateTitle" : "chat.plugin.installTitle")}</div>
      <div>{m(refusal.outdated ? "chat.plugin.updateText" : "chat.plugin.installText")}</div>
      <div className="font-mono" data-free-text>
        {refusal.installed === null && !refusal.outdated
          ? m("chat.plugin.versionsNone", { bundled })
          : m("chat.plugin.versions", { installed: refusal.installed ?? "—", bundled })}
      </div>
      {install?.status === "error" && (
        <div className="nv-chat-alert" data-free-text>
          {m("chat.plugin.failed", { reason: install.reason ?? "" })}
        </div>
      )}
      <div className="nv-notice-actions">
        <button type="button" className="nv-btn nv-btn-primary nv-btn-sm" disabled={installing} onClick={() => void installPlugin()}>
          {installing ? m("chat.plugin.installing") : m(refusal.outdated ? "chat.plugin.update" : "chat.plugin.install")}
        </button>
        <button type="button" className="nv-btn nv-btn-ghost nv-btn-sm" disabled={installing} onClick={() => cancelPluginConsent()}>
          {m("chat.plugin.cancel")}
        </button>
      </div>
    </section>
  );
}

/** Brings up a tab that works in the main tree, opening one when every tab is in a copy. */
function showMainTree(): void {
  const st = getState();
  const main = st.tabs.items.find((t) => t.id !== st.tabs.activeId && !t.worktree);
  if (main) switchTab(main.id);
  else newConversationTab();
}

export function WorktreeBanner({ s, tab }: { s: SessionState; tab: Tab | undefined }) {
  const wt = tab?.worktree as { branch?: unknown } | null | undefined;
  if (!wt) return null;
  const label = typeof wt.branch === "string" && wt.branch ? wt.branch : (s.project ?? tab?.project ?? "");
  return (
    <div className="nv-chat-note nv-worktree-banner">
      <span data-free-text>{m("chat.worktree.banner", { branch: label })}</span>
      <button type="button" className="nv-link" onClick={showMainTree}>
        {m("chat.worktree.showMain")}
      </button>
    </div>
  );
}

export function Notices({ s, tab }: { s: SessionState; tab: Tab | undefined }) {
  const exclusive = useAppState(exclusiveNextTo);
  const buildRunning = useAppState(buildRunningHere);
  const free = isFree(s);
  const plugin = free ? pluginRefusalOf(s.blocked) : null;
  const historyNotice = tab?.historyNotice;
  // Stored items always sit before the live ones, so the log's head tells; it is read from
  // the live log, as `s` may be a steady copy whose log lags behind.
  const stored = useAppState((st) => isStoredEvent(st.session.events[0]));
  return (
    <div className="nv-chat-notices">
      {s.modelNotice && <div className="nv-chat-note">{m("chat.modelNotice")}</div>}
      {s.busy && s.engineStatus && (
        <div className="nv-chat-note nv-engine-status" data-free-text>
          {m("chat.engineStatus", { engine: s.engine ?? "", text: s.engineStatus })}
        </div>
      )}
      {s.lastError && (
        <div className="nv-chat-warn" data-free-text>
          {shortError(s.lastError)}
        </div>
      )}
      {s.active && s.permissionMode === "workspace-sandbox" && (
        <div className="nv-chat-note nv-notice-block">
          <div className="nv-notice-title">{m("chat.notice.sandboxTitle")}</div>
          <div>{m("chat.notice.sandbox")}</div>
        </div>
      )}
      {!free && s.command === "init" && <InitBlock id={s.appSessionId ?? ""} running={s.starting || s.active} />}
      {!free && s.command === "planning" && <PlanningArtifacts s={s} />}
      {!free && s.command === "ai-context" && <AiContextDiff s={s} />}
      {plugin && <PluginConsent s={s} />}
      {!!tab?.rejection && free && !plugin && (
        <div className="nv-chat-warn" data-free-text>
          {m("chat.rejected", { reason: String(tab.rejection) })}
        </div>
      )}
      {exclusive && <div className="nv-chat-warn">{m("chat.notice.exclusive", { command: intentLabel(exclusive) })}</div>}
      {buildRunning && <div className="nv-chat-warn">{m("chat.notice.buildRunning")}</div>}
      {(historyNotice === "write" || historyNotice === "read" || historyNotice === "incomplete") && (
        <div className="nv-chat-warn">{m(`chat.notice.history.${historyNotice}`)}</div>
      )}
      {!!tab?.resumed && !free && !stored && <div className="nv-chat-note">{m("chat.notice.resumed")}</div>}
    </div>
  );
}
