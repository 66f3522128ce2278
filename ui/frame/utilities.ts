// Builds the utility-class sheet from the tokens at build time (the Vite config turns it
// into a style sheet; the page never runs this).
import { tokens } from "./tokens";

const esc = (name: string) => name.replace(/\./g, "\\.");

export function utilityCss(t = tokens): string {
  const out: string[] = [];
  const root: string[] = [];
  for (const [name, value] of Object.entries(t.color)) root.push(`--color-${name}:${value};`);
  for (const [name, value] of Object.entries(t.radius)) root.push(`--radius-${name}:${value};`);
  root.push(`--font-ui:${t.font.ui};`, `--font-mono:${t.font.mono};`);
  root.push(`--font-editor:${t.font.editor};`, `--font-terminal:${t.font.terminal};`);
  root.push(`--size-rail:${t.size.rail}px;`);
  for (const [name, value] of Object.entries(t.code)) root.push(`--code-${name}:${value};`);
  out.push(`:root{${root.join("")}}`);

  for (const name of Object.keys(t.color)) {
    out.push(`.bg-${name}{background-color:var(--color-${name})}`);
    out.push(`.text-${name}{color:var(--color-${name})}`);
    out.push(`.border-${name}{border-color:var(--color-${name})}`);
  }
  // Plain "text" is the default colour; its prefix form above already covers "text-2" etc.
  out.push(`.text{color:var(--color-text)}`);
  for (const px of t.fontSize) out.push(`.text-${esc(String(px))}{font-size:${px}px}`);
  for (const name of Object.keys(t.radius)) {
    out.push(`.rounded-${name}{border-radius:var(--radius-${name})}`);
  }
  out.push(`.font-ui{font-family:var(--font-ui)}`, `.font-mono{font-family:var(--font-mono)}`);
  for (const [name, [bg, fg]] of Object.entries(t.label).flatMap(([c, v]) =>
    Object.entries(v).map(([variant, pair]) => [variant === "base" ? c : `${c}-${variant}`, pair] as const),
  )) {
    out.push(`.label-${name}{background-color:${bg};color:${fg}}`);
  }

  // Layout vocabulary shared by every view.
  const spacing = [0, 0.5, 1, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10, 12];
  for (const s of spacing) {
    const n = esc(String(s));
    const v = `${s * 4}px`;
    out.push(`.gap-${n}{gap:${v}}`, `.p-${n}{padding:${v}}`);
    out.push(`.px-${n}{padding-left:${v};padding-right:${v}}`, `.py-${n}{padding-top:${v};padding-bottom:${v}}`);
    out.push(`.mt-${n}{margin-top:${v}}`, `.mb-${n}{margin-bottom:${v}}`);
    out.push(`.ml-${n}{margin-left:${v}}`, `.mr-${n}{margin-right:${v}}`);
  }
  out.push(
    `.flex{display:flex}`,
    `.inline-flex{display:inline-flex}`,
    `.grid{display:grid}`,
    `.block{display:block}`,
    `.hidden{display:none}`,
    `.flex-col{flex-direction:column}`,
    `.flex-wrap{flex-wrap:wrap}`,
    `.items-center{align-items:center}`,
    `.items-start{align-items:flex-start}`,
    `.justify-between{justify-content:space-between}`,
    `.justify-center{justify-content:center}`,
    `.justify-end{justify-content:flex-end}`,
    `.grow{flex:1 1 0%}`,
    `.shrink-0{flex-shrink:0}`,
    `.min-w-0{min-width:0}`,
    `.min-h-0{min-height:0}`,
    `.w-full{width:100%}`,
    `.h-full{height:100%}`,
    `.overflow-auto{overflow:auto}`,
    `.overflow-hidden{overflow:hidden}`,
    `.truncate{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}`,
    `.whitespace-pre{white-space:pre}`,
    `.whitespace-pre-wrap{white-space:pre-wrap}`,
    `.font-normal{font-weight:400}`,
    `.font-medium{font-weight:500}`,
    `.font-semibold{font-weight:600}`,
    `.uppercase{text-transform:uppercase}`,
    `.tracking-wide{letter-spacing:0.06em}`,
    `.text-center{text-align:center}`,
    `.leading-snug{line-height:1.35}`,
    `.leading-relaxed{line-height:1.6}`,
    `.border{border:1px solid var(--color-border)}`,
    `.border-t{border-top:1px solid var(--color-border-subtle)}`,
    `.border-b{border-bottom:1px solid var(--color-border-subtle)}`,
    `.border-l{border-left:1px solid var(--color-border-subtle)}`,
    `.border-r{border-right:1px solid var(--color-border-subtle)}`,
    `.relative{position:relative}`,
    `.absolute{position:absolute}`,
    `.inset-0{inset:0}`,
    `.select-none{user-select:none}`,
    `.cursor-pointer{cursor:pointer}`,
  );

  out.push(
    `@keyframes nv-pulse{50%{opacity:.45}}`,
    `@keyframes nv-spin{to{transform:rotate(360deg)}}`,
    `@keyframes nv-progress{from{transform:translateX(-100%)}to{transform:translateX(250%)}}`,
    `.animate-pulse{animation:nv-pulse 2s cubic-bezier(.4,0,.6,1) infinite}`,
    `.animate-spin{animation:nv-spin 1s linear infinite}`,
    `.progress-indeterminate{position:relative;overflow:hidden;height:2px;background:var(--color-border-subtle)}`,
    `.progress-indeterminate::after{content:"";position:absolute;inset:0;width:40%;background:var(--color-accent);animation:nv-progress 1.2s ease-in-out infinite}`,
    `@media (prefers-reduced-motion: reduce){.animate-pulse,.animate-spin{animation:none}` +
      `.progress-indeterminate::after{animation:none;transform:none;width:100%}}`,
  );
  return out.join("\n") + "\n";
}
