// Diagram blocks. The diagram library is large, so it loads with the first diagram of
// the page (one shared load) and is set up once, with its strict security level.
import { useEffect, useId, useState } from "react";
import { messageText } from "./i18n";
import { tokens } from "./tokens";

export const DIAGRAM_LANGUAGE = "mermaid";

type Mermaid = typeof import("mermaid").default;
let loading: Promise<Mermaid> | null = null;

export function mermaidConfig() {
  const c = tokens.color;
  return {
    startOnLoad: false,
    securityLevel: "strict" as const,
    // What a diagram's own "%%{init}%%" directive or front matter may not set: the library's
    // own list, HTML labels (HTML inside the drawing) and the style texts through which a
    // diagram could make the page fetch an address.
    secure: [
      "secure",
      "securityLevel",
      "startOnLoad",
      "maxTextSize",
      "suppressErrorRendering",
      "maxEdges",
      "htmlLabels",
      "themeCSS",
      "fontFamily",
      "altFontFamily",
    ],
    theme: "base" as const,
    fontFamily: tokens.font.ui,
    // Labels as SVG text, never as HTML inside the drawing.
    htmlLabels: false,
    flowchart: { htmlLabels: false },
    themeVariables: {
      darkMode: true,
      background: c["bg-sunken"],
      mainBkg: c["bg-card"],
      primaryColor: c["bg-card"],
      secondaryColor: c["bg-input"],
      tertiaryColor: c["bg-panel"],
      primaryTextColor: c.text,
      secondaryTextColor: c.text,
      tertiaryTextColor: c.text,
      textColor: c.text,
      lineColor: c["text-2"],
      primaryBorderColor: c.border,
      secondaryBorderColor: c["border-strong"],
      tertiaryBorderColor: c.border,
      noteBkgColor: c["accent-soft-bg"],
      noteTextColor: c["accent-soft-fg"],
      noteBorderColor: c["accent-soft-rail"],
      fontFamily: tokens.font.ui,
    },
  };
}

export function loadMermaid(): Promise<Mermaid> {
  if (!loading) {
    loading = import("mermaid").then((mod) => {
      const mermaid = mod.default;
      mermaid.initialize(mermaidConfig());
      return mermaid;
    });
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}

// Elements that fetch what they name, and style addresses other than the drawing's own
// "#id" references.
const FETCHING = new Set(["image", "img", "use", "feimage", "iframe", "object", "embed", "audio", "video", "script"]);
const STYLE_URL = /url\(\s*(?!["']?#)[^)]*\)/gi;
const STYLE_IMPORT = /@import[^;]*;?/gi;

/** The drawing without anything that would load from outside the page: a diagram's image
 * nodes and styles may name any address, and the drawing itself never needs one. */
export function keepOwnOrigin(svg: string): string {
  const holder = document.createElement("template");
  holder.innerHTML = svg;
  for (const el of Array.from(holder.content.querySelectorAll("*"))) {
    const tag = el.localName.toLowerCase();
    if (tag === "style") {
      el.textContent = (el.textContent ?? "").replace(STYLE_IMPORT, "").replace(STYLE_URL, "none");
      continue;
    }
    const style = el.getAttribute("style");
    if (style) el.setAttribute("style", style.replace(STYLE_IMPORT, "").replace(STYLE_URL, "none"));
    if (!FETCHING.has(tag)) continue;
    const refs = ["href", "xlink:href", "src", "data"].map((a) => el.getAttribute(a)).filter((v): v is string => v !== null);
    if (tag === "script" || refs.some((r) => !r.trim().startsWith("#"))) el.remove();
  }
  return holder.innerHTML;
}

// A node's shape data ("A@{ img: … }") names an image that the library fetches while it
// lays the drawing out, before anything of it reaches the page. The key is renamed, so
// the node is drawn without it.
const IMG_KEY = /(^|[\s,{])(["']?)img\2(\s*:)/g;

export function withoutImageNodes(code: string): string {
  let out = "";
  let i = 0;
  for (let at = code.indexOf("@{"); at >= 0; at = code.indexOf("@{", i)) {
    let end = at + 2;
    let quote = "";
    for (; end < code.length; end++) {
      const c = code[end];
      if (quote) {
        if (c === quote) quote = "";
      } else if (c === '"' || c === "'") {
        quote = c;
      } else if (c === "}") {
        break;
      }
    }
    out += code.slice(i, at) + code.slice(at, end).replace(IMG_KEY, "$1$2nv-img$2$3");
    i = end;
  }
  return out + code.slice(i);
}

let counter = 0;

export function Diagram({ code }: { code: string }) {
  const reactId = useId();
  const [state, setState] = useState<{ status: "rendering" } | { status: "ok"; svg: string } | { status: "error"; message: string }>({
    status: "rendering",
  });
  useEffect(() => {
    let alive = true;
    setState({ status: "rendering" });
    counter += 1;
    const id = `nv-diagram-${reactId.replace(/[^A-Za-z0-9]/g, "")}-${counter}`;
    loadMermaid()
      .then((mermaid) => mermaid.render(id, withoutImageNodes(code)))
      .then(
        ({ svg }) => alive && setState({ status: "ok", svg: keepOwnOrigin(svg) }),
        (err: unknown) => {
          document.getElementById(id)?.remove();
          document.getElementById(`d${id}`)?.remove();
          if (alive) setState({ status: "error", message: err instanceof Error ? err.message : String(err) });
        },
      );
    return () => {
      alive = false;
    };
  }, [code, reactId]);
  if (state.status === "rendering") return <div className="nv-diagram-wait text-12 text-3">{messageText("diagram.rendering")}</div>;
  if (state.status === "error") {
    return (
      <div className="nv-diagram-error">
        <div className="nv-callout nv-callout-warning" role="alert">
          <span data-free-text="">{messageText("diagram.invalid", { message: state.message })}</span>
        </div>
        <pre className="nv-code-plain" data-free-text="">
          <code>{code}</code>
        </pre>
      </div>
    );
  }
  return <figure className="nv-diagram" aria-label={messageText("diagram.figure")} dangerouslySetInnerHTML={{ __html: state.svg }} />;
}
