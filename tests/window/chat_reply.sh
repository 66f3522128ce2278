#!/usr/bin/env bash
# A message typed into the composer of the real window comes back as the engine's reply:
# the real program and core under Xvfb, a fake claude speaking the engine's stream format,
# real pointer and keyboard input. Screenshot in build/artifacts/window-chat-reply.png.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup chat "$1"
e2e_webdriver
export WINDOW_FAKE_CLAUDE="$E2E_ROOT/tests/fakes/fake-claude-session.mjs" FAKE_CLAUDE_SCENARIO=text
e2e_project "$E2E_WORK/loja"

message="Quanto custa o frete para Recife?"
reply="Recebi: $message"
replied() { grep -qsF "$reply" "$NORVANE_DATA_DIR"/conversations/*.jsonl; }

e2e_start_chat "$E2E_WORK/loja" "$message"

e2e_wait 90 "a resposta ser gravada na conversa" replied
e2e_wait 60 "a resposta aparecer na janela" e2e_shows "$reply" "Mensagens da sessão"
e2e_screenshot "$E2E_SHOT_DIR/window-chat-reply.png"
# A normal conversation shows no engine failure: the composer's model list came back.
for failure in "terminou com código" "não foi possível listar os modelos" "a saída da engine é ilegível" \
  "a engine não informou"; do
  A11Y_TIMEOUT=1 e2e_shows "$failure" && e2e_fail "uma conversa normal mostra \"$failure\""
done

# A link in a reply opens in the user's browser: a stand-in browser registered for web
# addresses the way a desktop registers one records what it was given.
opened="$E2E_WORK/browser.log"
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '#!/bin/sh
printf "%%s\n" "$1" >>"%s"
' "$opened" >"$E2E_WORK/bin/navegador"
chmod +x "$E2E_WORK/bin/navegador"
printf '[Desktop Entry]
Type=Application
Name=Navegador
Exec=%s %%u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
' \
  "$E2E_WORK/bin/navegador" >"$XDG_DATA_HOME/applications/navegador.desktop"
printf '[Default Applications]
x-scheme-handler/https=navegador.desktop
x-scheme-handler/http=navegador.desktop
' \
  >"$XDG_CONFIG_HOME/mimeapps.list"
e2e_click "Responder ao agente…"
e2e_type "Veja [a tabela de fretes](https://exemplo.com/fretes?uf=PE)"
e2e_keys Return
e2e_appears "a tabela de fretes" "link"
# The log scrolls to its end in the frame after the reply; the click waits for it.
sleep 1
e2e_click "a tabela de fretes" "link"
browsed() { grep -qsxF "https://exemplo.com/fretes?uf=PE" "$opened"; }
e2e_wait 30 "o navegador abrir o link" browsed
echo ok
