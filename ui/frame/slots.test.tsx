import { cleanup, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { lazyView, preloadLazyViews } from "./slots";

// The texts of the later views arrive when the test lets them.
const later = vi.hoisted(() => ({ gate: null as Promise<void> | null }));
vi.mock("./i18n", async (original) => ({
  ...(await original<typeof import("./i18n")>()),
  loadLaterMessages: () => later.gate ?? Promise.resolve(),
}));

afterEach(() => {
  cleanup();
  later.gate = null;
});

function Counter({ label }: { label: string }) {
  const [n, setN] = useState(0);
  return (
    <button type="button" onClick={() => setN(n + 1)}>
      {label} {n}
    </button>
  );
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("views whose code loads later", () => {
  it("draws nothing until the code arrives, then the view, fetched once for every place", async () => {
    const code = deferred<typeof Counter>();
    const load = vi.fn(() => code.promise);
    const View = lazyView(load);
    render(
      <>
        <View label="a" />
        <View label="b" />
      </>,
    );
    expect(screen.queryByRole("button")).toBeNull();
    code.resolve(Counter);
    expect((await screen.findByText("a 0")).tagName).toBe("BUTTON");
    screen.getByText("b 0");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("after the preload, draws the view in the same render, without an empty moment", async () => {
    const load = vi.fn(async () => Counter);
    const View = lazyView(load);
    await preloadLazyViews();
    expect(load).toHaveBeenCalledTimes(1);
    render(<View label="pronto" />);
    screen.getByText("pronto 0");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("fetches again on drawing when the preload failed, and the preload itself does not throw", async () => {
    const load = vi.fn().mockRejectedValueOnce(new Error("rede")).mockResolvedValue(Counter);
    const View = lazyView(load as () => Promise<typeof Counter>);
    await expect(preloadLazyViews()).resolves.toBeUndefined();
    render(<View label="depois" />);
    await screen.findByText("depois 0");
    expect(load).toHaveBeenCalledTimes(2);
  });

  it("runs a view's code only once the later views' texts are in", async () => {
    const texts = deferred<void>();
    later.gate = texts.promise;
    const load = vi.fn(async () => Counter);
    const View = lazyView(load);
    render(<View label="com textos" />);
    await Promise.resolve();
    expect(load).not.toHaveBeenCalled();
    texts.resolve();
    await screen.findByText("com textos 0");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("shows in its own place that its code did not arrive, keeps the rest of the page, and tries again when drawn again", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    const load = vi.fn().mockRejectedValueOnce(new Error("rede fora")).mockResolvedValue(Counter);
    const View = lazyView(load as () => Promise<typeof Counter>);
    const page = render(
      <>
        <View label="vista" />
        <p>resto da janela</p>
      </>,
    );
    expect((await screen.findByRole("alert")).textContent).toBe("Não foi possível carregar esta área: rede fora");
    screen.getByText("resto da janela");
    page.unmount();
    render(<View label="vista" />);
    await screen.findByText("vista 0");
    expect(load).toHaveBeenCalledTimes(2);
    quiet.mockRestore();
  });
});
