// "Histórico de commits": the loaded history as a timeline with type tags, phase chips,
// reference badges and pushed state; a commit lists its files, a file opens its diff.
import { useEffect, useRef, useState } from "react";
import { copyText, guiLog } from "../frame/api";
import { messageText as m } from "../frame/i18n";
import { getState, setSlice, useAppState } from "../frame/store";
import { Badge, IconButton, cx } from "../frame/controls";
import { Icon } from "../frame/icons";
import { openHome } from "../frame/navigation";
import { commitBadges, commitDot, commitMatches, commitView, relativeAge, type BoardCard, type CommitEntry, type CommitFile } from "../core/git/model";
import * as ops from "../core/git/ops";
import { useGitState } from "../core/git/sync";
import { FIRST_LINE, openCommitDiff, openFile } from "../core/editorTabs";
import { PopupMenu } from "../core/git/widgets";
import { CommitFileList } from "../core/git/CommitFileList";

function boardCards(): BoardCard[] {
  const board = getState().trello.board as { cards?: unknown } | null;
  return Array.isArray(board?.cards) ? (board!.cards as BoardCard[]) : [];
}

export function History({ root, showBuilds, onShowBuilds }: { root: string; showBuilds: boolean; onShowBuilds: (v: boolean) => void }) {
  const { branches, log } = useGitState();
  const exhausted = useAppState((s) => s.git.logExhausted);
  const loadingMore = useAppState((s) => s.git.logLoadingMore);
  useAppState((s) => s.trello.board);
  const [query, setQuery] = useState<string | null>(null);
  const sentinel = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const searching = query !== null && query.trim() !== "";
  const paging = !searching && !exhausted && log.length > 0;

  useEffect(() => {
    const el = sentinel.current;
    if (!el || !paging || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) void ops.gitLoadMore(root);
    });
    io.observe(el);
    return () => io.disconnect();
  }, [paging, root, log.length]);
  useEffect(() => {
    if (query !== null) search.current?.focus();
  }, [query !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  const shown = searching ? log.filter((c) => commitMatches(c, query!)) : log;
  const now = Date.now();
  return (
    <div className="nv-git-history">
      <div className="nv-git-history-tools">
        <label className="nv-git-switch text-12">
          <input type="checkbox" role="switch" aria-label={m("git.history.buildsLabel")} checked={showBuilds} onChange={(e) => onShowBuilds(e.target.checked)} />
          {m("git.history.builds")}
        </label>
        <IconButton icon="search" label={m("git.history.search")} pressed={query !== null} onClick={() => setQuery(query === null ? "" : null)} />
      </div>
      {query !== null && (
        <div className="nv-git-history-search">
          <input
            ref={search}
            className="nv-git-input"
            aria-label={m("git.history.searchField")}
            placeholder={m("git.history.searchPlaceholder")}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                e.stopPropagation();
                setQuery(null);
              }
            }}
          />
          <IconButton icon="close" label={m("git.history.clear")} reason={query === "" ? m("git.reason.searchEmpty") : null} onClick={() => setQuery("")} />
        </div>
      )}
      <ol className="nv-git-timeline" aria-label={m("git.history.list")}>
        {shown.map((c) => (
          <CommitRow key={c.hash} root={root} commit={c} now={now} showBuilds={showBuilds} upstream={branches?.upstream ?? null} />
        ))}
      </ol>
      {log.length === 0 && <div className="text-12 text-3 nv-git-empty">{m("git.history.empty")}</div>}
      {searching && shown.length === 0 && log.length > 0 && <div className="text-12 text-3 nv-git-empty">{m("git.history.noMatch")}</div>}
      {paging && (
        <div ref={sentinel} className="nv-git-sentinel text-12 text-3">
          {loadingMore ? m("git.history.loadingMore") : null}
        </div>
      )}
    </div>
  );
}

