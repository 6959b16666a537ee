"""The task board in a real headless Chromium (driven over its DevTools pipe) against the real
service, MariaDB and a fake runner that reports through the API: a task made with the form
appears and goes RUNNING then FINIASHED with its crash count without a reload; its side panel
shows the detail route's record and the status history; tasks stored behind its back show as
"K new tasks"; it pages newer and older by cursor and sees a status change on the page shown,
and never calls the counted listing; a hostile package name stays text; a
list that answers code 500 shows its msg; a hidden tab stops asking; a stopped service shows the
unreachable notice, which goes when it is back. Saves the screenshot docs/board.md shows (MONKEY_BOARD_SCREENSHOT, else in the build tree)."""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import service_fixture as sf  # noqa: E402

HOSTILE = "<img src=x onerror=window.__pwned=1>"

# The runner stand-in: reports RUNNING, then after a while the end, with crashes for packages
# named *.crashy and ERROR for *.broken.
FAKE_RUNNER = r"""
id= pkg=
while [ $# -gt 0 ]; do
  case "$1" in -task_id) id=$2; shift;; -package) pkg=$2; shift;; esac
  shift
done
post() { curl -s -o /dev/null --data-urlencode "task_id=$id" "$@" http://127.0.0.1:6364/api/monkey/v1/task/status; }
post --data-urlencode status=RUNNING --data-urlencode crash_count=0
sleep 7
case "$pkg" in
  *.broken) post --data-urlencode status=ERROR ;;
  *.crashy) post --data-urlencode status=FINIASHED --data-urlencode crash_count=3 ;;
  *) post --data-urlencode status=FINIASHED --data-urlencode crash_count=0 ;;
esac
"""


def find_chromium():
    env = os.environ.get("MONKEY_CHROMIUM")
    if env:
        return env
    if os.access("/usr/lib/chromium/chromium", os.X_OK):
        return "/usr/lib/chromium/chromium"
    return shutil.which("chromium") or shutil.which("chromium-browser")


def browser_prerequisites(test, need_curl=False):
    """Skips `test` unless Chromium, the test database and root (for the jobs' private /home)
    are there, and curl when asked; gives (chromium, database)."""
    chromium = find_chromium()
    if not chromium:
        test.skipTest("no chromium found (Debian package chromium, or set MONKEY_CHROMIUM)")
    db = sf.test_db()
    if db is None:
        test.skipTest("MONKEY_TEST_DB_HOST is not set")
    if os.geteuid() != 0:
        test.skipTest("the service's jobs need a private /home (root)")
    if need_curl and shutil.which("curl") is None:
        test.skipTest("curl is not installed")
    return chromium, db


class Browser:
    """Chromium with --remote-debugging-pipe: DevTools messages on descriptors 3 and 4, each
    ending in a NUL byte; one page target attached in flat mode."""

    def __init__(self, chromium):
        self.tmp = tempfile.mkdtemp(prefix="board-browser-")
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()

        def fds():
            # Moved out of the way first: either end may itself be descriptor 3 or 4.
            import fcntl
            r = fcntl.fcntl(to_child_r, fcntl.F_DUPFD, 10)
            w = fcntl.fcntl(from_child_w, fcntl.F_DUPFD, 10)
            os.dup2(r, 3)
            os.dup2(w, 4)

        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--remote-debugging-pipe", "--window-size=1500,720",
                "--hide-scrollbars", "--lang=en-US", f"--user-data-dir={self.tmp}/profile"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # the sandbox refuses to run as root
        args.append("about:blank")
        self.log = open(os.path.join(self.tmp, "browser.log"), "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, preexec_fn=fds,
                                     pass_fds=(3, 4))
        os.close(to_child_r)
        os.close(from_child_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        targets = self.send("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.send("Target.attachToTarget",
                                 {"targetId": page["targetId"], "flatten": True})["sessionId"]
        self.send("Page.enable", session=True)
        self.send("Runtime.enable", session=True)

    def send(self, method, params=None, session=False, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        end = time.monotonic() + timeout
        while True:
            reply = self.read(end)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise AssertionError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def read(self, end):
        import select
        while b"\0" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no answer from the browser")
            ready, _, _ = select.select([self.from_child], [], [], left)
            if ready:
                chunk = os.read(self.from_child, 1 << 20)
                if not chunk:
                    raise AssertionError("the browser closed its pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def eval(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, session=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=40, what=None):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = self.eval(expression)
            if value:
                return value
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what or expression}; page text:\n" +
                             str(self.eval("document.body.innerText")))

    def close(self):
        try:
            self.send("Browser.close", timeout=10)
        except (AssertionError, OSError):
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_child)
        os.close(self.from_child)
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def row(task_id, part):
    return f"document.querySelector('#tasks tbody tr[data-id=\"{task_id}\"] {part}')"


