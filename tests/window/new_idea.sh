#!/usr/bin/env bash
# A new idea from the welcome screen of the real window: the folder is created where the
# desktop's chooser says, made a git repository and opened as the project, and the
# conversation waits on describing the project. Screenshot in
# build/artifacts/window-new-idea.png.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup idea "$1"
e2e_webdriver
parent="$E2E_WORK/projetos"
mkdir -p "$parent"
made="$parent/minha-loja"

e2e_launch ""
e2e_first_run
e2e_click "Nome da pasta*" "entry"
e2e_type "minha-loja"
e2e_click "Escolher onde criar" "push button"
e2e_desktop_appears "Onde criar a pasta do projeto" "file chooser"
e2e_desktop_keys ctrl+l
e2e_desktop_type "$parent"
sleep 1
e2e_desktop_keys Return
A11Y_TIMEOUT=5 e2e_desktop_gone "Onde criar a pasta do projeto" 2>/dev/null || e2e_desktop_keys Return
e2e_gone "Onde criar a pasta do projeto"

repo() { [ -d "$made/.git" ]; }
e2e_wait 30 "a pasta nova virar um repositório git" repo
e2e_wait 30 "a conversa abrir em Descrever o projeto" e2e_shows "A IA começa pelo próximo documento da base do projeto."
e2e_shows "minha-loja" "Trocar projeto*" || e2e_fail "a janela não mostra o projeto novo"
e2e_screenshot "$E2E_SHOT_DIR/window-new-idea.png"
echo ok
