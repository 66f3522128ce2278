import { describe, expect, it } from "vitest";
import {
  DEFAULT_SORT, donePhasesOf, filterTargets, nextSort, sortTargets, targetDate, targetPathsOf, type TargetRow, type TreeNode,
} from "./targets";

const dir = (name: string, children?: TreeNode[]): TreeNode => ({ name, path: name, kind: "dir", ...(children ? { children } : {}) });
const file = (name: string): TreeNode => ({ name, path: name, kind: "file" });

describe("documents of a project", () => {
  it("lists each feature's PHASES.md by folder, then the project plan", () => {
    const tree = [
      dir(".spec", [
        dir("features", [dir("pagamento", [file("PHASES.md")]), dir("login", [file("SPEC.md"), file("PHASES.md")]), dir("rascunho", [file("SPEC.md")]), file("PHASES.md")]),
        dir("init", [file("project-phases.md")]),
      ]),
      dir("src", [file("PHASES.md")]),
    ];
    expect(targetPathsOf(tree)).toEqual([".spec/features/login/PHASES.md", ".spec/features/pagamento/PHASES.md", ".spec/init/project-phases.md"]);
    expect(targetPathsOf([file("README.md")])).toEqual([]);
  });
});

describe("progress of a document", () => {
  const runs = [{ id: 1, input: "./.spec/features/login/PHASES.md" }, { id: 2, input: "/home/ana/loja/.spec/features/login/PHASES.md" }, { id: 3, input: ".spec/features/outra/PHASES.md" }];
  const phases = [
    { runRowId: 1, num: 1, status: "done" }, { runRowId: 2, num: 3, status: "done" }, { runRowId: 2, num: 4, status: "failed" },
    { runRowId: 3, num: 9, status: "done" },
  ];
  it.each<[string, number | null, number]>([
    [".spec/features/login/PHASES.md", 5, 3],
    [".spec/features/login/PHASES.md", 2, 2],
    [".spec\\features\\login\\PHASES.md", null, 3],
    [".spec/features/nova/PHASES.md", 5, 0],
  ])("%s of %s phases: %d done", (path, total, done) => {
    expect(donePhasesOf(path, runs, phases, total)).toBe(done);
  });
});

const row = (folder: string | null, mtime: number | null): TargetRow => ({
  folder, path: folder ? `.spec/features/${folder}/PHASES.md` : ".spec/init/project-phases.md", total: 3, mtime, done: 0, stale: false,
});
const names = (rows: TargetRow[]) => rows.map((r) => r.folder ?? "Plano do projeto");

describe("the dialog's list", () => {
  const rows = [row("Ágil", 300), row("banco", null), row("zeta", 100), row(null, 300), row("alfa", null)];
  it.each<[string, typeof DEFAULT_SORT, string[]]>([
    ["newest first by default, unknown dates last", DEFAULT_SORT, ["Ágil", "Plano do projeto", "zeta", "alfa", "banco"]],
    ["oldest first", { key: "date", dir: "asc" }, ["zeta", "Ágil", "Plano do projeto", "alfa", "banco"]],
    ["by name ignoring case and accents", { key: "name", dir: "asc" }, ["Ágil", "alfa", "banco", "Plano do projeto", "zeta"]],
    ["by name descending", { key: "name", dir: "desc" }, ["zeta", "Plano do projeto", "banco", "alfa", "Ágil"]],
  ])("%s", (_n, sort, expected) => {
    expect(names(sortTargets(rows, sort, "Plano do projeto"))).toEqual(expected);
  });

  it("flips the sorted column and sorts another ascending", () => {
    expect(nextSort(DEFAULT_SORT, "date")).toEqual({ key: "date", dir: "asc" });
    expect(nextSort(DEFAULT_SORT, "name")).toEqual({ key: "name", dir: "asc" });
    expect(nextSort({ key: "name", dir: "asc" }, "name")).toEqual({ key: "name", dir: "desc" });
  });

  it.each<[string, string[]]>([["PLANO", ["Plano do projeto"]], ["features/z", ["zeta"]], ["  ", names(rows)], ["nada", []]])("filter %j", (f, expected) => {
    expect(names(filterTargets(rows, f, "Plano do projeto"))).toEqual(expected);
  });

  it("writes dates as dd/mm/yyyy hh:mm and nothing when unknown", () => {
    const t = new Date(2026, 2, 5, 14, 7).getTime();
    expect([targetDate(t), targetDate(null), targetDate(0)]).toEqual(["05/03/2026 14:07", null, null]);
  });
});
