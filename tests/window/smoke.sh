#!/usr/bin/env bash
# Starts the real window under Xvfb on a temporary project and data directory, waits
# until the page has loaded and answered a command through the bridge, checks the pid
# file and the application log, then saves a screenshot beside the build.
# With "pidfile-bloqueado", "gui.pid" cannot be written: the start-up only warns.
set -euo pipefail
build=$1
mode=${2:-normal}
exe="$build/norvane"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/projeto" "$work/data" "$build/artifacts"
[ "$mode" = pidfile-bloqueado ] && mkdir "$work/data/gui.pid"
export NORVANE_DATA_DIR="$work/data"
unset DESKTOP_STARTUP_ID XDG_ACTIVATION_TOKEN NORVANE_GUI_DETACHED
out="$work/out.txt"
shot="$build/artifacts/window-smoke.png"
[ "$mode" = normal ] || shot="$build/artifacts/window-smoke-$mode.png"
rm -f "$shot"

xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- bash -c '
  exe=$0 project=$1 out=$2 shot=$3 mode=$4
  log="$NORVANE_DATA_DIR/logs/app.log"
  "$exe" "$project" </dev/null >"$out" 2>&1 &
  app=$!
  fail() { echo "$1" >&2; echo "--- saída:" >&2; cat "$out" >&2; echo "--- log:" >&2; cat "$log" >&2 2>/dev/null; kill $app 2>/dev/null; exit 1; }
  for i in $(seq 1 300); do
    if grep -q "\[ui\] página carregada" "$log" 2>/dev/null; then
      grep -Eq "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \[pid $app\] \[direto\] \[ui\] página carregada$" "$log" \
        || fail "linha do log fora do formato"
      if [ "$mode" = pidfile-bloqueado ]; then
        grep -qxF "[norvane] pidfile da GUI: não foi possível gravar $NORVANE_DATA_DIR/gui.pid: Is a directory" "$out" \
          || fail "sem o aviso do gui.pid"
      else
        [ "$(cat "$NORVANE_DATA_DIR/gui.pid" 2>/dev/null)" = "$app" ] || fail "gui.pid não traz o pid da janela"
        [ "$(wc -c <"$NORVANE_DATA_DIR/gui.pid")" = "$(( ${#app} + 1 ))" ] || fail "gui.pid com conteúdo a mais"
      fi
      sleep 0.5
      import -window root "$shot" 2>/dev/null || true
      kill $app; wait $app 2>/dev/null
      exit 0
    fi
    kill -0 $app 2>/dev/null || fail "a janela terminou antes de a página responder"
    sleep 0.1
  done
  fail "a página não respondeu"
' "$exe" "$work/projeto" "$out" "$shot" "$mode" &
pid=$!
wait "$pid"
echo "captura: $shot"
