import { describe, expect, it } from "vitest";
import { catalogue, duplicateKeys, fill, messageText, messageTextPlural, pluralKey } from "./i18n";
import { isCatalogueText, uncataloguedTexts } from "./catalogueCheck";

describe("messageText", () => {
  it.each([
    ["topbar.project.button", { name: "norvane" }, "Trocar projeto: norvane"],
    ["topbar.project.button", {}, "Trocar projeto: {name}"],
    ["topbar.project.button", undefined, "Trocar projeto: {name}"],
    ["topbar.project.button", { name: null }, "Trocar projeto: {name}"],
    ["topbar.project.button", { name: undefined }, "Trocar projeto: {name}"],
    ["topbar.project.button", { name: 0 }, "Trocar projeto: 0"],
    ["topbar.project.button", { name: false }, "Trocar projeto: false"],
    ["core.down.title", { code: 137 }, "O núcleo do app caiu (código 137)."],
  ])("%s with %j", (key, params, want) => {
    expect(messageText(key, params as Record<string, unknown> | undefined)).toBe(want);
  });

  it("fills every occurrence of a repeated placeholder", () => {
    expect(fill("{a} e {a} e {b}", { a: "x" })).toBe("x e x e {b}");
  });

  it("does not treat placeholder-like text in values as placeholders", () => {
    expect(fill("{a}-{b}", { a: "{b}", b: "2" })).toBe("{b}-2");
  });

  it("plural keys", () => {
    expect(pluralKey("banners.more", 1)).toBe("banners.more.one");
    expect(pluralKey("banners.more", 0)).toBe("banners.more.other");
    expect(messageTextPlural("banners.more", 1, { count: 1 })).toBe("+1 aviso");
    expect(messageTextPlural("banners.more", 3, { count: 3 })).toBe("+3 avisos");
    expect(messageTextPlural("mode.indicator.changes", 7)).toBe("7 arquivos alterados");
  });
});

describe("catalogue", () => {
  it("has no key defined twice across message files", () => {
    expect(duplicateKeys).toEqual([]);
  });

  it("has keys that are dotted names and texts without stray braces", () => {
    for (const [key, text] of Object.entries(catalogue)) {
      expect(key).toMatch(/^[a-zA-Z][\w-]*(\.[\w?-]+)+$/);
      const stripped = text.replace(/\{[A-Za-z0-9_]+\}/g, "");
      expect(stripped, key).not.toMatch(/[{}]/);
    }
  });

  it("has a key for every word that builds a key", () => {
    for (const mode of ["inicio", "conversar", "construir", "revisar", "codigo"]) expect(catalogue[`mode.${mode}`]).toBeTruthy();
    for (const p of ["guiado", "desenvolvedor"]) {
      expect(catalogue[`profile.${p}`]).toBeTruthy();
      expect(catalogue[`profile.${p}.hint`]).toBeTruthy();
    }
  });
});

describe("catalogue check", () => {
  it.each([
    ["Trocar projeto: meu-app", true],
    ["Nenhum projeto", true],
    ["  Nenhum projeto  ", true],
    ["42", true],
    ["· 03:12", true],
    ["Texto solto sem chave", false],
    ["Trocar projetos", false],
  ])("%j → %s", (text, ok) => {
    expect(isCatalogueText(text)).toBe(ok);
  });

  it("reports loose text and attributes, skipping marked data", () => {
    const root = document.createElement("div");
    root.innerHTML = `
      <button title="Fechar">Fechar</button>
      <span>Literal escondido</span>
      <input placeholder="Digite aqui">
      <span data-free-text>src/main.cpp</span>
      <span data-free-text title="/home/ana/projeto">projeto</span>`;
    expect(uncataloguedTexts(root).sort()).toEqual(["Digite aqui", "Literal escondido"]);
  });
});
