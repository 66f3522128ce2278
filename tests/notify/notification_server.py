#!/usr/bin/python3
"""A stand-in for the desktop's notification daemon: owns org.freedesktop.Notifications on
the session bus and appends each Notify call, as one JSON line, to the file named by its
first argument. With "--fail" it answers every call with an error; with "--no-markup" it
says it reads no markup in a body (by default it does, as most desktops' servers)."""
import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
<arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>"""

record, flags = sys.argv[1], sys.argv[2:]
failing, markup = "--fail" in flags, "--no-markup" not in flags
counter = [0]


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "norvane", "1", "1.2")))
        return
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "body-markup"] if markup else ["body"],)))
        return
    if failing:
        invocation.return_dbus_error("org.freedesktop.Notifications.Error.Refused", "recusado pelo servidor")
        return
    app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
    with open(record, "a", encoding="utf-8") as f:
        f.write(json.dumps({"app": app, "replaces": replaces, "icon": icon, "summary": summary, "body": body,
                            "actions": actions, "hints": hints, "timeout": timeout}, ensure_ascii=False) + "\n")
    counter[0] += 1
    invocation.return_value(GLib.Variant("(u)", (counter[0],)))


def on_bus(conn, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)


def on_name(conn, name):
    with open(record + ".ready", "w") as f:
        f.write("ok")


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, None)
GLib.MainLoop().run()
