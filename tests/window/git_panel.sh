#!/usr/bin/env bash
# A day of git work in the real window, on a repository whose remote is a bare repository on
# disk: a changed file shows in the git panel, its diff opens side by side, one of its two
# changed regions is reverted, the rest is staged (the open diff follows), committed and
# pushed, and the remote is read back with git; a sync refused over a diverged branch is told
# in Portuguese. Screenshots in build/artifacts/window-git-diff.png, window-git-pushed.png,
# window-git-sync-failed.png and window-git-statusbar-failed.png.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup git-panel "$1"
e2e_webdriver
p="$E2E_WORK/loja"
remote="$E2E_WORK/remoto.git"
e2e_project "$p"
printf 'um\ndois\ntrês\nquatro\ncinco\nseis\nsete\noito\n' >"$p/lista.txt"
git -C "$p" add lista.txt && git -C "$p" commit -qm "feat: lista"
git init -q --bare -b main "$remote"
git -C "$p" remote add origin "$remote"
git -C "$p" push -q -u origin main 2>/dev/null || e2e_fail "não foi possível publicar no remoto de teste"
# Two separate changes: the first will be reverted from the diff, the second pushed.
printf 'um\nDOIS\ntrês\nquatro\ncinco\nseis\nsete\noito\nnove\n' >"$p/lista.txt"

e2e_launch "$p"
e2e_first_run
e2e_click "Git"
e2e_appears "Mensagem do commit"
e2e_click "Mostrar diff de lista.txt"
e2e_appears "Diff de lista.txt"
e2e_appears "Reverter trecho 2"
e2e_screenshot "$E2E_SHOT_DIR/window-git-diff.png"

e2e_click "Reverter trecho 1"
reverted() { [ "$(sed -n 2p "$p/lista.txt")" = "dois" ] && [ "$(tail -n 1 "$p/lista.txt")" = "nove" ]; }
e2e_wait 30 "o trecho 1 voltar ao conteúdo do índice" reverted
# The view reloads with the one region left, numbered from 1.
e2e_gone "Reverter trecho 2"
e2e_appears "Reverter trecho 1"

e2e_click "Mais ações"
e2e_click "Preparar tudo"
staged() { [ -n "$(git -C "$p" diff --cached --name-only)" ]; }
e2e_wait 30 "a alteração ser preparada" staged
# Staging moves only the index, which no tree event reports: the open working-tree diff
# still reads again and has no region left to revert.
e2e_gone "Reverter trecho 1"
e2e_click "Mensagem do commit"
e2e_type "feat: lista ate nove"
e2e_keys ctrl+Return
committed() { [ "$(git -C "$p" log -1 --format=%s)" = "feat: lista ate nove" ]; }
e2e_wait 30 "o commit ser criado" committed
e2e_appears "↑ Enviar 1"
e2e_click "↑ Enviar 1"
pushed() { [ "$(git --git-dir="$remote" log -1 --format=%s main 2>/dev/null)" = "feat: lista ate nove" ]; }
e2e_wait 60 "o push chegar ao remoto" pushed
e2e_appears "✓ Em dia"

want=$'um\ndois\ntrês\nquatro\ncinco\nseis\nsete\noito\nnove'
[ "$(git --git-dir="$remote" show main:lista.txt)" = "$want" ] || e2e_fail "o remoto não tem a lista esperada: $(git --git-dir="$remote" show main:lista.txt)"
[ -z "$(git -C "$p" status --porcelain)" ] || e2e_fail "sobraram alterações: $(git -C "$p" status --porcelain)"
e2e_screenshot "$E2E_SHOT_DIR/window-git-pushed.png"

# Someone else pushed while a commit of ours waits: git refuses to pull a branch that went
# its own way, and the window says so in Portuguese, once, with git's words behind a button.
git clone -q "$remote" "$E2E_WORK/outro" &&
  git -C "$E2E_WORK/outro" -c user.name=Bruno -c user.email=bruno@exemplo.com commit -q --allow-empty -m "chore: de outra pessoa" &&
  git -C "$E2E_WORK/outro" push -q 2>/dev/null || e2e_fail "o outro clone não publicou"
git -C "$p" commit -q --allow-empty -m "chore: nosso"
# The text is in the screenshots; over AT-SPI the line shows as its details button.
e2e_click "Sincronizar: pull e push do branch atual"
e2e_appears "Ver detalhes"
e2e_click "Ver detalhes"
e2e_appears "Ocultar detalhes"
e2e_screenshot "$E2E_SHOT_DIR/window-git-sync-failed.png"
# With the panel hidden, the status bar tells it itself.
e2e_click "Git"
e2e_gone "Mensagem do commit"
e2e_click "Sincronizar: pull e push do branch atual"
e2e_appears "Ver detalhes"
e2e_screenshot "$E2E_SHOT_DIR/window-git-statusbar-failed.png"
echo ok
