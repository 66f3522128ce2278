import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { loadMermaid, mermaidConfig } from "./diagram";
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
});
