#!/bin/sh
# Stands in for pkexec, sudo, zenity and kdialog: records its arguments, environment
# and standard input under $FAKE_LOG/<name>.*, keeps a copy of the package it was
# handed, and answers as the test asked.
name=$(basename "$0")
log="$FAKE_LOG"
printf '%s\n' "$@" > "$log/$name.args"
env > "$log/$name.env"
case "$name" in
  zenity|kdialog)
    [ -f "$log/prompt-cancel" ] && exit 1
    cat "$log/password.txt"
    exit 0 ;;
esac
cat > "$log/$name.stdin"
for a in "$@"; do
  case "$a" in *.deb|*.rpm) cp "$a" "$log/$name.package" ;; esac
done
status=0
[ -f "$log/$name.status" ] && status=$(cat "$log/$name.status")
[ "$status" -ne 0 ] && echo "$name: falhou de propósito" >&2
exit "$status"
