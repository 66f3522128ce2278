#!/usr/bin/env bash
# developer.sh — carries out a phases document, phase by phase, through an engine.
#
#   developer.sh --engine claude|codex|cursor [--model M] [--effort E] [--from N]
#                --max-cycles N [--test-cmd CMD] [--no-verify] [--keep-going] [--] DOCUMENT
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
# kept in .phases/state/run.log. Nothing is written through a symbolic link of the
# .phases tree. SIGINT, SIGTERM and SIGHUP stop the run cleanly, and so does the loss
# of the reader of its output.
#
# The values of the engines' key variables, and of every variable named in
# DEVELOPER_SECRET_VARS (one name a line), are secrets: they never reach the output,
# the state files or the run's temporary folder.
#
# Needs bash 4, git, jq, awk and flock.
set -uo pipefail

SELF_PID=$$
# Not $(pwd -P): command substitution drops the trailing line feeds of a folder name.
cd -P . || exit 1
PROJECT=$PWD
PHASES_DIR="$PROJECT/.phases"
STATE_DIR="$PHASES_DIR/state"
RUN_TSV="$STATE_DIR/run.tsv"
LIVE_TSV="$STATE_DIR/live.tsv"
RUN_LOG="$STATE_DIR/run.log"

# ------------------------------------------------------------------ arguments
ENGINE="" MODEL="" EFFORT="" FROM=1 MAX_CYCLES=3 TEST_CMD="" VERIFY="${DEVELOPER_VERIFY:-always}"
KEEP_GOING=0 DOC=""

