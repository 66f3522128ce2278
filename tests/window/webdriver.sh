#!/usr/bin/env bash
# The real window through WebKitWebDriver.
#   webdriver.sh BUILD WxH      a first start at that window size: the home, the modes, the
#                               metrics panel of a new user and the settings are laid out
#                               whole (nothing spills, no text cut, nothing over a control);
#                               screenshots build/artifacts/window-wd-<view>-WxH.png
#   webdriver.sh BUILD recusa   a normal start, with WebKit's inspector server open, never
#                               takes a WebDriver session
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
mode=$2
e2e_setup "webdriver-$mode" "$1"
p="$E2E_WORK/loja"
e2e_project "$p"

if [ "$mode" = recusa ]; then
  # All the switch would give, but the switch itself.
  port=$(e2e_free_port)
  export WEBKIT_INSPECTOR_SERVER="127.0.0.1:$port"
  e2e_launch "$p"
  wd_port=$(e2e_free_port)
  export WD_URL="http://127.0.0.1:$wd_port" WD_SESSION="$E2E_WORK/wd.session"
  WebKitWebDriver --port="$wd_port" --target="127.0.0.1:$port" >"$E2E_WORK/webdriver.out" 2>&1 &
  E2E_WD_PID=$!
  e2e_wait 30 "o WebKitWebDriver responder" _e2e_wd_status
  # A session the program accepted comes back in well under a second; none must come.
  if timeout 8 node "$E2E_WD_MJS" session >/dev/null 2>&1; then e2e_fail "uma partida normal aceitou uma sessão do WebDriver"; fi
  grep -qs "automação do WebDriver aceita" "$NORVANE_DATA_DIR/logs/app.log" && e2e_fail "uma partida normal ligou a automação"
  e2e_has_window || e2e_fail "a janela se foi"
  echo ok
  exit 0
fi

export E2E_WINDOW_SIZE=$mode
e2e_webdriver
e2e_launch "$p"
size=$(_e2e_wd eval "return innerWidth + 'x' + innerHeight") || e2e_fail "sem o tamanho da página"
[ "$size" = "\"$mode\"" ] || e2e_fail "a página tem $size, não $mode"
e2e_first_run
look() {
  e2e_screenshot "$E2E_SHOT_DIR/window-wd-$1-$mode.png"
  e2e_layout
}
e2e_mode 1
e2e_appears "Tela do modo Início"
look inicio
e2e_mode 2
look conversar
e2e_mode 3
e2e_appears "Tela do modo Construir"
look construir
e2e_click "Painel" "toggle button"
e2e_wait 30 "o Painel de um usuário novo" e2e_shows "Sem série no período"
look painel
e2e_click "Configurações"
e2e_appears "Seções das configurações"
look configuracoes
echo ok
