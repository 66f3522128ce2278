# Shared by the fake engines: parsing of the scenario words.
# Usage: fake_init "$NORVANE_FAKE_X" "$@"  then  opt key default / has word
fake_init() {
  FAKE_WORDS=",${1:-},"
  shift
  local log
  log=$(opt log "")
  if [ -n "$log" ]; then
    printf '%s\n' "$FAKE_NAME $*" >>"$log" 2>/dev/null || true
  fi
}
has() { [[ "$FAKE_WORDS" == *",$1,"* ]]; }
# opt KEY DEFAULT: value of the word "KEY=value" (the last one wins), else DEFAULT.
opt() {
  local IFS=, w v="$2" found=0
  for w in $FAKE_WORDS; do
    if [[ "$w" == "$1="* ]]; then
      v="${w#"$1="}"
      found=1
    fi
  done
  printf '%s' "$v"
  return 0
}
fake_common() {
  if has hang; then
    exec sleep 3600
  fi
  local hang_for
  hang_for=$(opt hang-for "")
  if [ -n "$hang_for" ]; then
    exec sleep "$hang_for"
  fi
  if has flood; then
    head -c 1200000 /dev/zero | tr '\0' 'x'
    exit 0
  fi
}
