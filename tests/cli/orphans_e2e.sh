#!/usr/bin/env bash
# Nothing a run starts outlives it: each way a command-line run ends (its end, a
# cancel, kill -9 of the core, of `norvane run` or of the detached supervisor), counted
# from /proc over the case's process groups and the core's session (the starter, the
# core, the developer script's group with the engine, jq, the tests and what they left
# in the background). A zombie has ended and counts as gone.
#   orphans_e2e.sh BUILD [case...]
set -uo pipefail
BUILD=$(cd "$1" && pwd)
shift
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d /tmp/nv-orphans-XXXXXX)
failures=0
case_name=""
fail() { printf 'FALHOU [%s]: %s\n' "$case_name" "$*" >&2; failures=$((failures + 1)); }

mkdir -p "$T/bin" "$T/data"
for n in claude codex agent; do ln -s "$ROOT/tests/harness/fakes/engine" "$T/bin/$n"; done
export PATH="$T/bin:$PATH" NORVANE_DATA_DIR="$T/data"
unset NO_COLOR DISPLAY WAYLAND_DISPLAY

# Every live process of the given groups or sessions ("g:PGID" or "s:SID"),
# "pid:state:command" each; zombies left out.
members() {
  local keys=" $* "
  ps -e -o pid=,pgid=,sid=,stat=,args= | awk -v k="$keys" '
    (index(k, " g:" $2 " ") > 0 || index(k, " s:" $3 " ") > 0) && $4 !~ /^Z/ {
      pid = $1; st = $4; $1 = $2 = $3 = $4 = ""; print pid ":" st ":" substr($0, 5) }'
}
wait_until() { # tries, command...
  local n=$1 i
  shift
  for ((i = 0; i < n; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
groups_empty() { [ -z "$(members "$@")" ]; }
lock_field() { jq -r ".$1 // empty" "$T/data/runs-active/"*.lock 2>/dev/null | head -n 1; }
lock_pgid() { lock_field pgid; }
have_pgid() { [ -n "$(lock_pgid)" ]; }
core_pid_of() { pgrep -P "$1" -x norvane-core | head -n 1; }

project() { # folder
  mkdir -p "$1"
  (cd "$1" && git init -q -b main . && git config user.email dev@example.com && git config user.name Dev &&
    echo base >README.md && printf '## Phase 1: Primeira\n- [ ] a\n' >PHASES.md && git add -A && git commit -qm base)
}

engine_started() { test -f "$T/engine.started"; }
# Field N of a process's stat after its command's name (1: state, 20: start time), or
# nothing when the process is gone. A pid with its start time names one process.
proc_field() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f"$2"; }

# case | scenario of the fake engine | test command
run_case() {
  local how=$1 scenario=$2 test_cmd=$3 p nv_pid pgid core sup="" keys
  case_name="run-$how"
  p="$T/p-$how"
  project "$p"
  rm -f "$T"/*.pid "$T/engine.started" "$T/straggler.pids"
  rm -rf "$T/data/runs-active"
  export FAKE_DIR="$T" FAKE_SCENARIO=$scenario
  local args=(-C "$p" -q run --engine claude --phases PHASES.md --no-verify --max-cycles 1
    ${test_cmd:+--test-cmd "$test_cmd"})
  if [[ "$how" == detach-* ]]; then
    "$BUILD/norvane" "${args[@]}" --detach >"$T/out-$how" 2>&1 || fail "run --detach: $(cat "$T/out-$how")"
    wait_until 600 have_pgid || fail "o supervisor não registrou o grupo do developer.sh"
    sup=$(lock_field pid)
    nv_pid=$sup
  else
    # Its own group, as a shell's job control gives it.
    set -m
    "$BUILD/norvane" "${args[@]}" >"$T/out-$how" 2>&1 &
    nv_pid=$!
    set +m
    wait_until 600 have_pgid || fail "o run não registrou o grupo do developer.sh: $(cat "$T/out-$how")"
  fi
  pgid=$(lock_pgid)
  core=$(core_pid_of "$nv_pid")
  [ -n "$core" ] || fail "norvane-core não encontrado"
  # The starter's group, the developer script's group and the core's session.
  keys="g:$nv_pid ${pgid:+g:$pgid} ${core:+s:$core}"
  [ "$how" = end ] || [ "$how" = cancel ] || wait_until 600 engine_started || fail "a engine não começou"
  # The hung engine's own child, noted while it lives.
  local sleeper=""
  if [ "$how" != end ]; then
    wait_until 600 test -s "$T/sleep.pid" || fail "a engine não deixou o filho"
    sleeper="$(cat "$T/sleep.pid"):$(proc_field "$(cat "$T/sleep.pid")" 20)"
  fi
  case "$how" in
    end) wait "$nv_pid" ;;
    cancel)
      wait_until 600 engine_started || fail "a engine não começou"
      "$BUILD/norvane" -C "$p" cancel >/dev/null 2>&1
      wait "$nv_pid"
      ;;
    kill-core | detach-kill-core)
      [ -n "$core" ] && kill -9 "$core"
      [ -n "$sup" ] || wait "$nv_pid"
      ;;
    kill-run | detach-kill-supervisor)
      kill -9 "$nv_pid"
      [ -n "$sup" ] || wait "$nv_pid"
      ;;
  esac
  # shellcheck disable=SC2086
  if ! wait_until 300 groups_empty $keys; then
    fail "processos sobreviventes: $(members $keys | tr '\n' ';')"
    members $keys | cut -d: -f1 | xargs -r kill -9 2>/dev/null
  fi
  local s pid
  for s in $(cat "$T/straggler.pids" 2>/dev/null) $sleeper; do
    pid=${s%%:*}
    if [ "$(proc_field "$pid" 1)" != Z ] && [ "$(proc_field "$pid" 20)" = "${s#*:}" ]; then
      fail "filho deixado pela engine vivo: $pid"
      kill -9 "$pid" 2>/dev/null
    fi
  done
  # The run is over for everyone: the lock went with its owner, once nothing of it works.
  wait_until 300 test ! -e "$T/data/runs-active/"*.lock 2>/dev/null
  [ "$("$BUILD/norvane" -C "$p" status 2>&1)" = "nenhum run ativo" ] || fail "status: $("$BUILD/norvane" -C "$p" status 2>&1)"
}

cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(end cancel kill-core kill-run detach-kill-core detach-kill-supervisor)
for c in "${cases[@]}"; do
  case "$c" in
    end) run_case end straggler 'sleep 300 </dev/null >/dev/null 2>&1 & true' ;;
    *) run_case "$c" hang "" ;;
  esac
done
rm -rf "$T"
[ "$failures" -eq 0 ] && echo ok
exit "$failures"
