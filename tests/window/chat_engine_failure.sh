#!/usr/bin/env bash
# A codex turn that fails in the real window: codex's retries show as the conversation's
# status line while the turn runs, its reason follows the system's text once it fails, and
# the conversation stays open, so the next message resumes the thread and gets its reply.
# The fake codex prints what the real one prints (tests/core_sessions/fixtures/real).
# Screenshots in build/artifacts/window-engine-retry.png and window-engine-failure.png.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup engine-failure "$1"
export WINDOW_FAKE_CODEX="$E2E_ROOT/tests/fakes/fake-codex-session.mjs" FAKE_CODEX_SCENARIO=fail-first \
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
e2e_wait 90 "o motivo da falha aparecer" e2e_shows "$reason"
e2e_screenshot "$E2E_SHOT_DIR/window-engine-failure.png"

e2e_click "Responder ao agente…"
e2e_type "de novo"
e2e_keys Return
e2e_wait 60 "a resposta da conversa retomada aparecer" e2e_shows "codex: de novo" "Mensagens da sessão"
echo ok
