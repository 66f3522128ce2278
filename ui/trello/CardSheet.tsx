// The side sheets over the board: a card's detail with its actions, the edit form, and
// the form of a card created by hand.
import { lazy, Suspense, useEffect, useLayoutEffect, useRef, useState, type FormEvent, type KeyboardEvent, type ReactNode } from "react";
import { Button, cx } from "../frame/controls";
import { Icon } from "../frame/icons";
import { messageText as m } from "../frame/i18n";
import { useLayout } from "../frame/layoutContext";
import { useAppState } from "../frame/store";
import { invoke } from "../frame/api";
import { columnDot, formMembers, labelStyle, labelText } from "./board";
import { asUiError, boardErrorText, classifyTrelloError, commentsErrorText, formErrorText, labelLoadText, type FormError } from "../core/trelloErrors";
import type { BoardLabel } from "../core/trelloNewCard";
import { ReconnectPrompt } from "./Notices";
import {
  byPos, closeCardSheet, createCardFromForm, finalListOf, finishCard, handleTrelloError, isFormError, openCardSheet, openTrelloUrl, planCard, setActiveCard, sheetOf, trello,
  updateCardFromForm, type BoardMember, type BoardSnapshot, type CardDetail, type TrelloBoard,
} from "../core/trelloState";

// The document viewer's renderer loads when a description is first shown.
const Markdown = lazy(() => import("../frame/markdown").then((mod) => ({ default: mod.Markdown })));

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

/** Tab and Shift+Tab cycle inside the panel; with nothing to focus the key is consumed. */
export function trapTab(panel: HTMLElement, e: { key: string; shiftKey: boolean; preventDefault: () => void }, active: Element | null): void {
  if (e.key !== "Tab") return;
  const els = Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled);
  if (els.length === 0) {
    e.preventDefault();
    return;
  }
  const first = els[0];
  const last = els[els.length - 1];
  const inside = active !== null && panel.contains(active);
  if (e.shiftKey) {
    if (!inside || active === first || active === panel) {
      e.preventDefault();
      last.focus();
    }
  } else if (!inside || active === last) {
    e.preventDefault();
    first.focus();
  }
}

export function SheetFrame({ label, onDismiss, children }: { label: string; onDismiss: () => void; children: ReactNode }) {
  const panel = useRef<HTMLDivElement>(null);
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  useEffect(() => {
    // Tab from outside the panel comes back in; Escape dismisses from anywhere.
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (!panel.current) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        dismiss.current();
      } else if (e.key === "Tab" && !panel.current.contains(document.activeElement)) trapTab(panel.current, e, document.activeElement);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div className="nv-trello-layer" onMouseDown={(e) => e.target === e.currentTarget && onDismiss()}>
      <div
        className="nv-trello-sheet"
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        ref={panel}
        onKeyDown={(e: KeyboardEvent) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            e.nativeEvent.stopImmediatePropagation();
            onDismiss();
          } else if (panel.current) trapTab(panel.current, e, document.activeElement);
        }}
      >
        {children}
      </div>
    </div>
  );
}

// ------------------------------------------------------------------------- card sheet

const rtf = new Intl.RelativeTimeFormat("pt-BR", { numeric: "auto" });
const UNITS: [Intl.RelativeTimeFormatUnit, number][] = [
  ["year", 365 * 86400],
  ["month", 30 * 86400],
  ["week", 7 * 86400],
  ["day", 86400],
  ["hour", 3600],
  ["minute", 60],
];

/** How long ago a comment was written, in the largest unit it reaches; an unreadable date as it is. */
export function relativeTime(date: string, now: number): string {
  const t = Date.parse(date);
  if (Number.isNaN(t)) return date;
  const seconds = (now - t) / 1000;
  for (const [unit, size] of UNITS) {
    if (Math.abs(seconds) >= size) return rtf.format(-Math.trunc(seconds / size), unit);
  }
  return rtf.format(-Math.trunc(seconds), "second");
}

function useMinuteNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(t);
  }, []);
  return now;
}

function focusTile(cardId: string | null) {
  if (!cardId) return;
  requestAnimationFrame(() => document.querySelector<HTMLElement>(`[data-card-id="${CSS.escape(cardId)}"]`)?.focus());
}

export function CardSheet({ project, onConfigureFinal }: { project: string | null; onConfigureFinal: () => void }) {
  const sheet = useAppState((s) => sheetOf(s.trello));
  const board = useAppState((s) => s.trello.board) as BoardSnapshot | null;
  const card = board?.cards.find((c) => c.id === sheet.cardId) ?? null;
  const [editing, setEditing] = useState(false);
  useEffect(() => setEditing(false), [sheet.cardId, sheet.generation]);
  if (!sheet.cardId || !card || !board) return null;
  const close = () => {
    const id = sheet.cardId;
    closeCardSheet();
    focusTile(id);
  };
  if (editing && sheet.data) {
    return (
      <SheetFrame label={m("trello.edit.title")} onDismiss={() => setEditing(false)}>
        <EditPanel cardId={card.id} name={card.name} detail={sheet.data} cardMembers={card.members} board={board} onDone={() => setEditing(false)} />
      </SheetFrame>
    );
  }
  return (
    <SheetFrame label={card.name} onDismiss={close}>
      <SheetView key={`${sheet.cardId}|${sheet.generation}`} project={project} board={board} cardId={card.id} onClose={close} onEdit={() => setEditing(true)} onConfigureFinal={onConfigureFinal} />
    </SheetFrame>
  );
}

