// The project's Trello board: connection prompts, the toolbar, the columns with their
// cards (dragged with the pointer or moved with Alt + arrows), the rules panel and the
// sheets over them.
import { useEffect, useMemo, useRef, useState, type ReactNode, type PointerEvent as ReactPointerEvent, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { Badge, Button, Select, SplitButton, cx } from "../frame/controls";
import { Icon } from "../frame/icons";
import { messageText as m } from "../frame/i18n";
import { useLayout } from "../frame/layoutContext";
import { openSettings } from "../frame/navigation";
import { setSlice, useAppState } from "../frame/store";
import { MenuButton, type MenuEntry } from "./MenuButton";
import { ReconnectPrompt, TokenForm } from "./Notices";
import { CardSheet, ManualCardSheet } from "./CardSheet";
import { RulesPanel } from "./RulesPanel";
import {
  columnDot, columnsOf, dropTarget, dueText, edgeScroll, filteringActive, keyboardTarget, labelOptions, labelStyle, labelText, memberOptions, pastThreshold, placeOf,
  type ArrowKey, type Column, type ColumnBox,
} from "./board";
import { asUiError, boardErrorText } from "../core/trelloErrors";
import { startNewCard } from "../core/trelloNewCard";
import {
  clearFilter, closeCardSheet, disconnectTrello, dismissMoveError, finalListOf, labelKey, loadDoneList, loadTrelloStatus, moveCard, openCardSheet, openTrelloUrl,
  refreshTrello, reloadSheet, selectBoard, setFilterQuery, sheetOf, startAuthorization, syncLabel, toggleLabelFilter, toggleMemberFilter, trello,
  type ActiveCard, type BoardCard, type BoardSnapshot, type Filters, type TrelloBoard,
} from "../core/trelloState";
import "./trello.css";

export interface CardFeature {
  status: "building" | "done" | "planReady" | "planning";
  action: "follow" | "review" | "build" | "continue";
}

export interface BoardViewProps {
  disconnected?: ReactNode;
  featureOf?: (cardId: string) => CardFeature | null;
  leading?: ReactNode;
  trailing?: ReactNode;
}

const useProject = () => useAppState((s) => s.project.current?.path ?? null);

/** A clock the view re-reads every minute, for the synchronisation label. */
function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(t);
  }, []);
  return now;
}

export function TrelloBoardView({ disconnected, featureOf, leading, trailing }: BoardViewProps) {
  const project = useProject();
  const connected = useAppState((s) => s.trello.connected);
  const hasApiKey = useAppState((s) => s.trello.hasApiKey);
  const revoked = useAppState((s) => s.trello.revoked);
  const tokenInput = useAppState((s) => s.trello.tokenInput);
  const error = asUiError(useAppState((s) => s.trello.error));
  const busy = useAppState((s) => s.trello.loadingBoards || s.trello.loadingBoard || s.trello.planning.length > 0);
  const selected = useAppState((s) => s.trello.selectedBoardId);

  useEffect(() => void loadTrelloStatus(project), [project]);
  useEffect(() => {
    if (connected === true && selected) void loadDoneList(selected);
  }, [connected, selected]);

  let body: ReactNode;
  if (disconnected && (hasApiKey === false || connected === false)) body = disconnected;
  else if (hasApiKey === false) {
    body = (
      <div className="nv-trello-prompt">
        <p>{m("trello.error.noApiKey")}</p>
        <Button variant="primary" onClick={() => openSettings("integrations")}>{m("trello.board.openSettings")}</Button>
      </div>
    );
  } else if (connected === false) {
    body = (
      <div className="nv-trello-prompt">
        <p>{revoked ? m("trello.error.invalidToken") : m("trello.state.notConnected")}</p>
        {error && error.kind !== "invalid_token" && error.kind !== "not_connected" && <p className="nv-trello-error" role="alert">{boardErrorText(error)}</p>}
        <Button variant="primary" onClick={() => void startAuthorization()}>{m("trello.connect")}</Button>
        {tokenInput && <TokenForm hint />}
      </div>
    );
  } else if (connected === true) {
    body = <ConnectedBoard project={project} featureOf={featureOf} leading={leading} trailing={trailing} />;
  } else if (error) {
    body = (
      <div className="nv-trello-prompt">
        <p className="nv-trello-error" role="alert">{boardErrorText(error)}</p>
        <Button reason={busy ? m("trello.board.refresh") : null} onClick={() => void loadTrelloStatus(project)}>{m("trello.board.refresh")}</Button>
      </div>
    );
  } else {
    body = <Placeholder label={m("trello.board.loading")} toolbar />;
  }
  return (
    <section className="nv-trello" role="region" aria-label={m("trello.board.region")}>
      {body}
    </section>
  );
}

