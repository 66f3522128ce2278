#!/usr/bin/env python3
"""Prints the title of the window that holds the keyboard focus ("focus") or the
titles of every top-level window ("titles"), straight from the X server."""
import ctypes
import ctypes.util
import sys

x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                         ctypes.POINTER(ctypes.c_uint)]
x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                 ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x.XFree.argtypes = [ctypes.c_void_p]

d = x.XOpenDisplay(None)
if not d:
    sys.exit("sem display")
root = x.XDefaultRootWindow(d)
NET_WM_NAME = x.XInternAtom(d, b"_NET_WM_NAME", 0)


def title(w):
    t, fmt, n, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    if x.XGetWindowProperty(d, w, NET_WM_NAME, 0, 4096, 0, 0, ctypes.byref(t), ctypes.byref(fmt), ctypes.byref(n),
                            ctypes.byref(after), ctypes.byref(data)) != 0 or not data.value:
        return None
    s = ctypes.string_at(data.value, n.value).decode("utf-8", "replace")
    x.XFree(data)
    return s


def children(w):
    r, p, kids, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not x.XQueryTree(d, w, ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids), ctypes.byref(n)):
        return None, []
    out = [kids[i] for i in range(n.value)]
    if kids:
        x.XFree(kids)
    return p.value, out


if sys.argv[1:] == ["titles"]:
    for w in children(root)[1]:
        t = title(w)
        if t:
            print(t)
else:
    w, revert = ctypes.c_ulong(), ctypes.c_int()
    x.XGetInputFocus(d, ctypes.byref(w), ctypes.byref(revert))
    w = w.value
    # The focus may sit on a child of the top-level window: walk up to a titled one.
    while w and w != root and w > 1:
        t = title(w)
        if t:
            print(t)
            break
        w = children(w)[0]
