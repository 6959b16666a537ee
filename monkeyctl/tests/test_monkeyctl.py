"""Tests of monkeyctl: the real script as a child process against a local HTTP server that
answers the service's three task routes from a table it keeps in memory."""

import http.server
import json
import os
import pty
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

MONKEYCTL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                         "monkeyctl")


def task_record(task_id, form, status="WAITTING", crashes=0):
    return {"id": task_id, "project": form.get("project", ""),
            "package_url": form.get("package_url", ""),
            "package_name": form.get("package_name", ""),
            "launch_activity": form.get("launch_activity", ""),
            "device_amount": int(form.get("device_amount", "1")),
            "run_time": int(form.get("run_time", "7200")), "platform": form.get("platform", ""),
            "crash_count": crashes, "creator": form.get("creator", ""), "status": status,
            "create_time": 1700000000, "update_time": 1700000000, "is_del": 0}


class FakeService:
    """Answers like the service. A created task walks through `script`, one (status, crash
    count) step per detail request, staying at the last; `drop` requests are cut off unanswered
    first. With `token` set, a request without "Authorization: Bearer <token>" gets the 401
    answer; `refuse_details` detail reads are answered code 500 (the database down) and
    `http_errors` requests HTTP 503 first."""

    def __init__(self):
        self.requests = []
        self.authorizations = []
        self.tasks = {}
        self.script = [("WAITTING", 0)]
        self.problems = {}  # task id -> the problem list of /task/crashes
        self.drop = 0
        self.raw_answer = None
        self.token = None
        self.refuse_details = 0
        self.http_errors = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def refusal(self):
                """Sends the answer of a token check or a failing service, if one is due."""
                outer.authorizations.append(self.headers.get("Authorization"))
                if outer.token is not None and \
                        self.headers.get("Authorization") != f"Bearer {outer.token}":
                    status, body = 401, b'{"code":401,"msg":"unauthorized","data":null}'
                elif outer.http_errors > 0:
                    outer.http_errors -= 1
                    status, body = 503, b"<html>503 Service Unavailable</html>"
                else:
                    return False
                self.send_response(status)
                if status == 401:
                    self.send_header("WWW-Authenticate", "Bearer")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return True

            def answer(self, code, msg, data):
                if outer.drop > 0:
                    outer.drop -= 1
                    self.close_connection = True
                    self.connection.close()
                    return
                body = outer.raw_answer or json.dumps(
                    {"code": code, "msg": msg, "data": data}, ensure_ascii=False).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
                outer.requests.append(("GET", url.path, query))
                if self.refusal():
                    return
                if url.path == "/api/monkey/v1/task/detail":
                    if outer.refuse_details > 0:
                        outer.refuse_details -= 1
                        return self.answer(500, "dial tcp 127.0.0.1:3306: connection refused",
                                           None)
                    task = outer.tasks.get(int(query.get("task_id", "0")))
                    if task is None:
                        return self.answer(500, "任务不存在", None)
                    if task["steps"]:
                        task["record"]["status"], task["record"]["crash_count"] = (
                            task["steps"].pop(0) if len(task["steps"]) > 1 else task["steps"][0])
                    return self.answer(200, "success", task["record"])
                if url.path == "/api/monkey/v1/task/crashes":
                    task_id = int(query.get("task_id", "0"))
                    if task_id not in outer.tasks:
                        return self.answer(500, "任务不存在", None)
                    # As the service: the stored texts are read one by one.
                    return self.answer(200, "success", [
                        {k: v for k, v in p.items() if k not in ("text", "raw_text")}
                        for p in outer.problems.get(task_id, [])])
                if url.path == "/api/monkey/v1/task/crash/text":
                    for p in outer.problems.get(int(query.get("task_id", "0")), []):
                        if p.get("signature") == query.get("signature"):
                            text = {k: p[k] for k in ("raw_text", "mapping") if k in p}
                            return self.answer(200, "success", dict(
                                text, signature=p["signature"], device="emulator-5554",
                                text=p["text"]))
                    return self.answer(500, "no such problem", None)
                if url.path == "/api/monkey/v1/crashes":
                    items = [p for ps in outer.problems.values() for p in ps]
                    return self.answer(200, "success", {
                        "page_size": int(query["page_size"]), "page": int(query["page_index"]),
                        "max_page": 1, "total": len(items), "list": items})
                if url.path == "/api/monkey/v1/tasks":
                    records = [t["record"] for _, t in sorted(outer.tasks.items(), reverse=True)]
                    return self.answer(200, "success", {
                        "page_size": int(query["page_size"]), "page": int(query["page_index"]),
                        "max_page": 1, "total": len(records), "list": records})
                if url.path == "/api/monkey/v1/task/recent":
                    before = int(query.get("before_id", "0")) or None
                    limit = int(query["limit"])
                    ids = [i for i in sorted(outer.tasks, reverse=True) if before is None or i < before]
                    page = [outer.tasks[i]["record"] for i in ids[:limit]]
                    return self.answer(200, "success", {
                        "list": page, "next_before_id": ids[limit - 1] if len(ids) > limit else None,
                        "newest_id": max(outer.tasks) if outer.tasks else None,
                        "estimated_total": len(outer.tasks)})
                self.answer(404, "no route", None)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length)
                if self.path == "/api/monkey/v1/mapping":
                    # Multipart: kept as sent, with its type, for the test to take apart.
                    outer.requests.append(("POST", self.path,
                                           (self.headers.get("Content-Type"), raw)))
                    if self.refusal():
                        return
                    return self.answer(200, "success", {
                        "package_name": "com.example.app", "version_code": 42,
                        "sha256": "ab" * 32, "size": 10, "stored": True, "replaced": True,
                        "previous_sha256": "cd" * 32})
                form = {k: v[0] for k, v in urllib.parse.parse_qs(raw.decode()).items()}
                outer.requests.append(("POST", self.path, form))
                if self.refusal():
                    return
                if self.path == "/api/monkey/v1/create_task":
                    task_id = len(outer.tasks) + 1
                    outer.tasks[task_id] = {"record": task_record(task_id, form),
                                            "steps": list(outer.script)}
                    return self.answer(200, "success", outer.tasks[task_id]["record"])
                self.answer(404, "no route", None)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class RawService:
    """Answers every connection with the same bytes, whatever they are, then closes it."""

    def __init__(self, answer):
        self.answer = answer
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                conn.sendall(self.answer)

    def close(self):
        self.sock.close()