usage_error() {
  printf 'developer.sh: %s\n' "$1" >&2
  printf 'uso: developer.sh --engine claude|codex|cursor [--model M] [--effort E] [--from N] --max-cycles N [--test-cmd CMD] [--no-verify] [--keep-going] [--] DOCUMENTO\n' >&2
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
[ $# -eq 0 ] || usage_error "mais de um documento: $1"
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
command -v awk >/dev/null 2>&1 || { echo "developer.sh: awk não encontrado no PATH" >&2; exit 1; }

# -------------------------------------------------------------------- secrets
# The values of the variables we were given as secrets: an engine or a test that
# prints one must not carry it into our output, run.log, the state files or the
# temporary folder. The names need not be shell names, so awk reads the values from
# its environment; it lists them longest first (a key holding a shorter one is never
# left half hidden) and hides them in a stream.
SECRET_NAMES="ANTHROPIC_API_KEY
ANTHROPIC_AUTH_TOKEN
OPENAI_API_KEY
CODEX_API_KEY
CURSOR_API_KEY
${DEVELOPER_SECRET_VARS:-}"
SECRETS_LIB='
function load_secrets(   n, i, j, v, names, seen) {
  n = split(ENVIRON["NV_SECRET_NAMES"], names, "\n")
  for (i = 1; i <= n; i++) {
    if (names[i] == "" || !(names[i] in ENVIRON)) continue
    v = ENVIRON[names[i]]
    if (v == "" || (v in seen)) continue
    seen[v] = 1
    NSECRETS++
    for (j = NSECRETS - 1; j >= 1 && length(SECRET[j]) < length(v); j--) SECRET[j + 1] = SECRET[j]
    SECRET[j + 1] = v
  }
}
function redact(line,   i, p, out) {
  for (i = 1; i <= NSECRETS; i++) {
    out = ""
    while ((p = index(line, SECRET[i])) > 0) {
      out = out substr(line, 1, p - 1) "[redigido]"
      line = substr(line, p + length(SECRET[i]))
    }
    line = out line
  }
  return line
}'
SECRETS_AWK=$SECRETS_LIB'
BEGIN {
  load_secrets()
  if (MODE == "list") {
    for (i = 1; i <= NSECRETS; i++) print SECRET[i]
    exit
  }
}
{
  print redact($0)
  if (FLUSH) fflush()
}'
redact_stream() { LC_ALL=C NV_SECRET_NAMES=$SECRET_NAMES awk -v FLUSH="${1:-}" "$SECRETS_AWK"; }
mapfile -t SECRETS < <(LC_ALL=C NV_SECRET_NAMES=$SECRET_NAMES awk -v MODE=list "$SECRETS_AWK")
redact() { # text -> REPLY
  local s
  REPLY=$1
  for s in "${SECRETS[@]}"; do REPLY=${REPLY//"$s"/[redigido]}; done
}

# One cell: tabs and line ends would break the record. Sets REPLY (no subshell: the
# state is rewritten often).
cl() { redact "$1"; REPLY=${REPLY//[$'\t\r\n']/ }; }
clean() { cl "$1"; printf '%s' "$REPLY"; }

# ------------------------------------------------------------- the run's files
# A cloned repository may commit .phases, .phases/state or a file in it as a
# symbolic link to a place outside the project: writing through it would fill or
# overwrite that place. Nothing is written through a link of the tree, and every
# rewrite looks again, since the tests of the project run between two writes.
STATE_OFF=0
link_refusal() { # path -> the refusal's text in REPLY
  REPLY="recusado: $1 é um link simbólico; o run não grava através de links"
}
state_link() { # -> 0 and the first link of the state tree in REPLY, or 1
  local p
  for p in "$PHASES_DIR" "$STATE_DIR" "$@"; do
    [ -L "$p" ] && { REPLY=$p; return 0; }
  done
  return 1
}

# Writes through a new temporary file in the state folder, renamed over the target:
# readers never see half a file, and a link in the way is refused, never followed.
atomic_write() { # file, content[, file whose bytes follow it]
  [ "$STATE_OFF" = 0 ] || return 1
  if state_link "$1"; then
    STATE_OFF=1
    link_refusal "$REPLY"
    say "$REPLY"
    # The main shell ends the run; a pipeline's subshell only stops writing and
    # leaves the end to it.
    [ "$BASH_SUBSHELL" = 0 ] && { META[activity]=$REPLY; finish failed 1; }
    return 1
  fi
  local tmp="${1%/*}/.${1##*/}.$SELF_PID.tmp" rc
  rm -f -- "$tmp" 2>/dev/null
  set -C
  { { printf '%s' "$2"; [ -z "${3:-}" ] || cat -- "$3"; } >"$tmp"; } 2>/dev/null
  rc=$?
  set +C
  [ "$rc" = 0 ] && mv -f -- "$tmp" "$1"
}

# -------------------------------------------------------------- state records
declare -a META_KEYS=(run pid status project engine model effort input started ended
  phase_cur phase_total cycle cycle_max gate activity
  tokens_in tokens_out tokens_cache_read tokens_cache_create cost_usd)
declare -A META=()

# Phases of the document, filled by parse_document. The TASK records of run.tsv are
# kept ready in one file of the temporary folder (TASKS_FILE, one line a task, in
# order), changed by awk a phase at a time (set_phase_tasks) and copied as they are
# into each rewrite: a phase of a hundred thousand tasks is written many times per
# attempt.
declare -a PH_NUM=() PH_TITLE=() PH_CELL=() PH_STATUS=() PH_ATTEMPT=() PH_GATES=() PH_MODEL=()
declare -a PH_TK0=() PH_NTK=() PH_BOFF=() PH_BLEN=()
TASKS_FILE=""
SPEC_SLUG="" CARD="${NORVANE_CARD:-}" EFFORT_CELL=""

# The values the script makes itself (ids, numbers, states) are written as they are: a
# secret that is also ordinary text (a digit) must not take them away from the readers.
declare -A META_OWN=([run]=1 [pid]=1 [status]=1 [started]=1 [ended]=1 [phase_cur]=1
  [phase_total]=1 [cycle]=1 [cycle_max]=1 [gate]=1 [tokens_in]=1 [tokens_out]=1
  [tokens_cache_read]=1 [tokens_cache_create]=1 [cost_usd]=1)
write_run() {
  local out="" k i
  for k in "${META_KEYS[@]}"; do
    if [ -n "${META_OWN[$k]:-}" ]; then REPLY=${META[$k]:-}; else cl "${META[$k]:-}"; fi
    out+="META	$k	$REPLY"$'\n'
  done
  for i in "${!PH_NUM[@]}"; do
    cl "${PH_MODEL[$i]:-$MODEL}"
    out+="PHASE	${PH_NUM[$i]}	${PH_STATUS[$i]}	${PH_ATTEMPT[$i]}	${PH_GATES[$i]}	$REPLY	$EFFORT_CELL	${PH_CELL[$i]}"$'\n'
  done
  atomic_write "$RUN_TSV" "$out" "$TASKS_FILE"
}

# live.tsv of the call in progress: phase, activity, model, tokens, task states
# (LIVE_KEY holds "index<TAB>status" by task index).
LIVE_PHASE="" LIVE_ACTIVITY="" LIVE_MODEL="" LIVE_TOKENS="0	0	0	0	0	0"
declare -a LIVE_KEY=()
LIVE_PENDING=0
write_live() {
  local m lv="" fmt
  cl "$LIVE_MODEL"; m=$REPLY
  if [ ${#LIVE_KEY[@]} -gt 0 ]; then
    fmt=$m$'\t'$EFFORT_CELL
    fmt=${fmt//\\/\\\\}
    printf -v lv "LIVE\t%s\t${fmt//%/%%}\n" "${LIVE_KEY[@]}"
  fi
  cl "$LIVE_ACTIVITY"
  LIVE_PENDING=0
  atomic_write "$LIVE_TSV" "PHASE	$LIVE_PHASE"$'\n'"ACTIVITY	$REPLY"$'\n'"MODEL	$m"$'\n'"TOKENS	$LIVE_TOKENS"$'\n'"$lv"
}
# During an engine session each event rewrites live.tsv while its task list is short;
# a long one is rewritten once per so many events that the total stays linear.
touch_live() {
  LIVE_PENDING=$((LIVE_PENDING + 1))
  [ $((LIVE_PENDING * 64)) -gt ${#LIVE_KEY[@]} ] && write_live
  return 0
}

CUR_PHASE="" CUR_INDEX="" LOG_FD=""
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
  [ -n "$LOG_FD" ] && printf '%s\n' "$REPLY" >&"$LOG_FD"
  return 0
}

activity() { META[activity]=$1; LIVE_ACTIVITY=$1; write_live; write_run; }

# ------------------------------------------------------------------ end of run
WORK=""
remove_work() { [ -z "$WORK" ] || rm -rf -- "$WORK"; WORK=""; }
trap remove_work EXIT

finish() { # status, exit code
  META[status]=$1
  printf -v 'META[ended]' '%(%s)T' -1
  META[gate]=""
  write_run
  LIVE_TOKENS="0	0	0	0	0	0"
  LIVE_ACTIVITY=${META[activity]}
  write_live
  remove_work
  exit "$2"
}

on_signal() { # signal name, exit code
  trap '' INT TERM HUP PIPE
  # The engine and the tests run in this process group: stop them with us.
  kill -TERM 0 2>/dev/null
  wait 2>/dev/null
  CUR_PHASE=""
  say "Execução interrompida ($1)."
  if [ -n "$CUR_INDEX" ]; then
    [ "${PH_STATUS[CUR_INDEX]}" = running ] && PH_STATUS[CUR_INDEX]=pending
    set_phase_tasks "$CUR_INDEX" pending running
  fi
  META[activity]="interrompida"
  finish failed "$2"
}
trap 'on_signal SIGINT 130' INT
trap 'on_signal SIGTERM 143' TERM
trap 'on_signal SIGHUP 129' HUP
# Our reader is gone (the core was killed): nobody follows the run any more.
trap 'on_signal SIGPIPE 141' PIPE

fail_early() {
  say "$1"
  META[activity]=$1
  finish failed 1
}

# -------------------------------------------------------------------- start-up
if state_link "$RUN_TSV" "$LIVE_TSV" "$RUN_LOG"; then
  link_refusal "$REPLY"
  printf 'developer.sh: %s\n' "$REPLY" >&2
  exit 1
fi
{ [ -d "$PHASES_DIR" ] || mkdir -- "$PHASES_DIR"; } 2>/dev/null &&
  { [ -d "$STATE_DIR" ] || mkdir -- "$STATE_DIR"; } 2>/dev/null ||
  { echo "developer.sh: não foi possível criar $STATE_DIR" >&2; exit 1; }
# The log is made anew, never opened through what lies at its name.
rm -f -- "$RUN_LOG" 2>/dev/null
if state_link "$RUN_LOG" || ! { set -C; exec {LOG_FD}>"$RUN_LOG"; } 2>/dev/null; then
  set +C
  state_link "$RUN_LOG" && { link_refusal "$REPLY"; printf 'developer.sh: %s\n' "$REPLY" >&2; exit 1; }
  echo "developer.sh: não foi possível criar $RUN_LOG" >&2
  exit 1
fi
set +C

HAVE_FLOCK=""
command -v flock >/dev/null 2>&1 && HAVE_FLOCK=1

# The script's own reads of the repository (where it is, the tree of the working copy,
# the summary for the review) start no program that the project's git configuration
# names: no fsmonitor hook, no signature checker, and diffs without external diff or
# textconv. The phase commits run as git runs them when the user types them.
git_read() { git -c core.fsmonitor=false -c log.showSignature=false "$@"; }

# A process is alive when it exists and is not a zombie.
alive() { # pid
  local s
  if [ -r /proc/self/stat ]; then
    read -r s 2>/dev/null </proc/"$1"/stat || return 1
    s=${s##*) }
    [[ $s != [ZX]* ]]
  else
    kill -0 "$1" 2>/dev/null
  fi
}

# The temporary folders of runs that ended without removing theirs (killed outright)
# go at the next start. A folder is ours while its script lives (its pid is in the
# name) or something it started still holds its lock.
sweep_work_folders() {
  local d pid
  for d in "${TMPDIR:-/tmp}"/norvane-developer-*; do
    [ -d "$d" ] && [ ! -L "$d" ] && [ -O "$d" ] || continue
    pid=${d##*/norvane-developer-}
    pid=${pid%%-*}
    [[ $pid =~ ^[0-9]+$ ]] && alive "$pid" && continue
    if [ -e "$d/.lock" ]; then
      [ -n "$HAVE_FLOCK" ] || continue
      flock -n "$d/.lock" true 2>/dev/null || continue
    fi
    rm -rf -- "$d"
  done
}
sweep_work_folders
WORK_LOCK=""
WORK=$(mktemp -d "${TMPDIR:-/tmp}/norvane-developer-$SELF_PID-XXXXXX") || WORK=""
if [ -n "$WORK" ]; then
  exec {WORK_LOCK}>"$WORK/.lock" && [ -n "$HAVE_FLOCK" ] && flock -n "$WORK_LOCK"
  # The streams of the engine and the tests pass through pipes made here.
  { mkfifo "$WORK/out.0" && rm -f -- "$WORK/out.0"; } 2>/dev/null || remove_work
fi

# Run ids name the run in the history, its log and its command-line commands: two
# runs of one project never share one, even within one second. Each run claims its
# id in a list kept in the repository's git folder (shared by its worktrees, whose
# runs the history keeps under the main project), with a suffix when it is taken.
claim_run_id() {
  local base reg fd="" n=1
  printf -v base 'run-%(%m%d-%H%M%S)T' -1
  RUN_ID=$base
  if reg=$(git_read -C "$PROJECT" rev-parse --path-format=absolute --git-common-dir 2>/dev/null) &&
    [ -d "$reg" ] && [ ! -L "$reg" ]; then
    reg="$reg/norvane-run-ids"
  else
    reg="$STATE_DIR/run-ids"
  fi
  [ -L "$reg" ] && return 0
  { exec {fd}>>"$reg"; } 2>/dev/null || return 0
  [ -n "$HAVE_FLOCK" ] && flock -x "$fd"
  while grep -qxF -- "$RUN_ID" "$reg" 2>/dev/null; do
    n=$((n + 1))
    RUN_ID="$base-$n"
  done
  printf '%s\n' "$RUN_ID" >&"$fd"
  exec {fd}>&-
}
claim_run_id

printf -v STARTED '%(%s)T' -1
cl "$EFFORT"; EFFORT_CELL=$REPLY
META=(
  [run]=$RUN_ID [pid]=$SELF_PID [status]=running [project]=$PROJECT [engine]=$ENGINE
  [model]=$MODEL [effort]=$EFFORT [input]=$DOC [started]=$STARTED [ended]=""
  [phase_cur]="" [phase_total]=0 [cycle]=0 [cycle_max]=$MAX_CYCLES [gate]="" [activity]=""
  [tokens_in]=0 [tokens_out]=0 [tokens_cache_read]=0 [tokens_cache_create]=0 [cost_usd]=0
)
write_run
write_live
[ -n "$WORK" ] || fail_early "não foi possível criar a pasta temporária"

command -v jq >/dev/null 2>&1 || fail_early "jq não encontrado no PATH; instale o pacote jq"
command -v git >/dev/null 2>&1 || fail_early "git não encontrado no PATH"
git_read -C "$PROJECT" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  fail_early "o projeto não é um repositório git: $PROJECT"

# git works only in the project folder. A copied project's git can work elsewhere: a
# core.worktree naming another folder, or a .git file (or link) that leads to another
# repository's git folder. A linked worktree whose git folder links back here and a
# submodule whose git folder names this folder as its work tree are the folder's own.
# One path printed by a command, kept whole: a folder's name may end in a line feed.
path_of() { # command... -> the path in REPLY
  REPLY=$("$@" && printf x) || return 1
  REPLY=${REPLY%x}
  REPLY=${REPLY%$'\n'}
}
work_tree_refusal() { # -> 0 and the refusal in REPLY when git works elsewhere
  local here top gd back other
  path_of realpath -e -- "$PROJECT" || return 1
  here=$REPLY
  path_of git_read -C "$PROJECT" rev-parse --show-toplevel 2>/dev/null || return 1
  top=$REPLY
  path_of realpath -e -- "$top" 2>/dev/null && top=$REPLY
  if [ "$top" != "$here" ]; then
    REPLY="recusado: o git de $here trabalha em outra pasta, $top; o Norvane só usa o git na pasta do projeto"
    return 0
  fi
  path_of git_read -C "$PROJECT" rev-parse --absolute-git-dir 2>/dev/null || return 1
  path_of realpath -e -- "$REPLY" || return 1
  gd=$REPLY
  [ -d "$here/.git" ] && [ ! -L "$here/.git" ] && [ "$gd" = "$here/.git" ] && return 1
  if [ -f "$gd/gitdir" ]; then
    back=$(cat -- "$gd/gitdir" && printf x)
    back=${back%x}
    back=${back%$'\n'}
    back=${back%$'\r'}
    [[ $back == /* ]] || back="$gd/$back"
    path_of realpath -m -- "$back" && back=$REPLY
    [ "$back" = "$here/.git" ] && return 1
    other=${back%/.git}
  else
    [ -n "$(git_read -C "$PROJECT" config --local --get core.worktree 2>/dev/null)" ] && return 1
    other=${gd%/.git}
  fi
  REPLY="recusado: o .git de $here leva ao repositório de outra pasta, $other; o Norvane só usa o git na pasta do projeto"
  return 0
}
work_tree_refusal && fail_early "$REPLY"
ENGINE_PATH=$(command -v "$ENGINE_BIN") || fail_early "engine não encontrada no PATH: $ENGINE_BIN"
[ -f "$DOC" ] || fail_early "documento de fases não encontrado: $DOC"

# A document named inside the project that a link takes outside it: the engine that
# works on it would write there.
doc_named=$(realpath -s -m -- "$DOC" 2>/dev/null)
if [[ "$doc_named" == "$PROJECT/"* ]]; then
  doc_real=$(realpath -e -- "$DOC" 2>/dev/null)
  [[ "$doc_real" == "$PROJECT/"* ]] ||
    fail_early "recusado: o documento de fases $DOC leva para fora do projeto por um link simbólico ($doc_real)"
fi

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
exclude_file=$(git_read rev-parse --git-path info/exclude 2>/dev/null)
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
# One pass of awk over the bytes (a phase of a hundred thousand tasks is read in
# linear time), its results one file per field, each read back whole by mapfile.
# A leading byte-order mark and the line ends of Windows are not text; titles come
# out trimmed, with control characters (terminal escapes) shown as their visible
# symbols; the text of each phase goes to one file ("bodies", at an offset). The
# document is read as it is, so that a secret that is also ordinary text (a digit, a
# word) cannot take a heading's number or a phase's text away; the secrets are hidden
# in the titles the state files show.
PARSE_AWK=$SECRETS_LIB'
function trim(s,   i, j, n) {
  n = length(s)
  for (i = 1; i <= n && index(WS, substr(s, i, 1)); i++) ;
  for (j = n; j >= i && index(WS, substr(s, j, 1)); j--) ;
  return substr(s, i, j - i + 1)
}
function visible(s,   k) {
  if (s !~ /[\001-\010\013-\037\177]|\302[\200-\237]/) return s
  for (k = 1; k <= NCTRL; k++)
    if (index(s, CTRL[k])) gsub(CTRL[k], PIC[k], s)
  return s
}
function close_phase() {
  if (!inph) return
  print tk0 > (W "/ph.tk0"); print ntk_in > (W "/ph.ntk")
  print boff > (W "/ph.boff"); print blen > (W "/ph.blen")
  inph = 0
}
function body(s) {
  print s > (W "/bodies")
  blen += length(s) + 1
  off += length(s) + 1
}
function cell(s) { gsub(/\t/, " ", s); return s }
BEGIN {
  W = ENVIRON["NV_WORK"]; CARD = ENVIRON["NV_CARD"]; MCELL = ENVIRON["NV_MODEL_CELL"]
  ECELL = ENVIRON["NV_EFFORT_CELL"]
  load_secrets()
  WS = " \t\r\v\f"
  # C0 but tab and line feed, and DEL: the control pictures U+2400 to U+2421; C1
  # (U+0080 to U+009F): the picture of ESC and the character of its 7-bit form.
  for (c = 1; c < 32; c++) {
    if (c == 9 || c == 10) continue
    CTRL[++NCTRL] = sprintf("%c", c); PIC[NCTRL] = sprintf("\342\220%c", 128 + c)
  }
  CTRL[++NCTRL] = "\177"; PIC[NCTRL] = "\342\220\241"
  for (c = 128; c < 160; c++) {
    CTRL[++NCTRL] = sprintf("\302%c", c); PIC[NCTRL] = sprintf("\342\220\233%c", c - 64)
  }
  printf "" > (W "/bodies"); printf "" > (W "/ph.num"); printf "" > (W "/tasks")
}
{
  line = $0
  if (NR == 1 && substr(line, 1, 3) == "\357\273\277") line = substr(line, 4)
  n = length(line)
  if (n && substr(line, n, 1) == "\r") line = substr(line, 1, n - 1)
  if (match(line, /^##[[:space:]]+Phase[[:space:]]+[0-9]+:/)) {
    close_phase()
    for (j = RLENGTH - 1; j > 0 && substr(line, j, 1) ~ /[0-9]/; j--) ;
    num = substr(line, j + 1, RLENGTH - 1 - j)
    sub(/^0+/, "", num)
    if (num == "") num = "0"
    title = visible(trim(substr(line, RLENGTH + 1)))
    print num > (W "/ph.num"); print title > (W "/ph.title"); print cell(redact(title)) > (W "/ph.cell")
    tk0 = ntk; ntk_in = 0; boff = off; blen = 0; inph = 1
    body(line)
    next
  }
  if (line ~ /^##[[:space:]]/) { close_phase(); next }
  if (inph) {
    body(line)
    if (match(line, /^[-*][[:space:]]+\[[ xX]\][[:space:]]/)) {
      ntk++; ntk_in++
      t = cell(redact(visible(trim(substr(line, RLENGTH + 1)))))
      print "TASK\t" num "\t" ntk_in "\tpending\t" MCELL "\t" ECELL "\t" t > (W "/tasks")
    }
  } else if (CARD == "" && match(line, /^[Cc]ard:/)) {
    CARD = trim(substr(line, RLENGTH + 1))
  }
}
END {
  close_phase()
  print CARD > (W "/card")
}'
parse_document() {
  cl "$MODEL"
  tr -d '\000' <"$DOC" |
    LC_ALL=C NV_SECRET_NAMES=$SECRET_NAMES NV_WORK=$WORK NV_CARD=$CARD NV_MODEL_CELL=$REPLY NV_EFFORT_CELL=$EFFORT_CELL \
      awk "$PARSE_AWK" || return 1
  mapfile -t PH_NUM <"$WORK/ph.num"
  [ ${#PH_NUM[@]} -gt 0 ] || return 0
  mapfile -t PH_TITLE <"$WORK/ph.title"
  mapfile -t PH_CELL <"$WORK/ph.cell"
  mapfile -t PH_TK0 <"$WORK/ph.tk0"
  mapfile -t PH_NTK <"$WORK/ph.ntk"
  mapfile -t PH_BOFF <"$WORK/ph.boff"
  mapfile -t PH_BLEN <"$WORK/ph.blen"
  TASKS_FILE="$WORK/tasks"
  IFS= read -r CARD <"$WORK/card"
  local i
  for i in "${!PH_NUM[@]}"; do
    PH_STATUS[i]=pending PH_ATTEMPT[i]=0 PH_GATES[i]="pending pending pending pending"
  done
}
parse_document || fail_early "não foi possível ler o documento de fases: $DOC"
META[phase_total]=${#PH_NUM[@]}
[ "${#PH_NUM[@]}" -gt 0 ] || fail_early "nenhuma fase encontrada em $DOC (esperado \"## Phase N: título\")"
write_run

# The text of a phase as the document gives it.
phase_body() { # index
  tail -c +$((PH_BOFF[$1] + 1)) -- "$WORK/bodies" | head -c "${PH_BLEN[$1]}"
}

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

# A text this long no longer passes as one argument (the system's limit for one is
# 128 KiB): claude and codex read the prompt on standard input; the Cursor agent,
# which takes it as an argument, is sent to a copy in the state folder instead.
ARG_PROMPT_MAX=100000
PROMPT_FILE="$STATE_DIR/prompt.md"
engine_args() { # prompt file -> ENGINE_ARGS, ENGINE_STDIN
  local size
  ENGINE_ARGS=()
  ENGINE_STDIN=$1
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
      # "-": the prompt comes on standard input.
      ENGINE_ARGS+=(-)
      ;;
    cursor)
      ENGINE_ARGS=(-p --force --trust --output-format stream-json)
      [ -n "$MODEL" ] && ENGINE_ARGS+=(--model "$MODEL")
      ENGINE_STDIN=/dev/null
      size=$(wc -c <"$1")
      if [ "$size" -le "$ARG_PROMPT_MAX" ]; then
        ENGINE_ARGS+=("$(cat -- "$1")")
      elif atomic_write "$PROMPT_FILE" "$(cat -- "$1")"; then
        ENGINE_ARGS+=("As instruções desta sessão estão no arquivo .phases/state/prompt.md (grande demais para a linha de comando). Leia o arquivo inteiro e siga-as.")
      fi
      ;;
  esac
}

# Reads tagged lines of one session, prints the activity, keeps live.tsv current and
# leaves the session's totals in $WORK/call.sum, its text in $WORK/call.txt and the
# task states it reported in $WORK/call.tasks.
consume_stream() {
  local tag a b c d e f g tin=0 tout=0 tcr=0 tcc=0 cost=0 err=0 re_run re_done text n
  re_run='task[[:space:]]+([0-9]+)[[:space:]]+em[[:space:]]+execu'
  re_done='task[[:space:]]+([0-9]+)[[:space:]]+conclu'
  : >"$WORK/call.txt"
  while IFS=$'\t' read -r tag a b c d e f g; do
    case "$tag" in
      TEXT)
        text=$a${b:+	$b}
        redact "$text"
        printf '%s\n' "$REPLY" >>"$WORK/call.txt"
        # Task markers are reported in the one wording the build view reads.
        if [[ "$text" =~ $re_run ]]; then
          n=$((10#${BASH_REMATCH[1]}))
          LIVE_KEY[n]="$n	running"
          say "task $n em execucao"
          touch_live
        elif [[ "$text" =~ $re_done ]]; then
          n=$((10#${BASH_REMATCH[1]}))
          LIVE_KEY[n]="$n	done"
          say "task $n concluida"
          touch_live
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
          touch_live
        fi
        ;;
      MODEL)
        [ -z "$MODEL" ] && LIVE_MODEL=$a && touch_live
        ;;
      USAGE)
        tin=$((tin + a)); tout=$((tout + b)); tcr=$((tcr + c)); tcc=$((tcc + d))
        cost=$(awk -v x="$cost" -v y="$e" 'BEGIN { printf "%.6f", x + y }')
        [ "$f" = 1 ] && err=1
        LIVE_TOKENS="$tin	$tout	$tcr	$tcc	$cost	1"
        touch_live
        ;;
      ERR)
        redact "$a"
        say "erro da engine: $REPLY"
        printf '%s\n' "$REPLY" >>"$WORK/call.txt"
        ;;
    esac
  done
  [ "$LIVE_PENDING" -gt 0 ] && write_live
  printf '%s %s %s %s %s %s %s\n' "$tin" "$tout" "$tcr" "$tcc" "$cost" "$err" "$LIVE_MODEL" >"$WORK/call.sum"
  local tasks=""
  [ ${#LIVE_KEY[@]} -gt 0 ] && printf -v tasks '%s\n' "${LIVE_KEY[@]}"
  printf '%s' "$tasks" >"$WORK/call.tasks"
}

# A new pipe for each stream: a redactor that outlives its stream never reads the next.
# Without one the stream is dropped, never kept unredacted.
FIFO_N=0
new_fifo() { # -> REPLY
  FIFO_N=$((FIFO_N + 1))
  REPLY="$WORK/out.$FIFO_N"
  mkfifo "$REPLY" 2>/dev/null || REPLY=/dev/null
}

# A redactor ends when the last holder of its stream closes it. Something the engine
# or the tests left running may hold it on: what it has written is kept (it writes
# line by line) and the run goes on; the group's end takes it.
end_redactor() { # pid
  local n
  for ((n = 0; n < 50; n++)); do
    alive "$1" || break
    sleep 0.1
  done
  alive "$1" || wait "$1" 2>/dev/null
  return 0
}

# What an engine that has exited left running in our process group: the members whose
# parent is outside the group (the core or init took them in), with what they started.
# Everything of ours has its parent in the group. Only when we lead the group, as the
# core starts us: otherwise it is our caller's. Sets LEFT (pids).
engine_leftovers() {
  LEFT=()
  local f line rest pid st ppid pgrp n
  local -A parent=()
  for f in /proc/[0-9]*/stat; do
    { read -r line <"$f"; } 2>/dev/null || continue
    pid=${line%% *}
    rest=${line##*) }
    st=${rest%% *}
    rest=${rest#* }
    ppid=${rest%% *}
    rest=${rest#* }
    pgrp=${rest%% *}
    [ "$pgrp" = "$SELF_PID" ] && [ "$st" != Z ] && parent[$pid]=$ppid
  done
  [ -n "${parent[$SELF_PID]:-}" ] || return 0
  local -a todo=()
  for pid in "${!parent[@]}"; do
    [ "$pid" != "$SELF_PID" ] && [ -z "${parent[${parent[$pid]}]:-}" ] && todo+=("$pid")
  done
  while [ ${#todo[@]} -gt 0 ]; do
    pid=${todo[-1]}
    unset 'todo[-1]'
    LEFT+=("$pid")
    for n in "${!parent[@]}"; do [ "${parent[$n]}" = "$pid" ] && todo+=("$n"); done
  done
  return 0
}

# The engine, for its exit status. What it left running in the background may hold its
# output open, and with it our reader and the run (a development server started with
# "&" would hold it for ever): once the engine itself has exited, what it left gets a
# short grace and is then ended.
engine_call() { # arguments...
  "$ENGINE_PATH" "$@"
  local rc=$? n
  for ((n = 0; n < 30; n++)); do
    engine_leftovers
    [ ${#LEFT[@]} -eq 0 ] && break
    # A leftover may start another before its end reaches it.
    [ "$n" -ge 20 ] && kill -KILL "${LEFT[@]}" 2>/dev/null
    sleep 0.1
  done
  return "$rc"
}

# Runs one engine session in the background (so that a signal reaches our trap at
# once) and folds its totals into the run. Its standard error reaches the temporary
# folder only without the secrets. Sets CALL_OK (1/0) and CALL_ERROR_TEXT.
run_engine() { # prompt file
  engine_args "$1"
  rm -f "$WORK/call.sum" "$WORK/call.rc" "$WORK/call.tasks"
  new_fifo
  local fifo=$REPLY
  redact_stream flush <"$fifo" >"$WORK/call.err" &
  local redactor=$!
  (
    set -o pipefail
    engine_call "${ENGINE_ARGS[@]}" <"$ENGINE_STDIN" 2>"$fifo" |
      jq --unbuffered -Rrc "$JQ_STREAM" 2>/dev/null | consume_stream
    st=("${PIPESTATUS[@]}")
    printf '%s\n' "${st[0]}" >"$WORK/call.rc"
  ) &
  wait $!
  end_redactor "$redactor"
  [ "$fifo" = /dev/null ] || rm -f -- "$fifo"
  rm -f -- "$PROMPT_FILE" 2>/dev/null
  local rc tin tout tcr tcc cost err model
  rc=$(cat "$WORK/call.rc" 2>/dev/null || echo 1)
  read -r tin tout tcr tcc cost err model 2>/dev/null <"$WORK/call.sum" ||
    { tin=0 tout=0 tcr=0 tcc=0 cost=0 err=1 model=""; }
  # Finished work moves from live.tsv into run.tsv: zero the live tokens first, so a
  # reader in between sees too little rather than the same tokens twice.
  LIVE_TOKENS="0	0	0	0	0	0"
  [ -n "$model" ] && LIVE_MODEL=$model
  local l
  if [ -s "$WORK/call.tasks" ]; then
    while IFS= read -r l; do LIVE_KEY[${l%%	*}]=$l; done <"$WORK/call.tasks"
  fi
  write_live
  META[tokens_in]=$((META[tokens_in] + tin))
  META[tokens_out]=$((META[tokens_out] + tout))
  META[tokens_cache_read]=$((META[tokens_cache_read] + tcr))
  META[tokens_cache_create]=$((META[tokens_cache_create] + tcc))
  META[cost_usd]=$(awk -v x="${META[cost_usd]}" -v y="$cost" 'BEGIN { s = sprintf("%.6f", x + y); sub(/0+$/, "", s); sub(/\.$/, "", s); print s }')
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
  if git_read rev-parse -q --verify HEAD >/dev/null 2>&1; then
    GIT_INDEX_FILE=$idx git_read read-tree HEAD 2>/dev/null
  fi
  GIT_INDEX_FILE=$idx git_read add -A -- . >/dev/null 2>&1
  GIT_INDEX_FILE=$idx git_read write-tree 2>/dev/null
}

# ------------------------------------------------------------------ prompts
phase_prompt() { # index, cycle, feedback
  local i=$1 cycle=$2 feedback=$3
  printf '%s\n\n' "Você é o desenvolvedor deste projeto e vai executar a fase ${PH_NUM[$i]} (\"${PH_TITLE[$i]}\") do documento de fases $DOC."
  phase_body "$i"
  printf '\n%s\n' "Regras desta sessão:"
  printf '%s\n' "- Implemente o que esta fase pede, alterando os arquivos do projeto diretamente."
  printf '%s\n' "- Não faça commit nem mude de branch: o harness faz o commit da fase."
  printf '%s\n' "- Ao começar cada tarefa da lista, escreva numa linha sozinha \"task <n> em execucao\"; ao concluí-la, \"task <n> concluida\" (n conta as tarefas da fase a partir de 1)."
  if [ -n "$TEST_CMD" ]; then
    printf '%s\n' "- O comando de testes do projeto é: $TEST_CMD — ele precisa passar ao final."
  fi
  if [ "$cycle" -gt 1 ] && [ -n "$feedback" ]; then
    printf '\n%s\n%s\n' "Esta é a tentativa $cycle de $MAX_CYCLES. A tentativa anterior não passou:" "$feedback"
    printf '%s\n' "Corrija o problema sem desfazer o que já está certo."
  fi
}

review_prompt() { # index, base tree
  local i=$1 base=$2 stat
  stat=$(git_read diff --no-ext-diff --no-textconv --stat "$base" -- . 2>/dev/null | tail -n 60)
  printf '%s\n\n' "Revise, de forma independente, o trabalho da fase ${PH_NUM[$i]} (\"${PH_TITLE[$i]}\") do documento de fases $DOC neste repositório."
  phase_body "$i"
  printf '\n%s\n' "As mudanças ainda não estão em commit (compare com o commit atual: git diff HEAD, e os arquivos novos em git status)."
  [ -n "$stat" ] && printf '%s\n%s\n' "Resumo das mudanças:" "$stat"
  printf '\n%s\n' "Não altere nenhum arquivo. Verifique se a fase foi cumprida e se há erros evidentes."
  printf '%s\n' "Termine com uma linha sozinha: \"VEREDITO: APROVADO\" ou \"VEREDITO: REPROVADO — <motivo>\"."
}

set_gate() { # index, gate number, word
  local -a g
  read -r -a g <<<"${PH_GATES[$1]}"
  g[$2]=$3
  PH_GATES[$1]="${g[*]}"
  META[gate]="G$2"
  write_run
}

# The tasks of phase `index` are the lines PH_TK0 + 1 .. PH_TK0 + PH_NTK of TASKS_FILE;
# each takes the phase's model. "live" takes the state the engine reported for the
# task, when it reported one.
TASKS_AWK='
BEGIN { FS = OFS = "\t"; m = ENVIRON["NV_MODEL_CELL"]; LIVE = ENVIRON["NV_LIVE"] }
FILENAME == LIVE { live[$1] = $2; next }
FNR > first && FNR <= last {
  if (which == "not-done" && $4 == "done") { print; next }
  if (which == "running" && $4 != "running") { print; next }
  s = status
  if (s == "live") s = ($3 in live) ? live[$3] : $4
  $4 = s; $5 = m
}
{ print }'
set_phase_tasks() { # index, status or "live", which: all (default), "not-done" or "running"
  [ "${PH_NTK[$1]}" -gt 0 ] || return 0
  local live="$WORK/call.tasks"
  [ -f "$live" ] || live=/dev/null
  cl "${PH_MODEL[$1]:-$MODEL}"
  LC_ALL=C NV_MODEL_CELL=$REPLY NV_LIVE=$live awk -v first="${PH_TK0[$1]}" -v last=$((PH_TK0[$1] + PH_NTK[$1])) \
    -v status="$2" -v which="${3:-all}" "$TASKS_AWK" "$live" "$TASKS_FILE" >"$TASKS_FILE.new" &&
    mv -f -- "$TASKS_FILE.new" "$TASKS_FILE"
}

# ------------------------------------------------------------------ one phase
run_phase() { # index -> 0 done, 1 failed
  local i=$1 num=${PH_NUM[$1]} cycle=0 feedback="" base ok wrote t
  CUR_PHASE=$num
  CUR_INDEX=$i
  META[phase_cur]=$num
  PH_STATUS[$i]=running
  LIVE_PHASE=$num
  LIVE_KEY=()
  LIVE_MODEL=$MODEL
  set_phase_tasks "$i" pending
  CUR_PHASE=""
  say "[$((i + 1))/${#PH_NUM[@]}] Phase $num: ${PH_TITLE[$i]}"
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
    phase_prompt "$i" "$cycle" "$feedback" >"$WORK/prompt"
    run_engine "$WORK/prompt"
    PH_MODEL[$i]=${LIVE_MODEL:-$MODEL}
    set_phase_tasks "$i" live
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

    # G2: the project's tests; their output reaches the temporary folder only
    # without the secrets.
    if [ $ok = 1 ] && [ -n "$TEST_CMD" ]; then
      set_gate "$i" 2 run
      activity "rodando os testes do projeto"
      say "Gate 2 — rodando a suite: $TEST_CMD"
      new_fifo
      local fifo=$REPLY
      redact_stream flush <"$fifo" >"$WORK/test.out" &
      local redactor=$!
      bash -c "$TEST_CMD" </dev/null >"$fifo" 2>&1 &
      wait $!
      local trc=$?
      end_redactor "$redactor"
      [ "$fifo" = /dev/null ] || rm -f -- "$fifo"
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
        review_prompt "$i" "$base" >"$WORK/prompt"
        run_engine "$WORK/prompt"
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
      set_phase_tasks "$i" done
      META[gate]=""
      write_run
      return 0
    fi
    say "A tentativa $cycle da fase $num não passou."
  done
  PH_STATUS[$i]=failed
  set_phase_tasks "$i" incomplete not-done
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
  [ -n "$(git_read config user.email 2>/dev/null)" ] || who+=(-c user.email=norvane@localhost)
  [ -n "$(git_read config user.name 2>/dev/null)" ] || who+=(-c user.name=Norvane)
  git add -A -- . >/dev/null 2>&1
  if ! out=$(git "${who[@]}" commit -q --allow-empty --no-verify -F - <<<"$msg" 2>&1); then
    say "não foi possível criar o commit da fase $num: $(printf '%s' "$out" | tail -n 3 | tr '\n' ' ')"
    return 1
  fi
  say "Commit criado: $subject ($(git_read rev-parse --short HEAD))"
  return 0
}

# ------------------------------------------------------------------ the run
say "Run $RUN_ID: $DOC com $ENGINE${MODEL:+ ($MODEL)}, até $MAX_CYCLES tentativas por fase"
any_failed=0
for i in "${!PH_NUM[@]}"; do
  [ "${PH_NUM[$i]}" -lt "$FROM" ] && PH_STATUS[$i]=skipped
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
LIVE_KEY=()
if [ $any_failed = 1 ]; then
  META[activity]="a execução parou com erro"
  say "Execução encerrada com falha."
  finish failed 1
fi
META[activity]="todas as fases concluídas"
say "Execução concluída: todas as fases passaram."
finish finished 0
