// Settings › Painel: budget, exchange rate, goals, the failure window after publishing and
// each saved board's "Em andamento" list.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText, invoke } from "../frame/api";
import { Button, SegmentedControl } from "../frame/controls";
import { messageText as m } from "../frame/i18n";
import { getState, setSlice } from "../frame/store";
import { mainProjectOf } from "../core/history";
import { PANEL_PREF_KEYS, parseBoardOf, parseInProgressList, type Currency } from "./compute";
import {
  changedEntries, checkEntries, entriesOf, formOf, listOptions, loadedFrom, snapshotOf, type BoardSetting, type SettingsForm,
} from "./settings";

type Lists = { loading: true } | { ok: true; lists: { id: string; name: string }[] } | { error: true };
const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

async function pref(key: string): Promise<unknown> {
  try {
    return await invoke<unknown>("prefs_get", { key });
  } catch {
    return null;
  }
}

async function boardsOfProjects(): Promise<BoardSetting[]> {
  const s = getState();
  const paths = [s.project.current?.path ?? null, ...s.project.recent.map((r) => r.path), ...(s.painel.projects as string[])];
  const mains: string[] = [];
  for (const p of paths) {
    if (!p) continue;
    const main = mainProjectOf(p, s);
    if (main && !mains.includes(main)) mains.push(main);
  }
  const ids = (await Promise.all(mains.map((p) => pref(`trello.board:${p}`).then(parseBoardOf)))).filter((b): b is string => b !== null);
  const unique = [...new Set(ids)];
  const names = new Map<string, string>();
  for (const b of s.trello.boards) if (isObj(b) && typeof b.id === "string" && typeof b.name === "string") names.set(b.id, b.name);
  if (unique.some((id) => !names.has(id))) {
    try {
      const list = await invoke<unknown>("trello_boards", {});
      if (Array.isArray(list)) for (const b of list) if (isObj(b) && typeof b.id === "string" && typeof b.name === "string") names.set(b.id, b.name);
    } catch {
      // the id stands in for the name
    }
  }
  const lists = await Promise.all(unique.map((id) => pref(`trello.inProgressList:${id}`).then(parseInProgressList)));
  return unique.map((id, i) => ({ boardId: id, name: names.get(id) ?? id, inProgressListId: lists[i] }));
}

// The backend is asked even when no Trello view has loaded the connection yet: a Trello
// that is not connected answers with an error, which marks that board alone.
async function boardLists(boardId: string): Promise<Lists> {
  try {
    const board = await invoke<unknown>("trello_board", { boardId });
    const raw = isObj(board) && Array.isArray(board.lists) ? (board.lists as unknown[]).filter(isObj) : [];
    const lists = raw
      .map((l) => ({ id: String(l.id ?? ""), name: String(l.name ?? ""), pos: typeof l.pos === "number" ? l.pos : 0 }))
      .sort((a, b) => a.pos - b.pos)
      .map(({ id, name }) => ({ id, name }));
    return { ok: true, lists };
  } catch (e) {
    if (/^(invalid_token|not_connected|no_api_key):/.test(errorText(e))) setSlice("trello", { connected: false, error: errorText(e) });
    return { error: true };
  }
}

