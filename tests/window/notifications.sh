#!/usr/bin/env bash
# A run that ends while the window is in the background: the alert sound plays, the desktop
# popup reaches the notification server of the session bus, and the bell's centre lists it.
# The real program and core under Xvfb, the harness and fake engines, a notification server
# of our own and a fake sound player. Screenshot in build/artifacts/window-notifications.png.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup notifications "$1"
e2e_harness_engines ok

record="$E2E_WORK/popups.jsonl"
"$E2E_PY" "$E2E_ROOT/tests/notify/notification_server.py" "$record" &
e2e_wait 20 "o servidor de notificações subir" test -f "$record.ready"
printf '#!/bin/sh\necho "$@" >>"%s"\n' "$E2E_WORK/sounds.log" >"$E2E_WORK/bin/paplay"
chmod +x "$E2E_WORK/bin/paplay"

p="$E2E_WORK/loja"
e2e_phases_project "$p" '## Phase 1: Primeira\n- [ ] a\n## Phase 2: Segunda\n- [ ] b\n'

popup_shown() { grep -qs '"summary": "Execução concluída"' "$record"; }

e2e_launch "$p"
e2e_first_run
e2e_mode 3
e2e_appears "Tela do modo Construir"
e2e_click "Começar a construir" "push button"
# Another window takes the focus while the run goes on.
xlogo -geometry 200x200+1150+650 &
other=$!
other_window() { xdotool search --onlyvisible --class xlogo 2>/dev/null | head -n 1; }
e2e_wait 20 "a outra janela aparecer" sh -c "[ -n \"\$(xdotool search --onlyvisible --class xlogo 2>/dev/null)\" ]"
xdotool windowfocus --sync "$(other_window)" 2>/dev/null || true
e2e_wait 150 "o popup de execução concluída" popup_shown
grep -q '"body": "loja — todas as fases concluídas"' "$record" || e2e_fail "corpo do popup: $(cat "$record")"
grep -q '"app": "norvane"' "$record" || e2e_fail "popup sem o nome do aplicativo: $(cat "$record")"
e2e_wait 20 "o som tocar" grep -qs "notify.wav" "$E2E_WORK/sounds.log"
kill "$other" 2>/dev/null

xdotool windowfocus "$E2E_WINDOW" 2>/dev/null || true
e2e_click "Notificações, 1 não lida"
# The bell's tooltip would lie over the panel's button: the pointer leaves the bell.
xdotool mousemove --sync 700 450
e2e_wait 20 "a central mostrar a execução" e2e_shows "Execução concluída"
e2e_shows "loja — todas as fases concluídas" || e2e_fail "a central não mostra o corpo"
e2e_screenshot "$E2E_SHOT_DIR/window-notifications.png"
e2e_click "Marcar como lidas" "push button"
e2e_appears "Notificações"

# The settings sections of this part: the switches, and the versions in "Sobre e ajuda".
e2e_click "Configurações"
e2e_click "Notificações" "push button"
e2e_wait 20 "a seção de notificações" e2e_shows "Escolha como o Norvane avisa quando uma atividade longa termina."
e2e_click "Silenciar todas"
e2e_wait 20 "o som ficar desativado" e2e_shows "Desativado por Silenciar todas"
e2e_screenshot "$E2E_SHOT_DIR/window-notifications-settings.png"
e2e_click "Sobre e ajuda" "push button"
e2e_wait 20 "a versão do harness" e2e_shows "harness 1"
e2e_wait 20 "a versão do app" e2e_shows "Norvane 2.0.0"
e2e_shows "não instalado" || e2e_fail "sem o estado do comando norvane"
e2e_screenshot "$E2E_SHOT_DIR/window-about.png"
echo ok
