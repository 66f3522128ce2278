#!/usr/bin/env bash
# A launch from a terminal with no argument hands the window to a detached copy of
# itself and returns at once. The copy runs without a display here, so it logs its
# start (with the kind "terminal") and ends by itself.
set -euo pipefail
build=$1
exe=$(realpath "$build/norvane")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/projeto" "$work/data"
export NORVANE_DATA_DIR="$work/data"
unset DISPLAY WAYLAND_DISPLAY DESKTOP_STARTUP_ID XDG_ACTIVATION_TOKEN NORVANE_GUI_DETACHED
log="$work/data/logs/app.log"

cd "$work/projeto"
# script(1) gives the program a pseudo-terminal on all three streams.
status=0
script -qec "$exe" "$work/typescript" >"$work/out.txt" 2>&1 || status=$?
[ "$status" = 0 ] || { echo "status $status, esperado 0" >&2; cat "$work/out.txt" >&2; exit 1; }
if [ -s "$work/out.txt" ]; then echo "o lançamento escreveu no terminal:" >&2; cat "$work/out.txt" >&2; exit 1; fi

for i in $(seq 1 300); do
  grep -q "falha ao iniciar" "$log" 2>/dev/null && break
  sleep 0.1
done
[ -f "$log" ] || { echo "a cópia desacoplada não abriu o log" >&2; exit 1; }
grep -Eq '^[0-9T:Z-]+ \[pid [0-9]+\] \[terminal\] webkit: ' "$log" || { echo "sem linha [terminal]:" >&2; cat "$log" >&2; exit 1; }
# Its standard error flows into the log, so the start failure is there and only there.
grep -Eq '\[terminal\] falha ao iniciar: ' "$log" || { echo "sem o relato da falha:" >&2; cat "$log" >&2; exit 1; }
echo "ok"
