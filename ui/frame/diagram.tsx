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
      .then((mermaid) => mermaid.render(id, code))
      .then(
        ({ svg }) => alive && setState({ status: "ok", svg }),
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
