"""The CI reports against their real readers: xmllint and junitparser for JUnit, the SARIF
multitool's validator for SARIF, over a table of tasks."""

import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from monkeyctl_lib import reports  # noqa: E402

try:
    import junitparser
except ImportError:  # an interpreter other than Debian's: its package is pure Python
    sys.path.append("/usr/lib/python3/dist-packages")
    import junitparser

SARIF_TOOL = os.path.join(HERE, "..", "..", "scripts", "sarif", "node_modules", ".bin",
                          "sarif-multitool")
BOARD = "http://farm.example:6364/board/#task-7"
HOSTILE = 'x</failure>]]><script>alert(1)</script> | `rm -rf` \x01 & "q" **b**'


def problem(sig, kind, title, devices, known=0, text="", frames=()):
    return {"signature": sig, "kind": kind, "exception": "java.lang.NullPointerException",
            "title": title, "count": len(devices), "known": known, "text": text,
            "frames": list(frames), "devices": [{"device": d, "count": 1} for d in devices]}


NPE = problem("v1-npe", "crash", "NPE on bind", ["emu-1", "emu-2"],
              text="// \tat android.os.Looper.loop(Looper.java:1)\n"
                   "// \tat com.example.app.ui.Adapter.bind(Adapter.kt:57)\n",
              frames=["com.example.app.ui.Adapter.bind"])
KNOWN = problem("v1-ise", "crash", "closed", ["emu-2"], known=3,
                text="// \tat com.example.app.db.Store.write(Store.kt:9)\n")
ANR = problem("v1-anr", "anr", "Input dispatching timed out", ["emu-3"], text="ANR in x\n")
NATIVE = problem("v1-sig", "crash", "Fatal signal 11 (SIGSEGV)", ["emu-1"],
                 text="#00 pc 0001 /data/app/lib/arm64/libgame.so (render+12)\n",
                 frames=["libgame.so!render"])
EVIL = problem("v1-evil", "crash", HOSTILE, ["emu-<1>"], text="// \tat a.B.c(B.kt:1)\n")

# name, device amount, status, problems, (tests, failures, skipped, errors), SARIF levels.
CASES = [
    ("no problem", 2, "FINIASHED", [], (2, 0, 0, 0), []),
    ("new and known", 2, "FINIASHED", [NPE, KNOWN], (2, 2, 0, 0), ["error", "note"]),
    ("anr without frames", 3, "FINIASHED", [ANR], (3, 1, 0, 0), ["error"]),
    ("native crash", 1, "FINIASHED", [NATIVE], (1, 1, 0, 0), ["error"]),
    ("hostile titles", 1, "ERROR", [EVIL], (1, 1, 0, 0), ["error"]),
    ("ended in error", 2, "ERROR", [KNOWN], (2, 0, 1, 1), ["note"]),
]


def seeded(p, seeds):
    """p with a runner's seed (and its place) on each named device entry."""
    out = dict(p, devices=[dict(d) for d in p["devices"]])
    for d in out["devices"]:
        if d["device"] in seeds:
            d.update(seed=seeds[d["device"]], round=2, event_index=5310, model="Pixel 7", sdk=34)
    return out


def device(serial, outcome, seconds):
    return {"serial": serial, "outcome": outcome, "rounds": 3,
            "rounds_complete": 3 if outcome == "ok" else 1, "events_requested": 30000,
            "events_injected": 30000 if outcome == "ok" else 9000, "monkey_seconds": seconds}


def outcome(result, reason, *devices):
    return {"result": result, "reason": reason, "simulated": False, "devices": list(devices)}


FLAKY = dict(problem("v1-flaky", "crash", "sometimes", ["emu-2"],
                     text="// \tat com.example.app.Net.get(Net.kt:3)\n"), flaky=True)
SEEDED = seeded(NPE, {"emu-1": 42, "emu-2": 77})
INCOMPLETE = outcome("incomplete", "emu-2 ran 1 of 3 rounds", device("emu-1", "ok", 300),
                     device("emu-2", "incomplete", 120))

