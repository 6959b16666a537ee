"""The board's Devices view in a real headless Chromium against the real service with its device
scan on (a fake adb, a fake runner that holds a lease with a real flock): the host and its
devices appear grouped, states as badges, the busy device links to its task, which opens in the
panel; a silent host is marked; hostile text from adb stays text."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_fixture as sf  # noqa: E402
from test_board_browser import Browser, browser_prerequisites  # noqa: E402

HOSTILE_MODEL = "<img/src=x/onerror=window.__pwned=1>"


def device(serial):
    return f"document.querySelector('#device-hosts tr[data-serial=\"{serial}\"]')"


class BoardDevicesTest(unittest.TestCase):
    def setUp(self):
        self.chromium, self.db = browser_prerequisites(self)
        self.locks = tempfile.mkdtemp(prefix="board-locks-")
        self.addCleanup(shutil.rmtree, self.locks, True)
        adb = ("echo 'List of devices attached'\n"
               f"echo 'emu-1 device model:{HOSTILE_MODEL} transport_id:1'\n"
               "echo 'emu-2 device model:Pixel_7 transport_id:2'\n"
               "echo 'emu-3 unauthorized transport_id:3'\n")
        runner = ('id=; while [ $# -gt 0 ]; do [ "$1" = -task_id ] && id=$2; shift; done\n'
                  f"exec 8>'{self.locks}/emu-1.lock'\n"
                  'flock -n 8 || exit 3\necho "task_id=$id pid=$$" >&8\nsleep 60\n')
        self.service = sf.Service(self.db, {"wget": sf.FAKE_WGET, "python3": runner, "adb": adb},
                                  env={"MONKEY_DEVICE_SCAN_SECONDS": "1",
                                       "MONKEY_HOST_NAME": "bench-host-1",
                                       "MONKEY_PUBLIC_URL": sf.BASE,
                                       "MONKEY_RUNNER_LOCK_DIR": self.locks})
        self.addCleanup(self.service.close)
        self.service.start()
        self.browser = Browser(self.chromium)
        self.addCleanup(self.browser.close)

    def test_devices_view(self):
        b = self.browser
        status, body = sf.post_form("/api/monkey/v1/create_task", {
            "package_url": "http://127.0.0.1:1/app.apk", "package_name": "com.example.app",
            "launch_activity": ".Main", "platform": "adr", "device_amount": "1",
            "run_time": "600"})
        self.assertEqual(status, 200)
        task_id = json.loads(body)["data"]["id"]

        # A host that stopped scanning long ago: silent, its device not free.
        end = time.monotonic() + 20
        while True:
            try:
                sf.sql(self.db, f"INSERT INTO `{self.service.name}`.`monkey_device_host` VALUES "
                                "('bench-host-2', 'http://h2:6364', 1, 1000, '')")
                sf.sql(self.db, f"INSERT INTO `{self.service.name}`.`monkey_device` "
                                "(host, serial, state, last_seen) VALUES "
                                "('bench-host-2', 'old-1', 'device', 1000)")
                break
            except Exception:  # the first scan has not made the tables yet
                self.assertLess(time.monotonic(), end, "no scan made the device tables")
                time.sleep(0.3)

        b.send("Page.navigate", {"url": sf.BASE + "/board/"}, session=True)
        # The script has run once the first list is shown.
        b.wait_for("(document.getElementById('updated')?.textContent || '') !== ''", what="the board")
        b.eval("document.getElementById('view-devices').click()")
        b.wait_for(device("emu-1") + "?.querySelector('a.task-link')?.textContent === '#"
                   + str(task_id) + "'", what="the busy device's link", timeout=30)
        self.assertFalse(b.eval("document.getElementById('devices').hidden"))
        self.assertTrue(b.eval("document.getElementById('list').hidden"))
        self.assertEqual(b.eval(device("emu-1") + ".querySelector('.badge').textContent"), "busy")
        self.assertEqual(b.eval(device("emu-2") + ".querySelector('.badge').className"),
                         "badge dev-device")
        self.assertEqual(b.eval(device("emu-3") + ".querySelector('.badge').textContent"),
                         "unauthorized")
        self.assertEqual(b.eval(device("emu-1") + ".querySelector('td.model').textContent"),
                         HOSTILE_MODEL)
        self.assertIsNone(b.eval("document.querySelector('#devices img')"))
        self.assertEqual(b.eval("typeof window.__pwned"), "undefined")
        hosts = b.eval("[...document.querySelectorAll('#device-hosts section')]"
                       ".map(s => [s.dataset.host, !!s.querySelector('.dev-silent')])")
        self.assertEqual(hosts, [["bench-host-1", False], ["bench-host-2", True]])
        self.assertIn("4 devices: 1 free, 1 busy, 2 unusable",
                      b.eval("document.getElementById('devices-totals').textContent"))
        self.assertEqual(b.eval("window.location.hash"), "#devices")

        # The link opens the task in the panel, on the task list.
        b.eval(device("emu-1") + ".querySelector('a.task-link').click()")
        b.wait_for("document.getElementById('panel-title').textContent === 'Task #"
                   + str(task_id) + "'", what="the task's panel")
        self.assertFalse(b.eval("document.getElementById('list').hidden"))
        self.assertTrue(b.eval("document.getElementById('devices').hidden"))


if __name__ == "__main__":
    unittest.main()
