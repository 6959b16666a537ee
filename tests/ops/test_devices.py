"""monkeyctl devices and create --place against the real service with its device scan on (a fake
adb first in its PATH) and a scratch database of the MariaDB that scripts/test.sh started."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import service_fixture as sf  # noqa: E402

MONKEYCTL = os.path.join(os.environ.get("MONKEY_SOURCE_DIR", ""), "monkeyctl", "monkeyctl")

ADB = ("echo '* daemon not running; starting now at tcp:5037'\n"
       "echo 'List of devices attached'\n"
       "echo 'ops-1 device model:Pixel_8 transport_id:1'\n"
       "echo 'ops-2 device model:Pixel_8 transport_id:2'\n"
       "echo 'ops-3 offline transport_id:3'\n")


class DevicesRoadTest(unittest.TestCase):
    def setUp(self):
        self.db = sf.test_db()
        if self.db is None:
            self.skipTest("MONKEY_TEST_DB_HOST is not set")
        if "MONKEY_SERVICE_BIN" not in os.environ:
            self.skipTest("MONKEY_SERVICE_BIN is not set")
        self.service = sf.Service(self.db, {"adb": ADB, "wget": sf.FAKE_WGET, "python3": "exit 0\n"},
                                  env={"MONKEY_DEVICE_SCAN_SECONDS": "1",
                                       "MONKEY_HOST_NAME": "ops-host",
                                       "MONKEY_PUBLIC_URL": f"http://localhost:{sf.PORT}"})
        self.addCleanup(self.service.close)
        self.service.start()

    def ctl(self, *args):
        return subprocess.run([sys.executable, MONKEYCTL, "--server", sf.BASE, *args],
                              capture_output=True, text=True, timeout=60)

    def test_devices_and_placement(self):
        end = time.monotonic() + 20
        while True:
            r = self.ctl("devices", "--json")
            self.assertEqual(r.returncode, 0, r.stderr)
            inv = json.loads(r.stdout)
            if sum(len(h["devices"]) for h in inv["hosts"]) == 3:
                break
            self.assertLess(time.monotonic(), end, r.stdout + self.service.log())
            time.sleep(0.3)
        self.assertEqual(inv["totals"], {"free": 2, "busy": 0, "unusable": 1})
        self.assertEqual([h["host"] for h in inv["hosts"]], ["ops-host"])

        r = self.ctl("devices")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"host ops-host (http://localhost:{sf.PORT})", r.stdout)
        self.assertIn("ops-3", r.stdout)
        self.assertIn("1 hosts, 3 devices: 2 free, 0 busy, 1 unusable", r.stdout)

        # The host's address is another origin than --server's (localhost, not 127.0.0.1): the
        # token goes there only when it is listed.
        place = ("create", "--place", "--time", "60", "--package", "com.example.p",
                 "--package-url", "http://127.0.0.1:1/p.apk")
        r = self.ctl(*place, "--devices", "2")
        self.assertEqual(r.returncode, 2)
        self.assertIn("1 host(s) left out for their origin", r.stderr)
        listed = ("--place-hosts", f"http://localhost:{sf.PORT}")
        r = self.ctl(*place, "--devices", "2", *listed)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"placed on host ops-host (2 free devices) at http://localhost:{sf.PORT}: "
                      "the most free devices of the hosts allowed, its address on --place-hosts",
                      r.stdout)
        self.assertRegex(r.stdout, r"task \d+ created: com.example.p on 2 device\(s\)")

        r = self.ctl(*place, "--devices", "3", *listed)
        self.assertEqual(r.returncode, 2)
        self.assertIn("no host has 3 free device(s) (the most free on one host: 2)", r.stderr)


if __name__ == "__main__":
    unittest.main()
