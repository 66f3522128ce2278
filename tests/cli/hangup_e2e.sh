#!/usr/bin/env bash
# A hang-up (SIGHUP to the process group of a foreground `norvane run`, as a closed
# terminal sends it) ends the command at whatever moment it comes: while the program
# starts, while it takes the run lock, while the core link starts, while the run goes on.
# Nothing of the run stays behind: the lock is free again and no core, developer script or
# engine of it is left. Each round sends it at another moment; the rounds are bounded.
set -uo pipefail
BUILD=$(cd "$1" && pwd)
ROUNDS=${2:-16}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d /tmp/nv-hangup-XXXXXX)
# Only this shell cleans up: a round's job hung up between its fork and its exec is still a
# copy of this shell, with this trap, and would take the project away from later rounds.
trap '[ "$BASHPID" = "$$" ] && rm -rf "$T"' EXIT
failures=0
fail() { printf 'FALHOU: %s\n' "$*" >&2; failures=$((failures + 1)); }

mkdir -p "$T/bin" "$T/data"
for n in claude codex agent; do ln -s "$ROOT/tests/harness/fakes/engine" "$T/bin/$n"; done
# The engine never ends by itself: only the hang-up can end the run.
export PATH="$T/bin:$PATH" NORVANE_DATA_DIR="$T/data" FAKE_LOG="$T/calls.log" FAKE_DIR="$T" FAKE_SCENARIO=hang
unset NO_COLOR DISPLAY WAYLAND_DISPLAY
p="$T/loja"
mkdir -p "$p"
(cd "$p" && git init -q -b main . && git config user.email dev@example.com && git config user.name Dev &&
  echo base >README.md && printf '## Phase 1: Primeira\n- [ ] a\n' >PHASES.md && git add -A && git commit -qm base)

# What of this test's runs still lives: the core, the developer script and the engines all
# carry the test's data folder in their environment.
left_behind() {
  local q
  for q in $(pgrep -f 'norvane-core|developer\.sh|/bin/claude|sleep (300|3600)'); do
    grep -qsF "NORVANE_DATA_DIR=$T/data" "/proc/$q/environ" 2>/dev/null || continue
    [ "$(awk '/^State:/ {print $2}' "/proc/$q/status" 2>/dev/null)" = Z ] && continue
    echo "$q $(tr '\0' ' ' <"/proc/$q/cmdline" 2>/dev/null | cut -c1-120)"
  done
}

# Each round in a job of its own, so that the job's process group is the program's.
set -m
for round in $(seq 1 "$ROUNDS"); do
  # From the first instant to well into the run, spread over the rounds.
  delay=$(awk -v r="$round" -v n="$ROUNDS" 'BEGIN { printf "%.3f", (r - 1) * 0.6 / n }')
  rm -f "$T/engine.started"
  "$BUILD/norvane" -C "$p" -q run --engine claude --phases PHASES.md --test-cmd true >/dev/null 2>"$T/err" &
  pid=$!
  if [ "$round" -eq "$ROUNDS" ]; then
    # The last round comes once the engine is at work, however long a loaded machine takes
    # to get there.
    for _ in $(seq 1 600); do [ -e "$T/engine.started" ] && break; sleep 0.1; done
  else
    sleep "$delay"
  fi
  kill -HUP -- "-$pid" 2>/dev/null
  for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "rodada $round (${delay}s): o norvane run continuou 20 s depois do SIGHUP ($(grep -E 'SigBlk|SigIgn' "/proc/$pid/status" | tr '\n' ' '))"
    kill -KILL -- "-$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  free=""
  for _ in $(seq 1 300); do
    if [ "$("$BUILD/norvane" -C "$p" status 2>/dev/null)" == "nenhum run ativo" ] && [ -z "$(left_behind)" ]; then
      free=1
      break
    fi
    sleep 0.1
  done
  [ -n "$free" ] || fail "rodada $round (${delay}s): depois de 30 s: $("$BUILD/norvane" -C "$p" status 2>&1 | head -n 1); restam: $(left_behind | tr '\n' ';')"
  [ "$failures" -eq 0 ] || break
done

# The later rounds came while the run was going on: its engine had been called.
[ "$failures" -ne 0 ] || grep -q '^claude ' "$T/calls.log" 2>/dev/null || fail "nenhuma rodada chegou ao engine"

[ "$failures" -eq 0 ] && echo ok
exit "$failures"
