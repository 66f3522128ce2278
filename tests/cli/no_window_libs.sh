#!/usr/bin/env bash
# The command line must start like git: its roads never load GTK or WebKitGTK, which
# live in the window module beside the executable and are opened only for a window.
set -uo pipefail
build=$(realpath "$1")
exe="$build/norvane"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/projeto"
cd "$work/projeto"
failures=0
fail() { echo "FALHOU: $1" >&2; failures=$((failures + 1)); }

[ -f "$build/norvane-window.so" ] || fail "módulo da janela ausente ao lado do executável"
if readelf -d "$exe" | grep -E 'NEEDED.*(gtk|webkit|gdk|soup|javascriptcore)' >&2; then
  fail "o executável depende diretamente das bibliotecas da janela"
fi

# Every command-line road that needs no window, with the loader listing what it maps.
roads=("--version" "--json --version" "--help" "status" "history" "engines set-path claude /x" "plan" "--bogus")
for road in "${roads[@]}"; do
  # shellcheck disable=SC2086
  env NORVANE_DATA_DIR="$work/dados" LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/ld" "$exe" $road \
    </dev/null >/dev/null 2>&1
  loaded=$(cat "$work"/ld.* 2>/dev/null | grep -oE 'calling init: [^ ]+' | sed 's/calling init: //' | sort -u)
  rm -f "$work"/ld.*
  [ -n "$loaded" ] || fail "LD_DEBUG não listou nada para: $road"
  if grep -E '(libgtk|libgdk|libwebkit2gtk|libjavascriptcoregtk|libsoup)' <<<"$loaded" >&2; then
    fail "\`norvane $road\` carregou bibliotecas da janela"
  fi
done

# The window road does open the module (no display here, so the start fails after it).
env NORVANE_DATA_DIR="$work/dados" LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/ld" "$exe" . </dev/null >/dev/null 2>&1
grep -q 'norvane-window.so' "$work"/ld.* || fail "a janela não abriu o módulo"
grep -q 'libwebkit2gtk' "$work"/ld.* || fail "a janela não carregou o WebKitGTK"

# Without the module beside it the command line still works and a window launch says
# why it cannot start, on standard error and in the log.
mkdir -p "$work/sozinho"
cp "$exe" "$work/sozinho/norvane"
out=$(env NORVANE_DATA_DIR="$work/dados-sozinho" "$work/sozinho/norvane" --version </dev/null 2>&1)
[ "$out" = "norvane 2.0.0" ] || fail "sem o módulo, --version respondeu: $out"
env NORVANE_DATA_DIR="$work/dados-sozinho" "$work/sozinho/norvane" . </dev/null >"$work/out" 2>&1
status=$?
[ "$status" = 1 ] || fail "sem o módulo, a janela saiu com $status"
grep -q "^norvane: falha ao iniciar: não foi possível carregar a janela ($work/sozinho/norvane-window.so): " "$work/out" ||
  fail "sem o módulo, a janela disse: $(cat "$work/out")"
grep -q "\[direto\] falha ao iniciar: não foi possível carregar a janela" "$work/dados-sozinho/logs/app.log" ||
  fail "sem o módulo, o log não registrou a falha"

if [ "$failures" -gt 0 ]; then
  echo "$failures verificação(ões) falharam" >&2
  exit 1
fi
echo ok
