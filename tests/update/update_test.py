#!/usr/bin/env python3
"""`norvane update` against a loopback HTTPS update server.

The test makes its own certificate and throw-away minisign keys, serves the manifest and
a signed package from 127.0.0.1, and points the test build's update settings at them.
The administrator tools (pkexec, sudo, zenity, kdialog) are fakes that record what they
were given; the typed password must reach sudo's standard input and nothing else.

Usage: update_test.py BUILD_DIR
"""
import base64
import fcntl
import json
import os
import platform
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.environ["NORVANE_BUILD_DIR"]
NORVANE = os.path.join(BUILD, "norvane")
HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "S3nh@-do-Teste-9071"
ARCH = platform.machine()


class Server:
    """Answers GET requests from a table of routes; keeps every path it was asked."""

    def __init__(self, certfile, keyfile):
        self.routes = {}
        self.requests = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                path = urlsplit(self.path).path
                route = server.routes.get(path)
                if route is None and path.startswith("/harness/"):
                    route = server.routes.get("/harness/")
                status, headers, body = route or (404, {}, b"nada")
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certfile, keyfile)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kw)


class UpdateCommand(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="nv-update-")
        w = cls.work
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{w}/key.pem", "-out", f"{w}/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"]).check_returncode()
        for name in ("a", "b"):
            run(["minisign", "-G", "-W", "-p", f"{w}/{name}.pub", "-s", f"{w}/{name}.key"]).check_returncode()
        with open(f"{w}/a.pub", "rb") as f:
            cls.pubkey = base64.b64encode(f.read()).decode()
        # The new version: a script, so that whatever starts it later shows it ran.
        cls.package = b"#!/bin/sh\necho 'Norvane 2.1.0'\n" + bytes(range(256)) * 64
        with open(f"{w}/pkg", "wb") as f:
            f.write(cls.package)
        cls.signature = cls.sign("a")
        cls.other_signature = cls.sign("b")
        # An older release, signed with the real key as what it is.
        cls.old_package = b"#!/bin/sh\necho 'Norvane 1.9.0'\n"
        with open(f"{w}/old", "wb") as f:
            f.write(cls.old_package)
        cls.old_signature = cls.sign("a", "old", "Norvane 1.9.0")
        cls.server = Server(f"{w}/cert.pem", f"{w}/key.pem")

    @classmethod
    def sign(cls, key, package="pkg", comment="Norvane 2.1.0"):
        w = cls.work
        run(["minisign", "-S", "-s", f"{w}/{key}.key", "-m", f"{w}/{package}", "-x", f"{w}/{package}.{key}.sig",
             "-t", comment]).check_returncode()
        with open(f"{w}/{package}.{key}.sig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.work)
        self.data = os.path.join(self.dir, "dados")
        self.log = os.path.join(self.dir, "log")
        self.fakes = os.path.join(self.dir, "bin")
        os.makedirs(self.log)
        os.makedirs(self.fakes)
        # Only the fakes and the few tools they use are on PATH.
        for tool in ("sh", "cat", "env", "cp", "basename"):
            os.symlink(shutil.which(tool), os.path.join(self.fakes, tool))
        with open(os.path.join(self.log, "password.txt"), "w") as f:
            f.write(PASSWORD + "\n")
        self.appimage = os.path.join(self.dir, "Norvane.AppImage")
        with open(self.appimage, "wb") as f:
            f.write(b"#!/bin/sh\necho 'Norvane 2.0.0'\n")
        os.chmod(self.appimage, 0o751)
        self.server.requests.clear()
        self.offer(self.manifest())

    def manifest(self, version="2.1.0", **overrides):
        m = {"version": version, "notes": "Correções", "pub_date": "2026-12-01T00:00:00Z",
             "platforms": {f"linux-{ARCH}": {"url": self.server.url("/pkg/norvane-2.1.0"),
                                             "signature": self.signature}}}
        m.update(overrides)
        return m

    def offer(self, manifest, package=None, package_status=200):
        body = manifest if isinstance(manifest, bytes) else json.dumps(manifest).encode()
        self.server.routes = {
            "/harness/": (200, {"Content-Type": "application/json"}, body),
            "/pkg/norvane-2.1.0": (package_status, {}, self.package if package is None else package),
        }

    def fresh_tools(self, present, failing):
        """A fresh case with these fake tools on PATH, the `failing` ones ending with 126."""
        self.setUp()
        self.fake(*present)
        for tool in failing:
            with open(os.path.join(self.log, f"{tool}.status"), "w") as f:
                f.write("126")

    def fake(self, *names):
        for name in names:
            shutil.copy(os.path.join(HERE, "fake_tool.sh"), os.path.join(self.fakes, name))

    def norvane(self, *args, bundle="appimage", pubkey=None, endpoint=None, ca=True):
        env = {
            "HOME": self.dir,
            "PATH": self.fakes,
            "NORVANE_DATA_DIR": self.data,
            "FAKE_LOG": self.log,
            "NORVANE_UPDATE_TEST_ENDPOINT": endpoint or self.server.url(
                "/harness/{{target}}/{{arch}}/{{current_version}}?bundle_type={{bundle_type}}"),
            "NORVANE_UPDATE_TEST_PUBKEY": self.pubkey if pubkey is None else pubkey,
            "NORVANE_UPDATE_TEST_BUNDLE": bundle,
        }
        if ca:
            env["NORVANE_UPDATE_TEST_CA"] = os.path.join(self.work, "cert.pem")
        if bundle == "appimage":
            env["APPIMAGE"] = self.appimage
        r = run([NORVANE, *args], env=env, cwd=self.dir)
        self.outputs = getattr(self, "outputs", "") + r.stdout + r.stderr
        return r

    def appimage_bytes(self):
        with open(self.appimage, "rb") as f:
            return f.read()

    def recorded(self, name, what="args"):
        path = os.path.join(self.log, f"{name}.{what}")
        if not os.path.exists(path):
            return None
        with open(path, "rb" if what == "package" else "r") as f:
            return f.read() if what == "package" else f.read().splitlines()

    # ------------------------------------------------------------------ --check

    def test_check_answers(self):
        cases = [
            ("newer", self.manifest(), [], 0, "atualização disponível: 2.1.0\n", ""),
            ("newer, json", self.manifest(), ["--json"], 0,
             '{"available":true,"version":"2.1.0","reason":null}\n', ""),
            ("same version", self.manifest("2.0.0"), [], 0,
             "nenhuma atualização disponível (versão atual 2.0.0)\n", ""),
            ("older, json", self.manifest("1.9.9"), ["--json"], 0,
             '{"available":false,"version":null,"reason":null}\n', ""),
            ("not json", b"<html>manuten\xc3\xa7\xc3\xa3o</html>", [], 1, "",
             "norvane: verificação de atualização falhou: manifesto de atualização inválido: não é um objeto JSON\n"),
            ("no platform", self.manifest(platforms={"darwin-aarch64": {"url": "https://x/p", "signature": "s"}}),
             [], 1, "", f"norvane: verificação de atualização falhou: o manifesto não oferece pacote para linux-{ARCH}\n"),
        ]
        for name, manifest, flags, status, out, err in cases:
            with self.subTest(name):
                self.offer(manifest)
                r = self.norvane(*flags, "update", "--check")
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, out, err))
        # The address carries the running version and the kind of installation.
        self.assertEqual(urlsplit(self.server.requests[-1]).path, f"/harness/linux/{ARCH}/2.0.0")
        self.assertEqual(urlsplit(self.server.requests[-1]).query, "bundle_type=appimage")

    def test_check_failures_of_the_server(self):
        s = socket.socket()  # a free port: bind, read it, close
        s.bind(("127.0.0.1", 0))
        free_port = s.getsockname()[1]
        s.close()
        self.server.routes["/harness/"] = (302, {"Location": f"http://127.0.0.1:{self.server.port}/m"}, b"")
        cases = [
            ("redirect to http", {}, "redirecionamento recusado: `http://127.0.0.1:"),
            ("unreachable", {"endpoint": f"https://127.0.0.1:{free_port}/harness/x"},
             "não foi possível contatar o servidor de atualização: a conexão com o servidor não foi aceita; "
             "confira a conexão com a internet\n"),
            ("unknown host", {"endpoint": "https://servidor-inexistente.invalid/harness/x"},
             "não foi possível contatar o servidor de atualização: o endereço do servidor não foi encontrado; "
             "confira a conexão com a internet\n"),
            ("untrusted certificate", {"ca": False},
             "não foi possível contatar o servidor de atualização: o certificado do servidor não foi aceito\n"),
            ("endpoint over http", {"endpoint": "http://127.0.0.1/harness/{{target}}"},
             "endpoint de atualização inválido `http://127.0.0.1/harness/linux`: só endereços https são aceitos"),
        ]
        for name, kw, start in cases:
            with self.subTest(name):
                r = self.norvane("update", "--check", **kw)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith("norvane: verificação de atualização falhou: " + start), r.stderr)

    # --------------------------------------------------------------- installing

    def test_appimage_is_replaced_keeping_its_mode(self):
        r = self.norvane("update")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "atualizado para 2.1.0; reabra o app\n", ""))
        self.assertEqual(self.appimage_bytes(), self.package)
        self.assertEqual(os.stat(self.appimage).st_mode & 0o7777, 0o751)
        self.assertEqual(run([self.appimage]).stdout, "Norvane 2.1.0\n")
        self.assertEqual([f for f in os.listdir(self.dir) if f.startswith(".Norvane")], [])

    def test_nothing_is_installed_from_a_bad_package_or_key(self):
        flipped = bytearray(self.package)
        flipped[len(flipped) // 2] ^= 0x01
        other = self.manifest()
        other["platforms"][f"linux-{ARCH}"]["signature"] = self.other_signature
        older = self.manifest()
        older["platforms"][f"linux-{ARCH}"]["signature"] = self.old_signature
        cases = [
            ("an older release signed with the real key", older, self.old_package, 200, {},
             "a assinatura não é da versão 2.1.0 (comentário confiável: Norvane 1.9.0)"),
            ("flipped byte", self.manifest(), bytes(flipped), 200, {},
             "assinatura do pacote não confere"),
            ("signed with another key", other, None, 200, {}, "assinatura feita com outra chave ("),
            ("empty key", self.manifest(), None, 200, {"pubkey": ""},
             "chave pública de atualização ausente: nenhum pacote é instalado sem verificar a assinatura"),
            ("malformed key", self.manifest(), None, 200, {"pubkey": "bm9wZQ=="},
             "chave pública de atualização inválida"),
            ("package missing", self.manifest(), None, 404, {}, "Download request failed with status: 404"),
            ("manifest not json", b"{", None, 200, {},
             "manifesto de atualização inválido: não é um objeto JSON"),
        ]
        before = self.appimage_bytes()
        for name, manifest, package, status, kw, reason in cases:
            with self.subTest(name):
                self.offer(manifest, package, status)
                r = self.norvane("update", **kw)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith("norvane: atualização falhou: " + reason), r.stderr)
                self.assertEqual(self.appimage_bytes(), before)
        # Without a usable key the package is not even fetched.
        self.offer(self.manifest())
        self.server.requests.clear()
        self.norvane("update", pubkey="")
        self.assertFalse(any(p.startswith("/pkg/") for p in self.server.requests), self.server.requests)

    def test_nothing_newer(self):
        self.offer(self.manifest("2.0.0"))
        r = self.norvane("update")
        self.assertEqual((r.returncode, r.stdout), (0, "nenhuma atualização disponível\n"))
        r = self.norvane("--json", "update")
        self.assertEqual(r.stdout, '{"updated":false,"version":null,"reason":"nenhuma atualização disponível"}\n')
        self.offer(self.manifest())
        r = self.norvane("--json", "update")
        self.assertEqual(r.stdout, '{"updated":true,"version":"2.1.0","reason":null}\n')

    def test_package_roads(self):
        """pkexec first; when it fails, a password prompt whose answer goes to sudo -S."""
        cases = [
            # name, bundle, fakes present, failing fakes, tool that installs, prompt used
            ("deb by pkexec", "deb", ["pkexec", "sudo", "zenity"], [], "pkexec", None),
            ("rpm by pkexec", "rpm", ["pkexec", "sudo"], [], "pkexec", None),
            ("deb, pkexec refused, zenity", "deb", ["pkexec", "sudo", "zenity", "kdialog"], ["pkexec"], "sudo", "zenity"),
            ("deb, no pkexec, kdialog", "deb", ["sudo", "kdialog"], [], "sudo", "kdialog"),
        ]
        for name, bundle, present, failing, installer, prompt in cases:
            with self.subTest(name):
                self.fresh_tools(present, failing)
                r = self.norvane("update", bundle=bundle)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                tool = ["dpkg", "-i"] if bundle == "deb" else ["rpm", "-U", "--replacepkgs"]
                args = self.recorded(installer)
                prefix = [] if installer == "pkexec" else ["-S", "-p", ""]
                self.assertEqual(args[:-1], prefix + tool)
                self.assertTrue(args[-1].endswith(f"norvane-2.1.0.{bundle}"), args)
                self.assertEqual(self.recorded(installer, "package"), self.package)
                self.assertFalse(os.path.exists(args[-1]), "the package file is removed afterwards")
                if installer == "sudo":
                    self.assertEqual(self.recorded("sudo", "stdin"), [PASSWORD])
                    self.assertIn("--password", self.recorded(prompt))
                else:
                    self.assertIsNone(self.recorded("sudo"))
                self.assertEqual(self.appimage_bytes(), b"#!/bin/sh\necho 'Norvane 2.0.0'\n")

    def test_package_road_failures(self):
        cases = [
            ("no prompt", ["pkexec", "sudo"], ["pkexec"], False,
             "pkexec falhou (saída 126); sem zenity nem kdialog para pedir a senha de administrador"),
            ("prompt cancelled", ["sudo", "zenity"], [], True, "pkexec ausente; senha de administrador não informada"),
            ("wrong password", ["pkexec", "sudo", "zenity"], ["pkexec", "sudo"], False,
             "a instalação pelo sudo falhou (saída 126): sudo: falhou de propósito"),
            ("no installation", [], [], False, None),
        ]
        for name, present, failing, cancel, reason in cases:
            with self.subTest(name):
                self.fresh_tools(present, failing)
                if cancel:
                    open(os.path.join(self.log, "prompt-cancel"), "w").close()
                r = self.norvane("update", bundle="deb" if reason else "unknown")
                self.assertEqual(r.returncode, 1)
                expected = reason or "instalação não reconhecida: só a AppImage e os pacotes .deb e .rpm se atualizam sozinhos"
                self.assertEqual(r.stderr, f"norvane: atualização falhou: {expected}\n")

    def test_password_reaches_only_sudo_stdin(self):
        self.fake("pkexec", "sudo", "zenity")
        with open(os.path.join(self.log, "pkexec.status"), "w") as f:
            f.write("1")
        self.outputs = ""
        self.norvane("update", bundle="deb")
        with open(os.path.join(self.log, "sudo.status"), "w") as f:
            f.write("1")
        self.norvane("-v", "update", bundle="deb")
        self.assertEqual(self.recorded("sudo", "stdin"), [PASSWORD])
        found = []
        for root, _, files in os.walk(self.dir):
            for name in files:
                path = os.path.join(root, name)
                if path in (os.path.join(self.log, "password.txt"), os.path.join(self.log, "sudo.stdin")):
                    continue
                with open(path, "rb") as f:
                    if PASSWORD.encode() in f.read():
                        found.append(path)
        self.assertEqual(found, [], "the password was written where it must not be")
        self.assertNotIn(PASSWORD, self.outputs)
        for name in ("pkexec", "sudo", "zenity"):
            self.assertNotIn(PASSWORD, "\n".join(self.recorded(name) or []))
            self.assertNotIn(PASSWORD, "\n".join(self.recorded(name, "env") or []))

    # ------------------------------------------------------------------ refusals

    def test_refusals_while_something_runs(self):
        sleeper = subprocess.Popen(["sleep", "120"])
        dead = subprocess.Popen(["true"])
        dead.wait()
        runs = os.path.join(self.data, "runs-active")
        os.makedirs(runs)
        lock_fd = None
        try:
            def gui(pid):
                with open(os.path.join(self.data, "gui.pid"), "w") as f:
                    f.write(f"{pid}\n")

            def run_lock(pid, held):
                nonlocal lock_fd
                with open(os.path.join(runs, "p.lock"), "w") as f:
                    json.dump({"pid": pid, "pgid": None, "runId": "r1", "origin": "cli", "workdir": "/p",
                               "startedAt": 1, "cancelRequested": False, "cancelAckAt": None}, f)
                lock_fd = os.open(os.path.join(runs, "p.flock"), os.O_RDWR | os.O_CREAT)
                if held:
                    fcntl.flock(lock_fd, fcntl.LOCK_EX)

            gui(sleeper.pid)
            run_lock(os.getpid(), True)
            before = self.appimage_bytes()
            # Both at once: closing the window is asked first.
            r = self.norvane("update")
            self.assertEqual((r.returncode, r.stderr), (1, "norvane: feche o Norvane e rode de novo\n"))
            # Checking is still allowed.
            self.assertEqual(self.norvane("update", "--check").returncode, 0)
            gui(dead.pid)  # a stale pid file does not count
            r = self.norvane("update")
            self.assertEqual((r.returncode, r.stderr), (1, "norvane: há execução em andamento; aguarde ou cancele\n"))
            self.assertEqual(self.appimage_bytes(), before)
            self.assertFalse(any(p.startswith("/pkg/") for p in self.server.requests))
            # A lock whose holder is gone does not count either.
            fcntl.flock(lock_fd, fcntl.LOCK_UN)
            r = self.norvane("update")
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertEqual(self.appimage_bytes(), self.package)
        finally:
            sleeper.kill()
            sleeper.wait()
            if lock_fd is not None:
                os.close(lock_fd)


if __name__ == "__main__":
    unittest.main(verbosity=2)
