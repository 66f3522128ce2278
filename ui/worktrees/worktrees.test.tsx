import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getState, reset, setSlice } from "../frame/store";
import { applyProject } from "../frame/project";
import { uncataloguedTexts } from "../frame/catalogueCheck";
import { WorktreeNoticeStack, WorktreePanel } from "./WorktreePanel";
import {
  cardButtons, discardWorktree, executionText, integrateResultText, integrateWorktree, keepWorktree, loadWorktrees, noteWorktreeExecutionEnd,
  orderedWorktrees, shortExecutionId, summaryText, worktreeCommitMessage, worktreeSlugFor, type WorktreeRecord,
} from "./worktrees";
import { bridge, calls } from "../testing/bridge";

const P = "/home/ana/loja";

const wt = (more: Partial<WorktreeRecord> = {}): WorktreeRecord => ({
  id: "abc-1", project: P, path: "/data/worktrees/abc-1", branch: "norvane/login-1", baseBranch: "main", baseCommit: "f".repeat(40),
  kind: "run", command: null, executionId: "run-2026-0001", status: "concluida", outcome: "ok", orphanCause: null,
  commitsAhead: 2, dirtyFiles: 0, createdAt: 100, endedAt: 200, ...more,
});

// A cap for what waits on code fetched at its first use, never a measure of speed.
const LAZY = { timeout: 15000 };

const flush = () => act(async () => {
  for (let i = 0; i < 6; i++) await Promise.resolve();
});

beforeEach(() => {
  reset();
  bridge();
  setSlice("project", { current: { path: P, hasGit: true } });
});
afterEach(cleanup);

describe("a card's buttons", () => {
  const ids = (w: WorktreeRecord, running = false) => cardButtons(w, running).map((b) => (b.reason ? `${b.id}(${b.reason})` : b.id));
  it.each<[string, Partial<WorktreeRecord>, string[]]>([
    ["running", { status: "ativa", outcome: null }, [
      "open", "integrate(Aguarde o fim da execução nesta worktree.)", "keep(Aguarde o fim da execução nesta worktree.)", "openFolder",
      "discard(Aguarde o fim da execução nesta worktree.)",
    ]],
    ["finished with commits", {}, ["changes", "integrate", "keep", "openFolder", "discard"]],
    ["finished without work", { commitsAhead: 0, dirtyFiles: 0 }, [
      "changes", "integrate(Nada para integrar: sem commits à frente nem arquivos pendentes)", "keep", "openFolder", "discard",
    ]],
    ["finished with only pending files", { commitsAhead: 0, dirtyFiles: 3 }, ["changes", "integrate", "keep", "openFolder", "discard"]],
    ["kept", { status: "mantida" }, ["changes", "integrate", "openFolder", "discard"]],
    ["integrated", { status: "integrada", commitsAhead: 0 }, ["changes", "openFolder", "discard"]],
    ["orphan with its folder", { status: "orfa", orphanCause: "sem-execucao" }, ["changes", "openFolder", "clean"]],
    ["orphan whose folder is gone", { status: "orfa", orphanCause: "pasta-ausente" }, ["clean"]],
  ])("%s", (_n, change, want) => {
    expect(ids(wt(change))).toEqual(want);
  });

  it("turns every action off while another one runs, except opening", () => {
    expect(ids(wt({ status: "mantida" }), true)).toEqual([
      "changes", "integrate(Aguarde o fim da execução nesta worktree.)", "openFolder", "discard(Aguarde o fim da execução nesta worktree.)",
    ]);
  });
});

