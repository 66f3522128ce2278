// What a person would see as a broken layout, measured in the page as drawn: content that
// spills out of the box that holds it, text cut off by its container, a panel pushed into
// scrolling sideways, and anything drawn over a control. `layoutProblems` runs inside the page (pass its source to the browser,
// as `layoutScript` does); it hands back one line per problem, empty when all is tidy.
//
// Deliberate overflow is left alone: boxes that scroll, text cut with an ellipsis or a line
// clamp, elements placed out of the flow (popovers, badges), text hidden for screen readers,
// and what lies under an open modal dialog.

/* eslint-disable no-undef */
export function layoutProblems(scope) {
  const root = scope ? (typeof scope === "string" ? document.querySelector(scope) : scope) : document.body;
  if (!root) return [`nada em ${scope}`];
  const SLACK = 1.5;
  const out = [];
  const styleOf = new Map();
  const style = (el) => {
    let s = styleOf.get(el);
    if (!s) styleOf.set(el, (s = getComputedStyle(el)));
    return s;
  };
  const name = (el) => {
    const cls = typeof el.className === "string" && el.className.trim() ? "." + el.className.trim().split(/\s+/).slice(0, 2).join(".") : "";
    const label = el.getAttribute("aria-label");
    const text = (el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40);
    return `${el.tagName.toLowerCase()}${cls}${label ? `[${label}]` : text ? ` "${text}"` : ""}`;
  };
  const shown = (el) => {
    const s = style(el);
    if (s.visibility === "hidden" || s.display === "none" || s.opacity === "0") return false;
    // The content of a closed <details> keeps a box in some engines, drawn nowhere.
    const closed = el.closest("details:not([open])");
    if (closed && !el.closest("summary")?.parentElement?.isSameNode(closed) && el !== closed) return false;
    if (el.checkVisibility && !el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) return false;
    const r = el.getBoundingClientRect();
    return r.width > 1 && r.height > 1;
  };
  // Text hidden for screen readers is clipped to a pixel on purpose.
  const srOnly = (el) => {
    const s = style(el);
    return s.position === "absolute" && (s.clip !== "auto" && s.clip !== "" || s.clipPath.startsWith("inset(50%")) ;
  };
  const scrolls = (v) => v === "auto" || v === "scroll";
  const clips = (v) => v === "hidden" || v === "clip";
  const hasBox = (s) =>
    ["Top", "Right", "Bottom", "Left"].some((side) => parseFloat(s[`border${side}Width`]) > 0 && s[`border${side}Style`] !== "none") ||
    (s.backgroundColor !== "rgba(0, 0, 0, 0)" && s.backgroundColor !== "transparent") ||
    s.backgroundImage !== "none" || s.boxShadow !== "none";
  const outOfFlow = (el) => {
    const p = style(el).position;
    return p === "absolute" || p === "fixed";
  };

  // The box that would show a child's overflow: the nearest ancestor that scrolls, clips
  // or draws a box (border, background, shadow) of its own.
  const holderOf = (el) => {
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = style(a);
      if (s.display === "contents") continue;
      if (scrolls(s.overflowX) || scrolls(s.overflowY) || clips(s.overflowX) || clips(s.overflowY) || hasBox(s)) return a;
      // Past an element placed out of the flow its ancestors no longer hold it.
      if (outOfFlow(a)) return null;
    }
    return null;
  };
  const modal = [...document.querySelectorAll("[aria-modal=true], dialog[open]")].filter(shown).pop();
  const underModal = (el) => modal && !modal.contains(el) && !el.contains(modal);

  // How far a rectangle goes past a box on each axis (0 when inside).
  const past = (r, b) => ({
    x: Math.max(b.left - r.left, r.right - b.right, 0),
    y: Math.max(b.top - r.top, r.bottom - b.bottom, 0),
  });
  // The parts of a box's overflow that nobody sees as a fault: along an axis that scrolls,
  // or a horizontal cut that the text marks with an ellipsis, or a clamped paragraph.
  const excused = (holder, textEl, p) => {
    const s = style(holder);
    const x = p.x > SLACK && !scrolls(s.overflowX);
    let y = p.y > SLACK && !scrolls(s.overflowY);
    let xx = x;
    if (textEl) {
      for (let a = textEl; a && a !== holder.parentElement; a = a.parentElement) {
        const t = style(a);
        if (t.textOverflow === "ellipsis" && clips(t.overflowX)) xx = false;
        if (t.webkitLineClamp && t.webkitLineClamp !== "none") y = false;
      }
    }
    return { x: xx, y };
  };
  const seen = new Set();
  const report = (key, text) => {
    if (seen.has(key)) return;
    seen.add(key);
    out.push(text);
  };
  const check = (what, el, r, textEl) => {
    const holder = holderOf(el);
    if (!holder || holder === document.body || !shown(holder) || underModal(holder)) return;
    const b = holder.getBoundingClientRect();
    const p = past(r, b);
    const bad = excused(holder, textEl, p);
    if (!bad.x && !bad.y) return;
    const s = style(holder);
    const cut = (bad.x && clips(s.overflowX)) || (bad.y && clips(s.overflowY));
    const how = `${bad.x ? `${Math.round(p.x)}px de lado` : ""}${bad.x && bad.y ? ", " : ""}${bad.y ? `${Math.round(p.y)}px de altura` : ""}`;
    if (cut && textEl) report(`cut ${name(holder)} ${what}`, `texto cortado: ${what} por ${name(holder)} (${how})`);
    else if (!cut) report(`spill ${name(holder)} ${what}`, `transborda: ${what} sai de ${name(holder)} (${how})`);
  };

  const elements = [root, ...root.querySelectorAll("*")].filter((el) => !(el instanceof SVGElement && el.tagName !== "svg"));
  const visible = elements.filter((el) => shown(el) && !srOnly(el) && !underModal(el));
  for (const el of visible) {
    if (el === root || outOfFlow(el)) continue;
    check(name(el), el, el.getBoundingClientRect(), null);
  }
  // Text, one rectangle per line it draws.
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const texts = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.data.trim()) continue;
    const el = n.parentElement;
    if (!el || !shown(el) || srOnly(el) || underModal(el) || el.closest("svg, script, style")) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5);
    if (!rects.length) continue;
    texts.push({ el, text: n.data.trim().replace(/\s+/g, " ").slice(0, 40), rects });
    for (const r of rects) {
      // A text's own element may be the one that clips it.
      const s = style(el);
      const holder = clips(s.overflowX) || clips(s.overflowY) || hasBox(s) ? el : holderOf(el);
      if (!holder || holder === document.body || underModal(holder)) continue;
      const b = holder.getBoundingClientRect();
      const p = past(r, b);
      const bad = excused(holder, el, p);
      if (!bad.x && !bad.y) continue;
      const hs = style(holder);
      const cut = (bad.x && clips(hs.overflowX)) || (bad.y && clips(hs.overflowY));
      const how = `${bad.x ? `${Math.round(p.x)}px de lado` : ""}${bad.x && bad.y ? ", " : ""}${bad.y ? `${Math.round(p.y)}px de altura` : ""}`;
      if (cut) report(`cut ${name(holder)} "${n.data}"`, `texto cortado: "${texts.at(-1).text}" por ${name(holder)} (${how})`);
      else report(`spill ${name(holder)} "${n.data}"`, `transborda: "${texts.at(-1).text}" sai de ${name(holder)} (${how})`);
    }
  }

  // A panel that scrolls sideways because something inside is wider than it, except what
  // scrolls sideways on purpose: code, terminals, tables, diagrams and strips that scroll
  // only sideways (a board's lists).
  const SIDEWAYS = "pre, code, table, svg, .cm-editor, .xterm, .nv-diagram";
  for (const el of visible) {
    const s = style(el);
    if (!scrolls(s.overflowX) || el.scrollWidth <= el.clientWidth + 1 || el.closest(SIDEWAYS)) continue;
    if (clips(s.overflowY)) continue;
    const edge = el.getBoundingClientRect().left + el.clientLeft + el.clientWidth;
    const wide = [...el.querySelectorAll("*")].filter((d) => {
      if (d.closest(SIDEWAYS) || !shown(d) || outOfFlow(d)) return false;
      if (d.getBoundingClientRect().right <= edge + SLACK) return false;
      // Inside a box that scrolls or clips on its own, it is that box's matter.
      for (let a = d.parentElement; a && a !== el; a = a.parentElement) {
        const t = style(a);
        if (scrolls(t.overflowX) || clips(t.overflowX)) return false;
      }
      return true;
    });
    // The outermost of them names the cause.
    const cause = wide.find((d) => !wide.includes(d.parentElement));
    if (cause) report(`sideways ${name(el)}`, `rola de lado: ${name(cause)} é mais largo que ${name(el)} (${el.scrollWidth}px > ${el.clientWidth}px)`);
  }

  // Controls: nothing else's text is drawn across them, and the control itself is what a
  // click in its middle reaches.
  const CONTROLS = "button, a[href], input:not([type=hidden]), select, textarea, [role=button], [role=tab], [role=radio], [role=checkbox], [role=switch], [role=menuitem], [role=option], [role=combobox], [role=link]";
  const controls = visible.filter((el) => el.matches(CONTROLS) && !el.parentElement?.closest(CONTROLS));
  const meets = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 2 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 2;
  // A control is judged only where it can be seen: inside the window and every box that scrolls or clips it.
  const seenBox = (el) => {
    let r = el.getBoundingClientRect();
    let box = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = style(a);
      if (scrolls(s.overflowX) || scrolls(s.overflowY) || clips(s.overflowX) || clips(s.overflowY)) {
        const b = a.getBoundingClientRect();
        box = { left: Math.max(box.left, b.left), top: Math.max(box.top, b.top), right: Math.min(box.right, b.right), bottom: Math.min(box.bottom, b.bottom) };
      }
    }
    return { left: Math.max(r.left, box.left), top: Math.max(r.top, box.top), right: Math.min(r.right, box.right), bottom: Math.min(r.bottom, box.bottom) };
  };
  const opaque = (el) => {
    const m = style(el).backgroundColor.match(/rgba?\(([^)]+)\)/);
    const parts = m ? m[1].split(",").map((x) => parseFloat(x)) : [];
    return parts.length === 3 || (parts.length === 4 && parts[3] >= 0.95);
  };
  // What is drawn at a point above `el` (its own ancestors and descendants aside), from the
  // top; null when an opaque box of another part of the page hides `el` there, as a
  // panel that lies over another view does.
  const above = (el, x, y) => {
    const stack = document.elementsFromPoint(x, y);
    const at = stack.findIndex((e) => el.contains(e) || e === el);
    if (at < 0) return null;
    const over = stack.slice(0, at).filter((e) => !e.contains(el));
    return over.some(opaque) ? null : over;
  };
  const centre = (r) => [(r.left + r.right) / 2, (r.top + r.bottom) / 2];
  for (const c of controls) {
    const v = seenBox(c);
    if (v.right - v.left < 4 || v.bottom - v.top < 4) continue;
    for (const t of texts) {
      if (c.contains(t.el) || t.el.contains(c)) continue;
      for (const r of t.rects) {
        if (!meets(r, v)) continue;
        const i = { left: Math.max(r.left, v.left), top: Math.max(r.top, v.top), right: Math.min(r.right, v.right), bottom: Math.min(r.bottom, v.bottom) };
        const [x, y] = centre(i);
        // The text over the control, or the control over the text without hiding it
        // (a box of its own that lets the text show through); text that lies hidden
        // under an opaque box (the control's own or another part's) is not seen at all.
        const overC = above(c, x, y);
        const overT = above(t.el, x, y);
        const textOnTop = overC && overC.some((e) => t.el === e || t.el.contains(e));
        const controlOnTop = overT && overT.some((e) => c === e || c.contains(e));
        if (textOnTop || controlOnTop) {
          report(`over ${name(c)} ${t.text}`, `sobreposto: "${t.text}" desenhado sobre ${name(c)}`);
          break;
        }
      }
    }
    const [x, y] = centre(v);
    const over = above(c, x, y);
    const top = over?.[0];
    if (top && !(top.closest("label") && top.closest("label").contains(c)))
      report(`covered ${name(c)}`, `sobreposto: ${name(top)} cobre ${name(c)}`);
  }
  return out;
}

/** The check as a script for a browser that runs text (WebDriver's execute): returns its lines. */
export const layoutScript = `return (${layoutProblems.toString()})(arguments[0]);`;
