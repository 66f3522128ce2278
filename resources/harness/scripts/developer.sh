#!/usr/bin/env bash
# developer.sh — carries out a phases document, phase by phase, through an engine.
#
#   developer.sh --engine claude|codex|cursor [--model M] [--effort E] [--from N]
#                --max-cycles N [--test-cmd CMD] [--no-verify] [--keep-going] DOCUMENT
#
# Runs in the project folder. For each phase ("## Phase N: title" and its task lines)
# the engine works non-interactively; then four gates decide the phase:
#   G0 the engine session ended without error
#   G1 the session changed files (a signal, never a failure)
#   G2 the test command passed (retried with the failure fed back, up to --max-cycles)
#   G3 an independent review by the engine approved the work (skipped with
#      --no-verify; with DEVELOPER_VERIFY=auto only phases that changed files are
#      reviewed)
# A phase that passes is committed as "feat: (phase-N) title" with the trailers
# Norvane-Phase, Norvane-Spec and, when known, Norvane-Card.
#
# Progress goes to .phases/state/run.tsv (durable) and live.tsv (the call in
# progress), both replaced atomically, and as text lines on standard output, also
# kept in .phases/state/run.log. SIGINT or SIGTERM stop the run cleanly.
#
# Needs bash 4, git and jq.
set -uo pipefail

SELF_PID=$$
# Not $(pwd -P): command substitution drops the trailing line feeds of a folder name.
cd -P . || exit 1
PROJECT=$PWD
STATE_DIR="$PROJECT/.phases/state"
RUN_TSV="$STATE_DIR/run.tsv"
LIVE_TSV="$STATE_DIR/live.tsv"
RUN_LOG="$STATE_DIR/run.log"

# ------------------------------------------------------------------ arguments
ENGINE="" MODEL="" EFFORT="" FROM=1 MAX_CYCLES=3 TEST_CMD="" VERIFY="${DEVELOPER_VERIFY:-always}"
KEEP_GOING=0 DOC=""

usage_error() {
  printf 'developer.sh: %s\n' "$1" >&2
  printf 'uso: developer.sh --engine claude|codex|cursor [--model M] [--effort E] [--from N] --max-cycles N [--test-cmd CMD] [--no-verify] [--keep-going] DOCUMENTO\n' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --engine) [ $# -ge 2 ] || usage_error "falta o valor de --engine"; ENGINE=$2; shift 2 ;;
    --model) [ $# -ge 2 ] || usage_error "falta o valor de --model"; MODEL=$2; shift 2 ;;
    --effort) [ $# -ge 2 ] || usage_error "falta o valor de --effort"; EFFORT=$2; shift 2 ;;
    --from) [ $# -ge 2 ] || usage_error "falta o valor de --from"; FROM=$2; shift 2 ;;
    --max-cycles) [ $# -ge 2 ] || usage_error "falta o valor de --max-cycles"; MAX_CYCLES=$2; shift 2 ;;
    --test-cmd) [ $# -ge 2 ] || usage_error "falta o valor de --test-cmd"; TEST_CMD=$2; shift 2 ;;
    --no-verify) VERIFY=off; shift ;;
    --keep-going) KEEP_GOING=1; shift ;;
    --) shift; break ;;
    -*) usage_error "opção desconhecida: $1" ;;
    *) [ -z "$DOC" ] || usage_error "mais de um documento: $1"; DOC=$1; shift ;;
  esac
done
if [ $# -gt 0 ]; then
  [ -z "$DOC" ] || usage_error "mais de um documento: $1"
  DOC=$1
  shift
fi
[ -n "$DOC" ] || usage_error "falta o documento de fases"
case "$ENGINE" in
  claude) ENGINE_BIN=claude ;;
  codex) ENGINE_BIN=codex ;;
  cursor) ENGINE_BIN=agent ;;
  *) usage_error "engine inválida: '$ENGINE' (use claude, codex ou cursor)" ;;
esac
[[ "$FROM" =~ ^[0-9]+$ ]] && [ "$FROM" -ge 1 ] || usage_error "--from precisa ser um inteiro ≥ 1"
[[ "$MAX_CYCLES" =~ ^[0-9]+$ ]] && [ "$MAX_CYCLES" -ge 1 ] || usage_error "--max-cycles precisa ser um inteiro ≥ 1"
case "$VERIFY" in always|auto|off) ;; *) VERIFY=always ;; esac

# -------------------------------------------------------------- state records
# The form the command line's `history show`, `logs` and `cancel` take; one project holds
# one run at a time, so the second is enough to tell its runs apart.
printf -v RUN_ID 'run-%(%m%d-%H%M%S)T' -1
printf -v STARTED '%(%s)T' -1
declare -a META_KEYS=(run pid status project engine model effort input started ended
  phase_cur phase_total cycle cycle_max gate activity
  tokens_in tokens_out tokens_cache_read tokens_cache_create cost_usd)
