"""The shipped rules against a real package install: a .deb built here with
dpkg-deb --build (no network), installed with apt-get between a begin and an
end on "/" (less /tmp, /run, /var/tmp, the journal and the build and source
trees), judged with packaging/rules/dpkg-install.rules and the lines the
README's package-rules recipe makes from dpkg -L. Exit status 0 for the
package alone; 1 when its maintainer script also drops a set-id file or a
cron job, each line denied by its rule. Root only; the package is purged and
what its script dropped removed afterwards."""
# ctest-labels: large
# ctest-serial: yes
# ctest-cost: 600
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN  # noqa: E402
from test_recipes import RECIPES  # noqa: E402
from test_report import REPORT  # noqa: E402

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
RULES_DIR = os.path.join(SRC, "packaging", "rules")
BUILD = os.path.abspath(os.environ.get("VK_BUILD_DIR") or os.path.join(SRC, "build"))
PKG = "vk-rules-probe"
DROPPED = ["/usr/local/bin/vk-rules-probe-suid", "/etc/cron.d/vk-rules-probe"]


def why_skip():
    if os.geteuid() != 0:
        return "needs root: it installs a package with apt-get"
    for tool in ("apt-get", "dpkg-deb", "dpkg", "dpkg-query"):
        if shutil.which(tool) is None:
            return "needs " + tool
    return None


@unittest.skipIf(why_skip() is not None, why_skip() or "")
class PackageInstall(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vk-pkg-")
        self.cleanup()

    def tearDown(self):
        self.cleanup()
        subprocess.run(["rm", "-rf", "--", self.tmp])

    def cleanup(self):
        subprocess.run(["dpkg", "--purge", PKG], capture_output=True)
        for p in DROPPED:
            if os.path.lexists(p):
                os.unlink(p)

    def build_deb(self, postinst):
        d = os.path.join(self.tmp, "pkg")
        shutil.rmtree(d, ignore_errors=True)
        files = {
            "usr/bin/vk-rules-probe": (b"#!/bin/sh\necho probe\n", 0o755),
            "usr/share/doc/vk-rules-probe/copyright": (b"none\n", 0o644),
            "usr/share/vk-rules-probe/odd name [1]*.txt": (b"x\n", 0o644),
        }
        for rel, (data, mode) in files.items():
            p = os.path.join(d, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
            os.chmod(p, mode)
        os.makedirs(os.path.join(d, "DEBIAN"))
        with open(os.path.join(d, "DEBIAN", "control"), "w") as f:
            f.write(f"Package: {PKG}\nVersion: 1.0\nArchitecture: all\n"
                    "Maintainer: test <test@example.invalid>\nDescription: probe\n")
        if postinst:
            p = os.path.join(d, "DEBIAN", "postinst")
            with open(p, "w") as f:
                f.write("#!/bin/sh\nset -e\n" + postinst)
            os.chmod(p, 0o755)
        deb = os.path.join(self.tmp, PKG + ".deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", d, deb], check=True,
                       capture_output=True)
        return deb

    def install_between_runs(self, deb):
        out = os.path.join(self.tmp, "out")
        shutil.rmtree(out, ignore_errors=True)
        exclude = ":".join(["/tmp", "/run", "/var/tmp", "/var/log/journal", SRC, BUILD, self.tmp]
                           + [p for p in os.environ.get("VK_TEST_EXCLUDE", "").split(":") if p])
        common = ["--workdir", out, "--root", "/", "--exclude", exclude]
        subprocess.run([BIN, "begin", *common], check=True, capture_output=True)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        r = subprocess.run(["apt-get", "install", "-y", deb], env=env,
                           capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        subprocess.run([BIN, "end", *common, "--begin-manifest",
                        os.path.join(out, "begin-manifest.jsonl.gz")], check=True,
                       capture_output=True)
        env = dict(os.environ, OUT=out, PKG=PKG, RULES_DIR=RULES_DIR,
                   PATH=os.path.dirname(REPORT) + os.pathsep + os.environ.get("PATH", ""))
        return subprocess.run(["bash", "-o", "pipefail", "-c", RECIPES["package-rules"]],
                              cwd=self.tmp, env=env, capture_output=True, timeout=600)

    def test_install_alone_is_clean_and_a_dropped_file_is_not(self):
        r = self.install_between_runs(self.build_deb(""))
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace") +
                         r.stderr.decode(errors="replace"))
        with open(os.path.join(self.tmp, PKG + ".rules"), "rb") as f:
            rules = f.read().splitlines()
        self.assertIn(b"allow usr/share/vk-rules-probe/odd\\ name\\ \\[1\\]\\*.txt", rules)
        self.assertIn(b"allow usr/share/doc/vk-rules-probe kinds=A", rules)
        self.assertNotIn(b"allow usr/bin kinds=A", rules)
        self.cleanup()

        deb = self.build_deb(
            f"install -m 4755 /bin/true {DROPPED[0]}\n"
            f"echo '* * * * * root true' > {DROPPED[1]}\n")
        r = self.install_between_runs(deb)
        self.assertEqual(r.returncode, 1, r.stderr.decode(errors="replace"))
        denied = {ln.split(b" ", 4)[4].decode(): ln.split(b" ", 1)[0].decode()
                  for ln in r.stdout.splitlines() if ln.startswith(b"deny@")}
        rules = os.path.join(RULES_DIR, "dpkg-install.rules")
        with open(rules, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(denied.get(DROPPED[0]),
                         "deny@%s:%d" % (rules, lines.index("deny ** keys=ms,cap") + 1))
        self.assertEqual(denied.get(DROPPED[1]),
                         "deny@%s:%d" % (rules, lines.index("deny etc/cron.d/") + 1))
        self.assertEqual(set(denied), set(DROPPED), r.stdout.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
