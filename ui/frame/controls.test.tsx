import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Button, CommandBadge, Dialog, IconButton, LinkButton, SegmentedControl, Select, SplitButton, TechTerm } from "./controls";
import { reset, setSlice } from "./store";

beforeEach(() => reset());
afterEach(() => {
  cleanup();
  delete window.__norvane_bridge;
});

describe("disabled with a reason", () => {
  it("shows the reason as tooltip, stays focusable and ignores clicks", () => {
    const click = vi.fn();
    render(
      <>
        <Button reason="Abra um projeto" onClick={click}>
          Abrir
        </Button>
        <IconButton icon="close" label="Fechar" reason="Ocupado" onClick={click} />
      </>,
    );
    for (const b of screen.getAllByRole("button")) {
      expect(b.getAttribute("aria-disabled")).toBe("true");
      expect(b.hasAttribute("disabled")).toBe(false);
      fireEvent.click(b);
    }
    expect(click).not.toHaveBeenCalled();
    expect(screen.getByText("Abrir").closest("button")!.title).toBe("Abra um projeto");
    expect(screen.getByRole("button", { name: "Fechar" }).title).toBe("Ocupado");
  });
});

describe("popups", () => {
  function Both() {
    const [v, setV] = useState<"a" | "b">("a");
    return (
      <>
        <SplitButton label="Salvar" menuLabel="Mais ações" items={[{ label: "Salvar tudo", onSelect: () => {} }]} />
        <Select
          label="Opção"
          value={v}
          onChange={setV}
          options={[
            { value: "a", label: "Alfa" },
            { value: "b", label: "Beta" },
          ]}
        />
      </>
    );
  }

  it("opening a Select closes an open SplitButton menu elsewhere", () => {
    render(<Both />);
    fireEvent.click(screen.getByRole("button", { name: "Mais ações" }));
    expect(screen.getByRole("menu")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Opção" }));
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.getByRole("listbox")).toBeTruthy();
  });

  it("a Select moves with the arrows, chooses with Enter and gives the focus back", () => {
    render(<Both />);
    const btn = screen.getByRole("button", { name: "Opção" });
    fireEvent.keyDown(btn, { key: "ArrowDown" });
    const list = screen.getByRole("listbox");
    fireEvent.keyDown(list, { key: "ArrowDown" });
    fireEvent.keyDown(list, { key: "Enter" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(btn.textContent).toBe("Beta");
    expect(document.activeElement).toBe(btn);
  });

  it("Escape closes a menu and returns the focus to its button", () => {
    render(<Both />);
    const chevron = screen.getByRole("button", { name: "Mais ações" });
    fireEvent.click(chevron);
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(chevron);
  });
});

describe("segmented control", () => {
  function Tabs({ flavour }: { flavour: "tabs" | "navigation" }) {
    const [v, setV] = useState("a");
    return (
      <SegmentedControl
        flavour={flavour}
        label="Abas"
        value={v}
        onChange={setV}
        items={[
          { value: "a", label: "A" },
          { value: "b", label: "B", reason: "Indisponível" },
          { value: "c", label: "C" },
        ]}
      />
    );
  }

  it("moves past items with a reason, wraps round, and selects in the tabs flavour", () => {
    render(<Tabs flavour="tabs" />);
    const [a, b, c] = screen.getAllByRole("tab");
    expect([a.tabIndex, b.tabIndex, c.tabIndex]).toEqual([0, -1, -1]);
    a.focus();
    fireEvent.keyDown(a, { key: "ArrowRight" });
    expect(document.activeElement).toBe(c);
    expect(c.getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(c, { key: "ArrowRight" });
    expect(document.activeElement).toBe(a);
    fireEvent.keyDown(a, { key: "End" });
    expect(document.activeElement).toBe(c);
  });

  it("only moves the focus in the navigation flavour, where every item is in the tab order", () => {
    render(<Tabs flavour="navigation" />);
    const [a, , c] = screen.getAllByRole("button");
    expect(screen.getAllByRole("button").map((x) => x.tabIndex)).toEqual([0, 0, 0]);
    a.focus();
    fireEvent.keyDown(a, { key: "ArrowLeft" });
    expect(document.activeElement).toBe(c);
    expect(a.getAttribute("aria-current")).toBe("page");
  });
});

describe("dialog", () => {
  function Host() {
    const [open, setOpen] = useState(false);
    const first = useRef<HTMLButtonElement>(null);
    return (
      <>
        <button onClick={() => setOpen(true)}>Abrir</button>
        {open && (
          <Dialog title="Confirmar" onClose={() => setOpen(false)} initialFocus={first}>
            <button ref={first}>Um</button>
            <button>Dois</button>
          </Dialog>
        )}
      </>
    );
  }

  it("takes the focus, keeps Tab inside, closes on Escape and gives the focus back", () => {
    render(<Host />);
    const opener = screen.getByText("Abrir");
    opener.focus();
    fireEvent.click(opener);
    const one = screen.getByText("Um");
    const two = screen.getByText("Dois");
    expect(document.activeElement).toBe(one);
    two.focus();
    fireEvent.keyDown(two, { key: "Tab" });
    expect(document.activeElement).toBe(one);
    fireEvent.keyDown(one, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(two);
    fireEvent.keyDown(two, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

describe("technical terms", () => {
  it.each([
    [false, "build", "Construir", null, null],
    [true, "build", "Construirdeveloper.sh", "developer.sh", null],
    [true, "gate2", "Testes", null, "G2"],
    [false, "gate2", "Testes", null, null],
  ] as const)("details %s, %s", (on, term, text, chip, tooltip) => {
    setSlice("ui", { technicalDetails: on });
    const { container } = render(<TechTerm term={term} />);
    expect(container.textContent).toBe(text);
    const chipEl = container.querySelector(".nv-chip");
    expect(chipEl?.textContent ?? null).toBe(chip);
    if (chip) expect(chipEl!.getAttribute("aria-label")).toBe(`Termo técnico: ${chip}`);
    expect(container.querySelector("[title]")?.getAttribute("title") ?? null).toBe(tooltip);
  });

  it("command badges: known commands by their label, others as /name", () => {
    const { container } = render(
      <>
        <CommandBadge command="planning" />
        <CommandBadge command="deploy" />
      </>,
    );
    expect(container.textContent).toBe("Planejar uma funcionalidade/deploy");
  });
});

describe("link button", () => {
  it("opens through the URL opener and says so when it fails; a newer click hides the older answer", async () => {
    let fail = true;
    const calls: unknown[] = [];
    window.__norvane_bridge = {
      invoke: async (cmd, args) => {
        calls.push({ cmd, args });
        if (fail) throw "invalid_url: endereço fora da lista permitida";
        return null;
      },
    };
    render(<LinkButton url="https://exemplo.com">Abrir site</LinkButton>);
    await act(async () => {
      fireEvent.click(screen.getByText("Abrir site"));
    });
    expect(calls).toEqual([{ cmd: "norvane_open_url", args: { url: "https://exemplo.com" } }]);
    expect(screen.getByRole("alert").textContent).toBe("Não foi possível abrir o navegador. Tente de novo.");
    fail = false;
    await act(async () => {
      fireEvent.click(screen.getByText("Abrir site"));
    });
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
