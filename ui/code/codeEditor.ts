// The code editor of a file tab: CodeMirror set up with the application's keys, theme,
// syntax colours, language by file name and a find panel of our own.
import { Compartment, EditorSelection, EditorState, type Extension } from "@codemirror/state";
import {
  EditorView,
  drawSelection,
  highlightActiveLine,
  highlightActiveLineGutter,
  keymap,
  lineNumbers,
  type Panel,
  type ViewUpdate,
} from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentLess, indentMore } from "@codemirror/commands";
import { HighlightStyle, bracketMatching, indentUnit, syntaxHighlighting } from "@codemirror/language";
import {
  SearchQuery,
  closeSearchPanel,
  findNext,
  findPrevious,
  getSearchQuery,
  openSearchPanel,
  search,
  searchPanelOpen,
  setSearchQuery,
} from "@codemirror/search";
import { tags as t } from "@lezer/highlight";
import { messageText } from "../frame/i18n";
import { tokens } from "../frame/tokens";
import { languageFor } from "./languages";

const c = tokens.color;

export const highlightStyle = HighlightStyle.define([
  { tag: t.comment, color: "#6a9955" },
  { tag: [t.keyword, t.definitionKeyword, t.modifier, t.self, t.null, t.bool, t.processingInstruction], color: "#569cd6" },
  { tag: [t.controlKeyword, t.operatorKeyword, t.moduleKeyword], color: "#c586c0" },
  { tag: [t.string, t.special(t.string), t.attributeValue, t.color], color: "#ce9178" },
  { tag: [t.number, t.unit], color: "#b5cea8" },
  { tag: t.regexp, color: "#d16969" },
  { tag: t.escape, color: "#d7ba7d" },
  { tag: [t.function(t.variableName), t.function(t.propertyName), t.function(t.definition(t.variableName))], color: "#dcdcaa" },
  { tag: [t.typeName, t.className, t.namespace], color: "#4ec9b0" },
  { tag: [t.variableName, t.propertyName, t.attributeName, t.definition(t.variableName)], color: "#9cdcfe" },
  { tag: t.constant(t.variableName), color: "#4fc1ff" },
  { tag: t.operator, color: "#d4d4d4" },
  { tag: t.tagName, color: "#569cd6" },
  { tag: t.angleBracket, color: "#808080" },
  { tag: t.labelName, color: "#c8c8c8" },
  { tag: t.invalid, color: "#f44747" },
  { tag: t.heading, color: "#569cd6", fontWeight: "bold" },
  { tag: t.emphasis, color: "#c586c0", fontStyle: "italic" },
  { tag: t.strong, color: "#569cd6", fontWeight: "bold" },
]);

const theme = EditorView.theme(
  {
    "&": { backgroundColor: c["bg-app"], color: c.text, fontSize: "13px", height: "100%" },
    ".cm-scroller": { fontFamily: tokens.font.editor, lineHeight: "1.5" },
    ".cm-content": { caretColor: c.text },
    ".cm-cursor, .cm-dropCursor": { borderLeftColor: c.text },
    ".cm-gutters": { backgroundColor: c["bg-app"], color: c["text-3"], borderRight: `1px solid ${c["border-subtle"]}` },
    ".cm-activeLineGutter": { backgroundColor: "transparent", color: c.text },
    ".cm-activeLine": { backgroundColor: "transparent", boxShadow: `inset 0 0 0 1px ${c["border-subtle"]}` },
    "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, ::selection": {
      backgroundColor: c["accent-soft-bg"],
    },
    "&.cm-focused .cm-matchingBracket, .cm-matchingBracket": { backgroundColor: c["row-selected"], outline: `1px solid ${c["border-strong"]}` },
    ".cm-searchMatch": { backgroundColor: c["warning-bg"], outline: `1px solid ${c["warning-dot"]}` },
    ".cm-searchMatch.cm-searchMatch-selected": { backgroundColor: c["accent-soft-bg"], outline: `1px solid ${c.accent}` },
    ".cm-panels": { backgroundColor: c["bg-panel"], color: c.text },
    ".cm-panels-top": { borderBottom: `1px solid ${c.border}` },
  },
  { dark: true },
);

// -- find panel ----------------------------------------------------------------------

function matches(state: EditorState, query: SearchQuery): { from: number; to: number }[] {
  const out: { from: number; to: number }[] = [];
  if (!query.valid) return out;
  const cur = query.getCursor(state);
  for (let r = cur.next(); !r.done; r = cur.next()) out.push({ from: r.value.from, to: r.value.to });
  return out;
}

