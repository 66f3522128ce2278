#!/usr/bin/env bash
# A phases document run from "run.start" to "run.finished" through norvane-core, with
# the real developer script and fake engines on PATH, and a cancel in the middle.
#   run_e2e_test.sh <build dir> [case[:row]...]
# Needs a norvane-core whose router hands the run requests to RunRequests.
set -uo pipefail
BUILD=$(cd "$1" && pwd)
shift
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
HARNESS="$ROOT/resources/harness"
failures=0
current=""

fail() { printf 'FALHOU [%s]: %s\n' "$current" "$*" >&2; failures=$((failures + 1)); }
expect_eq() { [ "$1" == "$2" ] || fail "$3: esperado «$2», veio «$1»"; }

setup() {
  current=$1
  T=$(mktemp -d /tmp/nv-e2e-XXXXXX)
  mkdir -p "$T/bin" "$T/fake" "$T/repo" "$T/tmp"
  for n in claude codex agent; do ln -s "$ROOT/tests/harness/fakes/engine" "$T/bin/$n"; done
  # The runs' temporary folders go to a folder of the test's own.
  export FAKE_LOG="$T/fake/calls.log" FAKE_DIR="$T/fake" FAKE_SCENARIO=${2:-ok} TMPDIR="$T/tmp"
  (cd "$T/repo" && git init -q -b main . && git config user.email dev@example.com &&
    git config user.name Dev && echo base >README.md &&
    printf '## Phase 1: Primeira\n- [ ] a\n## Phase 2: Segunda\n- [ ] b\n' >PHASES.md &&
    git add -A && git commit -qm base)
  EVENTS="$T/events.jsonl"
  : >"$EVENTS"
  start_core
}
start_core() {
  coproc CORE { exec "$BUILD/norvane-core" 2>>"$T/core.err"; }
  send '{"type":"core.init","harnessRoot":"'"$HARNESS"'","dataDir":"'"$T"'"}'
  wait_for '.type == "core.ready"' >/dev/null
}
teardown() {
  send '{"type":"core.cancelAll"}'
  exec {CORE[1]}>&-
  wait "$CORE_PID" 2>/dev/null
  rm -rf "$T"
}
send() { printf '%s\n' "$1" >&"${CORE[1]}"; }
# Reads events until one matches the jq filter (a guard ends a broken run).
wait_for() {
  local line
  while IFS= read -r -t 120 line <&"${CORE[0]}"; do
    printf '%s\n' "$line" >>"$EVENTS"
    if jq -e "$1" >/dev/null 2>&1 <<<"$line"; then
      printf '%s\n' "$line"
      return 0
    fi
  done
  fail "nenhum evento com $1"
  return 1
}
start_run() { # extra options (JSON members), engine environment (JSON object)
  send "$(jq -nc --arg p "$T/repo" --arg path "$T/bin:/usr/local/bin:/usr/bin:/bin" --argjson extra "{${1:-}}" \
    --argjson env "${2:-{\"NORVANE_TEST_SECRET\": \"segredo-123\"\}}" \
    '{type: "run.start", project: $p, options: ({engine: "claude", maxCycles: 2, verify: "always", doc: "PHASES.md"} + $extra), pathEnv: $path, engineEnv: $env}')"
}

case_full_run() {
  setup full-run
  start_run '"testCmd": "test -f phase-1.txt"'
  local fin
  fin=$(wait_for '.type == "run.finished"') || { teardown; return; }
  expect_eq "$(jq -r .status <<<"$fin")" finished "status final"
  expect_eq "$(jq -r .exitCode <<<"$fin")" 0 "código de saída"
  # The script's first lines may come before the poller's first look at its state files:
  # only those can come before "run.started".
  expect_eq "$(tail -n +2 "$EVENTS" | jq -r 'select(.type != "run.log") | .type' | head -n 1)" run.started \
    "run.started antes de tudo, salvo linhas do log"
  local started first_state
  started=$(jq -c 'select(.type == "run.started")' "$EVENTS")
  first_state=$(grep -n '"type":"run.state"' "$EVENTS" | head -n 1 | cut -d: -f1)
  [ "$(grep -n '"type":"run.started"' "$EVENTS" | cut -d: -f1)" -lt "${first_state:-0}" ] ||
    fail "run.started não precede o primeiro run.state"
  expect_eq "$(jq -r .run <<<"$started")" "$(jq -r .run <<<"$fin")" "id do run"
  expect_eq "$(jq -r .scriptSha256 <<<"$started")" "$(sha256sum "$HARNESS/scripts/developer.sh" | cut -c1-64)" "scriptSha256"
  expect_eq "$(jq -c .argv <<<"$started")" \
    '["--engine","claude","--max-cycles","2","--test-cmd","test -f phase-1.txt","PHASES.md"]' "argv"
  expect_eq "$(jq -r '.meta.tokens_in' <<<"$fin")" 400 "tokens"
  expect_eq "$(jq -r 'select(.type == "run.log") | .line' "$EVENTS" | grep -c $'\e')" 0 "linhas sem ANSI"
  jq -r 'select(.type == "run.log") | .line' "$EVENTS" | grep -q 'Commit criado: feat: (phase-2)' ||
    fail "linha de commit ausente"
  # The heading of a phase may be printed just before its state file names it, so
  # the phase is checked on the line that closes phase 2.
  expect_eq "$(jq -r 'select(.type == "run.log" and (.line | test("Commit criado: feat: \\(phase-2\\)"))) | .phase' "$EVENTS" | tail -n 1)" 2 "fase das linhas"
  expect_eq "$(git -C "$T/repo" log --format=%s | grep -c '(phase-')" 2 "commits"
  local snap
  send "$(jq -nc --arg p "$T/repo" --arg r "$(jq -r .run <<<"$fin")" '{type: "run.snapshot", project: $p, runId: $r}')"
  snap=$(wait_for '.type == "run.snapshot"')
  expect_eq "$(jq -r '.matched' <<<"$snap")/$(jq -r '.state.merged.phases | length' <<<"$snap")" true/2 "snapshot"
  teardown
}

# A process that exited but is not reaped yet (state Z) is gone: only a live one counts.
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

case_busy_and_cancel() {
  setup busy-cancel hang
  start_run
  wait_for '.type == "run.state"' >/dev/null
  start_run
  local blocked
  blocked=$(wait_for '.type == "run.blocked"')
  grep -q 'cancele-o ou aguarde o fim' <<<"$blocked" || fail "motivo do bloqueio: $blocked"
  send "$(jq -nc --arg p "$T/repo" '{type: "run.cancel", project: $p}')"
  local fin
  fin=$(wait_for '.type == "run.finished"')
  expect_eq "$(jq -r .status <<<"$fin")" cancelado "status final"
  expect_eq "$(jq -r .meta.status <<<"$fin")" failed "META do script interrompido"
  local sp
  sp=$(cat "$T/fake/sleep.pid" 2>/dev/null)
  [ -n "$sp" ] && alive "$sp" && { fail "a engine sobreviveu ao cancelamento"; kill "$sp"; }
  send "$(jq -nc --arg p "$T/repo" '{type: "run.cancel", project: $p}')"
  local err
  err=$(wait_for '.type == "error"')
  expect_eq "$(jq -r .message <<<"$err")" "nenhum run ativo em $T/repo" "cancel sem run"
  teardown
}

# Engine environment of any names: their values are secrets, whatever the names.
SECRET_ENV='{"CHAVE_QUALQUER": "segredo-qualquer-7711", "outra.chave-x": "segredo-outra-8822"}'
SECRET_RE='segredo-qualquer-7711|segredo-outra-8822'
no_secret_in() { # places...
  local hits
  hits=$(grep -rlaE -D skip -- "$SECRET_RE" "$@" 2>/dev/null)
  [ -z "$hits" ] || fail "segredo em: $hits"
}
script_pid() { awk -F'\t' '$1 == "META" && $2 == "pid" { print $3 }' "$T/repo/.phases/state/run.tsv" 2>/dev/null; }

# Values of an engine environment with names the harness does not know never reach
# the run's events, state files, log or temporary folder.
case_secrets_of_any_name() {
  export FAKE_LEAK_VARS="CHAVE_QUALQUER outra.chave-x"
  setup secrets-any-name leak
  start_run '"verify": "off", "maxCycles": 1, "testCmd": "printenv CHAVE_QUALQUER; printenv outra.chave-x >&2; false"' "$SECRET_ENV"
  wait_for '.type == "run.finished"' >/dev/null
  grep -qF 'as chaves são ||||[redigido]|[redigido]' "$T/repo/.phases/state/run.log" ||
    fail "as chaves da engine não chegaram, redigidas, ao run.log"
  no_secret_in "$EVENTS" "$T/repo/.phases" "$T/tmp"
  expect_eq "$(ls -A "$T/tmp")" "" "pasta temporária removida no fim"
  unset FAKE_LEAK_VARS
  teardown
}

# kill -9 of the core while the engine, the tests or the review hold the keys: the
# temporary folder never holds them in the clear; the script, told by the core's end,
# removes its folder; one killed with it has its folder removed at the next run.
# With a row's name ("engine", "engine-script"...), that row alone.
case_core_killed() {
  local only=${1:-} moment scenario test_cmd verify also i pid
  while IFS='|' read -r moment scenario test_cmd verify also; do
    [ -z "$only" ] || [ "$only" = "$moment${also:+-$also}" ] || continue
    export FAKE_LEAK_VARS="CHAVE_QUALQUER outra.chave-x"
    setup "core-killed-$moment-${also:-só}" "$scenario"
    start_run "\"verify\": \"$verify\", \"maxCycles\": 1${test_cmd:+, \"testCmd\": \"$test_cmd\"}" "$SECRET_ENV"
    for i in $(seq 1 1200); do [ -f "$T/fake/engine.started" ] && break; sleep 0.05; done
    [ -f "$T/fake/engine.started" ] || fail "o momento não chegou"
    for i in $(seq 1 200); do grep -q redigido "$T"/tmp/norvane-developer-*/*.{err,out} 2>/dev/null && break; sleep 0.05; done
    no_secret_in "$T/tmp" "$T/repo/.phases"
    pid=$(script_pid)
    kill -9 "$CORE_PID"
    [ "$also" = script ] && kill -9 -- "-$pid"
    wait "$CORE_PID" 2>/dev/null
    for i in $(seq 1 1200); do alive "$pid" || break; sleep 0.05; done
    alive "$pid" && fail "o script sobreviveu ao core"
    no_secret_in "$T/tmp" "$T/repo/.phases"
    [ "$also" = script ] || expect_eq "$(ls -A "$T/tmp")" "" "pasta temporária removida pelo script"
    # The next run, in a new core, starts and ends with no folder left.
    export FAKE_SCENARIO=ok
    unset FAKE_LEAK_VARS
    : >"$EVENTS"
    start_core
    start_run '"verify": "off", "maxCycles": 1'
    wait_for '.type == "run.finished"' >/dev/null
    expect_eq "$(ls -A "$T/tmp")" "" "pastas temporárias depois do run seguinte"
    teardown
  done <<'ROWS'
engine|leak-hang||off|
tests|ok|printenv CHAVE_QUALQUER; printenv outra.chave-x >&2; touch $FAKE_DIR/engine.started; sleep 300|off|
review|review-hang||always|
engine|leak-hang||off|script
review|review-hang||always|script
ROWS
}

# A phases document named like an option is still the document, and the run has an id.
case_dash_named_document() {
  setup dash-named-document
  cp "$T/repo/PHASES.md" "$T/repo/-fases.md"
  start_run '"verify": "off", "maxCycles": 1, "doc": "-fases.md"'
  local fin started
  fin=$(wait_for '.type == "run.finished"')
  started=$(jq -c 'select(.type == "run.started")' "$EVENTS")
  expect_eq "$(jq -r .status <<<"$fin")" finished "status final"
  [ -n "$(jq -r .run <<<"$fin")" ] || fail "run sem id"
  expect_eq "$(jq -c '.argv[-2:]' <<<"$started")" '["--","-fases.md"]' "documento depois de --"
  teardown
}

cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(full_run busy_and_cancel secrets_of_any_name core_killed dash_named_document)
# "case:row" runs one row of a case's table.
for c in "${cases[@]}"; do
  if [[ "$c" == *:* ]]; then "case_${c%%:*}" "${c#*:}"; else "case_$c"; fi
done
[ $failures -eq 0 ] || { echo "$failures falha(s)" >&2; exit 1; }
echo ok
