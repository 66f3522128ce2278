// The one Markdown renderer: GitHub-flavoured Markdown with raw HTML off, only web, mail
// and in-page links, images as links (nothing is fetched), code blocks with a copy button
// and diagrams drawn on first use.
import markdownIt, { type MarkdownIt, type StateCore, type Token } from "markdown-it";
import footnotes from "markdown-it-footnote";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { createPortal } from "react-dom";
import { copyText } from "./api";
import { messageText } from "./i18n";
import { Diagram, DIAGRAM_LANGUAGE } from "./diagram";

const SAFE_SCHEME = /^(https?:|mailto:)/i;
const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:/i;

/** True for links a document may carry: web and mail addresses, and relative or in-page links. */
export function isSafeHref(href: string): boolean {
  // Links arrive percent-encoded; browsers ignore control characters and blanks inside
  // a scheme ("java\tscript:"), so judge the decoded text without them.
  let decoded = href;
  try {
    decoded = decodeURIComponent(href);
  } catch {
    // A malformed escape stays as written.
  }
  const cleaned = decoded.replace(/[\u0000-\u0020\u007f-\u009f]/g, "");
  if (SAFE_SCHEME.test(cleaned)) return true;
  if (HAS_SCHEME.test(cleaned)) return false;
  return !cleaned.startsWith("//");
}

function taskLists(md: MarkdownIt) {
  md.core.ruler.after("inline", "task-lists", (state: StateCore) => {
    const tokens = state.tokens;
    for (let i = 2; i < tokens.length; i++) {
      const inline = tokens[i];
      if (inline.type !== "inline" || tokens[i - 1].type !== "paragraph_open" || tokens[i - 2].type !== "list_item_open") continue;
      const m = /^\[([ xX])\]\s/.exec(inline.content);
      const first = inline.children?.[0];
      if (!m || !first || first.type !== "text") continue;
      first.content = first.content.slice(3).replace(/^\s/, "");
      const box = new state.Token("html_inline", "", 0);
      box.content = `<input class="nv-task" type="checkbox" disabled${m[1] === " " ? "" : " checked"}> `;
      inline.children!.unshift(box);
      tokens[i - 2].attrJoin("class", "nv-task-item");
    }
  });
}

export function createMarkdown(): MarkdownIt {
  const md = markdownIt({ html: false, linkify: true, typographer: false });
  md.validateLink = (url: string) => isSafeHref(url);
  md.use(taskLists);
  md.use(footnotes);
  const defaultLink = md.renderer.rules.link_open ?? ((t, i, o, _e, self) => self.renderToken(t, i, o));
  md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
    const t = tokens[idx];
    const href = String(t.attrGet("href") ?? "");
    if (!href.startsWith("#")) {
      t.attrSet("target", "_blank");
      t.attrSet("rel", "noreferrer noopener");
    }
    return defaultLink(tokens, idx, options, env, self);
  };
  // An image is never loaded: a remote one would tell its server when and where the text
  // was read (and the page has no road to a project's own files). It shows as a link to
  // its address, or as its text alone inside another link.
  md.renderer.rules.image = (tokens, idx, options, env, self) => {
    const t = tokens[idx];
    const src = String(t.attrGet("src") ?? "");
    const alt = self.renderInlineAsText(t.children ?? [], options, env);
    let open = 0;
    for (let i = 0; i < idx; i++) open += tokens[i].type === "link_open" ? 1 : tokens[i].type === "link_close" ? -1 : 0;
    const text = md.utils.escapeHtml(alt || src);
    if (open > 0) return text;
    const external = SAFE_SCHEME.test(src) ? ' target="_blank" rel="noreferrer noopener"' : "";
    return `<a class="nv-md-image" href="${md.utils.escapeHtml(src)}"${external}>${text}</a>`;
  };
  md.renderer.rules.table_open = () => '<div class="nv-md-table"><table>';
  md.renderer.rules.table_close = () => "</table></div>";
  // Fenced blocks become places where React draws the code block or the diagram.
  md.renderer.rules.fence = (tokens, idx, _o, env) => {
    const blocks = (env as { blocks: Token[] }).blocks;
    blocks.push(tokens[idx]);
    return `<div data-nv-block="${blocks.length - 1}"></div>\n`;
  };
  return md;
}

const shared = createMarkdown();

