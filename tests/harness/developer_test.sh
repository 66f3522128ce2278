#!/usr/bin/env bash
# The developer script against fake engines in throw-away git repositories.
#   developer_test.sh [case...]   (all cases when none is named)
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
DEV="$ROOT/resources/harness/scripts/developer.sh"
failures=0
current=""

fail() { printf 'FALHOU [%s]: %s\n' "$current" "$*" >&2; failures=$((failures + 1)); }
expect_eq() { [ "$1" == "$2" ] || fail "$3: esperado «$2», veio «$1»"; }
expect_grep() { grep -qE -- "$1" "$2" || { fail "$3: «$1» não está em $2"; sed 's/^/    | /' "$2" >&2; }; }
meta() { awk -F'\t' -v k="$1" '$1 == "META" && $2 == k { v = $3 } END { print v }' .phases/state/run.tsv; }
phase_field() { awk -F'\t' -v n="$1" -v f="$2" '$1 == "PHASE" && $2 == n { print $f }' .phases/state/run.tsv; }

# A fresh repository with the fakes on PATH; the caller is inside it.
setup() {
  current=$1
  T=$(mktemp -d /tmp/nv-harness-XXXXXX)
  mkdir -p "$T/bin" "$T/fake" "$T/repo"
  for n in claude codex agent; do ln -s "$HERE/fakes/engine" "$T/bin/$n"; done
  export PATH="$T/bin:/usr/local/bin:/usr/bin:/bin"
  export FAKE_LOG="$T/fake/calls.log" FAKE_DIR="$T/fake" FAKE_SCENARIO=ok
  unset DEVELOPER_VERIFY NORVANE_CARD
  cd "$T/repo" || exit 1
  git init -q -b main .
  git config user.email dev@example.com
  git config user.name Dev
  echo base >README.md
  git add README.md && git commit -qm "base"
}
teardown() { cd /; rm -rf "$T"; }

two_phase_doc() { # path
  mkdir -p "$(dirname "$1")"
  cat >"$1" <<'DOC'
# Plano

Card: 6571abc
## Phase 1: Estrutura	inicial
- [ ] criar o arquivo
- [x] revisar

### Detalhes
Texto livre da fase.

## Phase 2: Segunda fase
* [ ] outra tarefa
## Notas
- [ ] não é tarefa de fase
DOC
}

# Two phases end to end with each engine: phase commits with marker and trailers,
# state files in the expected shape, engine arguments as each program takes them.
case_engines() {
  local row engine model effort args_re tokens
  while IFS='|' read -r engine model effort args_re tokens; do
    setup "engines-$engine"
    two_phase_doc .spec/features/login/PHASES.md
    git add -A && git commit -qm docs
    bash "$DEV" --engine "$engine" ${model:+--model "$model"} ${effort:+--effort "$effort"} \
      --max-cycles 2 --test-cmd "test -f phase-1.txt" .spec/features/login/PHASES.md >"$T/out" 2>&1
    expect_eq "$?" 0 "código de saída ($engine)"
    expect_eq "$(meta status)" finished "META status"
    expect_eq "$(meta pid)" "$(meta pid | grep -E '^[0-9]+$')" "META pid decimal"
    expect_eq "$(meta run)" "$(meta run | grep -E '^run-[0-9]{4}-[0-9]{6}$')" "META run no formato run-MMDD-HHMMSS"
    expect_eq "$(meta phase_total)" 2 "phase_total"
    expect_eq "$(meta tokens_in)+$(meta tokens_out)+$(meta tokens_cache_read)+$(meta tokens_cache_create)" "$tokens" "tokens"
    expect_eq "$(phase_field 1 3)/$(phase_field 1 4)/$(phase_field 1 5)" "done/1/pass pass pass pass" "fase 1"
    expect_eq "$(phase_field 1 8)" "Estrutura inicial" "título sem tabulação"
    expect_eq "$(phase_field 2 5)" "pass pass pass pass" "fase 2"
    expect_eq "$(awk -F'\t' '$1=="TASK"' .phases/state/run.tsv | wc -l | tr -d ' ')" 3 "tarefas"
    expect_eq "$(awk -F'\t' '$1=="TASK" && $4!="done"' .phases/state/run.tsv | wc -l | tr -d ' ')" 0 "tarefas concluídas"
    expect_eq "$(git log --format=%s -2 | tac | tr '\n' '|')" \
      "feat: (phase-1) Estrutura inicial|feat: (phase-2) Segunda fase|" "assuntos dos commits"
    expect_eq "$(git log -1 --format='%(trailers:key=Norvane-Phase,valueonly)' HEAD~1 | head -n1)" 1 "trailer de fase"
    expect_eq "$(git log -1 --format='%(trailers:key=Norvane-Spec,valueonly)' | head -n1)" login "trailer de spec"
    expect_eq "$(git log -1 --format='%(trailers:key=Norvane-Card,valueonly)' | head -n1)" 6571abc "trailer de card"
    expect_eq "$(git show --name-only --format= HEAD~1 | sort | tr '\n' ' ')" "phase-1.txt " "arquivos da fase 1"
    expect_eq "$(git status --porcelain | wc -l | tr -d ' ')" 0 "nada fora de commit (estado excluído)"
    expect_grep '^\[[0-9:]{8}\] \[1/2\] Phase 1: Estrutura' "$T/out" "linha de início de fase"
    expect_grep 'Commit criado: feat: \(phase-2\) Segunda fase' "$T/out" "linha de commit"
    expect_grep '\[fase 1\] Gate 2 — suite verde' "$T/out" "linha do gate 2"
    expect_grep '\[fase 1\] task 1 concluida' "$T/out" "progresso de tarefa"
    expect_grep "^$( [ "$engine" = cursor ] && echo agent || echo "$engine") $args_re" "$FAKE_LOG" "argumentos da engine"
    cmp -s "$T/out" .phases/state/run.log || fail "run.log difere da saída"
    teardown
  done <<'ROWS'
claude|opus|high|\[-p\] \[--output-format\] \[stream-json\] \[--verbose\] \[--dangerously-skip-permissions\] \[--model\] \[opus\] \[--effort\] \[high\]$|400+80+20+8
codex|gpt-5|max|\[exec\] \[--json\] \[--skip-git-repo-check\] \[--dangerously-bypass-approvals-and-sandbox\] \[-m\] \[gpt-5\] \[-c\] \[model_reasoning_effort="xhigh"\]$|400+80+20+0
cursor|||\[-p\] \[--force\] \[--trust\] \[--output-format\] \[stream-json\]$|400+80+20+8
ROWS
}