function Placeholder({ label, toolbar }: { label: string; toolbar?: boolean }) {
  return (
    <div className="nv-trello-placeholder" role="status" aria-label={label}>
      {toolbar && <div className="nv-trello-skel nv-trello-skel-bar" />}
      <div className="nv-trello-skelcols">
        {[0, 1, 2, 3].map((i) => <div key={i} className="nv-trello-skel nv-trello-skel-col" />)}
      </div>
    </div>
  );
}

function ConnectedBoard({ project, featureOf, leading, trailing }: { project: string | null } & BoardViewProps) {
  const board = useAppState((s) => s.trello.board) as BoardSnapshot | null;
  const selected = useAppState((s) => s.trello.selectedBoardId);
  const loadingBoard = useAppState((s) => s.trello.loadingBoard);
  const loadingBoards = useAppState((s) => s.trello.loadingBoards);
  const busy = useAppState((s) => s.trello.loadingBoards || s.trello.loadingBoard || s.trello.planning.length > 0);
  const moving = useAppState((s) => s.trello.moving.length > 0);
  const error = asUiError(useAppState((s) => s.trello.error));
  const moveError = useAppState((s) => s.trello.moveError);
  const flowOpen = useAppState((s) => s.trelloAutomation.flowOpen);
  const [manual, setManual] = useState(false);
  const [focusFinal, setFocusFinal] = useState(0);
  const progress = !!board && (busy || moving);
  let content: ReactNode;
  if (!board && (loadingBoard || (loadingBoards && !selected))) content = <Placeholder label={m("trello.board.loadingBoard")} />;
  else if (!selected) content = <p className="nv-trello-empty">{m("trello.board.chooseBoard")}</p>;
  else if (board) content = <Columns board={board} featureOf={featureOf} />;
  else content = null;
  return (
    <div className="nv-trello-board">
      <div className={cx("nv-trello-progress", progress && "is-on")} role="progressbar" aria-label={m("trello.board.syncing")} aria-hidden={!progress} />
      <ReconnectPrompt />
      <Toolbar project={project} leading={leading} trailing={trailing} onManual={() => { closeCardSheet(); setManual(true); }} />
      {error && <p className="nv-trello-error" role="alert" data-free-text="">{boardErrorText(error)}</p>}
      {moveError && (
        <div className="nv-trello-moveerror" role="alert">
          <span className="grow">{moveError}</span>
          <button type="button" className="nv-trello-x" aria-label={m("trello.board.closeNotice")} title={m("trello.board.closeNotice")} onClick={dismissMoveError}>
            <Icon name="close" size={14} />
          </button>
        </div>
      )}
      {flowOpen && selected && <RulesPanel boardId={selected} focusFinal={focusFinal} />}
      {content}
      {manual && selected && board && <ManualCardSheet key={selected} boardId={selected} board={board} onClose={() => setManual(false)} />}
      <CardSheet
        project={project}
        onConfigureFinal={() => {
          closeCardSheet();
          setSlice("trelloAutomation", { flowOpen: true });
          setFocusFinal((n) => n + 1);
        }}
      />
    </div>
  );
}

