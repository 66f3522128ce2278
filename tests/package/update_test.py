#!/usr/bin/env python3
"""An update carried by a package end to end.

The .deb of this build is installed by the real dpkg into a temporary root. A newer
release is packaged from this very build by CPack (its programs stamped with the newer
version before packing) and signed, with its update manifest written, by the packaging's
own signing step with a throw-away key. A loopback HTTPS server serves both; the
installed `norvane update` fetches, verifies and installs the newer package through a
stand-in pkexec that runs the real dpkg on the temporary root instead of the machine.
A tampered package or signature installs nothing.

Usage: update_test.py BUILD_DIR PACKAGE_DIR
"""
import base64
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1))
PACKAGES = os.path.abspath(sys.argv.pop(1))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))
NEXT = "2.0.1"


def run(argv, **kw):
    kw.setdefault("timeout", 300)
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def check(argv, **kw):
    r = run(argv, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{argv[0]} falhou ({r.returncode}):\n{r.stdout}{r.stderr}")
    return r


class PackageUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="nv-package-update-")
        w = cls.work
        cls.version = check([os.path.join(BUILD, "norvane"), "--version"]).stdout.split()[1]
        cls.arch = check(["dpkg", "--print-architecture"]).stdout.strip()
        cls.current = os.path.join(PACKAGES, f"norvane_{cls.version}_{cls.arch}.deb")
        check(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", f"{w}/tls.key", "-out", f"{w}/tls.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
               "-addext", "subjectAltName=IP:127.0.0.1"])
        for key in ("update", "other"):
            check(["minisign", "-G", "-W", "-p", f"{w}/{key}.pub", "-s", f"{w}/{key}.key"])
        with open(f"{w}/update.pub", "rb") as f:
            cls.pubkey = base64.b64encode(f.read()).decode()

        cls.served = os.path.join(w, "served")
        os.makedirs(os.path.join(cls.served, "pkg"))
        cls.server = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tests/update/serve.py"), cls.served,
                                       f"{w}/tls.pem", f"{w}/tls.key"], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)
        cls.addClassCleanup(cls.stop_server)
        cls.port = int(cls.server.stdout.readline().split()[1])

        # The newer release, made and signed as a release is.
        out = os.path.join(w, "next")
        check(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "DEB", "-B", out,
               "-D", f"CPACK_PACKAGE_VERSION={NEXT}",
               "-D", f"CPACK_PRE_BUILD_SCRIPTS={HERE}/stamp_version.cmake", "-D", f"NV_STAMP_VERSION={NEXT}",
               "-D", f"CPACK_POST_BUILD_SCRIPTS={SOURCE}/packaging/update_artifacts.cmake",
               "-D", f"CPACK_NV_MINISIGN={shutil.which('minisign')}", "-D", f"CPACK_NV_SECRET_KEY={w}/update.key",
               "-D", f"CPACK_NV_DOWNLOAD_URL=https://127.0.0.1:{cls.port}/pkg",
               "-D", "CPACK_NV_NOTES=Correções \"do pacote\"", "-D", f"CPACK_NV_ARCH={platform.machine()}"],
              cwd=BUILD, timeout=600)
        cls.next_name = f"norvane_{NEXT}_{cls.arch}.deb"
        cls.next = os.path.join(out, cls.next_name)
        with open(os.path.join(out, "latest.json")) as f:
            cls.manifest = json.load(f)
        with open(cls.next, "rb") as f:
            cls.next_bytes = f.read()
        with open(cls.next + ".minisig") as f:
            cls.signature_file = f.read()

    @classmethod
    def stop_server(cls):
        cls.server.kill()
        cls.server.wait()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        """A fresh root with the current package installed by dpkg, and the stand-in pkexec."""
        self.dir = tempfile.mkdtemp(dir=self.work)
        self.root = os.path.join(self.dir, "root")
        admin = os.path.join(self.root, "var/lib/dpkg")
        for sub in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, sub))
        open(os.path.join(admin, "status"), "w").close()
        self.dpkg("-i", self.current)
        self.tools = os.path.join(self.dir, "bin")
        os.makedirs(self.tools)
        self.calls = os.path.join(self.dir, "pkexec.calls")
        # pkexec runs what it is given as root, with a PATH of its own; this one runs the
        # same dpkg command on the test's root, and only that command.
        with open(os.path.join(self.tools, "pkexec"), "w") as f:
            f.write(f"""#!/bin/sh
printf '%s\\n' "$*" >>'{self.calls}'
[ "$1" = dpkg ] && [ "$2" = -i ] && [ $# = 3 ] || exit 127
PATH=/usr/sbin:/usr/bin:/sbin:/bin exec dpkg --root='{self.root}' --force-depends --force-script-chrootless -i "$3"
""")
        os.chmod(os.path.join(self.tools, "pkexec"), 0o755)
        self.serve(self.manifest, self.next_bytes)

    def dpkg(self, *args):
        return check(["dpkg", f"--root={self.root}", "--force-depends", "--force-script-chrootless", *args],
                     env=dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin"))

    def serve(self, manifest, package):
        with open(os.path.join(self.served, "pkg", self.next_name), "wb") as f:
            f.write(package)
        where = os.path.join(self.served, "harness", "linux", platform.machine())
        os.makedirs(where, exist_ok=True)
        for version in (self.version, NEXT):
            with open(os.path.join(where, version), "w") as f:
                json.dump(manifest, f)

    def norvane(self, *args):
        env = {
            "HOME": self.dir,
            "PATH": f"{self.tools}:/usr/bin:/bin",
            "NORVANE_DATA_DIR": os.path.join(self.dir, "dados"),
            "NORVANE_UPDATE_TEST_ENDPOINT": f"https://127.0.0.1:{self.port}"
                                            "/harness/{{target}}/{{arch}}/{{current_version}}?bundle_type={{bundle_type}}",
            "NORVANE_UPDATE_TEST_PUBKEY": self.pubkey,
            "NORVANE_UPDATE_TEST_CA": os.path.join(self.work, "tls.pem"),
            "NORVANE_UPDATE_TEST_BUNDLE": "deb",
        }
        return run([os.path.join(self.root, "usr/bin/norvane"), *args], env=env, cwd=self.dir)

    def installed(self):
        return self.dpkg("-s", "norvane").stdout

    def test_manifest_as_the_update_server_serves_it(self):
        m = self.manifest
        self.assertEqual(list(m), ["version", "notes", "pub_date", "platforms"])
        self.assertEqual((m["version"], m["notes"]), (NEXT, 'Correções "do pacote"'))
        self.assertRegex(m["pub_date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(list(m["platforms"]), [f"linux-{platform.machine()}-deb"])
        entry = m["platforms"][f"linux-{platform.machine()}-deb"]
        self.assertEqual(entry["url"], f"https://127.0.0.1:{self.port}/pkg/{self.next_name}")
        self.assertEqual(base64.b64decode(entry["signature"]).decode(), self.signature_file)
        self.assertIn(f"trusted comment: Norvane {NEXT}\n", self.signature_file)
        # minisign itself accepts the package with the public key.
        check(["minisign", "-V", "-p", f"{self.work}/update.pub", "-m", self.next])

    def test_update_installs_the_newer_package(self):
        self.assertEqual(self.norvane("--version").stdout, f"norvane {self.version}\n")
        r = self.norvane("update", "--check")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"atualização disponível: {NEXT}\n", ""))
        r = self.norvane("update")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"atualizado para {NEXT}; reabra o app\n", ""))
        with open(self.calls) as f:
            calls = f.read().splitlines()
        self.assertEqual(len(calls), 1)
        self.assertRegex(calls[0], rf"^dpkg -i /.*/norvane-{NEXT}\.deb$")
        self.assertIn(f"\nVersion: {NEXT}\n", self.installed())
        # The installed programs are the new ones, and they know it.
        self.assertEqual(self.norvane("--version").stdout, f"norvane {NEXT}\n")
        r = self.norvane("update", "--check")
        self.assertEqual((r.returncode, r.stdout), (0, f"nenhuma atualização disponível (versão atual {NEXT})\n"))

    def test_tampered_package_or_signature_installs_nothing(self):
        flipped = bytearray(self.next_bytes)
        flipped[len(flipped) // 2] ^= 0x01
        key = f"linux-{platform.machine()}-deb"
        other_sig = os.path.join(self.work, "other.minisig")
        check(["minisign", "-S", "-s", f"{self.work}/other.key", "-m", self.next, "-x", other_sig,
               "-t", f"Norvane {NEXT}"])
        with open(other_sig, "rb") as f:
            other = base64.b64encode(f.read()).decode()
        relabelled = self.signature_file.replace(f"trusted comment: Norvane {NEXT}", "trusted comment: Norvane 9.9.9")

        def with_signature(sig):
            m = json.loads(json.dumps(self.manifest))
            m["platforms"][key]["signature"] = sig
            return m

        cases = [
            ("package changed in one byte", self.manifest, bytes(flipped), "assinatura do pacote não confere"),
            ("signed with another key", with_signature(other), self.next_bytes, "assinatura feita com outra chave"),
            ("trusted comment changed", with_signature(base64.b64encode(relabelled.encode()).decode()),
             self.next_bytes, ""),
        ]
        for name, manifest, package, reason in cases:
            with self.subTest(name):
                self.setUp()
                before = self.installed()
                self.serve(manifest, package)
                r = self.norvane("update")
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertTrue(r.stderr.startswith("norvane: atualização falhou: " + reason), r.stderr)
                self.assertFalse(os.path.exists(self.calls), "pkexec was called")
                self.assertEqual(self.installed(), before)
                self.assertEqual(self.norvane("--version").stdout, f"norvane {self.version}\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
