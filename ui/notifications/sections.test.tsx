import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { AboutSection } from "./sections";
import { bridge, calls } from "../testing/bridge";

const flush = () => act(async () => {
  for (let i = 0; i < 6; i++) await Promise.resolve();
});

const linux = {
  installed: false,
  path: "/usr/bin/norvane",
  installable: false,
  hint: "o pacote .deb instala /usr/bin/norvane; para a AppImage use `alias norvane='/caminho/Norvane.AppImage'`",
};
const block = () => screen.getByText("Comando `norvane` no terminal").parentElement!;
const texts = () => [...block().children].map((c) => c.textContent);

afterEach(cleanup);

describe("the about section's terminal command block", () => {
  it.each([
    { answer: linux, line: "não instalado" },
    { answer: { ...linux, installed: true }, line: "instalado em /usr/bin/norvane" },
  ])("on Linux explains the package and the alias, with no button: $line", async ({ answer, line }) => {
    bridge({ app_version: "2.0.0", harness_info: { version: "1.4.0" }, norvane_installed: answer });
    render(<AboutSection />);
    await flush();
    expect(texts()).toEqual([
      "Comando `norvane` no terminal",
      line,
      "O pacote .deb instala /usr/bin/norvane. Para a AppImage, crie o alias manualmente:",
      "alias norvane='/caminho/Norvane.AppImage'",
      "`norvane [pasta]` abre a pasta como projeto ativo; sem argumento, usa o diretório corrente do terminal.",
    ]);
    expect(block().querySelector("button")).toBeNull();
    expect(calls.filter((c) => c.cmd === "norvane_installed")).toHaveLength(1);
  });

  it("keeps saying it is asking when the status cannot be read", async () => {
    bridge({ app_version: "2.0.0", harness_info: { version: "1.4.0" }, norvane_installed: { __error: "falhou" } });
    render(<AboutSection />);
    await flush();
    expect(texts().slice(0, 2)).toEqual(["Comando `norvane` no terminal", "consultando…"]);
    expect(block().querySelector("button")).toBeNull();
  });

  it("where the command can be installed: one button, busy while it runs, a failure shown until the next try", async () => {
    let answer: () => unknown = () => {
      throw "permissão negada";
    };
    bridge({
      app_version: "2.0.0",
      harness_info: { version: "1.4.0" },
      norvane_installed: { ...linux, installable: true, hint: "" },
      norvane_install: () => answer(),
    });
    render(<AboutSection />);
    await flush();
    const install = screen.getByRole("button", { name: "Instalar comando `norvane` no PATH" });
    fireEvent.click(install);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Falha ao atualizar o comando norvane: permissão negada");

    let release!: () => void;
    answer = () => new Promise((done) => (release = () => done({ ...linux, installable: true, installed: true, hint: "" })));
    fireEvent.click(install);
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(install.getAttribute("aria-disabled")).toBe("true");
    expect(install.getAttribute("title")).toBe("aguarde…");
    release();
    await flush();
    expect(screen.getByText("instalado em /usr/bin/norvane")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Remover comando" })).toBeTruthy();
  });
});
