"""The service client: status posts, progress and crash reports, each with the
runner's token when it has one."""

import http.client
import json
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from .errors import warn
from .outcome import device_line

STATUS_RUNNING = "RUNNING"
STATUS_FINISHED = "FINIASHED"  # the service's own spelling
STATUS_ERROR = "ERROR"
STATUS_CANCELLED = "CANCELLED"

# The service refuses a block over 256 KiB; a longer one is sent cut.
CRASH_TEXT_MAX = 256 * 1024
CRASH_POST_TIMEOUT = 10.0
# How long the end of a run waits for reports still queued.
CRASH_DRAIN_SECONDS = 30.0


def service_request(settings, url, body=None, content_type=None):
    """A request to the service, with the runner's token when it has one."""
    req = urllib.request.Request(url, data=body, method="POST" if body is not None else "GET")
    if content_type:
        req.add_header("Content-Type", content_type)
    if settings.token:
        req.add_header("Authorization", f"Bearer {settings.token}")
    return req


def envelope_msg(raw):
    """The envelope's code and msg from an answer body (None, text when it is not one)."""
    try:
        answer = json.loads(raw.decode("utf-8") or "null")
    except (UnicodeDecodeError, ValueError):
        return None, raw[:200].decode("utf-8", "replace")
    if isinstance(answer, dict):
        return answer.get("code"), answer.get("msg")
    return None, answer


class Reporter:
    """Posts status words for one task; a task id of 0 or less means nobody is told."""

    def __init__(self, task_id, settings):
        self.task_id = task_id
        self.settings = settings
        self.url = settings.status_url
        self.retry_seconds = settings.report_retry_seconds

    def post(self, status, crash_count=None, retry_seconds=None, give_up=lambda: False):
        """Posts status (and crash_count when given), retrying an unreachable service for
        retry_seconds (the reporter's own when None) unless give_up() turns true."""
        form = {"task_id": str(self.task_id), "status": status}
        if crash_count is not None:
            form["crash_count"] = str(crash_count)
        return self.send(self.url, form, f"status {status}", retry_seconds, give_up)

    def post_outcome(self, outcome, retry_seconds=None):
        """Posts the task's outcome (see outcome.task_outcome) to the outcome route beside the
        status endpoint; a service without that route refuses it, which is said and not
        fatal."""
        form = {"task_id": str(self.task_id), "result": outcome["result"],
                "reason": outcome["reason"], "simulated": "1" if outcome["simulated"] else "0",
                "devices": "".join(device_line(d) for d in outcome["devices"])}
        if outcome.get("stopped_ms"):
            form["stopped_ms"] = str(outcome["stopped_ms"])
        return self.send(service_url(self.url, "outcome"), form,
                         f"outcome {outcome['result']}", retry_seconds)

    def send(self, url, form, what, retry_seconds=None, give_up=lambda: False):
        if self.task_id <= 0:
            return True
        body = urllib.parse.urlencode(form).encode()
        retry = self.retry_seconds if retry_seconds is None else retry_seconds
        deadline = time.monotonic() + retry
        delay = 0.5
        while True:
            try:
                req = service_request(self.settings, url, body,
                                      "application/x-www-form-urlencoded")
                with urllib.request.urlopen(req, timeout=10) as resp:
                    code, msg = envelope_msg(resp.read())
                # Every answer is HTTP 200; the envelope's code tells the outcome.
                if code == 200:
                    return True
                warn(f"{what} for task {self.task_id} refused: {msg}")
                return False
            except urllib.error.HTTPError as e:
                # An answer all the same (a refused token, say): trying again will not help.
                try:
                    raw = e.read() or b""
                except (OSError, http.client.HTTPException):
                    raw = b""
                _, msg = envelope_msg(raw)
                warn(f"{what} for task {self.task_id} refused: HTTP {e.code} {msg}")
                return False
            except (urllib.error.URLError, OSError, ValueError, http.client.HTTPException) as e:
                # The service may be restarting; it answers again afterwards.
                if time.monotonic() + delay > deadline or give_up():
                    warn(f"{what} for task {self.task_id} not delivered to {url}: {e}")
                    return False
                time.sleep(delay)
                delay = min(delay * 2, 5.0)


class Progress:
    """Tells the service the crash count while the run goes on: after each monkey round, one
    RUNNING post with the total so far, from a thread of its own so that devices never wait
    for the service. Rounds that end while a post is under way are folded into the next one."""

    def __init__(self, reporter):
        self.reporter = reporter
        self.cond = threading.Condition()
        self.total = 0
        self.rounds = 0
        self.closed = False
        self.crashes = None  # the CrashReports that a round's problems go to
        self.thread = threading.Thread(target=self._run, name="progress", daemon=True)
        self.thread.start()

    def problems_seen(self, serial, problems, version_code=None):
        if self.crashes is not None:
            self.crashes.round_done(serial, problems, version_code)

    def round_done(self, crashes):
        with self.cond:
            self.total += crashes
            self.rounds += 1
            self.cond.notify()

    def _run(self):
        posted = 0
        while True:
            with self.cond:
                while self.rounds == posted and not self.closed:
                    self.cond.wait()
                if self.closed:
                    return
                posted = self.rounds
                total = self.total
            # A lost progress post is made good by the next one or the final status.
            self.reporter.post(STATUS_RUNNING, total, retry_seconds=0)

    def close(self):
        """Stops posting; returns once no progress post can arrive after what follows."""
        with self.cond:
            self.closed = True
            self.cond.notify()
        self.thread.join()


