// The "git" tab of the sidebar: header, branch bar, conflict banner, commit box, the lists
// of changes, the history and the worktrees, with the operation line and toasts at the
// bottom.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { guiLog, prefGet, prefSet, errorText } from "../frame/api";
import { messageText as m, messageTextPlural } from "../frame/i18n";
import { getState, setSlice, useAppState } from "../frame/store";
import { Badge, Button, Callout, CountBadge, IconButton, cx } from "../frame/controls";
import { gitInit } from "../core/projectGit";
import { Icon } from "../frame/icons";
import { PanelHeader, Slot } from "../frame/workbench";
import { selectSidebarTab } from "../frame/navigation";
import {
  activeConflicts,
  BADGE,
  changeRows,
  discardablePaths,
  discardReason,
  firstLine,
  middleCut,
  opLabel,
  parsePanelPrefs,
  stagedRows,
  stepLabel,
  treeRows,
  DEFAULT_PREFS,
  failureLead,
  type BranchesInfo,
  type ChangeRow,
  type GitOperation,
  type GitStatus,
  type GitResult,
  type PanelPrefs,
} from "../core/git/model";
import * as ops from "../core/git/ops";
import { BranchBar } from "./BranchBar";
import { useGitState } from "../core/git/sync";
import { CommitBox } from "./CommitBox";
import { History } from "./History";
import { FIRST_LINE, openDiff, openFile } from "../core/editorTabs";
import { askConfirm, ConfirmHost, InlineError, PopupMenu, type InlineFailure } from "../core/git/widgets";

const prefKey = (root: string) => `git.panel:${root}`;

/**
 * The panel's saved choices: read when the panel opens for a project, and written whole
 * whenever one changes, whichever section of the panel changed it.
 */
function usePanelPrefs(root: string): [PanelPrefs, (change: Partial<PanelPrefs>) => void] {
  const sections = useAppState((s) => s.ui.gitSections);
  const view = useAppState((s) => s.ui.gitChangesView);
  const builds = useAppState((s) => s.ui.gitShowBuilds);
  const prefs: PanelPrefs = { ...DEFAULT_PREFS, ...sections, changesView: view === "tree" ? "tree" : "list", showBuilds: builds };
  const saved = useRef<string | null>(null);
  const text = JSON.stringify(prefs);
  useEffect(() => {
    saved.current = null;
    const shown = JSON.stringify(readPrefs());
    let alive = true;
    void prefGet<unknown>(prefKey(root), null, (v): v is unknown => true).then((raw) => {
      if (!alive || getState().project.current?.path !== root) return;
      // A choice made while the preference was read wins over the stored one.
      if (JSON.stringify(readPrefs()) !== shown) {
        saved.current = "";
        return save(JSON.stringify(readPrefs()));
      }
      const p = parsePanelPrefs(raw);
      saved.current = JSON.stringify(p);
      applyPrefs(p);
    });
    return () => {
      alive = false;
    };
  }, [root]);
  const save = (value: string) => {
    saved.current = value;
    prefSet(prefKey(root), JSON.parse(value)).catch((err) => guiLog(`git.panel: falha ao gravar a pref de ${root}: ${errorText(err)}`));
  };
  useEffect(() => {
    if (saved.current === null || saved.current === text) return;
    save(text);
  }, [text, root]); // eslint-disable-line react-hooks/exhaustive-deps
  return [prefs, (c) => applyPrefs({ ...prefs, ...c })];
}

function readPrefs(): PanelPrefs {
  const u = getState().ui;
  return { ...DEFAULT_PREFS, ...u.gitSections, changesView: u.gitChangesView === "tree" ? "tree" : "list", showBuilds: u.gitShowBuilds };
}

function applyPrefs(p: PanelPrefs): void {
  setSlice("ui", { gitSections: { staged: p.staged, changes: p.changes, graph: p.graph, worktrees: p.worktrees }, gitChangesView: p.changesView, gitShowBuilds: p.showBuilds });
}

export function GitPanel() {
  const project = useAppState((s) => s.project.current);
  const root = project?.path ?? "";
  useEffect(() => (root && project?.hasGit ? ops.holdGitProject(root) : undefined), [root, project?.hasGit]);
  if (!project) return null;
  if (!project.hasGit)
    return (
      <>
        <PanelHeader panel="sidebar" title={m("git.panel.title")} />
        <div className="nv-panel-body">
          <NoGitNotice path={root} />
        </div>
      </>
    );
  return <GitPanelBody root={root} />;
}

/** The project home's notice for a folder without git, with its "git init". */
function NoGitNotice({ path }: { path: string }) {
  const running = useAppState((s) => s.project.gitInitRunning);
  return (
    <Callout
      tone="warning"
      title={m("home.noGit.title")}
      actions={
        <Button reason={running ? m("home.noGit.running") : null} onClick={() => void gitInit(path)}>
          {m("home.noGit.button")}
        </Button>
      }
    >
      {m("home.noGit.text", { path })}
    </Callout>
  );
}

