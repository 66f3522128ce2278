// File-type icons of the tree, the editor tabs and the search results, by extension.
import type { ReactElement } from "react";

export type FileIconKind = "ts" | "js" | "json" | "md" | "css" | "html" | "rs" | "sh" | "config" | "image" | "file";

const GROUPS: [FileIconKind, string[]][] = [
  ["ts", ["ts", "tsx"]],
  ["js", ["js", "jsx", "mjs", "cjs"]],
  ["json", ["json"]],
  ["md", ["md"]],
  ["css", ["css"]],
  ["html", ["html"]],
  ["rs", ["rs"]],
  ["sh", ["sh", "bash"]],
  ["config", ["toml", "yaml", "yml"]],
  ["image", ["png", "jpg", "jpeg", "gif", "svg", "webp"]],
];

/** The extension: the text after the last "." of the name, lower-cased; none when the only "." leads. */
export function extensionOf(name: string): string | null {
  const i = name.lastIndexOf(".");
  if (i <= 0) return null;
  return name.slice(i + 1).toLowerCase();
}

export function fileIconKind(name: string): FileIconKind {
  const ext = extensionOf(name.slice(name.lastIndexOf("/") + 1));
  if (ext === null) return "file";
  for (const [kind, exts] of GROUPS) if (exts.includes(ext)) return kind;
  return "file";
}

// A page with a short tag for the typed files; folders open and closed.
const TAG: Partial<Record<FileIconKind, [string, string]>> = {
  ts: ["TS", "#4c8dff"],
  js: ["JS", "#e8c547"],
  json: ["{}", "#e8a948"],
  md: ["M", "#a7adb6"],
  css: ["#", "#c4b2ff"],
  html: ["<>", "#e58a5c"],
  rs: ["R", "#d9895b"],
  sh: ["$", "#4cc38a"],
  config: ["≡", "#5cc8d7"],
};

export function FileIcon({ name, folder, open }: { name: string; folder?: boolean; open?: boolean }): ReactElement {
  const common = { width: 14, height: 14, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", strokeWidth: 1.6, "aria-hidden": true, className: "nv-ficon" };
  if (folder) {
    return open ? (
      <svg {...common} data-icon="folder-open">
        <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v1H7.5a2 2 0 0 0-1.9 1.4L3 19z" />
        <path d="M3 19l2.6-7.6A2 2 0 0 1 7.5 10H22l-2.7 7.7A2 2 0 0 1 17.4 19z" />
      </svg>
    ) : (
      <svg {...common} data-icon="folder">
        <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
      </svg>
    );
  }
  const kind = fileIconKind(name);
  if (kind === "image") {
    return (
      <svg {...common} data-icon="image">
        <rect x="3" y="4" width="18" height="16" rx="2" />
        <circle cx="9" cy="10" r="2" />
        <path d="m21 17-5-5-9 8" />
      </svg>
    );
  }
  const tag = TAG[kind];
  return (
    <svg {...common} data-icon={kind}>
      <path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z" />
      <path d="M14 3v5h5" />
      {tag && (
        <text x="12" y="18" textAnchor="middle" fontSize="7.5" fontWeight="700" fill={tag[1]} stroke="none">
          {tag[0]}
        </text>
      )}
    </svg>
  );
}