# With the task's outcome: name, outcome, problems, (tests, failures, skipped, errors),
# {test case: (time, result kinds)}.
OUTCOME_CASES = [
    ("every device ran fully", outcome("passed", "", device("emu-1", "ok", 300),
                                       device("emu-2", "ok", 280)),
     [SEEDED], (2, 2, 0, 0), {"emu-1": ("300", ["Failure"]), "emu-2": ("280", ["Failure"])}),
    ("an incomplete device and a flaky problem", INCOMPLETE,
     [seeded(dict(NPE, devices=NPE["devices"][:1]), {"emu-1": 42}), FLAKY],
     (2, 1, 1, 1), {"emu-1": ("300", ["Failure"]), "emu-2": ("120", ["Skipped", "Error"])}),
    ("a lost device without problems",
     outcome("incomplete", "emu-3 lost", device("emu-3", "lost", 12)), [], (1, 0, 0, 1), {"emu-3": ("12", ["Error"])}),
    ("a problem on a device the outcome does not name",
     outcome("passed", "", device("emu-1", "ok", 300)), [ANR], (2, 1, 0, 0),
     {"emu-1": ("300", []), "emu-3": ("0", ["Failure"])}),
]


def task(amount, status):
    return {"id": 7, "package_name": "com.example.app", "status": status, "crash_count": 3,
            "device_amount": amount, "run_time": 600}


class ReportsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def test_junit_is_read_back_with_the_expected_counts(self):
        for name, amount, status, problems, counts, _ in CASES:
            with self.subTest(name):
                path = os.path.join(self.dir, "junit.xml")
                reports.write_atomic(path, reports.junit(task(amount, status), problems, BOARD))
                lint = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
                self.assertEqual(lint.returncode, 0, lint.stderr)
                xml = junitparser.JUnitXml.fromfile(path)
                suites = list(xml)
                self.assertEqual(len(suites), 1)
                suite = suites[0]
                self.assertEqual((suite.tests, suite.failures, suite.skipped, suite.errors), counts)
                self.assertEqual(len(list(suite)), counts[0])
                props = {p.name: p.value for p in suite.properties()}
                self.assertEqual(props["task_id"], "7")
                self.assertEqual(props["board"], BOARD)
                for case in suite:
                    for result in case.result:
                        if isinstance(result, junitparser.Failure):
                            self.assertIn(result.message,
                                          [p["title"].replace("\x01", "\ufffd") for p in problems])

    def test_junit_with_the_outcome_has_its_devices_times_errors_and_seeds(self):
        for name, known, problems, counts, by_case in OUTCOME_CASES:
            with self.subTest(name):
                path = os.path.join(self.dir, "junit.xml")
                reports.write_atomic(path, reports.junit(task(5, "FINIASHED"), problems, BOARD,
                                                         known))
                lint = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
                self.assertEqual(lint.returncode, 0, lint.stderr)
                suite = list(junitparser.JUnitXml.fromfile(path))[0]
                self.assertEqual((suite.tests, suite.failures, suite.skipped, suite.errors), counts)
                cases = {c.name: c for c in suite}
                self.assertEqual(sorted(cases), sorted(by_case))
                for case_name, (time, kinds) in by_case.items():
                    case = cases[case_name]
                    self.assertEqual(f"{case.time:g}", time, case_name)
                    self.assertEqual([type(r).__name__ for r in case.result], kinds, case_name)
                    for r in case.result:
                        if isinstance(r, junitparser.Error):
                            self.assertEqual(r.message, known["reason"])
                        if isinstance(r, junitparser.Skipped):
                            self.assertIn("flaky", r.message)
                props = [(p.name, p.value) for p in suite.properties()]
                self.assertIn(("outcome", known["result"]), props)
                want = sorted({str(d["seed"]) for p in problems for d in p["devices"]
                               if "seed" in d})
                self.assertEqual(sorted(v for k, v in props if k == "seed"), want)
        # Each failure's text names its device's seed and where it was.
        suite = list(junitparser.JUnitXml.fromstring(reports.junit(
            task(2, "FINIASHED"), [SEEDED], None, OUTCOME_CASES[0][1]).encode()))[0]
        texts = {c.name: c.result[0].text for c in suite}
        self.assertIn("emu-1: seed 42 (round 2, event 5310, Pixel 7, SDK 34)", texts["emu-1"])
        self.assertIn("emu-2: seed 77 (", texts["emu-2"])
        self.assertNotIn("seed 77", texts["emu-1"])

    def test_without_an_outcome_the_reports_are_as_before(self):
        for report in (lambda o: reports.junit(task(2, "ERROR"), [NPE, KNOWN], BOARD, o),
                       lambda o: reports.sarif(task(2, "ERROR"), [NPE, KNOWN], BOARD, o),
                       lambda o: reports.markdown(task(2, "ERROR"), [NPE], "ERROR", BOARD, o)):
            self.assertEqual(report(None), report(outcome("error", "x")))
        self.assertNotIn("seed", reports.junit(task(2, "ERROR"), [NPE, KNOWN], BOARD))

    def test_sarif_and_markdown_carry_the_devices_and_seeds(self):
        doc = json.loads(reports.sarif(task(2, "FINIASHED"), [SEEDED, KNOWN], BOARD, INCOMPLETE))
        run = doc["runs"][0]
        self.assertEqual(run["properties"]["outcome"], "incomplete")
        self.assertEqual([d["serial"] for d in run["properties"]["devices"]], ["emu-1", "emu-2"])
        self.assertEqual(run["properties"]["seeds"], [42, 77])
        self.assertEqual([r["properties"]["seeds"] for r in run["results"]], [[42, 77], []])
        lines = reports.markdown(task(2, "FINIASHED"), [SEEDED], "INCOMPLETE", BOARD,
                                 INCOMPLETE).splitlines()
        self.assertIn("| emu-2 | incomplete | 1/3 | 9000/30000 | 120 s |", lines)
        self.assertTrue(any(line.startswith("| **NEW** | 2 | emu-1 \\(seed 42\\), emu-2 "
                                            "\\(seed 77\\) |") for line in lines), lines)

    @unittest.skipUnless(os.access(SARIF_TOOL, os.X_OK), "run scripts/install-deps.sh")
    def test_sarif_is_valid_and_has_one_result_per_problem(self):
        for name, amount, status, problems, _, levels in CASES:
            with self.subTest(name):
                path = os.path.join(self.dir, "report.sarif")
                reports.write_atomic(path, reports.sarif(task(amount, status), problems, BOARD))
                check = subprocess.run([SARIF_TOOL, "validate", path], capture_output=True,
                                       text=True, timeout=300)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                self.assertNotIn(": error ", check.stdout)
                with open(path, encoding="utf-8") as f:
                    doc = json.load(f)
                run = doc["runs"][0]
                self.assertEqual(run["tool"]["driver"]["name"], "monkeyctl")
                self.assertEqual([r["level"] for r in run["results"]], levels)
                for p, r in zip(problems, run["results"]):
                    self.assertEqual(r["partialFingerprints"]["monkeySignature/v1"],
                                     p["signature"])
                    self.assertEqual(run["tool"]["driver"]["rules"][r["ruleIndex"]]["id"],
                                     p["signature"])
        # The location: the package's own top frame, as the stack names it.
        doc = json.loads(reports.sarif(task(2, "FINIASHED"), [NPE, ANR, NATIVE]))
        results = doc["runs"][0]["results"]
        loc = results[0]["locations"][0]["physicalLocation"]
        self.assertEqual(loc["artifactLocation"]["uri"], "Adapter.kt")
        self.assertEqual(loc["region"]["startLine"], 57)
        self.assertNotIn("locations", results[1])
        self.assertNotIn("locations", results[2])

    def test_markdown_summary_escapes_hostile_text(self):
        text = reports.markdown(task(1, "ERROR"), [EVIL, KNOWN], "FAILED: 1 new problem", BOARD)
        lines = text.splitlines()
        self.assertEqual(lines[0], "### monkey task 7: FAILED: 1 new problem")
        self.assertIn(f"[Open the task on the board]({BOARD})", lines)
        rows = [line for line in lines if line.startswith("| ")]
        self.assertEqual(len(rows), 3)  # head and two problems
        self.assertTrue(rows[1].startswith("| **NEW** | 1 | emu-\\<1\\> | "))
        self.assertTrue(rows[2].startswith("| known | 1 |"))
        for bad in ("<script>", " `rm", "\x01"):
            self.assertNotIn(bad, rows[1])
        self.assertEqual(rows[1].count(" | "), 4)  # the title's "|" does not add a cell
        self.assertIn("No problems reported.", reports.markdown(task(1, "FINIASHED"), [], "OK"))

    def test_reports_replace_the_file_whole_or_go_to_stdout(self):
        path = os.path.join(self.dir, "r.md")
        with open(path, "w") as f:
            f.write("old")
        reports.write_atomic(path, "new\n")
        with open(path) as f:
            self.assertEqual(f.read(), "new\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["r.md"])  # no temporary left
        out = io.StringIO()
        reports.write_atomic("-", "summary\n", stdout=out)
        self.assertEqual(out.getvalue(), "summary\n")
        with self.assertRaises(OSError):
            reports.write_atomic(os.path.join(self.dir, "missing", "r.md"), "x")

    def test_board_link(self):
        self.assertEqual(reports.board_link("http://h:6364/", 12), "http://h:6364/board/#task-12")
        self.assertIsNone(reports.board_link(None, 12))


if __name__ == "__main__":
    unittest.main()