function GitPanelBody({ root }: { root: string }) {
  const { status, branches, busy } = useGitState();
  const operation = useAppState((s) => s.git.operation) as GitOperation | null;
  // A first read git refused (a project whose git works in another folder, a broken
  // repository) leaves nothing to wait for: the result line says why, and the body neither
  // keeps "Consultando" nor reads the missing history as an empty one.
  const readError = useAppState((s) => (s.git.status === null && !s.git.loading ? (s.git.error as string | null) : null));
  const [prefs, setPrefs] = usePanelPrefs(root);
  const [refreshing, setRefreshing] = useState(false);
  const [refreshError, setRefreshError] = useState<InlineFailure | null>(null);
  const conflicts = activeConflicts(status, branches);

  const refresh = async () => {
    if (refreshing) return;
    setRefreshing(true);
    setRefreshError(null);
    try {
      await ops.gitRefreshQuiet(root);
    } catch (err) {
      setRefreshError({ raw: errorText(err), retry: () => void refresh() });
    } finally {
      setRefreshing(false);
    }
  };
  const rows = status ? changeRows(status) : [];
  const noChanges = rows.length === 0;
  const discardable = discardablePaths(status);
  const nothingToDiscard = discardable.tracked.length + discardable.untracked.length === 0;
  const header = (
    <>
      <IconButton
        icon="refresh"
        label={m("git.panel.refresh")}
        className={cx(refreshing && "animate-spin")}
        title={refreshing ? m("git.panel.refreshing") : m("git.panel.refresh")}
        reason={refreshing ? m("git.panel.refreshing") : null}
        onClick={() => void refresh()}
      />
      <PopupMenu
        label={m("git.panel.more")}
        menuLabel={m("git.panel.more")}
        button={<Icon name="chevronDown" size={12} />}
        entries={() => [
          { label: m("git.panel.stageAll"), reason: busy ? m("git.reason.busy") : noChanges ? m("git.reason.nothingToStage") : null, onSelect: () => void ops.stageAll(root) },
          { label: m("git.panel.discardAll"), reason: busy ? m("git.reason.busy") : nothingToDiscard ? m("git.reason.nothingToDiscard") : null, onSelect: () => confirmDiscardAll(root) },
        ]}
      />
    </>
  );
  return (
    <div className="nv-git-panel">
      <PanelHeader panel="sidebar" title={m("git.panel.title")} extra={header} />
      {operation && <div className="nv-git-progress" role="progressbar" aria-label={m("git.op.progress", { op: opLabel(operation.kind) })} />}
      <div className="nv-panel-body nv-git-body">
        {refreshError && <InlineError failure={refreshError} onClose={() => setRefreshError(null)} />}
        <BranchBar root={root} />
        {conflicts.length > 0 && (
          <div className="nv-git-conflicts" role="alert">
            <Icon name="warning" size={14} />
            <span className="grow">{messageTextPlural("git.conflict", conflicts.length)}</span>
            <button
              type="button"
              className="nv-btn nv-btn-secondary nv-btn-sm"
              title={m("git.conflict.resolveTip", { path: conflicts[0] })}
              onClick={() => {
                openFile(`${root.replace(/\/+$/, "")}/${conflicts[0]}`, FIRST_LINE);
                selectSidebarTab("files");
              }}
            >
              {m("git.conflict.resolve")}
            </button>
          </div>
        )}
        <CommitBox root={root} />
        {status ? (
          <ChangeLists root={root} prefs={prefs} setPrefs={setPrefs} />
        ) : (
          !readError && <div className="text-12 text-3 nv-git-empty">{m("git.panel.loading")}</div>
        )}
        {!readError && (
          <Section title={m("git.history.title")} open={prefs.graph} onToggle={() => setPrefs({ graph: !prefs.graph })}>
            <History root={root} showBuilds={prefs.showBuilds} onShowBuilds={(v) => setPrefs({ showBuilds: v })} />
          </Section>
        )}
        <Slot name="git.worktrees" fallback={null} />
      </div>
      <OperationLine />
      <Toasts />
      <ConfirmHost />
    </div>
  );
}

function Section({ title, count, open, onToggle, actions, children }: { title: string; count?: number; open: boolean; onToggle: () => void; actions?: ReactNode; children: ReactNode }) {
  return (
    <section className="nv-git-section" aria-label={title}>
      <div className="nv-git-section-head">
        <button type="button" className="nv-git-section-toggle" aria-label={title} aria-expanded={open} onClick={onToggle}>
          <Icon name={open ? "chevronDown" : "chevronLeft"} size={12} />
          <span className="nv-smallcaps">{title}</span>
        </button>
        {count !== undefined && <CountBadge count={count} label={m("git.lists.count", { n: count })} />}
        <span className="grow" />
        {actions}
      </div>
      {open && children}
    </section>
  );
}

