"""monkeyctl devices and create --place: the real script as a child process against a local
stand-in that answers the inventory and takes creations under per-host path prefixes, so that
each host of the inventory is a distinct address."""

import http.server
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

MONKEYCTL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         "monkeyctl")


class FakeFarm:
    def __init__(self):
        self.inventory = {"hosts": [], "totals": {}}
        self.created = []  # (host prefix, form)
        self.polls = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def answer(self, data, code=200, msg="success"):
                body = json.dumps({"code": code, "msg": msg, "data": data}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if urllib.parse.urlsplit(self.path).path == "/api/monkey/v1/devices":
                    outer.polls += 1
                    return self.answer(outer.inventory)
                self.answer(None, 404, "no route")

            def do_POST(self):
                prefix, _, rest = self.path.lstrip("/").partition("/")
                length = int(self.headers.get("Content-Length", "0"))
                form = {k: v[0] for k, v in
                        urllib.parse.parse_qs(self.rfile.read(length).decode()).items()}
                if rest != "api/monkey/v1/create_task":
                    return self.answer(None, 404, "no route")
                outer.created.append((prefix, form))
                self.answer({"id": len(outer.created), "package_name": form["package_name"],
                             "device_amount": int(form["device_amount"]), "run_time": 60,
                             "status": "WAITTING"})

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def host(self, name, free, silent=False, busy=0, unusable=0):
        devices = ([("device", 0)] * free + [("device", 9)] * busy +
                   [("offline", 0)] * unusable)
        return {"host": name, "public_url": f"{self.base}/{name}", "last_scan": 100,
                "silent": silent,
                "devices": [{"serial": f"{name}-{i}", "model": "<b>M</b>", "state": state,
                             "task_id": task, "last_seen": 100}
                            for i, (state, task) in enumerate(devices)]}


class DevicesCommandTest(unittest.TestCase):
    def setUp(self):
        self.farm = FakeFarm()
        self.addCleanup(self.farm.server.shutdown)

    def run_ctl(self, *args, timeout=30):
        return subprocess.run([sys.executable, MONKEYCTL, "--server", self.farm.base, *args],
                              capture_output=True, text=True, timeout=timeout)

    def test_devices_text_and_json(self):
        self.farm.inventory["hosts"] = [self.farm.host("a", 2, busy=1),
                                        self.farm.host("b", 0, silent=True)]
        self.farm.inventory["totals"] = {"free": 2, "busy": 1, "unusable": 0}
        r = self.run_ctl("devices")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"host a ({self.farm.base}/a)", r.stdout)
        self.assertIn("host b", r.stdout)
        self.assertIn("SILENT", r.stdout)
        self.assertIn("a-1", r.stdout)
        self.assertIn("<b>M</b>", r.stdout)  # text stays text
        self.assertIn("2 hosts, 3 devices: 2 free, 1 busy, 0 unusable", r.stdout)
        r = self.run_ctl("devices", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), self.farm.inventory)

    def test_place_picks_the_host_with_the_most_free_devices(self):
        self.farm.inventory["hosts"] = [
            self.farm.host("a", 2), self.farm.host("b", 4), self.farm.host("c", 9, silent=True),
            self.farm.host("d", 4)]
        r = self.run_ctl("create", "--place", "--devices", "3", "--package", "com.example.p",
                         "--package-url", "http://x/p.apk")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"placed on host b (4 free devices) at {self.farm.base}/b", r.stdout)
        self.assertEqual([(h, f["device_amount"]) for h, f in self.farm.created], [("b", "3")])

        r = self.run_ctl("create", "--place", "--json", "--devices", "2", "--package", "com.example.p",
                         "--package-url", "http://x/p.apk")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["id"], 2)
        self.assertIn("placed on host b", r.stderr)

    def test_no_host_free_enough(self):
        self.farm.inventory["hosts"] = [self.farm.host("a", 1), self.farm.host("c", 5, silent=True)]
        r = self.run_ctl("create", "--place", "--devices", "2", "--package", "com.example.p",
                         "--package-url", "http://x/p.apk")
        self.assertEqual(r.returncode, 2)
        self.assertIn("no host has 2 free device(s) (the most free on one host: 1)", r.stderr)
        self.assertEqual(self.farm.created, [])

        started = time.monotonic()
        r = self.run_ctl("create", "--place=wait", "--timeout", "1.5", "--interval", "0.2",
                         "--devices", "2", "--package", "com.example.p", "--package-url", "http://x/p.apk")
        self.assertEqual(r.returncode, 2)
        self.assertGreaterEqual(time.monotonic() - started, 1.5)
        self.assertIn("within --timeout 1.5", r.stderr)
        self.assertGreater(self.farm.polls, 3)
        self.assertEqual(self.farm.created, [])

    def test_place_wait_takes_a_host_once_one_frees_up(self):
        self.farm.inventory["hosts"] = [self.farm.host("a", 0, busy=2)]

        def free_later():
            time.sleep(0.6)
            self.farm.inventory["hosts"] = [self.farm.host("a", 2)]

        threading.Thread(target=free_later, daemon=True).start()
        r = self.run_ctl("create", "--place=wait", "--timeout", "20", "--interval", "0.1",
                         "--devices", "2", "--package", "com.example.p", "--package-url", "http://x/p.apk")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("waiting", r.stderr)
        self.assertEqual([h for h, _ in self.farm.created], ["a"])

    def test_place_options_are_checked(self):
        r = self.run_ctl("create", "--place=soon", "--package", "com.example.p", "--package-url", "u")
        self.assertEqual(r.returncode, 2)
        r = self.run_ctl("create", "--place", "--timeout", "3", "--package", "com.example.p",
                         "--package-url", "u")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--timeout needs --wait", r.stderr)


if __name__ == "__main__":
    unittest.main()
