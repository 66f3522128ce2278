#!/usr/bin/env bash
# Stands in for an engine program in the window tests, under the name it is called by
# (claude, codex or agent): answers what the application asks an installed engine that is
# logged in (its version, its login, its model list, from the real programs' own answers)
# and hands every other call to the program named by WINDOW_FAKE_<NAME>
# (WINDOW_FAKE_CLAUDE, WINDOW_FAKE_CODEX, WINDOW_FAKE_AGENT).
name=$(basename "$0")
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
case "$name:$*" in
  "claude:--version") echo "2.1.400 (Claude Code)"; exit 0 ;;
  "claude:auth status --json") printf '{\n  "loggedIn": true,\n  "authMethod": "claude.ai"\n}\n'; exit 0 ;;
  # The model list: claude answers the initialize request (recorded from the real program,
  # which answers it without a login) and ends when its input closes.
  "claude:-p --input-format stream-json --output-format stream-json --verbose --tools ")
    read -r _
    cat "$here/fixtures/claude-initialize.jsonl"
    cat >/dev/null
    exit 0
    ;;
  "codex:--version") echo "codex-cli 0.60.0"; exit 0 ;;
  "codex:login status") echo "Logged in using ChatGPT"; exit 0 ;;
  "codex:debug models") cat "$here/../core_sessions/fixtures/codex-debug-models.json"; exit 0 ;;
  "agent:--version") echo "2026.01.01-fake"; exit 0 ;;
  "agent:status") echo "Logged in as fake@example.com"; exit 0 ;;
  "agent:models") printf 'Available models\n\nauto - Auto (current)\ngpt-5 - GPT-5\nsonnet-4.5 - Claude 4.5 Sonnet\n'; exit 0 ;;
esac
var="WINDOW_FAKE_$(tr '[:lower:]' '[:upper:]' <<<"$name")"
target=${!var:-}
if [ -z "$target" ]; then
  echo "engine_stub: nenhum programa para $name ($*)" >&2
  exit 2
fi
exec "$target" "$@"