describe("what a card says", () => {
  it("orders running, with work, the rest, then integrated, keeping list order inside", () => {
    const items = [
      wt({ id: "int", status: "integrada", commitsAhead: 0 }),
      wt({ id: "idle", commitsAhead: 0 }),
      wt({ id: "work1" }),
      wt({ id: "run", status: "ativa" }),
      wt({ id: "orph", status: "orfa", dirtyFiles: 1, commitsAhead: 0 }),
      wt({ id: "int-dirty", status: "integrada", dirtyFiles: 4 }),
    ];
    expect(orderedWorktrees(items).map((w) => w.id)).toEqual(["run", "work1", "orph", "idle", "int", "int-dirty"]);
  });

  it.each<[string, string]>([
    ["12345678901234", "12345678901234"],
    ["12345678901234567890", "12345678…67890"],
  ])("id %s shows as %s", (id, shown) => {
    expect(shortExecutionId(id)).toBe(shown);
  });

  it.each<[Partial<WorktreeRecord>, string]>([
    [{ commitsAhead: 1, dirtyFiles: 1 }, "1 commit à frente · 1 arquivo não commitado"],
    [{ commitsAhead: 3, dirtyFiles: 0 }, "3 commits à frente · 0 arquivos não commitados"],
    [{ commitsAhead: 0, dirtyFiles: 0 }, "Sem commits à frente · Sem arquivos pendentes"],
  ])("summary of %j", (change, text) => {
    expect(summaryText(wt(change))).toBe(text);
  });

  it.each<[Partial<WorktreeRecord>, string, string]>([
    [{ kind: "run", command: null, executionId: " r-9 " }, "Execução: developer.sh", "norvane: run r-9"],
    [{ kind: "session", command: "planning", executionId: "s-1" }, "Execução: planning", "norvane: planning s-1"],
    [{ kind: "session", command: null, executionId: "  " }, "Execução: session", "norvane: session"],
    [{ kind: "session", command: "chat", executionId: null }, "Execução: aguardando início", "norvane: chat"],
  ])("execution line and commit message of %j", (change, line, message) => {
    expect(executionText(wt(change))).toBe(line);
    expect(worktreeCommitMessage(wt(change))).toBe(message);
  });

  it.each<[string, string]>([
    ["merged", "Integrada em main (HEAD 1234567)."],
    ["up_to_date", "main já contém esta worktree."],
    ["conflict_aborted", "Conflito ao integrar — merge abortado; a árvore principal não foi alterada e a worktree foi mantida."],
  ])("integration %s", (status, text) => {
    expect(integrateResultText({ status: status as "merged", head: "1234567890", conflicts: [], commit: null }, "main")).toBe(text);
  });

  it.each<["run" | "session", string, string]>([
    ["run", ".spec/features/login/PHASES.md", "login"],
    ["run", "./.spec//features/pagamento/fases/PHASES.md", "pagamento"],
    ["run", ".spec\\features\\busca\\PHASES.md", "busca"],
    ["run", "./.spec/features/login/PHASES.md", "login"],
    ["run", ".spec/./features/login/PHASES.md", "login"],
    ["run", "PHASES.md", "run"],
    ["run", ".spec/init/project-phases.md", "run"],
    ["run", ".spec/features/PHASES.md", "run"],
    ["session", "planning", "planning"],
  ])("slug of a %s from %s", (kind, text, slug) => {
    expect(worktreeSlugFor(kind, text)).toBe(slug);
  });
});

describe("the slice operations", () => {
  it("drops a list answer that arrives after the window switched projects", async () => {
    let answer: (v: unknown) => void = () => undefined;
    bridge({ worktree_list: () => new Promise((ok) => (answer = ok)) });
    const pending = loadWorktrees(P);
    setSlice("project", { current: { path: "/outro", hasGit: true } });
    answer([wt()]);
    expect(await pending).toHaveLength(1);
    expect(getState().worktrees.items).toEqual([]);
    expect(getState().worktrees.loading).toBe(false);
  });

  it("keeps one notice per worktree, taking the listed record's outcome and branch", async () => {
    setSlice("executions", { entries: { "/data/worktrees/abc-1": { mainProject: P, worktreeId: "abc-1", branch: "norvane/login-1" } } });
    bridge({ worktree_list: [wt({ outcome: "falha", branch: "norvane/login-1" })] });
    await noteWorktreeExecutionEnd({ type: "run.finished", project: "/data/worktrees/abc-1", status: "finished" });
    expect(getState().worktrees.notices).toEqual([{ worktreeId: "abc-1", path: "/data/worktrees/abc-1", branch: "norvane/login-1", outcome: "falha" }]);
    bridge({ worktree_list: [] });
    await noteWorktreeExecutionEnd({ type: "run.finished", project: "/data/worktrees/abc-1", status: "cancelado" });
    expect(getState().worktrees.notices).toEqual([{ worktreeId: "abc-1", path: "/data/worktrees/abc-1", branch: "norvane/login-1", outcome: "cancelada" }]);
    await noteWorktreeExecutionEnd({ type: "session.result", project: "/elsewhere", is_error: true });
    expect(getState().worktrees.notices).toHaveLength(1);
  });

  it.each<[Record<string, unknown>, string | null]>([
    [{ type: "run.finished", status: "finished" }, "ok"],
    [{ type: "run.finished", status: "failed" }, "falha"],
    [{ type: "run.finished", status: "estranho" }, null],
    [{ type: "session.result", is_error: true }, "falha"],
    [{ type: "session.result", is_error: false }, "ok"],
  ])("a notice's outcome of %j", async (ev, outcome) => {
    setSlice("project", { current: { path: "/outro", hasGit: true } });
    setSlice("executions", { entries: { "/w": { mainProject: P, worktreeId: "w1", branch: "b" } } });
    await noteWorktreeExecutionEnd({ ...ev, project: "/w" } as never);
    expect(getState().worktrees.notices).toEqual([{ worktreeId: "w1", path: "/w", branch: "b", outcome }]);
  });
});

