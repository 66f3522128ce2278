#!/usr/bin/env bash
# A two-phase run in a separate copy ends with a notice; the git tab lists the copy,
# "Integrar" merges it into the main tree, and "Revisar" shows each phase's files with
# their diff. The real program and core under Xvfb, the harness's developer script and
# fake engines, real pointer and keyboard input; the review's sync button then pushes the
# integrated commits to a bare remote. Screenshots in build/artifacts/window-worktree-changes.png,
# window-worktree-panel.png, window-worktree-review.png and window-review-sync.png.
set -uo pipefail
# A run, an integration and a review: more than one run's share of the waiting (on 2
# processors of a busy machine it took 160 to 190 s, against 30 s alone).
export E2E_BUDGET=${E2E_BUDGET:-285}
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup worktree_review "$1"
e2e_webdriver
e2e_harness_engines ok

p="$E2E_WORK/loja"
e2e_phases_project "$p" '## Phase 1: Primeira\n- [ ] a\n## Phase 2: Segunda\n- [ ] b\n'
# A bare repository on disk is the main tree's remote, so the review's sync button has
# something to push once the copy is integrated.
remote="$E2E_WORK/remoto.git"
git init -q --bare -b main "$remote"
git -C "$p" remote add origin "$remote"
git -C "$p" push -q -u origin main

phase_commits_on() { [ "$(git -C "$p" log --format=%s "$1" -- 2>/dev/null | grep -c '(phase-')" -eq 2 ]; }
worktree_branch() { git -C "$p" for-each-ref --format='%(refname:short)' refs/heads/norvane/ | head -n 1; }

e2e_launch "$p"
e2e_first_run
e2e_mode 3
e2e_appears "Tela do modo Construir"
e2e_click "Avançado" "push button"
# The choice sits below the advanced options: the wheel brings it into view.
xdotool mousemove 700 500 click --repeat 15 --delay 50 5
e2e_click "Trabalhar numa cópia separada" "check box"
e2e_wait 10 "a cópia separada ser escolhida" e2e_shows "Cópia separada: ligada"
e2e_click "Começar a construir" "push button"
e2e_wait 150 "o resumo da construção aparecer" e2e_shows "Construção concluída"
branch=$(worktree_branch)
[ -n "$branch" ] || e2e_fail "nenhuma branch de cópia separada: $(git -C "$p" branch)"
phase_commits_on "$branch" || e2e_fail "as fases não viraram commits na cópia: $(git -C "$p" log --format=%s "$branch")"
phase_commits_on main && e2e_fail "a árvore principal recebeu as fases antes de integrar"

# The end of the run in the copy is announced with the copy's branch.
e2e_wait 30 "o aviso do fim da execução" e2e_shows "Execução em $branch terminou: Sucesso."
e2e_click "Fechar aviso" "push button"

e2e_click "Git" "toggle button"
# The worktree section stands under the commit history; folding the history brings it up.
e2e_click "Histórico de commits" "push button"
e2e_wait 30 "a cópia aparecer na seção Worktrees" e2e_shows "$branch"
e2e_shows "Concluída" || e2e_fail "a cópia não aparece como concluída"
# The copy's changes: a commit's files as the history lists them, the file's change in the
# diff view, read-only.
e2e_click "Ver alterações" "push button"
# The section titles are drawn in capitals: the commit rows say the list is there.
e2e_appears "Ver arquivos do commit*" "push button"
e2e_click "Ver arquivos do commit*"
e2e_click "Mostrar diff de phase-2.txt em*"
e2e_wait 30 "o diff do commit da cópia" e2e_shows "Lado a lado"
e2e_screenshot "$E2E_SHOT_DIR/window-worktree-changes.png"
e2e_click "Fechar" "push button"
e2e_click "Integrar" "push button"
# Files the run left uncommitted in the copy are committed first, after asking.
if A11Y_TIMEOUT=5 e2e_shows "Commitar alterações e integrar?"; then
  e2e_shows "Mensagem do commit: norvane: run" || e2e_fail "o diálogo não mostra a mensagem do commit"
  e2e_click "Commitar e integrar" "push button"
fi
e2e_wait 60 "o resultado da integração" e2e_shows "Integrada em main (HEAD"
phase_commits_on main || e2e_fail "a integração não trouxe as fases: $(git -C "$p" log --format=%s main)"
e2e_shows "Integrada" || e2e_fail "a cópia não aparece como integrada"
# The git panel read the project again: its sync button counts the integrated commits.
integrated=$(git -C "$p" rev-list --count origin/main..main)
e2e_wait 15 "o painel git contar os commits integrados" e2e_shows "↑ Enviar $integrated"
e2e_screenshot "$E2E_SHOT_DIR/window-worktree-panel.png"

e2e_mode 4
e2e_wait 30 "o grupo da fase 1" e2e_shows "Fase 1"
e2e_shows "Fase 2" || e2e_fail "o grupo da fase 2 não apareceu"
# Each phase lists the file its commit made.
e2e_click "Ver o diff de phase-2.txt (novo)" "toggle button"
# The file's change is the git panel's diff view: before and after, never git's raw patch.
e2e_wait 30 "o diff do arquivo da fase 2" e2e_shows "Lado a lado"
e2e_shows "+++ b/phase-2.txt" && e2e_fail "a revisão mostra o patch cru do git"
e2e_screenshot "$E2E_SHOT_DIR/window-worktree-review.png"

# The integrated commits are ahead of the remote: the review's sync button sends them.
remote_has_main() { [ "$(git -C "$p" rev-parse main)" = "$(git --git-dir="$remote" rev-parse main 2>/dev/null)" ]; }
ahead=$(git -C "$p" rev-list --count origin/main..main)
e2e_wait 30 "o botão de enviar da revisão" e2e_shows "↑ Enviar $ahead"
e2e_click "↑ Enviar $ahead" "push button"
e2e_wait 60 "o push pela revisão" remote_has_main
e2e_wait 30 "o botão ficar em dia" e2e_shows "✓ Em dia"
e2e_screenshot "$E2E_SHOT_DIR/window-review-sync.png"
echo ok
