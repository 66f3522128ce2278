// The new-card mode's panel over the chat composer, and the card preview under the
// conversation's log.
import { Button, Callout, cx } from "../frame/controls";
import { Icon } from "../frame/icons";
import { messageText as m } from "../frame/i18n";
import { useAppState } from "../frame/store";
import { sessionStartBlocker } from "../core/sessionStart";
import { useLayout } from "../frame/layoutContext";
import { labelStyle } from "./board";
import { formErrorText } from "../core/trelloErrors";
import { ReconnectPrompt } from "./Notices";
import {
  addPreviewItem, blockErrorText, createCardFromPreview, labelHints, leaveNewCard, loadNewCardLabels, planCreatedCard, removePreviewItem, setPreviewDesc, setPreviewItem,
  setPreviewList, setPreviewName, togglePreviewLabel, type NewCardState,
} from "../core/trelloNewCard";

const useProject = () => useAppState((s) => s.project.current?.path ?? null);
const useNewCard = (project: string | null) => useAppState((s) => (project ? ((s.trelloNewCard.byProject[project] as NewCardState | undefined) ?? null) : null));

export function NewCardModePanel() {
  const project = useProject();
  const state = useNewCard(project);
  const chatScreen = useAppState((s) => s.ui.commandScreen === "chat");
  const reason = useAppState((s) => sessionStartBlocker(s, "chat"));
  if (!project || !state || !chatScreen || (state.phase !== "compose" && state.phase !== "starting")) return null;
  return (
    <section className="nv-card rounded-card nv-trello-mode" aria-label={m("trello.newCard.heading")}>
      <header className="nv-trello-row">
        <h3 className="nv-trello-cardtitle grow">{m("trello.newCard.heading")}</h3>
        <button type="button" className="nv-trello-x" aria-label={m("trello.newCard.leave")} title={m("trello.newCard.leave")} onClick={() => leaveNewCard(project)}>
          <Icon name="close" size={14} />
        </button>
      </header>
      <p className="nv-trello-hint">{m("trello.newCard.text")}</p>
      <p data-free-text="">{m("trello.newCard.board", { board: state.boardName })}</p>
      {reason && <p className="nv-trello-warn" data-free-text="">{reason}</p>}
    </section>
  );
}

export function NewCardPreview() {
  const project = useProject();
  const state = useNewCard(project);
  const layout = useLayout();
  if (!project || !state || state.phase !== "session" || (!state.preview && !state.blockError)) return null;
  const p = state.preview;
  const locked = state.creating || !!state.result;
  const labels = state.labels;
  const hints = p && (labels.status === "ok" || labels.status === "error") ? labelHints(labels.items, p.llmLabels) : [];
  return (
    <section className="nv-card rounded-card nv-trello-preview" aria-label={m("trello.preview.title")}>
      <h3 className="nv-trello-cardtitle">{m("trello.preview.title")}</h3>
      {state.blockError && <p className="nv-trello-error" role="alert">{blockErrorText(state.blockError)}</p>}
      {p && (
        <fieldset className="nv-trello-fieldset" disabled={locked}>
          <label className="nv-trello-field">
            <span className="nv-field-label">{m("trello.preview.name")}</span>
            <input className="nv-input" value={p.name} onChange={(e) => setPreviewName(project, e.target.value)} />
          </label>
          <label className="nv-trello-field">
            <span className="nv-field-label">{m("trello.preview.desc")}</span>
            <textarea className="nv-input nv-trello-textarea" rows={4} value={p.desc} onChange={(e) => setPreviewDesc(project, e.target.value)} />
          </label>
          <div className="nv-trello-field">
            <span className="nv-field-label">{m("trello.preview.checklist")}</span>
            {p.checklist.map((item, i) => (
              <span key={i} className="nv-trello-row">
                <input className="nv-input grow" aria-label={m("trello.preview.item", { n: i + 1 })} value={item} onChange={(e) => setPreviewItem(project, i, e.target.value)} />
                <Button size="sm" variant="ghost" onClick={() => removePreviewItem(project, i)}>{m("trello.preview.removeItem", { n: i + 1 })}</Button>
              </span>
            ))}
            <Button size="sm" onClick={() => addPreviewItem(project)}>{m("trello.preview.addItem")}</Button>
          </div>
          <div className="nv-trello-field">
            <span className="nv-field-label">{m("trello.preview.labels")}</span>
            {labels.status === "loading" && <span className="text-3">{m("trello.form.labelsLoading")}</span>}
            {labels.status === "error" && (
              <span className="nv-trello-row">
                <span className="nv-trello-error">{labels.error}</span>
                <Button size="sm" onClick={() => void loadNewCardLabels(project)}>{m("trello.form.retry")}</Button>
              </span>
            )}
            {labels.status === "ok" && (
              <div className="nv-trello-chips">
                {labels.items.map((l) => (
                  <label key={l.id} className={cx("nv-tlabel nv-trello-chip", labelStyle(l.color))}>
                    <input type="checkbox" checked={p.selectedLabelIds.includes(l.id)} onChange={() => togglePreviewLabel(project, l.id)} />
                    <span data-free-text="">{l.name.trim() !== "" ? l.name : m("trello.preview.unnamedLabel", { color: l.color ?? m("trello.preview.noColor") })}</span>
                  </label>
                ))}
              </div>
            )}
            {hints.map((h, i) => <span key={i} className="text-12 text-3" data-free-text="">{m("trello.preview.hint", { label: h })}</span>)}
          </div>
          <label className="nv-trello-field">
            <span className="nv-field-label">{m("trello.preview.list")}</span>
            <select className="nv-input" value={p.listId} onChange={(e) => setPreviewList(project, e.target.value)}>
              {state.lists.map((l) => <option key={l.id} value={l.id}>{l.name}</option>)}
            </select>
          </label>
        </fieldset>
      )}
      {state.createError && !state.result && (
        <>
          <p className="nv-trello-error" role="alert" data-free-text="">{formErrorText(state.createError, "create")}</p>
          {state.createError.cause === "write_permission_required" && <ReconnectPrompt />}
        </>
      )}
      {p && !state.result && (
        <div className="nv-trello-row">
          <Button variant="primary" reason={state.creating || p.name.trim() === "" ? m("trello.preview.create") : null} onClick={() => void createCardFromPreview(project)}>
            {m("trello.preview.create")}
          </Button>
          {state.creating && <span role="status">{m("trello.preview.creating")}</span>}
        </div>
      )}
      {state.result && (
        <Callout tone="info" title={m("trello.preview.created", { name: state.result.card.name })}>
          {state.result.checklist === "failed" && <p>{m("trello.preview.checklistFailed")}</p>}
          <div className="nv-trello-row">
            <a className="nv-link" href={state.result.card.url} target="_blank" rel="noreferrer">{m("trello.board.openInTrello")}</a>
            <Button
              size="sm"
              variant="primary"
              onClick={() => void planCreatedCard(project).then((ok) => ok && layout.reveal("planejamento"))}
            >
              {m("trello.preview.plan")}
            </Button>
          </div>
        </Callout>
      )}
    </section>
  );
}
