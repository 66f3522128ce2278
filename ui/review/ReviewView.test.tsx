import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getState, reset, setSlice } from "../frame/store";
import { dispatchCoreEvent } from "../core/bridge";
import { historyCache } from "../core/history";
import { uncataloguedTexts } from "../frame/catalogueCheck";
import { ReviewView } from "./ReviewView";
import { saveVersion } from "./actions";
import { DiffView } from "../core/git/DiffView";
import { bridge, calls } from "../testing/bridge";

const P = "/home/ana/loja";

const engine = (name: string) => ({ name, path: `/usr/bin/${name}`, origin: "PATH", exists: true, installed: true, auth: "conectado", installCmd: "", loginCmd: "", keySaved: false });
const STATUS = {
  staged: [{ path: "lib/b.ts", kind: "modificado" }, { path: "old.ts", kind: "novo" }],
  unstaged: [{ path: "src/a.ts", kind: "modificado" }],
  untracked: ["notes.md"],
  conflicts: [],
};
const BRANCHES = { current: "main", branches: ["main", "dev"], detached: false, upstream: "origin/main", ahead: 1, behind: 0, remotes: ["origin"], publishRemote: "origin", mergeInProgress: false, rebaseInProgress: false };
const RUN = { id: 1, projectPath: P, runId: "r1", startedAt: Date.parse("2026-03-01T10:00:00Z") / 1000 };
const LOG = [
  { hash: "c2", message: "feat: (phase-2) tela", date: "2026-03-01T10:20:00Z" },
  { hash: "c1", message: "feat: (phase-1) modelo", date: "2026-03-01T10:10:00Z" },
  { hash: "c0", message: "feat: (phase-1) de antes", date: "2026-02-01T10:10:00Z" },
];
const answers = (more: Record<string, unknown> = {}) => ({
  git_status: STATUS,
  git_branches: BRANCHES,
  git_log: LOG,
  history_list: { runs: [RUN], sessions: [] },
  git_commit_files: (a: { hash: string }) => (a.hash === "c2" ? [{ path: "src/ui.tsx", kind: "novo" }] : [{ path: "src/model.ts", kind: "modificado" }]),
  git_diff: { patch: "--- a\n+++ b\n@@ -1 +1,2 @@\n-x\n+y\n+z\n", before: "x\n", after: "y\nz\n" },
  git_commit_diff: { patch: "+novo\n", before: "", after: "novo\n" },
  ...more,
});

// A cap for what waits on code fetched at its first use, never a measure of speed.
const LAZY = { timeout: 15000 };

const flush = () => act(async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
});

beforeEach(() => {
  reset();
  historyCache.clear();
  setSlice("project", { current: { path: P, hasGit: true } });
  setSlice("engines", { items: [engine("claude"), engine("codex"), engine("agent")] } as never);
  setSlice("ui", { mode: "revisar" });
});
afterEach(cleanup);

async function show(more: Record<string, unknown> = {}) {
  bridge(answers(more));
  render(<ReviewView />);
  await flush();
  await flush();
}

