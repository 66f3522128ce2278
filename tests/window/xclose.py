#!/usr/bin/env python3
"""Asks a top-level window to close the way a window manager does (a WM_DELETE_WINDOW
message: "close", WINDOW-ID), or prints the width and height of its icon ("icon",
WINDOW-ID), straight from the X server."""
import ctypes
import ctypes.util
import sys

x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                 ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x.XFree.argtypes = [ctypes.c_void_p]


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


d = x.XOpenDisplay(None)
if not d:
    sys.exit("sem display")
what, win = sys.argv[1], int(sys.argv[2], 0)
if what == "close":
    ev = ClientMessage()
    ev.type = 33  # ClientMessage
    ev.window = win
    ev.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    ev.format = 32
    ev.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    ev.l[1] = 0  # CurrentTime
    x.XSendEvent(d, win, 0, 0, ctypes.byref(ev))
    # A round trip, not a flush: the X server drops what it has not read yet from a client
    # that has hung up, so on a loaded machine a flush followed by this script's exit could
    # lose the request and the window would never hear of it.
    x.XSync(d, 0)
elif what == "icon":
    t, f, n, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    atom = x.XInternAtom(d, b"_NET_WM_ICON", 0)
    if x.XGetWindowProperty(d, win, atom, 0, 2, 0, 0, ctypes.byref(t), ctypes.byref(f), ctypes.byref(n),
                            ctypes.byref(after), ctypes.byref(data)) != 0 or n.value < 2:
        sys.exit("sem ícone")
    dims = ctypes.cast(data, ctypes.POINTER(ctypes.c_long))
    print(f"{dims[0]}x{dims[1]}")
    x.XFree(data)
