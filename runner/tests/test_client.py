"""Tests of the service client's pure parts: where crash reports go and how long one may be."""

import unittest

import runner_fixtures  # noqa: F401 - first: it puts the runner on the import path
from monkey_runner import client


class CrashRouteTest(unittest.TestCase):
    def test_the_crash_route_lies_beside_the_status_endpoint(self):
        self.assertEqual(client.crash_url("http://h:1/api/monkey/v1/task/status"),
                         "http://h:1/api/monkey/v1/task/crash")
        self.assertEqual(client.crash_url("https://h/prefix/api/monkey/v1/task/status?x=1"),
                         "https://h/prefix/api/monkey/v1/task/crash")
        self.assertEqual(client.crash_url("http://h/other"), "http://h/api/monkey/v1/task/crash")

    def test_a_long_block_is_cut_to_the_limit(self):
        self.assertEqual(len(client.cut_text("é" * 200000).encode()), 256 * 1024)


if __name__ == "__main__":
    unittest.main()