// The link finder compiles its patterns (tens of kilobytes of Unicode classes each) when it
// first meets an address of their kind, the first reply with a web address paying several
// milliseconds for them in its frame. Each step here meets one kind of address, so that the
// patterns can be made ready ahead, one short task at a time.
const SAMPLE_WEB = "Veja https://exemplo.com.br/a?b=1 agora";
const SAMPLE_OTHER = "Escreva para a@exemplo.com, mailto:b@exemplo.com ou //exemplo.com";
export const LINK_WARM_UP: readonly (() => unknown)[] = [
  () => shared.linkify.test(SAMPLE_WEB),
  // Looking for links in a text also looks for mail addresses: their patterns come first.
  () => shared.linkify.test("a@exemplo.com"),
  () => shared.linkify.match(SAMPLE_WEB),
  () => shared.linkify.matchAtStart("https://exemplo.com.br/a"),
  () => shared.normalizeLinkText(shared.normalizeLink("https://exemplo.com.br/a?b=1")),
  () => shared.render(SAMPLE_WEB, { blocks: [] }),
  () => shared.linkify.test("mailto:b@exemplo.com"),
  () => shared.linkify.test("//exemplo.com"),
  () => shared.render(SAMPLE_OTHER, { blocks: [] }),
];

// Footnote anchors are in-page links: each rendered document names its own, so two replies
// on one page never share an anchor.
let documents = 0;

export function renderMarkdown(source: string): { html: string; blocks: { lang: string; code: string }[] } {
  const env = { blocks: [] as Token[], docId: `d${++documents}` };
  const html = shared.render(source, env);
  return {
    html,
    blocks: env.blocks.map((t) => ({ lang: (t.info || "").trim().split(/\s+/)[0].toLowerCase(), code: t.content })),
  };
}

export const COPY_FEEDBACK_MS = 2000;

export function CodeBlock({ code, lang }: { code: string; lang: string }) {
  const [state, setState] = useState<"idle" | "ok" | "fail">("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const text = code.endsWith("\n") ? code.slice(0, -1) : code;
  const copy = async () => {
    const ok = await copyText(text);
    setState(ok ? "ok" : "fail");
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setState("idle"), COPY_FEEDBACK_MS);
  };
  const label = state === "ok" ? messageText("markdown.copied") : state === "fail" ? messageText("markdown.copyFailed") : messageText("markdown.copy");
  return (
    <div className="nv-code">
      <pre data-free-text="" data-lang={lang || undefined}>
        <code>{text}</code>
      </pre>
      <button type="button" className={`nv-code-copy is-${state}`} onClick={copy} aria-label={label} title={label}>
        {label}
      </button>
    </div>
  );
}

export function Markdown({ source, className }: { source: string; className?: string }) {
  const { html, blocks } = useMemo(() => renderMarkdown(source), [source]);
  const ref = useRef<HTMLDivElement>(null);
  const [slots, setSlots] = useState<Element[]>([]);
  useLayoutEffect(() => {
    const el = ref.current;
    const found = el ? Array.from(el.querySelectorAll("[data-nv-block]")) : [];
    // Most texts hold no block: keeping the empty list spares each new text a second render.
    setSlots((cur) => (found.length === 0 && cur.length === 0 ? cur : found));
  }, [html]);
  const onClick = (e: MouseEvent) => {
    const a = (e.target as Element).closest?.("a[href]");
    if (!a) return;
    const href = a.getAttribute("href") ?? "";
    // Web and mail addresses keep their click: the link opens as a new window, which the
    // window never shows and hands to the user's browser instead. (The page's URL opener
    // only knows the product's own addresses, so it cannot carry an arbitrary link.)
    if (SAFE_SCHEME.test(href) && a.getAttribute("target") === "_blank") return;
    e.preventDefault();
    if (href.startsWith("#")) {
      const id = decodeURIComponent(href.slice(1));
      const target = Array.from(ref.current?.querySelectorAll("[id]") ?? []).find((el) => el.id === id);
      target?.scrollIntoView?.();
    }
  };
  return (
    <div className={`nv-md text-13 ${className ?? ""}`} onClick={onClick}>
      <div ref={ref} data-free-text="" dangerouslySetInnerHTML={{ __html: html }} />
      {slots.map((slot) => {
        const i = Number(slot.getAttribute("data-nv-block"));
        const b = blocks[i];
        if (!b || !slot.isConnected) return null;
        return createPortal(
          b.lang === DIAGRAM_LANGUAGE ? <Diagram code={b.code} /> : <CodeBlock code={b.code} lang={b.lang} />,
          slot,
          `${html.length}-${i}`,
        );
      })}
    </div>
  );
}
