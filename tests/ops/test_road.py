"""The whole road of a task, as CI would walk it: `monkeyctl create ... --wait --max-crashes 0`
against the real service (its fixed /home paths on a private tmpfs in a mount namespace), the
real MariaDB of scripts/test.sh, a real wget fetching from a local server, and the reference
runner driving a fake adb. A package whose monkey runs crash fails the step (exit 1, the count
shown); one whose runs are clean passes it (exit 0). With `--max-new-crashes 0` only a crash new for
the package fails the step: the first run of a crashing package fails, the next with the same
crash passes."""

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

ROOT = os.environ.get("MONKEY_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUNNER = os.path.join(ROOT, "runner", "main_run.py")
RUNNER_PACKAGE = os.path.join(ROOT, "runner", "monkey_runner")
MONKEYCTL = os.path.join(ROOT, "monkeyctl", "monkeyctl")
SERVICE_BIN = os.environ.get("MONKEY_SERVICE_BIN", "")
PORT = 6364

# Two devices; every monkey run of the package com.example.crashy prints two crashes.
FAKE_ADB = textwrap.dedent("""\
    #!/usr/bin/env python3
    import sys, time
    args = sys.argv[1:]
    if args == ["devices"]:
        print("List of devices attached\\nR1\\tdevice\\nR2\\tdevice\\n")
        sys.exit(0)
    if args[2] == "install":
        print("Success")
        sys.exit(0)
    if args[2:4] == ["shell", "monkey"]:
        if args[args.index("-p") + 1] == "com.example.crashy":
            print("// CRASH: com.example.crashy (pid 7)\\n// CRASH: com.example.crashy (pid 8)")
        if args[args.index("-p") + 1] == "com.example.blocks":
            # A whole crash block on standard error, as monkey prints it.
            sys.stderr.write("// CRASH: com.example.blocks (pid 7)\\n"
                             "// Short Msg: java.lang.IllegalStateException\\n"
                             "// Long Msg: java.lang.IllegalStateException: cart is closed\\n"
                             "// java.lang.IllegalStateException: cart is closed\\n"
                             "// \\tat com.example.blocks.Cart.add(Cart.kt:12)\\n"
                             "// \\tat com.example.blocks.Shop.buy(Shop.kt:40)\\n"
                             "// \\n")
        print("// NOT RESPONDING: whatever (pid 9)")
        sys.stdout.flush()
        time.sleep(0.5)
        sys.exit(0)
    sys.exit(2)
    """)


def test_server():
    host = os.environ.get("MONKEY_TEST_DB_HOST")
    if not host:
        return None
    with open(os.environ["MONKEY_TEST_DB_PASSWORD_FILE"]) as f:
        password = f.readline().rstrip("\n")
    return {"host": host, "port": os.environ.get("MONKEY_TEST_DB_PORT", "3306"),
            "user": os.environ.get("MONKEY_TEST_DB_USER", "root"), "password": password}


def private_mount_namespace():
    """unshare options that allow a tmpfs on /home, or None."""
    for flags in (["-m"], ["-r", "-m"]):
        res = subprocess.run(["unshare", *flags, "--propagation", "private", "sh", "-c",
                              "mount -t tmpfs tmpfs /home"], capture_output=True)
        if res.returncode == 0:
            return flags + ["--propagation", "private"]
    return None


def port_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


@unittest.skipUnless(SERVICE_BIN, "MONKEY_SERVICE_BIN is not set")
class RoadTest(unittest.TestCase):
    def setUp(self):
        self.db = test_server()
        if self.db is None:
            self.skipTest("MONKEY_TEST_DB_HOST is not set")
        self.ns = private_mount_namespace()
        if self.ns is None:
            self.skipTest("no mount namespace for the service's /home paths")
        if not port_free(PORT):
            self.skipTest(f"port {PORT} is taken")
        self.tmp = tempfile.mkdtemp(prefix="road-test-")
        self.database = f"road_{os.getpid()}"
        self.sql(f"CREATE DATABASE {self.database}")
        self.addCleanup(self.sql, f"DROP DATABASE IF EXISTS {self.database}")
        self.addCleanup(shutil.rmtree, self.tmp)

        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "adb"), "w") as f:
            f.write(FAKE_ADB)
        os.chmod(os.path.join(bin_dir, "adb"), 0o755)

        # The package the service's wget downloads.
        packages = os.path.join(self.tmp, "packages")
        os.mkdir(packages)
        with open(os.path.join(packages, "app.apk"), "wb") as f:
            f.write(b"PK\x03\x04 sample")
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(  # noqa: E731
            *a, directory=packages, **k)
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        self.packages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.packages.serve_forever, daemon=True).start()
        self.addCleanup(self.packages.server_close)
        self.addCleanup(self.packages.shutdown)
        self.package_url = f"http://127.0.0.1:{self.packages.server_address[1]}/app.apk"

        env = {
            "PATH": bin_dir + os.pathsep + "/usr/bin:/bin",
            "MONKEY_HTTP_MODE": "release",
            "MONKEY_DB_HOST": self.db["host"], "MONKEY_DB_PORT": self.db["port"],
            "MONKEY_DB_USER": self.db["user"], "MONKEY_DB_PASSWORD": self.db["password"],
            "MONKEY_DB_NAME": self.database,
            "MONKEY_RUNNER_REPORT_DIR": os.path.join(self.tmp, "reports"),
            "MONKEY_RUNNER_LOCK_DIR": os.path.join(self.tmp, "locks"),
            "MONKEY_RUNNER_EVENTS": "50",
        }
        env.update(self.extra_env())
        self.log = open(os.path.join(self.tmp, "service.log"), "w+")
        script = ("mount -t tmpfs -o mode=755 tmpfs /home && "
                  "mkdir -p /home/app/fuzzbay /home/tmp/pkg && "
                  f"cp {RUNNER} /home/app/fuzzbay/main_run.py && "
                  f"cp -r {RUNNER_PACKAGE} /home/app/fuzzbay/ && exec \"$0\" \"$@\"")
        self.service = subprocess.Popen(["unshare", *self.ns, "sh", "-c", script, SERVICE_BIN,
                                         "-env", "prod"], env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_service)
        end = time.monotonic() + 60
        while port_free(PORT):
            if self.service.poll() is not None or time.monotonic() > end:
                self.fail(f"the service did not listen:\n{self.service_log()}")
            time.sleep(0.05)

    def extra_env(self):
        """More of the service's environment, for a test of a setting."""
        return {}

    def sql(self, statement):
        subprocess.run(["mariadb", "--no-defaults", "-h", self.db["host"], "-P", self.db["port"],
                        "-u", self.db["user"], f"-p{self.db['password']}", "-e", statement],
                       check=True, capture_output=True)

    def service_log(self):
        self.log.seek(0)
        return self.log.read()

    def stop_service(self):
        if self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            try:
                self.service.wait(30)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
        self.log.close()

    def ctl(self, *args):
        return subprocess.Popen([sys.executable, MONKEYCTL, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, MONKEY_SERVER=f"http://127.0.0.1:{PORT}"))

    def test_ci_step_fails_on_crashes_and_passes_without(self):
        steps = {}
        for package in ("com.example.crashy", "com.example.steady"):
            steps[package] = self.ctl("create", "--package", package, "--package-url",
                                      self.package_url, "--time", "11", "--wait",
                                      "--max-crashes", "0", "--timeout", "120",
                                      "--interval", "0.5")
        results = {p: (proc.wait(150), *proc.communicate()) for p, proc in steps.items()}
        code, out, err = results["com.example.crashy"]
        self.assertEqual(code, 1, out + err + self.service_log())
        verdict = out.splitlines()[-1]
        self.assertIn("TOO MANY CRASHES", verdict)
        self.assertRegex(verdict, r"status FINIASHED, [1-9]\d* crashes")
        # The count grew while the run went on: some RUNNING line shows crashes already.
        self.assertRegex(out, r"\] task \d+ RUNNING, [1-9]\d* crashes\n")

        code, out, err = results["com.example.steady"]
        self.assertEqual(code, 0, out + err + self.service_log())
        self.assertIn("PASSED", out.splitlines()[-1])
        self.assertIn("status FINIASHED, 0 crashes", out.splitlines()[-1])

        # What the service keeps: the detail route and the list agree with the report.
        show = self.ctl("show", "1", "--json")
        task = json.loads(show.communicate()[0])
        listing = self.ctl("list", "--exact", "--json")
        page = json.loads(listing.communicate()[0])
        self.assertEqual(page["total"], 2)
        self.assertIn(task, page["list"])
        # The cursor listing, monkeyctl's default, holds the same record.
        recent = json.loads(self.ctl("list", "--json").communicate()[0])
        self.assertEqual([t["id"] for t in recent["list"]], [2, 1])
        self.assertIn(task, recent["list"])
        with open(os.path.join(self.tmp, "reports", f"task-{task['id']}.json")) as f:
            report = json.load(f)
        self.assertEqual(task["crash_count"], report["crash_count"])
        self.assertEqual(task["crash_count"], sum(d["crashes"] for d in report["devices"]))
        missing = self.ctl("show", "99")
        _, err = missing.communicate()
        self.assertEqual(missing.returncode, 2)
        self.assertIn("任务不存在", err)

    def test_ci_step_fails_only_on_new_crashes(self):
        def step():
            proc = self.ctl("create", "--package", "com.example.blocks", "--package-url",
                            self.package_url, "--time", "11", "--devices", "2", "--wait",
                            "--max-new-crashes", "0",
                            "--timeout", "120", "--interval", "0.5")
            return (proc.wait(150), *proc.communicate())

        # The first run of the package: its crash is new, the step fails and says what to fix.
        code, out, err = step()
        self.assertEqual(code, 1, out + err + self.service_log())
        self.assertIn("TOO MANY NEW CRASHES", out)
        self.assertIn("NEW: java.lang.IllegalStateException: cart is closed", out)
        self.assertIn("    at com.example.blocks.Cart.add\n", out)
        # The same crash in the next run is known: the step passes, however many crashes.
        code, out, err = step()
        self.assertEqual(code, 0, out + err + self.service_log())
        self.assertIn("PASSED", out.splitlines()[-1])
        self.assertRegex(out.splitlines()[-1], r"status FINIASHED, [1-9]\d* crashes")
        crashes = self.ctl("crashes", "2", "--json")
        problems = json.loads(crashes.communicate()[0])
        # The crash, and the ANR line every run of the fake prints, both known from task 1.
        self.assertEqual(sorted((p["exception"], p["known"], p["known_first_task_id"])
                                for p in problems),
                         [("ANR", 1, 1), ("java.lang.IllegalStateException", 1, 1)])
        for p in problems:
            self.assertEqual(sorted(d["device"] for d in p["devices"]), ["R1", "R2"])


if __name__ == "__main__":
    unittest.main()
