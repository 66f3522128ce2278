#!/usr/bin/env bash
# No engine key a run was given shows anywhere: each key variable of the environment of
# `norvane run` (all of them set, each to its own value) with an engine that prints
# them in its replies, its tool paths and its standard error, through the real core and
# developer script, in text and in JSON; the key must be absent from the command's
# output and errors, the data folder's logs and history, and the run's state files.
set -uo pipefail
BUILD=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d /tmp/nv-cli-secrets-XXXXXX)
trap 'rm -rf "$T"' EXIT
failures=0
fail() { printf 'FALHOU [%s]: %s\n' "$case_name" "$*" >&2; failures=$((failures + 1)); }

mkdir -p "$T/bin" "$T/data"
for n in claude codex agent; do ln -s "$ROOT/tests/harness/fakes/engine" "$T/bin/$n"; done
export PATH="$T/bin:$PATH" NORVANE_DATA_DIR="$T/data" FAKE_DIR="$T" FAKE_SCENARIO=leak
unset NO_COLOR DISPLAY WAYLAND_DISPLAY
declare -A KEYS=(
  [ANTHROPIC_API_KEY]=sk-ant-chave-1111aaaa
  [OPENAI_API_KEY]=sk-openai-chave-2222bbbb
  [CODEX_API_KEY]=sk-codex-chave-3333cccc
  [CURSOR_API_KEY]=key-cursor-chave-4444dddd
)
for name in "${!KEYS[@]}"; do export "$name=${KEYS[$name]}"; done

project() { # folder
  mkdir -p "$1"
  (cd "$1" && git init -q -b main . && git config user.email dev@example.com && git config user.name Dev &&
    echo base >README.md && printf '## Phase 1: Primeira\n- [ ] a\n' >PHASES.md && git add -A && git commit -qm base)
}

# engine | output mode
while read -r engine mode; do
  case_name="$engine $mode"
  p="$T/p-$engine-$mode"
  project "$p"
  flags=(-C "$p")
  [ "$mode" = json ] && flags+=(--json)
  "$BUILD/norvane" "${flags[@]}" run --engine "$engine" --phases PHASES.md --no-verify --max-cycles 1 \
    --test-cmd 'echo "$ANTHROPIC_API_KEY $OPENAI_API_KEY"; exit 1' >"$T/out" 2>"$T/err"
  # The engine was heard: its words are in the output, only its keys are not.
  grep -q 'redigido' "$T/out" "$T/err" "$p/.phases/state/run.log" 2>/dev/null || fail "nada da engine chegou à saída"
  for name in "${!KEYS[@]}"; do
    key=${KEYS[$name]}
    for place in "$T/out" "$T/err"; do
      grep -qF -- "$key" "$place" && fail "$name na saída $(basename "$place")"
    done
    hits=$(grep -rlF -- "$key" "$T/data" "$p/.phases" 2>/dev/null)
    [ -z "$hits" ] || fail "$name em: $hits"
    find "$T/data" "$p/.phases" -name "*$key*" | grep -q . && fail "$name num nome de arquivo"
  done
  rm -rf "$p"
done <<'ROWS'
claude text
claude json
codex text
cursor json
ROWS

[ "$failures" -eq 0 ] && echo ok
exit "$failures"
