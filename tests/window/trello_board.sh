#!/usr/bin/env bash
# Trello in the real window against the loopback imitation of Trello's API: the API key
# and the token are entered in "Integrações" (the authorisation page goes to a recording
# browser), the project's board is picked on the home's board view, a card is dragged to
# another list, and the imitation records the move. The window is driven through
# WebKitWebDriver: a token typed key by key through a loaded X server lost characters.
#
# The released program talks only to api.trello.com over verified HTTPS. The test runs it
# in private mount and network namespaces where api.trello.com is the loopback address,
# port 443 leads to the imitation, and the imitation's certificate is among the trusted
# ones; nothing of the machine's own configuration changes.
# Screenshots: build/artifacts/window-trello-settings.png, window-trello-board.png,
# window-trello-moved.png.
set -uo pipefail
if [ -z "${NV_TRELLO_NS:-}" ]; then
  export NV_TRELLO_NS=1
  # Without root, a user namespace of our own gives the rights over the other two.
  if [ "$(id -u)" -eq 0 ]; then exec unshare --mount --net bash "$0" "$@"; fi
  exec unshare --user --map-root-user --mount --net bash "$0" "$@"
fi
ip link set lo up || { echo "sem interface de loopback no namespace" >&2; exit 1; }
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup trello "$1"

KEY=chaveDaImitacao0123456789
TOKEN=tokenDaImitacao0123456789abcdef
imit_dir="$E2E_WORK/trello"
mkdir -p "$imit_dir" "$E2E_WORK/run"
chmod 700 "$E2E_WORK/run"
export XDG_RUNTIME_DIR="$E2E_WORK/run"

cat >"$imit_dir/world.json" <<EOF
{
  "key": "$KEY", "token": "$TOKEN",
  "me": {"id": "m1", "fullName": "Ana Souza", "username": "ana"},
  "boards": {
    "b1": {
      "name": "Loja virtual", "url": "https://trello.com/b/b1",
      "lists": [{"id": "l1", "name": "A fazer", "pos": 1}, {"id": "l2", "name": "Fazendo", "pos": 2}, {"id": "l3", "name": "Feito", "pos": 3}],
      "cards": [
        {"id": "c1", "name": "Página de preços", "idList": "l1", "pos": 65536, "url": "https://trello.com/c/c1"},
        {"id": "c2", "name": "Login com Google", "idList": "l1", "pos": 131072, "url": "https://trello.com/c/c2"},
        {"id": "c3", "name": "Relatório de vendas", "idList": "l2", "pos": 65536, "url": "https://trello.com/c/c3"}
      ],
      "members": [], "labels": [], "actions": []
    }
  }
}
EOF

imit_pid="" fwd_pid=""
trello_cleanup() {
  local code=$?
  for p in $fwd_pid $imit_pid; do kill "$p" 2>/dev/null; done
  (exit "$code")
  e2e_cleanup
}
trap trello_cleanup EXIT

"$E2E_PY" -u "$E2E_ROOT/tests/trello/imitation.py" "$imit_dir" >"$imit_dir/out" 2>&1 &
imit_pid=$!
e2e_wait 30 "a imitação do Trello subir" grep -qs "^port " "$imit_dir/out"
port=$(sed -n 's/^port //p' "$imit_dir/out")

# Port 443 of the loopback leads to the imitation's port.
cat >"$imit_dir/forward.py" <<'EOF'
import socket, sys, threading
target = ("127.0.0.1", int(sys.argv[1]))
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 443))
srv.listen(16)
open(sys.argv[2], "w").close()
def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
while True:
    c, _ = srv.accept()
    u = socket.create_connection(target)
    threading.Thread(target=pipe, args=(c, u), daemon=True).start()
    threading.Thread(target=pipe, args=(u, c), daemon=True).start()
EOF
"$E2E_PY" "$imit_dir/forward.py" "$port" "$imit_dir/forward.ready" &
fwd_pid=$!
e2e_wait 20 "o encaminhamento da porta 443" test -f "$imit_dir/forward.ready"

