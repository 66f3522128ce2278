#!/usr/bin/env bash
# A codex turn that fails in the real window: codex's retries show as the conversation's
# status line while the turn runs, its reason follows a Portuguese sentence once it fails,
# and the conversation stays open, so the next message resumes the thread and gets its
# reply; the command that turn runs fails, and its line says so.
# The fake codex prints what the real one prints (tests/core_sessions/fixtures/real).
# Screenshots in build/artifacts/window-engine-retry.png, window-engine-failure.png and
# window-engine-command-failed.png.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup engine-failure "$1"
e2e_webdriver
export WINDOW_FAKE_CODEX="$E2E_ROOT/tests/fakes/fake-codex-session.mjs" FAKE_CODEX_SCENARIO=fail-first FAKE_CODEX_COMMAND=fails \
  FAKE_CODEX_RETRY_GATE="$E2E_WORK/retry-seen"
e2e_project "$E2E_WORK/loja"

e2e_launch "$E2E_WORK/loja"
e2e_first_run
e2e_mode 2
e2e_gone "Tela do modo Código"
e2e_click "Assistente de IA da conversa: *" "combo box"
e2e_click "codex"
e2e_click "Primeira mensagem"
e2e_type "Quanto custa o frete?"
e2e_keys Return

e2e_wait 60 "o aviso de nova tentativa aparecer" e2e_shows "codex avisa: Reconnecting..."
e2e_screenshot "$E2E_SHOT_DIR/window-engine-retry.png"
: >"$E2E_WORK/retry-seen"
reason="codex terminou o turno com erro: exceeded retry limit, last status: 429 Too Many Requests"
e2e_wait 90 "o motivo da falha aparecer" e2e_shows "O serviço do modelo limitou as requisições; aguarde um pouco e tente de novo. Detalhe: $reason"
e2e_screenshot "$E2E_SHOT_DIR/window-engine-failure.png"

e2e_click "Responder ao agente…"
e2e_type "de novo"
e2e_keys Return
e2e_wait 60 "a resposta da conversa retomada aparecer" e2e_shows "codex: de novo" "Mensagens da sessão"
e2e_wait 30 "o comando que falhou dizer que falhou" e2e_shows "1 falhou"
e2e_screenshot "$E2E_SHOT_DIR/window-engine-command-failed.png"
echo ok
