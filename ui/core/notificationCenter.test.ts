import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: { cmd: string; args: unknown }[] = [];
let stored: unknown = null;
let permission = false;
let requestAnswer = "denied";
vi.mock("../frame/api", () => ({
  invoke: vi.fn(async (cmd: string, args: unknown) => {
    calls.push({ cmd, args });
    if (cmd === "prefs_get") return stored;
    return null;
  }),
  prefSet: vi.fn(async (key: string, value: unknown) => {
    calls.push({ cmd: "prefs_set", args: { key, value } });
  }),
  notificationsAllowed: vi.fn(async () => permission),
  requestNotifications: vi.fn(async () => requestAnswer),
}));

import { getState, reset } from "../frame/store";
import {
  addItem,
  centerItems,
  clearPopupNotice,
  loadPrefs,
  markAllRead,
  readPrefs,
  toggleMuted,
  togglePopup,
  toggleSound,
  trelloItemOf,
  unreadCount,
  watchLimitItemOf,
} from "./notificationCenter";

beforeEach(() => {
  reset();
  calls.length = 0;
  stored = null;
  permission = true;
  requestAnswer = "denied";
});

const saved = () => calls.filter((c) => c.cmd === "prefs_set").map((c) => (c.args as { value: unknown }).value);

describe("centre", () => {
  it("keeps the last 200 of 205 items", () => {
    for (let i = 0; i < 205; i++) addItem("run", `t${i}`, "", 1000);
    const items = centerItems();
    expect(items).toHaveLength(200);
    expect(items[0].id).toBe(6);
    expect(items[199].id).toBe(205);
    expect(getState().notificationCenter.nextId).toBe(206);
  });
  it("marks everything read once, and then changes nothing", () => {
    addItem("ask", "a", "b");
    addItem("permission", "c", "");
    expect(unreadCount(centerItems())).toBe(2);
    markAllRead();
    const after = getState().notificationCenter.items;
    expect(unreadCount(centerItems())).toBe(0);
    markAllRead();
    expect(getState().notificationCenter.items).toBe(after);
  });
});

describe("preference reading", () => {
  it.each([
    ["nada guardado", null, { muted: false, sound: true, popup: true }],
    ["número", 5, { muted: false, sound: true, popup: true }],
    ["lista", [true], { muted: false, sound: true, popup: true }],
    ["texto JSON só com muted", '{"muted":true}', { muted: true, sound: true, popup: true }],
    ["texto ilegível", "{muted", { muted: false, sound: true, popup: true }],
    ["campos de outro tipo", { muted: "sim", sound: false, popup: 1 }, { muted: false, sound: false, popup: true }],
    ["completo", { muted: true, sound: false, popup: false }, { muted: true, sound: false, popup: false }],
  ])("%s", (_name, value, want) => expect(readPrefs(value)).toEqual(want));
});

describe("preference operations", () => {
  it("loading with popup on but no permission turns it off and stores the correction", async () => {
    stored = { muted: false, sound: true, popup: true };
    permission = false;
    await loadPrefs();
    expect(getState().notifications).toMatchObject({ popup: false, loaded: true });
    expect(saved()).toEqual([{ muted: false, sound: true, popup: false }]);
  });
  it("loading with the permission stores nothing", async () => {
    stored = '{"sound":false}';
    await loadPrefs();
    expect(getState().notifications).toMatchObject({ muted: false, sound: false, popup: true, loaded: true });
    expect(saved()).toEqual([]);
  });
  it("while muted, sound and popup do not change", async () => {
    await toggleMuted();
    await toggleSound();
    await togglePopup();
    expect(getState().notifications).toMatchObject({ muted: true, sound: true, popup: true });
    expect(saved()).toEqual([{ muted: true, sound: true, popup: true }]);
  });
  it("turning popup on with the permission refused shows the notice until the section is left", async () => {
    permission = false;
    await togglePopup(); // on → off
    await togglePopup(); // off → refused
    expect(getState().notifications).toMatchObject({ popup: false, popupNotice: true });
    clearPopupNotice();
    expect(getState().notifications.popupNotice).toBe(false);
  });
  it("turning popup on with the permission granted", async () => {
    permission = false;
    await togglePopup();
    requestAnswer = "granted";
    await togglePopup();
    expect(getState().notifications).toMatchObject({ popup: true, popupNotice: false });
  });
});

describe("Trello automation items", () => {
  const P = "/p";
  const names = (id: string) => (id === "l2" ? "Feito" : null);
  it.each([
    [{ project: P, kind: "moved", listName: "Em andamento" }, 'Card ativo movido para "Em andamento".', "Automação do Trello"],
    [{ project: P, kind: "moved", listId: "l2" }, 'Card ativo movido para "Feito".', "Automação do Trello"],
    [{ project: P, kind: "moved", listId: "lx" }, 'Card ativo movido para "a lista configurada".', "Automação do Trello"],
    [{ project: P, kind: "move_failed", listName: "X", error: "offline" }, 'Não foi possível mover o card ativo para "X".', "Sem rede: o Trello não respondeu."],
    [{ project: P, kind: "move_failed", listName: "X", error: "rate_limited" }, 'Não foi possível mover o card ativo para "X".', "Limite de requisições do Trello atingido."],
    [{ project: P, kind: "move_failed", listName: "X", error: "invalid_token" }, 'Não foi possível mover o card ativo para "X".', "Token do Trello inválido ou revogado. Conecte de novo."],
    [{ project: P, kind: "move_failed", listName: "X", error: "http_502" }, 'Não foi possível mover o card ativo para "X".', "Outro erro: o Trello respondeu 502."],
    [{ project: P, kind: "move_failed", listName: "X" }, 'Não foi possível mover o card ativo para "X".', "Outro erro: o Trello respondeu other."],
    [{ project: P, kind: "write_permission_required" }, "A automação do Trello precisa de permissão de escrita.", "O Norvane agora precisa de permissão de leitura e escrita no Trello para mover cards. Reconecte sua conta."],
  ])("%j", (event, title, body) => expect(trelloItemOf(event, P, names)).toEqual({ title, body }));
  it("another project's event adds nothing", () => {
    expect(trelloItemOf({ project: "/outro", kind: "moved", listName: "X" }, P, names)).toBeNull();
    expect(trelloItemOf({ project: P, kind: "moved", listName: "X" }, null, names)).toBeNull();
  });
});

describe("the system's watch limit", () => {
  it("names the folder left unwatched and says what goes unseen", () => {
    expect(watchLimitItemOf({ root: "/p", path: "/p/src/gerado" })).toEqual({
      title: "Limite de pastas observadas atingido",
      body: "O sistema não deixou observar /p/src/gerado (nem outras pastas daqui em diante): mudanças nelas não atualizam a árvore, o painel do git nem as diferenças. Aumente fs.inotify.max_user_watches e reabra o projeto.",
    });
  });
  it.each([[null], [{}], [{ path: "" }], [{ path: 3 }]])("%j adds nothing", (event) => expect(watchLimitItemOf(event)).toBeNull());
});
