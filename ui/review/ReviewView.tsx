// The mode "Revisar": what changed in the project, the unsaved changes and the files each
// phase of the newest run committed, with each file's diff, saving a version, publishing,
// undoing and switching the line of work.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { errorText } from "../frame/api";
import { messageText as m, messageTextPlural } from "../frame/i18n";
import { Button, Dialog, EmptyState, SplitButton, cx } from "../frame/controls";
import { openMode } from "../frame/navigation";
import { useAppState } from "../frame/store";
import { registerCoreConsumer } from "../core/bridge";
import { mainProjectOf, useHistory } from "../core/history";
import { SyncButton, useInlineActions } from "../core/git/sync";
import { FailureNote, InlineError } from "../core/git/widgets";
import { discardReason } from "../core/git/model";
import * as gitOps from "../core/git/ops";
import { DiffView } from "../core/git";
import {
  REVIEW_LOG_DEPTH, branchesOf, explainFile, gitBusy, knownCommitFiles, loadCommitFiles, saveVersion, somethingToUndo, suggestCommitMessage, suggestReason,
} from "./actions";
import {
  branchStatusLine, chosenPaths, diffCounts, hasChanges, itemKey, middleEllipsis, normalChoice, phaseCommits, publishStep, reviewGroups, saveReason, statusWord,
  unsavedItems, type CommitLike, type DiffContent, type GitStatusLike, type ReviewGroup, type ReviewItem,
} from "./logic";
import "./review.css";

/** Start of the project's newest recorded run, in seconds, or null without one. */
export function newestRunStart(runs: readonly unknown[]): number | null {
  let best: number | null = null;
  for (const r of runs) {
    const t = Number((r as { startedAt?: unknown })?.startedAt);
    if (Number.isFinite(t) && (best === null || t > best)) best = t;
  }
  return best;
}

/** Keeps the git picture of the project current; answers whether it was read once. */
function useGitPicture(root: string, hasGit: boolean): boolean {
  const [readFor, setReadFor] = useState<string | null>(null);
  useEffect(() => {
    if (!root || !hasGit) return;
    // The panel's own hold keeps the picture current on tree changes; the phase groups
    // need a deeper history than a page, read once here and kept by every later read.
    const release = gitOps.holdGitProject(root);
    void gitOps.gitRefresh(root, REVIEW_LOG_DEPTH).then(() => setReadFor(root));
    const stopCore = registerCoreConsumer("project", (ev) => {
      if (ev.type !== "run.finished" && ev.type !== "session.result") return;
      if (typeof ev.project === "string" && mainProjectOf(ev.project) !== root) return;
      void gitOps.gitRefresh(root, REVIEW_LOG_DEPTH);
    });
    return () => {
      release();
      stopCore();
    };
  }, [root, hasGit]);
  return readFor === root;
}

