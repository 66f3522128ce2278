// The recent stored conversations of the project, to resume or delete, and the first-visit
// invitation when there is nothing yet.
import { useEffect, useMemo, useState } from "react";
import { errorText, invoke } from "../frame/api";
import { Button, Dialog } from "../frame/controls";
import { m } from "../frame/i18n";
import { openPainel } from "../frame/navigation";
import { getState, setSlice, useAppState, type State } from "../frame/store";
import { useHistory } from "../core/history";
import { isFree, resumeConversation, resumeRefusal, type SessionRow, type SessionState } from "./session";
import { costText, recentGroups, timeText, type OpenInTabs, type RecentGroup } from "./recents";
import { intentLabel } from "./labels";
import "./recents.css";

function tabSessions(st: State): SessionState[] {
  return st.tabs.items.map((t) => (t.id === st.tabs.activeId ? st.session : ((t.session as SessionState | undefined) ?? null))).filter((s): s is SessionState => !!s);
}

function openInTabs(st: State): OpenInTabs {
  const conversations = new Set<string>();
  const engineSessions = new Set<string>();
  for (const t of st.tabs.items) if (t.conversationId) conversations.add(t.conversationId);
  for (const s of tabSessions(st)) if (s.sessionId) engineSessions.add(s.sessionId);
  return { conversations, engineSessions };
}

/** The worktree list, read again so that a discarded copy is known before a resume. */
async function refreshWorktrees(project: string): Promise<void> {
  setSlice("worktrees", { loading: true });
  try {
    const items = await invoke<unknown[] | null>("worktree_list", { project });
    if (getState().project.current?.path === project) setSlice("worktrees", { items: Array.isArray(items) ? items : [], error: null });
  } catch (e) {
    if (getState().project.current?.path === project) setSlice("worktrees", { error: errorText(e) });
  } finally {
    setSlice("worktrees", { loading: false });
  }
}

function RecentItem({ g, now, onDelete }: { g: RecentGroup; now: number; onDelete: (g: RecentGroup) => void }) {
  const reason = useAppState((st) => resumeRefusal(g.latest, st));
  const open = useAppState((st) => !!g.conversationId && st.tabs.items.some((t) => t.conversationId === g.conversationId));
  const worktree = g.rows.some((r) => !!r.worktreePath) && !!g.latest.worktreePath;
  return (
    <li className="nv-recent-item">
      <button className="nv-recent-open" title={m("chat.recent.resume")} aria-disabled={reason ? true : undefined} onClick={() => (reason ? undefined : void resumeConversation(g.latest))}>
        <span className="nv-recent-title" data-free-text>
          {g.title}
        </span>
        <span className="nv-recent-meta">
          {g.titled && g.command && <span className="nv-recent-chip">{intentLabel(g.command.replace(/^\//, ""))}</span>}
          {g.latest.engine && <span data-free-text>{g.latest.engine}</span>}
          {worktree && <span className="nv-recent-chip is-worktree">{m("chat.recent.worktree")}</span>}
          <span>{timeText(g.latest, now)}</span>
          <span>{costText(g.rows)}</span>
        </span>
      </button>
      <button
        className="nv-recent-delete"
        aria-label={m("chat.recent.delete", { label: g.title })}
        title={open ? m("chat.recent.deleteOpen") : m("chat.recent.delete", { label: g.title })}
        aria-disabled={open ? true : undefined}
        onClick={() => (open ? undefined : onDelete(g))}
      >
        ×
      </button>
      {reason && <div className="nv-recent-reason">{reason}</div>}
    </li>
  );
}

function DeleteDialog({ g, onClose }: { g: RecentGroup; onClose: (error: string | null) => void }) {
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    setBusy(true);
    let error: string | null = null;
    try {
      await invoke("conversation_delete", { conversationId: g.conversationId, rowId: g.latest.id ?? 0 });
    } catch (e) {
      error = m("chat.recent.deleteFailed", { reason: errorText(e) });
    }
    // the lists reload whether or not the deletion went through
    setSlice("history", (h) => ({ version: h.version + 1 }));
    onClose(error);
  };
  return (
    <Dialog
      title={m("chat.recent.deleteTitle", { label: g.title })}
      onClose={() => onClose(null)}
      footer={
        <>
          <Button variant="secondary" onClick={() => onClose(null)}>
            {m("chat.recent.cancel")}
          </Button>
          <Button variant="danger-outline" onClick={() => (busy ? undefined : void confirm())}>
            {m("chat.recent.deleteConfirm")}
          </Button>
        </>
      }
    >
      <p>{m("chat.recent.deleteText", { label: g.title })}</p>
      <p>{m("chat.recent.deleteCost")}</p>
    </Dialog>
  );
}

export function Recents() {
  const project = useAppState((st) => st.project.current);
  const anySession = useAppState((st) => tabSessions(st).some((s) => !isFree(s)));
  const openKey = useAppState((st) => {
    const o = openInTabs(st);
    return JSON.stringify([[...o.conversations].sort(), [...o.engineSessions].sort()]);
  });
  const { history, loading } = useHistory(project?.path ?? null);
  const [folded, setFolded] = useState<boolean | null>(null);
  const [deleting, setDeleting] = useState<RecentGroup | null>(null);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const isOpen = folded === null ? !anySession : !folded;
  const path = project?.path ?? null;
  const hasGit = !!project?.hasGit;
  useEffect(() => {
    if (isOpen && path && hasGit) void refreshWorktrees(path);
  }, [isOpen, path, hasGit]);
  const groups = useMemo(() => {
    const [conversations, engineSessions] = JSON.parse(openKey) as [string[], string[]];
    const rows = ((history?.sessions ?? []) as SessionRow[]).filter((r) => r && r.projectPath === path);
    return recentGroups(rows, { conversations: new Set(conversations), engineSessions: new Set(engineSessions) });
  }, [history, openKey, path]);
  if (!project) return null;
  const now = Math.floor(Date.now() / 1000);
  if (!anySession && !loading && groups.length === 0) {
    return (
      <div className="nv-recent-first">
        <p>{m("chat.empty")}</p>
        <Button variant="primary" onClick={() => setSlice("ui", { commandScreen: "chat", modeFocus: "chat" })}>
          {m("chat.recent.start")}
        </Button>
      </div>
    );
  }
  return (
    <section className="nv-chat-recents">
      <button className="nv-recent-head" aria-expanded={isOpen} onClick={() => setFolded(isOpen)}>
        <span aria-hidden="true">{isOpen ? "▾" : "▸"}</span> {m("chat.recent.title")}
      </button>
      {isOpen && (
        <div className="nv-recent-body">
          {groups.length === 0 ? (
            !loading && <div className="nv-recent-empty">{m("chat.recent.empty")}</div>
          ) : (
            <ul className="nv-recent-list">
              {groups.map((g) => (
                <RecentItem key={g.key} g={g} now={now} onDelete={(x) => (setDeleteError(null), setDeleting(x))} />
              ))}
            </ul>
          )}
          {deleteError && (
            <div className="nv-recent-reason" role="alert" data-free-text>
              {deleteError}
            </div>
          )}
          <button className="nv-recent-all" onClick={() => openPainel("sessions")}>
            {m("chat.recent.all")}
          </button>
        </div>
      )}
      {deleting && (
        <DeleteDialog
          g={deleting}
          onClose={(error) => {
            setDeleting(null);
            setDeleteError(error);
          }}
        />
      )}
    </section>
  );
}
