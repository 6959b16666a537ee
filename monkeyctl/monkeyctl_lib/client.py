"""The service client: HTTP requests to the task API, the token, and the answers checked
to be the service's. Every failure is a Failure with the exit status it ends the command with."""

import http.client
import json
import os
import secrets
import unicodedata
import urllib.error
import urllib.parse
import urllib.request

from .formats import printable

DEFAULT_SERVER = "http://127.0.0.1:6364"
API = "/api/monkey/v1"
EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_TIMEOUT, EXIT_INCOMPLETE = 0, 1, 2, 3, 4
TERMINAL = ("FINIASHED", "ERROR", "CANCELLED")  # the ended statuses, in the service's own spelling
HTTP_TIMEOUT = 30.0


class Failure(Exception):
    """Ends the command with a message on standard error and an exit status."""

    def __init__(self, message, status=EXIT_USAGE):
        super().__init__(message)
        self.status = status


class Transient(Failure):
    """The service could not answer now; it may a moment later."""


class Unreachable(Transient):
    pass


class Refused(Failure):
    """The service answered with an envelope code other than 200."""

    def __init__(self, code, msg):
        super().__init__(f"the service answered: {printable(msg)}")
        self.code = code


def read_token(path):
    """The token for the service: the file's text (--token-file), else $MONKEY_TOKEN, else
    None. Its value never appears in a message."""
    if path is not None:
        try:
            with open(path, "rb") as f:
                raw = f.read(4096)
        except OSError as e:
            raise Failure(f"cannot read the token file {path}: {e.strerror}") from None
        try:
            token, where = raw.decode("utf-8").strip(), f"the token file {path}"
        except UnicodeDecodeError:
            raise Failure(f"the token file {path} is not UTF-8 text") from None
    else:
        token, where = os.environ.get("MONKEY_TOKEN", "").strip(), "MONKEY_TOKEN"
        if not token:
            return None
    if not token:
        raise Failure(f"{where} is empty")
    if any(ch.isspace() or unicodedata.category(ch) == "Cc" for ch in token):
        raise Failure(f"{where} holds more than one word; a token is one")
    return token


# The largest answer read; a bigger one is not the service's.
ANSWER_MAX = 64 * 1024 * 1024


def origin(url):
    """(scheme, host, port) of an http or https URL, the port filled in; None for anything
    else."""
    try:
        parts = urllib.parse.urlsplit(url)
        scheme = parts.scheme.lower()
        if scheme not in ("http", "https") or not parts.hostname:
            return None
        return (scheme, parts.hostname.lower(), parts.port or (443 if scheme == "https" else 80))
    except ValueError:
        return None


def place_hosts(option):
    """The origins of --place-hosts (else $MONKEY_PLACE_HOSTS): URLs separated by commas."""
    text = option if option is not None else os.environ.get("MONKEY_PLACE_HOSTS", "")
    origins = set()
    for item in text.split(","):
        if not item.strip():
            continue
        o = origin(item.strip())
        if o is None:
            raise Failure(f"--place-hosts: {printable(item.strip())!r} is not an http:// or "
                          "https:// URL")
        origins.add(o)
    return origins


class Redirected(Failure):
    pass


