"""scripts/demo-setup.sh with its paths moved under a temporary directory: the runner is
installed only where none is, the package directory is made, the sample package is served to a
real wget and the server goes when the process it watches goes."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

ROOT = os.environ.get("MONKEY_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETUP = os.path.join(ROOT, "scripts", "demo-setup.sh")
RUNNER = os.path.join(ROOT, "runner", "main_run.py")


def gone(pid, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        # A zombie child of ours counts as gone.
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return True
        time.sleep(0.05)
    return False


class DemoSetupTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="demo-test-")
        self.runner_dir = os.path.join(self.tmp, "app", "fuzzbay")
        self.pkg_dir = os.path.join(self.tmp, "tmp", "pkg")
        self.demo_dir = os.path.join(self.tmp, "demo")
        self.env = dict(os.environ, MONKEY_DEMO_RUNNER_DIR=self.runner_dir,
                        MONKEY_DEMO_PKG_DIR=self.pkg_dir, MONKEY_DEMO_DIR=self.demo_dir)
        # The process the package server watches: this test's own stand-in for run.sh.
        self.watched = subprocess.Popen(["sleep", "300"])
        self.server_pid = None

    def tearDown(self):
        self.watched.kill()
        self.watched.wait()
        if self.server_pid and not gone(self.server_pid, 0):
            os.kill(self.server_pid, 9)
        shutil.rmtree(self.tmp)

    def setup_demo(self):
        res = subprocess.run([SETUP, str(self.watched.pid)], env=self.env, capture_output=True,
                             text=True, timeout=60)
        if res.returncode == 0:
            with open(os.path.join(self.demo_dir, "package-server.pid")) as f:
                self.server_pid = int(f.read())
        return res

    def package_url(self, out):
        urls = re.findall(r"package_url=(\S+)", out)
        self.assertEqual(len(urls), 1, out)
        return urls[0]

    def test_fresh_machine(self):
        res = self.setup_demo()
        self.assertEqual(res.returncode, 0, res.stderr)
        installed = os.path.join(self.runner_dir, "main_run.py")
        with open(installed, "rb") as a, open(RUNNER, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertTrue(os.access(installed, os.X_OK))
        # Its package came with it: the installed runner runs from there alone.
        res_help = subprocess.run(["python3", "-B", installed, "--help"], capture_output=True,
                                  text=True, timeout=60, cwd=self.tmp)
        self.assertEqual(res_help.returncode, 0, res_help.stderr)
        self.assertIn("usage: main_run.py", res_help.stdout)
        self.assertTrue(os.path.isdir(self.pkg_dir))
        self.assertIn("installed the reference runner", res.stderr)
        self.assertIn("created the package directory", res.stderr)

        # The printed task's package is fetched as the service's job fetches it.
        url = self.package_url(res.stdout)
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/demo\.apk$")
        target = os.path.join(self.pkg_dir, "1700000000.apk")
        wget = subprocess.run(["wget", "-q", "-O", target, "--", url], capture_output=True,
                              timeout=60)
        self.assertEqual(wget.returncode, 0, wget.stderr)
        self.assertGreater(os.path.getsize(target), 0)
        self.assertIn("curl -s 'localhost:6364/api/monkey/v1/tasks?page_index=1&page_size=5'",
                      res.stdout)
        self.assertIn("/swagger/index.html", res.stdout)

        # The server goes with the process it watches.
        self.watched.kill()
        self.watched.wait()
        self.assertTrue(gone(self.server_pid), "package server still running")

    def test_a_runner_already_there_is_kept(self):
        os.makedirs(self.runner_dir)
        os.makedirs(self.pkg_dir)
        installed = os.path.join(self.runner_dir, "main_run.py")
        with open(installed, "w") as f:
            f.write("# the site's real runner\n")
        res = self.setup_demo()
        self.assertEqual(res.returncode, 0, res.stderr)
        with open(installed) as f:
            self.assertEqual(f.read(), "# the site's real runner\n")
        self.assertIn("keeping the runner already at", res.stderr)
        self.assertNotIn("created the package directory", res.stderr)

        # A second demo start on the same machine serves again, on a port of its own.
        first = self.server_pid
        res = self.setup_demo()
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertNotEqual(self.server_pid, first)
        os.kill(first, 9)

    def test_runner_directory_that_cannot_be_made(self):
        # A file where the parent directory should be stands for a directory one may not write.
        open(os.path.dirname(self.runner_dir), "w").close()
        res = self.setup_demo()
        self.assertEqual(res.returncode, 1)
        self.assertIn(f"cannot create the runner directory {self.runner_dir}", res.stderr)
        self.assertIn("sudo install -d -o", res.stderr)


if __name__ == "__main__":
    unittest.main()
