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
  export FAKE_LOG="$T/fake/calls.log" FAKE_DIR="$T/fake" FAKE_SCENARIO=ok TMPDIR="$T/tmp"
  mkdir -p "$TMPDIR"
  unset DEVELOPER_VERIFY NORVANE_CARD DEVELOPER_SECRET_VARS FAKE_LEAK_VARS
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
codex|gpt-5|max|\[exec\] \[--json\] \[--skip-git-repo-check\] \[--dangerously-bypass-approvals-and-sandbox\] \[-m\] \[gpt-5\] \[-c\] \[model_reasoning_effort="xhigh"\] \[-\]$|400+80+20+0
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

# A child the engine leaves running with its output (a development server started
# with "&") does not hold the run: once the engine has exited, what it left is ended
# and the run goes on to its end.
case_held_output() {
  setup held-output
  export FAKE_SCENARIO=held
  two_phase_doc PHASES.md
  # Its own process group, as the core starts it.
  set -m
  bash "$DEV" --engine claude --max-cycles 1 --no-verify PHASES.md >"$T/out" 2>&1 &
  local pid=$! i p
  set +m
  for ((i = 0; i < 3000; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "o run ficou preso ao filho da engine"
    kill -TERM "$pid"
  fi
  wait "$pid"
  expect_eq "$?" 0 "código de saída"
  expect_eq "$(meta status)" finished "META status"
  expect_eq "$(git log --format=%s | grep -c 'phase-')" 2 "um commit por fase"
  expect_eq "$(wc -l <"$T/fake/held.pids")" 2 "um filho por fase"
  # A killed process still has to be scheduled to die, which a busy machine can put off
  # for a moment after the run has ended.
  living() { [ -d "/proc/$1" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
  for p in $(cat "$T/fake/held.pids"); do
    for ((i = 0; i < 100; i++)); do living "$p" || break; sleep 0.1; done
    if living "$p"; then
      fail "filho da engine vivo: $p"
      kill -9 "$p"
    fi
  done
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
# and nothing runs; a line of megabytes and a phase of a hundred thousand tasks are
# read in linear time (a quadratic read would outlast the test's time limit); a phase
# longer than one command-line argument may be reaches the engine whole; a byte-order
# mark and Windows line ends are not part of the text; control characters of titles
# are shown, not sent to a terminal; a document named like an option is a document.
case_documents() {
  local name engine doc expect_rc expect_re expect_calls
  while IFS='|' read -r name engine doc expect_rc expect_re expect_calls; do
    setup "documents-$name"
    case "$name" in
      latin1-heading) printf '# Plano\n\n## Phase 1: Configura\xe7\xe3o\n- [ ] tarefa\n' >"$doc" ;;
      latin1-task) printf '## Phase 1: Configuração 日本 😀\n- [ ] ok\n- [ ] \xe7a\n## Phase 2: b\n' >"$doc" ;;
      overlong) printf '## Phase 1: a\n- [ ] \xc0\xaf\n' >"$doc" ;;
      surrogate) printf '## Phase 1: a\n\n\n\xed\xa0\x80\n' >"$doc" ;;
      one-line-4mib) head -c 4194304 /dev/zero | tr '\0' a >"$doc" ;;
      blank-run-title) { printf '## Phase 1: x'; head -c 50000 /dev/zero | tr '\0' ' '; printf 'y \t\n'; } >"$doc" ;;
      crlf) printf '## Phase 1: Única\r\n- [ ] fazer\r\n' >"$doc" ;;
      bom-two) printf '\xef\xbb\xbf## Phase 1: Primeira\n- [ ] a\n## Phase 2: Segunda\n- [ ] b\n' >"$doc" ;;
      bom-one) printf '\xef\xbb\xbf## Phase 1: Única\n- [ ] a\n' >"$doc" ;;
      long-phase-*)
        { printf '## Phase 1: Longa\n- [ ] a\n'; head -c 143360 /dev/zero | tr '\0' p | fold -w 100
          printf '\nfim-da-fase-longa\n'; } >"$doc" ;;
      tasks-100k) { printf '## Phase 1: Muitas\n'; seq -f '- [ ] tarefa número %g do plano de teste' 1 100000; } >"$doc" ;;
      control-title)
        printf '## Phase 1: Vermelho \033[31mforte\033[0m\a e\302\2332J fim\n- [ ] limpar \033]0;t\007 a tela\n' >"$doc" ;;
      dash-name) printf '## Phase 1: Única\n- [ ] a\n' >"$doc" ;;
    esac
    bash "$DEV" --engine "$engine" --max-cycles 1 --no-verify -- "$doc" >"$T/out" 2>&1
    expect_eq "$?" "$expect_rc" "código de saída"
    expect_grep "$expect_re" "$T/out" "mensagem"
    expect_eq "$(cat "$FAKE_LOG" 2>/dev/null | wc -l | tr -d ' ')" "$expect_calls" "sessões da engine"
    if [ "$expect_rc" = 0 ]; then
      expect_eq "$(meta status)" finished "META status"
    else
      expect_eq "$(meta status)" failed "META status"
    fi
    case "$name" in
      crlf) expect_eq "$(phase_field 1 8)|$(awk -F'\t' '$1=="TASK" { print $7 }' .phases/state/run.tsv)" \
        "Única|fazer" "títulos sem o fim de linha" ;;
      blank-run-title) expect_eq "$(phase_field 1 8 | wc -c | tr -d ' ')" 50003 "título sem os brancos do fim" ;;
      bom-two) expect_eq "$(git log --format=%s | grep '(phase-' | tac | tr '\n' '|')" \
        "feat: (phase-1) Primeira|feat: (phase-2) Segunda|" "as duas fases, a primeira inclusive" ;;
      long-phase-*) expect_grep '^fim-da-fase-longa$' "$FAKE_DIR/prompts.log" "a fase inteira no prompt"
        [ -e .phases/state/prompt.md ] && fail "prompt.md deixado no estado" ;;
      tasks-100k) expect_eq "$(awk -F'\t' '$1=="TASK" && $4=="done"' .phases/state/run.tsv | wc -l | tr -d ' ')" 100000 \
        "tarefas concluídas" ;;
      control-title)
        expect_eq "$(phase_field 1 8)|$(awk -F'\t' '$1=="TASK" { print $7 }' .phases/state/run.tsv)" \
          "Vermelho ␛[31mforte␛[0m␇ e␛[2J fim|limpar ␛]0;t␇ a tela" "controles visíveis nos títulos"
        for f in "$T/out" .phases/state/run.tsv .phases/state/run.log; do
          LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f\x7f]\|\xc2[\x80-\x9f]' "$f" && fail "caractere de controle em $f"
        done
        expect_eq "$(git log -1 --format=%s)" "feat: (phase-1) Vermelho ␛[31mforte␛[0m␇ e␛[2J fim" "assunto do commit" ;;
      dash-name) expect_eq "$(meta input)" "$doc" "documento com nome de opção" ;;
    esac
    teardown
  done <<'ROWS'
