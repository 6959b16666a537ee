"""A replay's plan, and the fake adb of tests/support/fake_adb.py that the end-to-end test
drives: deterministic in its seed."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import runner_fixtures  # noqa: F401 - first: it puts the runner on the import path
from monkey_runner import evidence, replay

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_ADB = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "support",
                        "fake_adb.py")


class ReplayPlanTest(unittest.TestCase):
    def test_replay_plan_wants_its_model_and_sdk(self):
        plan = replay.ReplayPlan(1, 300, 60, "Pixel 7", "34", 3, "v1-x")
        self.assertTrue(plan.wants("Pixel 7", "34"))
        self.assertFalse(plan.wants("Pixel 7", "33"))
        self.assertFalse(plan.wants("Pixel 6", "34"))
        self.assertTrue(replay.ReplayPlan(1, 300, 60, "", "", 3, "v1-x").wants("Any", "1"))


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
        pid = evidence.BLOCK_PID.match(first.stderr).group(1)
        log = self.adb("logcat", "-d", "-v", "threadtime").stdout
        self.assertTrue(evidence.pid_lines(log, pid))
        self.assertIn("another process", log)
        self.assertNotIn("another process", "\n".join(evidence.pid_lines(log, pid)))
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
