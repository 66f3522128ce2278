#!/usr/bin/env bash
# Self-update in the real window: a loopback HTTPS server offers a newer version signed
# with a throw-away key; the banner shows it, the settings section's check finds it, and
# "Atualizar e reiniciar" replaces the application image and starts it in the window's
# place (the new "image" is a script that leaves a mark when it starts).
set -uo pipefail
source "$(dirname "$0")/../window/e2e_lib.sh"
e2e_enter "$@"
e2e_setup update "$1"
here=$(cd "$(dirname "$0")" && pwd)

srv="$E2E_WORK/srv"
mkdir -p "$srv/harness/linux/$(uname -m)"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$E2E_WORK/key.pem" \
  -out "$E2E_WORK/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null ||
  e2e_fail "sem certificado"
minisign -G -W -p "$E2E_WORK/k.pub" -s "$E2E_WORK/k.key" >/dev/null || e2e_fail "sem chave"
export NV_UPDATE_MARKER="$E2E_WORK/reiniciado"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" > "$NV_UPDATE_MARKER"\n' >"$srv/Norvane-2.1.0.AppImage"
minisign -S -s "$E2E_WORK/k.key" -m "$srv/Norvane-2.1.0.AppImage" -x "$E2E_WORK/pkg.sig" -t "Norvane 2.1.0" >/dev/null ||
  e2e_fail "sem assinatura"

"$E2E_PY" "$here/serve.py" "$srv" "$E2E_WORK/cert.pem" "$E2E_WORK/key.pem" >"$E2E_WORK/port" &
server=$!
trap 'status=$?; kill $server 2>/dev/null; (exit $status); e2e_cleanup' EXIT
e2e_wait 30 "o servidor de atualização subir" grep -q '^port ' "$E2E_WORK/port"
port=$(sed -n 's/^port //p' "$E2E_WORK/port")
cat >"$srv/harness/linux/$(uname -m)/2.0.0" <<JSON
{"version":"2.1.0","notes":"Correções na conversa","pub_date":"2026-12-01T00:00:00Z",
 "platforms":{"linux-$(uname -m)":{"url":"https://127.0.0.1:$port/Norvane-2.1.0.AppImage",
 "signature":"$(base64 -w0 "$E2E_WORK/pkg.sig")"}}}
JSON

export APPIMAGE="$E2E_WORK/Norvane.AppImage"
printf '#!/bin/sh\necho antiga\n' >"$APPIMAGE"
chmod 755 "$APPIMAGE"
export NORVANE_UPDATE_TEST_ENDPOINT="https://127.0.0.1:$port/harness/{{target}}/{{arch}}/{{current_version}}?bundle_type={{bundle_type}}"
export NORVANE_UPDATE_TEST_PUBKEY=$(base64 -w0 "$E2E_WORK/k.pub")
export NORVANE_UPDATE_TEST_CA="$E2E_WORK/cert.pem"

project="$E2E_WORK/loja"
e2e_project "$project"
e2e_launch "$project"
e2e_first_run

# The page checks at once: the banner offers the new version.
e2e_appears "Atualizar e reiniciar" "push button"
A11Y_TIMEOUT=30 e2e_shows "Nova versão 2.1.0 disponível." || e2e_fail "o aviso não mostrou a versão"
e2e_screenshot "$E2E_SHOT_DIR/window-update-banner.png"

# The settings section finds the same version.
e2e_click "Configurações"
e2e_click "Atualizações"
e2e_click "Verificar atualizações" "push button"
e2e_appears "Baixar atualização" "push button"
A11Y_TIMEOUT=30 e2e_shows "Versão disponível:" || e2e_fail "a verificação não mostrou a versão disponível"
e2e_screenshot "$E2E_SHOT_DIR/window-update-check.png"
e2e_keys Escape
e2e_gone "Baixar atualização"

# Installing replaces the image and starts it in this process's place.
e2e_click "Atualizar e reiniciar" "push button"
end=$((SECONDS + $(e2e_left 90)))
until [ -s "$NV_UPDATE_MARKER" ]; do
  [ "$SECONDS" -ge "$end" ] && e2e_fail "o app não reiniciou com a versão nova"
  sleep 0.25
done
cmp -s "$APPIMAGE" "$srv/Norvane-2.1.0.AppImage" || e2e_fail "a AppImage não foi substituída"
[ "$(stat -c %a "$APPIMAGE")" = 755 ] || e2e_fail "a AppImage perdeu o modo"
[ "$(cat "$NV_UPDATE_MARKER")" = "$project" ] || e2e_fail "a versão nova começou com: $(cat "$NV_UPDATE_MARKER")"
grep -q "\[updater\] versão 2.1.0 instalada; reiniciando" "$E2E_WORK/app.out" "$NORVANE_DATA_DIR/logs/app.log" ||
  e2e_fail "o log não registrou a instalação"
E2E_APP_PID=""
echo ok
