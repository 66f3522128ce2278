#!/usr/bin/env bash
# Desktop popups against a notification server of our own on a private session bus,
# then the same program where no bus can be reached.
set -euo pipefail
test_bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

NV_NOTIFY_RECORD="$work/notify.jsonl" dbus-run-session -- bash -c '
  /usr/bin/python3 "$1" "$NV_NOTIFY_RECORD" &
  server=$!
  for _ in $(seq 1 200); do [ -f "$NV_NOTIFY_RECORD.ready" ] && break; sleep 0.05; done
  [ -f "$NV_NOTIFY_RECORD.ready" ] || { echo "servidor de notificações não subiu" >&2; exit 1; }
  "$2" --gtest_filter=Popup.*
  status=$?
  kill $server
  exit $status
' bash "$here/notification_server.py" "$test_bin"

NV_NOTIFY_RECORD="$work/refused.jsonl" dbus-run-session -- bash -c '
  /usr/bin/python3 "$1" "$NV_NOTIFY_RECORD" --fail &
  for _ in $(seq 1 200); do [ -f "$NV_NOTIFY_RECORD.ready" ] && break; sleep 0.05; done
  exec "$2" --gtest_filter=PopupRefused.*
' bash "$here/notification_server.py" "$test_bin"

NV_NOTIFY_RECORD="$work/plain.jsonl" dbus-run-session -- bash -c '
  /usr/bin/python3 "$1" "$NV_NOTIFY_RECORD" --no-markup &
  for _ in $(seq 1 200); do [ -f "$NV_NOTIFY_RECORD.ready" ] && break; sleep 0.05; done
  exec "$2" --gtest_filter=PopupPlain.*
' bash "$here/notification_server.py" "$test_bin"

DBUS_SESSION_BUS_ADDRESS="unix:path=$work/nenhum-barramento" "$test_bin" --gtest_filter=PopupNoBus.*
