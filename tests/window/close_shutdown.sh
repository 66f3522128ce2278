#!/usr/bin/env bash
# Closing the real window, or stopping the program with SIGTERM, while a run and a
# conversation are going: the real program and core under Xvfb, the harness's developer
# script with an engine that never ends, a fake claude whose session stays open, real
# pointer input. Every process the program started (counted by process group) must be
# gone afterwards, "gui.pid" removed, the run cancelled in the history and the exit status 0.
#   close_shutdown.sh BUILD dialog    the close is held by the dialog; "Cancelar" keeps
#                                     everything, "Fechar mesmo assim" ends it
#   close_shutdown.sh BUILD sigterm   SIGTERM twice; on the way, a crashed web process
#                                     is replaced and the page loads again
# Screenshots in build/artifacts/window-close-*.png.
set -uo pipefail
# Two engines, a conversation and a run to start before the close: more than one wait.
export E2E_BUDGET=${E2E_BUDGET:-220}
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
mode=${2:-dialog}
e2e_setup "close-$mode" "$1"
XCLOSE="$E2E_ROOT/tests/window/xclose.py"
e2e_harness_engines hang
export WINDOW_FAKE_CLAUDE="$E2E_ROOT/tests/fakes/fake-claude-session.mjs" FAKE_CLAUDE_SCENARIO=text

p="$E2E_WORK/loja"
e2e_phases_project "$p" '## Phase 1: Primeira\n- [ ] a\n'

# "pid pgid" of every live process descended from the program.
descendants() {
  ps -e -o pid=,ppid=,pgid=,stat= | awk -v root="$E2E_APP_PID" '
    { pid[NR]=$1; ppid[NR]=$2; pgid[NR]=$3; st[NR]=$4 }
    END {
      keep[root]=1; changed=1
      while (changed) { changed=0; for (i in pid) if (!(pid[i] in keep) && (ppid[i] in keep)) { keep[pid[i]]=1; changed=1 } }
      for (i in pid) if (pid[i] != root && pid[i] in keep && st[i] !~ /^Z/) print pid[i], pgid[i]
    }'
}
# Live (not zombie) members of the recorded groups, and recorded processes still alive.
survivors() {
  local own_group
  own_group=$(ps -o pgid= -p $$ | tr -d ' ')
  while read -r pid pgid; do
    if [ "$pgid" != "$own_group" ]; then
      ps -e -o pid=,pgid=,stat=,args= | awk -v g="$pgid" '$2 == g && $3 !~ /^Z/'
    else
      ps -o pid=,pgid=,stat=,args= -p "$pid" | awk '$3 !~ /^Z/'
    fi
  done <"$E2E_WORK/before.txt" | sort -u
}
no_survivors() { [ -z "$(survivors)" ]; }
program_ended() { ! kill -0 "$E2E_APP_PID" 2>/dev/null; }

e2e_launch "$p"
e2e_first_run
icon=$("$E2E_PY" "$XCLOSE" icon "$E2E_WINDOW") || e2e_fail "a janela não tem ícone"
echo "ícone da janela: $icon"

# A conversation that stays open after its reply, and a run whose engine never ends.
e2e_chat_and_hung_run

if [ "$mode" = sigterm ]; then
  # A web process that dies leaves no blank window: the page is loaded again.
  web=$(descendants | while read -r pid _; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = WebKitWebProces ] && echo "$pid"; done | head -n 1)
  [ -n "$web" ] || e2e_fail "processo web não encontrado"
  loads=$(grep -c "\[ui\] página carregada" "$NORVANE_DATA_DIR/logs/app.log")
  kill -9 "$web"
  reloaded() { [ "$(grep -c "\[ui\] página carregada" "$NORVANE_DATA_DIR/logs/app.log")" -gt "$loads" ]; }
  e2e_wait 60 "a página recarregar depois da queda do processo web" reloaded
  grep -q "\[ui\] processo web da janela main terminou (falha); recarregando a página" "$NORVANE_DATA_DIR/logs/app.log" ||
    e2e_fail "sem a linha de log da queda do processo web"
  e2e_appears "Barra de status"