latin1-heading|claude|DOC.md|1|não é UTF-8 válido: DOC.md, linha 3|0
latin1-task|claude|DOC.md|1|não é UTF-8 válido: DOC.md, linha 3|0
overlong|claude|DOC.md|1|não é UTF-8 válido: DOC.md, linha 2|0
surrogate|claude|DOC.md|1|não é UTF-8 válido: DOC.md, linha 4|0
one-line-4mib|claude|DOC.md|1|nenhuma fase encontrada|0
blank-run-title|claude|DOC.md|0|Execução concluída|1
crlf|claude|DOC.md|0|Execução concluída|1
bom-two|claude|DOC.md|0|Execução concluída|2
bom-one|codex|DOC.md|0|Execução concluída|1
long-phase-claude|claude|DOC.md|0|Execução concluída|1
long-phase-codex|codex|DOC.md|0|Execução concluída|1
long-phase-cursor|cursor|DOC.md|0|Execução concluída|1
tasks-100k|claude|DOC.md|0|Execução concluída|1
control-title|claude|DOC.md|0|Execução concluída|1
dash-name|claude|-plano.md|0|Execução concluída|1
ROWS
}

# A cloned repository whose .phases tree or phases document leads out of the project
# through symbolic links it commits: the run refuses, naming the link, and writes
# nothing outside; a link that stays inside is followed. The last row swaps the state
# folder for a link while the run goes on (the project's tests do it).
case_hostile_links() {
  local name expect_rc expect_re before
  while IFS='|' read -r name expect_rc expect_re; do
    setup "links-$name"
    local OUT="$T/fora"
    mkdir -p "$OUT/spec/features/x" .spec/features/x docs
    printf 'original\n' >"$OUT/victim"
    printf '## Phase 1: De fora\n- [ ] a\n' >"$OUT/spec/features/x/PHASES.md"
    printf '## Phase 1: Única\n- [ ] a\n' >PHASES.md
    cp PHASES.md docs/plano.md
    local doc=PHASES.md test_cmd=""
    case "$name" in
      phases-dir) ln -s "$OUT" .phases ;;
      state-dir) mkdir .phases && ln -s "$OUT" .phases/state ;;
      state-dir-dangling) mkdir .phases && ln -s "$OUT/nao-existe" .phases/state ;;
      run-log) mkdir -p .phases/state && ln -s "$OUT/victim" .phases/state/run.log ;;
      run-tsv) mkdir -p .phases/state && ln -s "$OUT/victim" .phases/state/run.tsv ;;
      live-tsv) mkdir -p .phases/state && ln -s "../../../fora/victim" .phases/state/live.tsv ;;
      doc-folder) rm -rf .spec && ln -s "$OUT/spec" .spec; doc=.spec/features/x/PHASES.md ;;
      doc-file) ln -sf "$OUT/spec/features/x/PHASES.md" .spec/features/x/PHASES.md; doc=.spec/features/x/PHASES.md ;;
      doc-inside) ln -sf docs/plano.md PHASES.md ;;
      swapped-mid-run) test_cmd="rm -rf .phases/state && ln -s '$OUT' .phases/state" ;;
    esac
    git add -A && git commit -qm "repositório clonado"
    before=$( (cd "$OUT" && find . -printf '%p %y %s\n' | sort && cat victim) )
    bash "$DEV" --engine claude --max-cycles 1 --no-verify ${test_cmd:+--test-cmd "$test_cmd"} "$doc" >"$T/out" 2>&1
    expect_eq "$?" "$expect_rc" "código de saída"
    expect_grep "$expect_re" "$T/out" "mensagem"
    expect_eq "$( (cd "$OUT" && find . -printf '%p %y %s\n' | sort && cat victim) )" "$before" "nada gravado fora do projeto"
    teardown
  done <<'ROWS'