class BoardInBrowserTest(unittest.TestCase):
    def setUp(self):
        self.chromium, self.db = browser_prerequisites(self, need_curl=True)
        self.service = sf.Service(self.db, {"wget": sf.FAKE_WGET, "python3": FAKE_RUNNER})
        self.addCleanup(self.service.close)
        self.service.start()
        self.browser = Browser(self.chromium)
        self.addCleanup(self.browser.close)

    def create(self, package):
        status, body = sf.post_form("/api/monkey/v1/create_task", {
            "project": "shop-app", "package_url": "http://127.0.0.1:1/app.apk",
            "package_name": package, "launch_activity": ".MainActivity", "platform": "android",
            "device_amount": "2", "run_time": "600", "creator": "ci"})
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertEqual(answer["code"], 200, answer)
        return answer["data"]["id"]

    def requests_of(self, route):
        """The service's count of answered requests on the route, every code."""
        _, _, body = sf.get("/metrics")
        pattern = (r'^monkey_http_requests_total\{route="' + re.escape(route) +
                   r'",code="\d+"\} (\d+)$')
        return sum(int(n) for n in re.findall(pattern, body.decode(), re.M))

    def tasks_requests(self):
        return self.requests_of("/api/monkey/v1/task/recent")

    def store(self, count):
        """Stores tasks beside the service, as another client would."""
        rows = ",".join(f"('p', 'http://127.0.0.1:1/a.apk', 'com.example.bulk{i}', '.Main', 1, 600, "
                        "'android', 0, 'bulk', 'WAITTING', UNIX_TIMESTAMP(), UNIX_TIMESTAMP(), 0)" for i in range(count))
        sf.sql(self.db, f"INSERT INTO `{self.service.name}`.`monkey_task` (project, package_url, "
                        "package_name, launch_activity, device_amount, run_time, platform, "
                        "crash_count, creator, status, create_time, update_time, is_del) "
                        f"VALUES {rows}")

    def shown_ids(self):
        return self.browser.eval(
            "[...document.querySelectorAll('#tasks tbody tr')].map(r => Number(r.dataset.id))")

    def page_the_board(self, before_ids):
        """New tasks, cursor paging and a status change on a page below the newest."""
        b = self.browser
        top = max(before_ids)
        self.store(12)
        new = "document.getElementById('new-tasks')"
        b.wait_for(f"!{new}.hidden && {new}.textContent === '12 new tasks'", what="12 new tasks")
        self.assertEqual(self.shown_ids(), before_ids, "the page moved under the reader")
        b.eval(f"{new}.click()")
        b.wait_for(f"{new}.hidden && document.querySelectorAll('#tasks tbody tr').length === 15",
                   what="the newest page with the new tasks")
        self.assertRegex(b.eval("document.getElementById('page-info').textContent"),
                         r"about \d+ tasks?$")
        b.eval("const s = document.getElementById('page-size'); s.value = '10';"
               "s.dispatchEvent(new Event('change'))")
        b.wait_for("document.querySelectorAll('#tasks tbody tr').length === 10", what="10 rows")
        newest = self.shown_ids()
        self.assertEqual(newest, list(range(top + 12, top + 2, -1)))
        self.assertTrue(b.eval("document.getElementById('newer').disabled"))
        b.eval("document.getElementById('older').click()")
        b.wait_for(f"document.querySelector('#tasks tbody tr')?.dataset.id === '{top + 2}'",
                   what="the older page")
        older = self.shown_ids()
        self.assertEqual(older, [top + 2, top + 1] + sorted(before_ids, reverse=True))
        self.assertTrue(b.eval("document.getElementById('older').disabled"), "the last page")
        self.assertFalse(b.eval("document.getElementById('newer').disabled"))
        # A status change on the page shown reaches it by the ids re-read.
        sf.sql(self.db, f"UPDATE `{self.service.name}`.`monkey_task` SET status = 'RUNNING' "
                        f"WHERE id = {top + 1}")
        b.wait_for(row(top + 1, "td.status .badge") + "?.textContent === 'RUNNING'",
                   what="the status change")
        b.eval("document.getElementById('newer').click()")
        b.wait_for(f"document.querySelector('#tasks tbody tr')?.dataset.id === '{top + 12}'",
                   what="the newer page")
        self.assertEqual(self.shown_ids(), newest)
        self.assertTrue(b.eval("document.getElementById('newer').disabled"))
        # A page change during a refresh is not lost: older, at once newer, at once older.
        b.eval("document.getElementById('older').click(); document.getElementById('newer').click();"
               "document.getElementById('older').click()")
        b.wait_for(f"document.querySelector('#tasks tbody tr')?.dataset.id === '{top + 2}'",
                   what="the last page change")
        time.sleep(1)
        self.assertEqual(self.shown_ids(), older)
        b.eval("document.getElementById('newer').click()")
        b.wait_for(f"document.querySelector('#tasks tbody tr')?.dataset.id === '{top + 12}'",
                   what="the newest page again")
        b.eval("const t = document.getElementById('page-size'); t.value = '20';"
               "t.dispatchEvent(new Event('change'))")
        b.wait_for("document.querySelectorAll('#tasks tbody tr').length === 15", what="20 a page")

    def test_board(self):
        b = self.browser
        hostile = self.create(HOSTILE)
        broken = self.create("com.example.maps.broken")
        b.send("Page.navigate", {"url": sf.BASE + "/board/"}, session=True)
        b.wait_for("document.querySelectorAll('#tasks tbody tr').length === 2", what="two rows")
        b.eval("window.__sameDocument = 1")  # gone if the page ever reloads

        # The hostile name is a string in the cell; no element came of it, nothing ran.
        self.assertEqual(b.eval(row(hostile, "td.package") + ".textContent"), HOSTILE)
        self.assertIsNone(b.eval("document.querySelector('#tasks img')"))
        self.assertEqual(b.eval("typeof window.__pwned"), "undefined")

        # The form: a value the service refuses shows the service's own message.
        b.eval("document.getElementById('show-create').click()")
        form = "document.getElementById('create-form')"
        fill = {"package_url": "http://127.0.0.1:1/app.apk", "package_name": "com.example.shop.crashy",
                "launch_activity": ".MainActivity", "run_time": "5", "project": "shop-app",
                "creator": "alice"}
        for name, value in fill.items():
            b.eval(f"{form}.elements[{json.dumps(name)}].value = {json.dumps(value)}")
        self.assertFalse(b.eval(f"{form}.checkValidity()"), "run time 5 is below the form's minimum")
        b.eval(f"{form}.noValidate = true; {form}.requestSubmit()")
        b.wait_for("document.getElementById('create-result').textContent.includes('get formdata error')",
                   what="the service's message")
        self.assertEqual(b.eval("document.querySelectorAll('#tasks tbody tr').length"), 2)
        b.eval(f"{form}.noValidate = false; {form}.elements.run_time.value = '120'")
        self.assertEqual(b.eval(f"{form}.elements.device_amount.value"), "1")  # the service's default
        b.eval(f"{form}.requestSubmit()")
        created = b.wait_for(
            "(document.getElementById('create-result').textContent.match(/Created task #(\\d+)/) || [])[1]",
            what="the created task")
        created = int(created)

        # It appears and moves on by itself.
        b.wait_for(row(created, "td.status .badge") + "?.textContent === 'RUNNING'", what="RUNNING")
        self.assertEqual(b.eval(row(created, "td.status .badge") + ".className"), "badge RUNNING")
        b.wait_for(row(created, "td.status .badge") + "?.textContent === 'FINIASHED'", what="FINIASHED")
        self.assertEqual(b.eval(row(created, "td.crash") + ".textContent"), "3")
        b.wait_for(row(broken, "td.status .badge") + "?.textContent === 'ERROR'", what="ERROR")
        self.assertEqual(b.eval(row(created, "td.package") + ".textContent"), "com.example.shop.crashy")
        self.assertTrue(b.eval(row(created, "td:nth-child(9)") + ".title"), "exact time on hover")

        # The side panel: the record from the detail route and the history seen.
        b.eval(row(created, "td.package") + ".click()")
        panel = "document.querySelector('#panel-fields td[data-field=\"{}\"]')"
        # The list's copy shows at once with a "Loading" note; the detail route's record replaces it.
        b.wait_for("document.getElementById('panel-note').hidden", what="the detail route's record")
        self.assertEqual(b.eval(panel.format("crash_count") + ".textContent"), "3")
        self.assertEqual(b.eval(panel.format("package_url") + ".textContent"), "http://127.0.0.1:1/app.apk")
        self.assertEqual(b.eval(panel.format("creator") + ".textContent"), "alice")
        history = b.eval("[...document.querySelectorAll('#panel-history li .badge')].map(e => e.textContent)")
        self.assertEqual(history[-2:], ["RUNNING", "FINIASHED"], history)
        self.assertEqual(b.eval("document.querySelectorAll('#panel-fields tr').length"), 14)
        self.assertEqual(b.eval("window.location.hash"), f"#task-{created}")
        self.assertTrue(b.eval("document.getElementById('deliveries').hidden"), "no hooks file")

        shot = b.send("Page.captureScreenshot", {"format": "png"}, session=True)["data"]
        path = os.environ.get("MONKEY_BOARD_SCREENSHOT") or os.path.join(
            os.environ.get("MONKEY_BUILD_DIR", tempfile.gettempdir()), "board.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot))

        b.eval("document.getElementById('panel-close').click()")
        self.page_the_board(self.shown_ids())

        # The list answering code 500 shows the envelope's msg (a fixed text: the database's
        # own names the schema), and the notice goes once the list answers again.
        table = f"`{self.service.name}`.`monkey_task`"
        sf.sql(self.db, f"RENAME TABLE {table} TO `{self.service.name}`.`monkey_task_away`")
        b.wait_for("!document.getElementById('notice').hidden", what="the code 500 notice")
        notice = b.eval("document.getElementById('notice').textContent")
        self.assertIn("The service answered an error", notice)
        self.assertIn("database error", notice)
        self.assertNotIn(self.service.name, notice)
        sf.sql(self.db, f"RENAME TABLE `{self.service.name}`.`monkey_task_away` TO {table}")
        b.wait_for("document.getElementById('notice').hidden", what="the notice to go")

        # A hidden tab asks nothing; shown again, it refreshes at once.
        b.eval("Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});"
               "document.dispatchEvent(new Event('visibilitychange'))")
        time.sleep(1)
        before = self.tasks_requests()
        time.sleep(7)
        self.assertEqual(self.tasks_requests(), before, "a hidden board kept asking")
        b.eval("Object.defineProperty(document, 'hidden', {configurable: true, get: () => false});"
               "document.dispatchEvent(new Event('visibilitychange'))")
        end = time.monotonic() + 10
        while self.tasks_requests() == before:
            self.assertLess(time.monotonic(), end, "the board did not resume")
            time.sleep(0.2)

        self.assertEqual(self.requests_of("/api/monkey/v1/tasks"), 0, "the board used the listing")

        # The service goes: the notice says so; it comes back: the notice goes.
        self.service.stop()
        b.wait_for("!document.getElementById('notice').hidden", what="the notice")
        self.assertIn("Cannot reach the service", b.eval("document.getElementById('notice').textContent"))
        self.service.start()
        b.wait_for("document.getElementById('notice').hidden", what="the notice to go")
        b.wait_for(row(created, "td.status .badge") + "?.textContent === 'FINIASHED'")
        self.assertEqual(b.eval("window.__sameDocument"), 1, "the page was reloaded")
        # The counted listing was never asked (counted since the service's restart above, and
        # before it while the board was paged).
        self.assertEqual(self.requests_of("/api/monkey/v1/tasks"), 0)


    def test_problems(self):
        # A task's problems with their stacks as text, NEW for the first task of the package and
        # known for the next; a hostile stack stays text.
        b = self.browser
        first = self.create("com.example.shop")
        second = self.create("com.example.shop")
        hostile_block = ("// CRASH: com.example.shop (pid 4242)\n"
                         "// Short Msg: java.lang.IllegalStateException\n"
                         f"// Long Msg: java.lang.IllegalStateException: {HOSTILE}\n"
                         f"// java.lang.IllegalStateException: {HOSTILE}\n"
                         "// \tat com.example.shop.Cart.add(Cart.kt:12)\n")
        npe_block = ("// CRASH: com.example.shop (pid 4243)\n"
                     "// Short Msg: java.lang.NullPointerException\n"
                     "// Long Msg: java.lang.NullPointerException: no cart\n"
                     "// java.lang.NullPointerException: no cart\n"
                     "// \tat com.example.shop.Pay.go(Pay.kt:3)\n")
        for task, device, text, count in ((first, "emulator-5554", hostile_block, "2"),
                                          (second, "emulator-5554", hostile_block, "1"),
                                          (second, "R58M", hostile_block, "4"),
                                          (second, "R58M", npe_block, "1")):
            status, body = sf.post_form("/api/monkey/v1/task/crash", {
                "task_id": str(task), "kind": "crash", "device": device, "text": text,
                "count": count})
            self.assertEqual((status, json.loads(body)["code"]), (200, 200), body)

        b.send("Page.navigate", {"url": sf.BASE + "/board/"}, session=True)
        b.wait_for(row(second, "td.package") + " !== null", what="the task's row")
        b.eval(row(second, "td.package") + ".click()")
        b.wait_for("document.querySelectorAll('#panel-problems .problem').length === 2",
                   what="two problems")
        # The stacks come with the list no more: each is asked for when its problem is opened.
        b.eval("document.querySelectorAll('#panel-problems details.problem-stack')"
               ".forEach(d => { d.open = true; })")
        b.wait_for("[...document.querySelectorAll('#panel-problems pre.stack')]"
                   ".filter(p => p.textContent.startsWith('CRASH')).length === 2",
                   what="the stacks")
        problems = b.eval("[...document.querySelectorAll('#panel-problems .problem')].map(p => ({"
                          "badge: p.querySelector('.badge').textContent,"
                          "title: p.querySelector('.problem-title').textContent,"
                          "devices: p.querySelector('.problem-devices').textContent,"
                          "stack: p.querySelector('pre.stack').textContent}))")
        self.assertEqual(problems[0]["badge"], "seen in 1 earlier task")
        self.assertEqual(problems[0]["title"], f"java.lang.IllegalStateException: {HOSTILE}")
        self.assertEqual(problems[0]["devices"], "Devices: emulator-5554 (1), R58M (4)")
        # Shown without monkey's "// " line prefixes, wrapped inside the box.
        self.assertEqual(problems[0]["stack"], hostile_block.replace("// ", ""))
        self.assertEqual(problems[1]["badge"], "NEW")
        self.assertIn("\tat com.example.shop.Pay.go(Pay.kt:3)", problems[1]["stack"])
        self.assertEqual(b.eval("getComputedStyle(document.querySelector('pre.stack')).whiteSpace"),
                         "pre-wrap")
        # On request one line per line, the box scrolling sideways.
        b.eval("document.querySelector('#panel-problems .wrap-toggle').click()")
        self.assertEqual(b.eval("getComputedStyle(document.querySelector('pre.stack')).whiteSpace"),
                         "pre")
        self.assertIsNone(b.eval("document.querySelector('#panel img')"))
        self.assertEqual(b.eval("typeof window.__pwned"), "undefined")

        # The package view: both problems across the two runs.
        b.eval("document.getElementById('show-package-problems').click()")
        b.wait_for("document.querySelectorAll('#package-problems-list li').length === 2",
                   what="the package's problems")
        items = b.eval("[...document.querySelectorAll('#package-problems-list li')]"
                       ".map(li => li.textContent)")
        self.assertTrue(any(i.startswith("7× in 2 tasks") and i.endswith(HOSTILE) for i in items),
                        items)
        self.assertIsNone(b.eval("document.querySelector('#panel img')"))
        self.assertEqual(b.eval("typeof window.__pwned"), "undefined")

    def test_evidence_replay_and_activities(self):
        # A seeded report with hostile evidence, the replay that reproduced it 0 times, and the
        # activities two devices reached: all shown, and all of it text.
        b = self.browser
        task = self.create("com.example.shop")
        block = ("// CRASH: com.example.shop (pid 4242)\n"
                 "// Short Msg: java.lang.IllegalStateException\n"
                 "// Long Msg: java.lang.IllegalStateException: cart\n"
                 "// java.lang.IllegalStateException: cart\n"
                 "// \tat com.example.shop.Cart.add(Cart.kt:12)\n")
        evidence = (f"--- logcat of pid 4242 since the round's start ---\n"
                    f"04-01 10:00:00.100  4242  4242 E AndroidRuntime: {HOSTILE}\n"
                    f"// </pre><script>window.__pwned=2</script>\n")
        status, body = sf.post_form("/api/monkey/v1/task/crash", {
            "task_id": str(task), "kind": "crash", "device": "R1", "text": block, "count": "1",
            "seed": "77", "round": "2", "event_index": "117", "throttle": "300",
            "events": "500", "model": "Pixel 7", "sdk": "34", "evidence": evidence})
        self.assertEqual(json.loads(body)["code"], 200, body)
        signature = json.loads(body)["data"]["signature"]
        status, body = sf.post_form("/api/monkey/v1/task/replay", {
            "task_id": str(task), "signature": signature, "runs": "3"})
        replay_task = json.loads(body)["data"]["task_id"]
        status, body = sf.post_form("/api/monkey/v1/task/replay/outcome", {
            "task_id": str(replay_task), "state": "done", "runs": "3"})
        self.assertEqual(json.loads(body)["code"], 200, body)
        for device, names in (("R1", "com.example.shop.Main\ncom.example.shop.Cart\n"),
                              ("R2", f"com.example.shop.Main\ncom.example.shop.{HOSTILE}\n")):
            status, body = sf.post_form("/api/monkey/v1/task/activities", {
                "task_id": str(task), "device": device, "activities": names})
            self.assertEqual(json.loads(body)["code"], 200, body)

        b.send("Page.navigate", {"url": sf.BASE + "/board/"}, session=True)
        b.wait_for(row(task, "td.package") + " !== null", what="the task's row")
        b.eval(row(task, "td.package") + ".click()")
        b.wait_for("document.querySelector('#panel-problems .occurrence') !== null",
                   what="the seeded occurrence")
        self.assertEqual(b.eval("document.querySelector('.problem-replay').textContent"),
                         f"replay: reproduced 0 of 3 (task #{replay_task})FLAKY")
        self.assertEqual(b.eval("document.querySelector('.occurrence span').textContent"),
                         "R1: seed 77, round 2, event 117, Pixel 7 SDK 34")
        b.eval("document.querySelector('.occurrence button').click()")
        b.wait_for("document.querySelector('pre.evidence') !== null", what="the evidence")
        shown = b.eval("document.querySelector('pre.evidence').textContent")
        self.assertEqual(shown, evidence.replace("\n// ", "\n"))
        self.assertEqual(b.eval("getComputedStyle(document.querySelector('pre.evidence'))"
                                ".whiteSpace"), "pre-wrap")
        b.wait_for("document.querySelectorAll('#panel-activities li').length === 2",
                   what="the activities")
        self.assertEqual(b.eval("[...document.querySelectorAll('#panel-activities li')]"
                                ".map(li => li.textContent)"),
                         ["R1: com.example.shop.Cart, com.example.shop.Main",
                          f"R2: com.example.shop.{HOSTILE}, com.example.shop.Main"])
        self.assertIn("reached 3", b.eval("document.getElementById('activities-note').textContent"))
        self.assertIsNone(b.eval("document.querySelector('#panel img, #panel script')"))
        self.assertEqual(b.eval("typeof window.__pwned"), "undefined")

    def test_retraced_problem_toggles_to_its_raw_stack(self):
        # A release build's report, retraced with the mapping uploaded for its version: the
        # retraced stack shows, the raw one is a click away, and back.
        b = self.browser
        task = self.create("com.example.shop")
        mapping = ("com.example.shop.Cart -> a.a:\n"
                   "# {\"id\":\"sourceFile\",\"fileName\":\"Cart.kt\"}\n"
                   "    1:1:void add():12:12 -> a\n")
        body = ("--b0\r\nContent-Disposition: form-data; name=\"package_name\"\r\n\r\n"
                "com.example.shop\r\n--b0\r\nContent-Disposition: form-data; "
                "name=\"version_code\"\r\n\r\n5\r\n--b0\r\nContent-Disposition: form-data; "
                "name=\"file\"; filename=\"mapping.txt\"\r\n\r\n" + mapping +
                "\r\n--b0--\r\n").encode()
        request = urllib.request.Request(sf.BASE + "/api/monkey/v1/mapping", data=body,
                                         headers={"Content-Type":
                                                  "multipart/form-data; boundary=b0"})
        with urllib.request.urlopen(request, timeout=10) as r:
            self.assertEqual(json.loads(r.read())["code"], 200)
        raw = ("// CRASH: com.example.shop (pid 4242)\n"
               "// Short Msg: java.lang.IllegalStateException\n"
               "// Long Msg: java.lang.IllegalStateException: full\n"
               "// java.lang.IllegalStateException: full\n"
               "// \tat a.a.a(SourceFile:1)\n")
        status, answer = sf.post_form("/api/monkey/v1/task/crash", {
            "task_id": str(task), "kind": "crash", "device": "emulator-5554", "text": raw,
            "version_code": "5"})
        self.assertEqual((status, json.loads(answer)["code"]), (200, 200), answer)

        b.send("Page.navigate", {"url": sf.BASE + "/board/"}, session=True)
        b.wait_for(row(task, "td.package") + " !== null", what="the task's row")
        b.eval(row(task, "td.package") + ".click()")
        b.wait_for("document.querySelector('#panel-problems .raw-toggle') !== null",
                   what="the problem with its toggle")
        stack = "document.querySelector('#panel-problems pre.stack').textContent"
        toggle = "document.querySelector('#panel-problems .raw-toggle')"
        # The toggle works on the stack that is fetched when the problem is opened.
        b.eval("document.querySelector('#panel-problems details.problem-stack').open = true")
        b.wait_for("document.querySelector('#panel-problems pre.stack') !== null && " + stack +
                   ".includes('com.example.shop.Cart.add')", what="the retraced stack")
        self.assertIn("\tat com.example.shop.Cart.add(Cart.kt:12)", b.eval(stack))
        self.assertIn("mapping of version 5",
                      b.eval("document.querySelector('#panel-problems .problem-mapping')"
                             ".textContent"))
        b.eval(toggle + ".click()")
        # Shown without monkey's line prefixes, as every stack is.
        self.assertEqual(b.eval(stack), "\n".join(line[3:] if line.startswith("// ") else line
                                                 for line in raw.split("\n")))
        self.assertEqual(b.eval(toggle + ".textContent"), "Show retraced stack")
        b.eval(toggle + ".click()")
        self.assertIn("com.example.shop.Cart.add", b.eval(stack))


# The runner stand-in of a farm with tokens: reports with the token the service gave it.
TOKEN_RUNNER = r"""
id= pkg=
while [ $# -gt 0 ]; do
  case "$1" in -task_id) id=$2; shift;; -package) pkg=$2; shift;; esac
  shift
done
post() { curl -s -o /dev/null -H "Authorization: Bearer $MONKEY_RUNNER_TOKEN" --data-urlencode "task_id=$id" "$@" http://127.0.0.1:6364/api/monkey/v1/task/status; }
post --data-urlencode status=RUNNING
sleep 2
post --data-urlencode status=FINIASHED --data-urlencode crash_count=1
"""
SUBMIT_TOKEN = "board-browser-submit-0001"
READ_TOKEN = "board-browser-read-00001"

class BoardWithTokensInBrowserTest(unittest.TestCase):
    """A farm with tokens: the board asks for one on the first refusal, keeps it for the tab
    (sessionStorage, no cookie), and then lists, creates and follows a task whose runner
    reports with its own token; the form checks the package name before sending."""

    def setUp(self):
        self.chromium, self.db = browser_prerequisites(self, need_curl=True)
        self.tmp = tempfile.mkdtemp(prefix="board-tokens-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        tokens = os.path.join(self.tmp, "tokens")
        fd = os.open(tokens, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("secret board-browser-farm-secret\n"
                    f"submit alice {SUBMIT_TOKEN}\n"
                    f"read wall {READ_TOKEN}\n")
        self.service = sf.Service(self.db, {"wget": sf.FAKE_WGET, "python3": TOKEN_RUNNER},
                                  env={"MONKEY_AUTH_FILE": tokens})
        self.addCleanup(self.service.close)
        self.service.start()
        self.browser = Browser(self.chromium)
        self.addCleanup(self.browser.close)

    @staticmethod
    def creations():
        request = urllib.request.Request(sf.BASE + "/metrics",
                                         headers={"Authorization": "Bearer " + READ_TOKEN})
        with urllib.request.urlopen(request, timeout=10) as r:
            body = r.read().decode()
        return sum(int(n) for n in re.findall(
            r'^monkey_http_requests_total\{route="/api/monkey/v1/create_task",code="\d+"\} (\d+)$',
            body, re.M))

    def test_board_asks_for_a_token(self):
        b = self.browser
        b.send("Page.navigate", {"url": sf.BASE + "/board/"}, session=True)
        # Optional chaining: the page may not have loaded yet.
        b.wait_for("document.getElementById('token-form')?.hidden === false", what="the token form")
        self.assertEqual(b.eval("document.getElementById('token-note').textContent"),
                         "This farm needs a token.")
        self.assertIn("a token is needed", b.eval("document.getElementById('notice').textContent"))
        b.eval("window.__sameDocument = 1")

        # A wrong token is refused and asked for again.
        b.eval("document.getElementById('token-input').value = 'not-a-token-of-this-farm';"
               "document.getElementById('token-form').requestSubmit()")
        b.wait_for("document.getElementById('token-note').textContent.includes('refused')",
                   what="the refusal")
        b.wait_for("!document.getElementById('token-form').hidden", what="the form again")

        b.eval(f"document.getElementById('token-input').value = {json.dumps(SUBMIT_TOKEN)};"
               "document.getElementById('token-form').requestSubmit()")
        b.wait_for("document.getElementById('notice').hidden && "
                   "document.getElementById('token-form').hidden", what="the list with the token")
        self.assertEqual(b.eval("document.querySelectorAll('#tasks tbody tr').length"), 0)
        self.assertEqual(b.eval("sessionStorage.getItem('monkey-board-token')"), SUBMIT_TOKEN)
        self.assertEqual(b.eval("document.cookie"), "")
        self.assertEqual(b.eval("localStorage.length"), 0)

        # The form refuses a name that is no application id before anything is sent.
        b.eval("document.getElementById('show-create').click()")
        form = "document.getElementById('create-form')"
        fill = {"package_url": "http://127.0.0.1:1/app.apk", "package_name": "com.x;reboot",
                "launch_activity": ".MainActivity", "run_time": "120"}
        for name, value in fill.items():
            b.eval(f"{form}.elements[{json.dumps(name)}].value = {json.dumps(value)}")
        b.eval(f"{form}.requestSubmit()")
        message = b.wait_for("document.getElementById('create-result').textContent",
                             what="the form's message")
        self.assertIn("the package name must be an Android application id", message)
        self.assertEqual(b.eval("document.getElementById('create-result').className"), "fail")
        self.assertEqual(self.creations(), 0, "a request was sent")

        b.eval(f"{form}.elements.package_name.value = 'com.example.shop'; {form}.requestSubmit()")
        created = int(b.wait_for(
            "(document.getElementById('create-result').textContent.match(/Created task #(\\d+)/) || [])[1]",
            what="the created task"))
        # Its runner reports with its own token, and the board follows it.
        b.wait_for(row(created, "td.status .badge") + "?.textContent === 'FINIASHED'", what="FINIASHED")
        self.assertEqual(b.eval(row(created, "td.crash") + ".textContent"), "1")
        self.assertEqual(b.eval("window.__sameDocument"), 1, "the page was reloaded")


if __name__ == "__main__":
    unittest.main()
