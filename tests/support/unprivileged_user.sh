#!/bin/sh
# Makes the user that tests run as where a permission must hold (root passes them all).
# Idempotent; nothing to do unless the tests run as root. Several test runs may start at
# once, and useradd gives up while another holds the user database: try again.
user=norvane-test
[ "$(id -u)" = 0 ] || exit 0
tries=0
until id -u "$user" >/dev/null 2>&1; do
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" 2>/dev/null && break
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ]; then
    echo "não foi possível criar o usuário $user" >&2
    exit 1
  fi
  sleep 0.1
done
