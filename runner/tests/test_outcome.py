"""Tests of the per-device accounting: how a round ended, and the device's and task's outcome."""

import unittest

from runner_fixtures import CRASH_BLOCK  # first: it puts the runner on the path
from monkey_runner import outcome
from monkey_runner.run import new_entry


def device(serial, ends, crashes=0, reached_deadline=True, lost_at=None, error=None,
           heard=True):
    """A device's entry after rounds that ended as `ends` says, [(how, injected)], of 50
    events each, with monkey's output in them unless not heard."""
    entry = new_entry(serial)
    entry.update(run_seconds=600, ended_at=600, reached_deadline=reached_deadline,
                 lost_at=lost_at, error=error, crashes=crashes)
    for how, injected in ends:
        outcome.account_round(entry, how, injected, 50, 10.0, heard=heard)
    return entry


class RoundEndTest(unittest.TestCase):
    def test_how_a_round_ended(self):
        crash = CRASH_BLOCK.replace("{n}", "1")
        cases = [
            # name, out, err, exit status (None: stopped), at the deadline, want
            ("finished", "Events injected: 50\n// Monkey finished\n", "", 0, False,
             ("finished", 50)),
            ("finished without a count", "// Monkey finished\n", "", 0, False,
             ("finished", 50)),
            ("finished early", "Events injected: 7\n// Monkey finished\n", "", 0, False,
             ("short", 7)),
            ("aborted", "Events injected: 7\n** Monkey aborted due to error.\n", "", 0, False,
             ("aborted", 7)),
            ("a crash ends it", crash + "Events injected: 12\n", "", 0, False, ("crash", 12)),
            ("a crash on standard error", "", crash, 0, False, ("crash", None)),
            ("no output", "", "", 0, False, ("no_output", None)),
            ("monkey missing", "", "/system/bin/sh: monkey: inaccessible or not found\n", 127,
             False, ("missing", None)),
            ("adb lost", "", "error: device 'R1' not found\n", 1, False, ("adb_lost", None)),
            ("cut by the deadline", ":Monkey: seed=1\n", "", None, True, ("deadline", None)),
            ("cut by a stop", ":Monkey: seed=1\n", "", None, False, ("stopped", None)),
        ]
        for name, out, err, status, at_deadline, want in cases:
            with self.subTest(name):
                self.assertEqual(outcome.round_end(out, err, status, at_deadline, 50), want)


class OutcomeTest(unittest.TestCase):
    def test_devices_and_task(self):
        full = [("finished", 50)] * 9 + [("deadline", None)]
        cases = [
            # name, devices, devices asked for, want task result, want device outcomes, reason
            ("healthy", [device("R1", full), device("R2", full)], 2, "passed", ["ok", "ok"],
             None),
            ("crashes", [device("R1", full[:-1] + [("crash", 3)], crashes=1)], 1, "failed",
             ["crashed"], "1 crashes, 0 ANRs"),
            ("short rounds", [device("R1", [("aborted", 7)] * 10)], 1, "incomplete",
             ["incomplete"], "7 of 50 events injected per round on R1"),
            # At least 90 % of the rounds complete: one short round in ten is still ok.
            ("one short round in ten",
             [device("R1", full[:8] + [("short", 7), ("deadline", None)])], 1, "passed", ["ok"],
             None),
            ("two short rounds in ten", [device("R1", full[:7] + [("short", 7)] * 2 +
                                                [("deadline", None)])],
             1, "incomplete", ["incomplete"], "on R1"),
            ("lost", [device("R1", full), device("R2", [("adb_lost", None)], lost_at=10)], 2,
             "incomplete", ["ok", "lost"], "R2: lost at 0:10 of 10:00"),
            ("stopped before the deadline", [device("R1", full[:3], reached_deadline=False)], 1,
             "incomplete", ["incomplete"], "R1: stopped at 10:00 of 10:00"),
            # Cut by the deadline before monkey said anything: nothing was tested.
            ("never heard", [device("R1", [("deadline", None)], heard=False)], 1, "incomplete",
             ["incomplete"], "R1: monkey printed nothing in 1 round(s)"),
            ("fewer devices", [device("R1", full)], 2, "incomplete", ["ok"], "1 of 2 devices ran"),
            # Problems found on an incomplete run: never a pass either way.
            ("crashes, then lost", [device("R1", [("crash", 3)], crashes=1, lost_at=5)], 1,
             "incomplete", ["lost"], "R1: lost at 0:05 of 10:00"),
        ]
        for name, devices, count, result, outcomes, reason in cases:
            with self.subTest(name):
                got = outcome.task_outcome({"devices": devices}, count)
                self.assertEqual(got["result"], result)
                self.assertEqual([d["outcome"] for d in got["devices"]], outcomes)
                if reason is not None:
                    self.assertIn(reason, got["reason"])
                self.assertNotIn("\n", got["reason"])

    def test_cancel_error_and_simulation_come_first(self):
        devices = [device("R1", [("finished", 50)] * 10, crashes=0)]
        self.assertEqual(outcome.task_outcome({"devices": devices}, 1, cancelled=True)["result"],
                         "cancelled")
        self.assertEqual(outcome.task_outcome({"devices": devices}, 1, error="adb died")["reason"],
                         "adb died")
        simulated = outcome.task_outcome({"devices": []}, 1, simulated=True)
        self.assertEqual((simulated["result"], simulated["simulated"]), ("incomplete", True))

    def test_device_line_is_what_the_service_reads(self):
        entry = device("R 1\n", [("finished", 50), ("aborted", 7)])
        entry["outcome"] = "incomplete"
        self.assertEqual(outcome.device_line(entry), "R_1_ incomplete 2 1 100 57 20\n")


if __name__ == "__main__":
    unittest.main()
