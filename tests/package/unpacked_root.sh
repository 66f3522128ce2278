#!/usr/bin/env bash
# The .deb unpacked into a temporary root, run from there through its /usr/bin link:
# `norvane --version`, `norvane doctor` and the window each find the core engine, the
# window module and the harness the package put beside the executable, and nothing of
# the build tree. Screenshot of the about section in build/artifacts/package-about.png.
# Usage: unpacked_root.sh BUILD_DIR PACKAGE_DIR
set -uo pipefail
. "$(dirname "$0")/../window/e2e_lib.sh"
e2e_enter "$@"
build=$(cd "$1" && pwd) out=$2
export E2E_SHOT_DIR="$build/artifacts"
arch=$(dpkg --print-architecture)
version=$("$build/norvane" --version | sed 's/^norvane //')
deb="$out/norvane_${version}_${arch}.deb"

root=$(mktemp -d /tmp/nv-package-root-XXXXXX)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root" || { echo "FALHOU: não foi possível desempacotar $deb" >&2; exit 1; }
e2e_setup package "$root/usr/bin"
trap 'rm -rf "$root"; e2e_cleanup' EXIT
lib="$root/usr/lib/norvane"
ln -sf "$E2E_ROOT/tests/fakes/codex" "$E2E_WORK/bin/codex"

[ "$("$root/usr/bin/norvane" --version)" = "norvane $version" ] || e2e_fail "--version: $("$root/usr/bin/norvane" --version 2>&1)"

# doctor: the harness is the package's, and the engine's login state came through the
# package's core engine (without one the state is "desconhecido").
doctor=$("$root/usr/bin/norvane" --json doctor 2>"$E2E_WORK/doctor.err")
item() { jq -r --arg id "$1" '.items[] | select(.id == $id) | .severity + " " + .message' <<<"$doctor"; }
[ "$(item harness)" = "ok harness $(jq -r .version "$lib/resources/harness/.claude-plugin/plugin.json") em $lib/resources/harness" ] ||
  e2e_fail "doctor, harness: $(item harness)"
[ "$(item auth.codex)" = "aviso codex: desconectado" ] ||
  e2e_fail "doctor, codex (sonda pelo norvane-core): $(item auth.codex); $(cat "$E2E_WORK/doctor.err")"

# The window: its module and the core engine are the package's.
p="$E2E_WORK/loja"
e2e_project "$p"
e2e_launch "$p"
grep -q " $lib/norvane-window.so$" "/proc/$E2E_APP_PID/maps" || e2e_fail "o módulo da janela não é o do pacote"
core_of_package() {
  local pid
  for pid in $(pgrep -P "$E2E_APP_PID"); do
    [ "$(readlink "/proc/$pid/exe")" = "$lib/norvane-core" ] && return 0
  done
  return 1
}
e2e_wait 60 "o norvane-core do pacote começar" core_of_package
e2e_first_run
e2e_click "Configurações"
e2e_click "Sobre e ajuda" "push button"
e2e_wait 30 "a versão do harness" e2e_shows "harness $(jq -r .version "$lib/resources/harness/.claude-plugin/plugin.json")"
e2e_wait 20 "a versão do app" e2e_shows "Norvane $version"
e2e_screenshot "$E2E_SHOT_DIR/package-about.png"
echo ok
