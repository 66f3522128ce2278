#!/usr/bin/env bash
# Ending a foreground `norvane run` as a user does, through the built program, its core and
# the developer script with a fake engine that stays at work: Ctrl+C once and twice, a
# second run refused while the first holds the project, and `cancel` against an owner that
# no longer answers, by request and then by force.
set -uo pipefail
BUILD=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d /tmp/nv-signals-e2e-XXXXXX)
failures=0
fail() { printf 'FALHOU: %s\n' "$*" >&2; failures=$((failures + 1)); }
owners=()
cleanup() {
  for p in "${owners[@]}"; do kill -CONT "$p" 2>/dev/null; kill -KILL "$p" 2>/dev/null; done
  [ -f "$T/sleep.pid" ] && kill "$(cat "$T/sleep.pid")" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

mkdir -p "$T/bin"
for n in claude codex agent; do ln -s "$ROOT/tests/harness/fakes/engine" "$T/bin/$n"; done
export PATH="$T/bin:$PATH" NORVANE_DATA_DIR="$T/dados" FAKE_LOG="$T/calls.log" FAKE_DIR="$T" FAKE_SCENARIO=hang
unset NO_COLOR DISPLAY WAYLAND_DISPLAY
nv() { "$BUILD/norvane" "$@"; }
wait_for() { # tries of 0.1 s, command...
  local n=$1 i
  shift
  for ((i = 0; i < n; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
alive() { [ -d "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
gone() { ! alive "$1"; }
project() { # folder
  mkdir -p "$1"
  (cd "$1" && git init -q -b main . && git config user.email dev@example.com && git config user.name Dev &&
    echo base >README.md && printf '## Phase 1: Primeira\n- [ ] a\n' >PHASES.md && git add -A && git commit -qm base)
}
engine_started() { test -f "$T/engine.started"; }
lock_has_group() { grep -qs '"pgid":[0-9]' "$NORVANE_DATA_DIR"/runs-active/*.lock; }
notice="cancelando o run… (Ctrl+C de novo encerra o grupo do developer.sh)"

# start_run NAME: a foreground run of the project NAME in the background; sets $pid.
start_run() {
  rm -f "$T/engine.started" "$T/sleep.pid"
  project "$T/$1"
  # The program itself, not the shell function, so that $! is its pid and the signals reach it.
  "$BUILD/norvane" -C "$T/$1" run --engine claude --phases PHASES.md --no-verify --max-cycles 1 --test-cmd true \
    >"$T/$1.out" 2>"$T/$1.err" &
  pid=$!
  owners+=("$pid")
  wait_for 600 engine_started || fail "[$1] a engine não começou: $(cat "$T/$1.err")"
  wait_for 300 lock_has_group || fail "[$1] o run não registrou o grupo do developer.sh"
}
# ended NAME: waits for the run's process and prints its exit status.
ended() {
  wait_for 600 gone "$pid" || fail "[$1] o run não terminou"
  wait "$pid" 2>/dev/null
}

# ---- one Ctrl+C: the notice once, one cancel, the run ends cancelled and says nothing wrong ----
start_run um
# The busy project refuses a second run while the first holds it.
nv -C "$T/um" run --engine claude --phases PHASES.md --no-verify >/dev/null 2>"$T/busy.err"
code=$?
[ "$code" -eq 1 ] || fail "o segundo run terminou com $code"
grep -qx "norvane: Já existe um run do developer ativo neste projeto (run-[0-9-]*); cancele-o ou aguarde o fim antes de executar as fases de novo." \
  "$T/busy.err" || fail "o segundo run não disse que o projeto está ocupado: $(cat "$T/busy.err")"
kill -INT "$pid"
ended um
code=$?
[ "$code" -eq 1 ] || fail "[um] Ctrl+C terminou com $code"
[ "$(grep -cxF "$notice" "$T/um.out")" -eq 1 ] || fail "[um] o aviso do Ctrl+C: $(cat "$T/um.out")"
tail -n 1 "$T/um.out" | grep -q '^cancelado run-' || fail "[um] o fim do run: $(tail -n 3 "$T/um.out")"
[ ! -s "$T/um.err" ] || fail "[um] linhas de erro depois de um Ctrl+C: $(cat "$T/um.err")"

# ---- two Ctrl+C: the developer script's group is killed, status 1, no stray error line ----
start_run dois
group_member=$(cat "$T/sleep.pid")
kill -INT "$pid"
wait_for 100 grep -qxF "$notice" "$T/dois.out" || fail "[dois] o primeiro Ctrl+C não foi visto"
kill -INT "$pid"
ended dois
code=$?
[ "$code" -eq 1 ] || fail "[dois] dois Ctrl+C terminaram com $code"
wait_for 100 gone "$group_member" || fail "[dois] o grupo do developer.sh ficou vivo"
[ ! -s "$T/dois.err" ] || fail "[dois] linhas de erro depois de dois Ctrl+C: $(cat "$T/dois.err")"
[ "$(nv -C "$T/dois" status)" = "nenhum run ativo" ] || fail "[dois] a trava ficou presa"

# ---- an owner that no longer answers: the request says so; --force ends the run and marks it failed ----
start_run tres
group_member=$(cat "$T/sleep.pid")
kill -STOP "$pid"
nv -C "$T/tres" cancel >"$T/cancel.out" 2>"$T/cancel.err"
code=$?
[ "$code" -eq 1 ] || fail "cancel de um dono parado terminou com $code"
grep -qx "norvane: o dono do run não respondeu; use --force para sinalizar o grupo do developer.sh diretamente (o run fica como failed)" \
  "$T/cancel.err" || fail "cancel de um dono parado: $(cat "$T/cancel.err")"
json=$(nv -C "$T/tres" --json cancel 2>/dev/null)
[ "$(jq -c '[.cancelled, .reason, .message]' <<<"$json")" = '[false,"owner_unresponsive","o dono do run não respondeu"]' ] ||
  fail "cancel --json de um dono parado: $json"
nv -C "$T/tres" cancel --force >"$T/force.out" 2>"$T/force.err"
code=$?
[ "$code" -eq 0 ] || fail "cancel --force terminou com $code: $(cat "$T/force.err")"
grep -q '^run-[0-9-]* — failed (--force)$' "$T/force.out" || fail "cancel --force: $(cat "$T/force.out")"
grep -qx "norvane: o dono do run (pid $pid) não liberou a trava; ela só será liberada quando ele terminar" "$T/force.err" ||
  fail "o aviso da trava presa: $(cat "$T/force.err")"
gone "$group_member" || fail "o grupo do developer.sh sobreviveu ao --force"
kill -CONT "$pid"
ended tres
[ "$(nv -C "$T/tres" status)" = "nenhum run ativo" ] || fail "[tres] o dono retomado não liberou a trava"

[ "$failures" -eq 0 ] && echo ok
exit "$failures"
