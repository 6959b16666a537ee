"""GET /metrics on the real service: the exposition passes promtool's checks, counts what the
test did (requests, a task job with its two programs, database connections), and a real
Prometheus on a loopback port scrapes it and answers the request counter of `/` by its query
API."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import service_fixture as sf  # noqa: E402

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+)$')


def samples(text):
    """{(name, labels text): value} of an exposition."""
    out = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        m = SAMPLE.match(line)
        if m:
            out[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return out


class MetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = sf.test_db()
        if cls.db is None:
            raise unittest.SkipTest("MONKEY_TEST_DB_HOST is not set")
        for tool in ("promtool", "prometheus"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} is not installed (Debian package prometheus)")
        # The runner stand-in fails, so that both outcomes of a program show.
        cls.service = sf.Service(cls.db, {"wget": sf.FAKE_WGET, "python3": "exit 3\n"})
        try:
            cls.service.start()
        except BaseException:
            cls.service.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.service.close()

    def metrics(self):
        status, headers, body = sf.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        return body.decode()

    def test_counts_check_and_scrape(self):
        for _ in range(5):
            status, _, body = sf.get("/")
            self.assertEqual((status, body), (200, b"hello World!"))
        self.assertEqual(sf.get("/board")[0], 200)  # followed: one redirect, one page
        self.assertEqual(sf.get("/no/such/path")[0], 404)
        status, body = sf.post_form("/api/monkey/v1/create_task", {
            "package_url": "http://127.0.0.1:1/a.apk", "package_name": "com.example.app",
            "launch_activity": ".Main", "platform": "android", "run_time": "60"})
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b'{"code":200'), body)

        # The job ends on its own: download, then the runner.
        runner_outcome = "exit_nonzero" if os.geteuid() == 0 else "start_failed"
        runner_key = ("monkey_task_job_steps_total",
                      f'{{program="runner",outcome="{runner_outcome}"}}')
        end = time.monotonic() + 30
        while True:
            text = self.metrics()
            got = samples(text)
            if got.get(runner_key) == 1 and got.get(("monkey_task_jobs_running", "")) == 0:
                break
            self.assertLess(time.monotonic(), end, text + self.service.log())
            time.sleep(0.2)

        checked = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                                 capture_output=True, timeout=60)
        self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, "", ""), text)

        expected = {
            ("monkey_http_requests_total", '{route="/",code="200"}'): 5,
            ("monkey_http_requests_total", '{route="(redirect)",code="301"}'): 1,
            ("monkey_http_requests_total", '{route="/board/*any",code="200"}'): 1,
            ("monkey_http_requests_total", '{route="(none)",code="404"}'): 1,
            ("monkey_http_requests_total", '{route="/api/monkey/v1/create_task",code="200"}'): 1,
            ("monkey_http_request_duration_seconds_count", '{route="/"}'): 5,
            ("monkey_http_request_duration_seconds_bucket", '{route="/",le="+Inf"}'): 5,
            ("monkey_task_jobs_started_total", ""): 1,
            ("monkey_task_jobs_running", ""): 0,
            ("monkey_task_job_steps_total", '{program="wget",outcome="exit_zero"}'): 1,
            runner_key: 1,
        }
        for key, value in expected.items():
            self.assertEqual(got.get(key), value, f"{key}\n{text}")
        # At least the migration's and the insert's connections.
        self.assertGreaterEqual(got[("monkey_db_connections_opened_total", "")], 2)
        self.assertEqual(got[("monkey_db_connection_failures_total", "")], 0)
        self.assertEqual(got[("monkey_db_statement_failures_total", "")], 0)
        self.assertGreaterEqual(got[("monkey_child_processes_started_total", "")], 1)
        self.assertGreater(got[("process_resident_memory_bytes", "")], 1e6)
        self.assertGreater(got[("process_open_fds", "")], 3)
        self.assertGreater(got[("process_threads", "")], 1)
        self.assertAlmostEqual(got[("process_start_time_seconds", "")], time.time(), delta=600)

        self.scrape_with_prometheus()

    def scrape_with_prometheus(self):
        tmp = tempfile.mkdtemp(prefix="prometheus-test-")
        port = sf.free_port()
        config = os.path.join(tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: monkey\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{sf.PORT}']\n")
        log = open(os.path.join(tmp, "prometheus.log"), "wb")
        prom = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={tmp}/data",
             f"--web.listen-address=127.0.0.1:{port}"], stdout=log, stderr=subprocess.STDOUT)
        try:
            self.assertTrue(sf.listening(port, 60), "prometheus did not listen")
            query = 'monkey_http_requests_total{job="monkey",route="/",code="200"}'
            end = time.monotonic() + 90
            result = None
            while time.monotonic() < end:
                url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode(
                    {"query": query})
                try:
                    with urllib.request.urlopen(url, timeout=10) as r:
                        answer = json.load(r)
                except OSError:
                    answer = None
                if answer and answer.get("status") == "success" and answer["data"]["result"]:
                    result = answer["data"]["result"]
                    break
                time.sleep(0.5)
            with open(os.path.join(tmp, "prometheus.log"), errors="replace") as f:
                prom_log = f.read()[-4000:]
            self.assertIsNotNone(result, prom_log)
            self.assertEqual(len(result), 1, result)
            self.assertEqual(result[0]["metric"]["__name__"], "monkey_http_requests_total")
            self.assertEqual(result[0]["value"][1], "5")
        finally:
            prom.terminate()
            try:
                prom.wait(30)
            except subprocess.TimeoutExpired:
                prom.kill()
                prom.wait()
            log.close()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
