"""The runner's seeds, evidence, activities and replay pieces, and the fake adb of
tests/support/fake_adb.py that the end-to-end test drives: deterministic in its seed."""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(os.path.dirname(HERE), "main_run.py")
FAKE_ADB = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "support",
                        "fake_adb.py")


def load_runner():
    spec = importlib.util.spec_from_file_location("main_run_replay", RUNNER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


runner = load_runner()

# `aapt dump xmltree app.apk AndroidManifest.xml` of a small package (recorded: building one
# needs the platform's android.jar, which Debian ships only in large SDK packages).
AAPT_TREE = textwrap.dedent("""\
    N: android=http://schemas.android.com/apk/res/android
      E: manifest (line=2)
        A: android:versionCode(0x0101021b)=(type 0x10)0x1
        A: package="com.example.shop" (Raw: "com.example.shop")
        E: uses-sdk (line=4)
          A: android:minSdkVersion(0x0101020c)=(type 0x10)0x15
        E: application (line=5)
          A: android:label(0x01010001)="Shop" (Raw: "Shop")
          E: activity (line=6)
            A: android:name(0x01010003)=".Main" (Raw: ".Main")
            E: intent-filter (line=7)
              E: action (line=8)
                A: android:name(0x01010003)="android.intent.action.MAIN" (Raw: "android.intent.action.MAIN")
          E: activity (line=11)
            A: android:name(0x01010003)="com.example.shop.cart.Cart" (Raw: "com.example.shop.cart.Cart")
          E: activity (line=12)
            A: android:exported(0x01010010)=(type 0x12)0x0
            A: android:name(0x01010003)="Settings" (Raw: "Settings")
          E: service (line=13)
            A: android:name(0x01010003)=".Sync" (Raw: ".Sync")
          E: activity-alias (line=14)
            A: android:name(0x01010003)=".Alias" (Raw: ".Alias")
    """)


class PiecesTest(unittest.TestCase):
    def test_activities_from_monkey_output(self):
        pkg = "com.example.shop"
        cases = [
            # name, output, activities
            ("several", "  // Allowing start of Intent { act=android.intent.action.MAIN "
                        "cat=[android.intent.category.LAUNCHER] cmp=com.example.shop/.Main } "
                        "in package com.example.shop\n"
                        "    // Allowing start of Intent { cmp=com.example.shop/com.example."
                        "shop.cart.Cart } in package com.example.shop\n",
             {"com.example.shop.Main", "com.example.shop.cart.Cart"}),
            ("other packages ignored",
             "// Allowing start of Intent { cmp=com.android.settings/.Settings } in package "
             "com.android.settings\n"
             "// Allowing start of Intent { cmp=com.example.shopping/.Main } in package "
             "com.example.shopping\n", set()),
            ("the same twice", "// Allowing start of Intent { cmp=com.example.shop/.Main } in "
                               "package com.example.shop\n" * 2, {"com.example.shop.Main"}),
            ("rejected starts are no activity", "// Rejecting start of Intent { cmp=com.example."
                                                "shop/.Main } in package com.example.shop\n",
             set()),
            ("no component", "// Allowing start of Intent { act=android.intent.action.VIEW } "
                             "in package com.example.shop\n", set()),
        ]
        for name, out, want in cases:
            with self.subTest(name):
                self.assertEqual(runner.reached_activities(out, pkg), want)
        # The same activity from two devices is one in the union (the service's).

    def test_declared_activities_from_aapt(self):
        self.assertEqual(runner.manifest_activities(AAPT_TREE, "com.example.shop"),
                         ["com.example.shop.Main", "com.example.shop.Settings",
                          "com.example.shop.cart.Cart"])
        # No aapt, or a file it cannot read: unknown, not zero.
        self.assertIsNone(runner.declared_activities("", "com.example.shop"))
        if shutil.which("aapt"):
            with tempfile.NamedTemporaryFile(suffix=".apk") as f:
                f.write(b"PK\x03\x04 not a package")
                f.flush()
                self.assertIsNone(runner.declared_activities(f.name, "com.example.shop"))

    def test_events_pids_and_caps(self):
        out = (":Monkey: seed=5 count=9\n:Sending Touch (ACTION_DOWN): 0:(1.0,2.0)\n"
               ":Sending Key (ACTION_DOWN): 19\n:Switch: #Intent;end\n    // Allowing start\n"
               "Events injected: 3\n")
        self.assertEqual(runner.count_events(out), 3)
        log = ("04-01 10:00:00.100  4242  4250 E AndroidRuntime: FATAL\n"
               "04-01 10:00:00.200 14242 14242 I Other: not it\n"
               "04-01 10:00:00.300  424  424 I Other: not it either\n"
               "--------- beginning of crash\n")
        self.assertEqual(runner.pid_lines(log, "4242"),
                         ["04-01 10:00:00.100  4242  4250 E AndroidRuntime: FATAL"])
        anr = ("// NOT RESPONDING: com.example.shop (pid 7)\nANR in com.example.shop\n"
               "anr traces:\n----- pid 7 -----\n\"main\" prio=5 tid=1 Blocked\n"
               "// anr traces status was 0\n// NOT RESPONDING: next\n")
        self.assertEqual(runner.anr_traces(anr), "anr traces:\n----- pid 7 -----\n"
                                                 "\"main\" prio=5 tid=1 Blocked\n"
                                                 "// anr traces status was 0\n")
        big = "é" * 200000
        capped = runner.cap_evidence(big)
        self.assertLessEqual(len(capped.encode()), runner.EVIDENCE_MAX)
        self.assertTrue(capped.endswith("[cut here: the evidence had 400000 bytes]\n"))
        self.assertEqual(runner.cap_evidence("short"), "short")

    def test_every_device_word_stays_one_word(self):
        words = ["logcat", "-d", "-v", "threadtime", "$(reboot)", "a b;touch x", "'"]
        cmd = runner.device_shell("adb", "S1", words)
        # What the device's shell makes of the line adb joins.
        import shlex
        self.assertEqual(shlex.split(" ".join(cmd[4:])), words)

    def test_replay_plan_wants_its_model_and_sdk(self):
        plan = runner.ReplayPlan(1, 300, 60, "Pixel 7", "34", 3, "v1-x")
        self.assertTrue(plan.wants("Pixel 7", "34"))
        self.assertFalse(plan.wants("Pixel 7", "33"))
        self.assertFalse(plan.wants("Pixel 6", "34"))
        self.assertTrue(runner.ReplayPlan(1, 300, 60, "", "", 3, "v1-x").wants("Any", "1"))


class FakeAdbTest(unittest.TestCase):
    """The fake's monkey: one seed, one sequence, one seeded crash at one event index."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fake-adb-test-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.env = dict(os.environ, FAKE_DEVICES="R1=Pixel 7/34", FAKE_ADB_STATE=self.tmp,
                        FAKE_RANDOM_RATE="0")

    def adb(self, *words, env=None):
        return subprocess.run([sys.executable, FAKE_ADB, "-s", "R1", "shell", *words],
                              capture_output=True, text=True, env=env or self.env)

    def test_a_seed_gives_the_same_events_and_the_same_crash(self):
        events = lambda out: [l for l in out.splitlines() if l.startswith(":Sending")]  # noqa
        first = self.adb("monkey", "-p", "com.example.shop", "-s", "77", "-v", "2000")
        again = self.adb("monkey", "-p", "com.example.shop", "-s", "77", "-v", "2000")
        other = self.adb("monkey", "-p", "com.example.shop", "-s", "78", "-v", "2000")
        self.assertEqual(events(first.stdout), events(again.stdout))
        self.assertNotEqual(events(first.stdout), events(other.stdout))
        self.assertIn("java.lang.NullPointerException", first.stderr)
        self.assertEqual(first.stdout.splitlines()[-1], again.stdout.splitlines()[-1])
        self.assertTrue(first.stdout.splitlines()[-1].startswith("Events injected: "))

        # The log holds the crashing pid's lines and another process's; the crash buffer too.
        pid = runner.BLOCK_PID.match(first.stderr).group(1)
        log = self.adb("logcat", "-d", "-v", "threadtime").stdout
        self.assertTrue(runner.pid_lines(log, pid))
        self.assertIn("another process", log)
        self.assertNotIn("another process", "\n".join(runner.pid_lines(log, pid)))
        self.assertIn(f"PID: {pid}", self.adb("logcat", "-d", "-b", "crash").stdout)
        self.adb("logcat", "-c")
        self.assertEqual(self.adb("logcat", "-d").stdout, "")

    def test_the_random_crash_comes_whatever_the_seed(self):
        env = dict(self.env, FAKE_RANDOM_RATE="1", FAKE_SEEDED_RATE="0")
        out = self.adb("monkey", "-p", "com.example.shop", "-s", "77", "-v", "50", env=env)
        self.assertIn("java.lang.IllegalStateException", out.stderr)
        self.assertEqual(self.adb("getprop", "ro.product.model").stdout, "Pixel 7\n")


if __name__ == "__main__":
    unittest.main()
