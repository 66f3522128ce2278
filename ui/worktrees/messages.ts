// The worktree texts that the first view's code shows: integration outcomes and an
// execution's line.
export const messages: Record<string, string> = {
  "worktree.busy": "Aguarde o fim da execução nesta worktree.",
  "worktree.busyMain.run": "Há uma construção em andamento na árvore principal ({name}); aguarde o fim ou pare-a no Construir antes de integrar.",
  "worktree.busyMain.runUnnamed": "Há uma construção em andamento na árvore principal; aguarde o fim ou pare-a no Construir antes de integrar.",
  "worktree.busyMain.session": "A conversa “{title}” está em andamento na árvore principal; encerre-a com Parar, na conversa, antes de integrar.",
  "worktree.busyMain.sessionUntitled": "Há uma conversa ({what}) em andamento na árvore principal; encerre-a com Parar, na conversa, antes de integrar.",
  "worktree.busyMain.openRun": "Abrir a construção",
  "worktree.busyMain.openSession": "Abrir a conversa",
  "worktree.integrate.merged": "Integrada em {base} (HEAD {head}).",
  "worktree.integrate.upToDate": "{base} já contém esta worktree.",
  "worktree.integrate.conflict": "Conflito ao integrar — merge abortado; a árvore principal não foi alterada e a worktree foi mantida.",
  "worktree.integrate.nothing": "Nada para integrar: sem commits à frente nem arquivos pendentes",
  "worktree.summary.none": "Sem commits à frente · Sem arquivos pendentes",
  "worktree.execution.none": "Execução: aguardando início",
  "worktree.execution.command": "Execução: {command}",
};
