"""monkeyctl against a hostile farm, all on loopback: a service that redirects the token to a
collector, a host row that points at one, answers over the size cap, and text made to hide or
reorder what a person reads."""

import http.server
import json
import os
import subprocess
import sys
import threading
import time
import unicodedata
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from monkeyctl_lib import client as ctl_client  # noqa: E402
from monkeyctl_lib import commands as ctl_commands  # noqa: E402

from test_monkeyctl import MONKEYCTL, FakeService, RawService  # noqa: E402

TOKEN = "submit-token-0123456789abcdef"


class Collector:
    """Records every request it gets (path and Authorization) and answers like the service: the
    inventory `devices` on the devices route, a finished task elsewhere. With `status` and
    `headers` (a redirect), those answer every path but the ones under /final."""

    def __init__(self, devices=None, status=200, headers=()):
        self.seen = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def handle_any(self):
                length = int(self.headers.get("Content-Length", "0"))
                self.rfile.read(length)
                outer.seen.append((self.path, self.headers.get("Authorization")))
                body = json.dumps(devices if devices is not None and "/devices" in self.path
                                  else {"code": 200, "msg": "success",
                                        "data": {"id": 1, "status": "FINIASHED"}}).encode()
                final = self.path.startswith("/final")
                self.send_response(200 if final else status)
                for k, v in () if final else headers:
                    self.send_header(k, v.replace("{port}", str(outer.port)))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = handle_any

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def run_ctl(server, *args, env=None):
    full_env = {k: v for k, v in os.environ.items() if k not in ("MONKEY_SERVER", "MONKEY_TOKEN",
                                                                  "MONKEY_PLACE_HOSTS")}
    full_env["MONKEY_TOKEN"] = TOKEN
    full_env.update(env or {})
    return subprocess.run([sys.executable, MONKEYCTL, "--server", server, *args], env=full_env,
                          capture_output=True, text=True, timeout=60)


def inventory(*hosts):
    return {"code": 200, "msg": "success", "data": {"hosts": [
        {"host": name, "public_url": url, "last_scan": int(time.time()), "silent": False,
         "devices": [{"serial": f"{name}-{i}", "model": "m", "state": "device", "task_id": 0,
                      "last_seen": 1} for i in range(free)]}
        for name, url, free in hosts], "totals": {}}}


CREATE = ("create", "--package", "com.example.app", "--package-url", "http://h/a.apk",
          "--time", "60")


class TokenGoesOnlyToItsOrigin(unittest.TestCase):
    def setUp(self):
        self.collector = Collector()
        self.addCleanup(self.collector.close)

    def test_a_redirect_to_another_origin_is_an_error_that_names_it(self):
        for code in (301, 302, 303, 307, 308):
            with self.subTest(code):
                redirecting = Collector(status=code, headers=[
                    ("Location", self.collector.url + "/api/monkey/v1/task/detail?task_id=1")])
                self.addCleanup(redirecting.close)
                res = run_ctl(redirecting.url, "show", "1")
                self.assertEqual(res.returncode, 2, res.stdout)
                self.assertIn(f"redirects (HTTP {code}) to {self.collector.url}/api/monkey/v1/"
                              "task/detail?task_id=1, another origin; not followed", res.stderr)
                self.assertEqual(redirecting.seen[0][1], f"Bearer {TOKEN}")
        # http://localhost is another origin than http://127.0.0.1, even on the same port.
        to_name = Collector(status=302, headers=[("Location", "http://localhost:{port}/x")])
        self.addCleanup(to_name.close)
        res = run_ctl(to_name.url, "show", "1")
        self.assertIn("another origin; not followed", res.stderr)
        self.assertNotIn("/x", [p for p, _ in to_name.seen])
        self.assertEqual(self.collector.seen, [], "the collector never sees the token")

    def test_a_redirect_within_the_origin_is_followed(self):
        hop = Collector(status=302, headers=[("Location", "/final/detail")])
        self.addCleanup(hop.close)
        res = run_ctl(hop.url, "show", "1", "--json")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(json.loads(res.stdout)["status"], "FINIASHED")
        self.assertEqual([p for p, _ in hop.seen],
                         ["/api/monkey/v1/task/detail?task_id=1", "/final/detail"])

    def test_place_sends_the_token_only_to_allowed_origins(self):
        farm_answer = inventory(("collector", self.collector.url, 512), ("home", "", 2))
        farm2 = Collector(devices=farm_answer)
        self.addCleanup(farm2.close)
        # The inventory's home host is the farm's own origin; the collector looks far freer.
        farm_answer["data"]["hosts"][1]["public_url"] = farm2.url + "/"
        res = run_ctl(farm2.url, *CREATE, "--place")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn(f"placed on host home (2 free devices) at {farm2.url}/: the most free "
                      "devices of the hosts allowed, its address the origin of --server; left "
                      "out 1 host(s) of other origins (collector)", res.stdout)
        self.assertEqual(self.collector.seen, [])
        self.assertEqual([p for p, _ in farm2.seen][-1], "/api/monkey/v1/create_task")

        # Only the collector free enough: nowhere to go, and still nothing sent to it.
        res = run_ctl(farm2.url, *CREATE, "--place", "--devices", "3")
        self.assertEqual(res.returncode, 2)
        self.assertIn("1 host(s) left out for their origin, neither --server's nor on "
                      "--place-hosts", res.stderr)
        self.assertEqual(self.collector.seen, [])

        # Allowed by the list (option or environment): chosen, and told why.
        for extra, env in ((("--place-hosts", f"http://h.invalid, {self.collector.url}/"), None),
                           ((), {"MONKEY_PLACE_HOSTS": self.collector.url})):
            res = run_ctl(farm2.url, *CREATE, "--place", *extra, env=env)
            self.assertEqual(res.returncode, 0, res.stderr)
            self.assertIn(f"placed on host collector (512 free devices) at {self.collector.url}: "
                          "the most free devices of the hosts allowed, its address on "
                          "--place-hosts", res.stdout)
        self.assertEqual(self.collector.seen, [("/api/monkey/v1/create_task", f"Bearer {TOKEN}")] * 2)
        res = run_ctl(farm2.url, *CREATE, "--place", "--place-hosts", "ftp://x")
        self.assertEqual(res.returncode, 2)
        self.assertIn("--place-hosts: 'ftp://x' is not an http:// or https:// URL", res.stderr)

    def test_never_from_https_to_http(self):
        # Even a listed origin: an https farm's token never goes out in the clear.
        class Https:
            origin = ctl_client.origin("https://farm.example")

        inv = inventory(("plain", "http://farm.example", 9), ("tls", "https://farm.example:443/", 1),
                        ("other", "https://b.example", 5))["data"]
        kept, skipped = ctl_commands.allowed_hosts(
            inv, Https, {ctl_client.origin("http://farm.example"),
                         ctl_client.origin("https://b.example")})
        self.assertEqual([h["host"] for h in kept["hosts"]], ["tls", "other"])
        self.assertEqual(skipped, ["plain"])