function useCommitFilesTick(root: string, hashes: string[]): number {
  const [tick, setTick] = useState(0);
  const joined = hashes.join(",");
  useEffect(() => {
    let alive = true;
    for (const h of hashes) {
      if (knownCommitFiles(root, h) !== undefined) continue;
      void loadCommitFiles(root, h).then(() => alive && setTick((n) => n + 1));
    }
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [root, joined]);
  return tick;
}

export function ReviewView() {
  const project = useAppState((s) => s.project.current);
  const root = project?.path ?? "";
  const status = useAppState((s) => s.git.status) as GitStatusLike | null;
  const log = useAppState((s) => s.git.log) as CommitLike[];
  const { history } = useHistory(root || null);
  const runStart = useMemo(() => newestRunStart(history?.runs ?? []), [history]);
  const hasGit = !!project?.hasGit;
  const read = useGitPicture(root, hasGit);
  const hashes = useMemo(() => phaseCommits(Array.isArray(log) ? log : [], runStart).map((c) => c.hash), [log, runStart]);
  const tick = useCommitFilesTick(root, hashes);
  const groups = useMemo(
    () => reviewGroups(status, Array.isArray(log) ? log : [], runStart, (h) => knownCommitFiles(root, h)),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [status, log, runStart, root, tick],
  );

  const [selected, setSelected] = useState<string | null>(null);
  const [counts, setCounts] = useState<Record<string, { added: number; removed: number } | null>>({});
  useEffect(() => {
    setSelected(null);
    setCounts({});
  }, [root]);
  const items = groups.flatMap((g) => g.items);
  const current = items.find((i) => itemKey(i) === selected) ?? null;
  useEffect(() => {
    if (selected !== null && !current) setSelected(null);
  }, [selected, current]);
  const onDiff = useCallback((key: string, d: DiffContent) => setCounts((c) => ({ ...c, [key]: diffCounts(d) })), []);

  if (!project || !hasGit || (status === null && read) || (status !== null && !hasChanges(groups))) {
    return (
      <div className="nv-review-empty">
        <EmptyState icon="review" title={m("review.empty.title")} text={m("review.empty.text")}>
          <Button variant="primary" onClick={() => openMode("construir")}>{m("review.empty.action")}</Button>
        </EmptyState>
      </div>
    );
  }
  if (status === null) {
    return <div className="nv-review-empty"><EmptyState icon="review" text={m("review.loading")} /></div>;
  }
  const editable = current ? groups.find((g) => g.items.includes(current))?.editable ?? false : false;
  return (
    <div className="nv-review" data-testid="review-view">
      <aside className="nv-review-side">
        <SaveBox root={root} status={status} />
        <h2 className="nv-smallcaps nv-review-listtitle">{m("review.list")}</h2>
        {groups.map((g) => (
          <GroupList key={g.key} group={g} selected={selected} counts={counts} onSelect={setSelected} />
        ))}
      </aside>
      <section className="nv-review-main">
        {current ? (
          <>
            <FileActions root={root} item={current} editable={editable} />
            <div className="nv-review-diff">
              <DiffView
                key={itemKey(current)}
                root={root}
                path={current.path}
                mode={current.mode}
                {...(current.mode === "commit" ? { hash: current.hash, oldPath: current.oldPath } : {})}
                readOnly={!editable}
                onDiff={(d) => onDiff(itemKey(current), d)}
              />
            </div>
          </>
        ) : (
          <p className="nv-review-diffnote text-3">{m("review.pick")}</p>
        )}
      </section>
    </div>
  );
}

// Characters of a file name a row has room for before it is shortened in its middle.
const NAME_ROOM = 36;

function GroupList({ group, selected, counts, onSelect }: {
  group: ReviewGroup;
  selected: string | null;
  counts: Record<string, { added: number; removed: number } | null>;
  onSelect: (key: string) => void;
}) {
  const title = group.phase === null ? m("review.group.unsaved") : m("review.group.phase", { phase: group.phase });
  return (
    <section className="nv-review-group" aria-label={title} data-group={group.key}>
      <header className="nv-review-grouphead">
        <h3 className="nv-review-grouptitle">{title}</h3>
        <span className="text-12 text-3">{messageTextPlural("review.group.files", group.items.length)}</span>
        {!group.editable && <span className="text-12 text-3">{m("review.group.readOnly")}</span>}
      </header>
      {group.pending && <p className="text-12 text-3">{m("review.group.pending")}</p>}
      {!group.pending && group.items.length === 0 && <p className="text-12 text-3">{m("review.group.nothing")}</p>}
      <ul className="nv-review-rows">
        {group.items.map((it) => {
          const key = itemKey(it);
          const word = statusWord(it.kind);
          const c = counts[key];
          const slash = it.path.lastIndexOf("/");
          return (
            <li key={key}>
              <button
                type="button"
                className={cx("nv-review-row", selected === key && "is-selected")}
                aria-label={m("review.row.label", { path: it.path, status: word })}
                aria-pressed={selected === key}
                onClick={() => onSelect(key)}
              >
                <span className={cx("nv-review-word", `is-${it.kind}`)}>{word}</span>
                <span className="nv-review-name" title={it.path} data-free-text="">{middleEllipsis(it.path.slice(slash + 1), NAME_ROOM)}</span>
                {slash > 0 && <span className="nv-review-folder text-3" data-free-text="">{it.path.slice(0, slash)}</span>}
                {c && (
                  <span className="nv-review-counts font-mono" data-free-text="">
                    <span className="nv-review-ok">+{c.added}</span> <span className="nv-review-err">−{c.removed}</span>
                  </span>
                )}
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function ConfirmDiscard({ path, onConfirm, onClose }: { path: string | null; onConfirm: () => void; onClose: () => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  return (
    <Dialog
      title={m("review.discard.title")}
      onClose={onClose}
      initialFocus={cancel}
      footer={
        <>
          <Button buttonRef={cancel} onClick={onClose}>{m("review.discard.cancel")}</Button>
          <Button variant="danger-outline" onClick={onConfirm}>{m("review.discard.confirm")}</Button>
        </>
      }
    >
      <p>{path === null ? m("review.discard.all") : m("review.discard.one", { path })}</p>
    </Dialog>
  );
}

function FileActions({ root, item, editable }: { root: string; item: ReviewItem; editable: boolean }) {
  const busy = useAppState(gitBusy);
  const status = useAppState((s) => s.git.status) as GitStatusLike | null;
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const removed = item.kind === "removido";
  const undoReason = busy ? m("review.busy") : item.mode === "staged" ? m("review.undo.staged") : discardReason(item.path, status, false);
  const undo = async () => {
    setAsking(false);
    setError(null);
    const answer = await gitOps.discard(root, item.path, item.mode === "untracked", "inline");
    if (!answer.ok) setError(answer.error);
  };
  return (
    <div className="nv-review-toolbar" role="toolbar" aria-label={m("review.fileActions")}>
      <span className="nv-review-toolpath font-mono" data-free-text="">{item.path}</span>
      <span className="grow" />
      <Button
        size="sm"
        reason={removed ? m("review.explain.removed") : null}
        title={m("review.explain.title", { path: item.path })}
        onClick={() => explainFile(`${root}/${item.path}`)}
      >
        {m("review.explain")}
      </Button>
      {editable && (
        <Button size="sm" reason={undoReason} title={m("review.undo.title", { path: item.path })} onClick={() => setAsking(true)}>
          {m("review.undo")}
        </Button>
      )}
      {error && <FailureNote className="text-12 nv-review-err" raw={error} />}
      {asking && <ConfirmDiscard path={item.path} onConfirm={() => void undo()} onClose={() => setAsking(false)} />}
    </div>
  );
}

function ChooseFiles({ unsaved, choice, onDone, onClose }: {
  unsaved: string[];
  choice: string[] | null;
  onDone: (c: string[] | null) => void;
  onClose: () => void;
}) {
  const [marked, setMarked] = useState<string[]>(chosenPaths(choice, unsaved));
  return (
    <Dialog
      title={m("review.choose.title")}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{m("review.choose.cancel")}</Button>
          <Button variant="primary" onClick={() => onDone(marked.length === unsaved.length ? null : marked)}>{m("review.choose.confirm")}</Button>
        </>
      }
    >
      <p>{m("review.choose.text")}</p>
      <ul className="nv-review-choose">
        {unsaved.map((p) => (
          <li key={p}>
            <label>
              <input
                type="checkbox"
                checked={marked.includes(p)}
                onChange={(e) => setMarked((cur) => (e.target.checked ? [...cur, p] : cur.filter((x) => x !== p)))}
              />
              <span className="font-mono" data-free-text="">{p}</span>
            </label>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}

function BranchDialog({ root, onClose }: { root: string; onClose: () => void }) {
  const branches = useAppState((s) => s.git.branches) as ReturnType<typeof branchesOf>;
  const [error, setError] = useState<string | null>(null);
  const others = (branches?.branches ?? []).filter((b) => b !== branches?.current);
  const go = async (name: string) => {
    setError(null);
    const answer = await gitOps.checkout(root, name);
    if (answer.ok) onClose();
    else setError(answer.error);
  };
  return (
    <Dialog title={m("review.branch.title")} onClose={onClose} footer={<Button onClick={onClose}>{m("review.branch.close")}</Button>}>
      <p>{branches?.detached || !branches?.current ? m("review.branch.detached") : m("review.branch.current", { name: branches.current })}</p>
      {others.length === 0 ? (
        <p className="text-3">{m("review.branch.none")}</p>
      ) : (
        <div className="nv-review-branches">
          {others.map((b) => (
            <Button key={b} size="sm" onClick={() => void go(b)}>{m("review.branch.switch", { name: b })}</Button>
          ))}
        </div>
      )}
      {error && <FailureNote className="nv-review-err" raw={error} />}
    </Dialog>
  );
}

function SaveBox({ root, status }: { root: string; status: GitStatusLike }) {
  const busy = useAppState(gitBusy);
  const branches = useAppState((s) => s.git.branches) as ReturnType<typeof branchesOf>;
  const suggestBlock = useAppState((s) => suggestReason("unsaved", s));
  const [message, setMessage] = useState("");
  const [choice, setChoice] = useState<string[] | null>(null);
  const [saving, setSaving] = useState(false);
  const [suggesting, setSuggesting] = useState(false);
  // A git failure keeps git's text (`raw`) for its details; `wrap` frames its lead.
  const [note, setNote] = useState<{ tone: "ok" | "error"; text: string; raw?: string; wrap?: (lead: string) => string } | null>(null);
  const [dialog, setDialog] = useState<"choose" | "branch" | "discardAll" | null>(null);
  // The git panel's own sync button, with its error box and retry.
  const syncActions = useInlineActions(root);
  const unsaved = useMemo(() => unsavedItems(status).map((i) => i.path), [status]);
  useEffect(() => {
    setMessage("");
    setChoice(null);
    setNote(null);
  }, [root]);
  const kept = normalChoice(choice, unsaved);
  useEffect(() => {
    if (kept === null && choice !== null) setChoice(null);
  }, [kept, choice]);
  const chosen = chosenPaths(kept, unsaved);
  const reason = saveReason({
    busy: busy || saving,
    branches,
    conflicts: status.conflicts?.length ?? 0,
    unsaved: unsaved.length,
    chosen: chosen.length,
    message,
  });
  const publishing = publishStep(busy || saving, branches);
  const statusLine = branchStatusLine(branches);

  const save = async () => {
    if (reason) return;
    setSaving(true);
    setNote(null);
    try {
      await saveVersion(root, kept, message);
      setMessage("");
      setChoice(null);
      setNote({ tone: "ok", text: m("review.save.done") });
    } catch (e) {
      const raw = errorText(e);
      setNote({ tone: "error", text: m("review.save.failed", { message: raw }), raw, wrap: (lead) => m("review.save.failed", { message: lead }) });
    } finally {
      setSaving(false);
    }
  };
  const suggest = async () => {
    setSuggesting(true);
    setNote(null);
    const r = await suggestCommitMessage(root, "unsaved");
    if (r.ok) setMessage(r.message);
    else setNote({ tone: "error", text: r.reason });
    setSuggesting(false);
  };
  const doPublish = async () => {
    if ("reason" in publishing) return;
    setNote(null);
    const answer = publishing.run === "publish" ? await gitOps.publish(root) : await gitOps.push(root);
    setNote(answer.ok ? { tone: "ok", text: m("review.publish.done") } : { tone: "error", text: answer.error, raw: answer.error });
  };
  const discardAll = async () => {
    setDialog(null);
    setNote(null);
    const answer = await gitOps.discardAll(root, "inline");
    if (answer && !answer.ok) setNote({ tone: "error", text: answer.error, raw: answer.error });
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void save();
    }
  };
  const busyReason = busy || saving ? m("review.busy") : null;
  return (
    <section className="nv-review-save" aria-label={m("review.save.box")}>
      <div className="nv-review-savehead">
        <span className="nv-smallcaps">{m("review.save.box")}</span>
        {branches?.current && <span className="nv-review-branch font-mono" data-free-text="">{branches.current}</span>}
        {statusLine && <span className="text-12 text-3">{statusLine}</span>}
        <span className="grow" />
        <SyncButton root={root} actions={syncActions} />
      </div>
      {syncActions.failure && <InlineError failure={syncActions.failure} onClose={syncActions.clearFailure} />}
      <textarea
        className="nv-review-message"
        placeholder={m("review.save.placeholder")}
        aria-label={m("review.save.placeholder")}
        value={message}
        onChange={(e) => setMessage(e.target.value)}
        onKeyDown={onKeyDown}
        rows={3}
      />
      <div className="nv-review-savebar">
        <Button size="sm" reason={suggesting ? m("git.commit.suggesting") : suggestBlock} title={m("review.save.suggest.title")} onClick={() => void suggest()}>
          {m("review.save.suggest")}
        </Button>
        <span className="grow" />
        <SplitButton
          variant="primary"
          size="sm"
          label={m("review.save.action")}
          reason={reason}
          onClick={() => void save()}
          menuLabel={m("review.save.more")}
          items={[
            { label: m("review.save.choose"), reason: unsaved.length === 0 ? m("review.save.nothing") : null, onSelect: () => setDialog("choose") },
            { label: m("review.publish"), reason: "reason" in publishing ? publishing.reason : null, onSelect: () => void doPublish() },
            { label: m("review.branch"), reason: busyReason, onSelect: () => setDialog("branch") },
            {
              label: m("review.discardAll"),
              reason: busyReason ?? (somethingToUndo(status) ? null : m("review.discardAll.nothing")),
              onSelect: () => setDialog("discardAll"),
            },
          ]}
        />
      </div>
      <p className="text-12 text-3">
        {kept === null ? m("review.save.all") : m("review.save.some", { n: chosen.length, total: unsaved.length })}
        {kept !== null && (
          <>
            {" "}
            <button type="button" className="nv-linklike" onClick={() => setChoice(null)}>{m("review.save.useAll")}</button>
          </>
        )}
      </p>
      {note?.raw !== undefined ? (
        <FailureNote className="text-12 nv-review-err" raw={note.raw} wrap={note.wrap} />
      ) : (
        note && <p className={cx("text-12", note.tone === "error" ? "nv-review-err" : "nv-review-ok")} role="status" data-free-text="">{note.text}</p>
      )}
      {dialog === "choose" && (
        <ChooseFiles unsaved={unsaved} choice={kept} onClose={() => setDialog(null)} onDone={(c) => { setChoice(c); setDialog(null); }} />
      )}
      {dialog === "branch" && <BranchDialog root={root} onClose={() => setDialog(null)} />}
      {dialog === "discardAll" && <ConfirmDiscard path={null} onConfirm={() => void discardAll()} onClose={() => setDialog(null)} />}
    </section>
  );
}

