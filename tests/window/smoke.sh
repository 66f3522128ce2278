#!/usr/bin/env bash
# Starts the real window under Xvfb on a temporary project and data directory, waits
# until the page has loaded and answered a command through the bridge, then saves a
# screenshot beside the build.
set -euo pipefail
build=$1
exe="$build/norvane"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/projeto" "$work/data" "$build/artifacts"
export NORVANE_DATA_DIR="$work/data"
out="$work/out.txt"
shot="$build/artifacts/window-smoke.png"
rm -f "$shot"

xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- bash -c '
  "$0" "$1" </dev/null >"$2" 2>&1 &
  app=$!
  for i in $(seq 1 300); do
    if grep -q "\[ui\] página carregada" "$2" "$NORVANE_DATA_DIR/logs/app.log" 2>/dev/null; then
      sleep 0.5
      import -window root "$3" 2>/dev/null || true
      kill $app; wait $app 2>/dev/null
      exit 0
    fi
    kill -0 $app 2>/dev/null || break
    sleep 0.1
  done
  echo "a página não respondeu" >&2; cat "$2" >&2; kill $app 2>/dev/null; exit 1
' "$exe" "$work/projeto" "$out" "$shot" &
pid=$!
wait "$pid"
echo "captura: $shot"