declare -A META=(
  [run]=$RUN_ID [pid]=$SELF_PID [status]=running [project]=$PROJECT [engine]=$ENGINE
  [model]=$MODEL [effort]=$EFFORT [input]=$DOC [started]=$STARTED [ended]=""
  [phase_cur]="" [phase_total]=0 [cycle]=0 [cycle_max]=$MAX_CYCLES [gate]="" [activity]=""
  [tokens_in]=0 [tokens_out]=0 [tokens_cache_read]=0 [tokens_cache_create]=0 [cost_usd]=0
)

# Phases and tasks of the document.
declare -a PH_NUM=() PH_TITLE=() PH_STATUS=() PH_ATTEMPT=() PH_GATES=() PH_MODEL=() PH_BODY=()
declare -a TK_PHASE=() TK_INDEX=() TK_TITLE=() TK_STATUS=()
SPEC_SLUG="" CARD="${NORVANE_CARD:-}"

# The values of the engines' key variables we were given: an engine or a test that
# prints one must not carry it into our output, run.log or the state files. Longest
# first, so that a key holding a shorter one is never left half hidden.
SECRETS=()
for _name in ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN OPENAI_API_KEY CODEX_API_KEY CURSOR_API_KEY; do
  _value=${!_name:-}
  [ -n "$_value" ] || continue
  _at=${#SECRETS[@]}
  while [ "$_at" -gt 0 ] && [ "${#SECRETS[_at - 1]}" -lt "${#_value}" ]; do
    SECRETS[_at]=${SECRETS[_at - 1]}
    _at=$((_at - 1))
  done
  SECRETS[_at]=$_value
done
unset _name _value _at
redact() { # text -> REPLY
  local s
  REPLY=$1
  for s in "${SECRETS[@]}"; do REPLY=${REPLY//"$s"/[redigido]}; done
}

# One cell: tabs and line ends would break the record. Sets REPLY (no subshell: the
# state is rewritten often).
cl() { redact "$1"; REPLY=${REPLY//[$'\t\r\n']/ }; }
clean() { cl "$1"; printf '%s' "$REPLY"; }

atomic_write() { # file, content
  local tmp="${1%/*}/.${1##*/}.$SELF_PID.tmp"
  printf '%s' "$2" >"$tmp" && mv -f "$tmp" "$1"
}

write_run() {
  local out="" k i m e
  cl "$EFFORT"; e=$REPLY
  for k in "${META_KEYS[@]}"; do cl "${META[$k]}"; out+="META	$k	$REPLY"$'\n'; done
  for i in "${!PH_NUM[@]}"; do
    cl "${PH_MODEL[$i]}"; m=$REPLY
    cl "${PH_TITLE[$i]}"
    out+="PHASE	${PH_NUM[$i]}	${PH_STATUS[$i]}	${PH_ATTEMPT[$i]}	${PH_GATES[$i]}	$m	$e	$REPLY"$'\n'
  done
  for i in "${!TK_PHASE[@]}"; do
    cl "${PH_MODEL_OF_TASK[$i]:-$MODEL}"; m=$REPLY
    cl "${TK_TITLE[$i]}"
    out+="TASK	${TK_PHASE[$i]}	${TK_INDEX[$i]}	${TK_STATUS[$i]}	$m	$e	$REPLY"$'\n'
  done
  atomic_write "$RUN_TSV" "$out"
}
declare -a PH_MODEL_OF_TASK=()

# live.tsv of the call in progress: phase, activity, model, tokens, task states.
LIVE_PHASE="" LIVE_ACTIVITY="" LIVE_MODEL="" LIVE_TOKENS="0	0	0	0	0	0"
declare -A LIVE_TASK=()
write_live() {
  local out="" idx m e
  cl "$LIVE_MODEL"; m=$REPLY
  cl "$EFFORT"; e=$REPLY
  cl "$LIVE_ACTIVITY"
  out+="PHASE	$LIVE_PHASE"$'\n'"ACTIVITY	$REPLY"$'\n'"MODEL	$m"$'\n'"TOKENS	$LIVE_TOKENS"$'\n'
  # Task numbers are small: walking them in order needs no sort.
  for ((idx = 1; idx <= ${#LIVE_TASK[@]} + 64; idx++)); do
    [ -n "${LIVE_TASK[$idx]:-}" ] && out+="LIVE	$idx	${LIVE_TASK[$idx]}	$m	$e"$'\n'
  done
  atomic_write "$LIVE_TSV" "$out"
}

CUR_PHASE=""
say() { # progress line: "[HH:MM:SS] [fase N] text"
  local line now
  printf -v now '%(%H:%M:%S)T' -1
  if [ -n "$CUR_PHASE" ]; then
    line="[$now] [fase $CUR_PHASE] $*"
  else
    line="[$now] $*"
  fi
  redact "$line"
  printf '%s\n' "$REPLY"
  printf '%s\n' "$REPLY" >>"$RUN_LOG" 2>/dev/null
}

activity() { META[activity]=$1; LIVE_ACTIVITY=$1; write_live; write_run; }

# ------------------------------------------------------------------ end of run
WORK=""
finish() { # status, exit code
  META[status]=$1
  printf -v 'META[ended]' '%(%s)T' -1
  META[gate]=""
  write_run
  LIVE_TOKENS="0	0	0	0	0	0"
  LIVE_ACTIVITY=${META[activity]}
  write_live
  [ -n "$WORK" ] && rm -rf -- "$WORK"
  exit "$2"
}

on_signal() { # signal name, exit code
  trap '' INT TERM
  # The engine and the tests run in this process group: stop them with us.
  kill -TERM 0 2>/dev/null
  wait 2>/dev/null
  CUR_PHASE=""
  say "Execução interrompida ($1)."
  local i
  for i in "${!PH_STATUS[@]}"; do
    [ "${PH_STATUS[$i]}" = running ] && PH_STATUS[$i]=pending
  done
  for i in "${!TK_STATUS[@]}"; do
    [ "${TK_STATUS[$i]}" = running ] && TK_STATUS[$i]=pending
  done
  META[activity]="interrompida"
  finish failed "$2"
}
trap 'on_signal SIGINT 130' INT
trap 'on_signal SIGTERM 143' TERM

fail_early() {
  say "$1"
  META[activity]=$1
  finish failed 1
}

# -------------------------------------------------------------------- start-up
mkdir -p "$STATE_DIR" || { echo "developer.sh: não foi possível criar $STATE_DIR" >&2; exit 1; }
: >"$RUN_LOG"
write_run
write_live
WORK=$(mktemp -d "${TMPDIR:-/tmp}/norvane-developer-XXXXXX") || fail_early "não foi possível criar a pasta temporária"

command -v jq >/dev/null 2>&1 || fail_early "jq não encontrado no PATH; instale o pacote jq"
command -v git >/dev/null 2>&1 || fail_early "git não encontrado no PATH"
git -C "$PROJECT" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  fail_early "o projeto não é um repositório git: $PROJECT"
ENGINE_PATH=$(command -v "$ENGINE_BIN") || fail_early "engine não encontrada no PATH: $ENGINE_BIN"
[ -f "$DOC" ] || fail_early "documento de fases não encontrado: $DOC"

# A line whose bytes are not UTF-8 would not match the patterns below and its phase
# would vanish without a word: refuse the document and name the line. One pass of
# grep's automaton over the bytes, whatever the length of a line.
utf8_t=$'\x80-\xbf'
UTF8_LINE='^([^'$'\x80''-'$'\xff'']|['$'\xc2''-'$'\xdf'']['$utf8_t']|'$'\xe0''['$'\xa0''-'$'\xbf'']['$utf8_t']'
UTF8_LINE+='|['$'\xe1''-'$'\xec\xee\xef'']['$utf8_t']['$utf8_t']|'$'\xed''['$'\x80''-'$'\x9f'']['$utf8_t']'
UTF8_LINE+='|'$'\xf0''['$'\x90''-'$'\xbf'']['$utf8_t']['$utf8_t']|['$'\xf1''-'$'\xf3'']['$utf8_t']['$utf8_t']['$utf8_t']'
UTF8_LINE+='|'$'\xf4''['$'\x80''-'$'\x8f'']['$utf8_t']['$utf8_t'])*$'
bad_line=$(LC_ALL=C grep -naxvE -m 1 -e "$UTF8_LINE" -- "$DOC" 2>/dev/null | cut -d: -f1)
[ -z "$bad_line" ] || fail_early "documento de fases com texto que não é UTF-8 válido: $DOC, linha $bad_line"

# The run's own files never go into the phase commits.
exclude_file=$(git rev-parse --git-path info/exclude 2>/dev/null)
if [ -n "$exclude_file" ]; then
  mkdir -p "$(dirname "$exclude_file")"
  grep -qxF '/.phases/state/' "$exclude_file" 2>/dev/null || printf '/.phases/state/\n' >>"$exclude_file"
fi

# The feature a document belongs to: ".spec/features/<slug>/PHASES.md".
case "$DOC" in
  .spec/features/*/*) SPEC_SLUG=${DOC#.spec/features/}; SPEC_SLUG=${SPEC_SLUG%%/*} ;;
  *) SPEC_SLUG=$DOC ;;
esac

# ------------------------------------------------------------ phases document
# Without leading and trailing blanks, in one pass (a pattern anchored at the end is
# tried from every position of a line). Sets REPLY.
trim() { IFS=$' \t\r\v\f' read -r REPLY <<<"$1"; }

# Every step is linear in the length of a line: the patterns match only a line's
# start (a capture running to its end costs the regex engine dearly) and the rest
# is taken by length.
parse_document() {
  local line num="" body="" in_phase=0 task_n=0 re_phase='^##[[:space:]]+Phase[[:space:]]+([0-9]+):'
  local re_task='^[-*][[:space:]]+\[[ xX]\][[:space:]]' re_card='^[Cc]ard:'
  while IFS= read -r line || [ -n "$line" ]; do
    # Not ${line%$'\r'}: bash tries every suffix of a line without one, which is
    # quadratic in its length.
    [[ $line == *$'\r' ]] && line=${line:0:${#line}-1}
    if [[ "$line" =~ $re_phase ]]; then
      [ $in_phase = 1 ] && PH_BODY+=("$body")
      num=$((10#${BASH_REMATCH[1]}))
      trim "${line:${#BASH_REMATCH[0]}}"
      PH_NUM+=("$num"); PH_TITLE+=("$REPLY"); PH_STATUS+=(pending); PH_ATTEMPT+=(0)
      PH_GATES+=("pending pending pending pending"); PH_MODEL+=("$MODEL")
      body="$line"$'\n'
      in_phase=1
      task_n=0
      continue
    fi
    if [[ "$line" =~ ^##[[:space:]] ]]; then
      [ $in_phase = 1 ] && PH_BODY+=("$body")
      in_phase=0
      continue
    fi
    if [ $in_phase = 1 ]; then
      body+="$line"$'\n'
      if [[ "$line" =~ $re_task ]]; then
        task_n=$((task_n + 1))
        trim "${line:${#BASH_REMATCH[0]}}"
        TK_PHASE+=("$num"); TK_INDEX+=("$task_n"); TK_TITLE+=("$REPLY"); TK_STATUS+=(pending)
      fi
    elif [ -z "$CARD" ] && [[ "$line" =~ $re_card ]]; then
      trim "${line:${#BASH_REMATCH[0]}}"
      CARD=$REPLY
    fi
  done <"$DOC"
  [ $in_phase = 1 ] && PH_BODY+=("$body")
  return 0
}
parse_document
META[phase_total]=${#PH_NUM[@]}
[ "${#PH_NUM[@]}" -gt 0 ] || fail_early "nenhuma fase encontrada em $DOC (esperado \"## Phase N: título\")"
write_run

# ------------------------------------------------------------ engine sessions
# Turns each engine's JSON lines into tagged lines: TEXT, TOOL, MODEL, USAGE, ERR.
JQ_STREAM='
def s: if type == "string" then . else "" end;
def n: if type == "number" then . else 0 end;
def lines(t): (t | s | split("\n")[] | gsub("\t"; " ") | select(length > 0) | "TEXT\t" + .);
def tool(name; p): "TOOL\t" + name + "\t" + (p | if type == "string" then . else "" end | gsub("[\t\n]"; " "));
(fromjson? // {"type": "__raw"}) as $e
| if ($e | type) != "object" then empty
  elif $e.type == "system" and $e.subtype == "init" then
    (if ($e.model | s) != "" then "MODEL\t" + $e.model else empty end)
  elif $e.type == "thread.started" then
    (if ($e.model | s) != "" then "MODEL\t" + $e.model else empty end)
  elif $e.type == "assistant" then
    ($e.message.content // [] | if type == "array" then .[] else empty end
     | if .type == "text" then lines(.text)
       elif .type == "tool_use" then tool(.name | s; .input.file_path // .input.notebook_path // .input.path // .input.pattern // "")
       else empty end)
  elif $e.type == "item.completed" then
    ($e.item // {} | if .type == "agent_message" then lines(.text)
       elif .type == "file_change" then (.changes // [] | .[]? | tool("Edit"; .path))
       else empty end)
  elif $e.type == "tool_call" and $e.subtype == "started" then
    ($e.tool_call // {} | if .readToolCall then tool("Read"; .readToolCall.args.path)
       elif .writeToolCall then tool("Write"; .writeToolCall.args.path)
       elif .editToolCall then tool("Edit"; .editToolCall.args.path)
       else empty end)
  elif $e.type == "result" then
    ((if ($e.result | s) != "" then lines($e.result) else empty end),
     ($e.usage // {}) as $u
     | "USAGE\t\(($u.input_tokens // $u.inputTokens) | n)\t\(($u.output_tokens // $u.outputTokens) | n)\t\(($u.cache_read_input_tokens // $u.cacheReadTokens) | n)\t\(($u.cache_creation_input_tokens // $u.cacheWriteTokens) | n)\t\(($e.total_cost_usd // $e.cost_usd) | n)\t\(if $e.is_error == true then 1 else 0 end)")
  elif $e.type == "turn.completed" or $e.type == "turn.failed" then
    ($e.usage // {}) as $u
    | "USAGE\t\($u.input_tokens | n)\t\($u.output_tokens | n)\t\($u.cached_input_tokens | n)\t0\t\(($e.total_cost_usd // $e.cost_usd) | n)\t\(if $e.type == "turn.failed" then 1 else 0 end)"
  elif $e.type == "error" then "ERR\t" + (($e.message // "") | tostring | gsub("[\t\n]"; " "))
  elif $e.type == "__raw" then empty
  else empty end
'

engine_args() { # prompt -> ENGINE_ARGS
  local prompt=$1
  ENGINE_ARGS=()
  case "$ENGINE" in
    claude)
      ENGINE_ARGS=(-p --output-format stream-json --verbose --dangerously-skip-permissions)
      [ -n "$MODEL" ] && ENGINE_ARGS+=(--model "$MODEL")
      [ -n "$EFFORT" ] && ENGINE_ARGS+=(--effort "$EFFORT")
      ;;
    codex)
      ENGINE_ARGS=(exec --json --skip-git-repo-check --dangerously-bypass-approvals-and-sandbox)
      [ -n "$MODEL" ] && ENGINE_ARGS+=(-m "$MODEL")
      if [ -n "$EFFORT" ]; then
        local e=$EFFORT
        [ "$e" = max ] && e=xhigh
        ENGINE_ARGS+=(-c "model_reasoning_effort=\"$e\"")
      fi
      ;;
    cursor)
      ENGINE_ARGS=(-p --force --trust --output-format stream-json)
      [ -n "$MODEL" ] && ENGINE_ARGS+=(--model "$MODEL")
      ;;
  esac
  ENGINE_ARGS+=("$prompt")
}

# Reads tagged lines of one session, prints the activity, keeps live.tsv current and
# leaves the session's totals in $WORK/call.sum and its text in $WORK/call.txt.
consume_stream() {
  local tag a b c d e f g tin=0 tout=0 tcr=0 tcc=0 cost=0 err=0 re_run re_done
  re_run='task[[:space:]]+([0-9]+)[[:space:]]+em[[:space:]]+execu'
  re_done='task[[:space:]]+([0-9]+)[[:space:]]+conclu'
  : >"$WORK/call.txt"
  while IFS=$'\t' read -r tag a b c d e f g; do
    case "$tag" in
      TEXT)
        local text=$a${b:+	$b}
        printf '%s\n' "$text" >>"$WORK/call.txt"
        # Task markers are reported in the one wording the build view reads.
        if [[ "$text" =~ $re_run ]]; then
          LIVE_TASK[$((10#${BASH_REMATCH[1]}))]=running
          say "task $((10#${BASH_REMATCH[1]})) em execucao"
          write_live
        elif [[ "$text" =~ $re_done ]]; then
          LIVE_TASK[$((10#${BASH_REMATCH[1]}))]=done
          say "task $((10#${BASH_REMATCH[1]})) concluida"
          write_live
        else
          say "$text"
        fi
        ;;
      TOOL)
        local verb=$a
        case "$a" in Read|Write|Edit|MultiEdit|NotebookEdit) ;; *) verb="" ;; esac
        if [ -n "$verb" ] && [ -n "$b" ]; then
          say "$verb: $b"
          LIVE_ACTIVITY="$verb ${b##*/}"
          write_live
        fi
        ;;
      MODEL)
        [ -z "$MODEL" ] && LIVE_MODEL=$a && write_live
        ;;
      USAGE)
        tin=$((tin + a)); tout=$((tout + b)); tcr=$((tcr + c)); tcc=$((tcc + d))
        cost=$(awk -v x="$cost" -v y="$e" 'BEGIN { printf "%.6f", x + y }')
        [ "$f" = 1 ] && err=1
        LIVE_TOKENS="$tin	$tout	$tcr	$tcc	$cost	1"
        write_live
        ;;
      ERR)
        say "erro da engine: $a"
        printf '%s\n' "$a" >>"$WORK/call.txt"
        ;;
    esac
  done
  printf '%s %s %s %s %s %s %s\n' "$tin" "$tout" "$tcr" "$tcc" "$cost" "$err" "$LIVE_MODEL" >"$WORK/call.sum"
  local idx
  : >"$WORK/call.tasks"
  for idx in "${!LIVE_TASK[@]}"; do printf '%s %s\n' "$idx" "${LIVE_TASK[$idx]}" >>"$WORK/call.tasks"; done
}

# Runs one engine session in the background (so that a signal reaches our trap at
# once) and folds its totals into the run. Sets CALL_OK (1/0) and CALL_ERROR_TEXT.
run_engine() { # prompt
  engine_args "$1"
  rm -f "$WORK/call.sum" "$WORK/call.rc" "$WORK/call.tasks"
  (
    set -o pipefail
    "$ENGINE_PATH" "${ENGINE_ARGS[@]}" </dev/null 2>"$WORK/call.err" |
      jq --unbuffered -Rrc "$JQ_STREAM" 2>/dev/null | consume_stream
    st=("${PIPESTATUS[@]}")
    printf '%s\n' "${st[0]}" >"$WORK/call.rc"
  ) &
  wait $!
  local rc tin tout tcr tcc cost err model
  rc=$(cat "$WORK/call.rc" 2>/dev/null || echo 1)
  read -r tin tout tcr tcc cost err model 2>/dev/null <"$WORK/call.sum" ||
    { tin=0 tout=0 tcr=0 tcc=0 cost=0 err=1 model=""; }
  # Finished work moves from live.tsv into run.tsv: zero the live tokens first, so a
  # reader in between sees too little rather than the same tokens twice.
  LIVE_TOKENS="0	0	0	0	0	0"
  write_live
  META[tokens_in]=$((META[tokens_in] + tin))
  META[tokens_out]=$((META[tokens_out] + tout))
  META[tokens_cache_read]=$((META[tokens_cache_read] + tcr))
  META[tokens_cache_create]=$((META[tokens_cache_create] + tcc))
  META[cost_usd]=$(awk -v x="${META[cost_usd]}" -v y="$cost" 'BEGIN { s = sprintf("%.6f", x + y); sub(/0+$/, "", s); sub(/\.$/, "", s); print s }')
  [ -n "$model" ] && LIVE_MODEL=$model
  local idx st
  if [ -f "$WORK/call.tasks" ]; then
    while read -r idx st; do LIVE_TASK[$idx]=$st; done <"$WORK/call.tasks"
  fi
  CALL_ERROR_TEXT=$(tail -n 20 "$WORK/call.err" 2>/dev/null)
  if [ "$rc" = 0 ] && [ "$err" = 0 ]; then CALL_OK=1; else CALL_OK=0; fi
  if [ "$CALL_OK" = 0 ]; then
    say "a sessão da engine terminou com erro (código $rc)"
    [ -n "$CALL_ERROR_TEXT" ] && while IFS= read -r l; do say "  $l"; done <<<"$CALL_ERROR_TEXT"
  fi
  write_run
}

# ------------------------------------------------------------- working tree
# The tree of the working copy as git would commit it, without touching the index.
work_tree_id() {
  local idx="$WORK/tree.idx"
  rm -f "$idx"
  if git rev-parse -q --verify HEAD >/dev/null 2>&1; then
    GIT_INDEX_FILE=$idx git read-tree HEAD 2>/dev/null
  fi
  GIT_INDEX_FILE=$idx git add -A -- . >/dev/null 2>&1
  GIT_INDEX_FILE=$idx git write-tree 2>/dev/null
}

# ------------------------------------------------------------------ prompts
phase_prompt() { # index, cycle, feedback
  local i=$1 cycle=$2 feedback=$3 p
  p="Você é o desenvolvedor deste projeto e vai executar a fase ${PH_NUM[$i]} (\"${PH_TITLE[$i]}\") do documento de fases $DOC."$'\n\n'
  p+="${PH_BODY[$i]}"$'\n'
  p+="Regras desta sessão:"$'\n'
  p+="- Implemente o que esta fase pede, alterando os arquivos do projeto diretamente."$'\n'
  p+="- Não faça commit nem mude de branch: o harness faz o commit da fase."$'\n'
  p+="- Ao começar cada tarefa da lista, escreva numa linha sozinha \"task <n> em execucao\"; ao concluí-la, \"task <n> concluida\" (n conta as tarefas da fase a partir de 1)."$'\n'
  if [ -n "$TEST_CMD" ]; then
    p+="- O comando de testes do projeto é: $TEST_CMD — ele precisa passar ao final."$'\n'
  fi
  if [ "$cycle" -gt 1 ] && [ -n "$feedback" ]; then
    p+=$'\n'"Esta é a tentativa $cycle de $MAX_CYCLES. A tentativa anterior não passou:"$'\n'"$feedback"$'\n'
    p+="Corrija o problema sem desfazer o que já está certo."$'\n'
  fi
  printf '%s' "$p"
}

review_prompt() { # index, base tree
  local i=$1 base=$2 p stat
  stat=$(git diff --stat "$base" -- . 2>/dev/null | tail -n 60)
  p="Revise, de forma independente, o trabalho da fase ${PH_NUM[$i]} (\"${PH_TITLE[$i]}\") do documento de fases $DOC neste repositório."$'\n\n'
  p+="${PH_BODY[$i]}"$'\n'
  p+="As mudanças ainda não estão em commit (compare com o commit atual: git diff HEAD, e os arquivos novos em git status)."$'\n'
  [ -n "$stat" ] && p+="Resumo das mudanças:"$'\n'"$stat"$'\n'
  p+=$'\n'"Não altere nenhum arquivo. Verifique se a fase foi cumprida e se há erros evidentes."$'\n'
  p+="Termine com uma linha sozinha: \"VEREDITO: APROVADO\" ou \"VEREDITO: REPROVADO — <motivo>\"."$'\n'
  printf '%s' "$p"
}

set_gate() { # index, gate number, word
  local -a g
  read -r -a g <<<"${PH_GATES[$1]}"
  g[$2]=$3
  PH_GATES[$1]="${g[*]}"
  META[gate]="G$2"
  write_run
}

tasks_of_phase() { # number -> indexes into TK_*
  local i
  for i in "${!TK_PHASE[@]}"; do [ "${TK_PHASE[$i]}" = "$1" ] && printf '%s\n' "$i"; done
}

# ------------------------------------------------------------------ one phase
run_phase() { # index -> 0 done, 1 failed
  local i=$1 num=${PH_NUM[$1]} cycle=0 feedback="" base ok wrote t st
  CUR_PHASE=$num
  META[phase_cur]=$num
  PH_STATUS[$i]=running
  LIVE_PHASE=$num
  LIVE_TASK=()
  LIVE_MODEL=$MODEL
  for t in $(tasks_of_phase "$num"); do TK_STATUS[$t]=pending; done
  local pos=0 k
  for k in "${!PH_NUM[@]}"; do [ "$k" -le "$i" ] && pos=$((pos + 1)); done
  CUR_PHASE=""
  say "[$pos/${#PH_NUM[@]}] Phase $num: ${PH_TITLE[$i]}"
  CUR_PHASE=$num
  base=$(work_tree_id)
  while [ $cycle -lt "$MAX_CYCLES" ]; do
    cycle=$((cycle + 1))
    PH_ATTEMPT[$i]=$cycle
    META[cycle]=$cycle
    PH_GATES[$i]="pending pending pending pending"
    ok=1

    # G0: the engine works on the phase.
    set_gate "$i" 0 run
    activity "a IA está trabalhando na fase $num (tentativa $cycle)"
    say "Gate 0 — sessão da engine (tentativa $cycle de $MAX_CYCLES)"
    run_engine "$(phase_prompt "$i" "$cycle" "$feedback")"
    PH_MODEL[$i]=${LIVE_MODEL:-$MODEL}
    for t in $(tasks_of_phase "$num"); do
      st=${LIVE_TASK[${TK_INDEX[$t]}]:-}
      [ -n "$st" ] && TK_STATUS[$t]=$st
      PH_MODEL_OF_TASK[$t]=${PH_MODEL[$i]}
    done
    if [ "$CALL_OK" = 1 ]; then
      set_gate "$i" 0 pass
    else
      set_gate "$i" 0 fail
      feedback="A sessão da engine terminou com erro. ${CALL_ERROR_TEXT:0:2000}"
      ok=0
    fi

    # G1: did the session change anything?
    wrote=0
    [ "$(work_tree_id)" != "$base" ] && wrote=1
    if [ $wrote = 1 ]; then
      set_gate "$i" 1 pass
      say "Gate 1 — a sessão alterou arquivos"
    else
      set_gate "$i" 1 skip
      say "Gate 1 — a sessão não alterou arquivos"
    fi

    # G2: the project's tests.
    if [ $ok = 1 ] && [ -n "$TEST_CMD" ]; then
      set_gate "$i" 2 run
      activity "rodando os testes do projeto"
      say "Gate 2 — rodando a suite: $TEST_CMD"
      bash -c "$TEST_CMD" </dev/null >"$WORK/test.out" 2>&1 &
      wait $!
      local trc=$?
      if [ $trc = 0 ]; then
        set_gate "$i" 2 pass
        say "Gate 2 — suite verde"
      else
        set_gate "$i" 2 fail
        say "Gate 2 vermelho (código $trc)"
        while IFS= read -r t; do say "  $t"; done < <(tail -n 30 "$WORK/test.out")
        feedback="O comando de testes \"$TEST_CMD\" falhou (código $trc). Fim da saída:"$'\n'"$(tail -n 60 "$WORK/test.out" | cut -c1-400)"
        ok=0
      fi
    elif [ $ok = 1 ]; then
      set_gate "$i" 2 skip
    fi

    # G3: an independent review.
    if [ $ok = 1 ]; then
      if [ "$VERIFY" = off ] || { [ "$VERIFY" = auto ] && [ $wrote = 0 ]; }; then
        set_gate "$i" 3 skip
      else
        set_gate "$i" 3 run
        activity "a IA está revisando a fase $num"
        say "Gate 3 — revisão independente"
        run_engine "$(review_prompt "$i" "$base")"
        local verdict
        verdict=$(grep -E 'VEREDITO:' "$WORK/call.txt" | tail -n 1)
        if [ "$CALL_OK" = 1 ] && printf '%s' "$verdict" | grep -q 'APROVADO' &&
          ! printf '%s' "$verdict" | grep -q 'REPROVADO'; then
          set_gate "$i" 3 pass
          say "Gate 3 — revisão aprovada"
        else
          set_gate "$i" 3 fail
          [ -z "$verdict" ] && verdict="a revisão não deu um veredito"
          say "Gate 3 — revisão reprovada: ${verdict#*VEREDITO: }"
          feedback="A revisão independente reprovou a fase: ${verdict#*VEREDITO: }"$'\n'"$(tail -n 40 "$WORK/call.txt" | cut -c1-400)"
          ok=0
        fi
      fi
    fi

    if [ $ok = 1 ]; then
      commit_phase "$i" || { PH_STATUS[$i]=failed; META[gate]=""; write_run; return 1; }
      PH_STATUS[$i]=done
      for t in $(tasks_of_phase "$num"); do TK_STATUS[$t]=done; done
      META[gate]=""
      write_run
      return 0
    fi
    say "A tentativa $cycle da fase $num não passou."
  done
  PH_STATUS[$i]=failed
  for t in $(tasks_of_phase "$num"); do
    [ "${TK_STATUS[$t]}" = done ] || TK_STATUS[$t]=incomplete
  done
  META[gate]=""
  write_run
  say "A fase $num falhou depois de $MAX_CYCLES tentativas."
  return 1
}

commit_phase() { # index
  local i=$1 num=${PH_NUM[$1]} subject msg out
  subject="feat: (phase-$num) $(clean "${PH_TITLE[$i]}")"
  msg="$subject"$'\n\n'"Fase $num do documento $DOC, na tentativa ${PH_ATTEMPT[$i]}."$'\n'
  msg+="Gates: ${PH_GATES[$i]}"$'\n\n'
  msg+="Norvane-Phase: $num"$'\n'
  msg+="Norvane-Spec: $SPEC_SLUG"$'\n'
  [ -n "$CARD" ] && msg+="Norvane-Card: $CARD"$'\n'
  local -a who=()
  # A machine without a git identity still gets its phase commits.
  [ -n "$(git config user.email 2>/dev/null)" ] || who+=(-c user.email=norvane@localhost)
  [ -n "$(git config user.name 2>/dev/null)" ] || who+=(-c user.name=Norvane)
  git add -A -- . >/dev/null 2>&1
  if ! out=$(git "${who[@]}" commit -q --allow-empty --no-verify -F - <<<"$msg" 2>&1); then
    say "não foi possível criar o commit da fase $num: $(printf '%s' "$out" | tail -n 3 | tr '\n' ' ')"
    return 1
  fi
  say "Commit criado: $subject ($(git rev-parse --short HEAD))"
  return 0
}

# ------------------------------------------------------------------ the run
say "Run $RUN_ID: $DOC com $ENGINE${MODEL:+ ($MODEL)}, até $MAX_CYCLES tentativas por fase"
any_failed=0
for i in "${!PH_NUM[@]}"; do
  if [ "${PH_NUM[$i]}" -lt "$FROM" ]; then
    PH_STATUS[$i]=skipped
    for t in $(tasks_of_phase "${PH_NUM[$i]}"); do TK_STATUS[$t]=pending; done
  fi
done
write_run
for i in "${!PH_NUM[@]}"; do
  [ "${PH_NUM[$i]}" -lt "$FROM" ] && continue
  if ! run_phase "$i"; then
    any_failed=1
    [ "$KEEP_GOING" = 1 ] || break
  fi
done
CUR_PHASE=""
LIVE_PHASE=""
LIVE_TASK=()
if [ $any_failed = 1 ]; then
  META[activity]="a execução parou com erro"
  say "Execução encerrada com falha."
  finish failed 1
fi
META[activity]="todas as fases concluídas"
say "Execução concluída: todas as fases passaram."
finish finished 0