def crash_url(status_url):
    """The crash route beside the status endpoint."""
    return service_url(status_url, "crash")


def service_url(status_url, name):
    """The route /task/<name> beside the status endpoint: same scheme, host and prefix."""
    parts = urllib.parse.urlsplit(status_url)
    path = parts.path
    if path.endswith("/task/status"):
        path = path[:-len("status")] + name
    else:
        path = "/api/monkey/v1/task/" + name
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, path, "", ""))


def post_form(settings, name, form):
    """Posts a form to a task route beside the status endpoint; the envelope's data, or raises
    ValueError with the refusal's text. Unreachable: OSError."""
    req = service_request(settings, service_url(settings.status_url, name),
                          urllib.parse.urlencode(form).encode(),
                          "application/x-www-form-urlencoded")
    try:
        with urllib.request.urlopen(req, timeout=CRASH_POST_TIMEOUT) as resp:
            raw = resp.read()
    except urllib.error.HTTPError as e:
        _, msg = envelope_msg(e.read() or b"")
        raise ValueError(f"HTTP {e.code} {msg}") from None
    code, msg = envelope_msg(raw)
    if code != 200:
        raise ValueError(str(msg))
    return json.loads(raw.decode("utf-8")).get("data")


def cut_text(text, limit=CRASH_TEXT_MAX):
    data = text.encode("utf-8", "replace")
    if len(data) <= limit:
        return text
    return data[:limit].decode("utf-8", "ignore")


class CrashReports:
    """Sends each round's distinct problems to the service's crash route, from a thread of its
    own so that devices never wait for the service. A refused or undelivered report is said on
    standard error and dropped: the run and its status do not depend on it."""

    def __init__(self, task_id, settings):
        self.task_id = task_id
        self.settings = settings
        self.url = crash_url(settings.status_url)
        self.cond = threading.Condition()
        self.pending = []
        self.closed = False
        self.sent = 0
        self.thread = None
        if task_id > 0:
            self.thread = threading.Thread(target=self._run, name="crash-reports", daemon=True)
            self.thread.start()

    def round_done(self, serial, problems, version_code=None):
        if self.thread is None or not problems:
            return
        with self.cond:
            # (kind, text, count) and, from a runner that knows them, the occurrence's fields
            self.pending.extend((serial, *p[:3], version_code, *p[3:]) for p in problems)
            self.cond.notify()

    def _run(self):
        while True:
            with self.cond:
                while not self.pending and not self.closed:
                    self.cond.wait()
                if not self.pending:
                    return
                item = self.pending.pop(0)
            self._post(*item)

    def _post(self, serial, kind, text, count, version_code=None, occurrence=None):
        form = {"task_id": str(self.task_id), "kind": kind, "device": serial,
                "text": cut_text(text), "count": str(count)}
        if version_code is not None:
            form["version_code"] = version_code
        form.update(occurrence or {})
        what = f"{kind} report for task {self.task_id} from {serial}"
        try:
            req = service_request(self.settings, self.url, urllib.parse.urlencode(form).encode(),
                                  "application/x-www-form-urlencoded")
            with urllib.request.urlopen(req, timeout=CRASH_POST_TIMEOUT) as resp:
                code, msg = envelope_msg(resp.read())
            if code == 200:
                self.sent += 1
            else:
                warn(f"{what} refused: {msg}")
        except urllib.error.HTTPError as e:
            _, msg = envelope_msg(e.read() or b"")
            warn(f"{what} refused: HTTP {e.code} {msg}")
        except (urllib.error.URLError, OSError, ValueError) as e:
            warn(f"{what} not delivered to {self.url}: {e}")

    def close(self, wait_seconds=CRASH_DRAIN_SECONDS):
        """Sends what is queued, for at most wait_seconds; what is left then is dropped."""
        if self.thread is None:
            return
        with self.cond:
            self.closed = True
            self.cond.notify()
        self.thread.join(wait_seconds)
        with self.cond:
            if self.pending:
                warn(f"{len(self.pending)} crash reports for task {self.task_id} not sent in "
                     f"{wait_seconds:g}s")
                self.pending.clear()
        # A report still on its way must land before the final status: a client that acts on
        # that status (a check of new problems) would otherwise miss it, and the service takes
        # no report once the task has ended.
        self.thread.join(CRASH_POST_TIMEOUT + 1.0)
