"""The CI reports and webhook deliveries on the road of a task: the real service (with a hooks
file: one hook to a receiver of this test, one to a port that refuses), MariaDB, wget and the
reference runner with a fake adb, and monkeyctl as a CI job runs it. `create --wait` and `wait`
give the same exit status with or without --junit/--sarif/--markdown, also when a report cannot
be written; `report ID` writes all three of a task as the service has it, and each is read back
by its consumer (xmllint and junitparser, the SARIF multitool); `deliveries` lists what was sent
and what was given up on."""

import http.server
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_road import ROOT, RoadTest  # noqa: E402

try:
    import junitparser
except ImportError:  # an interpreter other than Debian's: its package is pure Python
    sys.path.append("/usr/lib/python3/dist-packages")
    import junitparser

SARIF_TOOL = os.path.join(ROOT, "scripts", "sarif", "node_modules", ".bin", "sarif-multitool")
BOARD = "http://board.example:6364"
PACKAGE = "com.example.blocks"


class Receiver:
    """A hook's receiver on loopback: keeps each post's event and body, answers 204."""

    def __init__(self):
        self.posts = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with outer.lock:
                    outer.posts.append((self.headers.get("X-Monkey-Event"), json.loads(body)))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/hook"

    def events(self):
        with self.lock:
            return list(self.posts)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ReportsRoadTest(RoadTest):
    def extra_env(self):
        self.receiver = Receiver()
        self.addCleanup(self.receiver.close)
        hooks = os.path.join(self.tmp, "hooks")
        with open(os.open(hooks, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(f"hook ci {self.receiver.url} secret=0123456789abcdef0123 "
                    "events=task.ended,problem.new\n"
                    # Port 1 refuses at once; with no retry window its first try is the last.
                    "hook down http://127.0.0.1:1/hook secret=0123456789abcdef0123 "
                    "events=task.ended\n")
        return {"MONKEY_WEBHOOKS_FILE": hooks, "MONKEY_WEBHOOK_POLL_MS": "200",
                "MONKEY_WEBHOOK_TIMEOUT_MS": "5000", "MONKEY_WEBHOOK_RETRY_SECONDS": "0"}

    def run_ctl(self, *args):
        proc = self.ctl(*args)
        out, err = proc.communicate(timeout=180)
        return proc.returncode, out, err

    def paths(self, name):
        return {kind: os.path.join(self.tmp, f"{name}.{ext}")
                for kind, ext in (("junit", "xml"), ("sarif", "sarif"), ("markdown", "md"))}

    @staticmethod
    def report_args(paths):
        return ["--junit", paths["junit"], "--sarif", paths["sarif"], "--markdown",
                paths["markdown"], "--board-url", BOARD]

    def junit_counts(self, path):
        lint = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        suites = list(junitparser.JUnitXml.fromfile(path))
        self.assertEqual(len(suites), 1)
        s = suites[0]
        return s.tests, s.failures, s.skipped, s.errors

    def sarif_results(self, path):
        if os.access(SARIF_TOOL, os.X_OK):
            check = subprocess.run([SARIF_TOOL, "validate", path], capture_output=True,
                                   text=True, timeout=300)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            # It says what is wrong on standard output and still exits 0.
            self.assertNotIn(": error ", check.stdout)
        with open(path, encoding="utf-8") as f:
            run = json.load(f)["runs"][0]
        self.assertEqual(run["tool"]["driver"]["name"], "monkeyctl")
        return sorted((r["level"], r["partialFingerprints"]["monkeySignature/v1"])
                      for r in run["results"])

    def test_reports_keep_the_verdict_and_deliveries_are_listed(self):
        step = ["create", "--package", PACKAGE, "--package-url", self.package_url, "--time", "11",
                "--devices", "2", "--wait", "--max-new-crashes", "0", "--timeout", "120",
                "--interval", "0.5"]
        first = self.paths("first")
        code, out, err = self.run_ctl(*step, *self.report_args(first))
        self.assertEqual(code, 1, out + err + self.service_log())
        self.assertIn("TOO MANY NEW CRASHES", out)
        # The same verdict from the ended task, without reports and with one that cannot be
        # written (said on standard error).
        wait = ["wait", "1", "--max-new-crashes", "0", "--interval", "0.5"]
        self.assertEqual(self.run_ctl(*wait)[0], 1)
        code, _, err = self.run_ctl(*wait, "--junit", os.path.join(self.tmp, "no", "j.xml"))
        self.assertEqual(code, 1)
        self.assertIn("cannot write the junit report", err)

        problems = json.loads(self.run_ctl("crashes", "1", "--json")[1])
        signatures = sorted(p["signature"] for p in problems)
        self.assertEqual(len(signatures), 2)  # the crash and the ANR
        # Two devices, each with a new problem: two failed cases.
        self.assertEqual(self.junit_counts(first["junit"]), (2, 2, 0, 0))
        # The crash view carries no stack: each failure's body is the problem's stored text.
        with open(first["junit"], encoding="utf-8") as f:
            bodies = [el.text or "" for el in ET.parse(f).iter("failure")]
        self.assertEqual(len(bodies), 2)
        self.assertTrue(all(b.split("\nseeds:")[0].strip() for b in bodies), bodies)
        self.assertEqual(self.sarif_results(first["sarif"]),
                         [("error", s) for s in signatures])
        with open(first["markdown"], encoding="utf-8") as f:
            summary = f.read()
        self.assertTrue(summary.startswith("### monkey task 1: TOO MANY NEW CRASHES: "), summary)
        self.assertIn(f"[Open the task on the board]({BOARD}/board/#task-1)", summary)
        self.assertEqual(summary.count("| **NEW** |"), 2)
        self.assertFalse([n for n in os.listdir(self.tmp) if n.startswith(".monkeyctl-")],
                         "a temporary file was left")

        # The next run has the same problems, known now: it passes, with or without reports.
        second = self.paths("second")
        code, out, err = self.run_ctl(*step, *self.report_args(second))
        self.assertEqual(code, 0, out + err + self.service_log())
        self.assertEqual(self.run_ctl("wait", "2", "--max-new-crashes", "0")[0], 0)
        self.assertEqual(self.junit_counts(second["junit"]), (2, 0, 2, 0))
        self.assertEqual(self.sarif_results(second["sarif"]), [("note", s) for s in signatures])

        # `report` of a task as the service has it; the summary to standard output.
        again = self.paths("again")
        code, out, err = self.run_ctl("report", "1", "--junit", again["junit"], "--sarif",
                                      again["sarif"], "--markdown", "-", "--board-url", BOARD)
        self.assertEqual(code, 0, err)
        self.assertTrue(out.startswith("### monkey task 1: FINISHED"), out)
        self.assertIn(f"({BOARD}/board/#task-1)", out)
        self.assertEqual(self.junit_counts(again["junit"]), (2, 2, 0, 0))
        self.assertEqual(self.sarif_results(again["sarif"]), [("error", s) for s in signatures])

        # The deliveries: the receiver got each event once; the refusing hook's are given up.
        want = sorted([("task.ended", 1), ("task.ended", 2)] + [("problem.new", 1)] * 2)
        end = time.monotonic() + 60
        while sorted((e, b["task"]["id"]) for e, b in self.receiver.events()) != want:
            self.assertLess(time.monotonic(), end, f"received {self.receiver.events()}")
            time.sleep(0.2)
        self.assertEqual(sorted(b["problem"]["signature"] for e, b in self.receiver.events()
                                if e == "problem.new"), signatures)
        end = time.monotonic() + 60
        while True:
            page = json.loads(self.run_ctl("deliveries", "--json")[1])
            states = sorted((d["hook"], d["event"], d["task_id"], d["state"])
                            for d in page["list"])
            if all(d["state"] != "pending" for d in page["list"]) and len(states) == 6:
                break
            self.assertLess(time.monotonic(), end, f"deliveries: {page}")
            time.sleep(0.3)
        self.assertEqual(states, sorted(
            [("ci", "task.ended", 1, "delivered"), ("ci", "task.ended", 2, "delivered"),
             ("ci", "problem.new", 1, "delivered"), ("ci", "problem.new", 1, "delivered"),
             ("down", "task.ended", 1, "failed"), ("down", "task.ended", 2, "failed")]))
        self.assertIsNone(page["next_before_id"])
        code, out, _ = self.run_ctl("deliveries", "--limit", "2")
        self.assertEqual(code, 0)
        lines = out.splitlines()
        self.assertEqual(lines[0].split(), ["ID", "HOOK", "EVENT", "TASK", "STATE", "TRIES",
                                            "LAST", "ERROR"])
        self.assertEqual(len(lines), 4)  # the head, two rows and the next page's command
        self.assertRegex(lines[-1], r"^more: monkeyctl deliveries --before \d+$")
        failed = [line for line in self.run_ctl("deliveries")[1].splitlines()
                  if " failed " in line]
        self.assertEqual(len(failed), 2)
        for line in failed:
            self.assertRegex(line, r"\bdown\s+task\.ended\s+[12]\s+failed\s+1\s+\S")


def load_tests(loader, tests, pattern):
    # Only this file's test: the road's own tests run from test_road.py.
    return unittest.TestSuite(
        [ReportsRoadTest("test_reports_keep_the_verdict_and_deliveries_are_listed")])


if __name__ == "__main__":
    unittest.main()
