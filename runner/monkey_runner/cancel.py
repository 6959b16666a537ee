"""The runner's look at a cancel of its task: the service is asked, from a thread of its own,
and a cancel it tells of stops the run (STOP), which then ends CANCELLED."""

import http.client
import json
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from .client import service_request, service_url
from .errors import STOP, say, warn


class CancelWatch:
    """Asks the service, from a thread of its own, whether the task was cancelled: a post of
    the task id alone to the outcome route, whose answer tells. A cancel sets STOP, which ends
    the run as CANCELLED. A service that refuses the look (one without the route, say) is told
    once and asked no more."""

    def __init__(self, task_id, settings):
        self.task_id = task_id
        self.settings = settings
        self.url = service_url(settings.status_url, "outcome")
        self.done = threading.Event()
        self.thread = None
        if task_id > 0 and settings.cancel_poll_seconds > 0:
            self.thread = threading.Thread(target=self._run, name="cancel-watch", daemon=True)
            self.thread.start()

    def _run(self):
        body = urllib.parse.urlencode({"task_id": str(self.task_id)}).encode()
        while not self.done.wait(self.settings.cancel_poll_seconds):
            try:
                req = service_request(self.settings, self.url, body,
                                      "application/x-www-form-urlencoded")
                with urllib.request.urlopen(req, timeout=5) as resp:
                    answer = json.loads(resp.read().decode("utf-8") or "null")
            except urllib.error.HTTPError as e:
                warn(f"cancel look for task {self.task_id} refused: HTTP {e.code}; "
                     "a cancel will not reach this run")
                return
            except (urllib.error.URLError, OSError, ValueError, http.client.HTTPException):
                continue  # the service may be restarting
            if not isinstance(answer, dict) or answer.get("code") != 200:
                msg = answer.get("msg") if isinstance(answer, dict) else answer
                warn(f"cancel look for task {self.task_id} refused: {msg}; "
                     "a cancel will not reach this run")
                return
            data = answer.get("data")
            if isinstance(data, dict) and data.get("cancel_requested") is True:
                say(f"task {self.task_id} cancelled through the service: stopping")
                STOP.cancelled_at = time.time()
                return

    def close(self):
        self.done.set()
        if self.thread is not None:
            self.thread.join(6.0)
