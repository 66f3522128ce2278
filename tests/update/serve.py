#!/usr/bin/env python3
"""Serves a folder over HTTPS on 127.0.0.1 with the given certificate.

Usage: serve.py DIR CERT KEY   (prints "port <n>" once it listens; runs until killed)
"""
import functools
import ssl
import sys
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer


class Quiet(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


root, cert, key = sys.argv[1:4]
httpd = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=root))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print(f"port {httpd.server_address[1]}", flush=True)
httpd.serve_forever()