phases-dir|1|recusado: .*/repo/\.phases é um link simbólico; o run não grava através de links
state-dir|1|recusado: .*/repo/\.phases/state é um link simbólico
state-dir-dangling|1|recusado: .*/repo/\.phases/state é um link simbólico
run-log|1|recusado: .*/repo/\.phases/state/run\.log é um link simbólico
run-tsv|1|recusado: .*/repo/\.phases/state/run\.tsv é um link simbólico
live-tsv|1|recusado: .*/repo/\.phases/state/live\.tsv é um link simbólico
doc-folder|1|recusado: o documento de fases \.spec/features/x/PHASES\.md leva para fora do projeto
doc-file|1|recusado: o documento de fases \.spec/features/x/PHASES\.md leva para fora do projeto
doc-inside|0|Execução concluída
swapped-mid-run|1|recusado: .*/repo/\.phases/state é um link simbólico
ROWS
}

# Ids of runs that start within one second differ: a taken id gets a suffix, in the
# main tree and in its worktrees alike (the history keeps both under the project).
case_run_ids() {
  setup run-ids
  local reg now ids=() id i
  reg="$(git rev-parse --path-format=absolute --git-common-dir)/norvane-run-ids"
  # Every id of the next ten minutes without a suffix is taken already.
  now=$(date +%s)
  printf 'run-%(%m%d-%H%M%S)T\n' $(seq $((now - 5)) $((now + 600))) >"$reg"
  git worktree add -q ../wt -b lado 2>/dev/null
  for i in 1 2 3; do
    if [ $i = 3 ]; then cd ../wt || return; fi
    bash "$DEV" --engine claude --max-cycles 1 NADA.md >"$T/out" 2>&1
    id=$(meta run)
    [[ "$id" =~ ^run-[0-9]{4}-[0-9]{6}-[0-9]+$ ]] || fail "id $i sem sufixo: «$id»"
    ids+=("$id")
  done
  expect_eq "$(printf '%s\n' "${ids[@]}" | sort -u | wc -l | tr -d ' ')" 3 "ids distintos: ${ids[*]}"
  for id in "${ids[@]}"; do expect_eq "$(grep -cxF -- "$id" "$reg")" 1 "$id registrado uma vez"; done
  teardown
}

