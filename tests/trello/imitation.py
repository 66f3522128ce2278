#!/usr/bin/env python3
"""A loopback HTTPS imitation of the part of Trello's REST API the client uses.

Usage: imitation.py WORKDIR

It makes its own certificate (for api.trello.com, trello.com and outra.example) in
WORKDIR, listens on 127.0.0.1 at a free port and prints "port <n>" once ready. The
test describes the world in WORKDIR/world.json (read again whenever the file is
replaced) and finds every request it received, one JSON line each, in
WORKDIR/requests.log.

world.json:
  key, token        the credentials Trello accepts; any other Authorization gets 401
  readonly          true: writes get 401 (a token without write permission)
  me                the answer of /1/members/me
  boards            {board id: {name, url, lists, cards, members, labels, actions}}
                    served as given (actions newest first, paged with limit/before);
                    a card's own record (desc, checklists, attachments...) is its
                    detail, its "comments" the answer to its comment actions
  script            [{method, host?, path, query?, status, headers?, body?, size?,
                      delay?, stall?, trickle?, hold?, skip?}] answered before any route (skip: the
                    first n matching requests go on to the routes): size repeats
                    the body (or "x") to that many bytes, delay holds the answer
                    back, hold waits until the file WORKDIR/<hold> exists, stall
                    sends the headers and half a body and stops, trickle sends the
                    body one byte every that many seconds

Cards made with POST /1/cards get the ids n1, n2, ...; their checklists k1, k2, ...
"""
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

WORK = sys.argv[1]
WORLD = os.path.join(WORK, "world.json")
LOG = os.path.join(WORK, "requests.log")
lock = threading.Lock()
state = {"stamp": None, "world": {}, "made": 0, "hits": {}}


def world():
    """The current world; reloaded when the test has replaced the file."""
    with lock:
        try:
            st = os.stat(WORLD)
            stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
        except FileNotFoundError:
            stamp = None
        if stamp != state["stamp"]:
            state["stamp"] = stamp
            state["made"] = 0
            state["hits"] = {}
            if stamp is None:
                state["world"] = {}
            else:
                with open(WORLD, encoding="utf-8") as f:
                    state["world"] = json.load(f)
        return state["world"]


def log(entry):
    with lock:
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def find_list(w, list_id):
    for board_id, b in w.get("boards", {}).items():
        for l in b.get("lists", []):
            if isinstance(l, dict) and l.get("id") == list_id:
                return board_id, l
    return None, None