/** The counter: "" for an empty query, "Sem resultados", or "n de m" (n "?" when the selection is no match). */
export function findCounter(state: EditorState, query: SearchQuery): string {
  if (!query.search) return "";
  const all = matches(state, query);
  if (all.length === 0) return messageText("find.none");
  const sel = state.selection.main;
  const i = all.findIndex((r) => r.from === sel.from && r.to === sel.to);
  return messageText("find.count", { n: i >= 0 ? i + 1 : "?", m: all.length });
}

/** Selects the first match at or after `from`, going round to the top when there is none below. */
function selectFirstFrom(view: EditorView, query: SearchQuery, from: number): void {
  if (!query.search || !query.valid) return;
  const all = matches(view.state, query);
  const hit = all.find((r) => r.from >= from) ?? all[0];
  if (!hit) return;
  view.dispatch({ selection: EditorSelection.single(hit.from, hit.to), effects: EditorView.scrollIntoView(hit.from, { y: "center" }) });
}

class FindPanel implements Panel {
  dom: HTMLElement;
  top = true;
  private input: HTMLInputElement;
  private caseBtn: HTMLButtonElement;
  private counter: HTMLElement;
  private caseSensitive = false;

  constructor(private view: EditorView) {
    const q = getSearchQuery(view.state);
    this.caseSensitive = q.caseSensitive;
    const el = (tag: string, cls: string) => {
      const e = document.createElement(tag);
      e.className = cls;
      return e;
    };
    this.dom = el("div", "nv-find");
    this.dom.setAttribute("role", "search");
    this.dom.setAttribute("aria-label", messageText("find.widget"));
    this.input = el("input", "nv-find-input") as HTMLInputElement;
    this.input.type = "text";
    this.input.value = q.search;
    this.input.placeholder = messageText("find.input");
    this.input.setAttribute("aria-label", messageText("find.input"));
    this.input.setAttribute("main-field", "true");
    this.input.spellcheck = false;
    this.input.addEventListener("input", () => this.setQuery());
    this.input.addEventListener("keydown", (e) => this.onKey(e));
    this.caseBtn = el("button", "nv-find-case") as HTMLButtonElement;
    this.caseBtn.type = "button";
    this.caseBtn.textContent = messageText("find.caseSensitive.short");
    this.caseBtn.title = messageText("find.caseSensitive");
    this.caseBtn.setAttribute("aria-label", messageText("find.caseSensitive"));
    this.caseBtn.addEventListener("click", () => {
      this.caseSensitive = !this.caseSensitive;
      this.setQuery();
    });
    this.counter = el("span", "nv-find-count");
    this.counter.setAttribute("aria-live", "polite");
    const button = (key: string, text: string, run: () => void) => {
      const b = el("button", "nv-find-btn") as HTMLButtonElement;
      b.type = "button";
      b.textContent = text;
      b.title = messageText(key);
      b.setAttribute("aria-label", messageText(key));
      b.addEventListener("click", run);
      return b;
    };
    this.dom.append(
      this.input,
      this.caseBtn,
      this.counter,
      button("find.prev", "↑", () => findPrevious(this.view)),
      button("find.next", "↓", () => findNext(this.view)),
      button("find.close", "×", () => this.close()),
    );
    this.refresh();
  }

  mount(): void {
    this.focusInput();
  }

  focusInput(): void {
    this.input.focus();
    this.input.select();
  }

  private close(): void {
    closeSearchPanel(this.view);
    this.view.focus();
  }

  private setQuery(): void {
    const query = new SearchQuery({ search: this.input.value, caseSensitive: this.caseSensitive, literal: true });
    this.view.dispatch({ effects: setSearchQuery.of(query) });
    selectFirstFrom(this.view, query, this.view.state.selection.main.from);
    this.refresh();
  }

  private onKey(e: KeyboardEvent): void {
    if (e.isComposing) return;
    const mod = e.ctrlKey || e.metaKey;
    if (e.key === "Enter") {
      e.preventDefault();
      if (e.shiftKey) findPrevious(this.view);
      else findNext(this.view);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      this.close();
    } else if (mod && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "f") {
      e.preventDefault();
      e.stopPropagation();
      this.input.select();
    }
  }

  private refresh(): void {
    this.caseBtn.setAttribute("aria-pressed", String(this.caseSensitive));
    this.caseBtn.classList.toggle("is-pressed", this.caseSensitive);
    this.counter.textContent = findCounter(this.view.state, getSearchQuery(this.view.state));
  }

