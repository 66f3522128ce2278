#!/usr/bin/python3
"""Reads the running application's accessibility tree over AT-SPI, the way a screen reader
sees the window, so that a test can find a control by its accessible name and read what the
page shows without reaching into the page itself.

  a11y.py point NAME [ROLE]      centre "X Y" on screen of a showing, enabled object named NAME
  a11y.py shows TEXT [NAME]      waits until TEXT shows (inside the object named NAME)
  a11y.py gone NAME              waits until no showing object is named NAME
  a11y.py focused NAME           waits until the object named NAME holds the keyboard focus
  a11y.py holds NAME TEXT        waits until the text field named NAME holds TEXT (a password
                                 field, which shows only dots: as many characters)
  a11y.py dump                   prints the tree (for a failure report)

Every command but dump waits up to A11Y_TIMEOUT seconds (default 60) for the object. The
application is the one whose process id is A11Y_PID, else the one named "norvane"; with
A11Y_WINDOW set, only its window of that title is searched. A name ending in "*" matches
as a prefix. Exit status 1 when nothing showed in time.
"""
import os
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

TIMEOUT = float(os.environ.get("A11Y_TIMEOUT", "60"))
MAX_NODES = 30000


def application():
    app = _application()
    want = os.environ.get("A11Y_WINDOW")
    if app is None or not want:
        return app
    try:
        app.clear_cache()
        for i in range(app.get_child_count()):
            w = app.get_child_at_index(i)
            if w is not None and (w.get_name() or "") == want:
                return w
    except Exception:
        pass
    return None


def _application():
    desktop = Atspi.get_desktop(0)
    want_pid = int(os.environ.get("A11Y_PID", "0") or 0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            if want_pid and app.get_process_id() == want_pid:
                return app
            if not want_pid and (app.get_name() or "").lower().startswith("norvane"):
                return app
        except Exception:
            continue
    return None


def walk(root):
    """Depth-first over the showing part of the tree; a dead object is skipped."""
    stack = [root]
    seen = 0
    while stack and seen < MAX_NODES:
        node = stack.pop()
        seen += 1
        yield node
        try:
            n = node.get_child_count()
        except Exception:
            continue
        kids = []
        for i in range(n):
            try:
                kid = node.get_child_at_index(i)
            except Exception:
                kid = None
            if kid is not None:
                kids.append(kid)
        stack.extend(reversed(kids))


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def name_of(node):
    try:
        return node.get_name() or ""
    except Exception:
        return ""


def role_of(node):
    try:
        return node.get_role_name() or ""
    except Exception:
        return ""


def text_of(node):
    try:
        if "Text" not in (node.get_interfaces() or []):
            return ""
        return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)) or ""
    except Exception:
        return ""


def enabled(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.ENABLED)
    except Exception:
        return False


def matches(node, name, role, usable):
    n = name_of(node)
    ok = n.startswith(name[:-1]) if name.endswith("*") else n == name
    return ok and (not role or role_of(node) == role) and showing(node) and (not usable or enabled(node))


def find(name, role=None, usable=False):
    app = application()
    if app is None:
        return None
    app.clear_cache()
    for node in walk(app):
        if matches(node, name, role, usable):
            return node
    return None


def centre(node):
    r = node.get_extents(Atspi.CoordType.SCREEN)
    if r.width <= 0 or r.height <= 0:
        return None
    return r.x + r.width // 2, r.y + r.height // 2


def wait(step):
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            got = step()
        except Exception:
            got = None
        if got is not None:
            return got
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.25)


def visible_text(root):
    parts = []
    for node in walk(root):
        parts.append(name_of(node))
        parts.append(text_of(node))
    return "\n".join(p for p in parts if p)


def dump():
    app = application()
    if app is None:
        print("aplicação não encontrada no barramento de acessibilidade")
        return

    def rec(node, d):
        if d > 60:
            return
        extra = text_of(node)
        print("  " * d + f"[{role_of(node)}] {name_of(node)!r}" + (f" texto={extra[:80]!r}" if extra else ""))
        try:
            for i in range(node.get_child_count()):
                kid = node.get_child_at_index(i)
                if kid is not None:
                    rec(kid, d + 1)
        except Exception:
            pass

    rec(app, 0)


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, args = argv[0], argv[1:]
    if cmd == "dump":
        dump()
        return 0
    if cmd == "point" and args:
        name, role = args[0], (args[1] if len(args) > 1 else None)
        last = [None]

        # The page may still be laying itself out: only a place seen twice in a row counts.
        def step():
            node = find(name, role, usable=True)
            c = centre(node) if node is not None else None
            seen, last[0] = last[0], c
            if c is None or c != seen:
                return None
            return c

        got = wait(step)
        if got is None:
            print(f"a11y: {name!r} não apareceu em {TIMEOUT:.0f} s", file=sys.stderr)
            return 1
        print(f"{got[0]} {got[1]}")
        return 0
    if cmd == "shows" and args:
        text, scope = args[0], (args[1] if len(args) > 1 else None)

        def step():
            root = find(scope) if scope else application()
            if root is None:
                return None
            if scope is None:
                root.clear_cache()
            return True if text in visible_text(root) else None

        if wait(step) is None:
            print(f"a11y: {text!r} não apareceu em {TIMEOUT:.0f} s", file=sys.stderr)
            return 1
        return 0
    if cmd == "focused" and args:
        def step():
            app = application()
            if app is None:
                return None
            app.clear_cache()
            node = find(args[0])
            try:
                return True if node is not None and node.get_state_set().contains(Atspi.StateType.FOCUSED) else None
            except Exception:
                return None

        if wait(step) is None:
            print(f"a11y: {args[0]!r} não recebeu o foco em {TIMEOUT:.0f} s", file=sys.stderr)
            return 1
        return 0
    if cmd == "holds" and len(args) == 2:
        name, want = args

        def step():
            app = application()
            if app is None:
                return None
            app.clear_cache()
            node = find(name)
            if node is None:
                return None
            have = text_of(node)
            if role_of(node) == "password text":
                return True if len(have) == len(want) else None
            return True if have == want else None

        if wait(step) is None:
            node = find(name)
            print(f"a11y: {name!r} não ficou com o texto digitado (tem {len(text_of(node)) if node else 0} caracteres)",
                  file=sys.stderr)
            return 1
        return 0
    if cmd == "gone" and args:
        def step():
            if application() is None:
                return None
            return None if find(args[0]) is not None else True

        if wait(step) is None:
            print(f"a11y: {args[0]!r} não saiu em {TIMEOUT:.0f} s", file=sys.stderr)
            return 1
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
