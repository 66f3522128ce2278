#!/usr/bin/env bash
# Runs the Trello tests in a private session bus with gnome-keyring and a throwaway
# home, then looks through everything they printed for the credentials they used:
# a key or token must never reach an output.
set -euo pipefail
test_bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

status=0
HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_RUNTIME_DIR="$work" \
  dbus-run-session -- bash -c '
    printf senha | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$0"
  ' "$test_bin" >"$work/output" 2>&1 || status=$?
cat "$work/output"
[ "$status" -eq 0 ] || exit "$status"

# The secrets the tests store (see kSecrets in trello_api_test.cpp).
for secret in chaveSecretaNorvane tokenSecretoNorvane tokenNovoNorvane; do
  if grep -q -- "$secret" "$work/output"; then
    echo "FALHA: uma credencial apareceu na saída dos testes: $secret" >&2
    exit 1
  fi
done
