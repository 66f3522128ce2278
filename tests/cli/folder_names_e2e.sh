#!/usr/bin/env bash
# `norvane run -C NAME` where NAME ends in a blank or a line feed, or is not UTF-8,
# beside a sibling whose name looks the same once trimmed or once its bytes are
# replaced: the run happens in the folder named or is refused, and the sibling is
# never touched.
set -uo pipefail
BUILD=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d /tmp/nv-cli-names-XXXXXX)
trap 'rm -rf "$T"' EXIT
failures=0
fail() { printf 'FALHOU [%s]: %s\n' "$case_name" "$*" >&2; failures=$((failures + 1)); }

mkdir -p "$T/bin" "$T/data"
for n in claude codex agent; do ln -s "$ROOT/tests/harness/fakes/engine" "$T/bin/$n"; done
export PATH="$T/bin:$PATH" NORVANE_DATA_DIR="$T/data" FAKE_DIR="$T" FAKE_SCENARIO=ok
unset NO_COLOR DISPLAY WAYLAND_DISPLAY

project() { # folder
  mkdir -p "$1"
  (cd "$1" && git init -q -b main . && git config user.email dev@example.com && git config user.name Dev &&
    echo base >README.md && printf '## Phase 1: Primeira\n- [ ] a\n' >PHASES.md && git add -A && git commit -qm base)
}
phase_commits() { git -C "$1" log --format=%s 2>/dev/null | grep -c '(phase-'; }

bad=$'proj\xff'
replaced=$'proj\xef\xbf\xbd'
# name (printf escapes) | sibling (printf escapes, or empty) | outcome: ran or refused
while IFS='|' read -r name_fmt sibling_fmt outcome; do
  case_name="$name_fmt / ${sibling_fmt:-sem vizinha}"
  W=$(mktemp -d "$T/w-XXXXXX")
  printf -v name "$name_fmt"
  name=${name%.}  # the dot keeps a trailing blank visible in the table
  target="$W/$name"
  project "$target"
  sibling=""
  if [ -n "$sibling_fmt" ]; then
    printf -v sibling "$sibling_fmt"
    project "$W/$sibling"
  fi
  (cd "$W" && "$BUILD/norvane" -C "$name" -q run --engine claude --phases PHASES.md --no-verify \
    >"$T/out" 2>"$T/err")
  code=$?
  if [ "$outcome" = ran ]; then
    [ "$code" -eq 0 ] || fail "código $code: $(cat "$T/err")"
    [ "$(phase_commits "$target")" -eq 1 ] || fail "a fase não foi feita na pasta nomeada"
  else
    [ "$code" -eq 2 ] || fail "código $code, esperado 2"
    grep -q 'não é UTF-8 válido' "$T/err" || fail "mensagem: $(cat "$T/err")"
    [ "$(phase_commits "$target")" -eq 0 ] || fail "commit na pasta recusada"
    [ ! -e "$target/.phases" ] || fail "um run começou na pasta recusada"
  fi
  [ -z "$sibling" ] || [ "$(phase_commits "$W/$sibling")" -eq 0 ] || fail "a vizinha recebeu o commit"
  [ -z "$sibling" ] || [ ! -e "$W/$sibling/.phases" ] || fail "a vizinha recebeu o estado do run"
  rm -rf "$W"
done <<'ROWS'
proj .||ran
proj .|proj|ran
proj\n.||ran
proj\n.|proj|ran
proj\xff.||refused
proj\xff.|proj\xef\xbf\xbd|refused
ROWS

[ "$failures" -eq 0 ] && echo ok
exit "$failures"