function SheetView({ project, board, cardId, onClose, onEdit, onConfigureFinal }: {
  project: string | null;
  board: BoardSnapshot;
  cardId: string;
  onClose: () => void;
  onEdit: () => void;
  onConfigureFinal: () => void;
}) {
  const layout = useLayout();
  const sheet = useAppState((s) => sheetOf(s.trello));
  const planning = useAppState((s) => (s.trello.planning as string[]).includes(cardId));
  const moving = useAppState((s) => (s.trello.moving as string[]).includes(cardId));
  const openError = useAppState((s) => s.trello.openError);
  const error = asUiError(useAppState((s) => s.trello.error));
  const finalList = useAppState((s) => finalListOf(s.trello));
  const selected = useAppState((s) => s.trello.selectedBoardId);
  const boards = useAppState((s) => s.trello.boards) as TrelloBoard[];
  const [tab, setTab] = useState<"description" | "activity">("description");
  const title = useRef<HTMLHeadingElement>(null);
  const now = useMinuteNow();
  useLayoutEffect(() => title.current?.focus(), []);
  const card = board.cards.find((c) => c.id === cardId)!;
  const listIndex = byPos(board.lists).findIndex((l) => l.id === card.idList);
  const list = board.lists.find((l) => l.id === card.idList);
  const detail = sheet.status === "ok" ? sheet.data : null;
  const labels = (detail?.labels ?? card.labels ?? []).filter((l) => labelText(l) !== null);
  const boardName = boards.find((b) => b.id === selected)?.name ?? "";
  const finishReason = !finalList ? m("trello.sheet.finishNoList") : card.idList === finalList ? m("trello.sheet.finishAlready") : moving ? m("trello.sheet.finish") : null;
  const actionError = openError ?? (error ? boardErrorText(error) : null);
  const comments = detail && !detail.commentsError ? detail.comments ?? [] : null;
  return (
    <div className="nv-trello-sheetbody">
      <header className="nv-trello-sheethead">
        <div className="nv-trello-row">
          <div className="nv-trello-labels grow">
            {labels.map((l, i) => <span key={i} className={cx("nv-tlabel", labelStyle(l.color))} data-free-text="">{labelText(l)}</span>)}
          </div>
          <button type="button" className="nv-trello-x" aria-label={m("trello.sheet.close")} title={m("trello.sheet.close")} onClick={onClose}>
            <Icon name="close" size={16} />
          </button>
        </div>
        <h2 className="nv-trello-sheettitle" tabIndex={-1} ref={title} data-free-text="">{detail?.name ?? card.name}</h2>
        {list && (
          <div className="nv-trello-sheetlist">
            <span className={cx("nv-dot", `nv-dot-${columnDot(Math.max(0, listIndex))}`)} aria-hidden="true" />
            <span data-free-text="">{list.name}</span>
          </div>
        )}
        {(card.members ?? []).length > 0 && (
          <ul className="nv-trello-members" aria-label={m("trello.sheet.members")}>
            {card.members.map((p) => (
              <li key={p.id}><span className="nv-trello-avatar" aria-hidden="true">{p.initials}</span><span data-free-text="">{p.fullName}</span></li>
            ))}
          </ul>
        )}
      </header>
      <div className="nv-trello-actions">
        <Button
          variant="primary"
          aria-busy={planning || undefined}
          reason={planning ? m("trello.sheet.plan") : null}
          onClick={() =>
            void planCard(project, card, boardName, list?.name ?? "").then((ok) => {
              if (!ok) return;
              layout.reveal("planejamento");
              if (sheetOf().cardId === card.id) closeCardSheet();
            })
          }
        >
          {m("trello.sheet.plan")}
        </Button>
        <Button onClick={() => project && selected && void setActiveCard(project, card, selected)}>{m("trello.sheet.work")}</Button>
        <Button reason={finishReason} onClick={() => void finishCard(card.id)}>{m("trello.sheet.finish")}</Button>
        <Button reason={sheet.status === "ok" ? null : m("trello.sheet.editWait")} onClick={onEdit}>{m("trello.sheet.edit")}</Button>
        <Button variant="ghost" aria-label={m("trello.sheet.openLabel")} onClick={() => void openTrelloUrl(detail?.url || card.url)}>{m("trello.sheet.open")}</Button>
      </div>
      {!finalList && (
        <div className="nv-trello-row nv-trello-hint">
          <span className="grow">{m("trello.sheet.finishNoList")}</span>
          <Button size="sm" variant="ghost" onClick={onConfigureFinal}>{m("trello.sheet.configureFinal")}</Button>
        </div>
      )}
      {actionError && <p className="nv-trello-error" role="alert" data-free-text="">{actionError}</p>}
      <div className="nv-trello-tabs" role="tablist" aria-label={m("trello.sheet.tabs")}>
        <button type="button" role="tab" aria-selected={tab === "description"} className={cx("nv-trello-tab", tab === "description" && "is-active")} onClick={() => setTab("description")}>
          {m("trello.sheet.tab.description")}
        </button>
        <button type="button" role="tab" aria-selected={tab === "activity"} className={cx("nv-trello-tab", tab === "activity" && "is-active")} onClick={() => setTab("activity")}>
          {comments ? m("trello.sheet.tab.activityCount", { n: comments.length }) : m("trello.sheet.tab.activity")}
        </button>
      </div>
      <div className="nv-trello-sheetcontent" role="tabpanel">
        {sheet.status === "loading" && <div className="nv-trello-skel nv-trello-skel-text" role="status" aria-label={m("trello.sheet.loading")} />}
        {sheet.status === "error" && sheet.error && <p className="nv-trello-error" role="alert" data-free-text="">{boardErrorText(sheet.error)}</p>}
        {detail && tab === "description" && <DescriptionTab detail={detail} />}
        {detail && tab === "activity" && (
          detail.commentsError ? <p>{commentsErrorText(detail.commentsError)}</p>
            : (comments ?? []).length === 0 ? <p>{m("trello.sheet.noComments")}</p>
            : (
              <ul className="nv-trello-comments">
                {comments!.map((c, i) => (
                  <li key={i} className="nv-trello-comment">
                    <span className="nv-trello-avatar" aria-hidden="true" data-free-text="">{c.authorInitials}</span>
                    <div className="grow min-w-0">
                      <div><strong data-free-text="">{c.authorName}</strong> <span className="text-12 text-3" data-free-text="">{relativeTime(c.date, now)}</span></div>
                      <div className="nv-trello-commenttext" data-free-text="">{c.text}</div>
                    </div>
                  </li>
                ))}
              </ul>
            )
        )}
      </div>
    </div>
  );
}

