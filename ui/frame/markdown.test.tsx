import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { isSafeHref, Markdown, renderMarkdown } from "./markdown";

let calls: { cmd: string; args: unknown }[] = [];
beforeEach(() => {
  calls = [];
  window.__norvane_bridge = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      return null;
    },
  };
});
afterEach(() => {
  cleanup();
  delete window.__norvane_bridge;
  vi.useRealTimers();
});

function dom(src: string): HTMLElement {
  const el = document.createElement("div");
  el.innerHTML = renderMarkdown(src).html;
  return el;
}

describe("hostile Markdown", () => {
  it.each([
    ["a script element", "<script>window.pwned = 1</script>"],
    ["an image with an error handler", '<img src="x" onerror="window.pwned = 1">'],
    ["an iframe", '<iframe src="https://example.com"></iframe>'],
    ["a style element", "<style>body{display:none}</style>"],
    ["an inline handler in a span", 'texto <span onmouseover="x()">aqui</span>'],
    ["an svg with script", "<svg><script>alert(1)</script></svg>"],
  ])("keeps %s as text", (_name, src) => {
    const el = dom(src);
    expect(el.querySelector("script,img,iframe,style,svg,span")).toBeNull();
    for (const node of Array.from(el.querySelectorAll("*"))) {
      for (const a of Array.from(node.attributes)) expect(a.name.startsWith("on")).toBe(false);
    }
    expect(el.textContent).toContain("<");
  });

  it.each([
    ["[x](javascript:alert(1))"],
    ["[x](JaVaScRiPt:alert(1))"],
    ["[x](  javascript:alert(1))"],
    ["[x](&#106;avascript:alert(1))"],
    ["[x](java&#x09;script:alert(1))"],
    ["<javascript:alert(1)>"],
    ["[x](vbscript:msgbox)"],
    ["[x](data:text/html;base64,PHNjcmlwdD4=)"],
    ["[x](file:///etc/passwd)"],
    ["[x][r]\n\n[r]: javascript:alert(1)"],
    ["![i](javascript:alert(1))"],
    ["[x](//evil.example/)"],
  ])("drops the link in %j", (src) => {
    const el = dom(src);
    for (const a of Array.from(el.querySelectorAll("a[href],img[src]"))) {
      const v = (a.getAttribute("href") ?? a.getAttribute("src") ?? "").toLowerCase();
      expect(v).not.toMatch(/script:|data:|file:|^\/\//);
    }
  });

  it.each([
    ["https://exemplo.com", true],
    ["http://exemplo.com", true],
    ["mailto:a@b.c", true],
    ["#secao", true],
    ["docs/PLAN.md", true],
    ["javascript:x", false],
    [" java\nscript:x", false],
    ["//host/x", false],
  ])("isSafeHref(%j) = %s", (href, ok) => {
    expect(isSafeHref(href)).toBe(ok);
  });
});

describe("images", () => {
  it.each([
    ["a remote image", "![logo](https://rastreio.example/p.png)", "https://rastreio.example/p.png", "logo"],
    ["one without its text", "![](http://rastreio.example/p.png)", "http://rastreio.example/p.png", "http://rastreio.example/p.png"],
    ["a reference image", "![r][img]\n\n[img]: https://rastreio.example/r.png", "https://rastreio.example/r.png", "r"],
    ["a relative one", "![plano](docs/plano.png)", "docs/plano.png", "plano"],
  ])("shows %s as a link and loads nothing", (_n, src, href, text) => {
    const el = dom(src);
    expect(el.querySelector("img")).toBeNull();
    const a = el.querySelector("a")!;
    expect(a.getAttribute("href")).toBe(href);
    expect(a.textContent).toBe(text);
  });

  it("inside a link keeps only its text", () => {
    const el = dom("[![selo](https://rastreio.example/s.svg)](https://exemplo.com/ci)");
    expect(el.querySelector("img")).toBeNull();
    expect(Array.from(el.querySelectorAll("a")).map((a) => [a.getAttribute("href"), a.textContent])).toEqual([["https://exemplo.com/ci", "selo"]]);
  });
});

describe("GitHub-flavoured Markdown", () => {
  it("renders tables inside their own scroll box, strikethrough, task lists and autolinks", () => {
    const el = dom("| a | b |\n|---|---|\n| 1 | 2 |\n\n~~velho~~\n\n- [x] feito\n- [ ] falta\n\nveja https://exemplo.com");
    expect(el.querySelector(".nv-md-table > table td")?.textContent).toBe("1");
    expect(el.querySelector("s")?.textContent).toBe("velho");
    const boxes = el.querySelectorAll<HTMLInputElement>("li input[type=checkbox]");
    expect(Array.from(boxes).map((b) => b.checked)).toEqual([true, false]);
    expect(el.querySelectorAll("li")[0].textContent?.trim()).toBe("feito");
    const a = el.querySelector("a")!;
    expect(a.getAttribute("href")).toBe("https://exemplo.com");
    expect(a.getAttribute("rel")).toBe("noreferrer noopener");
  });

  it.each([
    ["a web link opens as a new window (the window hands it to the browser)", "[site](https://exemplo.com/x)", "site", true],
    ["so does a mail address", "[escreva](mailto:ana@exemplo.com)", "escreva", true],
    ["a relative link stays inert", "[local](docs/guia.md)", "local", false],
    ["an in-page link only scrolls", "[topo](#topo)", "topo", false],
  ])("%s", (_n, source, text, keeps) => {
    render(<Markdown source={source} />);
    const a = screen.getByText(text).closest("a")!;
    if (keeps) expect(a.getAttribute("target")).toBe("_blank");
    const ev = fireEvent.click(a);
    expect(ev).toBe(keeps); // false: default prevented, nothing leaves the page
    expect(calls).toEqual([]);
  });

  it("draws fenced code with a copy button, nested ones too", () => {
    render(<Markdown source={"```js\nconst a = 1;\n```\n\n> ```\n> citado\n> ```\n"} />);
    const pres = document.querySelectorAll("pre");
    expect(Array.from(pres).map((p) => p.textContent)).toEqual(["const a = 1;", "citado"]);
    expect(screen.getAllByRole("button", { name: "Copiar código" })).toHaveLength(2);
  });
});

describe("copy button", () => {
  it("keeps its feedback until 2 s after the latest click", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<Markdown source={"```\nlinha\n```\n"} />);
    const btn = screen.getByRole("button", { name: "Copiar código" });
    await act(async () => {
      fireEvent.click(btn);
    });
    expect(writeText).toHaveBeenCalledWith("linha");
    expect(btn.textContent).toBe("Copiado");
    await act(async () => {
      vi.advanceTimersByTime(1000);
      fireEvent.click(btn);
    });
    await act(async () => {
      vi.advanceTimersByTime(1500);
    });
    expect(btn.textContent).toBe("Copiado");
    await act(async () => {
      vi.advanceTimersByTime(500);
    });
    expect(btn.textContent).toBe("Copiar código");
  });

  it("says so when copying fails", async () => {
    Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
    render(<Markdown source={"```\nx\n```\n"} />);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Copiar código" }));
    });
    expect(screen.getByRole("button", { name: "Não foi possível copiar" })).toBeTruthy();
  });
});

describe("footnotes", () => {
  it("render as a numbered reference and a note at the end, linked both ways within the document", () => {
    const el = dom("O frete é grátis[^1].\n\n[^1]: Acima de R$ 200.\n");
    expect(el.textContent).not.toContain("[^1]");
    const ref = el.querySelector("sup a") as HTMLAnchorElement;
    const note = el.querySelector(`[id="${ref.getAttribute("href")!.slice(1)}"]`);
    expect(note?.textContent).toContain("Acima de R$ 200.");
    const back = note?.querySelector("a[href^='#']") as HTMLAnchorElement;
    expect(el.querySelector(`[id="${back.getAttribute("href")!.slice(1)}"]`)).toBe(ref);
  });

  it("give two documents on one page anchors of their own", () => {
    const ids = (src: string) => Array.from(dom(src).querySelectorAll("[id]")).map((e) => e.id);
    const a = ids("x[^1]\n\n[^1]: um\n");
    const b = ids("y[^1]\n\n[^1]: dois\n");
    expect(a.filter((id) => b.includes(id))).toEqual([]);
  });
});
