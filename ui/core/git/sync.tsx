// The git controls several views share: the state they read, the inline actions of one
// group of controls with its one error box, and the sync button whose action follows the
// branch's state (the git panel's bar and the review show it).
import { useState } from "react";
import { messageText as m } from "../../frame/i18n";
import { useAppState } from "../../frame/store";
import { cx } from "../../frame/controls";
import { Icon } from "../../frame/icons";
import { activeConflicts, classifyError, syncButton, type BranchesInfo, type CommitEntry, type GitStatus, type SyncAction } from "./model";
import * as ops from "./ops";
import { askConfirm, type InlineFailure } from "./widgets";

type Answer = ops.InlineAnswer;

export function useGitState() {
  const status = useAppState((s) => s.git.status) as GitStatus | null;
  const branches = useAppState((s) => s.git.branches) as BranchesInfo | null;
  const log = useAppState((s) => s.git.log) as CommitEntry[];
  const busy = useAppState((s) => s.git.operation !== null);
  return { status, branches, log, busy };
}

/** Toast of a successful inline action; a conflicted merge or rebase says nothing. */
function toastOf(a: Answer): void {
  if (a.ok && a.outcome && a.outcome.message) ops.gitToast(a.outcome.message);
}

type Act = (run: () => Promise<Answer>, opts?: { onOverwrite?: () => void; onRemoteAhead?: () => void; retry?: () => void }) => Promise<boolean>;
type AskPull = (then?: () => Promise<Answer>) => void;

/** The inline actions of one group of git controls: each failure lands in the group's one
 * error box with a retry, and a pull that local changes would overwrite asks first. */
export function useInlineActions(root: string) {
  const [failure, setFailure] = useState<InlineFailure | null>(null);
  // The sync button's own action; a confirmed pull shows as its "pull" too.
  const [running, setRunning] = useState<SyncAction | null>(null);

  const act: Act = async (run, opts = {}) => {
    setFailure(null);
    const a = await run();
    if (a.ok) {
      toastOf(a);
      return true;
    }
    const cls = classifyError(a.error);
    if (cls === "overwrite" && opts.onOverwrite) {
      opts.onOverwrite();
      return false;
    }
    setFailure({
      raw: a.error,
      retry: opts.retry ?? (() => void act(run, opts)),
      ...(cls === "remoteAhead" && opts.onRemoteAhead ? { extra: { label: m("git.error.pullRetry"), run: opts.onRemoteAhead } } : {}),
    });
    return false;
  };

  const guardedPull = async (then?: () => Promise<Answer>) => {
    setRunning("pull");
    const ok = await act(() => ops.pull(root, true));
    setRunning(null);
    if (ok && then) await act(then);
  };
  const askPull: AskPull = (then) =>
    askConfirm({ title: m("git.dialog.pull.title"), text: m("git.dialog.pull.text"), confirm: m("git.dialog.pull.confirm"), onConfirm: () => void guardedPull(then) });

  return { failure, clearFailure: () => setFailure(null), act, askPull, running, setRunning };
}

export type InlineActions = ReturnType<typeof useInlineActions>;

/** The button whose action follows the branch's state: push, pull, sync, publish or fetch. */
export function SyncButton({ root, actions }: { root: string; actions: InlineActions }) {
  const { status, branches, busy } = useGitState();
  const { act, askPull, running, setRunning } = actions;
  const conflicts = activeConflicts(status, branches).length;

  const pushThenAgain = async () => {
    setRunning("pull");
    const ok = await act(() => ops.pull(root), { onOverwrite: () => askPull(() => ops.push(root)) });
    setRunning(null);
    if (ok) await syncClick("push");
  };

  const syncClick = async (action: SyncAction) => {
    if (running) return;
    setRunning(action);
    try {
      if (action === "push") await act(() => ops.push(root), { onRemoteAhead: () => void pushThenAgain() });
      else if (action === "pull") await act(() => ops.pull(root), { onOverwrite: () => askPull() });
      else if (action === "sync")
        await act(() => ops.sync(root), { onOverwrite: () => askPull(() => ops.push(root)), onRemoteAhead: () => void pushThenAgain() });
      else if (action === "publish") await act(() => ops.publish(root));
      else await act(() => ops.fetchRemote(root));
    } finally {
      setRunning(null);
    }
  };

  const sync = syncButton(branches, running, busy && !running, conflicts);
  return (
    <button
      type="button"
      className={cx("nv-btn nv-btn-sm", sync.emphasis ? "nv-btn-primary" : "nv-btn-secondary", sync.action === "fetch" && !sync.reason && "text-success-fg")}
      aria-disabled={sync.reason ? true : undefined}
      title={sync.tooltip}
      onClick={() => !sync.reason && sync.action && void syncClick(sync.action)}
    >
      {sync.running && <Icon name="refresh" size={12} className="animate-spin" />}
      {sync.label}
    </button>
  );
}
