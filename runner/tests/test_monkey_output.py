"""Tests of the monkey output parser: blocks cut as the service cuts them, repeats folded."""

import unittest

from runner_fixtures import ANR_BLOCK, CRASH_BLOCK  # first: it puts the runner on the path
from monkey_runner import monkey_output


class BlocksTest(unittest.TestCase):
    def test_blocks_are_cut_as_the_service_cuts_them(self):
        crash = CRASH_BLOCK.replace("{n}", "1")
        anr = ANR_BLOCK.replace("{n}", "1")
        cases = [
            ("one crash", crash, [("crash", crash)]),
            ("back to back", crash + anr, [("crash", crash), ("anr", anr)]),
            ("monkey's lines around", ":Monkey: seed=1\n" + crash + ":Sending Key\n" + anr +
             "Events injected: 3\n// Monkey finished\n", [("crash", crash), ("anr", anr)]),
            ("carriage returns", crash.replace("\n", "\r\n"), [("crash", crash)]),
            ("cut off", crash[:60], [("crash", crash[:60] + "\n")]),
            ("an ANR ends at a // line", anr + "// Seeded\n", [("anr", anr)]),
            ("nothing", "Events injected: 3\n", []),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(monkey_output.split_blocks(text), want)
        # Repeats that differ only in numbers are one problem; kinds stay apart.
        self.assertEqual(
            monkey_output.round_problems(crash + CRASH_BLOCK.replace("{n}", "2"), anr),
            [("crash", crash, 2), ("anr", anr, 1)])


if __name__ == "__main__":
    unittest.main()