class SameOriginRedirects(urllib.request.HTTPRedirectHandler):
    """Follows a redirect only to the origin of the request; any other is a Failure that names
    the target, so that the token goes nowhere else."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        target = urllib.parse.urljoin(req.full_url, newurl)
        if origin(target) is None or origin(target) != origin(req.full_url):
            raise Redirected(f"{req.get_method()} {req.full_url}: the service redirects "
                             f"(HTTP {code}) to {printable(target)}, another origin; not "
                             "followed")
        return super().redirect_request(req, fp, code, msg, headers, newurl)


OPENER = urllib.request.build_opener(SameOriginRedirects)


def read_capped(method, url, resp):
    """The answer's body, at most ANSWER_MAX bytes: a longer one (declared or sent) is a
    Failure, read no further; one shorter than declared is cut off."""
    too_big = Failure(f"{method} {url}: the answer is over {ANSWER_MAX // (1024 * 1024)} MiB; "
                      "not read")
    declared = resp.getheader("Content-Length")
    declared = int(declared) if declared and declared.strip().isdigit() else None
    if declared is not None and declared > ANSWER_MAX:
        raise too_big
    chunks, size = [], 0
    while True:
        chunk = resp.read(min(1 << 20, ANSWER_MAX + 1 - size))
        if not chunk:
            break
        chunks.append(chunk)
        size += len(chunk)
        if size > ANSWER_MAX:
            raise too_big
    raw = b"".join(chunks)
    if declared is not None and len(raw) < declared:
        raise http.client.IncompleteRead(raw, declared - len(raw))
    return raw


class Client:
    """Requests to the service's task API. Each method returns the answer envelope's data,
    checked to be of the kind the route gives; anything else is a Failure."""

    def __init__(self, server, token=None):
        self.origin = origin(server)
        if self.origin is None:
            raise Failure(f"--server {printable(server)!r} is not an http:// or https:// URL")
        self.base = server.rstrip("/")
        self.token = token

    def call(self, method, path, params, body=None, content_type=None):
        """The answer envelope's data; a code other than 200 is Refused with its msg. A POST
        sends params urlencoded, or the given body (bytes or an iterable of them with its
        Content-Length among the headers) of content_type."""
        url = self.base + API + path
        headers = {}
        if method == "GET":
            if params:
                url += "?" + urllib.parse.urlencode(params)
        elif body is None:
            body = urllib.parse.urlencode(params).encode()
            content_type = "application/x-www-form-urlencoded"
        else:
            headers, body = body
        req = urllib.request.Request(url, data=body, method=method, headers=headers)
        if body is not None:
            req.add_header("Content-Type", content_type)
        if self.token is not None:
            req.add_header("Authorization", f"Bearer {self.token}")
        try:
            with OPENER.open(req, timeout=HTTP_TIMEOUT) as resp:
                raw = read_capped(method, url, resp)
        except Failure:
            raise
        except urllib.error.HTTPError as e:
            raise self.http_failure(method, url, e) from None
        except http.client.IncompleteRead as e:
            raise Failure(f"{method} {url}: the answer was cut off after "
                          f"{len(e.partial)} bytes") from None
        except (urllib.error.URLError, OSError) as e:
            reason = getattr(e, "reason", e)
            raise Unreachable(f"cannot reach {self.base}: {printable(reason)}") from None
        except http.client.HTTPException as e:
            raise Failure(f"{method} {url}: not an HTTP answer: "
                          f"{printable(type(e).__name__)}") from None
        try:
            answer = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise Failure(f"{method} {url}: the answer is not JSON (cut off, or not from the "
                          f"service): {raw[:200]!r}") from None
        if not isinstance(answer, dict) or "code" not in answer:
            raise Failure(f"{method} {url}: unexpected answer: {raw[:200]!r}")
        # Every answer is HTTP 200; the envelope's code tells the outcome.
        if answer.get("code") != 200:
            raise Refused(answer.get("code"), answer.get("msg"))
        return answer.get("data")

    def http_failure(self, method, url, e):
        if e.code == 401:
            if self.token is None:
                return Failure("the service asks for a token (HTTP 401 unauthorized): give one "
                               "with --token-file FILE or MONKEY_TOKEN")
            return Failure("the service refused the token (HTTP 401 unauthorized): check "
                           "--token-file or MONKEY_TOKEN")
        text = f"{method} {url}: HTTP {e.code} {printable(e.reason)}"
        return Transient(text) if 500 <= e.code <= 599 else Failure(text)

    def record(self, method, path, params, what):
        """The answer's data, which must be an object (`what` names it in the error)."""
        data = self.call(method, path, params)
        if not isinstance(data, dict):
            raise Failure(f"{method} {path}: the service answered without {what}: "
                          f"{printable(repr(data)[:200])}")
        return data

    def task(self, method, path, params):
        return self.record(method, path, params, "a task")

    def create(self, form):
        return self.task("POST", "/create_task", form)

    def detail(self, task_id):
        return self.task("GET", "/task/detail", {"task_id": str(task_id)})

    def outcome(self, task_id):
        """The task's outcome object, or None when the service gives none (one without
        outcomes, or a task whose runner posted none)."""
        task = self.task("GET", "/task/detail", {"task_id": str(task_id), "outcome": "1"})
        outcome = task.get("outcome")
        return outcome if isinstance(outcome, dict) else None

    def cancel(self, task_id):
        return self.call("POST", "/task/cancel", {"task_id": str(task_id)})

    def page(self, index, size):
        data = self.call("GET", "/tasks", {"page_index": str(index), "page_size": str(size)})
        if not isinstance(data, dict) or not isinstance(data.get("list") or [], list) or \
                not all(isinstance(t, dict) for t in data.get("list") or []):
            raise Failure(f"GET /tasks: the service answered without a page of tasks: "
                          f"{printable(repr(data)[:200])}")
        return data

    def devices(self):
        return self.call("GET", "/devices", {})

    def task_crashes(self, task_id):
        return self.call("GET", "/task/crashes", {"task_id": str(task_id)})

    def crash_text(self, task_id, signature):
        return self.record("GET", "/task/crash/text",
                           {"task_id": str(task_id), "signature": str(signature)}, "a text")

    def evidence(self, task_id, signature, device):
        return self.record("GET", "/task/crash/evidence",
                           {"task_id": str(task_id), "signature": str(signature),
                            "device": str(device)}, "evidence")

    def replay(self, form):
        return self.record("POST", "/task/replay", form, "a replay")

    def replay_record(self, task_id):
        return self.record("GET", "/task/replay", {"task_id": str(task_id)}, "a replay")

    def activities(self, task_id):
        return self.record("GET", "/task/activities", {"task_id": str(task_id)}, "activities")

    def package_crashes(self, package, index, size):
        return self.call("GET", "/crashes", {"package_name": package, "page_index": str(index),
                                             "page_size": str(size)})

    def upload_mapping(self, package, version_code, path):
        """Uploads a mapping file as a multipart form, read from disk a block at a time."""
        boundary = "monkeyctl-" + secrets.token_hex(16)
        head = "".join(
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n"
            f"{value}\r\n" for name, value in (("package_name", package),
                                               ("version_code", str(version_code))))
        head += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                 f"filename=\"mapping.txt\"\r\nContent-Type: text/plain\r\n\r\n")
        tail = f"\r\n--{boundary}--\r\n".encode()
        try:
            size = os.path.getsize(path)
            f = open(path, "rb")
        except OSError as e:
            raise Failure(f"mapping file {path}: {printable(e.strerror)}") from None

        def blocks():
            with f:
                yield head.encode()
                while True:
                    block = f.read(1 << 20)
                    if not block:
                        break
                    yield block
                yield tail

        length = len(head.encode()) + size + len(tail)
        data = self.call("POST", "/mapping", {},
                         body=({"Content-Length": str(length)}, blocks()),
                         content_type=f"multipart/form-data; boundary={boundary}")
        if not isinstance(data, dict) or "sha256" not in data:
            raise Failure(f"POST /mapping: unexpected answer: {printable(repr(data)[:200])}")
        return data

    def mappings(self, package):
        return self.call("GET", "/mappings", {"package_name": package})

    def deliveries(self, before, limit):
        params = {"limit": str(limit)}
        if before is not None:
            params["before_id"] = str(before)
        return self.call("GET", "/webhooks/deliveries", params)

    def recent(self, before, limit):
        params = {"limit": str(limit)}
        if before is not None:
            params["before_id"] = str(before)
        data = self.call("GET", "/task/recent", params)
        if not isinstance(data, dict) or not isinstance(data.get("list"), list) or \
                not all(isinstance(t, dict) for t in data["list"]):
            raise Failure(f"GET /task/recent: the service answered without a page of tasks: "
                          f"{printable(repr(data)[:200])}")
        return data