  update(u: ViewUpdate): void {
    if (u.docChanged || u.selectionSet || u.transactions.some((tr) => tr.effects.some((e) => e.is(setSearchQuery)))) this.refresh();
  }
}

/** Opens the find panel, or focuses and selects its input when it is open already. */
export function openFind(view: EditorView): boolean {
  if (searchPanelOpen(view.state)) {
    const input = view.dom.querySelector<HTMLInputElement>(".nv-find-input");
    input?.focus();
    input?.select();
    return true;
  }
  return openSearchPanel(view);
}

// -- the editor ------------------------------------------------------------------------

export interface EditorHooks {
  onChange(text: string): void;
  onSave(): void;
}

const spaces = "    ";

function insertTab(view: EditorView): boolean {
  if (view.state.readOnly) return false;
  if (view.state.selection.ranges.some((r) => !r.empty)) return indentMore(view);
  view.dispatch(view.state.replaceSelection(spaces), { scrollIntoView: true, userEvent: "input" });
  return true;
}
function removeIndent(view: EditorView): boolean {
  if (view.state.readOnly) return false;
  return indentLess(view);
}

export class CodeEditor {
  readonly view: EditorView;
  private readonly language = new Compartment();
  private readonly readOnly = new Compartment();
  private quiet = false;

  constructor(parent: HTMLElement, text: string, path: string, readonly: boolean, label: string, hooks: EditorHooks) {
    const extensions: Extension[] = [
      keymap.of([
        { key: "Mod-s", run: () => (hooks.onSave(), true), preventDefault: true },
        { key: "Mod-f", run: openFind, preventDefault: true },
        { key: "Escape", run: (v) => (searchPanelOpen(v.state) ? closeSearchPanel(v) : false) },
        { key: "Tab", run: insertTab, shift: removeIndent },
      ]),
      keymap.of([...defaultKeymap, ...historyKeymap]),
      // Line ends are the file's business: the backend hands "\n" text and keeps the file's own on save.
      EditorState.lineSeparator.of("\n"),
      indentUnit.of(spaces),
      EditorState.tabSize.of(4),
      lineNumbers(),
      highlightActiveLineGutter(),
      highlightActiveLine(),
      drawSelection(),
      history(),
      bracketMatching(),
      syntaxHighlighting(highlightStyle),
      theme,
      search({ top: true, literal: true, scrollToMatch: (range) => EditorView.scrollIntoView(range, { y: "center" }), createPanel: (v) => new FindPanel(v) }),
      this.language.of([]),
      this.readOnly.of(readOnlyExtension(readonly)),
      EditorView.contentAttributes.of({ "aria-label": label }),
      EditorView.updateListener.of((u) => {
        if (u.docChanged && !this.quiet) hooks.onChange(u.state.doc.toString());
      }),
    ];
    this.view = new EditorView({ parent, state: EditorState.create({ doc: text, extensions }) });
    void this.loadLanguage(path);
  }

  private async loadLanguage(path: string): Promise<void> {
    const desc = languageFor(path);
    if (!desc) return;
    try {
      const support = await desc.load();
      this.view.dispatch({ effects: this.language.reconfigure(support) });
    } catch {
      // A language that fails to load leaves the file without highlighting.
    }
  }

  /** Replaces the whole document when the text differs (a reload). */
  setText(text: string): void {
    if (this.view.state.doc.toString() === text) return;
    this.quiet = true;
    try {
      this.view.dispatch({ changes: { from: 0, to: this.view.state.doc.length, insert: text } });
    } finally {
      this.quiet = false;
    }
  }

  setReadonly(readonly: boolean): void {
    this.view.dispatch({ effects: this.readOnly.reconfigure(readOnlyExtension(readonly)) });
  }

  /** Selects [start, end) on a line (UTF-16 columns), the place in the middle, and focuses the editor. */
  select(place: { line?: number; start?: number; end?: number }): void {
    const doc = this.view.state.doc;
    const whole = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? Math.trunc(v) : 0);
    const lineNo = Math.min(Math.max(whole(place.line) || 1, 1), doc.lines);
    const line = doc.line(lineNo);
    const start = Math.min(Math.max(whole(place.start), 0), line.length);
    const end = Math.min(Math.max(whole(place.end), start), line.length);
    this.view.dispatch({
      selection: EditorSelection.single(line.from + start, line.from + end),
      effects: EditorView.scrollIntoView(line.from + start, { y: "center" }),
    });
    this.view.focus();
  }

  destroy(): void {
    this.view.destroy();
  }
}

function readOnlyExtension(readonly: boolean): Extension {
  return [EditorState.readOnly.of(readonly), EditorView.editable.of(!readonly)];
}
