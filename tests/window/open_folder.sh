#!/usr/bin/env bash
# A folder chosen in the window's own "open" dialog becomes the window's project: the real
# program under Xvfb, started without a project, the welcome screen's button, the desktop's
# folder chooser answered with real keys. Screenshot in build/artifacts/window-open-folder.png.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup open "$1"
e2e_webdriver
p="$E2E_WORK/meu projeto"
e2e_project "$p"

e2e_launch ""
e2e_first_run
e2e_click "Abrir uma pasta" "push button"
# The chooser takes a typed location (Ctrl+L); Return accepts the folder it names. The
# first Return may only close the name completion, so a second one follows when needed.
e2e_desktop_appears "Abrir pasta do projeto" "file chooser"
e2e_desktop_keys ctrl+l
e2e_desktop_type "$p"
sleep 1
e2e_desktop_keys Return
A11Y_TIMEOUT=5 e2e_desktop_gone "Abrir pasta do projeto" 2>/dev/null || e2e_desktop_keys Return
e2e_gone "Abrir pasta do projeto"
e2e_mode 1
# The page draws the label in capitals, and that is how the window reads it out.
e2e_wait 30 "o projeto abrir na janela" e2e_shows "PROJETO ATIVO"
e2e_shows "$p" || e2e_fail "a janela não mostra o caminho do projeto aberto"
# A feature planned outside the window shows up on the home by itself: the project's tree
# watch tells the page, which reads the tree again.
mkdir -p "$p/.spec/features/busca-por-cep"
printf '# Busca por CEP\n' >"$p/.spec/features/busca-por-cep/SPEC.md"
e2e_wait 30 "a funcionalidade nova aparecer no Início" e2e_shows "busca-por-cep"
e2e_screenshot "$E2E_SHOT_DIR/window-open-folder.png"
echo ok