# The keys given to the script never reach its output, run.log, state files or
# temporary folder, whichever way the engine or the tests print them: the engines' key
# variables and any variable the caller names as a secret, shell name or not; a key
# holding a shorter one is hidden whole. The pieces are long enough that a random
# temporary folder name (six letters and digits) cannot hold one by chance, and the
# tail of the longer codex key shows if only the shorter one inside it was hidden.
SECRET_RE='sk-ant|sk-op|key_cur|A1b2|C3d4|Z9y8|y8X7w6|cur5or|seg-[^|]*-Q7x'
no_secret_in() { # places...
  local hits
  hits=$(grep -rlaE -D skip -- "$SECRET_RE" "$@" 2>/dev/null)
  [ -z "$hits" ] || { fail "chave em: $hits"; grep -raE -D skip -- "$SECRET_RE" "$@" | sed 's/^/    | /' >&2; }
  find "$@" -regextype egrep -regex ".*($SECRET_RE).*" 2>/dev/null | grep -q . && fail "chave num nome de arquivo"
}
case_secrets() {
  local scenario test_cmd names n
  while IFS='|' read -r scenario test_cmd names; do
    setup "secrets-$scenario-${names:-conhecidas}"
    export FAKE_SCENARIO=$scenario ANTHROPIC_API_KEY=sk-ant-A1b2C3d4 OPENAI_API_KEY=sk-op-Z9 \
      CODEX_API_KEY=sk-op-Z9y8X7w6 CURSOR_API_KEY=key_cur5or
    local -a extra=()
    if [ -n "$names" ]; then
      export DEVELOPER_SECRET_VARS=${names// /$'\n'} FAKE_LEAK_VARS=$names
      for n in $names; do extra+=("$n=seg-$n-Q7x"); done
    fi
    printf '## Phase 1: Única\n- [ ] fazer\n' >PHASES.md
    env "${extra[@]}" bash "$DEV" --engine claude --max-cycles 1 --no-verify ${test_cmd:+--test-cmd "$test_cmd"} \
      PHASES.md >"$T/out" 2>&1
    expect_eq "$?" 1 "código de saída"
    expect_grep '\[redigido\]' "$T/out" "texto redigido"
    no_secret_in "$T/out" .phases "$TMPDIR"
    expect_eq "$(ls -A "$TMPDIR")" "" "pasta temporária removida no fim"
    unset ANTHROPIC_API_KEY OPENAI_API_KEY CODEX_API_KEY CURSOR_API_KEY
    teardown
  done <<'ROWS'
leak||
ok|echo "$ANTHROPIC_API_KEY $CODEX_API_KEY $OPENAI_API_KEY"; echo "$CURSOR_API_KEY" >&2; false|
leak||MEU_TOKEN chave.do-app
ok|printenv MEU_TOKEN; printenv chave.do-app >&2; false|MEU_TOKEN chave.do-app
ROWS
}

# A secret given to the script may also be ordinary text (a digit, a word of the
# document's headings): it is hidden in the titles the state shows, but the document
# is read and sent to the engine as it is, and the run's own ids, numbers and states
# are kept whole.
case_ordinary_secrets() {
  local value phases titles tasks
  while IFS=';' read -r value phases titles tasks; do
    setup "ordinary-secrets-$value"
    printf '## Phase 1: Primeira\n- [ ] tarefa 1\n## Phase 12: Segunda Phase\n- [ ] b\n' >PHASES.md
    DEVELOPER_SECRET_VARS=CURTO CURTO=$value bash "$DEV" --engine claude --max-cycles 1 --no-verify PHASES.md >"$T/out" 2>&1
    expect_eq "$?" 0 "código de saída"
    expect_eq "$(meta status)" finished "META status"
    expect_eq "$(meta run)" "$(meta run | grep -E '^run-[0-9]{4}-[0-9]{6}$')" "META run inteiro"
    expect_eq "$(meta started)|$(meta phase_total)|$(meta cycle_max)" \
      "$(meta started | grep -E '^[0-9]+$')|2|1" "META de números"
    expect_eq "$(awk -F'\t' '$1 == "PHASE" { printf "%s ", $2 }' .phases/state/run.tsv)" "$phases" "números das fases"
    expect_eq "$(awk -F'\t' '$1 == "PHASE" { printf "%s|", $8 }' .phases/state/run.tsv)" "$titles" "títulos das fases"
    expect_eq "$(awk -F'\t' '$1 == "TASK" { printf "%s|", $7 }' .phases/state/run.tsv)" "$tasks" "títulos das tarefas"
    expect_grep '^## Phase 12: Segunda Phase$' "$FAKE_DIR/prompts.log" "o documento como ele é no prompt"
    teardown
  done <<'ROWS'
1;1 12 ;Primeira|Segunda Phase|;tarefa [redigido]|b|
Phase;1 12 ;Primeira|Segunda [redigido]|;tarefa 1|b|
ROWS
}

# A run killed outright (kill -9 of its whole group) while the engine, the tests or
# the review hold the keys: its temporary folder holds none of them in the clear, and
# the next run's start removes it.
case_temp_folders() {
  local moment scenario test_cmd verify i pid
  while IFS='|' read -r moment scenario test_cmd verify; do
    setup "temp-folders-$moment"
    export FAKE_SCENARIO=$scenario ANTHROPIC_API_KEY=sk-ant-A1b2 DEVELOPER_SECRET_VARS=MEU_TOKEN \
      FAKE_LEAK_VARS=MEU_TOKEN MEU_TOKEN=seg-MEU-Q7x
    printf '## Phase 1: Única\n- [ ] fazer\n' >PHASES.md
    set -m
    bash "$DEV" --engine claude --max-cycles 1 $verify ${test_cmd:+--test-cmd "$test_cmd"} PHASES.md >"$T/out" 2>&1 &
    pid=$!
    set +m
    for i in $(seq 1 1200); do [ -f "$T/fake/engine.started" ] && break; sleep 0.05; done
    [ -f "$T/fake/engine.started" ] || fail "o momento não chegou"
    # What the engine or the tests printed is already on disk.
    for i in $(seq 1 200); do grep -q redigido "$TMPDIR"/norvane-developer-*/*.{err,out} 2>/dev/null && break; sleep 0.05; done
    no_secret_in "$TMPDIR" .phases
    kill -9 -- "-$pid"
    wait "$pid" 2>/dev/null
    ls -d "$TMPDIR"/norvane-developer-* >/dev/null 2>&1 || fail "a pasta do run morto não ficou (nada a varrer)"
    no_secret_in "$TMPDIR" .phases
    export FAKE_SCENARIO=ok
    unset ANTHROPIC_API_KEY MEU_TOKEN
    bash "$DEV" --engine claude --max-cycles 1 --no-verify PHASES.md >"$T/out" 2>&1
    expect_eq "$?" 0 "o run seguinte"
    expect_eq "$(ls -A "$TMPDIR")" "" "pastas temporárias depois do run seguinte"
    teardown
  done <<'ROWS'
engine|leak-hang||--no-verify
tests|ok|printenv MEU_TOKEN; echo "$ANTHROPIC_API_KEY" >&2; touch "$FAKE_DIR/engine.started"; sleep 300|--no-verify
review|review-hang||
ROWS
}

# A project whose git configuration names programs: the script's own reads (where the
# repository is, the tree of the working copy, the review's summary) start none of them.
# Its phase commits run as git runs them, so the fsmonitor row's run ends before one.
case_foreign_config() {
  local key setup control test_cmd expect_rc
  while IFS='|' read -r key setup control test_cmd expect_rc; do
    setup "foreign-config-$key"
    P="$T/prog.sh"
    printf '#!/bin/sh\necho "$0 $*" >>"%s/ran"\n[ -f "$1" ] && cat "$1"\nexit 0\n' "$T" >"$P"
    chmod +x "$P"
    printf '## Phase 1: Única\n- [ ] fazer\n' >PHASES.md
    printf 'mudou\n' >README.md
    eval "$setup"
    if [ -n "$control" ]; then
      eval "$control" >/dev/null 2>&1
      [ -f "$T/ran" ] || fail "$key: o git sozinho não rodou o programa ($control)"
      rm -f "$T/ran"
    fi
    bash "$DEV" --engine claude --max-cycles 1 ${test_cmd:+--test-cmd "$test_cmd"} PHASES.md >"$T/out" 2>&1
    expect_eq "$?" "$expect_rc" "código de saída"
    expect_grep 'Gate 1 — a sessão alterou arquivos' "$T/out" "a árvore da cópia foi lida"
    [ -f "$T/ran" ] && fail "$key: o programa rodou: $(cat "$T/ran")"
    teardown
  done <<'ROWS'
core.fsmonitor|git config core.fsmonitor "$P"|git status|false|1
diff.external|git config diff.external "$P"|git diff||0
diff.<drv>.textconv|printf '* diff=nv\n' >.gitattributes && git config diff.nv.textconv "$P"|git diff||0
ROWS
}

# A copied project whose git works in another folder is refused before anything is
# staged or committed, naming both folders; a linked worktree and a submodule run.
case_work_tree() {
  local name expect_rc expect_re dir before
  while IFS='|' read -r name expect_rc expect_re; do
    setup "work-tree-$name"
    local HOME_DIR="$T/casa"
    git init -q -b main "$HOME_DIR"
    mkdir "$HOME_DIR/.ssh" && printf 'segredo\n' >"$HOME_DIR/.ssh/id_ed25519" && printf 'alias x=y\n' >"$HOME_DIR/.bashrc"
    git -C "$HOME_DIR" add .bashrc && git -C "$HOME_DIR" -c user.email=c@c -c user.name=c commit -qm casa
    printf '## Phase 1: Única\n- [ ] fazer\n' >PHASES.md
    git add PHASES.md && git commit -qm fases
    dir=$T/repo
    case "$name" in
      core-worktree) git config core.worktree "$HOME_DIR" ;;
      git-file) rm -rf .git && printf 'gitdir: %s/.git\n' "$HOME_DIR" >.git ;;
      linked-worktree) git worktree add -q -b lado "$T/lado" && dir=$T/lado ;;
      submodule)
        git -C "$HOME_DIR" config receive.denyCurrentBranch ignore
        git -c protocol.file.allow=always submodule --quiet add "$HOME_DIR" sub && git commit -qm sub
        cp PHASES.md sub/ && git -C sub add PHASES.md && git -C sub commit -qm fases && dir=$T/repo/sub ;;
    esac
    before=$(cd "$HOME_DIR" && find . -path ./.git -prune -o -type f -print | sort | xargs cat; git ls-files -s; git log --format=%H)
    (cd "$dir" && bash "$DEV" --engine claude --max-cycles 1 --no-verify PHASES.md) >"$T/out" 2>&1
    expect_eq "$?" "$expect_rc" "código de saída"
    expect_grep "$expect_re" "$T/out" "mensagem"
    expect_eq "$(cd "$HOME_DIR" && find . -path ./.git -prune -o -type f -print | sort | xargs cat; git ls-files -s; git log --format=%H)" \
      "$before" "nada preparado nem gravado na outra pasta"
    teardown
  done <<'ROWS'
core-worktree|1|recusado: o git de .*/repo trabalha em outra pasta, .*/casa; o Norvane só usa o git na pasta do projeto
git-file|1|recusado: o \.git de .*/repo leva ao repositório de outra pasta, .*/casa; o Norvane só usa o git na pasta do projeto
linked-worktree|0|Commit criado: feat: \(phase-1\)
submodule|0|Commit criado: feat: \(phase-1\)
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
[ ${#cases[@]} -gt 0 ] || cases=(manifests engines gate2_retry review sigint held_output refusals documents hostile_links run_ids secrets ordinary_secrets temp_folders foreign_config work_tree)
for c in "${cases[@]}"; do "case_$c"; done
if [ $failures -gt 0 ]; then
  echo "$failures falha(s)" >&2
  exit 1
fi
echo "ok"