function CommitRow({ root, commit: c, now, showBuilds, upstream }: { root: string; commit: CommitEntry; now: number; showBuilds: boolean; upstream: string | null }) {
  const { branches } = useGitState();
  const selected = useAppState((s) => s.git.commitSelected) === c.hash;
  const view = commitView(c, boardCards());
  const dot = commitDot(c, upstream, now);
  const badges = commitBadges(c, branches, showBuilds);
  const hash = c.hash;
  const subject = view.subject;
  const chip = view.chip;
  const openChip = () => {
    const a = chip?.action;
    if (!a) return;
    if (a.kind === "spec") {
      openFile(`${root.replace(/\/+$/, "")}/.spec/features/${a.slug}/SPEC.md`, FIRST_LINE);
      setSlice("ui", { sidebarTab: "files" });
    } else {
      openHome("board");
      setSlice("trello", (t) => ({ sheet: { ...t.sheet, cardId: a.id, generation: t.sheet.generation + 1 } }));
    }
  };
  const copy = async () => {
    // The log carries git's abbreviated hash, which git lengthens where a shorter one would
    // name two objects: the row copies it as it came.
    if (await copyText(hash)) ops.gitToast(m("git.outcome.hashCopied", { hash }));
    else guiLog(`git.log: falha ao copiar ${hash}: área de transferência indisponível`);
  };
  return (
    <li className={cx("nv-git-commit-row", selected && "is-selected")}>
      <span
        className={cx("nv-git-dot", `is-${dot.state}`, dot.old && "is-old", c.head && "is-head")}
        role="img"
        aria-label={dot.label}
        title={dot.label}
      />
      <div className="grow min-w-0">
        <button type="button" className="nv-git-commit-btn" aria-label={m("git.history.row", { hash })} aria-expanded={selected} onClick={() => void ops.selectCommit(root, c.hash)}>
          <span className="nv-git-subject">
            {view.type && <span className={cx("nv-git-type", `is-${view.type}`)}>{view.type}</span>}
            <span className="nv-git-subject-text" data-free-text="">
              {subject.split("\n")[0]}
            </span>
          </span>
          <span className="nv-git-meta text-12 text-3" data-free-text="">
            <span className="font-mono">{hash}</span> · {c.author} · <span title={c.date}>{relativeAge(c.date, now)}</span>
          </span>
        </button>
        {(badges.length > 0 || chip) && (
          <div className="nv-git-badges">
            {badges.map((b, i) => (
              <Badge key={i} tone={b.tone} title={b.title}>
                <span data-free-text="">{b.text}</span>
              </Badge>
            ))}
            {chip &&
              (chip.action ? (
                <button
                  type="button"
                  className="nv-git-chip"
                  aria-label={
                    chip.action.kind === "spec"
                      ? m("git.history.chipSpec", { label: chip.label, slug: chip.action.slug })
                      : m("git.history.chipCard", { label: chip.label })
                  }
                  onClick={openChip}
                >
                  <span data-free-text="">{chip.label}</span>
                </button>
              ) : (
                <span className="nv-git-chip" data-free-text="">
                  {chip.label}
                </span>
              ))}
          </div>
        )}
        {selected && <CommitFiles hash={c.hash} />}
      </div>
      <div className="nv-git-row-actions">
        <IconButton icon="copy" label={m("git.history.copy", { hash })} onClick={() => void copy()} />
        <IconButton icon="git" label={m("git.history.branchFrom")} reason={m("git.reason.notYet")} onClick={() => {}} />
        <PopupMenu
          label={m("git.history.more", { hash })}
          menuLabel={m("git.history.more", { hash })}
          button={<Icon name="chevronDown" size={12} />}
          entries={[
            { label: m("git.history.revert"), reason: m("git.reason.notYet"), onSelect: () => {} },
            { label: m("git.history.cherryPick"), reason: m("git.reason.notYet"), onSelect: () => {} },
            { label: m("git.history.showFiles"), onSelect: () => void (getState().git.commitSelected !== c.hash && ops.selectCommit(root, c.hash)) },
          ]}
        />
      </div>
    </li>
  );
}

function CommitFiles({ hash }: { hash: string }) {
  const files = useAppState((s) => s.git.commitFiles) as CommitFile[] | null;
  const error = useAppState((s) => s.git.commitFilesError);
  const open = useAppState((s) => s.git.commitFile) as { hash: string; path: string } | null;
  return (
    <CommitFileList
      hash={hash}
      files={files}
      error={error}
      openPath={open?.hash === hash ? open.path : null}
      onOpen={(f) => {
        setSlice("git", { commitFile: { hash, path: f.path } });
        openCommitDiff(hash, f.path, f.old_path ?? undefined);
      }}
    />
  );
}
