// The worktree section of the git panel, its cards and dialogs, and the stack of notices
// of executions that ended in a separate copy.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { copyText, errorText, guiLog, invoke } from "../frame/api";
import { messageText as m, messageTextPlural } from "../frame/i18n";
import { Badge, Button, Dialog, IconButton, cx, type Tone } from "../frame/controls";
import { openMode } from "../frame/navigation";
import { getState, setSlice, subscribe, useAppState } from "../frame/store";
import { showExecution } from "../core/runController";
import { switchTab, tabSummaries } from "../core/conversationTabs";
import { FailureNote } from "../core/git/widgets";
import { WorktreeChangesDialog } from "./ChangesDialog";
import {
  cardButtons, cleanable, discardWorktree, dismissWorktreeNotice, executionText, integrateRefusalText, integrateResultText, integrateWorktree, keepWorktree,
  loadWorktrees, orderedWorktrees, pendingIn, rememberExecution, shortExecutionId, summaryText, worktreeCommitMessage, worktreeDirtyPaths, worktreeTitle,
  type ButtonId, type IntegrateResult, type WorktreeNotice, type WorktreeRecord,
} from "./worktrees";
import "./worktrees.css";

const STATUS_TONE: Record<string, Tone> = { ativa: "accent", concluida: "success", mantida: "neutral", integrada: "purple", orfa: "warning" };
const OUTCOME_TONE: Record<string, Tone> = { ok: "success", falha: "danger", cancelada: "neutral" };
const BUTTON_KEY: Record<ButtonId, string> = {
  open: "worktree.action.open",
  changes: "worktree.action.changes",
  integrate: "worktree.action.integrate",
  keep: "worktree.action.keep",
  openFolder: "worktree.action.openFolder",
  clean: "worktree.action.clean",
  discard: "worktree.action.discard",
};

/** Shows a worktree's execution: its run in the build view, its conversation in Conversar. */
function openExecution(w: WorktreeRecord) {
  rememberExecution(w);
  if (w.kind === "run") {
    showExecution(w.path);
    openMode("construir");
    return;
  }
  const tab = tabSummaries().find((t) => t.project === w.path);
  if (tab) switchTab(tab.tabId);
  openMode("conversar");
}

async function openFolder(path: string) {
  try {
    await invoke("project_open_window", { path });
  } catch (e) {
    setSlice("project", { error: errorText(e) });
  }
}

/**
 * The integrate action shared by cards and notices: asks first when files are not
 * committed. `running` lasts from the click to the end of the merge, the confirmed one too.
 */
function useIntegrate(onDone: (text: string | null, result: IntegrateResult | null) => void) {
  const [asking, setAsking] = useState<{ w: WorktreeRecord; files: string[] } | null>(null);
  const [running, setRunning] = useState(false);
  const finish = async (w: WorktreeRecord, commitPending: boolean) => {
    setAsking(null);
    setRunning(true);
    const result = await integrateWorktree(w.id, commitPending);
    setRunning(false);
    const st = getState().worktrees;
    onDone(result ? integrateResultText(result, st.integrateBase) : st.error, result);
  };
  const start = async (w: WorktreeRecord) => {
    let files: string[];
    setRunning(true);
    try {
      files = await worktreeDirtyPaths(w.path);
    } catch (e) {
      setRunning(false);
      onDone(errorText(e), null);
      return;
    }
    setRunning(false);
    if (files.length > 0) setAsking({ w, files });
    else await finish(w, false);
  };
  const dialog = asking && (
    <IntegrateDialog w={asking.w} files={asking.files} onConfirm={() => finish(asking.w, true)} onClose={() => setAsking(null)} />
  );
  return { start, dialog, running };
}

