#!/usr/bin/env bash
# release_probe.sh RELEASE_OBJECTS... -- TEST_BUILD_OBJECTS...: the window compiled as a
# release build never calls WebKit's automation (the functions that allow it and that
# mark a web view as driven by it), while the test build's copy does, so the search is
# not looking in the wrong place.
set -uo pipefail
release=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do release+=("$1"); shift; done
shift
calls=(webkit_web_context_set_automation_allowed automation-started is-controlled-by-automation)
for c in "${calls[@]}"; do
  if grep -a -q -- "$c" "${release[@]}"; then
    echo "FALHOU: a compilação de release da janela ainda aceita automação ($c)" >&2
    exit 1
  fi
  if ! grep -a -q -- "$c" "$@"; then
    echo "FALHOU: $c não foi encontrado nem na compilação de teste" >&2
    exit 1
  fi
done
echo ok
