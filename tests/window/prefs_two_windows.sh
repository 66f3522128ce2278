#!/usr/bin/env bash
# Two real windows under Xvfb over one store: a preference set from the page of one
# window reaches the page of the other (and its own) as "prefs://changed".
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export NORVANE_DATA_DIR="$work/data"
mkdir -p "$NORVANE_DATA_DIR"
xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$build/tests/window_two_windows" >"$work/out.txt" 2>&1 ||
  { echo "o anúncio não chegou às duas janelas:" >&2; cat "$work/out.txt" >&2; exit 1; }
cat "$work/out.txt"
grep -q '^project-b: .*prefs://changed' "$work/out.txt"
grep -q '^main: .*prefs://changed' "$work/out.txt"
