"""A crash's evidence: the events before it, the process's log lines, monkey's ANR traces,
the cap; and the device words that read them."""

import shlex
import unittest

import runner_fixtures  # noqa: F401 - first: it puts the runner on the import path
from monkey_runner import device, evidence, monkey_output


class EvidenceTest(unittest.TestCase):
    def test_events_pids_and_caps(self):
        out = (":Monkey: seed=5 count=9\n:Sending Touch (ACTION_DOWN): 0:(1.0,2.0)\n"
               ":Sending Key (ACTION_DOWN): 19\n:Switch: #Intent;end\n    // Allowing start\n"
               "Events injected: 3\n")
        self.assertEqual(monkey_output.count_events(out), 3)
        log = ("04-01 10:00:00.100  4242  4250 E AndroidRuntime: FATAL\n"
               "04-01 10:00:00.200 14242 14242 I Other: not it\n"
               "04-01 10:00:00.300  424  424 I Other: not it either\n"
               "--------- beginning of crash\n")
        self.assertEqual(evidence.pid_lines(log, "4242"),
                         ["04-01 10:00:00.100  4242  4250 E AndroidRuntime: FATAL"])
        anr = ("// NOT RESPONDING: com.example.shop (pid 7)\nANR in com.example.shop\n"
               "anr traces:\n----- pid 7 -----\n\"main\" prio=5 tid=1 Blocked\n"
               "// anr traces status was 0\n// NOT RESPONDING: next\n")
        self.assertEqual(monkey_output.anr_traces(anr), "anr traces:\n----- pid 7 -----\n"
                                                 "\"main\" prio=5 tid=1 Blocked\n"
                                                 "// anr traces status was 0\n")
        big = "é" * 200000
        capped = evidence.cap_evidence(big)
        self.assertLessEqual(len(capped.encode()), evidence.EVIDENCE_MAX)
        self.assertTrue(capped.endswith("[cut here: the evidence had 400000 bytes]\n"))
        self.assertEqual(evidence.cap_evidence("short"), "short")

    def test_every_device_word_stays_one_word(self):
        words = ["logcat", "-d", "-v", "threadtime", "$(reboot)", "a b;touch x", "'"]
        cmd = device.device_shell("adb", "S1", words)
        # What the device's shell makes of the line adb joins.
        self.assertEqual(shlex.split(" ".join(cmd[4:])), words)


if __name__ == "__main__":
    unittest.main()
