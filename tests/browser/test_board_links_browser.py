"""The board's link to a task and its failed webhook deliveries, in a real headless Chromium
against the real service with a hooks file whose one hook never answers: /board/#task-ID opens
that task's panel (on load and when the address changes), closing it clears the address, and a
delivery given up on shows in the failed list with its task's link and last error."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_fixture as sf  # noqa: E402
from test_board_browser import Browser, browser_prerequisites  # noqa: E402

PANEL_TITLE = "document.getElementById('panel-title').textContent"


class BoardLinksTest(unittest.TestCase):
    def setUp(self):
        self.chromium, self.db = browser_prerequisites(self)
        self.service = sf.Service(self.db, {"wget": sf.FAKE_WGET, "python3": "sleep 30\n"})
        self.addCleanup(self.service.close)
        hooks = os.path.join(self.service.tmp, "hooks")
        # Port 1 of loopback refuses at once; with no retry window the first failure is the last.
        with open(os.open(hooks, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("hook down http://127.0.0.1:1/hook secret=0123456789abcdef0123 "
                    "events=task.ended\n")
        self.service.env = {"MONKEY_WEBHOOKS_FILE": hooks, "MONKEY_WEBHOOK_POLL_MS": "100",
                            "MONKEY_WEBHOOK_TIMEOUT_MS": "2000",
                            "MONKEY_WEBHOOK_RETRY_SECONDS": "0"}
        self.service.start()
        self.browser = Browser(self.chromium)
        self.addCleanup(self.browser.close)

    def create(self):
        status, body = sf.post_form("/api/monkey/v1/create_task", {
            "package_url": "http://127.0.0.1:1/app.apk", "package_name": "com.example.app",
            "launch_activity": ".Main", "platform": "adr", "device_amount": "1",
            "run_time": "600"})
        self.assertEqual(status, 200)
        return json.loads(body)["data"]["id"]

    def test_task_link_and_failed_deliveries(self):
        b = self.browser
        ended = self.create()
        other = self.create()
        status, _ = sf.post_form("/api/monkey/v1/task/status",
                                 {"task_id": str(ended), "status": "FINIASHED"})
        self.assertEqual(status, 200)
        end = time.monotonic() + 30
        while True:
            _, _, body = sf.get("/api/monkey/v1/webhooks/deliveries")
            listed = json.loads(body)["data"]["list"]
            if listed and listed[0]["state"] == "failed":
                break
            self.assertLess(time.monotonic(), end, f"no failed delivery: {listed}")
            time.sleep(0.2)

        b.send("Page.navigate", {"url": f"{sf.BASE}/board/#task-{other}"}, session=True)
        b.wait_for(f"{PANEL_TITLE} === 'Task #{other}' && "
                   "document.querySelector('#panel-fields td[data-field=id]')?.textContent === "
                   f"'{other}'", what="the linked task's panel")
        self.assertFalse(b.eval("document.getElementById('panel').hidden"))

        row = "document.querySelector('#deliveries-table tbody tr')"
        b.wait_for(f"!document.getElementById('deliveries').hidden && {row} !== null",
                   what="the failed delivery")
        self.assertEqual(b.eval(f"{row}.querySelector('td.hook').textContent"), "down")
        self.assertEqual(b.eval(f"{row}.querySelector('td.event').textContent"), "task.ended")
        self.assertNotEqual(b.eval(f"{row}.querySelector('td.error').textContent"), "")
        self.assertEqual(b.eval(f"document.querySelectorAll('#deliveries-table tbody tr').length"),
                         1)
        self.assertIn("1 of the last 1 delivery",
                      b.eval("document.getElementById('deliveries-note').textContent"))
        # The task's link in the row opens its panel and names it in the address.
        b.eval(f"{row}.querySelector('a.task-link').click()")
        b.wait_for(f"{PANEL_TITLE} === 'Task #{ended}'", what="the delivery's task")
        self.assertEqual(b.eval("window.location.hash"), f"#task-{ended}")

        b.eval("document.getElementById('panel-close').click()")
        self.assertEqual(b.eval("window.location.hash"), "")
        self.assertTrue(b.eval("document.getElementById('panel').hidden"))
        # A new address on the open page opens its task too.
        b.eval(f"window.location.hash = '#task-{other}'")
        b.wait_for(f"!document.getElementById('panel').hidden && {PANEL_TITLE} === 'Task #{other}'",
                   what="the panel of the changed address")
        self.assertTrue(b.eval("document.getElementById('token-form').hidden"))


if __name__ == "__main__":
    unittest.main()
