#!/usr/bin/env bash
# A second launch of the executable while a window process runs: it hands its folder
# to the running process and ends; the running process opens a window for a new
# folder, focuses the window that already shows a folder, and focuses the most
# recent window for a launch without one. Screenshot in build/artifacts.
set -euo pipefail
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
mkdir -p "$work/alfa" "$work/beta" "$work/data" "$build/artifacts"
alfa=$(realpath "$work/alfa")
beta=$(realpath "$work/beta")
export NORVANE_DATA_DIR="$work/data"
shot="$build/artifacts/second-launch.png"
rm -f "$shot"
trap 'rm -rf "$work"' EXIT

xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- bash -c '
  set -u
  exe=$0 here=$1 alfa=$2 beta=$3 shot=$4 out=$5
  fail() { echo "$*" >&2; echo "--- saída do primeiro processo:" >&2; cat "$out" >&2; kill $app 2>/dev/null; exit 1; }
  # Waits until the X server reports the expected focused title (bounded tries).
  focused_is() {
    for i in $(seq 1 200); do
      [ "$(python3 "$here/xfocus.py" focus)" = "$1" ] && return 0
      sleep 0.1
    done
    return 1
  }
  "$exe" "$alfa" </dev/null >"$out" 2>&1 &
  app=$!
  for i in $(seq 1 300); do
    grep -q "\[ui\] página carregada" "$out" "$NORVANE_DATA_DIR/logs/app.log" 2>/dev/null && break
    kill -0 $app 2>/dev/null || fail "o primeiro processo terminou"
    sleep 0.1
  done
  focused_is "$alfa — Norvane" || fail "a janela de alfa não tem o foco: $(python3 "$here/xfocus.py" focus)"

  # A new folder: the second launch ends at once, the first opens its window.
  "$exe" "$beta" </dev/null >/dev/null 2>&1 || fail "o segundo lançamento falhou"
  focused_is "$beta — Norvane" || fail "sem janela de beta em foco: $(python3 "$here/xfocus.py" titles)"
  [ "$(python3 "$here/xfocus.py" titles | grep -c "— Norvane")" = 2 ] || fail "esperadas duas janelas: $(python3 "$here/xfocus.py" titles)"

  # The folder of the first window again, through another spelling: focus, no new window.
  "$exe" "open" "$alfa/../alfa/" </dev/null >/dev/null 2>&1 || fail "o terceiro lançamento falhou"
  focused_is "$alfa — Norvane" || fail "a janela de alfa não voltou ao foco: $(python3 "$here/xfocus.py" focus)"
  [ "$(python3 "$here/xfocus.py" titles | grep -c "— Norvane")" = 2 ] || fail "uma janela a mais: $(python3 "$here/xfocus.py" titles)"
  sleep 0.5
  import -window root "$shot" 2>/dev/null || true

  # A folder that does not exist: reported by the running process, no new window.
  "$exe" "$alfa/nada" </dev/null >/dev/null 2>&1 && fail "uma pasta inexistente foi aceita"
  kill -0 $app 2>/dev/null || fail "o primeiro processo terminou"
  kill $app; wait $app 2>/dev/null
  exit 0
' "$build/norvane" "$here" "$alfa" "$beta" "$shot" "$work/out.txt"
echo "captura: $shot"