function confirmDiscardAll(root: string) {
  const s = getState().git.status as GitStatus | null;
  if (!s) return;
  const paths = discardablePaths(s);
  const tracked = paths.tracked.length;
  const untracked = paths.untracked.length;
  askConfirm({
    title: m("git.dialog.discardAll.title"),
    text: m("git.dialog.discardAll.text", {
      tracked: messageTextPlural("git.dialog.discardAll.tracked", tracked),
      untracked: messageTextPlural("git.dialog.discardAll.untracked", untracked),
    }),
    confirm: m("git.dialog.discardAll.confirm"),
    danger: true,
    onConfirm: () => void ops.discardAll(root),
  });
}

function confirmDiscard(root: string, row: ChangeRow) {
  const untracked = row.mode === "untracked";
  askConfirm({
    title: m("git.dialog.discard.title"),
    text: m(untracked ? "git.dialog.discard.untracked" : "git.dialog.discard.tracked", { path: row.path }),
    confirm: m("git.dialog.discard.confirm"),
    danger: true,
    onConfirm: () => void ops.discard(root, row.path, untracked),
  });
}

function ChangeLists({ root, prefs, setPrefs }: { root: string; prefs: PanelPrefs; setPrefs: (c: Partial<PanelPrefs>) => void }) {
  const { status, busy } = useGitState();
  if (!status) return null;
  const staged = stagedRows(status);
  const changes = changeRows(status);
  const discardable = discardablePaths(status);
  const wait = busy ? m("git.reason.busy") : null;
  const tree = prefs.changesView === "tree";
  return (
    <>
      {staged.length > 0 && (
        <Section
          title={m("git.lists.staged")}
          count={staged.length}
          open={prefs.staged}
          onToggle={() => setPrefs({ staged: !prefs.staged })}
          actions={<IconButton icon="close" label={m("git.lists.unstageAll")} reason={wait} onClick={() => void ops.unstage(root, staged.map((r) => r.path))} />}
        >
          <Rows root={root} rows={staged} tree={tree} />
        </Section>
      )}
      <Section
        title={m("git.lists.changes")}
        count={changes.length}
        open={prefs.changes}
        onToggle={() => setPrefs({ changes: !prefs.changes })}
        actions={
          <>
            <IconButton icon={tree ? "files" : "folder"} label={tree ? m("git.lists.asList") : m("git.lists.asTree")} onClick={() => setPrefs({ changesView: tree ? "list" : "tree" })} />
            <IconButton
              icon="hide"
              label={m("git.lists.discardAll")}
              reason={wait ?? (discardable.tracked.length + discardable.untracked.length === 0 ? m("git.reason.nothingToDiscard") : null)}
              onClick={() => confirmDiscardAll(root)}
            />
            <IconButton icon="check" label={m("git.lists.stageAll")} reason={wait ?? (changes.length === 0 ? m("git.reason.nothingToStage") : null)} onClick={() => void ops.stageAll(root)} />
          </>
        }
      >
        {changes.length === 0 ? <div className="text-12 text-3 nv-git-empty">{m("git.lists.empty")}</div> : <Rows root={root} rows={changes} tree={tree} />}
      </Section>
    </>
  );
}

function Rows({ root, rows, tree }: { root: string; rows: ChangeRow[]; tree: boolean }) {
  if (!tree) return <ul className="nv-git-rows">{rows.map((r) => <Row key={`${r.mode}:${r.path}`} root={root} row={r} depth={0} showFolder />)}</ul>;
  return (
    <ul className="nv-git-rows">
      {treeRows(rows).map((t) =>
        t.kind === "folder" ? (
          <li key={t.key} className="nv-git-folder text-12 text-2" style={{ paddingLeft: 8 + t.depth * 12 }}>
            <Icon name="folder" size={12} />
            <span data-free-text="">{t.name}</span>
          </li>
        ) : (
          <Row key={t.key} root={root} row={t.row!} depth={t.depth} showFolder={false} />
        ),
      )}
    </ul>
  );
}

