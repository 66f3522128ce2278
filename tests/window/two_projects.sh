#!/usr/bin/env bash
# Two project windows of one program keep to their own project: a conversation and a run
# started in the first are recorded once, shown in that window only, and never taken up by
# the second window's free conversation tab. The real program and core under Xvfb, the
# harness's developer script with an engine that never ends, a fake claude whose session
# stays open, real pointer and keyboard input. Screenshots in
# build/artifacts/window-two-projects-*.png.
set -uo pipefail
export E2E_BUDGET=${E2E_BUDGET:-220}
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup two-projects "$1"
e2e_harness_engines hang
export WINDOW_FAKE_CLAUDE="$E2E_ROOT/tests/fakes/fake-claude-session.mjs" FAKE_CLAUDE_SCENARIO=text

a="$E2E_WORK/loja"
b="$E2E_WORK/blog"
e2e_phases_project "$a" '## Phase 1: Primeira\n- [ ] a\n'
e2e_project "$b"
a=$(realpath "$a")
b=$(realpath "$b")
db="$NORVANE_DATA_DIR/norvane.sqlite"

e2e_launch "$a"
e2e_first_run

# The second project opens in a window of its own, handed over by a second launch.
"$E2E_BUILD/norvane" "$b" </dev/null >/dev/null 2>&1 || e2e_fail "o segundo lançamento falhou"
window_of() { xdotool search --onlyvisible --name "^$1 — Norvane\$" 2>/dev/null | head -n 1; }
has_b() { [ -n "$(window_of "$b")" ]; }
e2e_wait 60 "a janela do segundo projeto aparecer" has_b
A11Y_WINDOW="$b — Norvane" e2e_appears "Tela do modo Código"

# Everything below happens in the first window.
xdotool windowraise "$(window_of "$a")" windowfocus --sync "$(window_of "$a")" 2>/dev/null || e2e_fail "a janela do primeiro projeto não voltou ao foco"
export A11Y_WINDOW="$a — Norvane"
e2e_chat_and_hung_run

runs() { sqlite3 -readonly "$db" "SELECT count(*) || ' ' || count(DISTINCT run_id) FROM runs" 2>/dev/null; }
recorded() { [ "$(runs)" != "" ] && [ "$(runs)" != "0 0" ]; }
e2e_wait 60 "o run ser gravado no histórico" recorded
e2e_screenshot "$E2E_SHOT_DIR/window-two-projects-a.png"

# The second window has had every event the first one had by now; give its page a moment
# to act on them, as it would when it got them.
sleep 3
[ "$(runs)" = "1 1" ] || e2e_fail "o run foi gravado mais de uma vez: $(sqlite3 -readonly "$db" 'SELECT project_path, run_id FROM runs')"
sessions=$(sqlite3 -readonly "$db" "SELECT count(*) FROM sessions WHERE project_path <> '$a'" 2>/dev/null)
[ "$sessions" = "0" ] || e2e_fail "a conversa foi gravada em outro projeto: $(sqlite3 -readonly "$db" 'SELECT project_path FROM sessions')"

export A11Y_WINDOW="$b — Norvane"
xdotool windowraise "$(window_of "$b")" windowfocus --sync "$(window_of "$b")" 2>/dev/null || true
e2e_mode 2
e2e_appears "Primeira mensagem"
if A11Y_TIMEOUT=3 e2e_shows "Recebi: Oi"; then e2e_fail "a segunda janela mostra a conversa da primeira"; fi
if A11Y_TIMEOUT=3 "$E2E_PY" "$E2E_A11Y" point "Parar" >/dev/null 2>&1; then
  e2e_fail "a segunda janela oferece Parar para o trabalho da primeira"
fi
e2e_screenshot "$E2E_SHOT_DIR/window-two-projects-b.png"
echo ok