def find_card(w, card_id):
    for board_id, b in w.get("boards", {}).items():
        for c in b.get("cards", []):
            if isinstance(c, dict) and c.get("id") == card_id:
                return board_id, c
    return None, None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=None, stall=False, trickle=0):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            if stall:
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                time.sleep(30)
                return
            if trickle:
                for i in range(len(data)):
                    self.wfile.write(data[i : i + 1])
                    self.wfile.flush()
                    time.sleep(trickle)
                return
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def json(self, value, status=200):
        self.answer(status, json.dumps(value), {"Content-Type": "application/json"})

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        self.form = {k: v[0] for k, v in parse_qs(body, keep_blank_values=True).items()}
        url = urlsplit(self.path)
        host = (self.headers.get("Host") or "").split(":")[0]
        log({
            "method": self.command,
            "host": host,
            "path": url.path,
            "query": url.query,
            "auth": self.headers.get("Authorization"),
            "contentType": self.headers.get("Content-Type"),
            "body": body,
        })
        w = world()
        for s in w.get("script", []):
            if s.get("method", "GET") != self.command or s["path"] != url.path:
                continue
            if "host" in s and s["host"] != host:
                continue
            if "query" in s and s["query"] != url.query:
                continue
            if s.get("skip"):
                with lock:
                    key = json.dumps(s, sort_keys=True)
                    state["hits"][key] = state["hits"].get(key, 0) + 1
                    if state["hits"][key] <= s["skip"]:
                        continue
            if s.get("delay"):
                time.sleep(s["delay"])
            if s.get("hold"):
                while not os.path.exists(os.path.join(WORK, s["hold"])):
                    time.sleep(0.01)
            answer = s.get("body", "")
            if "size" in s:
                unit = (answer or "x").encode("utf-8")
                answer = (unit * (s["size"] // len(unit) + 1))[: s["size"]]
            self.answer(s.get("status", 200), answer, s.get("headers"), s.get("stall", False), s.get("trickle", 0))
            return
        if host != "api.trello.com" or not url.path.startswith("/1/"):
            self.answer(404, "not found")
            return
        expected = 'OAuth oauth_consumer_key="%s", oauth_token="%s"' % (w.get("key"), w.get("token"))
        if self.headers.get("Authorization") != expected:
            self.answer(401, "invalid token")
            return
        if self.command != "GET" and w.get("readonly"):
            self.answer(401, "unauthorized permission requested")
            return
        self.route(w, url.path[2:].strip("/").split("/"), parse_qs(url.query))

    def route(self, w, parts, query):
        boards = w.get("boards", {})
        if parts == ["members", "me"]:
            return self.json(w.get("me", {}))
        if parts == ["members", "me", "boards"]:
            return self.json([{"id": k, "name": b.get("name", ""), "url": b.get("url", "")}
                              for k, b in boards.items() if not b.get("closed")])
        if len(parts) >= 3 and parts[0] == "boards" and parts[1] in boards:
            b = boards[parts[1]]
            rest = parts[2:]
            if rest == ["actions"]:
                actions = b.get("actions", [])
                limit = int(query.get("limit", ["50"])[0])
                start = 0
                if "before" in query:
                    ids = [a.get("id") for a in actions]
                    start = ids.index(query["before"][0]) + 1 if query["before"][0] in ids else len(ids)
                return self.json(actions[start:start + limit])
            if rest == ["cards", "all"]:
                return self.json(b.get("cards", []))
            if len(rest) == 1 and rest[0] in ("lists", "cards", "members", "labels"):
                return self.json(b.get(rest[0], []))
        if len(parts) == 2 and parts[0] == "lists" and self.command == "GET":
            board_id, l = find_list(w, parts[1])
            if l is not None:
                return self.json({"id": l["id"], "name": l.get("name"), "closed": l.get("closed", False),
                                  "idBoard": board_id})
        if parts == ["cards"] and self.command == "POST":
            return self.create_card(w)
        if len(parts) == 3 and parts[0] == "cards" and parts[2] == "checklists" and self.command == "POST":
            board_id, c = find_card(w, parts[1])
            if c is None:
                return self.answer(404, "card not found")
            with lock:
                state["made"] += 1
                made = "k%d" % state["made"]
            c.setdefault("checklists", []).append({"id": made, "name": self.form.get("name"), "pos": 1,
                                                   "checkItems": []})
            return self.json({"id": made, "name": self.form.get("name")})
        if len(parts) == 3 and parts[0] == "checklists" and parts[2] == "checkItems" and self.command == "POST":
            for b in w.get("boards", {}).values():
                for c in b.get("cards", []):
                    for k in c.get("checklists", []):
                        if k.get("id") == parts[1]:
                            k["checkItems"].append({"name": self.form.get("name"), "pos": len(k["checkItems"]) + 1,
                                                    "state": "incomplete"})
                            return self.json({"id": "i%d" % len(k["checkItems"])})
            return self.answer(404, "checklist not found")
        if len(parts) == 3 and parts[0] == "cards" and parts[2] == "actions" and self.command == "GET":
            board_id, c = find_card(w, parts[1])
            if c is not None:
                return self.json(c.get("comments", []))
        if len(parts) == 2 and parts[0] == "cards":
            board_id, c = find_card(w, parts[1])
            if c is not None and self.command == "GET" and "attachments" in query:
                return self.json({k: v for k, v in c.items() if k != "comments"})
            if c is not None and self.command == "GET":
                return self.json({"id": c["id"], "idList": c.get("idList"), "idBoard": board_id})
            if c is not None and self.command == "PUT" and self.form:
                for k in ("name", "desc"):
                    c[k] = self.form.get(k, c.get(k))
                c["idLabels"] = [x for x in self.form.get("idLabels", "").split(",") if x]
                c["idMembers"] = [x for x in self.form.get("idMembers", "").split(",") if x]
                return self.json(c)
            if c is not None and self.command == "PUT":
                target = query.get("idList", [None])[0]
                if target is not None:
                    if find_list(w, target)[1] is None:
                        return self.answer(400, "invalid value for idList")
                    c["idList"] = target
                if "pos" in query:
                    c["pos"] = query["pos"][0]
                return self.json(c)
        self.answer(404, "The requested resource was not found.")

    def create_card(self, w):
        board_id, l = find_list(w, self.form.get("idList"))
        if l is None:
            return self.answer(400, "invalid value for idList")
        with lock:
            state["made"] += 1
            made = "n%d" % state["made"]
        card = {"id": made, "name": self.form.get("name", ""), "desc": self.form.get("desc", ""),
                "idList": l["id"], "pos": 1, "url": "https://trello.com/c/" + made,
                "idLabels": [x for x in self.form.get("idLabels", "").split(",") if x],
                "idMembers": [x for x in self.form.get("idMembers", "").split(",") if x]}
        w["boards"][board_id].setdefault("cards", []).append(card)
        return self.json({"id": made, "name": card["name"], "url": card["url"], "idList": l["id"],
                          "idBoard": board_id})

    do_GET = do_PUT = do_POST = do_DELETE = handle_any


def main():
    cert, key = os.path.join(WORK, "cert.pem"), os.path.join(WORK, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=imitacao-do-trello", "-keyout", key, "-out", cert,
         "-addext", "subjectAltName=DNS:api.trello.com,DNS:trello.com,DNS:outra.example"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
