#!/usr/bin/env bash
# The history of command-line runs as the user meets it: a run started from a folder
# that is a registered worktree is cancelled and shown from that folder (it is recorded
# under its project), and a run whose history row cannot be written says so and fails
# instead of reporting success, while a store that is only busy is waited for.
set -uo pipefail
BUILD=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d /tmp/nv-history-e2e-XXXXXX)
failures=0
fail() { printf 'FALHOU: %s\n' "$*" >&2; failures=$((failures + 1)); }
cleanup() {
  [ -n "${holder:-}" ] && kill "$holder" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

mkdir -p "$T/bin"
for n in claude codex agent; do ln -s "$ROOT/tests/harness/fakes/engine" "$T/bin/$n"; done
export PATH="$T/bin:$PATH" FAKE_LOG="$T/calls.log" FAKE_DIR="$T"
unset NO_COLOR DISPLAY WAYLAND_DISPLAY
nv() { "$BUILD/norvane" "$@"; }
sql() { # database, statement: what it prints
  python3 -c 'import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
for row in c.execute(sys.argv[2]): print("|".join(str(v) for v in row))' "$@"
}
wait_for() { # tries, command...
  local n=$1 i
  shift
  for ((i = 0; i < n; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
project() { # folder
  mkdir -p "$1"
  (cd "$1" && git init -q -b main . && git config user.email dev@example.com && git config user.name Dev &&
    echo base >README.md && printf '## Phase 1: Primeira\n- [ ] a\n' >PHASES.md && git add -A && git commit -qm base)
}
engine_started() { test -f "$T/engine.started"; }
run_args=(run --engine claude --phases PHASES.md --no-verify --max-cycles 1)

# ---- a registered worktree: cancel, forced cancel and history from its folder ----
export NORVANE_DATA_DIR="$T/dados"
p="$T/projeto"
w="$T/projeto-wt"
project "$p"
git -C "$p" worktree add -q "$w" -b trabalho
nv -C "$p" history >/dev/null || fail "o histórico não abriu"
sql "$T/dados/norvane.sqlite" "INSERT INTO worktrees (id, project_path, path, branch, base_branch, base_commit, kind,
  status, created_at) VALUES ('w1', '$(realpath "$p")', '$(realpath "$w")', 'trabalho', 'main',
  '$(git -C "$p" rev-parse HEAD)', 'run', 'ativa', 1)"

for how in request force; do
  rm -f "$T/engine.started"
  id=$(FAKE_SCENARIO=hang nv -C "$w" "${run_args[@]}" --detach 2>"$T/err")
  [ -n "$id" ] || fail "[$how] run --detach: $(cat "$T/err")"
  wait_for 600 engine_started || fail "[$how] a engine não começou"
  if [ "$how" = request ]; then
    out=$(nv -C "$w" cancel 2>"$T/err")
    code=$?
    [ "$code" -eq 0 ] && [ "$out" = "$id — cancelado" ] || fail "[$how] cancel: $code $out $(cat "$T/err")"
  else
    out=$(nv -C "$w" cancel --force 2>"$T/err")
    code=$?
    [ "$code" -eq 0 ] && [[ "$out" == "$id — "*" (--force)" ]] || fail "[$how] cancel --force: $code $out $(cat "$T/err")"
  fi
  nv -C "$w" history show "$id" >"$T/show" 2>&1 || fail "[$how] history show na worktree: $(cat "$T/show")"
  nv -C "$p" history show "$id" >/dev/null 2>&1 || fail "[$how] history show no projeto"
  # The listing from the worktree's folder finds what `show` found there.
  nv -C "$w" history >"$T/list" 2>&1 || fail "[$how] history na worktree: $(cat "$T/list")"
  grep -q "^$id " "$T/list" || fail "[$how] history na worktree não lista $id: $(cat "$T/list")"
  nv -C "$w" --json history | grep -q "\"runId\":\"$id\"" || fail "[$how] history --json na worktree não lista $id"
  wait_for 300 test ! -e "$T/dados/runs-active/"*.lock 2>/dev/null
done

# ---- a store whose runs table is gone: the run says so and fails ----
export NORVANE_DATA_DIR="$T/quebrado" FAKE_SCENARIO=ok
q="$T/quebrado-projeto"
project "$q"
nv -C "$q" history >/dev/null || fail "o histórico não abriu"
sql "$T/quebrado/norvane.sqlite" "DROP TABLE run_phases"
sql "$T/quebrado/norvane.sqlite" "DROP TABLE runs"
nv -C "$q" -q "${run_args[@]}" --test-cmd true >"$T/out" 2>"$T/err"
code=$?
[ "$code" -ne 0 ] || fail "run sem tabela de runs terminou com 0"
grep -q "^norvane: não foi possível registrar o run run-.* no histórico: no such table: runs$" "$T/err" ||
  fail "run sem tabela de runs não disse: $(cat "$T/err")"

# ---- a store held busy by another process: the run waits its turn ----
export NORVANE_DATA_DIR="$T/ocupado"
o="$T/ocupado-projeto"
project "$o"
nv -C "$o" history >/dev/null || fail "o histórico não abriu"
python3 -c 'import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN IMMEDIATE")
open(sys.argv[2], "w").close()
time.sleep(8)
c.execute("COMMIT")' "$T/ocupado/norvane.sqlite" "$T/locked" &
holder=$!
wait_for 300 test -e "$T/locked" || fail "o banco não foi travado"
nv -C "$o" -q "${run_args[@]}" --test-cmd true >"$T/out" 2>"$T/err"
code=$?
wait "$holder"
holder=""
[ "$code" -eq 0 ] || fail "run com o banco ocupado terminou com $code: $(cat "$T/err")"
rows=$(sql "$T/ocupado/norvane.sqlite" "SELECT status FROM runs")
[ "$rows" = finished ] || fail "linha do run com o banco ocupado: '$rows'"
# Looking at the status later never turns a finished run into a failed one.
nv -C "$o" status >/dev/null 2>&1
rows=$(sql "$T/ocupado/norvane.sqlite" "SELECT status FROM runs")
[ "$rows" = finished ] || fail "status mudou o run terminado: '$rows'"

[ "$failures" -eq 0 ] && echo ok
exit "$failures"
