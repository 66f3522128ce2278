// The documents a conversation produces (SPEC.md, PLAN.md, PHASES.md), shown in the
// centre of the "conversar" mode.
import { lazy, Suspense, useEffect, useMemo, useRef, useState } from "react";
import { invoke, errorText, listen } from "./api";
import { messageText } from "./i18n";
import { Button, EmptyState, SegmentedControl } from "./controls";
import { getState, setSlice, useAppState } from "./store";
import { switchMode } from "./navigation";

// The renderer (and its Markdown parser) loads when a document is first shown.
const Markdown = lazy(() => import("./markdown").then((m) => ({ default: m.Markdown })));

export type DocKind = "spec" | "plan" | "phases";
export const DOC_FILES: Record<DocKind, string> = { spec: "SPEC.md", plan: "PLAN.md", phases: "PHASES.md" };
const DOC_KINDS: DocKind[] = ["spec", "plan", "phases"];
const DOC_LABEL: Record<DocKind, string> = { spec: "glossary.spec", plan: "glossary.plan", phases: "glossary.phases" };

export interface ConversationDoc {
  kind: DocKind;
  path: string;
  listed: boolean;
}

interface Artifacts {
  files?: { path?: unknown }[];
  slug?: unknown;
}

/** The conversation's documents, from its artefacts event (files listed, else the feature folder). */
export function conversationDocs(artifacts: unknown): ConversationDoc[] {
  const a = (artifacts && typeof artifacts === "object" ? artifacts : {}) as Artifacts;
  const files = Array.isArray(a.files) ? a.files.map((f) => (typeof f?.path === "string" ? f.path : "")).filter(Boolean) : [];
  const slug = typeof a.slug === "string" && a.slug ? a.slug : null;
  const out: ConversationDoc[] = [];
  for (const kind of DOC_KINDS) {
    const name = DOC_FILES[kind];
    const listed = files.find((p) => p.split("/").pop() === name);
    if (listed) out.push({ kind, path: listed, listed: true });
    else if (slug) out.push({ kind, path: `.spec/features/${slug}/${name}`, listed: false });
  }
  return out;
}

export function joinUnder(root: string, path: string): string {
  if (path.startsWith("/")) return path;
  const r = root.replace(/\/+$/, "");
  if (path === r || path.startsWith(r + "/")) return path;
  return `${r}/${path}`;
}

/** Opens a path: a document of the active conversation in "conversar", anything else in the editor. */
export function openArtifact(path: string, openInEditor?: (path: string) => void): void {
  const root = getState().project.current?.path ?? "";
  const docs = conversationDocs(getState().session.artifacts);
  const hit = docs.find((d) => d.path === path || joinUnder(root, d.path) === joinUnder(root, path));
  if (hit) {
    setSlice("ui", { artifactPath: hit.path });
    switchMode("conversar");
    return;
  }
  if (openInEditor) openInEditor(path);
  else setSlice("editor", (e) => ({ reveal: { path: joinUnder(root, path) }, active: e.active }));
}

export function ArtifactViewer({ path, text, mode, onMode }: { path: string; text: string; mode?: "rendered" | "source"; onMode?: (m: "rendered" | "source") => void }) {
  const [own, setOwn] = useState<"rendered" | "source">("rendered");
  const view = mode ?? own;
  const setView = onMode ?? setOwn;
  return (
    <section className="nv-artifact" aria-label={messageText("artifacts.section", { path })}>
      <header className="nv-artifact-head">
        <span className="font-mono text-12 text-2 truncate" title={path} data-free-text="">
          {path}
        </span>
        <SegmentedControl
          flavour="radio"
          size="sm"
          label={messageText("artifacts.viewMode")}
          value={view}
          onChange={setView}
          items={[
            { value: "rendered", label: messageText("artifacts.rendered") },
            { value: "source", label: messageText("artifacts.source") },
          ]}
        />
      </header>
      <div className="nv-artifact-body">
        {view === "rendered" ? (
          <Suspense fallback={<div className="nv-muted-line">{messageText("artifacts.loading")}</div>}>
            <Markdown source={text} />
          </Suspense>
        ) : (
          <pre className="nv-source font-mono text-12" data-free-text="">
            {text}
          </pre>
        )}
      </div>
    </section>
  );
}

