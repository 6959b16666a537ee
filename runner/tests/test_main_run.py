"""Tests of the reference runner: the real script as a child process, a fake adb first in PATH
and a local HTTP server standing in for the service's status endpoint."""

import fcntl
import json
import os
import signal
import sys
import time
import unittest

from runner_fixtures import ANR_BLOCK, CRASH_BLOCK, OUTCOME_PATH, RUNNER, STATUS_PATH, \
    RunnerCase, StatusServer, gone, read_text


class RunnerTest(RunnerCase):
    def test_simulation_only_when_asked(self):
        cases = [
            # name, fake adb present, devices it lists, env, extra arguments, reason in the line
            ("asked, adb missing", False, "", {"MONKEY_RUNNER_SIMULATE": "1"}, [],
             "MONKEY_RUNNER_SIMULATE=1"),
            ("asked, with a device", True, "S1", {"MONKEY_RUNNER_SIMULATE": "1"}, [],
             "MONKEY_RUNNER_SIMULATE=1"),
            ("--simulate with a device", True, "S1", {}, ["--simulate"], "--simulate given"),
        ]
        for name, with_adb, devices, env, extra, reason in cases:
            with self.subTest(name):
                self.server.posts.clear()
                self.set_fake_adb(with_adb)
                # -time far above the bound: the sleep is the configured bound, not 600 s.
                res = self.run_runner(extra, env=dict(env, FAKE_DEVICES=devices), secs="600")
                self.assertEqual(res.returncode, 0, res.stderr)
                lines = [l for l in res.stdout.splitlines() if "simulated run" in l]
                self.assertEqual(len(lines), 1, res.stdout)
                self.assertIn(reason, lines[0])
                self.assertIn("sleeping 0.1s", lines[0])
                self.assertEqual(self.server.statuses(), ["RUNNING", "FINIASHED"])
                for path, ctype, form in self.server.posts:
                    self.assertIn(path, (STATUS_PATH, OUTCOME_PATH))
                    self.assertEqual(ctype, "application/x-www-form-urlencoded")
                    self.assertEqual(form["task_id"], "7")
                # A simulated run is never a pass.
                outcome = self.server.outcomes()[-1]
                self.assertEqual((outcome["result"], outcome["simulated"]), ("incomplete", "1"))
                self.assertEqual(self.report()["mode"], "simulated")
                self.assertEqual(self.adb_calls(), [])

        # Not asked: no adb, or no usable device within the wait, is an ERROR, never a pass.
        cases = [
            # name, fake adb present, devices, env, reason
            ("adb missing", False, "", {}, "adb not found: no program 'adb' in PATH"),
            ("adb named elsewhere missing", True, "S1", {"MONKEY_RUNNER_ADB": "adb-nope"},
             "adb not found: no program 'adb-nope' in PATH"),
            ("no device attached", True, "", {}, "no device attached within 0.3s"),
            ("only unusable devices", True, "S1:offline,S2:unauthorized", {},
             "no device attached within 0.3s"),
            ("a switch that is not 1", False, "", {"MONKEY_RUNNER_SIMULATE": "yes"},
             "adb not found"),
        ]
        for name, with_adb, devices, env, reason in cases:
            with self.subTest(name):
                self.server.posts.clear()
                self.set_fake_adb(with_adb)
                res = self.run_runner(env=dict(env, FAKE_DEVICES=devices,
                                               MONKEY_RUNNER_DEVICE_WAIT_SECONDS="0.3"))
                self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
                self.assertIn(reason, res.stderr)
                self.assertNotIn("simulated", res.stdout)
                self.assertEqual(self.server.statuses(), ["RUNNING", "ERROR"])
                self.assertIn(reason, self.report()["error"])
                self.assertEqual(self.report()["mode"], None)
                self.assertFalse([c for c in self.adb_calls() if c != ["devices"]])
                if env.get("MONKEY_RUNNER_SIMULATE") == "yes":
                    self.assertIn("ignoring MONKEY_RUNNER_SIMULATE='yes'", res.stderr)

    def set_fake_adb(self, present):
        if present:
            self.add_fake_adb()
        elif os.path.exists(os.path.join(self.bin, "adb")):
            os.remove(os.path.join(self.bin, "adb"))
        if os.path.exists(self.adb_log):
            os.remove(self.adb_log)

    def test_names_that_are_not_application_ids_never_reach_adb(self):
        self.add_fake_adb()
        env = {"FAKE_DEVICES": "S1"}
        for package in ["com.x;reboot", "com.x$(reboot)", "com.x`reboot`", "com.x|reboot",
                        "com.x&&reboot", "com.x reboot", "com.x\nreboot", "com.example.app\n",
                        "com.x'", "-v", "--help", "-x", "", "app", "com..x", ".com.x",
                        "com.x.", "1com.x", "com.1x", "com.x-y", "ком.x"]:
            with self.subTest(package=package):
                self.server.posts.clear()
                res = self.run_runner(env=env, package=package)
                self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
                self.assertIn(f"package name {package!r} is not an application id", res.stderr)
                self.assertEqual(self.server.statuses(), ["RUNNING", "ERROR"])
                self.assertIn("is not an application id", self.report()["error"])
                # Not even `adb devices`.
                self.assertEqual(self.adb_calls(), [])
                self.assertEqual(self.device_calls(), [])

        # Names the rule lets through.
        for package in ["com.example.app", "a.b", "Com_1.x_2.Y"]:
            with self.subTest(package=package):
                res = self.run_runner(env=env, package=package, count="1")
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertEqual(self.device_calls()[-1][:3], ["monkey", "-p", package])

    def test_arguments_are_read_in_pairs(self):
        self.add_fake_adb()
        env = {"FAKE_DEVICES": "S1"}
        base = ["-task_id", "7", "-pkg_path", self.pkg, "-package", "com.example.app",
                "-activity", ".Main", "-count", "1", "-time", "1"]

        # Values that look like options are values: the activity is not passed to the device.
        for activity in ["-v", "--help", "-x", "-task_id", "a b;reboot"]:
            with self.subTest(activity=activity):
                self.server.posts.clear()
                res = self.run_runner(env=env, count="1", activity=activity)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertEqual(self.server.statuses()[-1], "FINIASHED")
                self.assertEqual(self.report()["activity"], activity)

        cases = [
            # name, argv, text on standard error
            ("a value missing at the end", base[:-1], "option -time needs a value"),
            ("a count that is no number", base[:9] + ["two"] + base[10:],
             "option -count needs a whole number, not 'two'"),
            ("a time that is no number", base[:11] + ["1.5"], "not '1.5'"),
            ("an unknown option", base + ["-seed", "3"], "unknown argument '-seed'"),
            ("an option twice", base + ["-count", "2"], "option -count given twice"),
            ("no package", base[:4] + base[6:], "option -package is missing"),
            ("--help after the task id", base[:2] + ["--help"] + base[2:],
             "unknown argument '--help'"),
            # -package takes "-activity" as its value; ".Main" then stands where a name goes.
            ("the pairs out of step", base[:5] + base[6:], "unknown argument '.Main'"),
        ]
        for name, argv, text in cases:
            with self.subTest(name):
                self.server.posts.clear()
                if os.path.exists(self.adb_log):
                    os.remove(self.adb_log)
                res = self.run_runner(env=env, argv=argv)
                self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
                self.assertIn(text, res.stderr)
                self.assertIn("usage: main_run.py", res.stderr)
                self.assertEqual(self.server.statuses(), ["RUNNING", "ERROR"])
                self.assertIn(text, self.report()["error"])
                self.assertEqual(self.adb_calls(), [])

        # Without a readable task id nobody can be told: a plain complaint and exit status 2.
        for argv in (["-task_id", "x7"] + base[2:], base[2:] + ["-task_id"],
                     base + ["-task_id", "8"]):
            with self.subTest(argv=argv):
                self.server.posts.clear()
                res = self.run_runner(env=env, argv=argv)
                self.assertEqual(res.returncode, 2, res.stdout + res.stderr)
                self.assertIn("the task id cannot be read", res.stderr)
                self.assertEqual(self.server.posts, [])
                self.assertEqual(self.adb_calls(), [])

        res = self.run_runner(argv=["--help"])
        self.assertEqual((res.returncode, res.stdout.split(":")[0]), (0, "usage"))

    def test_an_unsafe_lock_directory_is_an_error(self):
        self.add_fake_adb()
        target = os.path.join(self.tmp, "elsewhere")
        os.mkdir(target, 0o700)
        cases = [
            # name, how the lock directory is set up, text on standard error
            ("a symbolic link", lambda d: os.symlink(target, d), "is a symbolic link"),
            ("a dangling symbolic link", lambda d: os.symlink(target + "-gone", d),
             "is a symbolic link"),
            ("a file", lambda d: open(d, "w").close(), "is not a directory"),
            ("open to the group", lambda d: (os.mkdir(d), os.chmod(d, 0o750)),
             "has mode 0750: group or others have access"),
            ("open to all", lambda d: (os.mkdir(d), os.chmod(d, 0o1777)),
             "has mode 1777: group or others have access"),
        ]
        if os.geteuid() == 0:
            cases.append(("another user's", lambda d: (os.mkdir(d, 0o700), os.chown(d, 65534, -1)),
                          "is owned by uid 65534, not by this runner's uid 0"))
        for name, make, text in cases:
            with self.subTest(name):
                self.server.posts.clear()
                locks = os.path.join(self.tmp, f"locks-{len(self.server.statuses())}-{name}")
                make(locks)
                res = self.run_runner(env={"FAKE_DEVICES": "S1",
                                           "MONKEY_RUNNER_LOCK_DIR": locks}, count="1")
                self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
                self.assertIn(f"the lock directory {locks} {text}", res.stderr)
                self.assertEqual(self.server.statuses(), ["RUNNING", "ERROR"])
                self.assertIn(text, self.report()["error"])
                self.assertFalse([c for c in self.adb_calls() if c != ["devices"]])
                self.assertEqual(os.listdir(target), [])

        # A missing one is made private; the held lease names its task and process.
        locks = os.path.join(self.tmp, "new", "locks")
        proc = self.start_runner(env={"FAKE_DEVICES": "S1", "FAKE_MONKEY_SLEEP": "0.5",
                                      "MONKEY_RUNNER_LOCK_DIR": locks}, count="1", secs="2")
        self.wait_for("the monkey run", lambda: self.device_calls())
        self.assertEqual(read_text(os.path.join(locks, "S1.lock")),
                         f"task_id=7 pid={proc.pid}\n")
        code, _, err = self.finish(proc)
        self.assertEqual(code, 0, err)
        self.assertEqual(os.stat(locks).st_mode & 0o7777, 0o700)
        self.assertEqual(os.stat(os.path.join(locks, "S1.lock")).st_mode & 0o777, 0o600)

    def test_the_token_goes_with_every_request_and_nowhere_else(self):
        token = "runner-token-0123456789abcdef"
        self.add_fake_adb()
        for name, env in [("simulated", {"MONKEY_RUNNER_SIMULATE": "1"}),
                          ("on a device", {"FAKE_DEVICES": "S1", "FAKE_CRASHES": "1"})]:
            with self.subTest(name):
                self.server.posts.clear()
                self.server.authorizations.clear()
                res = self.run_runner(env=dict(env, MONKEY_RUNNER_TOKEN=token), count="1")
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertGreaterEqual(len(self.server.authorizations), 2)
                self.assertEqual(set(self.server.authorizations), {f"Bearer {token}"})
                self.assertNotIn(token, res.stdout + res.stderr)
                self.assertNotIn(token, read_text(os.path.join(self.reports, "task-7.json")))

        # Without one no header is sent.
        self.server.authorizations.clear()
        res = self.run_runner(env={"MONKEY_RUNNER_SIMULATE": "1"})
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(set(self.server.authorizations), {None})

        # A refused token is said once per status, not retried as an unreachable service is.
        self.server.http_status = 401
        self.server.posts.clear()
        started = time.monotonic()
        res = self.run_runner(env={"MONKEY_RUNNER_SIMULATE": "1", "MONKEY_RUNNER_TOKEN": "wrong",
                                   "MONKEY_RUNNER_REPORT_RETRY_SECONDS": "30"})
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(self.server.statuses(), ["RUNNING", "FINIASHED"])
        self.assertIn("status RUNNING for task 7 refused: HTTP 401 unauthorized", res.stderr)
        self.assertNotIn("wrong", res.stderr)
        self.server.http_status = 200

    def test_the_report_is_replaced_whole(self):
        # A link planted under the report's name is replaced, never written through, and no
        # temporary file stays behind.
        os.makedirs(self.reports)
        planted = os.path.join(self.tmp, "planted")
        with open(planted, "w") as f:
            f.write("keep\n")
        os.symlink(planted, os.path.join(self.reports, "task-7.json"))
        res = self.run_runner(env={"MONKEY_RUNNER_SIMULATE": "1"})
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(read_text(planted), "keep\n")
        self.assertFalse(os.path.islink(os.path.join(self.reports, "task-7.json")))
        self.assertEqual(self.report()["mode"], "simulated")
        self.assertEqual(os.listdir(self.reports), ["task-7.json"])

    def test_bad_package_file_is_an_error(self):
        empty = os.path.join(self.tmp, "empty.apk")
        open(empty, "w").close()
        for name, pkg, reason in [("missing", os.path.join(self.tmp, "nope.apk"), "is missing"),
                                  ("empty", empty, "is empty")]:
            with self.subTest(name):
                self.server.posts.clear()
                res = self.run_runner(pkg=pkg)
                self.assertEqual(res.returncode, 1)
                self.assertIn(reason, res.stderr)
                self.assertIn(pkg, res.stderr)
                self.assertEqual(self.server.statuses(), ["RUNNING", "ERROR"])
                self.assertIn(reason, self.report()["error"])

    def test_devices_are_installed_driven_and_counted(self):
        self.add_fake_adb()
        res = self.run_runner(env={"FAKE_DEVICES": "S1,OFF:offline,S2,S3", "FAKE_CRASHES": "2",
                                   "FAKE_ANRS": "1", "MONKEY_RUNNER_EVENTS": "77"},
                              count="2", secs="2")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assert_road("FINIASHED")
        calls = self.adb_calls()
        self.assertEqual(calls[0], ["devices"])
        # The first two usable devices, never the offline one or the third.
        self.assertEqual(sorted(c for c in calls if "install" in c),
                         [["-s", s, "install", "-r", self.pkg] for s in ("S1", "S2")])
        monkey_calls = [c for c in calls if "monkey" in c]
        self.assertEqual({c[1] for c in monkey_calls}, {"S1", "S2"})
        # Each round with a seed of its own, chosen at random and recorded.
        report = self.report()
        seeds = {s for d in report["devices"] for s in d["seeds"]}
        for c in monkey_calls:
            self.assertEqual(c[:7] + c[8:], ["-s", c[1], "shell", "monkey", "-p",
                                             "com.example.app", "-s", "--throttle", "300", "-v",
                                             "77"])
            self.assertIn(int(c[7]), seeds)
        self.assertGreater(len(seeds), 1)
        # What the device's shell made of them: the same words.
        ran = self.device_calls()
        self.assertGreaterEqual(len(ran), len(monkey_calls) - 2)
        self.assertEqual({tuple(c[:4] + c[5:]) for c in ran},
                         {("monkey", "-p", "com.example.app", "-s", "--throttle", "300", "-v",
                           "77")})
        self.assertEqual(report["mode"], "adb")
        self.assertEqual([d["serial"] for d in report["devices"]], ["S1", "S2"])
        for d in report["devices"]:
            logged = sum(1 for c in monkey_calls if c[1] == d["serial"])
            self.assertGreaterEqual(logged, 2)  # repeated until the time is up
            # The run stopped at the deadline may have been killed before it logged or printed.
            self.assertIn(d["runs"] - logged, (0, 1))
            self.assertIn(logged - d["anrs"], (0, 1))
            self.assertEqual(d["crashes"], 2 * d["anrs"])
            self.assertIsNone(d["error"])

    def test_a_run_is_stopped_at_the_deadline_and_keeps_what_it_saw(self):
        self.add_fake_adb()
        # The deadline counts from before the install: on a loaded machine two interpreter
        # start-ups can take most of a second, and the run must have printed its crash first.
        res = self.run_runner(env={"FAKE_DEVICES": "S1", "FAKE_CRASHES": "1",
                                   "FAKE_MONKEY_SLEEP": "60"}, count="1", secs="3")
        self.assertEqual(res.returncode, 0, res.stderr)
        (d,) = self.report()["devices"]
        self.assertEqual((d["runs"], d["crashes"], d["anrs"]), (1, 1, 0))

    def test_device_failures(self):
        self.add_fake_adb()
        cases = [
            # name, env, exit status, final status, text in the report's device errors
            ("one install fails", {"FAKE_DEVICES": "S1,S2", "FAKE_BAD_INSTALL": "S2"}, 0,
             "FINIASHED", "INSTALL_FAILED_INVALID_APK"),
            ("every install fails", {"FAKE_DEVICES": "S1,S2", "FAKE_BAD_INSTALL": "S1,S2"}, 1,
             "ERROR", "INSTALL_FAILED_INVALID_APK"),
            ("monkey cannot start", {"FAKE_DEVICES": "S1", "FAKE_MONKEY_STATUS": "255"}, 1,
             "ERROR", "exit status 255"),
        ]
        for name, env, code, final, text in cases:
            with self.subTest(name):
                self.server.posts.clear()
                res = self.run_runner(env=env, count="2")
                self.assertEqual(res.returncode, code, res.stderr)
                self.assert_road(final)
                errors = [d["error"] for d in self.report()["devices"] if d["error"]]
                self.assertTrue(any(text in e for e in errors), errors)
                if code:
                    self.assertIn("no device could be used", res.stderr)

    def test_fewer_devices_than_asked_uses_those_there(self):
        self.add_fake_adb()
        res = self.run_runner(env={"FAKE_DEVICES": "S1"}, count="3")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("3 devices asked for, 1 attached", res.stderr)
        self.assertEqual([d["serial"] for d in self.report()["devices"]], ["S1"])

    def test_crash_count_is_posted_while_running_and_at_the_end(self):
        self.add_fake_adb()
        res = self.run_runner(env={"FAKE_DEVICES": "S1,S2", "FAKE_CRASHES": "1", "FAKE_ANRS": "2"},
                              count="2", secs="2")
        self.assertEqual(res.returncode, 0, res.stderr)
        forms = self.server.forms(7)
        self.assert_road("FINIASHED")
        # The first RUNNING is the start, without a count; each later post carries the total.
        self.assertNotIn("crash_count", forms[0])
        counts = [int(f["crash_count"]) for f in forms[1:]]
        self.assertEqual(counts, sorted(counts))
        self.assertGreater(len(counts), 2, forms)
        self.assertGreater(counts[-2], 0, "no count reached the service while running")
        report = self.report()
        self.assertEqual(counts[-1], sum(d["crashes"] for d in report["devices"]))
        self.assertEqual(counts[-1], report["crash_count"])
        # ANRs stay in the report, per device.
        self.assertTrue(all(d["anrs"] >= 2 for d in report["devices"]), report["devices"])
        self.assertFalse([f for f in forms if set(f) - {"task_id", "status", "crash_count"}])

        # Without devices and on an early error the final status says 0.
        for name, pkg, final in [("simulated", None, "FINIASHED"),
                                 ("missing package", os.path.join(self.tmp, "nope"), "ERROR")]:
            with self.subTest(name):
                self.server.posts.clear()
                self.run_runner(pkg=pkg, env={"FAKE_DEVICES": "", "MONKEY_RUNNER_SIMULATE": "1"})
                self.assertEqual(self.server.forms(7)[-1],
                                 {"task_id": "7", "status": final, "crash_count": "0"})

    def test_crash_blocks_are_reported_per_device_and_round(self):
        blocks = os.path.join(self.tmp, "blocks.txt")
        with open(blocks, "w") as f:
            f.write(CRASH_BLOCK + ANR_BLOCK)
        self.add_fake_adb()
        # An app that crashes on every event: 40 crashes and 40 ANRs a round, two reports.
        proc = self.start_runner(env={"FAKE_DEVICES": "S1,S2", "FAKE_BLOCKS": blocks,
                                      "FAKE_BLOCK_REPEAT": "40", "FAKE_MONKEY_SLEEP": "0.3"},
                                 count="2", secs="3")
        # The problems reach the service while the run goes on.
        self.wait_for("a crash report", lambda: self.server.crash_reports())
        self.assertIsNone(proc.poll())
        self.assertNotIn("FINIASHED", self.server.statuses(7))
        code, _, err = self.finish(proc)
        self.assertEqual(code, 0, err)
        self.assert_road("FINIASHED")
        reports = self.server.crash_reports()
        by_device = {}
        for r in reports:
            by_device.setdefault(r["device"], []).append(r)
        self.assertEqual(set(by_device), {"S1", "S2"})
        report = self.report()
        for d in report["devices"]:
            got = by_device[d["serial"]]
            # One crash and one ANR report per round, each with the round's count; the last
            # round may be cut by the deadline, with fewer blocks or none.
            self.assertIn(len(got), range(2 * d["runs"] - 2, 2 * d["runs"] + 1), got)
            self.assertTrue(all(1 <= int(r["count"]) <= 40 for r in got), got)
            self.assertEqual(sorted({(r["kind"], r["count"]) for r in got[:-2]}),
                             [("anr", "40"), ("crash", "40")])
            self.assertIn(d["crashes"], range(40 * (d["runs"] - 1), 40 * d["runs"] + 1))
        crash = next(r for r in reports if r["kind"] == "crash")
        self.assertEqual(crash["text"], CRASH_BLOCK.replace("{n}", "4000"))
        # Its place in the run (model and SDK are empty here, so the form leaves them out).
        self.assertEqual(set(crash), {"task_id", "kind", "device", "text", "count", "seed",
                                      "round", "event_index", "throttle", "events", "evidence"})
        self.assertEqual(crash["task_id"], "7")
        anr = next(r for r in reports if r["kind"] == "anr")
        self.assertEqual(anr["text"], ANR_BLOCK.replace("{n}", "4000"))
        # The final status still carries the count.
        self.assertEqual(self.server.forms(7)[-1]["crash_count"], str(report["crash_count"]))

    def test_crash_reports_carry_the_installed_version_code(self):
        blocks = os.path.join(self.tmp, "blocks.txt")
        with open(blocks, "w") as f:
            f.write(CRASH_BLOCK)
        # dumpsys as a device prints it: the installed build first, an older one after.
        with open(os.path.join(self.device_bin, "dumpsys"), "w") as f:
            f.write('#!/bin/sh\necho "[\\"dumpsys\\", \\"$1\\", \\"$2\\"]" >>"$FAKE_DEVICE_LOG"\n'
                    'printf "Packages:\\n  Package [$2] (1a2b):\\n    versionCode=4200 '
                    'minSdk=21 targetSdk=34\\n    versionName=4.2\\n'
                    'Hidden system packages:\\n    versionCode=1 minSdk=21\\n"\n')
        os.chmod(os.path.join(self.device_bin, "dumpsys"), 0o755)
        self.add_fake_adb()
        res = self.run_runner(env={"FAKE_DEVICES": "S1", "FAKE_BLOCKS": blocks}, count="1",
                              secs="2")
        self.assertEqual(res.returncode, 0, res.stderr)
        reports = self.server.crash_reports()
        self.assertTrue(reports)
        self.assertEqual({r["version_code"] for r in reports}, {"4200"})
        # Read once for the device, through its quoted shell, however many rounds ran.
        self.assertEqual([c for c in self.device_calls() if c[0] == "dumpsys"],
                         [["dumpsys", "package", "com.example.app"]])

    def test_a_refused_crash_report_is_said_and_the_run_goes_on(self):
        blocks = os.path.join(self.tmp, "blocks.txt")
        with open(blocks, "w") as f:
            f.write(CRASH_BLOCK)
        self.add_fake_adb()
        self.server.crash_code = 500
        res = self.run_runner(env={"FAKE_DEVICES": "S1", "FAKE_BLOCKS": blocks}, count="1",
                              secs="1")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assert_road("FINIASHED")
        self.assertTrue(self.server.crash_reports())
        self.assertIn("main_run: crash report for task 7 from S1 refused: 任务不存在\n",
                      res.stderr)
        # Without a task nothing is reported.
        self.server.posts.clear()
        res = self.run_runner(env={"FAKE_DEVICES": "S1", "FAKE_BLOCKS": blocks}, count="1",
                              secs="1", task_id="0")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(self.server.crash_reports(), [])

    def test_concurrent_tasks_never_share_a_device(self):
        self.add_fake_adb()
        env = {"FAKE_DEVICES": "S1,S2,S3,S4", "FAKE_ADB_SPANS": os.path.join(self.tmp, "spans.log")}
        first = [self.start_runner(env=dict(env, FAKE_TASK=t), task_id=t, count="2", secs="3")
                 for t in ("1", "2")]
        self.wait_for("both first tasks on their devices",
                      lambda: len(self.monkey_serials(1)) == 2 and len(self.monkey_serials(2)) == 2)
        # A third task whose wait is short ends with ERROR; a fourth waits and then runs.
        short = self.start_runner(env=dict(env, FAKE_TASK="3",
                                           MONKEY_RUNNER_DEVICE_WAIT_SECONDS="0.5"),
                                  task_id="3", count="2")
        waiting = self.start_runner(env=dict(env, FAKE_TASK="4",
                                             MONKEY_RUNNER_DEVICE_WAIT_SECONDS="60"),
                                    task_id="4", count="2")
        code, _, err = self.finish(short)
        self.assertEqual(code, 1, err)
        self.assertIn("no free device within 0.5s", err)
        self.assertRegex(err, r"S1 \(task_id=[12] pid=\d+\)")  # who holds them
        self.assertEqual(self.server.statuses(3), ["RUNNING", "ERROR"])
        for proc in first:
            code, _, err = self.finish(proc)
            self.assertEqual(code, 0, err)
        code, out, err = self.finish(waiting)
        self.assertEqual(code, 0, err)
        self.assertIn("every device is leased", out)
        self.assert_road("FINIASHED", 4)

        # Each task drove its own two devices, and no device was used by two tasks at once:
        # per device, the spans from a task's first call to its last do not overlap.
        spans = {}
        for c in self.spans():
            if c["args"] != ["devices"]:
                spans.setdefault((c["args"][1], c["task"]), []).append(c["t"])
        self.assertEqual({t for _, t in spans}, {"1", "2", "4"})
        for task in ("1", "2", "4"):
            self.assertEqual(len([s for s, t in spans if t == task]), 2, spans.keys())
        for serial in ("S1", "S2", "S3", "S4"):
            used = sorted((min(v), max(v), t) for (s, t), v in spans.items() if s == serial)
            for (_, end, a), (start, _, b) in zip(used, used[1:]):
                self.assertLess(end, start, f"{serial} shared by tasks {a} and {b}")

    def test_a_lease_is_waited_for_and_ends_with_its_holder(self):
        self.add_fake_adb()
        os.makedirs(os.path.join(self.tmp, "locks"), mode=0o700)
        # The test holds S1 as another runner would.
        holder = open(os.path.join(self.tmp, "locks", "S1.lock"), "w")
        fcntl.flock(holder, fcntl.LOCK_EX)
        holder.write("task_id=99 pid=1\n")
        holder.flush()
        proc = self.start_runner(env={"FAKE_DEVICES": "S1"}, count="1", secs="1")
        self.wait_for("the waiting line", lambda: "every device is leased: S1 (task_id=99 pid=1)"
                      in read_text(proc.out.name))
        self.assertFalse([c for c in self.adb_calls() if c != ["devices"]])
        holder.close()  # the holder's end frees the device
        code, _, err = self.finish(proc)
        self.assertEqual(code, 0, err)
        self.assertEqual([d["serial"] for d in self.report()["devices"]], ["S1"])

        # A runner killed outright loses its lease with its process.
        env = {"FAKE_DEVICES": "S1", "FAKE_ADB_SPANS": os.path.join(self.tmp, "spans.log"),
               "FAKE_TASK": "8"}
        victim = self.start_runner(env=env, task_id="8", count="1", secs="60")
        self.wait_for("the victim's monkey run", lambda: self.monkey_serials(8) == {"S1"})
        victim.kill()
        self.finish(victim)
        self.server.posts.clear()
        res = self.run_runner(env={"FAKE_DEVICES": "S1", "MONKEY_RUNNER_DEVICE_WAIT_SECONDS": "0"},
                              count="1")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertNotIn("leased", res.stdout)

    def test_stop_signals_end_with_error(self):
        self.add_fake_adb()
        spans = os.path.join(self.tmp, "spans.log")
        cases = [
            # name, signal, whether the test holds S1 (the runner waits for a lease)
            ("SIGTERM while running", signal.SIGTERM, False),
            ("SIGINT while running", signal.SIGINT, False),
            ("SIGTERM while waiting for a device", signal.SIGTERM, True),
        ]
        for name, signum, hold in cases:
            with self.subTest(name):
                self.server.posts.clear()
                if os.path.exists(spans):
                    os.remove(spans)
                holder = None
                if hold:
                    os.makedirs(os.path.join(self.tmp, "locks"), mode=0o700, exist_ok=True)
                    holder = open(os.path.join(self.tmp, "locks", "S1.lock"), "w")
                    fcntl.flock(holder, fcntl.LOCK_EX)
                proc = self.start_runner(env={"FAKE_DEVICES": "S1", "FAKE_CRASHES": "1",
                                              "FAKE_MONKEY_SLEEP": "60", "FAKE_ADB_SPANS": spans,
                                              "FAKE_TASK": "7"}, count="1", secs="600")
                if hold:
                    self.wait_for("the wait", lambda: "leased" in read_text(proc.out.name))
                else:
                    self.wait_for("the monkey run", lambda: self.monkey_serials(7) == {"S1"})
                started = time.monotonic()
                proc.send_signal(signum)
                code, _, err = self.finish(proc, timeout=30)
                self.assertLess(time.monotonic() - started, 10)
                if holder:
                    holder.close()
                self.assertEqual(code, 128 + signum, err)
                self.assertIn(f"stopped by {signum.name}", err)
                self.assertEqual(self.server.statuses()[-1], "ERROR")
                self.assertIn("crash_count", self.server.forms(7)[-1])
                self.assertIn(f"stopped by {signum.name}", self.report()["error"])
                # The monkey run was stopped with the runner.
                for c in self.spans():
                    if "monkey" in c["args"]:
                        self.wait_for("the monkey's end", lambda: gone(c["pid"]), timeout=5)

    def test_failing_adb_and_unexpected_failures_are_errors(self):
        self.add_fake_adb()
        open(os.path.join(self.tmp, "not-a-dir"), "w").close()
        # The runner with one of its steps broken: the import leaves no cache in the tree.
        boom = ["-c", "import sys; sys.dont_write_bytecode = True; "
                "sys.path.insert(0, sys.argv[1]); from monkey_runner import run; "
                "run.check_package = lambda p: 1 / 0; sys.argv[0] = 'main_run.py'; "
                "sys.exit(run.main(sys.argv[2:]))", os.path.dirname(RUNNER)]
        cases = [
            # name, env, argv in place of the script, text on standard error
            ("adb devices fails", {"FAKE_DEVICES": "S1", "FAKE_DEVICES_STATUS": "1"}, None,
             "adb devices failed with exit status 1: error: could not connect"),
            ("lock directory unusable", {"FAKE_DEVICES": "S1",
                                         "MONKEY_RUNNER_LOCK_DIR":
                                             os.path.join(self.tmp, "not-a-dir", "locks")},
             None, "cannot use the lock directory"),
            ("unexpected exception", {"FAKE_DEVICES": "S1"}, boom,
             "unexpected failure: ZeroDivisionError: division by zero"),
        ]
        for name, env, argv, text in cases:
            with self.subTest(name):
                self.server.posts.clear()
                proc = self.start_runner(env=env, count="1",
                                         argv_prefix=[sys.executable] + argv if argv else None)
                code, _, err = self.finish(proc)
                self.assertEqual(code, 1, err)
                self.assertIn(text, err)
                self.assertEqual(self.server.statuses(), ["RUNNING", "ERROR"])
                self.assertIn(text, self.report()["error"])

    def test_reporting_edges(self):
        # The diagnostic call names only a package: nothing is reported, the run still happens.
        simulate = {"MONKEY_RUNNER_SIMULATE": "1"}
        res = self.run_runner(task_id=None, pkg="", env=simulate)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(self.server.posts, [])
        self.assertTrue(any(n.startswith("check-") for n in os.listdir(self.reports)))

        # A refused status is said on standard error; the run's own outcome decides the exit.
        self.server.code = 500
        res = self.run_runner(env=simulate)
        self.assertEqual(res.returncode, 0)
        self.assertIn("refused: 任务不存在", res.stderr)

        # An unreachable service: the run finishes and says the status was not delivered.
        self.server.close()
        res = self.run_runner(env=simulate)
        self.assertEqual(res.returncode, 0)
        self.assertIn("not delivered", res.stderr)
        self.server = StatusServer()


if __name__ == "__main__":
    unittest.main()
