#!/usr/bin/env bash
# kill -9 of the core while an engine streams a long reply in the real window: the
# conversation ends as failed instead of going on forever (no reply on its way, the
# composer closed, the reason shown), its history row gets its end, and once the core is
# back the user starts another conversation that the engine answers.
#   core_kill_chat.sh BUILD
# Screenshot of the ended conversation in build/artifacts/window-core-kill-chat.png.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup core-kill-chat "$1"
e2e_webdriver
# Twenty records a second for hours: the reply is still streaming whenever the core dies.
export WINDOW_FAKE_CLAUDE="$E2E_ROOT/tests/fakes/fake-claude-session.mjs" FAKE_CLAUDE_SCENARIO=deltas \
  FAKE_CLAUDE_DELTAS=200000 FAKE_CLAUDE_DELTA_RATE=20
e2e_project "$E2E_WORK/loja"

conversations() { ls "$NORVANE_DATA_DIR"/conversations/*.jsonl 2>/dev/null | wc -l; }
streaming() { grep -qsF '"d5 t=' "$NORVANE_DATA_DIR"/conversations/*.jsonl; }
core_pid() { pgrep -P "$E2E_APP_PID" -x norvane-core | head -n 1; }
# The history row of the first conversation has its end.
session_ended_in_history() {
  [ "$(sqlite3 "$NORVANE_DATA_DIR/norvane.sqlite" 'SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL' 2>/dev/null)" = 1 ]
}
# A core other than the one killed has answered the page.
core_back() { local c; c=$(core_pid); [ -n "$c" ] && [ "$c" != "$core" ] && ! e2e_shows "O núcleo do app caiu (código"; }
second_streams() { [ "$(grep -lsF '"d2 t=' "$NORVANE_DATA_DIR"/conversations/*.jsonl | wc -l)" -ge 2 ]; }

e2e_start_chat "$E2E_WORK/loja" "Explique o frete inteiro"
e2e_wait 90 "a resposta começar a chegar" streaming

core=$(core_pid)
[ -n "$core" ] || e2e_fail "norvane-core não encontrado"
kill -9 "$core"
e2e_wait 60 "a conversa aparecer encerrada pela queda do núcleo" e2e_shows "O núcleo do app caiu e encerrou esta sessão"
e2e_wait 30 "o chat ficar somente leitura" e2e_shows "Sessão encerrada; o chat está somente leitura."
e2e_wait 30 "o fim da conversa chegar ao histórico" session_ended_in_history
e2e_screenshot "$E2E_SHOT_DIR/window-core-kill-chat.png"

# Once the core is back, a new conversation starts and its engine answers.
e2e_wait 60 "o núcleo voltar" core_back
e2e_click "+ Nova conversa"
e2e_click "Primeira mensagem"
e2e_type "De novo"
e2e_keys Return
e2e_wait 90 "a nova conversa receber resposta" second_streams
kill -0 "$E2E_APP_PID" 2>/dev/null || e2e_fail "a janela caiu com o core"
echo ok
