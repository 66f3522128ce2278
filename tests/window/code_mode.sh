#!/usr/bin/env bash
# The code workspace of the real window, end to end: a file opened from the tree, typed
# into and saved with Ctrl+S keeps its own line ends on disk; a word searched in the
# project opens its file; `echo` in a terminal comes back on screen; a file attached to a
# conversation message reaches the engine with its path. The real program and core under
# Xvfb, driven through WebDriver (GTK's file chooser with real keys). Screenshots in
# build/artifacts/window-code-*.png.
set -uo pipefail
# Four journeys in one window: a larger share of waiting than one journey needs.
export E2E_BUDGET=${E2E_BUDGET:-260}
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup code "$1"
e2e_webdriver
export WINDOW_FAKE_CLAUDE="$E2E_ROOT/tests/fakes/fake-claude-session.mjs" FAKE_CLAUDE_SCENARIO=text
p="$E2E_WORK/loja"
e2e_project "$p"
mkdir -p "$p/src"
printf 'const frete = 10;\r\nconst total = frete * 2;\r\n' >"$p/src/app.ts"
printf '# Loja\n\nO cálculo usa a tabelaDeFretes da região.\n' >"$p/README.md"
printf 'lista de compras\n' >"$E2E_WORK/notas.txt"

e2e_launch "$p"
e2e_first_run
e2e_mode 5

# Open a file from the tree, type at the end of its last line and save with Ctrl+S.
e2e_click "Expandir src" "push button"
e2e_click "app.ts" "push button"
e2e_appears "Conteúdo de app.ts"
e2e_click "Conteúdo de app.ts"
e2e_keys ctrl+End
e2e_type " // salvo"
e2e_keys ctrl+s
saved() { [ "$(od -An -c "$p/src/app.ts" | tr -s ' ')" = "$(printf 'const frete = 10;\r\nconst total = frete * 2; // salvo\r\n' | od -An -c | tr -s ' ')" ]; }
e2e_wait 30 "o arquivo ser gravado com as suas quebras de linha" saved
e2e_screenshot "$E2E_SHOT_DIR/window-code-editor.png"

# A change made outside the editor is announced in it.
printf 'const frete = 12;\r\n' >"$p/src/app.ts"
e2e_wait 30 "o aviso de alteração externa" e2e_shows "Este arquivo foi alterado fora do editor."

# Search the project and open the match.
e2e_keys ctrl+shift+f
e2e_appears "Termo da pesquisa no projeto"
e2e_type "tabelaDeFretes"
e2e_keys Return
e2e_appears "Abrir README.md na linha 3" "push button"
e2e_click "Abrir README.md na linha 3" "push button"
e2e_appears "Conteúdo de README.md"
e2e_screenshot "$E2E_SHOT_DIR/window-code-search.png"

# A shell of the terminal panel runs in the project: its output comes back on screen.
e2e_click "Terminal input"
# Keys typed before the terminal holds the focus would go to the editor.
A11Y_TIMEOUT=$(e2e_left 30) "$E2E_PY" "$E2E_A11Y" focused "Terminal input" || e2e_fail "o terminal não recebeu o foco"
e2e_type 'echo "norvane-$((6*7))" && pwd'
e2e_keys Return
e2e_wait 30 "a saída do echo aparecer no terminal" e2e_shows "norvane-42"
e2e_screenshot "$E2E_SHOT_DIR/window-code-terminal.png"

# A file attached to the first message of a conversation reaches the engine with its path.
# (The terminal keeps its keys, Ctrl+2 included: the mode is chosen with the pointer.)
e2e_click "Conversar" "push button"
e2e_click "Anexar" "push button"
e2e_desktop_appears "Anexar arquivos" "file chooser"
e2e_desktop_keys ctrl+l
e2e_desktop_type "$E2E_WORK/notas.txt"
sleep 1
e2e_desktop_keys Return
A11Y_TIMEOUT=5 e2e_desktop_gone "Anexar arquivos" 2>/dev/null || e2e_desktop_keys Return
e2e_appears "Remover anexo notas.txt" "push button"
e2e_click "Primeira mensagem"
e2e_type "Leia o anexo"
e2e_screenshot "$E2E_SHOT_DIR/window-code-attachment.png"
e2e_keys Return
# The fake engine answers with what it was given: the message and its attachments section.
received() { grep -qsF "Recebi: Leia o anexo\\n\\n## Anexos\\n- notas.txt — $E2E_WORK/notas.txt" "$NORVANE_DATA_DIR"/conversations/*.jsonl; }
e2e_wait 90 "a engine receber o caminho do anexo" received
echo ok