printf '127.0.0.1 localhost api.trello.com trello.com\n' >"$imit_dir/hosts"
mount --bind "$imit_dir/hosts" /etc/hosts || e2e_fail "sem /etc/hosts próprio"
cat /etc/ssl/certs/ca-certificates.crt "$imit_dir/cert.pem" >"$imit_dir/ca.crt"
mount --bind "$imit_dir/ca.crt" /etc/ssl/certs/ca-certificates.crt || e2e_fail "sem certificados próprios"

# The desktop's browser for https addresses: one that writes down what it was asked to open.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '#!/bin/sh\necho "$1" >>"%s"\n' "$E2E_WORK/browser.log" >"$E2E_WORK/bin/navegador"
chmod +x "$E2E_WORK/bin/navegador"
printf '[Desktop Entry]\nType=Application\nName=Navegador\nExec=%s %%u\nMimeType=x-scheme-handler/https;\n' "$E2E_WORK/bin/navegador" \
  >"$XDG_DATA_HOME/applications/nv-navegador.desktop"
printf '[Default Applications]\nx-scheme-handler/https=nv-navegador.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"

printf senha | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || e2e_fail "sem o chaveiro"

p="$E2E_WORK/loja"
e2e_project "$p"
e2e_webdriver
e2e_launch "$p"
e2e_first_run

# The key, the authorisation page, the token.
e2e_click "Configurações"
e2e_click "Integrações" "push button"
e2e_wait 20 "a seção do Trello" e2e_shows "Informe a API key para conectar."
e2e_fill "API key do Trello*" "$KEY"
e2e_click "Salvar" "push button"
# Saved, the key shows masked but for its last four characters.
e2e_wait 20 "a chave ser guardada" e2e_shows "********${KEY: -4}"
e2e_click "Conectar Trello" "push button"
e2e_wait 20 "a página de autorização abrir" grep -qs "^https://trello.com/1/authorize" "$E2E_WORK/browser.log"
grep -q "key=$KEY" "$E2E_WORK/browser.log" || e2e_fail "a página de autorização não leva a chave: $(cat "$E2E_WORK/browser.log")"
e2e_fill "Token do Trello*" "$TOKEN"
e2e_click "Salvar token" "push button"
e2e_wait 30 "a conta conectar" e2e_shows "Conectado ao Trello."
grep -q '"path": "/1/members/me"' "$imit_dir/requests.log" || e2e_fail "o token não foi verificado no Trello"
e2e_screenshot "$E2E_SHOT_DIR/window-trello-settings.png"

# The home's board: pick the board, then drag the first card to "Fazendo".
e2e_click "Configurações"
e2e_mode 1
e2e_click "Quadro" "radio button"
e2e_click "Quadro do Trello: Escolha um quadro*" "combo box"
# The list of boards takes the focus on its first board.
e2e_appears "Loja virtual"
e2e_keys Return
e2e_wait 30 "o quadro aparecer" e2e_shows "Relatório de vendas"
e2e_screenshot "$E2E_SHOT_DIR/window-trello-board.png"
e2e_layout

# Below the last card of "Fazendo": the end of that list.
_e2e_wd drag "Página de preços*" "Relatório de vendas*" 60 || e2e_fail "o card não foi arrastado"

moved() { grep -qs '"method": "PUT", "host": "api.trello.com", "path": "/1/cards/c1"' "$imit_dir/requests.log"; }
e2e_wait 30 "a imitação receber a mudança do card" moved
grep '"path": "/1/cards/c1"' "$imit_dir/requests.log" | grep '"PUT"' | grep -q 'idList=l2' || e2e_fail "o card foi para outra lista: $(grep c1 "$imit_dir/requests.log")"
grep '"path": "/1/cards/c1"' "$imit_dir/requests.log" | grep '"PUT"' | grep -q 'pos=131072' || e2e_fail "posição inesperada: $(grep c1 "$imit_dir/requests.log")"
# No sheet opened: the press was a drag, not a click.
e2e_shows "Fechar detalhe do card" && e2e_fail "o arrasto abriu o card"
e2e_screenshot "$E2E_SHOT_DIR/window-trello-moved.png"

# A click opens the card's sheet with its detail from the imitation; Escape closes it.
e2e_click "Login com Google*"
e2e_appears "Fechar detalhe do card"
e2e_screenshot "$E2E_SHOT_DIR/window-trello-sheet.png"
e2e_keys Escape
e2e_gone "Fechar detalhe do card"
echo ok
