#!/usr/bin/env bash
# Separate copies in the real window: a conversation and a run each started in a copy of
# their own, from the conversation's options and from the build view; SIGTERM while both
# still go finishes both copies as cancelled; at the next start, a folder left in
# the application's worktree folder is found as an orphan without the user asking. The
# real program and core under Xvfb, the harness's developer script with an engine that
# never ends, a fake claude, real pointer and keyboard input. Screenshot in
# build/artifacts/window-worktree-copies.png.
set -uo pipefail
export E2E_BUDGET=${E2E_BUDGET:-220}
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup worktree-copies "$1"
e2e_webdriver
e2e_harness_engines hang
export WINDOW_FAKE_CLAUDE="$E2E_ROOT/tests/fakes/fake-claude-session.mjs" FAKE_CLAUDE_SCENARIO=text

p="$E2E_WORK/loja"
e2e_phases_project "$p" '## Phase 1: Primeira\n- [ ] a\n'
main_before=$(git -C "$p" rev-parse HEAD)

# "status outcome command execution?" of the copy of that kind (rows the app made itself).
row() {
  sqlite3 -separator ' ' "$NORVANE_DATA_DIR/norvane.sqlite" \
    "SELECT status, IFNULL(outcome, '-'), IFNULL(command, '-'), execution_id IS NOT NULL FROM worktrees WHERE kind = '$1' AND branch <> ''" 2>/dev/null
}
row_is() { [ "$(row "$1")" = "$2" ]; }
copy_path() { sqlite3 "$NORVANE_DATA_DIR/norvane.sqlite" "SELECT path FROM worktrees WHERE kind = '$1' AND branch <> ''" 2>/dev/null; }
engine_started() { [ -f "$E2E_WORK/engine/engine.started" ]; }
replied() { grep -qsF "Recebi: Oi" "$NORVANE_DATA_DIR"/conversations/*.jsonl; }
program_ended() { ! kill -0 "$E2E_APP_PID" 2>/dev/null; }

e2e_launch "$p"
e2e_first_run

# A conversation in a copy, still open after its reply.
e2e_mode 2
e2e_click "Opções da conversa" "combo box"
e2e_click "Trabalhar numa cópia separada" "toggle button"
e2e_click "Opções da conversa" "combo box"
e2e_gone "Mostrar comandos da IA"
e2e_click "Primeira mensagem"
e2e_type "Oi"
e2e_keys Return
e2e_wait 90 "a resposta da conversa" replied
e2e_wait 30 "a conversa se ligar à sua cópia" row_is session "ativa - chat 1"
case "$(copy_path session)" in "$NORVANE_DATA_DIR"/worktrees/*/*) ;; *) e2e_fail "a conversa não ficou na pasta de cópias: $(copy_path session)" ;; esac

# A run in a copy whose engine never ends.
e2e_mode 3
e2e_appears "Tela do modo Construir"
e2e_click "Avançado" "push button"
# The choice sits below the advanced options: scroll down to it, as a user would.
xdotool mousemove --sync 560 600 click --repeat 15 --delay 50 5
e2e_click "Trabalhar numa cópia separada" "check box"
e2e_wait 20 "a cópia separada ser ligada" e2e_shows "Cópia separada: ligada"
e2e_click "Começar a construir" "push button"
e2e_wait 90 "o motor da execução começar" engine_started
e2e_wait 30 "a execução se ligar à sua cópia" row_is run "ativa - - 1"
run_copy=$(copy_path run)
run_state_in_copy() { [ -d "$run_copy/.phases/state" ]; }
e2e_wait 30 "o estado da execução aparecer na cópia" run_state_in_copy
[ ! -e "$p/.phases/state" ] || e2e_fail "a execução escreveu o seu estado na árvore principal"
[ "$(git -C "$p" rev-parse HEAD)" = "$main_before" ] || e2e_fail "a execução mexeu na árvore principal"
e2e_screenshot "$E2E_SHOT_DIR/window-worktree-copies.png"

kill -TERM "$E2E_APP_PID"
e2e_wait 60 "o programa terminar" program_ended
wait "$E2E_APP_PID"
status=$?
E2E_APP_PID=""
[ "$status" = 0 ] || e2e_fail "o programa saiu com $status"
row_is run "concluida cancelada - 1" || e2e_fail "a cópia da execução não terminou como cancelada: $(row run)"
row_is session "concluida cancelada chat 1" || e2e_fail "a cópia da conversa não terminou como cancelada: $(row session)"

# A folder nobody registered, found when the window shows the project again.
stray="$(dirname "$run_copy")/1214-093005"
mkdir -p "$stray"
found_orphan() {
  [ "$(sqlite3 "$NORVANE_DATA_DIR/norvane.sqlite" "SELECT status FROM worktrees WHERE path = '$stray'" 2>/dev/null)" = orfa ]
}
e2e_launch "$p"
e2e_wait 60 "a pasta solta virar órfã" found_orphan
row_is run "concluida cancelada - 1" || e2e_fail "a cópia terminada virou outra coisa: $(row run)"
echo ok