# A failing test command sends the failure back to the engine and retries within
# --max-cycles; when the cycles run out the phase fails and nothing is committed.
case_gate2_retry() {
  local cycles expect_rc expect_status expect_phase expect_attempt expect_gates commits
  while IFS='|' read -r cycles expect_rc expect_status expect_phase expect_attempt expect_gates commits; do
    setup "gate2-retry-$cycles"
    export FAKE_SCENARIO=fix-on-retry
    two_phase_doc PHASES.md
    bash "$DEV" --engine claude --max-cycles "$cycles" --test-cmd 'grep -qx ok status.txt' \
      --no-verify PHASES.md >"$T/out" 2>&1
    expect_eq "$?" "$expect_rc" "código de saída"
    expect_eq "$(meta status)" "$expect_status" "META status"
    expect_eq "$(phase_field 1 3)/$(phase_field 1 4)/$(phase_field 1 5)" \
      "$expect_phase/$expect_attempt/$expect_gates" "fase 1"
    expect_grep 'Gate 2 vermelho' "$T/out" "falha do gate 2"
    expect_eq "$(git log --format=%s | grep -c 'phase-')" "$commits" "commits de fase"
    teardown
  done <<'ROWS'
3|0|finished|done|2|pass pass pass skip|2
1|1|failed|failed|1|pass pass fail pending|0
ROWS
  # The retry prompt carries the failure.
  setup gate2-feedback
  export FAKE_SCENARIO=fix-on-retry
  two_phase_doc PHASES.md
  bash "$DEV" --engine claude --max-cycles 2 --test-cmd 'grep -qx ok status.txt' --no-verify \
    PHASES.md >"$T/out" 2>&1
  expect_grep 'Esta é a tentativa 2 de 2' "$FAKE_DIR/prompts.log" "prompt da segunda tentativa"
  expect_grep 'grep -qx ok status.txt" falhou' "$FAKE_DIR/prompts.log" "falha no prompt"
  teardown
}

# Review: a rejection is a retry with the reason; verification modes decide whether
# the review runs at all.
case_review() {
  local scenario verify flag expect_gates calls
  while IFS='|' read -r scenario verify flag expect_gates calls; do
    setup "review-$scenario-$verify-$flag"
    export FAKE_SCENARIO=$scenario
    [ -n "$verify" ] && export DEVELOPER_VERIFY=$verify
    printf '## Phase 1: Única\n- [ ] fazer\n' >PHASES.md
    bash "$DEV" --engine claude --max-cycles 3 $flag PHASES.md >"$T/out" 2>&1
    expect_eq "$(meta status)" finished "META status"
    expect_eq "$(phase_field 1 5)" "$expect_gates" "gates"
    expect_eq "$(wc -l <"$FAKE_LOG" | tr -d ' ')" "$calls" "sessões da engine"
    teardown
  done <<'ROWS'
reject-once|||pass pass skip pass|4
ok||--no-verify|pass pass skip skip|1
ok|auto||pass pass skip pass|2
ROWS
  # auto: a phase that changed nothing is not reviewed.
  setup review-auto-nothing
  export FAKE_SCENARIO=fail-session DEVELOPER_VERIFY=auto
  printf '## Phase 1: Única\n' >PHASES.md
  bash "$DEV" --engine claude --max-cycles 1 PHASES.md >"$T/out" 2>&1
  expect_eq "$?" 1 "sessão com erro falha a fase"
  expect_eq "$(phase_field 1 5)" "fail skip pending pending" "gates de sessão com erro"
  expect_grep 'fake: limite interno' "$T/out" "erro da engine no log"
  teardown
}

