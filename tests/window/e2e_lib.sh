# Shared by the end-to-end window tests: a throw-away home, data dir and project, engine
# programs first on PATH (for this shell and for the user's login shell, which is where
# the desktop looks for them), the real window under Xvfb, real keyboard and pointer input
# through xdotool, controls found by their accessible names over AT-SPI, and a screenshot.
# A test that calls e2e_webdriver before e2e_launch drives the window through
# WebKitWebDriver instead (wd.mjs): the same helpers then find controls in the page, click
# and type through WebDriver, and take the page's screenshot, with no screen coordinates
# and no keys for a busy X server to lose.
# Source it, then call e2e_enter "$@" first: it re-runs the script inside Xvfb and a
# private session bus.

E2E_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
E2E_A11Y="$E2E_ROOT/tests/window/a11y.py"
# Debian's python, which has the AT-SPI bindings (python3-gi, gir1.2-atspi-2.0).
E2E_PY=/usr/bin/python3
E2E_APP_PID=""
E2E_WD=""       # set by e2e_webdriver: the helpers go through WebDriver
E2E_WD_PID=""
E2E_WD_MJS="$E2E_ROOT/tests/window/wd.mjs"
# Every wait of a test draws on one budget, so that a slow machine fails with a report
# before ctest's own time limit kills the test without one.
E2E_BUDGET=${E2E_BUDGET:-165}

e2e_enter() {
  if [ -z "${E2E_INSIDE:-}" ]; then
    export E2E_INSIDE=1
    # No key repeat: on a loaded machine xdotool's key can stay down past the repeat delay,
    # and the X server would type its letter twice ("frrete").
    exec xvfb-run -a -s "-screen 0 ${E2E_SCREEN:-1400x900}x24 -r -ardelay 60000" dbus-run-session -- bash "$0" "$@"
  fi
}

# e2e_setup NAME BUILD: sets E2E_WORK, E2E_BUILD, E2E_SHOT_DIR, HOME, PATH, NORVANE_DATA_DIR.
e2e_setup() {
  E2E_NAME=$1
  E2E_BUILD=$(cd "$2" && pwd)
  E2E_WORK=$(mktemp -d "/tmp/nv-$E2E_NAME-XXXXXX")
  E2E_SHOT_DIR="${E2E_SHOT_DIR:-$E2E_BUILD/artifacts}"
  mkdir -p "$E2E_WORK/home" "$E2E_WORK/data" "$E2E_WORK/bin" "$E2E_SHOT_DIR"
  trap e2e_cleanup EXIT
  export HOME="$E2E_WORK/home" SHELL=/bin/bash NORVANE_DATA_DIR="$E2E_WORK/data"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
  # The desktop asks the login shell for PATH; a user's profile is where engines get onto it.
  printf 'export PATH="%s:$PATH"\n' "$E2E_WORK/bin" >"$HOME/.bash_profile"
  export PATH="$E2E_WORK/bin:$PATH"
  unset NO_AT_BRIDGE NORVANE_HARNESS_ROOT NORVANE_GUI_DETACHED
  for n in claude codex agent; do ln -s "$E2E_ROOT/tests/window/engine_stub.sh" "$E2E_WORK/bin/$n"; done
}

e2e_cleanup() {
  local code=$?
  [ -n "$E2E_WD_PID" ] && kill "$E2E_WD_PID" 2>/dev/null
  if [ -n "$E2E_APP_PID" ] && kill -0 "$E2E_APP_PID" 2>/dev/null; then
    kill "$E2E_APP_PID" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$E2E_APP_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$E2E_APP_PID" 2>/dev/null
  fi
  [ -n "${E2E_WORK:-}" ] && rm -rf "$E2E_WORK"
  exit "$code"
}