function Row({ root, row, depth, showFolder }: { root: string; row: ChangeRow; depth: number; showFolder: boolean }) {
  const busy = useAppState((s) => s.git.operation !== null);
  const selected = useAppState((s) => s.git.selected) as { path: string; mode: string } | null;
  const status = useAppState((s) => s.git.status) as GitStatus | null;
  const wait = busy ? m("git.reason.busy") : null;
  const slash = row.path.lastIndexOf("/");
  const name = slash >= 0 ? row.path.slice(slash + 1) : row.path;
  const folder = slash >= 0 ? row.path.slice(0, slash) : "";
  const badge = BADGE[row.kind] ?? BADGE.modificado;
  const show = () => {
    setSlice("git", { selected: { path: row.path, mode: row.mode } });
    openDiff(row.path, row.mode);
  };
  const isSelected = selected?.path === row.path && selected.mode === row.mode;
  return (
    <li className={cx("nv-git-row", isSelected && "is-selected")} style={{ paddingLeft: 8 + depth * 12 }}>
      <span className="nv-git-row-body">
        <button type="button" className="nv-git-row-main" aria-label={m("git.row.show", { path: row.path })} onClick={show}>
          <Icon name="files" size={12} />
          <span className="truncate" data-free-text="">
            {name}
          </span>
          {showFolder && folder && (
            <span className="nv-git-row-folder text-12 text-3 truncate" data-free-text="">
              {middleCut(folder)}
            </span>
          )}
        </button>
        <span className="nv-git-row-actions">
          <IconButton icon="search" label={m("git.row.diffOf", { path: row.path })} title={m("git.row.diff")} onClick={show} />
          {row.mode !== "staged" && (
            <>
              <IconButton icon="hide" label={m("git.row.discardOf", { path: row.path })} title={m("git.row.discard")} reason={discardReason(row.path, status, busy)} onClick={() => confirmDiscard(root, row)} />
              <IconButton icon="check" label={m("git.row.stageOf", { path: row.path })} title={m("git.row.stage")} reason={wait} onClick={() => void ops.stage(root, [row.path])} />
            </>
          )}
          {row.mode === "staged" && (
            <IconButton icon="close" label={m("git.row.unstageOf", { path: row.path })} title={m("git.row.unstage")} reason={wait} onClick={() => void ops.unstage(root, [row.path])} />
          )}
        </span>
      </span>
      <Badge tone={badge.tone} title={m(badge.tip)}>
        {badge.letter}
      </Badge>
    </li>
  );
}

/** While an operation runs: its step and elapsed time; afterwards its result. */
function OperationLine() {
  const op = useAppState((s) => s.git.operation) as GitOperation | null;
  const result = useAppState((s) => s.git.result) as GitResult | null;
  const branches = useAppState((s) => s.git.branches) as { upstream?: string | null } | null;
  const [now, setNow] = useState(Date.now());
  const [details, setDetails] = useState(false);
  useEffect(() => {
    if (!op) return;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [op]);
  useEffect(() => setDetails(false), [result]);
  useEffect(() => ops.showResultLine(), []);
  if (op) {
    const elapsed = now - op.startedAt;
    return (
      <div className="nv-git-opline" role="status">
        <Icon name="refresh" size={12} className="animate-spin" />
        <span className="grow truncate">
          {m("git.op.line", { op: opLabel(op.kind), step: stepLabel(op, branches?.upstream ?? null), n: op.step, total: op.total })}
        </span>
        {elapsed >= 2000 && <span className="text-3">{m("git.op.elapsed", { s: Math.floor(elapsed / 1000) })}</span>}
      </div>
    );
  }
  if (!result) return null;
  // A failure leads with what happened and what to do; git's own text is the details.
  const line = result.status === "error" ? failureLead(result.message, branches as BranchesInfo | null) : firstLine(result.message);
  const text =
    result.status === "error"
      ? result.kind
        ? m("git.op.failed", { op: opLabel(result.kind), message: line })
        : m("git.error.git", { message: line })
      : result.message;
  return (
    <div className={cx("nv-git-opline", `is-${result.status}`)} role={result.status === "ok" ? "status" : "alert"} aria-live={result.status === "ok" ? "polite" : undefined}>
      <Icon name={result.status === "ok" ? "check" : "warning"} size={12} />
      <span className="grow" data-free-text="">
        {text}
      </span>
      {result.status === "error" && (
        <button type="button" className="nv-link" aria-expanded={details} onClick={() => setDetails(!details)}>
          {details ? m("git.error.hideDetails") : m("git.error.details")}
        </button>
      )}
      <IconButton icon="close" label={m("git.result.close")} onClick={ops.dismissResult} />
      {details && (
        <pre className="nv-git-details" data-free-text="">
          {result.message}
        </pre>
      )}
    </div>
  );
}

function Toasts() {
  const toast = useAppState((s) => s.git.toast) as { id: number; message: string } | null;
  return (
    <div className="nv-git-toasts" role="region" aria-label={m("git.panel.toasts")}>
      {toast && (
        <div className="nv-git-toast" role="status" key={toast.id}>
          <Icon name="check" size={12} />
          <span data-free-text="">{toast.message}</span>
        </div>
      )}
    </div>
  );
}