interface FileContent {
  text?: unknown;
  eol?: unknown;
  finalNewline?: unknown;
}

/** The document as saved: its own line ends and its final newline when it had one. */
export function withOwnLineEnds(r: FileContent | null): string {
  let text = typeof r?.text === "string" ? r.text : "";
  const eol = r?.eol === "crlf" ? "\r\n" : "\n";
  if (eol === "\r\n") text = text.replace(/\r?\n/g, "\r\n");
  if (r?.finalNewline === true && !text.endsWith("\n")) text += eol;
  return text;
}

type Read = { status: "loading" } | { status: "ok"; text: string } | { status: "error"; message: string } | { status: "missing" };

export function DocumentsPanel({ root }: { root: string }) {
  const artifacts = useAppState((s) => s.session.artifacts);
  const artifactPath = useAppState((s) => s.ui.artifactPath);
  const docs = useMemo(() => conversationDocs(artifacts), [artifacts]);
  const key = JSON.stringify(docs);
  const [reads, setReads] = useState<Record<string, Read>>({});
  const [treeTick, setTreeTick] = useState(0);
  const [mode, setMode] = useState<"rendered" | "source">("rendered");
  const [selected, setSelected] = useState<DocKind>("spec");
  const round = useRef(0);

  useEffect(() => listen("fs://tree-changed", () => setTreeTick((t) => t + 1)), []);

  useEffect(() => {
    const mine = ++round.current;
    setReads(Object.fromEntries(docs.map((d) => [d.kind, { status: "loading" } as Read])));
    for (const d of docs) {
      invoke<FileContent>("file_read", { path: joinUnder(root, d.path) }).then(
        (r) => {
          if (mine !== round.current) return;
          const text = withOwnLineEnds(r);
          setReads((prev) => ({ ...prev, [d.kind]: { status: "ok", text } }));
        },
        (err) => {
          if (mine !== round.current) return;
          setReads((prev) => ({ ...prev, [d.kind]: d.listed ? { status: "error", message: errorText(err) } : { status: "missing" } }));
        },
      );
    }
    // The list is compared by its text, so a new but equal artefacts object reads nothing again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, root, treeTick]);

  const present = docs.filter((d) => reads[d.kind] && reads[d.kind].status !== "missing");
  const presentKinds = new Set(present.map((d) => d.kind));

  useEffect(() => {
    const wanted = docs.find((d) => d.path === artifactPath);
    if (wanted) setSelected(wanted.kind);
  }, [artifactPath, key]);

  const current = presentKinds.has(selected) ? selected : present[0]?.kind;

  if (present.length === 0) {
    return (
      <EmptyState icon="files" text={messageText("documents.empty")}>
        <Button variant="primary" onClick={() => setSlice("ui", (u) => ({ chatFocus: u.chatFocus + 1 }))}>
          {messageText("documents.goToChat")}
        </Button>
      </EmptyState>
    );
  }
  const doc = docs.find((d) => d.kind === current)!;
  const read = reads[doc.kind];
  return (
    <div className="nv-documents">
      <SegmentedControl
        flavour="tabs"
        label={messageText("documents.tabs")}
        value={current ?? null}
        onChange={setSelected}
        items={DOC_KINDS.map((k) => ({
          value: k,
          label: messageText(DOC_LABEL[k]),
          reason: presentKinds.has(k) ? null : messageText("documents.missing", { doc: messageText(DOC_LABEL[k]) }),
        }))}
      />
      <div className="nv-documents-body" role="tabpanel">
        {read.status === "loading" && <div className="nv-muted-line">{messageText("artifacts.loading")}</div>}
        {read.status === "error" && (
          <div className="nv-callout nv-callout-warning" role="alert">
            <span data-free-text="">{messageText("artifacts.error", { message: read.message })}</span>
          </div>
        )}
        {read.status === "ok" && <ArtifactViewer path={doc.path} text={read.text} mode={mode} onMode={setMode} />}
      </div>
    </div>
  );
}