# SIGINT to the script's process group (what a cancel sends) stops the engine with it
# and ends the run with a status other than "finished".
case_sigint() {
  setup sigint
  export FAKE_SCENARIO=hang
  two_phase_doc PHASES.md
  # Job control gives the script its own process group with SIGINT left as it is, as
  # the core starts it.
  set -m
  bash "$DEV" --engine claude --max-cycles 2 PHASES.md >"$T/out" 2>&1 &
  local pid=$! i
  set +m
  for i in $(seq 1 1200); do [ -f "$T/fake/engine.started" ] && break; sleep 0.05; done
  [ -f "$T/fake/engine.started" ] || fail "a engine não começou"
  kill -INT -- "-$pid"
  wait "$pid"
  expect_eq "$?" 130 "código de saída"
  expect_eq "$(meta status)" failed "META status"
  expect_eq "$(phase_field 1 3)" pending "fase interrompida volta a pendente"
  local sp
  sp=$(cat "$T/fake/sleep.pid" 2>/dev/null)
  for i in $(seq 1 600); do kill -0 "$sp" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$sp" 2>/dev/null && { fail "processo da engine sobreviveu"; kill "$sp"; }
  expect_grep 'Execução interrompida \(SIGINT\)' "$T/out" "linha de interrupção"
  expect_eq "$(git log --format=%s | grep -c 'phase-')" 0 "sem commit"
  teardown
}

# Bad invocations and documents end with a clear message and a failed state.
case_refusals() {
  local args expect_rc expect_re
  while IFS='|' read -r args expect_rc expect_re; do
    setup "refusal-$args"
    printf '# sem fases\n' >EMPTY.md
    eval "bash \"\$DEV\" $args" >"$T/out" 2>&1
    expect_eq "$?" "$expect_rc" "código de saída"
    expect_grep "$expect_re" "$T/out" "mensagem"
    teardown
  done <<'ROWS'
--engine gemini --max-cycles 1 X.md|2|engine inválida
--engine claude --max-cycles 0 X.md|2|--max-cycles precisa
--engine claude --max-cycles 1|2|falta o documento
--engine claude --max-cycles 1 NADA.md|1|documento de fases não encontrado: NADA.md
--engine claude --max-cycles 1 EMPTY.md|1|nenhuma fase encontrada
ROWS
}

# Documents the script must refuse or read whole: a line that is not UTF-8 is named
# and nothing runs; a line of megabytes is read in one pass (a quadratic read would
# outlast the test's time limit); Windows line ends are not part of titles.
case_documents() {
  local name expect_rc expect_re expect_calls
  while IFS='|' read -r name expect_rc expect_re expect_calls; do
    setup "documents-$name"
    case "$name" in
      latin1-heading) printf '# Plano\n\n## Phase 1: Configura\xe7\xe3o\n- [ ] tarefa\n' >DOC.md ;;
      latin1-task) printf '## Phase 1: Configuração 日本 😀\n- [ ] ok\n- [ ] \xe7a\n## Phase 2: b\n' >DOC.md ;;
      overlong) printf '## Phase 1: a\n- [ ] \xc0\xaf\n' >DOC.md ;;
      surrogate) printf '## Phase 1: a\n\n\n\xed\xa0\x80\n' >DOC.md ;;
      one-line-4mib) head -c 4194304 /dev/zero | tr '\0' a >DOC.md ;;
      blank-run-title) { printf '## Phase 1: x'; head -c 50000 /dev/zero | tr '\0' ' '; printf 'y \t\n'; } >DOC.md ;;
      crlf) printf '## Phase 1: Única\r\n- [ ] fazer\r\n' >DOC.md ;;
    esac
    bash "$DEV" --engine claude --max-cycles 1 --no-verify DOC.md >"$T/out" 2>&1
    expect_eq "$?" "$expect_rc" "código de saída"
    expect_grep "$expect_re" "$T/out" "mensagem"
    expect_eq "$(cat "$FAKE_LOG" 2>/dev/null | wc -l | tr -d ' ')" "$expect_calls" "sessões da engine"
    if [ "$expect_rc" = 0 ]; then
      expect_eq "$(meta status)" finished "META status"
    else
      expect_eq "$(meta status)" failed "META status"
    fi
    [ "$name" = crlf ] && expect_eq "$(phase_field 1 8)|$(awk -F'\t' '$1=="TASK" { print $7 }' .phases/state/run.tsv)" \
      "Única|fazer" "títulos sem o fim de linha"
    [ "$name" = blank-run-title ] && expect_eq "$(phase_field 1 8 | wc -c | tr -d ' ')" 50003 "título sem os brancos do fim"
    teardown
  done <<'ROWS'
