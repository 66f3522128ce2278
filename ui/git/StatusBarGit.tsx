// The status bar's git toolbar: the current branch (to the selector), a switch list, the
// ahead/behind counts, a merge list and publish or sync, all through the result line.
import { useState, useSyncExternalStore } from "react";
import { messageText as m, messageTextPlural } from "../frame/i18n";
import { setSlice, useAppState } from "../frame/store";
import { selectSidebarTab } from "../frame/navigation";
import { useLayout } from "../frame/layoutContext";
import { Icon } from "../frame/icons";
import { cx, IconButton } from "../frame/controls";
import { activeConflicts, currentLabel, opLabel, type OperationKind } from "../core/git/model";
import * as ops from "../core/git/ops";
import { NewBranchField } from "./BranchBar";
import { useGitState } from "../core/git/sync";
import { FailureNote, PopupMenu } from "../core/git/widgets";

export function StatusBarGit({ detailed }: { detailed?: boolean }) {
  const root = useAppState((s) => s.project.current?.path ?? "");
  const { status, branches, log, busy } = useGitState();
  const layout = useLayout();
  const [running, setRunning] = useState<"publish" | "sync" | null>(null);
  const [creating, setCreating] = useState(false);
  // The result line is in the git panel, which may not be showing: a failure started here
  // is told here while the panel is hidden, and only there once it shows.
  const [failure, setFailure] = useState<{ kind: OperationKind; raw: string } | null>(null);
  const panelShown = useSyncExternalStore(ops.watchResultLine, ops.resultLineShown);
  const report = (kind: OperationKind, a: ops.InlineAnswer) => setFailure(a.ok ? null : { kind, raw: a.error });
  const runHere = (kind: OperationKind, run: () => Promise<ops.InlineAnswer>) => {
    setFailure(null);
    void run().then((a) => report(kind, a));
  };
  const label = !branches ? "—" : branches.detached ? m("git.branch.detached") : branches.current ?? "—";
  const listReason = busy ? m("git.reason.busy") : !branches ? "—" : null;
  const others = branches ? branches.branches.filter((n) => n !== branches.current) : [];
  const goSelector = () => {
    selectSidebarTab("git");
    layout.show("sidebar");
    setSlice("ui", (u) => ({ branchSelectorFocus: u.branchSelectorFocus + 1 }));
  };
  const runOwn = async (kind: "publish" | "sync") => {
    if (running) return;
    setRunning(kind);
    setFailure(null);
    try {
      report(kind, await (kind === "publish" ? ops.publish(root, "banner") : ops.sync(root, "banner")));
    } finally {
      setRunning(null);
    }
  };
  // The git panel's rules: nothing to sync during a conflict or with a detached HEAD.
  const conflicts = activeConflicts(status, branches).length;
  const blocked = conflicts > 0 ? m("git.reason.conflicts") : branches?.detached ? m("git.reason.detachedSync") : null;
  let publishReason: string | null = null;
  if (branches && !branches.upstream) {
    if (running === "publish") publishReason = m("git.sync.running.publish");
    else if (blocked) publishReason = blocked;
    else if (busy) publishReason = m("git.reason.busy");
    else if ((branches.remotes ?? []).length === 0) publishReason = m("git.reason.noRemote");
    else if (!branches.publishRemote) publishReason = m("git.reason.noPublishRemote");
    else if (log.length === 0) publishReason = m("git.reason.noCommits");
  }
  const syncReason = running === "sync" ? m("git.statusbar.syncing") : !branches ? "—" : (blocked ?? (busy ? m("git.reason.busy") : null));
  const cur = currentLabel(branches, log);
  return (
    <div className="nv-git-statusbar" role="toolbar" aria-label={m("git.statusbar.label")}>
      <button
        type="button"
        className="nv-status-item nv-git-sb-branch"
        aria-label={m("git.statusbar.branch", { current: m("git.statusbar.current", { branch: label }) })}
        onClick={goSelector}
      >
        <Icon name="git" size={12} />
        <span className="truncate" data-free-text="">
          {label}
        </span>
      </button>
      <PopupMenu
        className="nv-git-sb-menu"
        above
        label={m("git.statusbar.switch", { branch: cur })}
        menuLabel={m("git.statusbar.locals")}
        reason={listReason}
        button={<Icon name="chevronDown" size={12} />}
        entries={() => [
          { label: m("git.statusbar.newBranch"), onSelect: () => setCreating(true) },
          ...(others.length === 0 ? [{ label: m("git.statusbar.noOthers"), reason: m("git.statusbar.noOthers"), onSelect: () => {} }] : []),
          ...branches!.branches.map((n) => ({
            label: n,
            free: true,
            reason: n === branches!.current ? m("git.branch.current") : null,
            onSelect: () => runHere("checkout", () => ops.checkout(root, n, false, "banner")),
          })),
        ]}
      />
      {failure && !panelShown && (
        <FailureNote
          className="nv-git-sb-notice nv-popup nv-popup-above"
          raw={failure.raw}
          wrap={(lead) => m("git.op.failed", { op: opLabel(failure.kind), message: lead })}
        >
          <IconButton icon="close" label={m("git.result.close")} onClick={() => setFailure(null)} />
        </FailureNote>
      )}
      {creating && (
        <div className="nv-git-sb-new nv-popup nv-popup-above">
          <NewBranchField root={root} onClose={() => setCreating(false)} />
        </div>
      )}
      {detailed && branches?.upstream && branches.ahead !== null && branches.behind !== null && (
        <span
          className="nv-status-item font-mono"
          aria-label={messageTextPlural("git.statusbar.counts", branches.ahead, { behind: branches.behind, upstream: branches.upstream })}
          title={messageTextPlural("git.statusbar.counts", branches.ahead, { behind: branches.behind, upstream: branches.upstream })}
        >
          ↑{branches.ahead} ↓{branches.behind}
        </span>
      )}
      <PopupMenu
        className="nv-git-sb-menu"
        above
        label={m("git.statusbar.merge")}
        menuLabel={m("git.statusbar.mergeList")}
        reason={listReason}
        button={<Icon name="git" size={12} />}
        entries={() => others.map((n) => ({ label: n, free: true, onSelect: () => runHere("merge", () => ops.merge(root, n, "banner")) }))}
      />
      {branches && !branches.upstream ? (
        <button
          type="button"
          className={cx("nv-status-item nv-git-sb-action")}
          aria-disabled={publishReason ? true : undefined}
          title={publishReason ?? m("git.sync.tip.publish")}
          onClick={() => !publishReason && void runOwn("publish")}
        >
          {m("git.sync.publish")}
        </button>
      ) : (
        <button
          type="button"
          className="nv-status-item nv-git-sb-action"
          aria-label={m("git.statusbar.sync")}
          aria-disabled={syncReason ? true : undefined}
          title={syncReason ?? m("git.statusbar.sync")}
          onClick={() => !syncReason && void runOwn("sync")}
        >
          <Icon name="refresh" size={12} className={cx(running === "sync" && "animate-spin")} />
        </button>
      )}
    </div>
  );
}
