"""What the runner's tests share: the runner (the real script, run as a child process, and its
package, imported), a local HTTP server standing in for the service, a fake adb with a fake
device behind it, and real monkey blocks."""

import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
import urllib.parse

RUNNER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNNER = os.path.join(RUNNER_DIR, "main_run.py")
STATUS_PATH = "/api/monkey/v1/task/status"
CRASH_PATH = "/api/monkey/v1/task/crash"
OUTCOME_PATH = "/api/monkey/v1/task/outcome"
# The package imported by the tests of its modules; the import leaves no cache in the tree.
sys.dont_write_bytecode = True
if RUNNER_DIR not in sys.path:
    sys.path.insert(0, RUNNER_DIR)


def read_text(path):
    with open(path) as f:
        return f.read()


def gone(pid):
    """Whether the process has ended (a zombie counts as ended)."""
    try:
        return read_text(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class StatusServer:
    """Records every form posted to it and answers with a configurable envelope."""

    def __init__(self, code=200):
        self.posts = []
        self.authorizations = []
        self.code = code
        self.crash_code = 200  # the envelope's code for crash reports
        self.http_status = 200
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                form = urllib.parse.parse_qs(self.rfile.read(length).decode())
                outer.posts.append((self.path, self.headers.get("Content-Type"),
                                    {k: v[0] for k, v in form.items()}))
                outer.authorizations.append(self.headers.get("Authorization"))
                if outer.http_status == 401:
                    body = b'{"code":401,"msg":"unauthorized","data":null}'
                else:
                    code = outer.crash_code if self.path == CRASH_PATH else outer.code
                    body = json.dumps({"code": code,
                                       "msg": "success" if code == 200 else "任务不存在",
                                       "data": None}).encode()
                self.send_response(outer.http_status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}{STATUS_PATH}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def statuses(self, task_id=None):
        return [form.get("status") for p, _, form in self.posts
                if p == STATUS_PATH and (task_id is None or form.get("task_id") == str(task_id))]

    def forms(self, task_id):
        return [form for p, _, form in self.posts
                if p == STATUS_PATH and form.get("task_id") == str(task_id)]

    def crash_reports(self):
        return [form for p, _, form in self.posts if p == CRASH_PATH]

    def outcomes(self):
        """The outcome posts (a look at the cancel, task_id alone, is not one)."""
        return [form for p, _, form in self.posts if p == OUTCOME_PATH and "result" in form]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# A fake adb: logs each call (one JSON list per line; with $FAKE_ADB_SPANS also an object with
# the task $FAKE_TASK, the arguments and the time), lists $FAKE_DEVICES (or fails with
# $FAKE_DEVICES_STATUS) and installs unless the serial is in $FAKE_BAD_INSTALL. Its shell does
# what the real client's does: the words after "shell" are joined with blanks, unescaped, into
# one line that the device's shell parses; here /bin/sh in $FAKE_DEVICE_DIR, with the device's
# programs ($FAKE_DEVICE_BIN) first in PATH.
FAKE_ADB = textwrap.dedent("""\
    #!/usr/bin/env python3
    import json, os, sys, time
    args = sys.argv[1:]
    with open(os.environ["FAKE_ADB_LOG"], "a") as f:
        f.write(json.dumps(args) + "\\n")
    if os.environ.get("FAKE_ADB_SPANS"):
        with open(os.environ["FAKE_ADB_SPANS"], "a") as f:
            f.write(json.dumps({"task": os.environ.get("FAKE_TASK"), "args": args,
                                "t": time.time(), "pid": os.getpid()}) + "\\n")
    if args == ["devices"] and os.environ.get("FAKE_DEVICES_STATUS"):
        print("error: could not connect to the adb server", file=sys.stderr)
        sys.exit(int(os.environ["FAKE_DEVICES_STATUS"]))
    if args == ["devices"]:
        print("List of devices attached")
        for entry in os.environ.get("FAKE_DEVICES", "").split(","):
            if entry:
                serial, _, state = entry.partition(":")
                print(f"{serial}\\t{state or 'device'}")
        print()
        sys.exit(0)
    serial = args[1]
    if args[2] == "install":
        if serial in os.environ.get("FAKE_BAD_INSTALL", "").split(","):
            print("Performing Streamed Install")
            print("adb: failed to install app.apk: Failure [INSTALL_FAILED_INVALID_APK]",
                  file=sys.stderr)
            sys.exit(1)
        print("Performing Streamed Install")
        print("Success")
        sys.exit(0)
    if args[2] == "shell":
        os.chdir(os.environ["FAKE_DEVICE_DIR"])
        os.environ["PATH"] = os.environ["FAKE_DEVICE_BIN"] + os.pathsep + os.environ["PATH"]
        os.execv("/bin/sh", ["sh", "-c", " ".join(args[3:])])
    sys.exit(2)
    """)

# The device's programs. monkey logs its arguments (one JSON list per line in
# $FAKE_DEVICE_LOG) and prints $FAKE_CRASHES crash and $FAKE_ANRS ANR lines, then sleeps
# $FAKE_MONKEY_SLEEP seconds and exits with $FAKE_MONKEY_STATUS. Whatever else a shell might be
# tricked into running (reboot, touch) leaves a line in the same log.
FAKE_MONKEY = textwrap.dedent("""\
    #!/usr/bin/env python3
    import json, os, sys, time
    args = sys.argv[1:]
    with open(os.environ["FAKE_DEVICE_LOG"], "a") as f:
        f.write(json.dumps(["monkey"] + args) + "\\n")
    print(":Monkey: seed=1 count=" + args[-1])
    for _ in range(int(os.environ.get("FAKE_CRASHES", "0"))):
        print("// CRASH: com.example.app (pid 4242)")
        print("// Short Msg: java.lang.NullPointerException")
    for _ in range(int(os.environ.get("FAKE_ANRS", "0"))):
        print("// NOT RESPONDING: com.example.app (pid 4243)")
    if os.environ.get("FAKE_BLOCKS"):
        # $FAKE_BLOCKS printed $FAKE_BLOCK_REPEAT times on standard error, "{n}" numbered, with
        # a line of monkey's own between two copies on standard output.
        with open(os.environ["FAKE_BLOCKS"]) as f:
            blocks = f.read()
        for n in range(int(os.environ.get("FAKE_BLOCK_REPEAT", "1"))):
            sys.stderr.write(blocks.replace("{n}", str(4000 + n)))
            sys.stderr.flush()
            print(f":Sending Touch (ACTION_DOWN): 0:({n}.0,10.0)", flush=True)
    sys.stdout.flush()
    time.sleep(float(os.environ.get("FAKE_MONKEY_SLEEP", "0.1")))
    print("// Monkey finished")
    sys.exit(int(os.environ.get("FAKE_MONKEY_STATUS", "0")))
    """)
# Real monkey blocks; "{n}" is the pid.
CRASH_BLOCK = textwrap.dedent("""\
    // CRASH: com.example.app (pid {n})
    // Short Msg: java.lang.NullPointerException
    // Long Msg: java.lang.NullPointerException: Attempt to invoke virtual method on null
    // Build Label: google/sdk_gphone64_x86_64/emu64xa:14/UE1A.230829.036/10815441:user/release-keys
    // java.lang.NullPointerException: Attempt to invoke virtual method on null
    // \tat com.example.app.ui.Adapter.bind(Adapter.kt:57)
    // \tat com.example.app.MainActivity.onCreate(MainActivity.kt:31)
    // 
    """)
ANR_BLOCK = textwrap.dedent("""\
    // NOT RESPONDING: com.example.app (pid {n})
    ANR in com.example.app (com.example.app/.MainActivity)
    PID: {n}
    Reason: Input dispatching timed out (Waited 5001ms for MotionEvent)
    Load: 1.2 / 0.8 / 0.4
    procrank:
      PID       Vss      Rss
    // procrank status was 0
    """)
FAKE_INTRUDER = '#!/bin/sh\necho "[\\"$(basename "$0")\\"]" >>"$FAKE_DEVICE_LOG"\n'



class RunnerCase(unittest.TestCase):
    """A scratch directory with a fake device, a package file and the stand-in service."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="runner-test-")
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        self.adb_log = os.path.join(self.tmp, "adb.log")
        self.reports = os.path.join(self.tmp, "reports")
        self.pkg = os.path.join(self.tmp, "app.apk")
        with open(self.pkg, "wb") as f:
            f.write(b"PK\x03\x04 not really a package")
        self.server = StatusServer()
        # The device: a scratch directory and its programs.
        self.device = os.path.join(self.tmp, "device")
        self.device_bin = os.path.join(self.tmp, "device-bin")
        self.device_log = os.path.join(self.tmp, "device.log")
        os.mkdir(self.device)
        os.mkdir(self.device_bin)
        for name, text in [("monkey", FAKE_MONKEY), ("reboot", FAKE_INTRUDER),
                           ("touch", FAKE_INTRUDER), ("id", FAKE_INTRUDER)]:
            with open(os.path.join(self.device_bin, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(self.device_bin, name), 0o755)

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.tmp)

    def add_fake_adb(self):
        path = os.path.join(self.bin, "adb")
        with open(path, "w") as f:
            f.write(FAKE_ADB)
        os.chmod(path, 0o755)

    def run_runner(self, extra_args=(), env=None, task_id="7", pkg=None, count="2", secs="1",
                   package="com.example.app", activity=".MainActivity", argv=None):
        """The runner with the service's arguments, or with argv in their place."""
        full_argv, full_env = self.runner_command(extra_args, env, task_id, pkg, count, secs,
                                                  package, activity)
        if argv is not None:
            full_argv = full_argv[:2] + argv
        return subprocess.run(full_argv, env=full_env, capture_output=True, text=True,
                              timeout=120, cwd=self.tmp)

    def start_runner(self, env=None, task_id="7", count="2", secs="1", argv_prefix=None):
        """The runner as a child in the background, its output in files (see finish)."""
        argv, full_env = self.runner_command((), env, task_id, None, count, secs,
                                             "com.example.app", ".MainActivity")
        if argv_prefix:
            argv = argv_prefix + argv[2:]
        out = open(os.path.join(self.tmp, f"runner-{task_id}.out"), "w+")
        err = open(os.path.join(self.tmp, f"runner-{task_id}.err"), "w+")
        proc = subprocess.Popen(argv, env=full_env, stdout=out, stderr=err, text=True,
                                cwd=self.tmp)
        proc.out, proc.err = out, err
        return proc

    @staticmethod
    def finish(proc, timeout=60):
        """Waits for a background runner; returns (exit status, stdout, stderr)."""
        code = proc.wait(timeout)
        texts = []
        for f in (proc.out, proc.err):
            f.seek(0)
            texts.append(f.read())
            f.close()
        return code, texts[0], texts[1]

    def runner_command(self, extra_args, env, task_id, pkg, count, secs, package, activity):
        full_env = {
            # Only the fake directory and the interpreter's own: the host's real adb must not
            # be found.
            "PATH": self.bin + os.pathsep + os.path.dirname(sys.executable),
            "MONKEY_RUNNER_STATUS_URL": self.server.url,
            "MONKEY_RUNNER_REPORT_DIR": self.reports,
            "MONKEY_RUNNER_SIMULATE_SECONDS": "0.1",
            "MONKEY_RUNNER_REPORT_RETRY_SECONDS": "0",
            # Leases of this test's own fake devices only.
            "MONKEY_RUNNER_LOCK_DIR": os.path.join(self.tmp, "locks"),
            "FAKE_ADB_LOG": self.adb_log,
            "FAKE_DEVICE_DIR": self.device,
            "FAKE_DEVICE_BIN": self.device_bin,
            "FAKE_DEVICE_LOG": self.device_log,
        }
        full_env.update(env or {})
        argv = [sys.executable, RUNNER]
        if task_id is not None:
            argv += ["-task_id", task_id]
        argv += ["-pkg_path", self.pkg if pkg is None else pkg, "-package", package,
                 "-activity", activity, "-count", count, "-time", secs]
        argv += list(extra_args)
        return argv, full_env

    def spans(self):
        """The fake adb's calls with task and time, in the order they were made."""
        path = os.path.join(self.tmp, "spans.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def wait_for(self, what, predicate, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if predicate():
                return
            time.sleep(0.05)
        self.fail(f"timed out waiting for {what}")

    def monkey_serials(self, task_id):
        return {c["args"][1] for c in self.spans()
                if c["task"] == str(task_id) and "monkey" in c["args"]}

    def assert_road(self, final, task_id=None):
        """RUNNING first, RUNNING after each monkey round, then the final status."""
        statuses = self.server.statuses(task_id)
        self.assertGreaterEqual(len(statuses), 2, statuses)
        self.assertEqual(statuses[-1], final, statuses)
        self.assertEqual(set(statuses[:-1]), {"RUNNING"}, statuses)

    @staticmethod
    def json_lines(path):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]

    def adb_calls(self):
        return self.json_lines(self.adb_log)

    def device_calls(self):
        """What the device's shell ran, as argument lists."""
        return self.json_lines(self.device_log)

    def report(self, task_id=7):
        with open(os.path.join(self.reports, f"task-{task_id}.json")) as f:
            return json.load(f)
