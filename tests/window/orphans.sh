#!/usr/bin/env bash
# kill -9 of the core, or of the window itself, while a run and a conversation are going:
# the real program and core under Xvfb, the harness's developer script with an engine
# that never ends and leaves a child, a fake claude whose session stays open and leaves a
# child of its own. Nothing of the core's session, nor those children, may live on
# afterwards (a zombie has ended and counts as gone); with the window still up, the run's
# lock goes once nothing of the run works any more, and the build view shows the run failed.
#   orphans.sh BUILD kill-core | kill-window
# Screenshot of the window after its core was killed in build/artifacts/window-orphans.png.
set -uo pipefail
export E2E_BUDGET=${E2E_BUDGET:-220}
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
mode=${2:-kill-core}
e2e_setup "orphans-$mode" "$1"
e2e_webdriver
e2e_harness_engines hang
export WINDOW_FAKE_CLAUDE="$E2E_ROOT/tests/fakes/fake-claude-session.mjs" FAKE_CLAUDE_SCENARIO=text \
  FAKE_CLAUDE_STRAGGLER="$E2E_WORK/session-straggler"

p="$E2E_WORK/loja"
e2e_phases_project "$p" '## Phase 1: Primeira\n- [ ] a\n'

# A process's start time (clock ticks since boot): with its pid it names one process, so a
# pid that the system hands to another process after ours ended is not taken for ours.
started_at() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $20 }'; }
# The recorded children as "pid start-time", read while they are alive.
children=""
note_children() {
  local pid
  children=""
  for pid in $(cat "$E2E_WORK/engine/sleep.pid" "$E2E_WORK/session-straggler" 2>/dev/null); do
    children="$children $pid:$(started_at "$pid")"
  done
}
# Live members of the core's session, and the recorded children still alive.
survivors() {
  ps -e -o pid=,sid=,stat=,args= | awk -v s="$core" '$2 == s && $3 !~ /^Z/'
  local entry pid st
  for entry in $children; do
    pid=${entry%%:*}
    st=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $1 }')
    [ -n "$st" ] && [ "$st" != Z ] && [ "$(started_at "$pid")" = "${entry#*:}" ] && echo "filho $pid vivo"
  done
}
no_survivors() { [ -z "$(survivors)" ]; }
no_lock() { [ -z "$(ls "$NORVANE_DATA_DIR"/runs-active/*.lock 2>/dev/null)" ]; }

e2e_launch "$p"
e2e_first_run
e2e_chat_and_hung_run

core=$(pgrep -P "$E2E_APP_PID" -x norvane-core | head -n 1)
[ -n "$core" ] || e2e_fail "norvane-core não encontrado"
[ -s "$E2E_WORK/session-straggler" ] || e2e_fail "o motor da conversa não deixou o filho"
e2e_wait 30 "o filho do motor da execução" test -s "$E2E_WORK/engine/sleep.pid"
note_children
echo "sessão do core antes: $(ps -e -o sid= | grep -cx " *$core") processos"

if [ "$mode" = kill-core ]; then
  kill -9 "$core"
  e2e_wait 30 "nada do core sobreviver" no_survivors
  e2e_wait 30 "a trava da execução sair" no_lock
  # The run died with its core: the build view says so instead of showing it as going.
  e2e_wait 60 "a construção aparecer como falha" e2e_shows "A construção parou com erro"
  e2e_screenshot "$E2E_SHOT_DIR/window-orphans.png"
  kill -0 "$E2E_APP_PID" 2>/dev/null || e2e_fail "a janela caiu com o core"
else
  kill -9 "$E2E_APP_PID"
  wait "$E2E_APP_PID" 2>/dev/null
  E2E_APP_PID=""
  e2e_wait 60 "nada do core sobreviver" no_survivors
fi
[ -z "$(survivors)" ] || e2e_fail "sobreviventes: $(survivors | tr '\n' ';')"
echo ok