function DescriptionTab({ detail }: { detail: CardDetail }) {
  const checklists = (detail.checklists ?? []).filter((c) => c.items.length > 0 || c.name.trim() !== "");
  const attachments = detail.attachments ?? [];
  if (detail.desc.trim() === "" && checklists.length === 0 && attachments.length === 0) return <p>{m("trello.sheet.empty")}</p>;
  return (
    <>
      {detail.desc.trim() !== "" && (
        <section className="nv-trello-section">
          <div className="nv-smallcaps">{m("trello.sheet.section.description")}</div>
          <div data-free-text=""><Suspense fallback={null}><Markdown source={detail.desc} /></Suspense></div>
        </section>
      )}
      {checklists.length > 0 && (
        <section className="nv-trello-section">
          <div className="nv-smallcaps">{m("trello.sheet.section.checklist")}</div>
          {checklists.map((c, i) => (
            <div key={i}>
              <div className="nv-trello-checkname" data-free-text="">{c.name}</div>
              <ul className="nv-trello-checkitems">
                {c.items.map((it, j) => (
                  <li key={j} className={cx(it.complete && "is-done")}>
                    <span aria-label={m(it.complete ? "trello.sheet.done" : "trello.sheet.pending")} role="img">{it.complete ? "✓" : "○"}</span>
                    <span data-free-text="">{it.name}</span>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </section>
      )}
      {attachments.length > 0 && (
        <section className="nv-trello-section">
          <div className="nv-smallcaps">{m("trello.sheet.section.attachments")}</div>
          <ul className="nv-trello-attachments">
            {attachments.map((a, i) => (
              <li key={i}>
                <span data-free-text="">{a.name}</span>{" "}
                <span className="text-12 text-3">{a.mimeType ? <span data-free-text="">{a.mimeType}</span> : a.kind === "link" ? m("trello.sheet.link") : m("trello.sheet.file")}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
    </>
  );
}

function EditPanel({ cardId, name, detail, cardMembers, board, onDone }: {
  cardId: string;
  name: string;
  detail: CardDetail;
  cardMembers: BoardMember[];
  board: BoardSnapshot;
  onDone: () => void;
}) {
  const selected = useAppState((s) => s.trello.selectedBoardId);
  return (
    <div className="nv-trello-sheetbody">
      <header className="nv-trello-row">
        <div className="grow">
          <h2 className="nv-trello-sheettitle">{m("trello.edit.title")}</h2>
          <div className="text-12 text-3" data-free-text="">{name}</div>
        </div>
        <button type="button" className="nv-trello-x" aria-label={m("trello.edit.close")} title={m("trello.edit.close")} onClick={onDone}>
          <Icon name="close" size={16} />
        </button>
      </header>
      <CardForm
        boardId={selected ?? ""}
        members={formMembers(board)}
        initial={{
          name: detail.name,
          desc: detail.desc,
          labelIds: detail.labelIds ?? [],
          memberIds: detail.memberIds ?? cardMembers.map((p) => p.id),
        }}
        submitLabel={m("trello.edit.submit")}
        submittingLabel={m("trello.edit.submitting")}
        errorText={(e) => formErrorText(e, "update")}
        onSubmit={async (v) => {
          const failure = await updateCardFromForm(selected ?? "", { cardId, name: v.name, desc: v.desc, labelIds: v.labelIds, memberIds: v.memberIds });
          if (!failure) onDone();
          return failure;
        }}
        onCancel={onDone}
      />
    </div>
  );
}

// --------------------------------------------------------------------------- card form

export interface FormValues {
  name: string;
  desc: string;
  labelIds: string[];
  memberIds: string[];
  listId?: string;
}

type LabelsState = { status: "loading" } | { status: "ok"; items: BoardLabel[] } | { status: "error"; text: string };

export function CardForm({ boardId, lists, members, initial, submitLabel, submittingLabel, errorText, onSubmit, onCancel }: {
  boardId: string;
  lists?: { id: string; name: string }[];
  members: BoardMember[];
  initial: FormValues;
  submitLabel: string;
  submittingLabel: string;
  errorText: (e: FormError) => string;
  onSubmit: (v: FormValues) => Promise<FormError | null>;
  onCancel: () => void;
}) {
  const [values, setValues] = useState<FormValues>(initial);
  const [labels, setLabels] = useState<LabelsState>({ status: "loading" });
  const [submitting, setSubmitting] = useState(false);
  const [failure, setFailure] = useState<FormError | null>(null);
  const titleRef = useRef<HTMLInputElement>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const loadLabels = async () => {
    setLabels({ status: "loading" });
    try {
      const items = await (invoke("trello_board_labels", { boardId }) as Promise<BoardLabel[] | null>);
      if (alive.current) setLabels({ status: "ok", items: Array.isArray(items) ? items : [] });
    } catch (err) {
      if (classifyTrelloError(err).kind === "invalid_token") handleTrelloError(err);
      if (alive.current) setLabels({ status: "error", text: labelLoadText(err) });
    }
  };
  useEffect(() => {
    titleRef.current?.focus();
    void loadLabels();
    // The labels are read once at opening (and on "Tentar de novo").
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const toggle = (field: "labelIds" | "memberIds", id: string) =>
    setValues((v) => ({ ...v, [field]: v[field].includes(id) ? v[field].filter((x) => x !== id) : [...v[field], id] }));
  const blank = values.name.trim() === "" || (lists !== undefined && !values.listId);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (blank || submitting) return;
    setSubmitting(true);
    setFailure(null);
    const loaded = labels.status === "ok" ? new Set(labels.items.map((l) => l.id)) : null;
    const sent = { ...values, labelIds: loaded ? values.labelIds.filter((id) => loaded.has(id)) : values.labelIds };
    const result = await onSubmit(sent);
    if (!alive.current) return;
    setSubmitting(false);
    setFailure(result);
  };
  return (
    <form className="nv-trello-cardform" onSubmit={(e) => void submit(e)} aria-busy={submitting || undefined}>
      <fieldset disabled={submitting} className="nv-trello-fieldset">
        <label className="nv-trello-field">
          <span className="nv-field-label">{m("trello.form.title")}</span>
          <input ref={titleRef} className="nv-input" required placeholder={m("trello.form.titlePlaceholder")} value={values.name} onChange={(e) => setValues({ ...values, name: e.target.value })} />
        </label>
        <label className="nv-trello-field">
          <span className="nv-field-label">{m("trello.form.description")}</span>
          <textarea className="nv-input nv-trello-textarea font-mono" rows={10} placeholder={m("trello.form.descriptionPlaceholder")} value={values.desc} onChange={(e) => setValues({ ...values, desc: e.target.value })} />
        </label>
        <div className="nv-trello-field">
          <span className="nv-field-label">{m("trello.form.labels")}</span>
          {labels.status === "loading" && <span className="text-3">{m("trello.form.labelsLoading")}</span>}
          {labels.status === "error" && (
            <span className="nv-trello-row"><span className="nv-trello-error">{labels.text}</span><Button size="sm" onClick={() => void loadLabels()}>{m("trello.form.retry")}</Button></span>
          )}
          {labels.status === "ok" && labels.items.length === 0 && <span className="text-3">{m("trello.form.noLabels")}</span>}
          {labels.status === "ok" && labels.items.length > 0 && (
            <div className="nv-trello-chips">
              {labels.items.map((l) => {
                const on = values.labelIds.includes(l.id);
                return (
                  <button key={l.id} type="button" aria-pressed={on} className={cx("nv-tlabel nv-trello-chip", labelStyle(l.color), on && "is-on")} onClick={() => toggle("labelIds", l.id)}>
                    {on && "✓ "}<span data-free-text="">{labelText(l) ?? ""}</span>
                  </button>
                );
              })}
            </div>
          )}
        </div>
        {lists && (
          <label className="nv-trello-field">
            <span className="nv-field-label">{m("trello.form.list")}</span>
            <select className="nv-input" value={values.listId ?? ""} onChange={(e) => setValues({ ...values, listId: e.target.value })}>
              {lists.map((l) => <option key={l.id} value={l.id}>{l.name}</option>)}
            </select>
          </label>
        )}
        <div className="nv-trello-field">
          <span className="nv-field-label">{m("trello.form.members")}</span>
          {members.length === 0 ? <span className="text-3">{m("trello.form.noMembers")}</span> : (
            <div className="nv-trello-chips">
              {members.map((p) => {
                const on = values.memberIds.includes(p.id);
                return (
                  <button key={p.id} type="button" aria-pressed={on} className={cx("nv-trello-chip", on && "is-on")} onClick={() => toggle("memberIds", p.id)}>
                    <span className="nv-trello-avatar" aria-hidden="true">{on ? "✓" : p.initials}</span><span data-free-text="">{p.fullName}</span>
                  </button>
                );
              })}
            </div>
          )}
        </div>
      </fieldset>
      {failure && <p className="nv-trello-error" role="alert" data-free-text="">{errorText(failure)}</p>}
      {failure?.cause === "write_permission_required" && <ReconnectPrompt />}
      <footer className="nv-trello-row nv-trello-formfoot">
        <Button variant="ghost" onClick={onCancel}>{m("trello.form.cancel")}</Button>
        <Button type="submit" variant="primary" reason={blank || submitting ? (submitting ? submittingLabel : submitLabel) : null}>{submitting ? submittingLabel : submitLabel}</Button>
      </footer>
    </form>
  );
}

export function ManualCardSheet({ boardId, board, onClose }: { boardId: string; board: BoardSnapshot; onClose: () => void }) {
  const lists = byPos(board.lists);
  return (
    <SheetFrame label={m("trello.manual.title")} onDismiss={onClose}>
      <div className="nv-trello-sheetbody">
        <header className="nv-trello-row">
          <h2 className="nv-trello-sheettitle grow">{m("trello.manual.title")}</h2>
          <button type="button" className="nv-trello-x" aria-label={m("trello.manual.close")} title={m("trello.manual.close")} onClick={onClose}>
            <Icon name="close" size={16} />
          </button>
        </header>
        <CardForm
          boardId={boardId}
          lists={lists}
          members={formMembers(board)}
          initial={{ name: "", desc: "", labelIds: [], memberIds: [], listId: lists[0]?.id ?? "" }}
          submitLabel={m("trello.manual.submit")}
          submittingLabel={m("trello.manual.submitting")}
          errorText={(e) => formErrorText(e, "create")}
          onSubmit={async (v) => {
            const r = await createCardFromForm({ boardId, listId: v.listId ?? "", name: v.name, desc: v.desc, labelIds: v.labelIds, checklist: [], memberIds: v.memberIds });
            if (isFormError(r)) return r;
            onClose();
            if (trello().selectedBoardId === boardId) void openCardSheet(r.card.cardId);
            return null;
          }}
          onCancel={onClose}
        />
      </div>
    </SheetFrame>
  );
}