function Toolbar({ project, leading, trailing, onManual }: { project: string | null; leading?: ReactNode; trailing?: ReactNode; onManual: () => void }) {
  const layout = useLayout();
  const boards = useAppState((s) => s.trello.boards) as TrelloBoard[];
  const selected = useAppState((s) => s.trello.selectedBoardId);
  const board = useAppState((s) => s.trello.board) as BoardSnapshot | null;
  const loadingBoards = useAppState((s) => s.trello.loadingBoards);
  const loadingBoard = useAppState((s) => s.trello.loadingBoard);
  const busy = useAppState((s) => s.trello.loadingBoards || s.trello.loadingBoard || s.trello.planning.length > 0);
  const lastSyncedAt = useAppState((s) => s.trello.lastSyncedAt);
  const syncError = asUiError(useAppState((s) => s.trello.syncError));
  const filters = useAppState((s) => s.trello.filters) as Filters;
  const flowOpen = useAppState((s) => s.trelloAutomation.flowOpen);
  const now = useMinuteClock();
  const current = boards.find((b) => b.id === selected) ?? null;
  const refresh = () => void refreshAndReload();
  const newCardAi = () => {
    if (startNewCard(project)) layout.reveal("planejamento");
  };
  const labels = board ? labelOptions(board) : [];
  const members = board ? memberOptions(board) : [];
  const labelEntries: MenuEntry[] = labels.map((l) => ({
    key: labelKey(l),
    label: <span className={cx("nv-tlabel", labelStyle(l.color))} data-free-text="">{labelText(l)}</span>,
    checked: filters.labelKeys.includes(labelKey(l)),
    onSelect: () => toggleLabelFilter(labelKey(l)),
  }));
  if (filters.labelKeys.length > 0) labelEntries.push({ key: "clear", label: m("trello.board.clearAll"), onSelect: () => clearFilter("labelKeys") });
  const memberEntries: MenuEntry[] = members.map((p) => ({
    key: p.id,
    label: <span data-free-text="">{p.fullName}</span>,
    checked: filters.memberIds.includes(p.id),
    onSelect: () => toggleMemberFilter(p.id),
  }));
  if (filters.memberIds.length > 0) memberEntries.push({ key: "clear", label: m("trello.board.clearAll"), onSelect: () => clearFilter("memberIds") });
  const newCardReason = loadingBoard || !board ? m("trello.board.newCard") : null;
  return (
    <div className="nv-trello-toolbar" role="toolbar" aria-label={m("trello.board.toolbar")}>
      <div className="nv-trello-picker" title={m("trello.board.boards")}>
        <Select
          label={m("trello.board.boardLabel", { name: current?.name ?? m("trello.board.pickBoard") })}
          value={selected}
          placeholder={m("trello.board.pickBoard")}
          options={boards.map((b) => ({ value: b.id, label: b.name }))}
          reason={loadingBoards ? m("trello.board.boards") : null}
          onChange={(id) => id !== selected && void selectBoard(project, id)}
        />
      </div>
      {selected && (
        <span className="nv-trello-sync">
          <span className={cx("nv-dot", syncError ? "nv-dot-warning" : lastSyncedAt !== null ? "nv-dot-success" : "nv-dot-neutral")} aria-hidden="true" />
          <span className="text-12 text-3">{syncLabel(lastSyncedAt, syncError, now)}</span>
          <Button size="sm" variant="ghost" icon="refresh" reason={busy ? m("trello.board.refresh") : null} onClick={refresh}>{m("trello.board.refresh")}</Button>
        </span>
      )}
      {leading}
      <input
        className="nv-input nv-trello-search"
        type="search"
        aria-label={m("trello.board.search")}
        placeholder={m("trello.board.search")}
        value={filters.query}
        onChange={(e) => setFilterQuery(e.target.value)}
      />
      {board && (
        <>
          <MenuButton
            label={m("trello.board.labels")}
            buttonText={filters.labelKeys.length ? m("trello.board.labelsCount", { n: filters.labelKeys.length }) : m("trello.board.labels")}
            entries={labelEntries}
            emptyText={m("trello.board.noValues")}
          />
          <MenuButton
            label={m("trello.board.members")}
            buttonText={filters.memberIds.length ? m("trello.board.membersCount", { n: filters.memberIds.length }) : m("trello.board.members")}
            entries={memberEntries}
            emptyText={m("trello.board.noValues")}
          />
        </>
      )}
      {selected && (
        <>
          <Button size="sm" variant="ghost" onClick={() => current && void openTrelloUrl(current.url)}>{m("trello.board.openInTrello")}</Button>
          <Button size="sm" variant="ghost" aria-pressed={flowOpen} onClick={() => setSlice("trelloAutomation", { flowOpen: !flowOpen })}>{m("trello.board.automation")}</Button>
          <SplitButton
            size="sm"
            variant="primary"
            label={m("trello.board.newCard")}
            menuLabel={m("trello.board.newCardMenu")}
            reason={newCardReason}
            menuReason={newCardReason}
            onClick={newCardAi}
            items={[
              { label: m("trello.board.newCardAi"), onSelect: newCardAi },
              { label: m("trello.board.newCardManual"), onSelect: onManual },
            ]}
          />
        </>
      )}
      {trailing}
      <MenuButton
        label={m("trello.board.moreActions")}
        buttonText={<Icon name="settings" size={14} />}
        entries={[
          { key: "disconnect", label: m("trello.disconnect"), onSelect: () => void disconnectTrello() },
          { key: "settings", label: m("trello.board.settings"), onSelect: () => openSettings("integrations") },
          { key: "refresh", label: m("trello.board.refresh"), disabled: busy, onSelect: refresh },
        ]}
      />
    </div>
  );
}

