#!/usr/bin/env bash
# Opens the real window under Xvfb on a temporary git project, waits until the page has
# loaded, and checks from a screenshot that the workbench was drawn (not a blank page).
set -euo pipefail
build=$1
exe="$build/norvane"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/loja" "$work/data" "$build/artifacts"
git -C "$work/loja" init -q
printf '# Loja\n' >"$work/loja/README.md"
export NORVANE_DATA_DIR="$work/data"
out="$work/out.txt"
shot="$build/artifacts/window-workbench.png"
rm -f "$shot"

xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- bash -c '
  "$0" "$1" </dev/null >"$2" 2>&1 &
  app=$!
  for i in $(seq 1 300); do
    if grep -q "\[ui\] página carregada" "$2" "$NORVANE_DATA_DIR/logs/app.log" 2>/dev/null; then
      # The first paint follows the log line; on a loaded machine it can take a
      # while, so capture until the workbench shows (or give up after 30 s).
      for k in $(seq 1 60); do
        sleep 0.5
        import -window root "$3" 2>/dev/null || continue
        [ "$(convert "$3" -format "%k" info: 2>/dev/null || echo 0)" -ge 100 ] && break
      done
      kill $app; wait $app 2>/dev/null
      exit 0
    fi
    kill -0 $app 2>/dev/null || break
    sleep 0.1
  done
  echo "a página não respondeu" >&2; cat "$2" >&2; kill $app 2>/dev/null; exit 1
' "$exe" "$work/loja" "$out" "$shot"

[ -s "$shot" ] || { echo "sem captura da janela" >&2; exit 1; }
# The workbench is dark from edge to edge; a page without its style sheet is white, and a
# blank or failed one has a handful of colours.
colours=$(convert "$shot" -format '%k' info:)
mean=$(convert "$shot" -crop 1200x700+0+0 +repage -colorspace Gray -format '%[fx:int(mean*100)]' info:)
echo "captura: $shot ($colours cores, brilho médio $mean%)"
if [ "$colours" -lt 100 ]; then
  echo "a bancada não foi desenhada (só $colours cores na captura)" >&2
  exit 1
fi
if [ "$mean" -gt 30 ]; then
  echo "a bancada apareceu sem a folha de estilo (brilho médio $mean%)" >&2
  exit 1
fi
