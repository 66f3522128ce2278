import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { keepOwnOrigin, loadMermaid, mermaidConfig, withoutImageNodes } from "./diagram";
import { Markdown } from "./markdown";

// jsdom lays nothing out; the diagram library measures text, so give it boxes.
beforeAll(() => {
  const proto = (window as unknown as { SVGElement: { prototype: Record<string, unknown> } }).SVGElement.prototype;
  proto.getBBox = () => ({ x: 0, y: 0, width: 40, height: 16 });
  proto.getComputedTextLength = () => 40;
});
afterEach(cleanup);

describe("diagrams", () => {
  it("are set up with the strict security level and no automatic start", () => {
    expect(mermaidConfig()).toMatchObject({ securityLevel: "strict", startOnLoad: false });
  });

  it("loads the library once for the whole page", async () => {
    const a = loadMermaid();
    const b = loadMermaid();
    expect(a).toBe(b);
    expect((await a).initialize).toBeTypeOf("function");
  });

  it("strip HTML a diagram tries to inject", async () => {
    (window as unknown as { pwned?: number }).pwned = 0;
    const src = [
      "```mermaid",
      "graph TD",
      '  A["<img src=x onerror=window.pwned=1>"] --> B["<script>window.pwned=2</script>texto"]',
      '  click A href "javascript:window.pwned=3"',
      "```",
    ].join("\n");
    render(<Markdown source={src} />);
    const fig = await waitFor(() => screen.getByRole("figure", { name: "Diagrama" }), { timeout: 20000 });
    expect(fig.querySelector("script")).toBeNull();
    for (const el of Array.from(fig.querySelectorAll("*"))) {
      for (const a of Array.from(el.attributes)) {
        expect(a.name.startsWith("on"), `${el.tagName} ${a.name}`).toBe(false);
        expect(a.value.toLowerCase()).not.toContain("javascript:");
      }
    }
    expect((window as unknown as { pwned?: number }).pwned).toBe(0);
  }, 30000);

  it("shows a broken diagram's error with its code, and the rest of the document", async () => {
    render(<Markdown source={"antes\n\n```mermaid\ngraph TD\n  A --> \n  ((((\n```\n\ndepois"} />);
    const alert = await waitFor(() => screen.getByRole("alert"), { timeout: 20000 });
    expect(alert.textContent).toMatch(/^Diagrama inválido: /);
    expect(document.querySelector(".nv-diagram-error pre")?.textContent).toContain("((((");
    expect(screen.getByText("antes")).toBeTruthy();
    expect(screen.getByText("depois")).toBeTruthy();
  }, 30000);

  // A diagram's own configuration (an init directive or front matter) is the document's
  // author speaking: it may not turn HTML labels back on nor loosen the security level.
  it.each([
    ["an init directive", '%%{init: {"htmlLabels": true, "securityLevel": "loose", "flowchart": {"htmlLabels": true}}}%%\ngraph TD\n  A["um"] --> B["dois"]'],
    ["front matter", '---\nconfig:\n  htmlLabels: true\n  securityLevel: loose\n  flowchart:\n    htmlLabels: true\n---\ngraph TD\n  A["um"] --> B["dois"]'],
  ])("keeps its own settings against %s", async (_n, code) => {
    render(<Markdown source={"```mermaid\n" + code + "\n```"} />);
    const fig = await waitFor(() => screen.getByRole("figure", { name: "Diagrama" }), { timeout: 20000 });
    expect(fig.querySelector("foreignObject, foreignobject, div, span")).toBeNull();
    expect(fig.textContent).toContain("dois");
    const config = (await loadMermaid()).mermaidAPI.getConfig();
    expect(config.securityLevel).toBe("strict");
    expect(config.htmlLabels).toBe(false);
  }, 30000);

  it("drops from a drawing whatever would load from outside the page", () => {
    const svg = [
      '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">',
      '<style>@import url("https://x.example/a.css"); .n { fill: url(https://x.example/p.png); stroke: url(#grad); }</style>',
      '<defs><linearGradient id="grad"></linearGradient></defs>',
      '<image href="https://x.example/i.png" width="10" height="10"></image>',
      '<image xlink:href="//x.example/j.png"></image>',
      '<use href="#grad"></use>',
      '<g style="fill: url(\'https://x.example/q.png\')"><text>rótulo</text></g>',
      '<a href="https://exemplo.com"><text>link</text></a>',
      "</svg>",
    ].join("");
    const holder = document.createElement("div");
    holder.innerHTML = keepOwnOrigin(svg);
    expect(holder.querySelectorAll("image")).toHaveLength(0);
    expect(holder.querySelector("use")?.getAttribute("href")).toBe("#grad");
    expect(holder.innerHTML).not.toContain("x.example");
    expect(holder.querySelector("style")?.textContent).toContain("url(#grad)");
    expect(holder.querySelector("a")?.getAttribute("href")).toBe("https://exemplo.com");
    expect(holder.textContent).toContain("rótulo");
  });

  it.each([
    ['A@{ img: "https://x.example/a.png", label: "a" }', 'A@{ nv-img: "https://x.example/a.png", label: "a" }'],
    ["A@{ label: \"}\", 'img': https://x.example/b.png }", "A@{ label: \"}\", 'nv-img': https://x.example/b.png }"],
    ["A@{\n  img: x\n  pos: t\n}", "A@{\n  nv-img: x\n  pos: t\n}"],
    ['A["img: texto"] --> B@{ shape: rect }', 'A["img: texto"] --> B@{ shape: rect }'],
  ])("takes the image out of a node's shape data in %j", (code, want) => {
    expect(withoutImageNodes(code)).toBe(want);
  });
});