describe("the worktree section", () => {
  const statusOf = (files: string[]) => ({ staged: [], unstaged: files.map((path) => ({ path, kind: "modificado" })), untracked: [], conflicts: [] });

  it("integrates at once when nothing is pending, and shows the result", async () => {
    bridge({
      worktree_list: [wt()],
      git_status: statusOf([]),
      worktree_integrate: { status: "merged", head: "abcdef123", conflicts: [], commit: null },
    });
    render(<WorktreePanel />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Integrar" }));
    await flush();
    expect(calls.find((c) => c.cmd === "worktree_integrate")?.args).toEqual({ id: "abc-1", commitPending: false });
    expect(screen.getByText("Integrada em main (HEAD abcdef1).")).toBeTruthy();
    expect(uncataloguedTexts(document.body)).toEqual([]);
  });

  it("asks first with the exact commit message when files are pending, and lists conflicts", async () => {
    bridge({
      worktree_list: [wt({ dirtyFiles: 2 })],
      git_status: { staged: [{ path: "a.ts", kind: "novo" }], unstaged: [{ path: "a.ts", kind: "modificado" }], untracked: ["b.md"], conflicts: [] },
      worktree_integrate: { status: "conflict_aborted", head: "1111111", conflicts: ["src/x.ts"], commit: "c".repeat(40) },
    });
    render(<WorktreePanel />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Integrar" }));
    await flush();
    const dialog = screen.getByRole("dialog", { name: "Commitar alterações e integrar?" });
    expect(within(dialog).getByRole("list", { name: "Arquivos não commitados" }).textContent).toBe("a.tsb.md");
    expect(within(dialog).getByText("Mensagem do commit: norvane: run run-2026-0001")).toBeTruthy();
    expect(calls.some((c) => c.cmd === "worktree_integrate")).toBe(false);
    fireEvent.click(within(dialog).getByRole("button", { name: "Commitar e integrar" }));
    await flush();
    expect(calls.find((c) => c.cmd === "worktree_integrate")?.args).toEqual({ id: "abc-1", commitPending: true });
    expect(screen.getByText(/^Conflito ao integrar/)).toBeTruthy();
    expect(screen.getByRole("list", { name: "Caminhos em conflito" }).textContent).toBe("src/x.ts");
  });

  it("keeps every card's actions off while a confirmed integration merges", async () => {
    let merged: (v: unknown) => void = () => undefined;
    bridge({
      worktree_list: [wt({ dirtyFiles: 1 }), wt({ id: "outra", branch: "norvane/outra-2", path: "/data/worktrees/outra" })],
      git_status: statusOf(["a.ts"]),
      worktree_integrate: () => new Promise((ok) => (merged = ok)),
    });
    render(<WorktreePanel />);
    await flush();
    const card = (branch: string) => screen.getByText(branch).closest("li")!;
    fireEvent.click(within(card("norvane/login-1")).getByRole("button", { name: "Integrar" }));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Commitar e integrar" }));
    await flush();
    for (const branch of ["norvane/login-1", "norvane/outra-2"])
      for (const name of ["Integrar", "Manter", "Descartar"])
        expect(within(card(branch)).getByRole("button", { name }).getAttribute("aria-disabled"), `${branch} ${name}`).toBe("true");
    await act(async () => merged({ status: "merged", head: "abcdef123", conflicts: [], commit: "c".repeat(40) }));
    await flush();
    expect(within(card("norvane/outra-2")).getByRole("button", { name: "Manter" }).getAttribute("aria-disabled")).toBeNull();
  });

  it("names the base of an integration started from a notice", async () => {
    bridge({ worktree_list: [wt()], git_status: statusOf([]), worktree_integrate: { status: "merged", head: "abcdef123", conflicts: [], commit: null } });
    setSlice("worktrees", { notices: [{ worktreeId: "abc-1", path: wt().path, branch: "norvane/login-1", outcome: "ok" }] });
    render(
      <>
        <WorktreePanel />
        <WorktreeNoticeStack />
      </>,
    );
    await flush();
    const notice = screen.getByRole("region", { name: "Execução em norvane/login-1 terminou: Sucesso." });
    fireEvent.click(within(notice).getByRole("button", { name: "Integrar" }));
    await flush();
    expect(screen.getAllByText("Integrada em main (HEAD abcdef1).")).toHaveLength(2);
  });

  it("shows a worktree's changes: its commits' files as the history lists them, each diff read-only", async () => {
    bridge({
      worktree_list: [wt({ dirtyFiles: 1 })],
      git_log: [{ hash: "abc1234def", message: "feat: (phase-1) tela", author: "Ana", date: "2026-03-01T10:00:00Z", refs: [], head: true, parents: ["x"], trailers: null, inUpstream: false }],
      git_status: statusOf(["src/a.ts"]),
      git_commit_files: [{ path: "src/tela.ts", kind: "novo" }],
      git_commit_diff: { patch: "+x\n", before: "", after: "x\n" },
      git_diff: { patch: "", before: "a\nb\n", after: "a\nB\n" },
    });
    render(<WorktreePanel />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Ver alterações" }));
    const dialog = await screen.findByRole("dialog", { name: "Alterações de norvane/login-1" }, LAZY);
    expect(calls.find((c) => c.cmd === "git_log")?.args).toEqual({ root: wt().path, limit: 2 });
    fireEvent.click(await within(dialog).findByRole("button", { name: "Ver arquivos do commit abc1234" }, LAZY));
    fireEvent.click(await within(dialog).findByRole("button", { name: "Mostrar diff de src/tela.ts em abc1234" }, LAZY));
    // The diff view's code comes with the first diff shown: on a busy machine that takes a while.
    const commitDiff = await within(dialog).findByRole("region", { name: "Diff de src/tela.ts" }, LAZY);
    await within(commitDiff).findByText("commit abc1234 × pai", {}, LAZY);
    expect(calls.find((c) => c.cmd === "git_commit_diff")?.args).toEqual({ root: wt().path, hash: "abc1234def", path: "src/tela.ts" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Mostrar diff de src/a.ts" }));
    const working = await within(dialog).findByRole("region", { name: "Diff de src/a.ts" }, LAZY);
    await within(working).findByText("working tree × índice", {}, LAZY);
    await waitFor(() => expect(working.querySelector(".cm-mergeView")).toBeTruthy(), LAZY);
    expect(within(working).queryByRole("button", { name: /^Reverter trecho/ })).toBeNull();
  });

  // A merge into HEAD gives no file event: without a read of its own the branch bar kept
  // the ahead count of before the integration.
  it.each<[string, () => Promise<unknown>]>([
    ["an integration", () => integrateWorktree("abc-1", false)],
    ["a failed integration", () => integrateWorktree("abc-1", true)],
    ["a keep", () => keepWorktree("abc-1")],
    ["a discard", () => discardWorktree("abc-1")],
  ])("the git panel reads the main project again after %s", async (_n, run) => {
    const ahead = { current: "main", branches: ["main"], detached: false, upstream: "origin/main", ahead: 2, behind: 0, remotes: ["origin"], publishRemote: "origin" };
    bridge({
      worktree_list: [wt()],
      worktree_integrate: (a: { commitPending: boolean }) =>
        a.commitPending ? { __error: "Falha ao integrar: merge recusado" } : { status: "merged", head: "abcdef123", conflicts: [], commit: null },
      worktree_keep: wt({ status: "mantida" }),
      worktree_discard: null,
      git_status: statusOf([]),
      git_log: [],
      git_branches: { ...ahead, ahead: 4 },
    });
    setSlice("git", { branches: ahead as never });
    await run();
    expect(calls.filter((c) => ["git_status", "git_log", "git_branches"].includes(c.cmd)).map((c) => [c.cmd, c.args.root])).toEqual([
      ["git_status", P],
      ["git_log", P],
      ["git_branches", P],
    ]);
    expect((getState().git.branches as { ahead: number }).ahead).toBe(4);
  });

  it("shows a failed integration's error text", async () => {
    bridge({ worktree_list: [wt()], git_status: statusOf([]), worktree_integrate: { __error: "worktree em uso: aguarde" } });
    render(<WorktreePanel />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Integrar" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("worktree em uso: aguarde");
  });

  it.each<[string, string, () => void, string, string, string]>([
    ["an open conversation of the main tree", "Há uma sessão em execução na árvore principal (/chat em /home/ana/loja); encerre-a com Parar, na conversa, antes de integrar.",
      () => {
        setSlice("session", { active: true, project: P, appSessionId: "conv-1", command: "chat" });
        setSlice("tabs", (t) => ({ items: t.items.map((x) => ({ ...x, sessionId: "conv-1", project: P, conversationTitle: "Onde fica o carrinho?" })) }));
      },
      "A conversa “Onde fica o carrinho?” está em andamento na árvore principal; encerre-a com Parar, na conversa, antes de integrar.",
      "Abrir a conversa", "conversar"],
    ["a run of the main tree", "Há um run em execução na árvore principal (developer.sh (run r-1) em /home/ana/loja); aguarde o fim ou pare-o no Construir antes de integrar.",
      () => setSlice("run", { active: true, started: { type: "run.started", project: P, run: "r-1", options: { doc: ".spec/features/login/PHASES.md" } } }),
      "Há uma construção em andamento na árvore principal (login); aguarde o fim ou pare-a no Construir antes de integrar.",
      "Abrir a construção", "construir"],
    ["a conversation of another window", "Há uma sessão em execução na árvore principal (/planning em /home/ana/loja); encerre-a com Parar, na conversa, antes de integrar.",
      () => undefined,
      "Há uma conversa (Planejar uma funcionalidade) em andamento na árvore principal; encerre-a com Parar, na conversa, antes de integrar.",
      "", ""],
  ])("names %s that holds the integration back, and offers to open it", async (_n, refusal, given, shown, button, mode) => {
    given();
    bridge({ worktree_list: [wt()], git_status: statusOf([]), worktree_integrate: { __error: refusal } });
    render(<WorktreePanel />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Integrar" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(shown);
    if (button) {
      fireEvent.click(screen.getByRole("button", { name: button }));
      expect(getState().ui.mode).toBe(mode);
    } else {
      expect(screen.queryByRole("button", { name: "Abrir a conversa" })).toBeNull();
    }
    expect(uncataloguedTexts(document.body)).toEqual([]);
  });

  it("discards through the dialog, which warns of the loss and starts on Cancelar", async () => {
    let list = [wt({ dirtyFiles: 1, commitsAhead: 1 })];
    bridge({ worktree_list: () => list, worktree_discard: () => ((list = []), null) });
    render(<WorktreePanel />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Descartar" }));
    const dialog = screen.getByRole("dialog", { name: "Descartar worktree?" });
    expect(document.activeElement?.textContent).toBe("Cancelar");
    for (const t of ["1 commit não integrado", "1 arquivo não commitado", "Os commits não integrados e os arquivos não commitados serão perdidos."])
      expect(within(dialog).getByText(t)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Descartar" }));
    await flush();
    expect(calls.filter((c) => c.cmd === "worktree_discard").map((c) => c.args)).toEqual([{ id: "abc-1" }]);
    expect(screen.getByText("Nenhuma worktree neste projeto.")).toBeTruthy();
  });

  it("offers an orphan without its folder only Limpar", async () => {
    bridge({ worktree_list: [wt({ status: "orfa", orphanCause: "pasta-ausente", outcome: null })] });
    render(<WorktreePanel />);
    await flush();
    const card = screen.getByText("norvane/login-1").closest("li")!;
    expect(within(card).getAllByRole("button").map((b) => b.getAttribute("aria-label") ?? b.textContent)).toEqual(["Copiar ID da execução", "Limpar"]);
    expect(within(card).getByText("Órfã: pasta ausente")).toBeTruthy();
  });

  it("names a copy git no longer lists by its folder", async () => {
    // An orphan found only on disk comes with an empty branch and no execution.
    const orphan = wt({ id: "k-1", path: "/data/worktrees/b51d8716c2ce6412/1219-044322", branch: "", status: "orfa",
      orphanCause: "sem-execucao", outcome: null, executionId: null, commitsAhead: 0 });
    bridge({ worktree_list: [orphan] });
    render(<WorktreePanel />);
    await flush();
    const title = screen.getByText("1219-044322");
    expect(title.getAttribute("title")).toBe(orphan.path);
  });

  it("cleans every integrated clean worktree in turn, even after a failure, then lists again", async () => {
    const items = [wt({ id: "i1", status: "integrada", commitsAhead: 0 }), wt({ id: "i2", status: "integrada", commitsAhead: 0, branch: "norvane/b-2" }),
      wt({ id: "i3", status: "integrada", dirtyFiles: 1 })];
    bridge({ worktree_list: items, worktree_discard: (a: unknown) => { if ((a as { id: string }).id === "i1") throw "falhou"; return null; } });
    render(<WorktreePanel />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Limpar integradas" }));
    const dialog = screen.getByRole("dialog", { name: "Limpar worktrees integradas?" });
    expect(within(dialog).getByText("2 worktrees integradas, sem arquivos pendentes, serão removidas:")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Limpar" }));
    await flush();
    expect(calls.filter((c) => c.cmd === "worktree_discard").map((c) => c.args)).toEqual([{ id: "i1" }, { id: "i2" }]);
    expect(calls.filter((c) => c.cmd === "worktree_list").length).toBeGreaterThanOrEqual(2);
  });
});

describe("the notices", () => {
  it("stay when the window changes project, and keep the base of their worktree", async () => {
    setSlice("executions", { entries: { [wt().path]: { mainProject: P, worktreeId: "abc-1", branch: "norvane/login-1" } } });
    setSlice("worktrees", { items: [wt()], notices: [{ worktreeId: "abc-1", path: wt().path, branch: "norvane/login-1", outcome: "ok" }] });
    act(() => applyProject({ path: "/home/ana/outro", hasGit: true }));
    expect(getState().worktrees.items).toEqual([]);
    expect(getState().worktrees.notices).toHaveLength(1);
    bridge({
      worktree_list: (a: unknown) => ((a as { project: string }).project === P ? [wt({ baseBranch: "develop" })] : []),
      git_status: { staged: [], unstaged: [], untracked: [], conflicts: [] },
      worktree_integrate: { status: "up_to_date", head: "abcdef123", conflicts: [], commit: null },
    });
    render(<WorktreeNoticeStack />);
    fireEvent.click(screen.getByRole("button", { name: "Integrar" }));
    await flush();
    expect(screen.getByText("develop já contém esta worktree.")).toBeTruthy();
  });

  it("keeps from the notice and closes it; a failed keep shows its error", async () => {
    setSlice("worktrees", { items: [wt()], notices: [{ worktreeId: "abc-1", path: wt().path, branch: "x", outcome: null }] });
    bridge({ worktree_keep: { __error: "worktree_keep: não concluída" } });
    render(<WorktreeNoticeStack />);
    expect(screen.getByText("Execução em norvane/login-1 terminou: Sucesso.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Manter" }));
    await flush();
    expect(screen.getByText("worktree_keep: não concluída")).toBeTruthy();
    bridge({ worktree_keep: wt({ status: "mantida" }) });
    fireEvent.click(screen.getByRole("button", { name: "Manter" }));
    await flush();
    expect(getState().worktrees.notices).toEqual([]);
  });

  it("says Concluída without an outcome and closes with ×", () => {
    setSlice("worktrees", { notices: [{ worktreeId: "zz", path: "/w", branch: "norvane/x-1", outcome: null }] });
    render(<WorktreeNoticeStack />);
    expect(screen.getByText("Execução em norvane/x-1 terminou: Concluída.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Fechar aviso" }));
    expect(getState().worktrees.notices).toEqual([]);
  });
});
