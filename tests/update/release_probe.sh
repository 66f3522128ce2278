#!/usr/bin/env bash
# release_probe.sh RELEASE_OBJECTS... -- TEST_BUILD_OBJECTS...: the updater compiled as a
# release build holds no trace of the test settings (the names of their environment
# variables), while the test build's copy does, so the search is not looking in the
# wrong place.
set -uo pipefail
release=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do release+=("$1"); shift; done
shift
if grep -a -q NORVANE_UPDATE_TEST_ "${release[@]}"; then
  echo "FALHOU: a compilação de release ainda lê as configurações de teste do atualizador" >&2
  exit 1
fi
if ! grep -a -q NORVANE_UPDATE_TEST_ "$@"; then
  echo "FALHOU: as configurações de teste não foram encontradas nem na compilação de teste" >&2
  exit 1
fi
echo ok
