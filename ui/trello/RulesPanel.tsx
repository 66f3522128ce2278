// The board's automation rules and final list.
import { useEffect, useId, useRef, useState } from "react";
import { Badge, Button } from "../frame/controls";
import { messageText as m } from "../frame/i18n";
import { setSlice, useAppState } from "../frame/store";
import { COMMANDS, MOMENTS, addRule, loadFlow, removeRule, type Flow, type Rule, type RuleCommand, type RuleMoment } from "./automation";
import { finalListOf, saveDoneList, type BoardSnapshot, type TrelloBoard } from "../core/trelloState";

const taken = (rules: readonly Rule[], command: string, moment: string) => rules.some((r) => r.command === command && r.moment === moment);
export const firstFreeMoment = (rules: readonly Rule[], command: string): RuleMoment | null => MOMENTS.find((mo) => !taken(rules, command, mo)) ?? null;

/** One rule as a sentence; a list the board lost is named by its id with a badge. */
export function RuleLine({ rule, board }: { rule: Rule; board: BoardSnapshot | null }) {
  const list = board?.lists.find((l) => l.id === rule.listId);
  const text = m("trello.rules.line", { command: m(`trello.rules.cmd.${rule.command}`), moment: m(`trello.rules.moment.${rule.moment}`), list: list ? list.name : rule.listId });
  return (
    <span className="grow">
      <span data-free-text="">{text}</span>
      {!list && <> <Badge tone="warning">{m("trello.rules.listGone")}</Badge></>}
    </span>
  );
}

export function RulesPanel({ boardId, focusFinal }: { boardId: string; focusFinal: number }) {
  const flow = useAppState((s) => s.trelloAutomation.flow) as Flow;
  const board = useAppState((s) => s.trello.board) as BoardSnapshot | null;
  const boards = useAppState((s) => s.trello.boards) as TrelloBoard[];
  const finalList = useAppState((s) => finalListOf(s.trello));
  const [adding, setAdding] = useState(false);
  const finalRef = useRef<HTMLSelectElement>(null);
  const finalId = useId();
  useEffect(() => {
    setAdding(false);
    void loadFlow(boardId);
  }, [boardId]);
  useEffect(() => {
    if (focusFinal > 0) finalRef.current?.focus();
  }, [focusFinal]);
  const name = boards.find((b) => b.id === boardId)?.name ?? "";
  const title = m("trello.rules.title", { board: name });
  const loaded = flow.boardId === boardId && !flow.loading;
  return (
    <section className="nv-card rounded-card nv-trello-rules" aria-label={title}>
      <header className="nv-trello-row">
        <h3 className="nv-trello-cardtitle grow" data-free-text="">{title}</h3>
        <Button size="sm" variant="ghost" onClick={() => setSlice("trelloAutomation", { flowOpen: false })}>{m("trello.rules.close")}</Button>
      </header>
      <div className="nv-trello-rulesection">
        <div className="nv-smallcaps">{m("trello.rules.finalSection")}</div>
        <label htmlFor={finalId} className="nv-field-label">{m("trello.rules.finalChoice")}</label>
        <select id={finalId} ref={finalRef} className="nv-input" value={finalList ?? ""} onChange={(e) => void saveDoneList(boardId, e.target.value === "" ? null : e.target.value)}>
          <option value="">{m("trello.rules.none")}</option>
          {(board?.lists ?? []).map((l) => <option key={l.id} value={l.id}>{l.name}</option>)}
        </select>
        <p className="nv-trello-hint">{m("trello.rules.finalHint")}</p>
      </div>
      {flow.error && <p className="nv-trello-error" role="alert">{flow.error}</p>}
      {loaded && flow.rules.length === 0 && <p className="nv-trello-hint">{m("trello.rules.empty")}</p>}
      {flow.boardId === boardId && flow.rules.length > 0 && (
        <ul className="nv-trello-rulelist">
          {flow.rules.map((r) => (
            <li key={`${r.command}|${r.moment}`} className="nv-trello-row">
              <RuleLine rule={r} board={board} />
              <Button size="sm" variant="ghost" onClick={() => void removeRule(boardId, r.command, r.moment)}>{m("trello.rules.remove")}</Button>
            </li>
          ))}
        </ul>
      )}
      {adding ? (
        <AddRuleForm boardId={boardId} rules={flow.boardId === boardId ? flow.rules : []} board={board} onDone={() => setAdding(false)} />
      ) : (
        <Button size="sm" reason={flow.loading ? m("trello.rules.add") : null} onClick={() => setAdding(true)}>{m("trello.rules.add")}</Button>
      )}
    </section>
  );
}

function AddRuleForm({ boardId, rules, board, onDone }: { boardId: string; rules: Rule[]; board: BoardSnapshot | null; onDone: () => void }) {
  const lists = board?.lists ?? [];
  const [command, setCommand] = useState<RuleCommand>(COMMANDS[0]);
  const [moment, setMoment] = useState<RuleMoment>(() => firstFreeMoment(rules, COMMANDS[0]) ?? MOMENTS[0]);
  const [listId, setListId] = useState(lists[0]?.id ?? "");
  const [saving, setSaving] = useState(false);
  const ids = { c: useId(), mo: useId(), l: useId() };
  const pairFree = !taken(rules, command, moment);
  const canSave = pairFree && listId !== "" && lists.some((l) => l.id === listId) && !saving;
  return (
    <form
      className="nv-trello-ruleform"
      aria-label={m("trello.rules.add")}
      onSubmit={(e) => {
        e.preventDefault();
        if (!canSave) return;
        setSaving(true);
        void addRule(boardId, { command, moment, listId }).then((ok) => {
          setSaving(false);
          if (ok) onDone();
        });
      }}
    >
      <label htmlFor={ids.c} className="nv-field-label">{m("trello.rules.command")}</label>
      <select
        id={ids.c}
        className="nv-input"
        value={command}
        onChange={(e) => {
          const next = e.target.value as RuleCommand;
          setCommand(next);
          if (taken(rules, next, moment)) {
            const free = firstFreeMoment(rules, next);
            if (free) setMoment(free);
          }
        }}
      >
        {COMMANDS.map((c) => <option key={c} value={c}>{m(`trello.rules.cmd.${c}`)}</option>)}
      </select>
      <label htmlFor={ids.mo} className="nv-field-label">{m("trello.rules.moment")}</label>
      <select id={ids.mo} className="nv-input" value={moment} onChange={(e) => setMoment(e.target.value as RuleMoment)}>
        {MOMENTS.map((mo) => {
          const used = taken(rules, command, mo);
          const label = m(`trello.rules.moment.${mo}`);
          return <option key={mo} value={mo} disabled={used}>{used ? m("trello.rules.taken", { moment: label }) : label}</option>;
        })}
      </select>
      <label htmlFor={ids.l} className="nv-field-label">{m("trello.rules.target")}</label>
      <select id={ids.l} className="nv-input" value={listId} onChange={(e) => setListId(e.target.value)}>
        {lists.map((l) => <option key={l.id} value={l.id}>{l.name}</option>)}
      </select>
      <div className="nv-trello-row">
        <Button type="submit" variant="primary" reason={canSave ? null : m("trello.rules.save")}>{m("trello.rules.save")}</Button>
        <Button variant="ghost" onClick={onDone}>{m("trello.rules.cancel")}</Button>
      </div>
    </form>
  );
}
