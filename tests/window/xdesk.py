#!/usr/bin/python3
"""What another desktop program does with the application's window, for the real-window
tests: holds an image on the clipboard as an image editor does after "copy", or offers
a file to drag as a file manager does.

  xdesk.py clip-image PNG     owns the clipboard with the image (image/png and the other
                              image types GTK offers) until killed
  xdesk.py drag-file FILE     a small window at the screen's top left whose button drags
                              FILE (text/uri-list); prints "X Y", the button's centre on
                              screen, once it shows, and runs until killed
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402


def clip_image(path):
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    clipboard.set_image(pixbuf)
    clipboard.store()
    print("ok", flush=True)
    Gtk.main()


def drag_file(path):
    uri = GLib.filename_to_uri(path, None)
    win = Gtk.Window(title="origem do arraste")
    win.move(0, 0)
    button = Gtk.Button(label="arrastar")
    button.set_size_request(120, 60)
    button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    button.drag_source_add_uri_targets()

    def data_get(_widget, _ctx, data, _info, _time):
        data.set_uris([uri])

    button.connect("drag-data-get", data_get)
    win.add(button)

    def shown(*_args):
        def report():
            origin = button.get_window().get_origin()
            x, y = origin[-2], origin[-1]
            alloc = button.get_allocation()
            print(f"{x + alloc.x + alloc.width // 2} {y + alloc.y + alloc.height // 2}", flush=True)
            return False

        GLib.timeout_add(300, report)

    win.connect("map-event", shown)
    win.show_all()
    Gtk.main()


def main(argv):
    if len(argv) == 2 and argv[0] == "clip-image":
        clip_image(argv[1])
    elif len(argv) == 2 and argv[0] == "drag-file":
        drag_file(argv[1])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
