#!/usr/bin/env bash
# Installs the real engine programs (pinned, so their answers can be stored) into a
# folder of the build, once; later runs pass through at once.
set -u
dir=${1:?pasta de destino}
# Moving a pin: try the new version first without moving it,
#   npm install --prefix /tmp/new @anthropic-ai/claude-code@X
#   cp tests/core_sessions/fixtures/real/*.json /tmp/rec/
#   node tests/core_sessions/record/record.mjs --engines /tmp/new/node_modules/.bin --out /tmp/rec claude-...
#   NORVANE_REAL_FIXTURES=/tmp/rec node --test tests/core_sessions/real_engines.test.mjs
# (the cases of that engine named, as the folder holds that program alone). When it holds,
# change the version here (the stamp below then installs it again), re-record every case into
# tests/core_sessions/fixtures/real with record.mjs, and run the replay and transcript tests
# (tests/fakes and tests/window/fixtures quote the version too).
# claude stays at 2.1.349: recorded with 2.1.353, every case replays to the same events (but
# for the delays its retries drew), and in both the plan written to claude's plan file comes
# with the approval (claude-plan-file); but 2.1.353 refuses a plan given only in the tool's
# input, the form whose approval 2.1.349 asks with an empty input (claude-plan), which the core
# must still show while 2.1.349 is what users run. Nothing in 2.1.353 needs the core to change.
want="@anthropic-ai/claude-code@2.1.349 @openai/codex@0.177.3"
stamp="$dir/.norvane-installed"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] &&
   [ -x "$dir/node_modules/.bin/claude" ] && [ -x "$dir/node_modules/.bin/codex" ]; then
  exit 0
fi
mkdir -p "$dir"
# shellcheck disable=SC2086
if npm install --prefix "$dir" --no-audit --no-fund --loglevel=error $want; then
  printf '%s' "$want" >"$stamp"
else
  # Without them the transcripts that need them are skipped (and say so).
  echo "aviso: não foi possível instalar $want; testes com as engines reais serão pulados" >&2
fi
exit 0