# e2e_harness_engines SCENARIO: the harness's fake answers as the engine it is named after,
# for every engine of the build view, playing SCENARIO.
e2e_harness_engines() {
  mkdir -p "$E2E_WORK/fakes" "$E2E_WORK/engine"
  for n in claude codex agent; do ln -s "$E2E_ROOT/tests/harness/fakes/engine" "$E2E_WORK/fakes/$n"; done
  export WINDOW_FAKE_CLAUDE="$E2E_WORK/fakes/claude" WINDOW_FAKE_CODEX="$E2E_WORK/fakes/codex" \
    WINDOW_FAKE_AGENT="$E2E_WORK/fakes/agent" FAKE_SCENARIO=$1 FAKE_DIR="$E2E_WORK/engine" FAKE_LOG="$E2E_WORK/calls.log"
}

# e2e_below_program WORD: a live process descended from the program has WORD in its
# command line.
e2e_below_program() {
  local pid
  for pid in $(ps -e -o pid=,ppid=,stat= | awk -v root="$E2E_APP_PID" '
    { pid[NR]=$1; ppid[NR]=$2; st[NR]=$3 }
    END {
      keep[root]=1; changed=1
      while (changed) { changed=0; for (i in pid) if (!(pid[i] in keep) && (ppid[i] in keep)) { keep[pid[i]]=1; changed=1 } }
      for (i in pid) if (pid[i] != root && pid[i] in keep && st[i] !~ /^Z/) print pid[i]
    }'); do
    grep -qs -- "$1" "/proc/$pid/cmdline" && return 0
  done
  return 1
}

# e2e_chat_and_hung_run: with `e2e_harness_engines hang` and a fake claude session that
# answers "Recebi: Oi", starts a conversation and a run whose engine never ends, and
# returns once the run's engine is going. The engine's start marker alone is not enough:
# an engine check of the same fake program writes it too, possibly before the run began.
e2e_chat_and_hung_run() {
  _e2e_replied() { grep -qsF "Recebi: Oi" "$NORVANE_DATA_DIR"/conversations/*.jsonl; }
  _e2e_run_going() { [ -f "$E2E_WORK/engine/engine.started" ] && e2e_below_program developer.sh; }
  e2e_mode 2
  e2e_click "Primeira mensagem"
  e2e_type "Oi"
  e2e_keys Return
  e2e_wait 90 "a resposta da conversa" _e2e_replied
  e2e_mode 3
  e2e_appears "Tela do modo Construir"
  e2e_click "Começar a construir" "push button"
  e2e_wait 90 "o motor da execução começar" _e2e_run_going
}

# e2e_phases_project DIR PHASES: a git repository whose committed phases document holds
# PHASES (printf escapes allowed).
e2e_phases_project() {
  e2e_project "$1"
  mkdir -p "$1/.spec/init"
  printf "$2" >"$1/.spec/init/project-phases.md"
  git -C "$1" add -A && git -C "$1" commit -qm fases
}

# e2e_project DIR: a git repository with one commit.
e2e_project() {
  mkdir -p "$1"
  git -C "$1" init -q -b main
  git -C "$1" config user.email dev@example.com
  git -C "$1" config user.name Dev
  printf '# Loja\n' >"$1/README.md"
  git -C "$1" add -A
  git -C "$1" commit -qm base
}

e2e_fail() {
  echo "FALHOU: $*" >&2
  if [ -n "$E2E_WD" ] && [ -s "$E2E_WORK/wd.session" ]; then
    WD_TIMEOUT=10 _e2e_wd shot "$E2E_SHOT_DIR/window-$E2E_NAME-falha-pagina.png" 2>/dev/null &&
      echo "página na falha: $E2E_SHOT_DIR/window-$E2E_NAME-falha-pagina.png" >&2
    echo "--- console da página" >&2
    WD_TIMEOUT=10 _e2e_wd console 2>&1 | tail -n 40 >&2
  fi
  if [ -n "$E2E_APP_PID" ]; then
    import -window root "$E2E_SHOT_DIR/window-$E2E_NAME-falha.png" 2>/dev/null &&
      echo "captura da falha: $E2E_SHOT_DIR/window-$E2E_NAME-falha.png" >&2
    echo "--- saída do programa" >&2
    tail -n 60 "$E2E_WORK/app.out" >&2 2>/dev/null
    echo "--- app.log" >&2
    tail -n 60 "$NORVANE_DATA_DIR/logs/app.log" >&2 2>/dev/null
    echo "--- árvore de acessibilidade" >&2
    A11Y_PID=$E2E_APP_PID timeout 10 "$E2E_PY" "$E2E_A11Y" dump 2>&1 | head -n 400 >&2
  fi
  exit 1
}

# Seconds left of the budget, at most $1.
e2e_left() {
  local left=$((E2E_BUDGET - SECONDS))
  [ "$left" -lt "$1" ] || left=$1
  [ "$left" -gt 1 ] || left=1
  echo "$left"
}

# e2e_wait SECONDS DESCRIPTION COMMAND...: polls the command until it succeeds.
e2e_wait() {
  local secs what=$2
  secs=$(e2e_left "$1")
  shift 2
  local end=$((SECONDS + secs))
  until "$@"; do
    [ -n "$E2E_APP_PID" ] && ! kill -0 "$E2E_APP_PID" 2>/dev/null && e2e_fail "o programa terminou esperando: $what"
    [ "$SECONDS" -ge "$end" ] && e2e_fail "$what não aconteceu em $secs s"
    sleep 0.25
  done
}

e2e_page_loaded() { grep -qs "\[ui\] página carregada" "$E2E_WORK/app.out" "$NORVANE_DATA_DIR/logs/app.log"; }

e2e_window_id() { xdotool search --onlyvisible --pid "$E2E_APP_PID" 2>/dev/null | head -n 1; }
e2e_has_window() { [ -n "$(e2e_window_id)" ]; }

# e2e_launch PROJECT: the real program on the project (none when empty), until its page has loaded and its
# window holds the keyboard focus (and, after e2e_webdriver, a WebDriver session drives it).
e2e_launch() {
  (cd "$E2E_WORK" && exec "$E2E_BUILD/norvane" ${1:+"$1"} </dev/null >"$E2E_WORK/app.out" 2>&1) &
  E2E_APP_PID=$!
  export A11Y_PID=$E2E_APP_PID
  e2e_wait 120 "a página carregar" e2e_page_loaded
  e2e_wait 60 "a janela aparecer" e2e_has_window
  E2E_WINDOW=$(e2e_window_id)
  # E2E_WINDOW_SIZE=WxH: the window at that size in the screen's corner (the sizes the
  # layout is checked at), whatever size it opened at.
  if [ -n "${E2E_WINDOW_SIZE:-}" ]; then
    xdotool windowmove --sync "$E2E_WINDOW" 0 0 windowsize --sync "$E2E_WINDOW" "${E2E_WINDOW_SIZE%x*}" "${E2E_WINDOW_SIZE#*x}" 2>/dev/null || true
  fi
  xdotool windowfocus "$E2E_WINDOW" 2>/dev/null || true
  [ -z "$E2E_WD" ] || _e2e_wd_start
}

e2e_free_port() { "$E2E_PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# e2e_webdriver: the next e2e_launch starts the program with its test automation switch on
# and WebKit's inspector server on a loopback port, where WebKitWebDriver reaches it.
e2e_webdriver() {
  E2E_WD=1
  E2E_WD_INSPECTOR=$(e2e_free_port)
  export NORVANE_TEST_AUTOMATION=1 WEBKIT_INSPECTOR_SERVER="127.0.0.1:$E2E_WD_INSPECTOR"
  export WD_SESSION="$E2E_WORK/wd.session"
}

_e2e_wd() { WD_TIMEOUT=${WD_TIMEOUT:-$(e2e_left 60)} node "$E2E_WD_MJS" "$@"; }
_e2e_wd_status() { "$E2E_PY" -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1] + "/status", timeout=2)' "$WD_URL" 2>/dev/null; }
_e2e_wd_start() {
  local port
  port=$(e2e_free_port)
  export WD_URL="http://127.0.0.1:$port"
  WebKitWebDriver --port="$port" --target="127.0.0.1:$E2E_WD_INSPECTOR" >"$E2E_WORK/webdriver.out" 2>&1 &
  E2E_WD_PID=$!
  e2e_wait 30 "o WebKitWebDriver responder" _e2e_wd_status
  _e2e_wd session >/dev/null 2>"$E2E_WORK/wd.start" || { cat "$E2E_WORK/wd.start" >&2; e2e_fail "sem sessão do WebDriver na janela"; }
  cat "$E2E_WORK/wd.start"
}

# e2e_layout [SELECTOR]: the page as the window draws it has nothing spilling out of its
# box, no text cut and nothing over a control (WebDriver only).
e2e_layout() {
  local found
  found=$(_e2e_wd layout "$@") || e2e_fail "a página da janela tem problemas de layout:
$found"
}

# e2e_click NAME [ROLE]: a real pointer click in the middle of the control with that
# accessible name (a trailing "*" matches a prefix).
e2e_click() {
  if [ -n "$E2E_WD" ]; then _e2e_wd click "$@" || e2e_fail "controle \"$1\" não encontrado na janela"; return; fi
  local at
  at=$(A11Y_TIMEOUT=$(e2e_left 60) "$E2E_PY" "$E2E_A11Y" point "$@") || e2e_fail "controle \"$1\" não encontrado na janela"
  # shellcheck disable=SC2086
  xdotool mousemove --sync $at click 1
}

# e2e_appears NAME [ROLE]: waits until a control with that accessible name shows.
e2e_appears() {
  if [ -n "$E2E_WD" ]; then _e2e_wd appears "$@" || e2e_fail "\"$1\" não apareceu na janela"; return; fi
  A11Y_TIMEOUT=$(e2e_left 60) "$E2E_PY" "$E2E_A11Y" point "$@" >/dev/null || e2e_fail "\"$1\" não apareceu na janela"
}

# e2e_gone NAME: waits until no control with that accessible name shows.
e2e_gone() {
  if [ -n "$E2E_WD" ]; then _e2e_wd gone "$1" || e2e_fail "\"$1\" continuou na janela"; return; fi
  A11Y_TIMEOUT=$(e2e_left 60) "$E2E_PY" "$E2E_A11Y" gone "$1" || e2e_fail "\"$1\" continuou na janela"
}

# e2e_first_run: a first start asks how the user wants to work; the answer switches the
# view, so the test goes on only once the question has gone.
e2e_first_run() {
  e2e_click "Desenvolvedor*"
  e2e_gone "Como você quer usar o Norvane?"
}

# e2e_start_chat FOLDER MESSAGE: a first start on FOLDER that sends MESSAGE as a new
# conversation's first message. The conversation has the window to itself: the code view
# of the start mode goes away first.
e2e_start_chat() {
  e2e_launch "$1"
  e2e_first_run
  e2e_mode 2
  e2e_gone "Tela do modo Código"
  e2e_click "Primeira mensagem"
  e2e_type "$2"
  e2e_keys Return
}

# GTK's own dialogs (file choosers) are outside the page, and so outside WebDriver's reach:
# a test that drives the page through WebDriver still answers them with real keys and
# finds them over AT-SPI.
e2e_desktop_keys() { xdotool key --clearmodifiers --delay 80 "$@"; }
e2e_desktop_type() { xdotool type --clearmodifiers --delay 40 "$1"; }
e2e_desktop_appears() {
  A11Y_TIMEOUT=$(e2e_left 60) "$E2E_PY" "$E2E_A11Y" point "$@" >/dev/null || e2e_fail "\"$1\" não apareceu na tela"
}
e2e_desktop_gone() { A11Y_TIMEOUT=${A11Y_TIMEOUT:-$(e2e_left 60)} "$E2E_PY" "$E2E_A11Y" gone "$1"; }

# e2e_mode DIGIT: switches mode with Ctrl+DIGIT.
e2e_mode() { e2e_keys "ctrl+$1"; }

# e2e_keys KEY...: real key presses (xdotool key names), to the focused window.
e2e_keys() {
  if [ -n "$E2E_WD" ]; then _e2e_wd keys "$@" || e2e_fail "teclas $* não chegaram à página"; return; fi
  xdotool key --clearmodifiers --delay 80 "$@"
}

# e2e_type TEXT: real typing, one key at a time.
e2e_type() {
  if [ -n "$E2E_WD" ]; then _e2e_wd type "$1" || e2e_fail "o texto não chegou à página"; return; fi
  xdotool type --clearmodifiers --delay 40 "$1"
}

# e2e_fill NAME TEXT: TEXT typed into the field named NAME, once the field holds the focus,
# and typed again when a loaded machine lost keys on the way (the field must then hold it).
e2e_fill() {
  if [ -n "$E2E_WD" ]; then _e2e_wd fill "$1" "$2" || e2e_fail "\"$1\" não ficou com o texto digitado"; return; fi
  local try
  for try in 1 2 3; do
    e2e_click "$1"
    A11Y_TIMEOUT=$(e2e_left 20) "$E2E_PY" "$E2E_A11Y" focused "$1" || e2e_fail "\"$1\" não recebeu o foco"
    e2e_keys ctrl+a BackSpace
    e2e_type "$2"
    A11Y_TIMEOUT=5 "$E2E_PY" "$E2E_A11Y" holds "$1" "$2" && return 0
  done
  e2e_fail "\"$1\" não ficou com o texto digitado"
}

# e2e_shows TEXT [NAME]: the window shows TEXT (inside the control named NAME).
e2e_shows() {
  if [ -n "$E2E_WD" ]; then WD_TIMEOUT=${A11Y_TIMEOUT:-2} _e2e_wd shows "$@" 2>/dev/null; return; fi
  A11Y_TIMEOUT=${A11Y_TIMEOUT:-2} "$E2E_PY" "$E2E_A11Y" shows "$@" 2>/dev/null
}

# e2e_screenshot FILE: the whole screen once the drawing has caught up with the page (on a
# loaded machine the paint lags the page by seconds): two captures two seconds apart that
# differ in no more than a caret's worth of pixels. A blank or unstyled capture fails.
e2e_screenshot() {
  local shot=$1 prev="$E2E_WORK/prev.png" colours mean diff end
  end=$((SECONDS + $(e2e_left 30)))
  rm -f "$shot" "$prev"
  # Through WebDriver the capture is of the page as WebKit painted it, taken once painted.
  [ -n "$E2E_WD" ] && { _e2e_wd shot "$shot" || e2e_fail "sem captura da página"; }
  while [ -z "$E2E_WD" ]; do
    import -window root "$shot" 2>/dev/null || e2e_fail "sem captura da tela"
    if [ -f "$prev" ]; then
      diff=$(compare -metric AE "$prev" "$shot" null: 2>&1 >/dev/null || true)
      [ "${diff%%.*}" -le 400 ] 2>/dev/null && break
    fi
    [ "$SECONDS" -ge "$end" ] && break
    cp "$shot" "$prev"
    sleep 2
  done
  colours=$(convert "$shot" -format '%k' info:)
  mean=$(convert "$shot" -crop 1200x700+0+0 +repage -colorspace Gray -format '%[fx:int(mean*100)]' info:)
  echo "captura: $shot ($colours cores, brilho médio $mean%)"
  [ "$colours" -ge 100 ] || e2e_fail "a janela não foi desenhada (só $colours cores na captura)"
  [ "$mean" -le 30 ] || e2e_fail "a janela apareceu sem a folha de estilo (brilho médio $mean%)"
}
