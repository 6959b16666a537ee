"""Tests of the device module: what the runner sends after `adb shell` reaches the device's
monkey as the very words it meant, through a fake adb that joins them as the real one does."""

import os
import subprocess
import unittest

from runner_fixtures import RunnerCase  # first: it puts the runner on the import path
from monkey_runner import device


class DeviceShellTest(RunnerCase):
    def test_words_reach_the_device_shell_as_one_word_each(self):
        # The runner's own command builder, run through the fake client: whatever a word holds,
        # the device's monkey gets it as one argument and nothing else runs.
        self.add_fake_adb()
        words = ["x;reboot", "$(reboot)", "`reboot`", "a|reboot", "a&&reboot", "a b", "it's",
                 '"q"', "*", "~", "$HOME", "", "a\nreboot", "-v", "--help", "> out"]
        env = dict(os.environ, FAKE_ADB_LOG=self.adb_log, FAKE_DEVICE_DIR=self.device,
                   FAKE_DEVICE_BIN=self.device_bin, FAKE_DEVICE_LOG=self.device_log,
                   FAKE_MONKEY_SLEEP="0")
        for word in words:
            with self.subTest(word=word):
                if os.path.exists(self.device_log):
                    os.remove(self.device_log)
                cmd = device.device_shell(os.path.join(self.bin, "adb"), "S1",
                                          ["monkey", "-p", word, "-v", "1"])
                res = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertEqual(self.device_calls(), [["monkey", "-p", word, "-v", "1"]])
                self.assertEqual(os.listdir(self.device), [])



class VersionCodeTest(unittest.TestCase):
    def test_the_first_version_code_of_dumpsys(self):
        cases = [
            ("    versionCode=4200 minSdk=21 targetSdk=34\n    versionCode=1\n", "4200"),
            ("  Package [a.b] (1):\n    versionCode=7 targetSdk=30\n", "7"),
            ("Unable to find package: a.b\n", None),
            ("    mVersionCode=5\n    versionCodeMajor=1\n", None),
            ("", None),
            (None, None),
        ]
        for out, want in cases:
            with self.subTest(out=out):
                self.assertEqual(device.parse_version_code(out), want)

if __name__ == "__main__":
    unittest.main()