function IntegrateDialog({ w, files, onConfirm, onClose }: { w: WorktreeRecord; files: string[]; onConfirm: () => Promise<void>; onClose: () => void }) {
  return (
    <Dialog
      title={m("worktree.integrate.title")}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{m("worktree.integrate.cancel")}</Button>
          <Button variant="primary" onClick={() => void onConfirm()}>{m("worktree.integrate.confirm")}</Button>
        </>
      }
    >
      <p className="nv-smallcaps">{m("worktree.integrate.files")}</p>
      <ul className="nv-wt-files" aria-label={m("worktree.integrate.files")}>
        {files.map((f) => <li key={f} className="font-mono" data-free-text="">{f}</li>)}
      </ul>
      <p>{m("worktree.integrate.message", { message: worktreeCommitMessage(w) })}</p>
    </Dialog>
  );
}

export function DiscardWorktreeDialog({ w, onDone, onClose }: { w: Pick<WorktreeRecord, "id" | "path" | "branch" | "commitsAhead" | "dirtyFiles">; onDone: (ok: boolean) => void; onClose: () => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  const [running, setRunning] = useState(false);
  const go = async () => {
    setRunning(true);
    const ok = await discardWorktree(w.id);
    setRunning(false);
    onDone(ok);
  };
  return (
    <Dialog
      title={m("worktree.discard.title")}
      onClose={onClose}
      initialFocus={cancel}
      footer={
        <>
          <Button buttonRef={cancel} onClick={onClose}>{m("worktree.discard.cancel")}</Button>
          <Button variant="danger-outline" reason={running ? m("worktree.busy") : null} onClick={() => void go()}>{m("worktree.discard.confirm")}</Button>
        </>
      }
    >
      <p className="font-mono" data-free-text="">{worktreeTitle(w)}</p>
      <p>{messageTextPlural("worktree.discard.commits", w.commitsAhead)}</p>
      <p>{messageTextPlural("worktree.discard.dirty", w.dirtyFiles)}</p>
      {(w.commitsAhead > 0 || w.dirtyFiles > 0) && <p className="nv-wt-warn">{m("worktree.discard.loss")}</p>}
    </Dialog>
  );
}

function CleanupDialog({ items, onConfirm, onClose }: { items: WorktreeRecord[]; onConfirm: () => void; onClose: () => void }) {
  return (
    <Dialog
      title={m("worktree.cleanup.title")}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{m("worktree.cleanup.cancel")}</Button>
          <Button variant="danger-outline" onClick={onConfirm}>{m("worktree.cleanup.confirm")}</Button>
        </>
      }
    >
      <p>{messageTextPlural("worktree.cleanup.text", items.length)}</p>
      <ul className="nv-wt-files" aria-label={m("worktree.cleanup.list")}>
        {items.map((w) => <li key={w.id} className="font-mono" data-free-text="">{worktreeTitle(w)}</li>)}
      </ul>
    </Dialog>
  );
}

function ExecutionLine({ w }: { w: WorktreeRecord }) {
  const [copied, setCopied] = useState(false);
  if (!w.executionId) return <div className="nv-wt-exec text-3">{executionText(w)}</div>;
  const id = w.executionId;
  const copy = async () => {
    try {
      if (!(await copyText(id))) throw new Error("clipboard");
      setCopied(true);
      setSlice("git", { toast: { id: Date.now(), message: m("worktree.copyId.done") } });
    } catch (e) {
      guiLog(`worktree: falha ao copiar o ID ${id}: ${errorText(e)}`);
    }
  };
  return (
    <div className="nv-wt-exec text-3">
      <span>{executionText(w)}</span>
      <span className="font-mono" title={id} data-free-text="">{shortExecutionId(id)}</span>
      <IconButton icon="copy" label={m("worktree.copyId")} onClick={() => void copy()} />
      {copied && <span role="status" className="nv-wt-ok">{m("worktree.copyId.done")}</span>}
    </div>
  );
}

