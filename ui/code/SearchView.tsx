// The "Pesquisar" tab of the sidebar: the project search with its matches grouped by file.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { messageText as m } from "../frame/i18n";
import { errorText, invoke } from "../frame/api";
import { cx } from "../frame/controls";
import { Icon } from "../frame/icons";
import { setSlice, useAppState } from "../frame/store";
import { FileIcon } from "./fileIcons";
import { openFile } from "../core/editorTabs";
import { asResult, hitExcerpt, hitPath, splitHitPath, type SearchResult } from "./search";

type Status = "idle" | "loading" | "done" | "error";

function SearchViewFor({ root }: { root: string }) {
  const [query, setQuery] = useState("");
  const [caseSensitive, setCaseSensitive] = useState(false);
  const [status, setStatus] = useState<Status>("idle");
  const [result, setResult] = useState<SearchResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState<Set<string>>(() => new Set());
  const requestNo = useRef(0);
  const mounted = useRef(true);
  const input = useRef<HTMLInputElement>(null);
  const focusWanted = useAppState((s) => s.ui.searchFocus);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Opening the tab is a wish to search: the caret goes to the field, unless the user is
  // typing somewhere else (the editor, a terminal) while the view appears.
  useEffect(() => {
    const el = document.activeElement as HTMLElement | null;
    if (el && (el.isContentEditable || el.matches("input, textarea, select"))) return;
    input.current?.focus();
  }, []);

  useEffect(() => {
    if (!focusWanted) return;
    input.current?.focus();
    input.current?.select();
    setSlice("ui", { searchFocus: false });
  }, [focusWanted]);

  const run = async () => {
    if (query.trim() === "") return;
    const mine = ++requestNo.current;
    setStatus("loading");
    setResult(null);
    setError(null);
    try {
      const answer = await invoke<unknown>("project_search", { root, query, caseSensitive });
      if (!mounted.current || mine !== requestNo.current) return;
      setResult(asResult(answer));
      setCollapsed(new Set());
      setStatus("done");
    } catch (err) {
      if (!mounted.current || mine !== requestNo.current) return;
      setError(errorText(err));
      setStatus("error");
    }
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
    e.preventDefault();
    void run();
  };

  const toggle = (path: string) =>
    setCollapsed((cur) => {
      const next = new Set(cur);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });

  return (
    <div className="nv-search">
      <div className="nv-search-row">
        <input
          ref={input}
          className="nv-input grow"
          type="text"
          value={query}
          spellCheck={false}
          aria-label={m("search.input")}
          placeholder={m("search.placeholder")}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={onKey}
        />
        <button
          type="button"
          className={cx("nv-search-case", caseSensitive && "is-pressed")}
          aria-pressed={caseSensitive}
          aria-label={m("search.caseSensitive")}
          title={m("search.caseSensitive")}
          onClick={() => setCaseSensitive(!caseSensitive)}
        >
          {m("search.caseSensitive.short")}
        </button>
      </div>
      {status === "loading" && (
        <div className="nv-search-note" role="status" aria-busy="true">
          {m("search.loading")}
        </div>
      )}
      {status === "error" && (
        <div className="nv-search-note is-error" role="alert">
          {m("search.error", { message: error ?? "" })}
        </div>
      )}
      {status === "done" && result && result.total === 0 && <div className="nv-search-note">{m("search.empty")}</div>}
      {status === "done" && result && result.total > 0 && (
        <>
          <div className="nv-search-note">{m("search.summary", { matches: result.total, files: result.files.length })}</div>
          {result.truncated && <div className="nv-search-note is-warning">{m("search.truncated", { max: result.total })}</div>}
          <div className="nv-search-list" role="list" aria-label={m("area.search")}>
            {result.files.map((f) => {
              const open = !collapsed.has(f.path);
              const { name, folder } = splitHitPath(f.path);
              return (
                <div key={f.path} role="listitem" className="nv-search-group">
                  <button type="button" className="nv-search-file" aria-expanded={open} aria-label={m("search.group.toggle", { path: f.path })} onClick={() => toggle(f.path)}>
                    <Icon name={open ? "chevronDown" : "chevronRight"} size={12} />
                    <FileIcon name={name} />
                    <span className="truncate" data-free-text="">
                      {name}
                    </span>
                    {folder && (
                      <span className="nv-search-folder truncate" data-free-text="">
                        {folder}
                      </span>
                    )}
                    <span className="grow" />
                    <span className="nv-search-badge" title={m("search.group.count", { n: f.matches.length })}>
                      {f.matches.length}
                    </span>
                  </button>
                  {open &&
                    f.matches.map((hit, i) => {
                      const ex = hitExcerpt(hit);
                      return (
                        <button
                          key={`${hit.line}:${hit.start}:${i}`}
                          type="button"
                          className="nv-search-hit"
                          aria-label={m("search.result.open", { path: f.path, line: hit.line })}
                          title={m("search.result.line", { line: hit.line })}
                          onClick={() => openFile(hitPath(root, f.path), { line: hit.line, start: hit.start, end: hit.end })}
                        >
                          <span className="nv-search-line">{hit.line}</span>
                          <span className="nv-search-text truncate" data-free-text="">
                            {ex.leading && "…"}
                            {ex.before}
                            <mark>{ex.match}</mark>
                            {ex.after}
                            {ex.trailing && "…"}
                          </span>
                        </button>
                      );
                    })}
                </div>
              );
            })}
          </div>
        </>
      )}
    </div>
  );
}

/** Made afresh for each project: nothing of one project's search survives a switch. */
export function SearchView() {
  const root = useAppState((s) => s.project.current?.path ?? null);
  if (!root) return null;
  return <SearchViewFor key={root} root={root} />;
}
