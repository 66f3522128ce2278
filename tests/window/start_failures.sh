#!/usr/bin/env bash
# A window launch with a display but a data directory that cannot be created: the log
# and the pid file only warn, the store's failure ends the start with status 1 and a
# clear text, and nothing crashes.
set -euo pipefail
build=$1
exe=$(realpath "$build/norvane")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/projeto"
echo x >"$work/arquivo"
unset DESKTOP_STARTUP_ID XDG_ACTIVATION_TOKEN NORVANE_GUI_DETACHED
data="$work/arquivo/dados"

status=0
NORVANE_DATA_DIR="$data" timeout 60 xvfb-run -a -s "-screen 0 1024x768x24" \
  "$exe" "$work/projeto" </dev/null >"$work/out" 2>"$work/err" || status=$?

fail() { echo "$1" >&2; echo "status=$status" >&2; sed 's/^/  err| /' "$work/err" >&2; exit 1; }
[ "$status" = 1 ] || fail "status $status, esperado 1"
grep -qF "norvane: log indisponível: $data/logs/app.log: " "$work/err" || fail "sem o aviso do log"
grep -qF "[norvane] pidfile da GUI: não foi possível criar $data: " "$work/err" || fail "sem o aviso do gui.pid"
grep -qF "norvane: falha ao iniciar: " "$work/err" || fail "sem o relato da falha"
echo ok