function WorktreeCard({ w, actionRunning, onAction }: { w: WorktreeRecord; actionRunning: boolean; onAction: (id: ButtonId, w: WorktreeRecord) => void }) {
  const pending = useAppState((s) => pendingIn(w.path, tabSummaries(s)));
  const busy = w.status === "ativa";
  return (
    <li className={cx("nv-wt-card", busy && "is-active")} data-worktree={w.id}>
      <div className="nv-wt-head">
        <span className="nv-wt-branch font-mono" title={w.path} data-free-text="">{worktreeTitle(w)}</span>
        {pending && <Badge tone="warning">{m("worktree.pending")}</Badge>}
        <Badge tone={STATUS_TONE[w.status] ?? "neutral"}>
          {busy && <span className="nv-wt-spinner" aria-hidden="true" />}
          {m(`worktree.status.${w.status}`)}
        </Badge>
        {w.outcome && <Badge tone={OUTCOME_TONE[w.outcome] ?? "neutral"}>{m(`worktree.outcome.${w.outcome}`)}</Badge>}
        {(w.status === "concluida" || w.status === "mantida") && w.commitsAhead > 0 && <Badge tone="warning">{m("worktree.chip.notIntegrated")}</Badge>}
      </div>
      <ExecutionLine w={w} />
      <div className="nv-wt-summary">{summaryText(w)}</div>
      {w.status === "orfa" && w.orphanCause && (
        <div className="nv-wt-warn">{m("worktree.orphan.cause", { cause: m(`worktree.orphan.${w.orphanCause}`) })}</div>
      )}
      <div className="nv-wt-buttons">
        {cardButtons(w, actionRunning).map((b) => (
          <Button key={b.id} size="sm" reason={b.reason} onClick={() => onAction(b.id, w)}>{m(BUTTON_KEY[b.id])}</Button>
        ))}
      </div>
      {busy && <p className="text-12 text-3">{m("worktree.busy")}</p>}
    </li>
  );
}

/**
 * A refusal to integrate because work holds the main tree names that work; this offers to
 * open it: the build view for a run, the conversation (when this window has it) for a session.
 */
function OpenBusyWork({ error }: { error: string | null }) {
  const project = useAppState((s) => s.project.current?.path ?? null);
  useAppState((s) => s.tabs);
  if (!error || !project) return null;
  if (error.startsWith("Há um run em execução na árvore principal")) {
    return (
      <Button size="sm" onClick={() => { showExecution(null); openMode("construir"); }}>{m("worktree.busyMain.openRun")}</Button>
    );
  }
  if (!error.startsWith("Há uma sessão em execução na árvore principal")) return null;
  const tab = tabSummaries().find((t) => t.project === project && t.active);
  if (!tab) return null;
  return (
    <Button size="sm" onClick={() => { switchTab(tab.tabId); openMode("conversar"); }}>{m("worktree.busyMain.openSession")}</Button>
  );
}

function ResultLine() {
  const result = useAppState((s) => s.worktrees.integrateResult) as IntegrateResult | null;
  const base = useAppState((s) => s.worktrees.integrateBase);
  const error = useAppState((s) => s.worktrees.error);
  return (
    <>
      {result && (
        <div className={cx("nv-wt-result", result.status === "conflict_aborted" && "is-conflict")} role="status">
          <p>{integrateResultText(result, base)}</p>
          {result.conflicts.length > 0 && (
            <>
              <p className="nv-smallcaps">{m("worktree.integrate.conflicts")}</p>
              <ul className="nv-wt-files" aria-label={m("worktree.integrate.conflicts")}>
                {result.conflicts.map((c) => <li key={c} className="font-mono" data-free-text="">{c}</li>)}
              </ul>
            </>
          )}
        </div>
      )}
      {error &&
        (integrateRefusalText(error) !== error ? (
          <p className="nv-wt-error" role="alert" data-free-text="">{integrateRefusalText(error)}</p>
        ) : (
          <FailureNote className="nv-wt-error" raw={error} />
        ))}
      <OpenBusyWork error={error} />
    </>
  );
}