latin1-heading|1|não é UTF-8 válido: DOC.md, linha 3|0
latin1-task|1|não é UTF-8 válido: DOC.md, linha 3|0
overlong|1|não é UTF-8 válido: DOC.md, linha 2|0
surrogate|1|não é UTF-8 válido: DOC.md, linha 4|0
one-line-4mib|1|nenhuma fase encontrada|0
blank-run-title|0|Execução concluída|1
crlf|0|Execução concluída|1
ROWS
}

# The engines' keys given to the script never reach its output, run.log or state
# files, whichever way the engine or the tests print them; a key holding a shorter
# one is hidden whole.
case_secrets() {
  local scenario test_cmd f
  while IFS='|' read -r scenario test_cmd; do
    setup "secrets-$scenario"
    export FAKE_SCENARIO=$scenario ANTHROPIC_API_KEY=sk-ant-A1b2C3d4 OPENAI_API_KEY=sk-op-Z9 \
      CODEX_API_KEY=sk-op-Z9y8X7w6 CURSOR_API_KEY=key_cur5or
    printf '## Phase 1: Única\n- [ ] fazer\n' >PHASES.md
    bash "$DEV" --engine claude --max-cycles 1 --no-verify ${test_cmd:+--test-cmd "$test_cmd"} \
      PHASES.md >"$T/out" 2>&1
    expect_eq "$?" 1 "código de saída"
    expect_grep '\[redigido\]' "$T/out" "texto redigido"
    for f in "$T/out" .phases/state/run.log .phases/state/run.tsv .phases/state/live.tsv; do
      if grep -qE 'sk-ant|sk-op|key_cur|A1b2|Z9|cur5or' "$f"; then
        fail "chave em $f"
        sed 's/^/    | /' "$f" >&2
      fi
    done
    unset ANTHROPIC_API_KEY OPENAI_API_KEY CODEX_API_KEY CURSOR_API_KEY
    teardown
  done <<'ROWS'
leak|
ok|echo "$ANTHROPIC_API_KEY $CODEX_API_KEY $OPENAI_API_KEY"; echo "$CURSOR_API_KEY" >&2; false
ROWS
}

# Manifests as the core and the engines read them: one version everywhere, the Codex
# skills saying what the commands say.
case_manifests() {
  current=manifests
  local H="$ROOT/resources/harness" v f c
  v=$(jq -r .version "$H/.claude-plugin/plugin.json")
  [[ "$v" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "versão do harness: $v"
  for f in .cursor-plugin/plugin.json codex-plugin/.codex-plugin/plugin.json; do
    expect_eq "$(jq -r .version "$H/$f")" "$v" "versão em $f"
    expect_eq "$(jq -r .name "$H/$f")" vq-harness "nome em $f"
  done
  expect_eq "$(jq -r '.plugins[0].name' "$H/codex-plugin/.claude-plugin/marketplace.json")" vq-harness "plug-in do marketplace"
  [ -n "$(jq -r '.name // empty' "$H/codex-plugin/.claude-plugin/marketplace.json")" ] || fail "marketplace sem nome"
  for c in planning init ai-context; do
    [ -f "$H/commands/$c.md" ] || fail "comando $c ausente"
    expect_eq "$(awk 'f>=2{print} /^---$/{f++}' "$H/commands/$c.md" | sed 's/\$ARGUMENTS/o texto que acompanha a chamada deste skill/')" \
      "$(awk 'f>=2{print} /^---$/{f++}' "$H/codex-plugin/skills/$c/SKILL.md")" "skill $c igual ao comando"
    expect_eq "$(sed -n 's/^name: //p' "$H/codex-plugin/skills/$c/SKILL.md")" "$c" "nome do skill $c"
  done
}

cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(manifests engines gate2_retry review sigint refusals documents secrets)
for c in "${cases[@]}"; do "case_$c"; done
if [ $failures -gt 0 ]; then
  echo "$failures falha(s)" >&2
  exit 1
fi
echo "ok"
