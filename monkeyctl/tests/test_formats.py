"""Tests of monkeyctl's output formats, imported: the footers of the listings count in words."""

import contextlib
import io
import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from monkeyctl_lib import formats  # noqa: E402 - the package lies beside the tests' folder


def last_line(printer, page):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        printer(page)
    return out.getvalue().splitlines()[-1]


class FooterTest(unittest.TestCase):
    def test_counts_agree_with_their_nouns(self):
        cases = [
            (formats.print_recent, {"estimated_total": 1, "list": []},
             "about 1 task in all (an estimate); no older tasks"),
            (formats.print_recent, {"estimated_total": 0, "list": []},
             "about 0 tasks in all (an estimate); no older tasks"),
            (formats.print_recent, {"estimated_total": 2, "next_before_id": 5, "list": []},
             "about 2 tasks in all (an estimate); older: monkeyctl list --before 5"),
            (formats.print_table, {"page": 1, "max_page": 1, "total": 1, "list": []},
             "page 1 of 1, 1 task in all"),
            (formats.print_table, {"page": 1, "max_page": 2, "total": 11, "list": []},
             "page 1 of 2, 11 tasks in all"),
        ]
        for printer, page, want in cases:
            with self.subTest(want):
                self.assertEqual(last_line(printer, page), want)
        self.assertEqual([formats.counted(n, "problem") for n in (0, 1, 2)],
                         ["0 problems", "1 problem", "2 problems"])


if __name__ == "__main__":
    unittest.main()