export function WorktreePanel() {
  const project = useAppState((s) => s.project.current);
  const items = useAppState((s) => s.worktrees.items) as WorktreeRecord[];
  const loading = useAppState((s) => s.worktrees.loading);
  const open = useAppState((s) => s.ui.gitSections.worktrees);
  const [acting, setActing] = useState(false);
  const [dialog, setDialog] = useState<{ kind: "changes" | "discard"; w: WorktreeRecord } | { kind: "cleanup" } | null>(null);
  const integrate = useIntegrate(() => undefined);
  const running = acting || integrate.running;
  const root = project?.path ?? null;
  useEffect(() => {
    if (root && project?.hasGit && open) void loadWorktrees(root);
  }, [root, project?.hasGit, open]);
  if (!project) return null;
  const toClean = cleanable(items);
  const act = async (id: ButtonId, w: WorktreeRecord) => {
    if (id === "open") openExecution(w);
    else if (id === "changes") setDialog({ kind: "changes", w });
    else if (id === "openFolder") void openFolder(w.path);
    else if (id === "clean" || id === "discard") setDialog({ kind: "discard", w });
    else if (id === "integrate") await integrate.start(w);
    else if (id === "keep") {
      setActing(true);
      await keepWorktree(w.id);
      await loadWorktrees();
      setActing(false);
    }
  };
  const cleanup = async () => {
    setDialog(null);
    setActing(true);
    for (const w of toClean) await discardWorktree(w.id);
    await loadWorktrees();
    setActing(false);
  };
  const toggle = () => setSlice("ui", (u) => ({ gitSections: { ...u.gitSections, worktrees: !u.gitSections.worktrees } }));
  return (
    <section className="nv-wt-section" aria-label={m("worktree.section")} data-testid="worktree-panel">
      <header className="nv-wt-sectionhead">
        <button type="button" className="nv-wt-fold" aria-expanded={open} onClick={toggle}>{m("worktree.section")}</button>
        <span className="grow" />
        {toClean.length > 0 && (
          <Button size="sm" reason={running ? m("worktree.busy") : null} onClick={() => setDialog({ kind: "cleanup" })}>{m("worktree.cleanup.action")}</Button>
        )}
      </header>
      {open && (
        <div className="nv-wt-body" aria-busy={loading || undefined}>
          <ResultLine />
          {items.length === 0 ? (
            <p className="text-12 text-3">{m("worktree.empty")}</p>
          ) : (
            <ul className="nv-wt-list">
              {orderedWorktrees(items).map((w) => <WorktreeCard key={w.id} w={w} actionRunning={running} onAction={(id, x) => void act(id, x)} />)}
            </ul>
          )}
        </div>
      )}
      {integrate.dialog}
      {dialog?.kind === "changes" && <WorktreeChangesDialog w={dialog.w} onClose={() => setDialog(null)} />}
      {dialog?.kind === "discard" && (
        <DiscardWorktreeDialog w={dialog.w} onClose={() => setDialog(null)} onDone={() => { setDialog(null); void loadWorktrees(); }} />
      )}
      {dialog?.kind === "cleanup" && <CleanupDialog items={toClean} onConfirm={() => void cleanup()} onClose={() => setDialog(null)} />}
    </section>
  );
}