export function BudgetSection() {
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [boards, setBoards] = useState<BoardSetting[]>([]);
  const [lists, setLists] = useState<Record<string, Lists>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const snapshot = useRef<Record<string, string>>({});
  const root = useRef<HTMLDivElement>(null);

  // "Salvar" is at the foot of a long form: a refused value is brought into view, or the
  // click would look like it did nothing.
  useEffect(() => {
    if (Object.keys(errors).length === 0) return;
    root.current?.querySelector(".nv-field-error")?.scrollIntoView?.({ block: "center" });
  }, [errors]);

  useEffect(() => {
    let alive = true;
    (async () => {
      const [values, found] = await Promise.all([Promise.all(PANEL_PREF_KEYS.map(pref)), boardsOfProjects()]);
      if (!alive) return;
      const loaded = loadedFrom(Object.fromEntries(PANEL_PREF_KEYS.map((k, i) => [k, values[i]])), found);
      const f = formOf(loaded);
      snapshot.current = snapshotOf(entriesOf(f, found));
      setBoards(found);
      setForm(f);
      setLists(Object.fromEntries(found.map((b) => [b.boardId, { loading: true } as Lists])));
      for (const b of found) void boardLists(b.boardId).then((l) => alive && setLists((cur) => ({ ...cur, [b.boardId]: l })));
    })();
    return () => { alive = false; };
  }, []);

  if (!form) {
    return (
      <div className="nv-settings-section">
        <h2 className="nv-settings-title">{m("settings.budget.title")}</h2>
        <p className="nv-settings-intro" role="status">{m("painel.loading")}</p>
      </div>
    );
  }
  const edit = (patch: Partial<SettingsForm>) => {
    setForm({ ...form, ...patch });
    setStatus(null);
  };
  const save = async () => {
    if (saving) return;
    setStatus(null);
    setFailure(null);
    const entries = entriesOf(form, boards);
    const found = checkEntries(form, entries);
    setErrors(found);
    if (Object.keys(found).length > 0) return;
    setSaving(true);
    try {
      for (const [key, value] of changedEntries(entries, snapshot.current)) {
        try {
          await invoke("prefs_set", { key, value });
        } catch (e) {
          setFailure(m("settings.budget.saveError", { message: errorText(e).replace(/^invalid_pref:/, "").trim() }));
          return;
        }
      }
      snapshot.current = snapshotOf(entries);
      setStatus(m("settings.budget.saved"));
    } finally {
      setSaving(false);
    }
  };
  const err = (field: string) => (errors[field] ? <div className="nv-field-error" role="alert">{m(errors[field])}</div> : null);
  const currency = (label: string, value: Currency, onChange: (c: Currency) => void) => (
    <SegmentedControl flavour="radio" size="sm" label={label} value={value} onChange={onChange}
      items={(["USD", "BRL"] as Currency[]).map((c) => ({ value: c, label: m(`painel.currency.${c}`) }))} />
  );

  return (
    <div className="nv-settings-section nv-budget" ref={root}>
      <h2 className="nv-settings-title">{m("settings.budget.title")}</h2>
      <p className="nv-settings-intro">{m("settings.budget.intro")}</p>
      <Card title={m("settings.budget.card.budget")}>
        <Field label={m("settings.budget.amount")} hint={m("settings.budget.amount.hint")}>
          <div className="nv-budget-row">
            <NumberInput label={m("settings.budget.amount")} value={form.budgetAmount} onChange={(v) => edit({ budgetAmount: v })} />
            {currency(m("settings.budget.amount.currency"), form.budgetCurrency, (c) => edit({ budgetCurrency: c }))}
          </div>
          {err("budget")}
        </Field>
        <Field label={m("settings.budget.fx")} hint={m("settings.budget.fx.hint")}>
          <NumberInput label={m("settings.budget.fx")} value={form.fxRate} onChange={(v) => edit({ fxRate: v })} />
          {err("fxRate")}
        </Field>
      </Card>
      <Card title={m("settings.budget.card.goals")}>
        {err("slos")}
        <Field label={m("settings.budget.leadTime")}><NumberInput label={m("settings.budget.leadTime")} value={form.leadTimeDays} onChange={(v) => edit({ leadTimeDays: v })} /></Field>
        <Field label={m("settings.budget.firstTry")}><NumberInput label={m("settings.budget.firstTry")} value={form.firstTrySuccessPct} onChange={(v) => edit({ firstTrySuccessPct: v })} /></Field>
        <Field label={m("settings.budget.cost")}>
          <div className="nv-budget-row">
            <NumberInput label={m("settings.budget.cost")} value={form.costAmount} onChange={(v) => edit({ costAmount: v })} />
            {currency(m("settings.budget.cost.currency"), form.costCurrency, (c) => edit({ costCurrency: c }))}
          </div>
        </Field>
        <Field label={m("settings.budget.deliveries")}><NumberInput label={m("settings.budget.deliveries")} value={form.deliveries} onChange={(v) => edit({ deliveries: v })} /></Field>
        <Field label={m("settings.budget.publishFailure")} hint={m("settings.budget.publishFailure.hint")}>
          <NumberInput label={m("settings.budget.publishFailure")} value={form.publishFailureDays} onChange={(v) => edit({ publishFailureDays: v })} />
          {err("publishFailureDays")}
        </Field>
      </Card>
      <Card title={m("settings.budget.card.lists")} hint={m("settings.budget.lists.hint")}>
        {boards.length === 0 ? <p className="text-3">{m("settings.budget.noBoards")}</p> : boards.map((b) => {
          const l = lists[b.boardId] ?? { loading: true };
          const key = `trello.inProgressList:${b.boardId}`;
          const options = listOptions("ok" in l ? l.lists : [], form.inProgress[b.boardId] || null);
          return (
            <Field key={b.boardId} label={b.name} free>
              <select aria-label={m("settings.budget.list", { board: b.name })} value={form.inProgress[b.boardId] ?? ""} disabled={"loading" in l}
                onChange={(e) => edit({ inProgress: { ...form.inProgress, [b.boardId]: e.target.value } })}>
                <option value="">{m("settings.budget.list.none")}</option>
                {options.map((o) => <option key={o.id} value={o.id}>{o.name}</option>)}
              </select>
              {"loading" in l && <div className="nv-field-hint">{m("settings.budget.list.loading")}</div>}
              {"error" in l && <div className="nv-field-hint">{m("settings.budget.list.failed")}</div>}
              {err(key)}
            </Field>
          );
        })}
      </Card>
      <div className="nv-budget-footer">
        <Button variant="primary" reason={saving ? m("settings.budget.saving") : null} onClick={() => void save()}>
          {saving ? m("settings.budget.saving") : m("settings.budget.save")}
        </Button>
        {status && <span className="text-3" role="status">{status}</span>}
        {failure && <span className="nv-field-error" role="alert" data-free-text="">{failure}</span>}
      </div>
    </div>
  );
}

function Card({ title, hint, children }: { title: string; hint?: string; children: ReactNode }) {
  return (
    <section className="nv-card rounded-card nv-settings-card nv-budget-card" aria-label={title}>
      <h3 className="nv-budget-cardtitle">{title}</h3>
      {hint && <div className="nv-field-hint">{hint}</div>}
      {children}
    </section>
  );
}

function Field({ label, hint, free, children }: { label: string; hint?: string; free?: boolean; children: ReactNode }) {
  return (
    <div className="nv-field">
      <div className="nv-field-label" data-free-text={free ? "" : undefined}>{label}</div>
      {children}
      {hint && <div className="nv-field-hint">{hint}</div>}
    </div>
  );
}

function NumberInput({ label, value, onChange }: { label: string; value: string; onChange: (v: string) => void }) {
  return <input className="nv-budget-input" type="text" inputMode="decimal" aria-label={label} value={value} onChange={(e) => onChange(e.target.value)} />;
}
