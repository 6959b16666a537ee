"""Seeds, evidence, replay and activities through the real service, the reference runner, the
real MariaDB and monkeyctl, with the fake adb of tests/support/fake_adb.py (deterministic in its
seed): a task finds both of the fake's crashes, each placed in its run with the process's log;
the seeded crash replays 3 of 3, the random one 0 of 3, and --ignore-flaky then lets the gate
pass; a replay for a model that no device has waits and says why."""

import json
import os
import urllib.parse
import urllib.request

from test_road import ROOT, ServiceCase

FAKE_ADB_PATH = os.path.join(ROOT, "tests", "support", "fake_adb.py")
PACKAGE = "com.example.shop"


class ReplayTest(ServiceCase):
    with open(FAKE_ADB_PATH) as f:
        FAKE_ADB = f.read()

    def service_env(self):
        self.rate_file = os.path.join(self.tmp, "random-rate")
        with open(self.rate_file, "w") as f:
            f.write("0.002\n")
        return {"FAKE_DEVICES": "R1=Pixel 7/34;R2=Pixel 7/34",
                "FAKE_ADB_STATE": os.path.join(self.tmp, "adb-state"),
                "FAKE_RANDOM_RATE_FILE": self.rate_file,
                "MONKEY_RUNNER_EVENTS": "500",
                "MONKEY_RUNNER_DEVICE_WAIT_SECONDS": "4"}

    def run_ctl(self, *args, timeout=200):
        proc = self.ctl(*args)
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err

    def api(self, method, path, form):
        url = f"http://127.0.0.1:6364/api/monkey/v1{path}"
        body = urllib.parse.urlencode(form).encode()
        if method == "GET":
            req = urllib.request.Request(url + "?" + body.decode())
        else:
            req = urllib.request.Request(url, data=body, method="POST")
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read())

    def test_seeds_evidence_replay_and_activities(self):
        # Long enough for the random crash to show beside the seeded one.
        code, out, err = self.run_ctl("create", "--package", PACKAGE, "--package-url",
                                      self.package_url, "--time", "20", "--devices", "2",
                                      "--wait", "--timeout", "150", "--interval", "0.5")
        self.assertEqual(code, 0, out + err + self.service_log())
        problems = json.loads(self.run_ctl("crashes", "1", "--json")[1])
        by_exception = {p["exception"]: p for p in problems}
        self.assertEqual(set(by_exception), {"java.lang.NullPointerException",
                                             "java.lang.IllegalStateException"},
                         problems)
        for p in problems:
            for d in p["devices"]:
                self.assertIsInstance(d["seed"], int)
                self.assertGreaterEqual(d["round"], 1)
                self.assertGreaterEqual(d["event_index"], 1)
                self.assertEqual((d["model"], d["sdk"]), ("Pixel 7", "34"))
                evidence = self.api("GET", "/task/crash/evidence",
                                    {"task_id": 1, "signature": p["signature"],
                                     "device": d["device"]})["data"]["evidence"]
                self.assertIn("FATAL EXCEPTION: main", evidence)
                self.assertIn("--- crash buffer ---", evidence)
                self.assertNotIn("another process", evidence)
        code, out, _ = self.run_ctl("crashes", "1", "--evidence")
        self.assertIn("seed ", out)
        self.assertIn("  | ", out)

        # The random crash is turned off for the replays, so that its score is exactly 0.
        with open(self.rate_file, "w") as f:
            f.write("0\n")
        seeded = by_exception["java.lang.NullPointerException"]["signature"]
        random_one = by_exception["java.lang.IllegalStateException"]["signature"]
        code, out, err = self.run_ctl("replay", "1", seeded, "--wait", "--interval", "0.5")
        self.assertEqual(code, 0, out + err + self.service_log())
        self.assertRegex(out, r"^reproduced 3 of 3 \(task \d+\)\n$")
        code, out, err = self.run_ctl("replay", "1", random_one, "--wait", "--interval", "0.5")
        self.assertEqual(code, 1, out + err + self.service_log())
        self.assertRegex(out, r"^reproduced 0 of 3 \(task \d+\)\n$")

        # Both new for the package; the flaky one does not count with --ignore-flaky.
        code, out, _ = self.run_ctl("wait", "1", "--max-new-crashes", "1")
        self.assertEqual(code, 1, out)
        code, out, _ = self.run_ctl("wait", "1", "--max-new-crashes", "1", "--ignore-flaky")
        self.assertEqual(code, 0, out)
        scores = {p["signature"]: p for p in json.loads(self.run_ctl("crashes", "1",
                                                                     "--json")[1])}
        self.assertEqual(scores[seeded]["replay"]["reproduced"], 3)
        self.assertNotIn("flaky", scores[seeded])
        self.assertTrue(scores[random_one]["flaky"])

        # Activities: the package's screens, never another package's.
        found = self.api("GET", "/task/activities", {"task_id": 1})["data"]
        self.assertTrue(found["activities"], found)
        self.assertTrue(all(a.startswith(PACKAGE + ".Screen") for a in found["activities"]))
        self.assertEqual(sorted(d["device"] for d in found["devices"]), ["R1", "R2"])
        code, out, _ = self.run_ctl("show", "1")
        self.assertIn("activities:  reached ", out)
        self.assertEqual(self.run_ctl("wait", "1", "--min-activities", "1")[0], 0)
        self.assertEqual(self.run_ctl("wait", "1", "--min-activities", "99")[0], 1)

        # An occurrence on a model that no device has: the replay waits, then says why. An
        # ended task takes no reports, so this one comes to task 1 as if it still ran.
        self.sql(f"UPDATE {self.database}.monkey_task SET status = 'RUNNING' WHERE id = 1")
        crash = ("// CRASH: com.example.shop (pid 5)\n// Short Msg: java.lang.Error\n"
                 "// Long Msg: java.lang.Error: x\n// java.lang.Error: x\n"
                 "// \tat com.example.shop.Far.away(Far.kt:1)\n// \n")
        report = self.api("POST", "/task/crash",
                          {"task_id": 1, "kind": "crash", "device": "Z9", "text": crash,
                           "seed": 5, "round": 1, "event_index": 3, "throttle": 300,
                           "events": 500, "model": "Pixel 99", "sdk": "35"})
        code, out, err = self.run_ctl("replay", "1", report["data"]["signature"], "--wait",
                                      "--interval", "0.3")
        self.assertEqual(code, 1, out + err)
        self.assertIn("waits: no free device of model Pixel 99, SDK 35", out)
        self.assertIn("made no run: no free device of model Pixel 99, SDK 35", out)

        # A report without a seed, as an operator's own runner sends it, still works.
        plain = self.api("POST", "/task/crash", {"task_id": 1, "kind": "crash", "device": "Q1",
                                                 "text": crash})
        self.assertEqual(set(plain["data"]), {"signature", "count"})

        # The replays' runners end after their outcome: let them finish before the cleanup.
        newest = json.loads(self.run_ctl("list", "--json")[1])["list"][0]["id"]
        for task_id in range(2, newest + 1):
            self.run_ctl("wait", str(task_id), "--timeout", "60", "--interval", "0.3")