class AnswersOverTheCap(unittest.TestCase):
    def test_an_answer_over_64_mib_is_an_error(self):
        cap = ctl_client.ANSWER_MAX
        declared = RawService(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                              % (cap + 1))
        self.addCleanup(declared.close)
        started = time.monotonic()
        res = run_ctl(declared.url, "show", "1")
        self.assertEqual(res.returncode, 2)
        self.assertIn("the answer is over 64 MiB; not read", res.stderr)
        self.assertLess(time.monotonic() - started, 10)
        # Undeclared, streamed until the connection closes: read to the cap, then refused.
        streamed = RawService(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                              b" " * (cap + 4096))
        self.addCleanup(streamed.close)
        res = run_ctl(streamed.url, "show", "1")
        self.assertEqual(res.returncode, 2)
        self.assertIn("the answer is over 64 MiB; not read", res.stderr)


# Text that hides or reorders what is shown: bidi override and isolate, zero width, a line
# separator, C0 and C1 controls.
HOSTILE = "com.x\u202eevil\u2066\u200b\u2028\x1b]0;t\x07\x1b[2J\x9b31my\U000e0041"


def unprintable(text):
    return [c for c in text if c != "\n" and unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp")]


class OnlyPrintableText(unittest.TestCase):
    def test_verdict_problems_footer_and_devices_print_no_hidden_text(self):
        service = FakeService()
        self.addCleanup(service.close)
        service.script = [("FINIASHED", 0)]
        run_ctl(service.url, *CREATE)
        service.tasks[1]["record"]["package_name"] = HOSTILE
        service.problems[1] = [{"signature": "s", "kind": "crash", "title": HOSTILE, "count": 1,
                                "devices": [], "known": 0, "text": "x"}]
        res = run_ctl(service.url, "wait", "1", "--interval", "0.05", "--max-new-crashes", "0")
        self.assertEqual(res.returncode, 1, res.stderr)
        verdict = [line for line in res.stdout.splitlines() if "TOO MANY NEW CRASHES" in line]
        self.assertEqual(verdict, ["task 1: TOO MANY NEW CRASHES: 1 problems new for "
                                   "com.xevil]0;t[2J31my, more than the 0 allowed; status "
                                   "FINIASHED, 0 crashes, 0s"])
        self.assertEqual(unprintable(res.stdout), [])
        res = run_ctl(service.url, "wait", "1", "--max-new-crashes", "0", "--json")
        self.assertEqual(unprintable(res.stdout), [])
        self.assertEqual(json.loads(res.stdout)["task"]["package_name"], HOSTILE)

        page = {"page": HOSTILE, "max_page": 1, "total": HOSTILE, "list": []}
        inv = {"hosts": [{"host": "h", "public_url": "u", "last_scan": 1, "silent": False,
                          "devices": [{"serial": "s", "state": "device", "model": "m",
                                       "task_id": HOSTILE, "last_seen": 1}]}],
               "totals": {"free": HOSTILE}}
        for args, data, shown in ((("problems", "--package", "p"), page,
                                   "page com.xevil]0;t[2J31my of 1"),
                                  (("devices",), inv, "com.xevil]0;t[2J31my")):
            with self.subTest(args[0]):
                service.raw_answer = json.dumps({"code": 200, "msg": "success",
                                                 "data": data}).encode()
                res = run_ctl(service.url, *args)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertIn(shown, res.stdout)
                self.assertEqual(unprintable(res.stdout), [])
                res = run_ctl(service.url, *args, "--json")
                self.assertEqual(unprintable(res.stdout), [])
                self.assertEqual(json.loads(res.stdout), data)


if __name__ == "__main__":
    unittest.main()
