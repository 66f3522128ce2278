#!/usr/bin/env bash
# `norvane run` from a shell, in the foreground and detached, through the real core and
# developer script with fake engines on PATH, in a temporary git project and data dir.
set -uo pipefail
BUILD=$(cd "$1" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d /tmp/nv-cli-e2e-XXXXXX)
trap 'rm -rf "$T"' EXIT
failures=0
fail() { printf 'FALHOU: %s\n' "$*" >&2; failures=$((failures + 1)); }

mkdir -p "$T/bin" "$T/data"
for n in claude codex agent; do ln -s "$ROOT/tests/harness/fakes/engine" "$T/bin/$n"; done
export PATH="$T/bin:$PATH" NORVANE_DATA_DIR="$T/data" FAKE_LOG="$T/calls.log" FAKE_DIR="$T" FAKE_SCENARIO=ok
unset NO_COLOR DISPLAY WAYLAND_DISPLAY

project() {
  local dir="$T/$1"
  mkdir -p "$dir"
  (cd "$dir" && git init -q -b main . && git config user.email dev@example.com && git config user.name Dev &&
    echo base >README.md && printf '## Phase 1: Primeira\n- [ ] a\n## Phase 2: Segunda\n- [ ] b\n' >PHASES.md &&
    git add -A && git commit -qm base)
  echo "$dir"
}
nv() { "$BUILD/norvane" "$@"; }

# A foreground run to success: status 0, the summary line, a log that `logs` prints.
p=$(project ok)
out=$(nv -C "$p" -q run --engine claude --phases PHASES.md --test-cmd true 2>"$T/err")
code=$?
[ "$code" -eq 0 ] || fail "run ok terminou com $code: $(cat "$T/err")"
summary=$(tail -n 1 <<<"$out")
[[ "$summary" == finished\ *\ —\ duração\ *\ —\ tokens\ *\ —\ custo\ US\$\ * ]] || fail "resumo: $summary"
run_id=$(cut -d' ' -f2 <<<"$summary")
[ "$(git -C "$p" log --format=%s | grep -c '(phase-')" -eq 2 ] || fail "commits das fases"
nv -C "$p" logs "$run_id" | grep -q 'Commit criado: feat: (phase-2)' || fail "logs do run"
# The id the script reports is one that `history show` takes.
nv -C "$p" history show "$run_id" >"$T/show.txt" 2>&1 || fail "history show $run_id: $(cat "$T/show.txt")"
grep -q "$run_id" "$T/show.txt" || fail "history show não mostra o run: $(cat "$T/show.txt")"
[ "$(nv -C "$p" status)" == "nenhum run ativo" ] || fail "status depois do fim"
# The data folder and what the run wrote in it are the user's alone.
log_file=$(find "$T/data/logs" -name "$run_id.log" | head -n 1)
[ "$(stat -c %a "$T/data")" = 700 ] || fail "modo da pasta de dados: $(stat -c %a "$T/data")"
[ -n "$log_file" ] && [ "$(stat -c %a "$log_file")" = 600 ] && [ "$(stat -c %a "$(dirname "$log_file")")" = 700 ] ||
  fail "modo do log do run: $(stat -c '%a %n' "$log_file" "$(dirname "$log_file")" 2>&1)"
[ "$(stat -c %a "$T/data/norvane.sqlite")" = 600 ] || fail "modo do banco: $(stat -c %a "$T/data/norvane.sqlite")"

# A failing test command: the run ends "failed" and the command with status 1.
p=$(project falha)
json=$(nv -C "$p" --json run --engine claude --phases PHASES.md --test-cmd false --max-cycles 1 2>/dev/null)
code=$?
[ "$code" -eq 1 ] || fail "run com falha terminou com $code"
last=$(tail -n 1 <<<"$json")
[ "$(jq -r .status <<<"$last")" == failed ] || fail "resumo JSON: $last"
[ "$(jq -r 'keys_unsorted | join(",")' <<<"$last")" == "runId,status,startedAt,endedAt,tokensTotal,costUsd" ] ||
  fail "membros do resumo: $last"

# Detached: the run id comes back at once; following the log ends with the run.
p=$(project solto)
id=$(nv -C "$p" run --detach --engine claude --phases PHASES.md --test-cmd true 2>"$T/err")
code=$?
[ "$code" -eq 0 ] && [ -n "$id" ] || fail "run --detach: $code $(cat "$T/err")"
nv -C "$p" logs -f "$id" >"$T/follow.txt" 2>&1 || fail "logs -f: $(cat "$T/follow.txt")"
grep -q 'Execução concluída' "$T/follow.txt" || fail "logs -f não seguiu até o fim"
for i in $(seq 1 100); do
  [ "$(nv -C "$p" status)" == "nenhum run ativo" ] && break
  sleep 0.1
done
[ "$(nv -C "$p" status)" == "nenhum run ativo" ] || fail "o supervisor não liberou o run"

# Only claude installed: a run without --engine takes it, says so on standard error, and
# a detached run hands the same choice to its supervisor.
mkdir -p "$T/only"
ln -s "$ROOT/tests/harness/fakes/engine" "$T/only/claude"
only_path="$T/only:$(tr ':' '\n' <<<"$PATH" | grep -vxF "$T/bin" | paste -sd:)"
notice="norvane: codex não está instalado; usando --engine claude"
p=$(project sozinho)
: >"$FAKE_LOG"
PATH="$only_path" nv -C "$p" -q run --phases PHASES.md --test-cmd true >/dev/null 2>"$T/err"
code=$?
[ "$code" -eq 0 ] || fail "run só com claude terminou com $code: $(cat "$T/err")"
grep -qxF "$notice" "$T/err" || fail "o aviso do motor substituto: $(cat "$T/err")"
grep -q '^claude ' "$FAKE_LOG" || fail "o run não chamou o claude: $(cat "$FAKE_LOG")"
p=$(project sozinho-solto)
id=$(PATH="$only_path" nv -C "$p" run --detach --phases PHASES.md --test-cmd true 2>"$T/err")
[ -n "$id" ] || fail "run --detach só com claude: $(cat "$T/err")"
grep -qxF "$notice" "$T/err" || fail "o aviso do motor substituto no run solto: $(cat "$T/err")"
PATH="$only_path" nv -C "$p" logs -f "$id" >"$T/follow.txt" 2>&1 || fail "logs -f só com claude: $(cat "$T/follow.txt")"
grep -q 'Execução concluída' "$T/follow.txt" || fail "o run solto só com claude não terminou: $(cat "$T/follow.txt")"

# A copied project whose git works in another folder: the run is refused, naming both
# folders, and nothing is staged or committed there.
p=$(project copiado)
casa="$T/casa"
mkdir -p "$casa/.ssh" && printf 'segredo\n' >"$casa/.ssh/id_ed25519"
git -C "$p" config core.worktree "$casa"
out=$(nv -C "$p" run --engine claude --phases PHASES.md --test-cmd true 2>&1)
code=$?
[ "$code" -eq 1 ] || fail "run com core.worktree terminou com $code: $out"
grep -qF "recusado: o git de $p trabalha em outra pasta, $casa" <<<"$out" || fail "a recusa do run: $out"
[ "$(git -C "$p" --work-tree="$p" log --format=%s | wc -l)" -eq 1 ] || fail "o run com core.worktree fez commit"
[ -z "$(git -C "$p" ls-files -- .ssh)" ] || fail "a chave da outra pasta foi preparada"

[ "$failures" -eq 0 ] && echo ok
exit "$failures"
