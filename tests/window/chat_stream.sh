#!/usr/bin/env bash
# A long reply streamed by the engine in the real window: a fake claude writes 1,000 text
# records at 400 a second; the log follows its end to the last one, and the wheel takes
# the user back up through the earlier replies, and a message sent from there takes it
# back to its end. Screenshots in build/artifacts/window-chat-stream-end.png,
# window-chat-stream-up.png and window-chat-stream-back.png.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup chat-stream "$1"
e2e_webdriver
export WINDOW_FAKE_CLAUDE="$E2E_ROOT/tests/fakes/fake-claude-session.mjs" FAKE_CLAUDE_SCENARIO=deltas \
  FAKE_CLAUDE_DELTAS=1000 FAKE_CLAUDE_DELTA_RATE=400
e2e_project "$E2E_WORK/loja"

last_written() { grep -qsF '"d999 t=' "$NORVANE_DATA_DIR"/conversations/*.jsonl; }

e2e_start_chat "$E2E_WORK/loja" "Explique o frete inteiro"

e2e_wait 90 "a resposta inteira ser gravada na conversa" last_written
# The log followed the stream: its last record is on screen without any scrolling.
e2e_wait 60 "a última parte aparecer na janela" e2e_shows "d999 t=" "Mensagens da sessão"
e2e_screenshot "$E2E_SHOT_DIR/window-chat-stream-end.png"

# The wheel over the log goes back up through the replies drawn above the end.
at=$(A11Y_TIMEOUT=$(e2e_left 30) "$E2E_PY" "$E2E_A11Y" point "Mensagens da sessão") || e2e_fail "o registro da conversa não foi encontrado"
# shellcheck disable=SC2086
xdotool mousemove --sync $at
up_shows() { xdotool click --repeat 5 --delay 30 4; e2e_shows "d975 t=" "Mensagens da sessão"; }
e2e_wait 60 "as partes anteriores aparecerem ao rolar para cima" up_shows
e2e_screenshot "$E2E_SHOT_DIR/window-chat-stream-up.png"

# The reply to it streams as long as the first one; its last record is drawn.
e2e_fill "Responder ao agente…" "e o frete expresso?"
e2e_keys Return
second_written() { [ "$(grep -ohF '"d999 t=' "$NORVANE_DATA_DIR"/conversations/*.jsonl | wc -l)" -ge 2 ]; }
e2e_wait 90 "a segunda resposta ser gravada na conversa" second_written
newest=$(grep -oh '"d999 t=[0-9.]*' "$NORVANE_DATA_DIR"/conversations/*.jsonl | tail -n 1)
e2e_wait 60 "o fim da segunda resposta aparecer na janela" e2e_shows "${newest#\"}" "Mensagens da sessão"
e2e_screenshot "$E2E_SHOT_DIR/window-chat-stream-back.png"
echo ok