async function refreshAndReload(): Promise<void> {
  if (!(await refreshTrello())) return;
  const sheet = sheetOf();
  const board = trello().board as BoardSnapshot | null;
  if (sheet.cardId && board?.cards.some((c) => c.id === sheet.cardId)) await reloadSheet();
}

// ------------------------------------------------------------------------------ columns

interface Drag {
  card: BoardCard;
  startX: number;
  startY: number;
  offsetX: number;
  offsetY: number;
  width: number;
  active: boolean;
  x: number;
  y: number;
  target: { listId: string; beforeCardId: string | null } | null;
}

function Columns({ board, featureOf }: { board: BoardSnapshot; featureOf?: (cardId: string) => CardFeature | null }) {
  const filters = useAppState((s) => s.trello.filters) as Filters;
  const finalList = useAppState((s) => finalListOf(s.trello));
  const columns = useMemo(() => columnsOf(board, filters), [board, filters]);
  const filtering = filteringActive(filters);
  const boardRef = useRef<HTMLDivElement>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const suppressClick = useRef(false);
  const [announcement, setAnnouncement] = useState("");
  const columnsRef = useRef(columns);
  columnsRef.current = columns;

  const boxes = (): ColumnBox[] => {
    const root = boardRef.current;
    if (!root) return [];
    return Array.from(root.querySelectorAll<HTMLElement>("[data-list-id]")).map((col) => {
      const r = col.getBoundingClientRect();
      return {
        listId: col.dataset.listId!,
        left: r.left,
        right: r.right,
        cards: Array.from(col.querySelectorAll<HTMLElement>("[data-card-id]")).map((t) => {
          const b = t.getBoundingClientRect();
          return { id: t.dataset.cardId!, middle: b.top + b.height / 2 };
        }),
      };
    });
  };

  const endDrag = () => {
    dragRef.current = null;
    setDrag(null);
    document.body.classList.remove("nv-trello-dragging");
  };
  useEffect(() => endDrag, []);

  useEffect(() => {
    if (!drag) return;
    const onMove = (e: PointerEvent) => {
      const d = dragRef.current;
      if (!d) return;
      if (!d.active && !pastThreshold(e.clientX - d.startX, e.clientY - d.startY)) return;
      if (!d.active) document.body.classList.add("nv-trello-dragging");
      const root = boardRef.current;
      if (root) {
        const r = root.getBoundingClientRect();
        const dx = edgeScroll(e.clientX, r.left, r.right);
        if (dx) root.scrollLeft += dx;
        for (const list of Array.from(root.querySelectorAll<HTMLElement>("[data-list-id] .nv-trello-cards"))) {
          const lr = list.getBoundingClientRect();
          if (e.clientX < lr.left || e.clientX > lr.right) continue;
          const dy = edgeScroll(e.clientY, lr.top, lr.bottom);
          if (dy) list.scrollTop += dy;
        }
      }
      const next = { ...d, active: true, x: e.clientX, y: e.clientY, target: dropTarget(boxes(), e.clientX, e.clientY, d.card.id) };
      dragRef.current = next;
      setDrag(next);
    };
    const onUp = () => {
      const d = dragRef.current;
      endDrag();
      if (d?.active) {
        suppressClick.current = true;
        setTimeout(() => (suppressClick.current = false), 0);
        if (d.target) void moveCard(d.card.id, d.target.listId, d.target.beforeCardId);
      }
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      endDrag();
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", endDrag);
    return () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", endDrag);
    };
    // Listeners follow the drag's life, not each of its moves.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [drag !== null]);

  const onPointerDown = (card: BoardCard, e: ReactPointerEvent<HTMLElement>) => {
    if (e.button !== 0 || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const r = e.currentTarget.getBoundingClientRect();
    const d: Drag = { card, startX: e.clientX, startY: e.clientY, offsetX: e.clientX - r.left, offsetY: e.clientY - r.top, width: r.width, active: false, x: e.clientX, y: e.clientY, target: null };
    dragRef.current = d;
    setDrag(d);
  };

  const onKeyDown = async (card: BoardCard, e: ReactKeyboardEvent<HTMLElement>) => {
    if (!e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    if (!["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"].includes(e.key)) return;
    e.preventDefault();
    const target = keyboardTarget(columnsRef.current, card.id, e.key as ArrowKey);
    if (!target) return;
    const ok = await moveCard(card.id, target.listId, target.beforeCardId);
    requestAnimationFrame(() => boardRef.current?.querySelector<HTMLElement>(`[data-card-id="${CSS.escape(card.id)}"]`)?.focus());
    if (!ok) return;
    const b = trello().board as BoardSnapshot | null;
    const place = b ? placeOf(b, card.id) : null;
    const list = b?.lists.find((l) => l.id === place?.listId);
    if (place && list) setAnnouncement(m("trello.card.moved", { card: card.name, list: list.name, n: place.n, total: place.total }));
  };

  const active = drag?.active ? drag : null;
  return (
    <>
      <div className="nv-trello-columns" ref={boardRef}>
        {columns.map((col, i) => (
          <ColumnView
            key={col.list.id}
            column={col}
            index={i}
            final={col.list.id === finalList}
            filtering={filtering}
            target={active?.target?.listId === col.list.id ? active.target : null}
            draggedId={active?.card.id ?? null}
            featureOf={featureOf}
            onPointerDown={onPointerDown}
            onKeyDown={(card, e) => void onKeyDown(card, e)}
            onOpen={(card) => {
              if (suppressClick.current) return;
              void openCardSheet(card.id);
            }}
          />
        ))}
      </div>
      {active && (
        <div className="nv-trello-ghost" style={{ left: active.x - active.offsetX, top: active.y - active.offsetY, width: active.width }} aria-hidden="true">
          <span data-free-text="">{active.card.name}</span>
        </div>
      )}
      <div className="nv-sr-only" role="status" aria-live="polite" data-free-text="">{announcement}</div>
    </>
  );
}

function ColumnView({ column, index, final, filtering, target, draggedId, featureOf, onPointerDown, onKeyDown, onOpen }: {
  column: Column;
  index: number;
  final: boolean;
  filtering: boolean;
  target: { listId: string; beforeCardId: string | null } | null;
  draggedId: string | null;
  featureOf?: (cardId: string) => CardFeature | null;
  onPointerDown: (card: BoardCard, e: ReactPointerEvent<HTMLElement>) => void;
  onKeyDown: (card: BoardCard, e: ReactKeyboardEvent<HTMLElement>) => void;
  onOpen: (card: BoardCard) => void;
}) {
  const n = column.cards.length;
  const countLabel = m(n === 1 ? "trello.board.count.one" : "trello.board.count.other", { n });
  const line = <div className="nv-trello-dropline" aria-hidden="true" />;
  return (
    <section className={cx("nv-trello-column", target && "is-target")} data-list-id={column.list.id} aria-label={column.list.name}>
      <header className="nv-trello-colhead">
        <span className={cx("nv-dot", `nv-dot-${columnDot(index)}`)} aria-hidden="true" />
        <span className="nv-trello-colname grow" data-free-text="">{column.list.name}</span>
        {final && <Badge tone="success" title={m("trello.board.finalBadgeTitle")}>{m("trello.board.finalBadge")}</Badge>}
        <span className="nv-trello-count" aria-label={countLabel} title={countLabel}>{n}</span>
      </header>
      <div className="nv-trello-cards">
        {column.shown.length === 0 && <p className="nv-trello-colempty">{filtering && n > 0 ? m("trello.board.noMatch") : m("trello.board.emptyList")}</p>}
        {column.shown.map((card) => (
          <div key={card.id}>
            {target?.beforeCardId === card.id && line}
            <CardTile
              card={card}
              dragged={draggedId === card.id}
              feature={featureOf?.(card.id) ?? null}
              onPointerDown={(e) => onPointerDown(card, e)}
              onKeyDown={(e) => onKeyDown(card, e)}
              onOpen={() => onOpen(card)}
            />
          </div>
        ))}
        {target && target.beforeCardId === null && line}
      </div>
    </section>
  );
}

const FEATURE_TONE = { building: "accent", done: "success", planReady: "purple", planning: "neutral" } as const;

function CardTile({ card, dragged, feature, onPointerDown, onKeyDown, onOpen }: {
  card: BoardCard;
  dragged: boolean;
  feature: CardFeature | null;
  onPointerDown: (e: ReactPointerEvent<HTMLElement>) => void;
  onKeyDown: (e: ReactKeyboardEvent<HTMLElement>) => void;
  onOpen: () => void;
}) {
  const inSheet = useAppState((s) => sheetOf(s.trello).cardId === card.id);
  const moving = useAppState((s) => (s.trello.moving as string[]).includes(card.id));
  const active = useAppState((s) => (s.trelloAutomation.activeCard as ActiveCard | null)?.cardId === card.id);
  const labels = (card.labels ?? []).filter((l) => labelText(l) !== null);
  return (
    <div
      role="button"
      tabIndex={0}
      className={cx("nv-trello-tile", inSheet && "is-open", dragged && "is-dragged", moving && "is-moving")}
      data-card-id={card.id}
      aria-description={m("trello.card.description")}
      onPointerDown={onPointerDown}
      onKeyDown={(e) => {
        if (!e.altKey && (e.key === "Enter" || e.key === " ")) {
          e.preventDefault();
          onOpen();
          return;
        }
        onKeyDown(e);
      }}
      onClick={onOpen}
    >
      {labels.length > 0 && (
        <div className="nv-trello-labels">
          {labels.map((l, i) => <span key={i} className={cx("nv-tlabel", labelStyle(l.color))} data-free-text="">{labelText(l)}</span>)}
        </div>
      )}
      <div className="nv-trello-name" data-free-text="">{card.name}</div>
      {active && <Badge tone="accent">{m("trello.card.active")}</Badge>}
      {feature && (
        <div className="nv-trello-feature">
          <Badge tone={FEATURE_TONE[feature.status]}>{m(`trello.feature.${feature.status}`)}</Badge>
          <span className="text-12 text-3">{m("trello.card.nextAction", { action: m(`trello.action.${feature.action}`) })}</span>
        </div>
      )}
      {(card.due || card.attachmentCount > 0 || (card.members ?? []).length > 0) && (
        <div className="nv-trello-foot">
          {card.due && <span className="nv-trello-due" aria-label={m("trello.card.due", { date: dueText(card.due) })}><Icon name="info" size={12} />{dueText(card.due)}</span>}
          {card.attachmentCount > 0 && <span className="nv-trello-att" aria-label={m("trello.card.attachments", { n: card.attachmentCount })}>📎 {card.attachmentCount}</span>}
          <span className="grow" />
          {(card.members ?? []).map((p) => <span key={p.id} className="nv-trello-avatar" title={p.fullName} data-free-text="">{p.initials}</span>)}
        </div>
      )}
    </div>
  );
}