fi

descendants >"$E2E_WORK/before.txt"
echo "processos do programa antes: $(wc -l <"$E2E_WORK/before.txt") em $(cut -d' ' -f2 "$E2E_WORK/before.txt" | sort -u | wc -l) grupos"
started_by_us() { # the first recorded process whose command line holds $1
  while read -r pid _; do grep -qs "$1" "/proc/$pid/cmdline" && echo "$pid"; done <"$E2E_WORK/before.txt" | head -n 1
}
[ -n "$(started_by_us developer.sh)" ] || e2e_fail "o script da execução não descende do programa"
session=$(started_by_us fake-claude-session)
[ -n "$session" ] || e2e_fail "o motor da conversa não descende do programa"

if [ "$mode" = dialog ]; then
  "$E2E_PY" "$XCLOSE" close "$E2E_WINDOW"
  e2e_appears "Fechar o app com processo ativo?"
  # The work by the names the window gives it, not the backend's internals.
  A11Y_TIMEOUT=10 e2e_shows "construção de project-phases.md em loja" "Processos ativos" || e2e_fail "a execução não está na lista"
  A11Y_TIMEOUT=10 e2e_shows "conversa “Oi” em loja" "Processos ativos" || e2e_fail "a conversa não está na lista"
  A11Y_TIMEOUT=1 e2e_shows "developer.sh" "Processos ativos" && e2e_fail "a lista mostra o script da execução"
  e2e_screenshot "$E2E_SHOT_DIR/window-close-dialog.png"
  # "Cancelar" holds the initial focus (the build view has a "Cancelar" of its own).
  e2e_keys Return
  e2e_gone "Fechar o app com processo ativo?"
  # The conversation's engine and the run (its lock) go on.
  kill -0 "$session" 2>/dev/null || e2e_fail "\"Cancelar\" não manteve a conversa"
  [ -n "$(ls "$NORVANE_DATA_DIR"/runs-active/*.lock 2>/dev/null)" ] || e2e_fail "\"Cancelar\" não manteve a execução"
  "$E2E_PY" "$XCLOSE" close "$E2E_WINDOW"
  e2e_appears "Fechar o app com processo ativo?"
  e2e_click "Fechar mesmo assim" "push button"
else
  kill -TERM "$E2E_APP_PID"
  sleep 0.3
  kill -TERM "$E2E_APP_PID" 2>/dev/null
fi
e2e_wait 60 "o programa terminar" program_ended
wait "$E2E_APP_PID"
status=$?
E2E_APP_PID=""
[ "$status" = 0 ] || e2e_fail "o programa saiu com $status"
e2e_wait 20 "os processos do programa terminarem" no_survivors
[ ! -e "$NORVANE_DATA_DIR/gui.pid" ] || e2e_fail "gui.pid ficou"
[ -z "$(ls "$NORVANE_DATA_DIR"/runs-active/*.lock 2>/dev/null)" ] || e2e_fail "uma trava de execução ficou: $(ls "$NORVANE_DATA_DIR"/runs-active)"
# The run the close (or the signal) ended is in the history as cancelled, not as a run
# still going that the next start would call failed.
runs=$(sqlite3 "$NORVANE_DATA_DIR/norvane.sqlite" "SELECT status FROM runs" 2>&1)
[ "$runs" = cancelado ] || e2e_fail "a execução ficou no histórico como: $runs"
if [ "$mode" = sigterm ]; then
  [ "$(cat "$E2E_WORK/app.out" "$NORVANE_DATA_DIR/logs/app.log" | grep -c "\[lifecycle\] sinal do SO: cancelando processos ativos")" = 1 ] ||
    e2e_fail "o encerramento por sinal não aconteceu uma única vez"
fi
echo ok