function NoticeCard({ n }: { n: WorktreeNotice }) {
  const rec = useAppState((s) => (s.worktrees.items as WorktreeRecord[]).find((w) => w.id === n.worktreeId) ?? null);
  const [running, setRunning] = useState(false);
  const [line, setLine] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [asking, setAsking] = useState(false);
  const integrate = useIntegrate((text, result) => {
    setLine(text);
    setFailed(result === null);
  });
  const branch = rec?.branch ?? n.branch;
  const outcome = rec?.outcome ?? n.outcome;
  const reason = running || integrate.running ? m("worktree.busy") : null;
  const record: WorktreeRecord = rec ?? ({
    id: n.worktreeId, path: n.path, branch: n.branch, baseBranch: "", kind: "run", command: null, executionId: null,
    commitsAhead: 0, dirtyFiles: 0, status: "concluida", outcome: n.outcome,
  } as WorktreeRecord);
  const keep = async () => {
    setRunning(true);
    setLine(null);
    const ok = await keepWorktree(n.worktreeId);
    setRunning(false);
    if (ok) dismissWorktreeNotice(n.worktreeId);
    else {
      setLine(getState().worktrees.error);
      setFailed(true);
    }
  };
  const title = m("worktree.notice.finished", { branch, outcome: outcome ? m(`worktree.outcome.${outcome}`) : m("worktree.status.concluida") });
  return (
    <section className="nv-wt-notice" aria-label={title} data-notice={n.worktreeId}>
      <div className="nv-wt-noticehead">
        <p className="nv-wt-noticetitle">{title}</p>
        <IconButton icon="close" label={m("worktree.notice.dismiss")} onClick={() => dismissWorktreeNotice(n.worktreeId)} />
      </div>
      {line &&
        (integrateRefusalText(line) !== line ? (
          <p className="text-12" data-free-text="">{integrateRefusalText(line)}</p>
        ) : failed ? (
          <FailureNote className="text-12" raw={line} />
        ) : (
          <p className="text-12" data-free-text="">{line}</p>
        ))}
      <OpenBusyWork error={line} />
      <div className="nv-wt-buttons">
        <Button size="sm" reason={reason} onClick={() => { setLine(null); void integrate.start(record); }}>{m("worktree.action.integrate")}</Button>
        <Button size="sm" reason={reason} onClick={() => void keep()}>{m("worktree.action.keep")}</Button>
        <Button size="sm" reason={reason} onClick={() => setAsking(true)}>{m("worktree.action.discard")}</Button>
      </div>
      {integrate.dialog}
      {asking && <DiscardWorktreeDialog w={record} onClose={() => setAsking(false)} onDone={() => { setAsking(false); void loadWorktrees(); }} />}
    </section>
  );
}

// Room the notices keep above the window's bottom: the status bar's.
const NOTICES_BOTTOM = 40;
const NOTICES_TOP = 56;

/**
 * The notices stand in the window's lower right corner, where the conversation keeps its
 * composer and its Parar; a notice may ask the user to press Parar, so the stack rises above
 * the composer whenever that lies under it.
 */
function useAboveComposer(stack: React.RefObject<HTMLDivElement | null>): number {
  const [bottom, setBottom] = useState(NOTICES_BOTTOM);
  useLayoutEffect(() => {
    let frame = 0;
    const place = () => {
      frame = 0;
      const box = stack.current;
      if (!box) return;
      const s = box.getBoundingClientRect();
      let next = NOTICES_BOTTOM;
      // the drawn composers only: a panel out of sight keeps its own, of no size
      for (const area of document.querySelectorAll(".nv-chat-composer")) {
        const r = area.getBoundingClientRect();
        if (r.width > 0 && r.height > 0 && r.left < s.right && r.right > s.left) next = Math.max(next, window.innerHeight - r.top + 8);
      }
      // never above the top bar: a window too short for both keeps the stack in sight
      next = Math.min(next, Math.max(NOTICES_BOTTOM, window.innerHeight - s.height - NOTICES_TOP));
      setBottom(next);
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(place);
    };
    place();
    const sizes = typeof ResizeObserver === "function" ? new ResizeObserver(later) : null;
    sizes?.observe(document.body);
    if (stack.current) sizes?.observe(stack.current);
    const stop = subscribe(later);
    window.addEventListener("resize", later);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      sizes?.disconnect();
      stop();
      window.removeEventListener("resize", later);
    };
  }, [stack]);
  return bottom;
}

export function WorktreeNoticeStack() {
  const notices = useAppState((s) => s.worktrees.notices) as WorktreeNotice[];
  const stack = useRef<HTMLDivElement>(null);
  const bottom = useAboveComposer(stack);
  if (notices.length === 0) return null;
  return (
    <div ref={stack} className="nv-wt-notices" style={{ bottom }} aria-live="polite" data-testid="worktree-notices">
      {notices.map((n) => <NoticeCard key={n.worktreeId} n={n} />)}
    </div>
  );
}