describe("the review view", () => {
  it("groups the unsaved changes and the newest run's phases, read-only", async () => {
    await show();
    const titles = screen.getAllByRole("region").map((r) => r.getAttribute("aria-label"));
    expect(titles).toEqual(["Salvar versão", "Ainda não salvas", "Fase 1", "Fase 2"]);
    const unsaved = screen.getByRole("region", { name: "Ainda não salvas" });
    expect(within(unsaved).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Ver o diff de lib/b.ts (editado)", "Ver o diff de notes.md (novo)", "Ver o diff de old.ts (novo)", "Ver o diff de src/a.ts (editado)",
    ]);
    expect(within(unsaved).getByText("4 arquivos")).toBeTruthy();
    const phase1 = screen.getByRole("region", { name: "Fase 1" });
    expect(within(phase1).getByText("somente leitura")).toBeTruthy();
    expect(within(phase1).getByText("1 arquivo")).toBeTruthy();
    expect(calls.filter((c) => c.cmd === "git_commit_files").map((c) => c.args.hash).sort()).toEqual(["c1", "c2"]);
    expect(uncataloguedTexts(document.body)).toEqual([]);
  });

  it("shows a file's diff and counts its lines; a phase file has no undo", async () => {
    await show();
    expect(screen.getByText("Selecione um arquivo para ver o diff.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Ver o diff de src/a.ts (editado)" }));
    // The diff is the shared git diff view, whose code comes with the first diff shown.
    await waitFor(() => expect(calls.find((c) => c.cmd === "git_diff")?.args).toEqual({ root: P, path: "src/a.ts", mode: "unstaged" }), LAZY);
    await waitFor(() => expect(screen.getByRole("button", { name: "Ver o diff de src/a.ts (editado)" }).textContent).toContain("+2 −1"), LAZY);
    expect(screen.getByRole("button", { name: "Desfazer arquivo" })).toBeTruthy();
    // before and after side by side, a revert per changed region of an unsaved file, and
    // never git's raw patch headers
    const diff = await screen.findByRole("region", { name: "Diff de src/a.ts" }, LAZY);
    expect(within(diff).getByRole("radiogroup", { name: "Disposição do diff" })).toBeTruthy();
    expect(await within(diff).findByRole("button", { name: "Reverter trecho 1" }, LAZY)).toBeTruthy();
    expect(diff.textContent).not.toContain("+++ b");
    fireEvent.click(screen.getByRole("button", { name: "Ver o diff de src/ui.tsx (novo)" }));
    await waitFor(() => expect(calls.find((c) => c.cmd === "git_commit_diff")?.args).toEqual({ root: P, hash: "c2", path: "src/ui.tsx" }), LAZY);
    const phase = await screen.findByRole("region", { name: "Diff de src/ui.tsx" }, LAZY);
    await within(phase).findByText("commit c2 × pai", {}, LAZY);
    expect(within(phase).queryByRole("button", { name: /^Reverter trecho/ })).toBeNull();
    expect(screen.queryByRole("button", { name: "Desfazer arquivo" })).toBeNull();
  });

  it("refuses to undo a staged file and undoes an untracked one by deleting it after asking", async () => {
    await show();
    fireEvent.click(screen.getByRole("button", { name: "Ver o diff de old.ts (novo)" }));
    expect(screen.getByRole("button", { name: "Desfazer arquivo" }).getAttribute("title")).toBe("As mudanças deste arquivo já estão preparadas — desfaça no modo Código");
    fireEvent.click(screen.getByRole("button", { name: "Ver o diff de notes.md (novo)" }));
    fireEvent.click(screen.getByRole("button", { name: "Desfazer arquivo" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Descartar" }));
    await flush();
    expect(calls.filter((c) => c.cmd === "git_remove_untracked").map((c) => c.args)).toEqual([{ root: P, paths: ["notes.md"] }]);
  });

  it("saves only the chosen files: staged files left out are unstaged first", async () => {
    await show({ git_commit: "abc123" });
    fireEvent.click(screen.getByRole("button", { name: "Mais opções de salvar" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Escolher arquivos…" }));
    const dialog = screen.getByRole("dialog", { name: "Escolher arquivos" });
    for (const p of ["lib/b.ts", "notes.md"]) fireEvent.click(within(dialog).getByText(p).closest("label")!.querySelector("input")!);
    fireEvent.click(within(dialog).getByRole("button", { name: "Usar estes arquivos" }));
    expect(screen.getByText("2 de 4 arquivos escolhidos")).toBeTruthy();
    const message = screen.getByRole("textbox", { name: "Descreva o que mudou…" });
    fireEvent.change(message, { target: { value: "  feat: tela  " } });
    fireEvent.keyDown(message, { key: "Enter", ctrlKey: true });
    await flush();
    const git = calls.filter((c) => ["git_unstage", "git_add", "git_commit"].includes(c.cmd)).map((c) => [c.cmd, c.args]);
    expect(git).toEqual([
      ["git_unstage", { root: P, paths: ["lib/b.ts"] }],
      ["git_add", { root: P, paths: ["old.ts", "src/a.ts"] }],
      ["git_commit", { root: P, message: "feat: tela" }],
    ]);
    expect(screen.getByRole("status").textContent).toBe("Versão salva");
    expect((message as HTMLTextAreaElement).value).toBe("");
  });

  it("reports a failed save with the git error", async () => {
    await show({ git_commit: { __error: "`git commit` falhou (exit status: 1): hook" } });
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "x" } });
    fireEvent.click(screen.getByRole("button", { name: "Salvar versão" }));
    await flush();
    // git's own words wait behind "Ver detalhes".
    const alert = screen.getByRole("alert");
    expect(alert.querySelector("span")!.textContent).toBe("Não foi possível salvar a versão: `git commit` falhou (exit status: 1)");
    fireEvent.click(within(alert).getByRole("button", { name: "Ver detalhes" }));
    expect(alert.querySelector("pre")!.textContent).toBe("`git commit` falhou (exit status: 1): hook");
    expect(uncataloguedTexts(alert)).toEqual([]);
  });

  it("fills the message with the engine's suggestion, unwrapped, and ends that chat", async () => {
    await show({ core_request: null });
    fireEvent.click(screen.getByRole("button", { name: "Sugerir" }));
    await flush();
    const start = calls.find((c) => c.cmd === "core_request" && (c.args.payload as { type: string }).type === "session.start")!.args.payload as Record<string, unknown>;
    expect(start).toMatchObject({ project: P, command: "chat" });
    expect(String(start.args)).toMatch(/^Escreva a mensagem de commit[\s\S]*\n\n```diff\n--- a\n/);
    const sessionId = start.sessionId;
    act(() => {
      dispatchCoreEvent({ type: "session.started", sessionId, project: P, engine: "claude", session_id: "e1" });
      dispatchCoreEvent({ type: "message.text", sessionId, text: "```\nfeat: tela nova" });
      dispatchCoreEvent({ type: "message.text", sessionId, text: "```" });
      dispatchCoreEvent({ type: "session.turn", sessionId, is_error: false, turn: 1 });
    });
    await flush();
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("feat: tela nova");
    expect(calls.some((c) => c.cmd === "core_request" && (c.args.payload as { type: string }).type === "session.end")).toBe(true);
  });

  it("shows why a suggestion failed", async () => {
    await show({ core_request: null });
    fireEvent.click(screen.getByRole("button", { name: "Sugerir" }));
    await flush();
    const sessionId = (calls.find((c) => c.cmd === "core_request")!.args.payload as { sessionId: string }).sessionId;
    act(() => dispatchCoreEvent({ type: "session.turn", sessionId, is_error: true, turn: 1 }));
    await flush();
    expect(screen.getByRole("status").textContent).toBe("o agente não devolveu uma mensagem de commit");
  });

  it.each<[string, Record<string, unknown>, string, string | null]>([
    ["ahead of its upstream: push", {}, "↑ Enviar 1", "git_push"],
    ["ahead and behind: sync", { git_branches: { ...BRANCHES, ahead: 2, behind: 1 } }, "Sincronizar ↓1 ↑2", "git_sync"],
    ["without upstream: publish", { git_branches: { ...BRANCHES, upstream: null, ahead: 0 } }, "Publicar branch", "git_publish"],
    ["detached: nothing to run", { git_branches: { ...BRANCHES, current: null, detached: true } }, "Sincronizar", null],
  ])("has the git panel's sync button: %s", async (_n, more, label, cmd) => {
    await show(more);
    const save = screen.getByRole("region", { name: "Salvar versão" });
    const button = within(save).getByRole("button", { name: label });
    fireEvent.click(button);
    await flush();
    const remote = calls.filter((c) => ["git_push", "git_sync", "git_publish", "git_fetch"].includes(c.cmd));
    expect(remote.map((c) => [c.cmd, c.args.root])).toEqual(cmd ? [[cmd, P]] : []);
  });

  it("keeps a refused push in the sync button's own error box, with a retry", async () => {
    await show({ git_push: { __error: "! [rejected] main -> main (fetch first)" } });
    fireEvent.click(within(screen.getByRole("region", { name: "Salvar versão" })).getByRole("button", { name: "↑ Enviar 1" }));
    await flush();
    expect(screen.getByText("Baixar e tentar de novo")).toBeTruthy();
    expect(uncataloguedTexts(document.body)).toEqual([]);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["no change at all", { git_status: { staged: [], unstaged: [], untracked: [], conflicts: [] }, history_list: { runs: [], sessions: [] } }, "Nenhuma mudança para revisar"],
    ["a run that changed nothing", { git_status: { staged: [], unstaged: [], untracked: [], conflicts: [] }, git_log: [{ hash: "x", message: "docs: nada", date: "2026-03-01T11:00:00Z" }] }, "Nenhuma mudança para revisar"],
    ["a project whose git cannot be read", { git_status: { __error: "sem-git" } }, "Nenhuma mudança para revisar"],
  ])("shows the empty state for %s", async (_n, more, text) => {
    await show(more);
    expect(screen.getByText(text)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Ir para Construir" }));
    expect(getState().ui.mode).toBe("construir");
  });
});

describe("an open diff after the review saves a version", () => {
  it("is read again", async () => {
    let reads = 0;
    bridge(answers({ git_add: null, git_unstage: null, git_commit: "abc1234", git_diff: () => ({ patch: "", before: "x\n", after: `leitura ${++reads}\n` }) }));
    render(<DiffView root={P} path="src/a.ts" mode="unstaged" />);
    await waitFor(() => expect(screen.getByLabelText("Diff de src/a.ts").textContent).toContain("leitura 1"), LAZY);
    await act(async () => void (await saveVersion(P, null, "feat: a")));
    await waitFor(() => expect(screen.getByLabelText("Diff de src/a.ts").textContent).toContain(`leitura ${reads}`), LAZY);
    expect(reads).toBeGreaterThan(1);
  });
});
