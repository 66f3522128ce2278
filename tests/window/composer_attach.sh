#!/usr/bin/env bash
# The conversation's composer takes what the desktop hands it: an image copied by another
# program and pasted with Ctrl+V, and a file dragged from another program and dropped on
# the composer. Both become attachments. The real program under Xvfb, a stand-in desktop
# program (xdesk.py) owning the clipboard and offering the drag, real keyboard and pointer
# input. Screenshots in build/artifacts/window-composer-attach-*.png.
set -uo pipefail
. "$(dirname "$0")/e2e_lib.sh"
e2e_enter "$@"
e2e_setup composer-attach "$1"
XDESK="$E2E_ROOT/tests/window/xdesk.py"
e2e_project "$E2E_WORK/loja"
helpers=()
stop_helpers() { for p in "${helpers[@]}"; do kill "$p" 2>/dev/null; done; }
trap 'code=$?; stop_helpers; (exit "$code"); e2e_cleanup' EXIT

# The pasted image is saved under the temporary folder: this test's own.
export TMPDIR="$E2E_WORK/tmp"
mkdir -p "$TMPDIR"
e2e_launch "$E2E_WORK/loja"
e2e_first_run
e2e_mode 2
e2e_gone "Tela do modo Código"
e2e_click "Primeira mensagem"

# Decodes two image files and fails unless their pixels are the same, the second a PNG.
cat >"$E2E_WORK/same_pixels.py" <<'EOF'
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402


def rgba(path):
    p = GdkPixbuf.Pixbuf.new_from_file(path)
    if not p.get_has_alpha():
        p = p.add_alpha(False, 0, 0, 0)
    w, h, s, d = p.get_width(), p.get_height(), p.get_rowstride(), p.get_pixels()
    return w, h, b"".join(d[y * s : y * s + w * 4] for y in range(h))


with open(sys.argv[2], "rb") as f:
    if f.read(8) != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{sys.argv[2]}: não é PNG")
a, b = rgba(sys.argv[1]), rgba(sys.argv[2])
if a[:2] != b[:2]:
    sys.exit(f"tamanho {a[:2]} != {b[:2]}")
if a[2] != b[2]:
    diff = [i for i in range(len(a[2])) if a[2][i] != b[2][i]]
    sys.exit(f"{len(diff)} bytes diferentes, o primeiro no pixel {diff[0] // 4}")
EOF

# paste_image FILE NAME: FILE copied in another program and pasted into the composer
# becomes the attachment NAME, a PNG file with the copied image's own pixels.
paste_image() {
  # Each its own file: the last one's "ok" must not stand for this one.
  local clip_out="$E2E_WORK/clip-$(basename "$1").out"
  "$E2E_PY" "$XDESK" clip-image "$1" >"$clip_out" 2>&1 &
  helpers+=($!)
  clip_ready() { grep -q ok "$clip_out"; }
  e2e_wait 30 "a imagem chegar à área de transferência" clip_ready
  e2e_keys ctrl+v
  e2e_appears "Remover anexo $2" "push button"
  local saved
  saved=$(find "$TMPDIR" -name "$2" -path '*/attachments/*')
  [ -n "$saved" ] || e2e_fail "a imagem colada não foi salva como $2"
  "$E2E_PY" "$E2E_WORK/same_pixels.py" "$1" "$saved" || e2e_fail "$2 não tem os pixels da imagem copiada"
  kill "${helpers[-1]}" 2>/dev/null
}

# Translucent pixels of every alpha beside opaque ones, which a trip through premultiplied
# alpha would round, and megabytes of them, more than the page's road takes in one piece.
convert -size 1280x720 gradient:'#3366cc00-#cc3366ff' -fill '#ffcc00' -draw 'rectangle 80,80 400,300' PNG32:"$E2E_WORK/copiada.png"
paste_image "$E2E_WORK/copiada.png" print.png
# WebKitGTK hands the page no file for a desktop image: it came from the clipboard reader.
pasted_logged() { grep -qs "anexos: colar via=plugin" "$NORVANE_DATA_DIR/logs/app.log"; }
e2e_wait 30 "a colagem ir para o log" pasted_logged
# An opaque picture, as screenshots are, which the clipboard reader takes by another road.
convert -size 1280x720 plasma:'#224488-#ddaa33' -alpha off PNG24:"$E2E_WORK/tela.png"
paste_image "$E2E_WORK/tela.png" "print (2).png"
e2e_screenshot "$E2E_SHOT_DIR/window-composer-attach-paste.png"

# A file dragged from another program and dropped on the composer.
printf 'preço do frete por região\n' >"$E2E_WORK/notas.txt"
"$E2E_PY" "$XDESK" drag-file "$E2E_WORK/notas.txt" >"$E2E_WORK/drag.out" 2>&1 &
helpers+=($!)
drag_ready() { grep -qE '^[0-9]+ [0-9]+$' "$E2E_WORK/drag.out"; }
e2e_wait 30 "a janela de origem do arraste aparecer" drag_ready
read -r sx sy <"$E2E_WORK/drag.out"
target=$(A11Y_TIMEOUT=$(e2e_left 60) "$E2E_PY" "$E2E_A11Y" point "Primeira mensagem") || e2e_fail "composer não encontrado"
read -r tx ty <<<"$target"
xdotool mousemove --sync "$sx" "$sy" mousedown 1
# GTK starts a drag only after the pointer has moved past its threshold, in steps.
for i in 1 2 3 4 5 6 7 8 9 10; do
  xdotool mousemove --sync $((sx + (tx - sx) * i / 10)) $((sy + (ty - sy) * i / 10))
  sleep 0.1
done
sleep 0.3
xdotool mouseup 1
e2e_appears "Remover anexo notas.txt" "push button"
# The composer took the drop: no file address was typed into the message.
if A11Y_TIMEOUT=2 e2e_shows "file://"; then e2e_fail "o endereço do arquivo foi escrito na mensagem"; fi
e2e_screenshot "$E2E_SHOT_DIR/window-composer-attach-drop.png"
echo ok