def http_answer(body, length=None, status="200 OK"):
    length = len(body) if length is None else length
    return (f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\nContent-Length: {length}"
            f"\r\nConnection: close\r\n\r\n").encode() + body


class MonkeyctlTest(unittest.TestCase):
    def setUp(self):
        self.service = FakeService()

    def tearDown(self):
        self.service.close()

    def run_ctl(self, *args, env=None, server=True):
        full_env = dict(os.environ)
        full_env.pop("MONKEY_SERVER", None)
        full_env.update(env or {})
        argv = [sys.executable, MONKEYCTL]
        if server:
            argv += ["--server", self.service.url]
        return subprocess.run(argv + list(args), env=full_env, capture_output=True, text=True,
                              timeout=60)

    def create_args(self, *extra):
        return ["create", "--package", "com.example.app", "--package-url",
                "http://h/a.apk", "--time", "60", *extra]

    def test_help_on_every_subcommand(self):
        for args in ([], ["create"], ["show"], ["wait"], ["list"]):
            with self.subTest(args):
                res = self.run_ctl(*args, "--help", server=False)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertIn("usage: monkeyctl", res.stdout)
        self.assertIn("--max-crashes", self.run_ctl("wait", "--help").stdout)
        self.assertIn("3 timed out", self.run_ctl("--help").stdout)

    def test_bad_input_is_a_usage_error_and_sends_nothing(self):
        cases = [
            ([], "required"),
            (["frobnicate"], "invalid choice"),
            (["create", "--package-url", "http://h/a.apk"], "--package"),
            (self.create_args("--devices", "0"), "'0' is not positive"),
            (self.create_args("--devices", "two"), "'two' is not a whole number"),
            (self.create_args("--time", "10")[:-2] + ["--time", "10"], "more than 10 seconds"),
            (self.create_args("--package", " "), "--package must not be empty"),
            (self.create_args("--package", "com.x;reboot"),
             "--package 'com.x;reboot' is not an Android application id"),
            (self.create_args("--package", "com.x$(id)"), "is not an Android application id"),
            (self.create_args("--package=-v"), "'-v' is not an Android application id"),
            (self.create_args("--package", "app"), "'app' is not an Android application id"),
            (self.create_args("--package", "com.example.app\n"),
             "is not an Android application id"),
            (self.create_args("--timeout", "5"), "--timeout needs --wait"),
            (self.create_args("--junit", "j.xml"), "--junit needs --wait"),
            (["report", "0"], "'0' is not positive"),
            (["deliveries", "--limit", "101"], "'101' is more than 100"),
            (self.create_args("--wait", "--timeout", "0"), "not a positive number of seconds"),
            (self.create_args("--wait", "--timeout", "nan"), "not a positive number of seconds"),
            (self.create_args("--wait", "--max-crashes", "-1"), "'-1' is negative"),
            (["show"], "required: ID"),
            (["show", "abc"], "'abc' is not a whole number"),
            (["show", "0"], "'0' is not positive"),
            (["wait", "-3"], "'-3' is not positive"),
            (["list", "--page", "0"], "'0' is not positive"),
            (["list", "--size", "1.5"], "not a whole number"),
            (["list", "--limit", "101"], "'101' is more than 100"),
            (["list", "--before", "x"], "'x' is not a whole number"),
            (["list", "--exact", "--before", "3"], "do not go with --exact"),
            (["list", "--page", "2", "--limit", "3"], "do not go with --exact"),
        ]
        for args, text in cases:
            with self.subTest(args):
                res = self.run_ctl(*args)
                self.assertEqual(res.returncode, 2, res.stdout + res.stderr)
                self.assertIn(text, res.stderr)
        res = self.run_ctl("--server", "ftp://h", "list", server=False)
        self.assertEqual(res.returncode, 2)
        self.assertIn("is not an http:// or https:// URL", res.stderr)
        self.assertEqual(self.service.requests, [])

    def test_create_posts_the_form(self):
        res = self.run_ctl(*self.create_args("--devices", "3", "--project", "qa p",
                                             "--creator", "张", "--activity", ".Start"))
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout, "task 1 created: com.example.app on 3 device(s) for 60s\n")
        self.assertEqual(self.service.requests, [("POST", "/api/monkey/v1/create_task", {
            "package_name": "com.example.app", "package_url": "http://h/a.apk",
            "launch_activity": ".Start", "platform": "adr", "device_amount": "3",
            "run_time": "60", "project": "qa p", "creator": "张"})])
        res = self.run_ctl("--json", *self.create_args())
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(json.loads(res.stdout)["id"], 2)
        self.assertEqual(self.service.requests[-1][2]["launch_activity"], ".MainActivity")
        self.assertNotIn("project", self.service.requests[-1][2])

    def test_wait_verdicts(self):
        cases = [
            # name, script, extra options, exit status, result word
            ("finished", [("RUNNING", 0), ("FINIASHED", 0)], ["--max-crashes", "0"], 0,
             "PASSED"),
            ("finished at the limit", [("RUNNING", 2), ("FINIASHED", 2)],
             ["--max-crashes", "2"], 0, "PASSED"),
            ("finished without a limit", [("FINIASHED", 9)], [], 0, "PASSED"),
            ("over the limit", [("RUNNING", 0), ("RUNNING", 1), ("FINIASHED", 3)],
             ["--max-crashes", "0"], 1, "TOO MANY CRASHES"),
            ("error", [("RUNNING", 0), ("ERROR", 0)], ["--max-crashes", "5"], 1, "ERROR"),
            ("timeout", [("WAITTING", 0), ("RUNNING", 0)], ["--timeout", "0.5"], 3, "TIMEOUT"),
        ]
        for name, script, extra, code, word in cases:
            with self.subTest(name):
                self.service.script = script
                res = self.run_ctl(*self.create_args("--wait", "--interval", "0.05", *extra))
                self.assertEqual(res.returncode, code, res.stdout + res.stderr)
                lines = res.stdout.splitlines()
                self.assertRegex(lines[0], r"^task \d+ created; waiting for it to end$")
                # One line per change of status or count, however many polls saw it.
                changes = [l.split("] ", 1)[1] for l in lines[1:-1]]
                want = []
                for status, crashes in script:
                    text = f"task {lines[0].split()[1]} {status}, {crashes} crashes"
                    if not want or want[-1] != text:
                        want.append(text)
                self.assertEqual(changes, want, res.stdout)
                self.assertIn(f": {word}: ", lines[-1])
                final_status, final_crashes = script[-1]
                self.assertIn(f"status {final_status}, {final_crashes} crashes", lines[-1])

        # wait on an existing task, for machines: one JSON object.
        self.service.script = [("RUNNING", 1), ("FINIASHED", 4)]
        self.run_ctl(*self.create_args())
        task_id = str(len(self.service.tasks))
        res = self.run_ctl("wait", task_id, "--json", "--max-crashes", "3", "--interval", "0.05")
        self.assertEqual(res.returncode, 1, res.stderr)
        out = json.loads(res.stdout)
        self.assertEqual((out["result"], out["task"]["crash_count"], out["task"]["id"]),
                         ("too_many_crashes", 4, int(task_id)))

    def test_show_and_list(self):
        self.service.script = [("RUNNING", 2)]
        self.run_ctl(*self.create_args("--creator", "qa"))
        self.run_ctl(*self.create_args())
        res = self.run_ctl("show", "1")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("status:      RUNNING\n", res.stdout)
        self.assertIn("crash count: 2\n", res.stdout)
        self.assertIn("creator:     qa\n", res.stdout)
        res = self.run_ctl("show", "1", "--json")
        self.assertEqual(json.loads(res.stdout)["package_name"], "com.example.app")
        self.assertEqual(self.service.requests[-1],
                         ("GET", "/api/monkey/v1/task/detail", {"task_id": "1"}))

        res = self.run_ctl("show", "99")
        self.assertEqual(res.returncode, 2)
        self.assertEqual(res.stderr, "monkeyctl: the service answered: 任务不存在\n")

        res = self.run_ctl("list", "--page", "2", "--size", "5")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(self.service.requests[-1],
                         ("GET", "/api/monkey/v1/tasks", {"page_index": "2", "page_size": "5"}))
        lines = res.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["ID", "STATUS", "CRASHES", "PACKAGE", "DEVICES",
                                            "TIME", "CREATOR", "CREATED"])
        self.assertEqual(lines[1].split()[:6], ["2", "WAITTING", "0", "com.example.app", "1",
                                                "60s"])
        self.assertEqual(lines[-1], "page 2 of 1, 2 tasks in all")
        self.assertEqual(json.loads(self.run_ctl("list", "--exact", "--json").stdout)["total"], 2)
        res = self.run_ctl("list", "--exact")
        self.assertEqual(self.service.requests[-1],
                         ("GET", "/api/monkey/v1/tasks", {"page_index": "1", "page_size": "10"}))

        # By default the cursor listing: its footer gives the next command.
        self.run_ctl(*self.create_args())
        res = self.run_ctl("list", "--limit", "2")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(self.service.requests[-1],
                         ("GET", "/api/monkey/v1/task/recent", {"limit": "2"}))
        lines = res.stdout.splitlines()
        self.assertEqual([line.split()[0] for line in lines[1:-1]], ["3", "2"])
        self.assertEqual(lines[-1], "about 3 tasks in all (an estimate); older: monkeyctl list "
                                    "--before 2")
        res = self.run_ctl("list", "--before", "2")
        self.assertEqual(self.service.requests[-1],
                         ("GET", "/api/monkey/v1/task/recent", {"limit": "20", "before_id": "2"}))
        self.assertEqual(res.stdout.splitlines()[-1],
                         "about 3 tasks in all (an estimate); no older tasks")
        answer = json.loads(self.run_ctl("list", "--json").stdout)
        self.assertEqual([t["id"] for t in answer["list"]], [3, 2, 1])
        self.assertEqual(answer["newest_id"], 3)

    def test_service_trouble(self):
        # A service that answers no JSON.
        self.service.raw_answer = b"<html>proxy error</html>"
        res = self.run_ctl("list")
        self.assertEqual(res.returncode, 2)
        self.assertIn("the answer is not JSON", res.stderr)
        self.service.raw_answer = None

        # A wait rides out a service that drops a few requests (a restart).
        self.service.script = [("RUNNING", 0), ("FINIASHED", 0)]
        self.run_ctl(*self.create_args())
        self.service.drop = 2
        res = self.run_ctl("wait", "1", "--interval", "0.05")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("retrying", res.stderr)

        # Nobody listening: the address from MONKEY_SERVER, and a wait that times out on it
        # is a connection error, not a timeout of the task.
        url = self.service.url
        self.service.close()
        for args in (["list"], ["wait", "1", "--timeout", "0.3", "--interval", "0.05"]):
            with self.subTest(args):
                res = self.run_ctl(*args, env={"MONKEY_SERVER": url}, server=False)
                self.assertEqual(res.returncode, 2, res.stdout)
                self.assertIn(f"cannot reach {url}", res.stderr)
        self.service = FakeService()

    def test_answers_that_are_not_the_services(self):
        task = {"id": 1, "status": "RUNNING", "crash_count": 0}
        envelope = lambda data: json.dumps({"code": 200, "msg": "success", "data": data}).encode()
        cases = [
            # name, the raw answer, commands, text on standard error
            ("not JSON", http_answer(b"<html>proxy error</html>"), "all",
             "the answer is not JSON (cut off, or not from the service): b'<html>proxy error"),
            ("JSON cut off", http_answer(b'{"code":200,"msg":"succ'), "all",
             "the answer is not JSON"),
            ("body cut off", http_answer(envelope(task)[:20], length=500), "all",
             "the answer was cut off after 20 bytes"),
            ("not UTF-8", http_answer(b'{"code":200,"msg":"\xff"}'), "all",
             "the answer is not JSON"),
            ("not an object", http_answer(b"[1, 2]"), "all", "unexpected answer: b'[1, 2]'"),
            ("no code", http_answer(b'{"msg":"success"}'), "all", "unexpected answer"),
            ("task data a list", http_answer(envelope([1])), "task",
             "the service answered without a task: [1]"),
            ("task data null", http_answer(envelope(None)), "task",
             "the service answered without a task: None"),
            ("task data text", http_answer(envelope("x")), "task",
             "the service answered without a task: 'x'"),
            ("created task without id", http_answer(envelope({"status": "WAITTING"})),
             "create", "the service answered without a task id"),
            ("page data text", http_answer(envelope("x")), "list",
             "the service answered without a page of tasks: 'x'"),
            ("page list not a list", http_answer(envelope({"list": 3})), "list",
             "without a page of tasks"),
            ("page rows not objects", http_answer(envelope({"list": [1]})), "list",
             "without a page of tasks"),
            ("HTTP 404", http_answer(b"nope", status="404 Not Found"), "all",
             "HTTP 404 Not Found"),
            ("not HTTP", b"HELLO\r\n\r\n", "all", "not an HTTP answer"),
            ("nothing at all", b"", "list", "cannot reach"),
        ]
        commands = {"create": [self.create_args()], "list": [["list"]],
                    "task": [["show", "1"], ["wait", "1", "--interval", "0.05"],
                             self.create_args("--wait")]}
        commands["all"] = commands["create"] + commands["list"] + commands["task"][:2]
        for name, raw, which, text in cases:
            raw_service = RawService(raw)
            try:
                for args in commands[which]:
                    with self.subTest(name, args=args[0]):
                        started = time.monotonic()
                        res = self.run_ctl("--server", raw_service.url, *args, server=False)
                        self.assertEqual(res.returncode, 2, res.stdout + res.stderr)
                        self.assertIn(text, res.stderr)
                        self.assertNotIn("Traceback", res.stderr)
                        self.assertEqual(res.stderr.count("\n"), 1, res.stderr)
                        # A wait gives such answers no grace.
                        self.assertLess(time.monotonic() - started, 20)
            finally:
                raw_service.close()

    def test_a_wait_rides_out_a_failing_service(self):
        cases = [
            ("the database down", {"refuse_details": 3}, "connection refused; retrying"),
            ("HTTP 503", {"http_errors": 3}, "HTTP 503 Service Unavailable; retrying"),
        ]
        for name, trouble, text in cases:
            with self.subTest(name):
                self.service.script = [("RUNNING", 0), ("FINIASHED", 0)]
                self.run_ctl(*self.create_args())
                for key, value in trouble.items():
                    setattr(self.service, key, value)
                res = self.run_ctl("wait", str(len(self.service.tasks)), "--interval", "0.05")
                self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
                self.assertIn(text, res.stderr)
                self.assertEqual(res.stderr.count("retrying"), 1, res.stderr)
                self.assertIn("PASSED", res.stdout)

        # The same refusals outside a wait end the command at once.
        self.service.refuse_details = 1
        res = self.run_ctl("show", "1")
        self.assertEqual(res.returncode, 2)
        self.assertIn("connection refused", res.stderr)
        self.service.http_errors = 1
        res = self.run_ctl("list")
        self.assertEqual(res.returncode, 2)
        self.assertIn("HTTP 503", res.stderr)

    def test_tokens(self):
        token = "submit-token-0123456789abcdef"
        token_file = os.path.join(self.tmpdir(), "token")
        with open(token_file, "w") as f:
            f.write(token + "\n")
        self.service.token = token
        self.service.script = [("RUNNING", 0), ("FINIASHED", 0)]
        cases = [
            # name, arguments before the command, environment
            ("--token-file", ["--token-file", token_file], {}),
            ("MONKEY_TOKEN", [], {"MONKEY_TOKEN": token}),
            ("--token-file before MONKEY_TOKEN", ["--token-file", token_file],
             {"MONKEY_TOKEN": "not-the-one-0123456789"}),
        ]
        for name, before, env in cases:
            with self.subTest(name):
                self.service.authorizations.clear()
                for args in (self.create_args("--wait", "--interval", "0.05"), ["list"],
                             ["show", "1"], ["wait", "1"]):
                    res = self.run_ctl(*before, *args, env=env)
                    self.assertEqual(res.returncode, 0, res.stderr)
                    self.assertNotIn(token, res.stdout + res.stderr)
                self.assertGreater(len(self.service.authorizations), 4)
                self.assertEqual(set(self.service.authorizations), {f"Bearer {token}"})

        # Refused, with and without a token: a plain message, never the token.
        for name, before, env, text in [
                ("no token", [], {}, "the service asks for a token (HTTP 401 unauthorized): "
                                     "give one with --token-file FILE or MONKEY_TOKEN"),
                ("a wrong token", [], {"MONKEY_TOKEN": "wrong-token-0123456789"},
                 "the service refused the token (HTTP 401 unauthorized)")]:
            for args in (["list"], ["wait", "1", "--interval", "0.05"], self.create_args()):
                with self.subTest(name, args=args[0]):
                    res = self.run_ctl(*before, *args, env=env)
                    self.assertEqual(res.returncode, 2, res.stdout + res.stderr)
                    self.assertTrue(res.stderr.startswith(f"monkeyctl: {text}"), res.stderr)
                    self.assertEqual(res.stderr.count("\n"), 1, res.stderr)
        self.service.token = None
        self.service.authorizations.clear()
        self.run_ctl("list")
        self.assertEqual(self.service.authorizations, [None])

        # Token files and values that cannot be used: nothing is sent.
        empty = os.path.join(self.tmpdir(), "empty")
        open(empty, "w").close()
        two = os.path.join(self.tmpdir(), "two")
        with open(two, "w") as f:
            f.write("secret-one secret-two\n")
        sent = len(self.service.requests)
        for name, before, env, text in [
                ("missing file", ["--token-file", empty + "-gone"], {},
                 f"cannot read the token file {empty}-gone: No such file or directory"),
                ("empty file", ["--token-file", empty], {}, f"the token file {empty} is empty"),
                ("two words", ["--token-file", two], {},
                 f"the token file {two} holds more than one word"),
                ("two words in MONKEY_TOKEN", [], {"MONKEY_TOKEN": "secret-one secret-two"},
                 "MONKEY_TOKEN holds more than one word")]:
            with self.subTest(name):
                res = self.run_ctl(*before, "list", env=env)
                self.assertEqual(res.returncode, 2)
                self.assertTrue(res.stderr.startswith(f"monkeyctl: {text}"), res.stderr)
                self.assertEqual(res.stderr.count("\n"), 1, res.stderr)
                self.assertNotIn("secret", res.stderr)
        self.assertEqual(len(self.service.requests), sent)

    def test_control_characters_from_the_service_are_not_printed(self):
        hostile = "com.x\x1b]0;owned\x07\x1b[2J\r\x9b31m\x7fy"
        self.service.script = [("RUN\x1b[1mNING", "\x1b[31m"), ("FINIASHED", 0)]
        self.run_ctl(*self.create_args("--creator", hostile, "--project", hostile))
        self.service.tasks[1]["record"]["package_name"] = hostile
        controls = [chr(c) for c in list(range(0, 32)) + list(range(127, 160)) if chr(c) != "\n"]
        for args, text in [(["wait", "1", "--interval", "0.05"], "task 1 RUN[1mNING, [31m crashes"),
                           (["show", "1"], "package:     com.x]0;owned[2J31my\n"),
                           (["list"], "com.x]0;owned[2J31my")]:
            with self.subTest(args[0]):
                res = self.run_ctl(*args)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertFalse([c for c in controls if c in res.stdout], repr(res.stdout))
                self.assertIn(text, res.stdout)
        # For machines the text stays whole, in JSON escapes.
        self.service.tasks[1]["record"]["status"] = "FINIASHED"
        res = self.run_ctl("show", "1", "--json")
        self.assertFalse([c for c in controls if c in res.stdout], repr(res.stdout))
        self.assertEqual(json.loads(res.stdout)["creator"], hostile)
        # And from a refusal's message.
        self.service.refuse_details = 1
        self.service.tasks[1]["record"]["status"] = "\x1b[2J"
        res = self.run_ctl("show", "1")
        self.assertFalse([c for c in controls if c in res.stderr], repr(res.stderr))

    def tmpdir(self):
        if not hasattr(self, "_tmp"):
            self._tmp = tempfile.mkdtemp(prefix="monkeyctl-test-")
            self.addCleanup(shutil.rmtree, self._tmp)
        return self._tmp

    def test_live_line_on_a_terminal(self):
        self.service.script = [("RUNNING", 0)] * 8 + [("FINIASHED", 0)]
        self.run_ctl(*self.create_args())
        master, slave = pty.openpty()
        proc = subprocess.Popen([sys.executable, MONKEYCTL, "--server", self.service.url, "wait",
                                 "1", "--interval", "0.05"], stdout=slave, stderr=slave)
        os.close(slave)
        out = b""
        end = time.monotonic() + 30
        while time.monotonic() < end:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
            elif proc.poll() is not None:
                break
        os.close(master)
        self.assertEqual(proc.wait(10), 0, out)
        text = out.decode()
        self.assertIn("\r\x1b[Ktask 1 RUNNING, 0 crashes, 0s elapsed", text)
        self.assertEqual(text.count("] task 1 RUNNING, 0 crashes"), 1, text)
        self.assertIn("PASSED", text)


    @staticmethod
    def problem(title, known, frames=("com.example.app.Main.onCreate",)):
        return {"signature": "v1-" + format(abs(hash(title)) % (1 << 60), "016x"),
                "kind": "crash", "exception": title.split(":")[0], "title": title,
                "process": "com.example.app", "count": 3, "first_seen": 1700000000,
                "last_seen": 1700000100,
                "devices": [{"device": "emulator-5554", "count": 2, "first_seen": 1700000000,
                             "last_seen": 1700000100},
                            {"device": "R58M", "count": 1, "first_seen": 1700000050,
                             "last_seen": 1700000050}],
                "text": f"// CRASH: com.example.app (pid 1)\n// Long Msg: {title}\n",
                "frames": list(frames), "known": known,
                "known_first_task_id": 1 if known else 0}

    def test_max_new_crashes(self):
        # Fails only on problems new for the package, however many crashes there were.
        cases = [
            # name, known counts of the task's problems, limit, exit status, result word
            ("only known", [2, 1], "0", 0, "PASSED"),
            ("one new", [0, 1], "0", 1, "TOO MANY NEW CRASHES"),
            ("one new allowed", [0, 1], "1", 0, "PASSED"),
            ("none", [], "0", 0, "PASSED"),
        ]
        for name, known, limit, code, word in cases:
            with self.subTest(name):
                self.service.script = [("RUNNING", 5), ("FINIASHED", 20)]
                task_id = len(self.service.tasks) + 1
                self.service.problems[task_id] = [
                    self.problem(f"java.lang.E{i}: boom {i}", k) for i, k in enumerate(known)]
                res = self.run_ctl(*self.create_args("--wait", "--interval", "0.05",
                                                     "--max-new-crashes", limit))
                self.assertEqual(res.returncode, code, res.stdout + res.stderr)
                self.assertIn(f": {word}: ", res.stdout)
                if code == 1:
                    # The failing problem's title and top frame, for the CI log.
                    self.assertIn("NEW: java.lang.E0: boom 0", res.stdout)
                    self.assertIn("    at com.example.app.Main.onCreate", res.stdout)
                    self.assertNotIn("boom 1", res.stdout)
        # For machines: the failing problems in the verdict.
        self.service.script = [("FINIASHED", 1)]
        self.service.problems[len(self.service.tasks) + 1] = [self.problem("java.lang.X: y", 0)]
        res = self.run_ctl(*self.create_args("--wait", "--interval", "0.05", "--json",
                                             "--max-new-crashes", "0"))
        self.assertEqual(res.returncode, 1, res.stderr)
        out = json.loads(res.stdout)
        self.assertEqual(out["result"], "too_many_new_crashes")
        self.assertEqual([p["title"] for p in out["new_problems"]], ["java.lang.X: y"])
        # Problems of an obfuscated build without its mapping: not counted as new, and said.
        upload = "(upload it: monkeyctl mapping upload)"
        obf = [
            # name, problems as (title, obfuscated), limit, exit status, verdict text
            ("one obfuscated beside a new one", [("a.b: y", True), ("java.lang.Z: z", False)],
             "0", 1, "TOO MANY NEW CRASHES: 1 problems new for com.example.app, more than the 0 "
             f"allowed; 1 problem from an obfuscated build without its mapping was not counted "
             f"{upload}"),
            ("only obfuscated ones pass", [("a.b: y", True), ("a.c: x", True)], "0", 0,
             "PASSED: finished; 2 problems from an obfuscated build without its mapping were "
             f"not counted {upload}"),
            ("readable new ones within the limit", [("a.b: y", True), ("java.lang.Z: z", False)],
             "1", 0, "PASSED: finished; 1 problem from an obfuscated build without its mapping "
             f"was not counted {upload}"),
        ]
        for name, listed, limit, code, text in obf:
            with self.subTest(name):
                self.service.script = [("FINIASHED", 2)]
                self.service.problems[len(self.service.tasks) + 1] = [
                    dict(self.problem(title, 0), obfuscated=marked) for title, marked in listed]
                res = self.run_ctl(*self.create_args("--wait", "--interval", "0.05",
                                                     "--max-new-crashes", limit))
                self.assertEqual(res.returncode, code, res.stdout + res.stderr)
                self.assertIn(text, res.stdout)
                self.assertNotIn("NEW: a.", res.stdout)
        res = self.run_ctl(*self.create_args("--max-new-crashes", "0"))
        self.assertEqual((res.returncode, res.stderr),
                         (2, "monkeyctl: --max-new-crashes needs --wait\n"))

    def test_crashes_problems_and_show(self):
        self.run_ctl(*self.create_args())
        self.service.problems[1] = [self.problem("java.lang.NullPointerException: x", 0),
                                    self.problem("java.lang.IllegalStateException: y", 2)]
        res = self.run_ctl("crashes", "1")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("task 1: 2 problems, 1 new for its package", res.stdout)
        self.assertIn("3x crash on 2 devices (emulator-5554, R58M), NEW: "
                      "java.lang.NullPointerException: x", res.stdout)
        self.assertIn("seen in 2 earlier tasks (first 1): java.lang.IllegalStateException: y",
                      res.stdout)
        self.assertIn("    at com.example.app.Main.onCreate", res.stdout)
        res = self.run_ctl("crashes", "1", "--stack")
        self.assertIn("    | // Long Msg: java.lang.NullPointerException: x", res.stdout)
        self.assertEqual([r[1] for r in self.service.requests[-3:]],
                         ["/api/monkey/v1/task/crashes"] + ["/api/monkey/v1/task/crash/text"] * 2)
        self.assertEqual(len(json.loads(self.run_ctl("crashes", "1", "--json").stdout)), 2)
        self.assertEqual(self.service.requests[-1],
                         ("GET", "/api/monkey/v1/task/crashes", {"task_id": "1"}))

        res = self.run_ctl("show", "1")
        self.assertIn("problems:    2\n", res.stdout)
        self.assertIn("NEW: java.lang.NullPointerException: x", res.stdout)
        self.assertNotIn("problems", json.loads(self.run_ctl("show", "1", "--json").stdout))

        res = self.run_ctl("problems", "--package", "com.example.app", "--size", "5")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(self.service.requests[-1],
                         ("GET", "/api/monkey/v1/crashes",
                          {"package_name": "com.example.app", "page_index": "1",
                           "page_size": "5"}))
        self.assertEqual(res.stdout.splitlines()[0].split(),
                         ["COUNT", "TASKS", "KIND", "TASK", "IDS", "LAST", "SEEN", "TITLE"])
        self.assertIn("page 1 of 1, 2 problems of com.example.app in all", res.stdout)
        self.assertEqual(json.loads(self.run_ctl("problems", "--package", "p", "--json").stdout)
                         ["total"], 2)
        res = self.run_ctl("crashes", "7")
        self.assertEqual((res.returncode, res.stderr),
                         (2, "monkeyctl: the service answered: 任务不存在\n"))

    def test_mapping_upload_before_create_and_retraced_stacks(self):
        import email.parser
        path = os.path.join(tempfile.mkdtemp(), "mapping.txt")
        content = "com.example.app.Main -> a:\n    1:1:void onCreate():9:9 -> a\n" * 5000
        with open(path, "w") as f:
            f.write(content)
        res = self.run_ctl(*self.create_args("--mapping", path, "--version-code", "42"))
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn(f"mapping of com.example.app version 42: 10 bytes, sha256 {'ab' * 32} "
                      f"(stored); replaces {'cd' * 32}", res.stdout)
        self.assertEqual([r[1] for r in self.service.requests],
                         ["/api/monkey/v1/mapping", "/api/monkey/v1/create_task"])
        content_type, raw = self.service.requests[0][2]
        message = email.parser.BytesParser().parsebytes(
            b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + raw)
        parts = {p.get_param("name", header="content-disposition"): p.get_payload(decode=True)
                 for p in message.get_payload()}
        self.assertEqual(parts, {"package_name": b"com.example.app", "version_code": b"42",
                                 "file": content.encode()})

        res = self.run_ctl(*self.create_args("--mapping", path))
        self.assertEqual(res.returncode, 2)
        self.assertIn("--mapping needs --version-code", res.stderr)
        res = self.run_ctl("mapping", "upload", "--package", "com.example.app",
                           "--version-code", "42", path + ".missing")
        self.assertEqual(res.returncode, 2)
        self.assertIn("mapping.txt.missing", res.stderr)

        retraced = dict(self.problem("a.b: x", 0), raw_text="// CRASH: raw\n// \tat a.a(SourceFile)",
                        mapping={"version_code": 42, "sha256": "ab" * 32})
        marked = dict(self.problem("a.c: y", 0), obfuscated=True)
        self.service.problems[1] = [retraced, marked]
        res = self.run_ctl("crashes", "1", "--stack")
        self.assertIn("retraced with the mapping of version 42 (abababababab)", res.stdout)
        self.assertIn("obfuscated: no mapping for this build", res.stdout)
        self.assertIn("    | // Long Msg: a.b: x", res.stdout)
        self.assertNotIn("| // CRASH: raw", res.stdout)
        res = self.run_ctl("crashes", "1", "--raw")
        self.assertIn("    | // CRASH: raw", res.stdout)
        self.assertIn("    | // Long Msg: a.c: y", res.stdout)  # no raw text: the stored one


if __name__ == "__main__":
    unittest.main()
