#!/usr/bin/env bash
# Installs the real engine programs (pinned, so their answers can be stored) into a
# folder of the build, once; later runs pass through at once.
set -u
dir=${1:?pasta de destino}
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
