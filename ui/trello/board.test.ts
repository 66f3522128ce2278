import { describe, expect, it } from "vitest";
import { columnsOf, dropTarget, dueText, edgeScroll, keyboardTarget, labelOptions, labelStyle, memberOptions, pastThreshold, placeOf, type ArrowKey } from "./board";
import type { BoardCard, BoardSnapshot } from "../core/trelloState";

const ana = { id: "m1", fullName: "Ana", initials: "A" };
const bia = { id: "m2", fullName: "Ágata", initials: "Á" };
const zeca = { id: "m3", fullName: "Zeca", initials: "Z" };
const card = (id: string, idList: string, pos: number, extra: Partial<BoardCard> = {}): BoardCard => ({
  id, idList, name: `Card ${id}`, pos, url: "", due: null, labels: [], members: [], attachmentCount: 0, ...extra,
});
const BOARD: BoardSnapshot = {
  lists: [{ id: "l2", name: "Fazendo", pos: 2 }, { id: "l1", name: "A fazer", pos: 1 }, { id: "l3", name: "Feito", pos: 3 }],
  cards: [
    card("b", "l1", 20, { name: "Login com Google", labels: [{ name: "Bug", color: "red" }], members: [zeca] }),
    card("a", "l1", 10, { name: "Página de preços", labels: [{ name: "", color: null }, { name: "Front", color: "blue" }], members: [ana] }),
    card("c", "l1", 30, { name: "Relatório", labels: [{ name: "Bug", color: "red" }, { name: "Bug", color: "orange" }], members: [bia, ana] }),
    card("d", "l2", 5),
  ],
  members: [],
};
const empty = { query: "", labelKeys: [], memberIds: [] };

describe("columns and filters", () => {
  it("orders lists and cards by position and counts every card while filters hide some", () => {
    const cols = columnsOf(BOARD, { query: "  LOGIN ", labelKeys: [], memberIds: [] });
    expect(cols.map((c) => c.list.id)).toEqual(["l1", "l2", "l3"]);
    expect(cols[0].cards.map((c) => c.id)).toEqual(["a", "b", "c"]);
    expect(cols[0].shown.map((c) => c.id)).toEqual(["b"]);
    expect(cols[1].cards.length).toBe(1);
    expect(cols[1].shown).toEqual([]);
  });

  it.each([
    [{ ...empty, labelKeys: ["Bug|red"] }, ["b", "c"]],
    [{ ...empty, labelKeys: ["Bug|orange", "Front|blue"] }, ["a", "c"]],
    [{ ...empty, memberIds: ["m1"] }, ["a", "c"]],
    [{ query: "rel", labelKeys: ["Bug|red"], memberIds: ["m3"] }, []],
    [{ query: "ÁGINA", labelKeys: [], memberIds: [] }, ["a"]],
  ])("filters %j keep %j", (filters, ids) => expect(columnsOf(BOARD, filters)[0].shown.map((c) => c.id)).toEqual(ids));

  it("offers each distinct label once in order of appearance, without nameless colourless ones", () => {
    expect(labelOptions(BOARD)).toEqual([{ name: "Bug", color: "red" }, { name: "Front", color: "blue" }, { name: "Bug", color: "orange" }]);
  });

  it("offers the members by full name in pt-BR order", () => {
    expect(memberOptions(BOARD).map((p) => p.fullName)).toEqual(["Ágata", "Ana", "Zeca"]);
  });

  it.each([
    ["green", "nv-tlabel-green"],
    ["sky_dark", "nv-tlabel-sky nv-tlabel-dark"],
    ["lime_light", "nv-tlabel-lime nv-tlabel-light"],
    ["teal", "nv-tlabel-neutral"],
    ["green_medium", "nv-tlabel-neutral"],
    [null, "nv-tlabel-neutral"],
  ])("label colour %s has style %s", (color, style) => expect(labelStyle(color)).toBe(style));

  it.each([
    ["2026-03-05T12:00:00.000Z", "05/03/26"],
    ["amanhã", "amanhã"],
  ])("due %s reads %s", (due, text) => expect(dueText(due)).toBe(text));
});

describe("dragging", () => {
  it.each([
    [3, 0, false],
    [4, 0, false],
    [3, 4, true],
    [5, 0, true],
  ])("moving %i,%i px passes the threshold: %s", (dx, dy, drag) => expect(pastThreshold(dx, dy)).toBe(drag));

  it.each([
    [10, -16],
    [47, -16],
    [48, 0],
    [952, 0],
    [953, 16],
  ])("a pointer at %i of a 0..1000 span scrolls %i", (x, step) => expect(edgeScroll(x, 0, 1000)).toBe(step));

  const boxes = [
    { listId: "l1", left: 0, right: 100, cards: [{ id: "a", middle: 50 }, { id: "b", middle: 150 }] },
    { listId: "l2", left: 120, right: 220, cards: [{ id: "d", middle: 50 }] },
  ];
  it.each([
    ["inside the first column, above a's middle", 50, 40, "a", { listId: "l1", beforeCardId: "b" }],
    ["inside the first column, above a's middle, dragging b", 50, 40, "b", { listId: "l1", beforeCardId: "a" }],
    ["below every card", 50, 400, "x", { listId: "l1", beforeCardId: null }],
    ["in the gap, nearer the second column", 115, 10, "x", { listId: "l2", beforeCardId: "d" }],
    ["in the gap at equal distance: the first", 110, 10, "x", { listId: "l1", beforeCardId: "a" }],
    ["far right of every column", 900, 60, "x", { listId: "l2", beforeCardId: null }],
  ])("%s", (_n, x, y, dragged, target) => expect(dropTarget(boxes, x, y, dragged)).toEqual(target));
});

describe("keyboard moves", () => {
  const cols = columnsOf(BOARD, empty);
  it.each([
    ["a", "ArrowUp", null],
    ["b", "ArrowUp", { listId: "l1", beforeCardId: "a" }],
    ["a", "ArrowDown", { listId: "l1", beforeCardId: "c" }],
    ["b", "ArrowDown", { listId: "l1", beforeCardId: null }],
    ["c", "ArrowDown", null],
    ["a", "ArrowLeft", null],
    ["a", "ArrowRight", { listId: "l2", beforeCardId: "d" }],
    ["d", "ArrowRight", { listId: "l3", beforeCardId: null }],
    ["d", "ArrowLeft", { listId: "l1", beforeCardId: "a" }],
  ])("%s with Alt + %s", (id, key, target) => expect(keyboardTarget(cols, id, key as ArrowKey)).toEqual(target));

  it("Alt + Right on a card of the last column does nothing", () => {
    const last = columnsOf({ ...BOARD, cards: [...BOARD.cards, card("z", "l3", 1)] }, empty);
    expect(keyboardTarget(last, "z", "ArrowRight")).toBeNull();
  });

  it("moves only among the cards as shown", () => {
    const filtered = columnsOf(BOARD, { ...empty, labelKeys: ["Bug|red"] });
    expect(keyboardTarget(filtered, "c", "ArrowUp")).toEqual({ listId: "l1", beforeCardId: "b" });
  });

  it("names a card's place among its list's cards by position", () => {
    expect(placeOf(BOARD, "c")).toEqual({ n: 3, total: 3, listId: "l1" });
  });
});
