#!/usr/bin/env python3
"""Reference runner: drives monkey runs on Android devices for one task.

The service starts it in its runner directory as

    python3 main_run.py -task_id ID -pkg_path FILE -package NAME -activity ACT -count N -time SECS

and this script reports the task's progress to the service's status endpoint: RUNNING at the
start, RUNNING with the crash count so far after each monkey round, then FINIASHED with the
final crash count. Every other ending is ERROR (with the crash count so far): a bad argument, a
package name that is not an application id, a missing or empty package file, adb missing or
failing, no device attached or free within the wait, an unsafe lock directory, SIGTERM or
SIGINT, or an unexpected failure. The reason goes to standard error and into the report; the
exit status is 1 (128 + the signal's number after a signal; 2 when the task id itself cannot be
read, so that nobody can be told).

The arguments are read in pairs, option then value, so a value that starts with "-" is a value.
The package name must be an Android application id (letters, digits and "_", at least two
dot-separated parts, each starting with a letter); any other name ends ERROR before adb is
called at all. Every word sent after `adb shell` is quoted for the device's shell, which parses
the line that adb joins from them.

With devices (`adb devices` lists some in the "device" state) it leases up to -count of them
that no other runner on this host holds, waiting a bounded time while none is attached or free.
It installs the package on each, runs `monkey` repeatedly until -time seconds have passed,
counts crashes (posted as crash_count) and ANRs (kept in the report) and writes a JSON report,
one entry per device. The crash and ANR blocks of each round (standard output and standard
error apart) go to the service's crash route beside the status endpoint, one request per
distinct block per device per round with its count; a refused one is said on standard error
and the run goes on. Only when asked (MONKEY_RUNNER_SIMULATE=1 or --simulate) does it leave
the devices alone: it says so in one line and sleeps a bounded time instead.

Device leases: one file <serial>.lock per device in the lock directory, held with an exclusive
flock (a lease ends with its process). The directory must be a real directory (not a symbolic
link) owned by the runner's user with no group or other access; the runner creates it so. While
it holds a lease, the lock file holds exactly one line naming the holder:

    task_id=<task id> pid=<runner pid>

(the task id is 0 for a run without a task). The file is truncated and rewritten under the lock
each time a lease is taken, so a reader that sees a line without the lock may see a stale one.

Environment (read once at the start):
  MONKEY_RUNNER_STATUS_URL      status endpoint (default http://127.0.0.1:6364/api/monkey/v1/task/status)
  MONKEY_RUNNER_TOKEN           when set, sent as "Authorization: Bearer <token>" with every
                                request to the service; never printed
  MONKEY_RUNNER_REPORT_DIR      where reports go (default: "reports" beside this script)
  MONKEY_RUNNER_SIMULATE        1: simulate the run instead of driving devices (default 0)
  MONKEY_RUNNER_SIMULATE_SECONDS  upper bound of a simulated run's sleep (default 5)
  MONKEY_RUNNER_EVENTS          events per monkey run (default 500)
  MONKEY_RUNNER_REPORT_RETRY_SECONDS  how long a failed status post is retried (default 30)
  MONKEY_RUNNER_ADB             the adb program (default adb, looked up in PATH)
  MONKEY_RUNNER_LOCK_DIR        device lease files (default: $RUNTIME_DIRECTORY/device-locks
                                under systemd, else /tmp/monkey-runner-locks-<uid>)
  MONKEY_RUNNER_DEVICE_WAIT_SECONDS  how long to wait for an attached, free device (default 600)
  MONKEY_RUNNER_DEVICE_GRACE_SECONDS how long a device that dropped off may take to come back
                                before it counts as lost (default 60)
  MONKEY_RUNNER_CANCEL_POLL_SECONDS  how often the service is asked whether the task was
                                cancelled (default 1)

Python 3 standard library only.
"""

import dataclasses
import datetime
import errno
import fcntl
import http.client
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

DEFAULT_STATUS_URL = "http://127.0.0.1:6364/api/monkey/v1/task/status"
STATUS_RUNNING = "RUNNING"
STATUS_FINISHED = "FINIASHED"  # the service's own spelling
STATUS_ERROR = "ERROR"
STATUS_CANCELLED = "CANCELLED"
CRASH_MARK = "// CRASH:"
ANR_MARK = "// NOT RESPONDING:"
THROTTLE_MS = "300"
ADB_LIST_TIMEOUT = 30.0
# How often blocking steps look at a pending stop: a signal handler only records it.
POLL_SECONDS = 0.2
# An Android application id. Such a name holds nothing a shell would act on; it is still
# quoted like every other word sent to a device.
PACKAGE_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z][A-Za-z0-9_]*)+")
# Decimal, with a minus sign only when negative: how the service writes numbers.
WHOLE_NUMBER = re.compile(r"-?[0-9]+")
USAGE = ("usage: main_run.py [-task_id ID] [-pkg_path FILE] -package NAME [-activity ACT] "
         "[-count N] [-time SECS] [--simulate]")


class RunnerError(Exception):
    """A failure that ends the task with ERROR."""


class Stopped(Exception):
    """A stop signal arrived; the run ends with ERROR."""


class Cancelled(Stopped):
    """The task was cancelled through the service; the run ends with CANCELLED."""


class StopFlag:
    """Set by the signal handler (a plain assignment, safe at any point of the main thread) or
    by the cancel watch (likewise a plain assignment); read by every loop that may wait."""

    def __init__(self):
        self.signum = None
        self.cancelled_at = None  # time.time() when the service's cancel was seen

    def is_set(self):
        return self.signum is not None or self.cancelled_at is not None

    def check(self):
        if self.signum is not None:
            raise Stopped(f"stopped by {signal.Signals(self.signum).name}")
        if self.cancelled_at is not None:
            raise Cancelled("cancelled through the service")

    def wait(self, seconds):
        """Sleeps up to seconds; raises Stopped as soon as a stop is pending."""
        end = time.monotonic() + seconds
        while True:
            self.check()
            left = end - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(left, POLL_SECONDS))


STOP = StopFlag()


def warn(text):
    print(f"main_run: {text}", file=sys.stderr, flush=True)


def say(text):
    print(f"main_run: {text}", flush=True)


def env_number(env, name, default, kind=float):
    raw = env.get(name, "")
    if raw == "":
        return default
    try:
        value = kind(raw)
    except ValueError:
        warn(f"ignoring {name}={raw!r}: not a number")
        return default
    return value if value >= 0 else default


def env_switch(env, name):
    raw = env.get(name, "")
    if raw in ("", "0"):
        return False
    if raw == "1":
        return True
    warn(f"ignoring {name}={raw!r}: not 0 or 1")
    return False


def default_lock_dir(env):
    # systemd gives the service (and so its runners) a RuntimeDirectory.
    runtime = env.get("RUNTIME_DIRECTORY", "").split(":")[0]
    if runtime:
        return os.path.join(runtime, "device-locks")
    return os.path.join("/tmp", f"monkey-runner-locks-{os.getuid()}")


@dataclasses.dataclass(frozen=True)
class Settings:
    """The runner's MONKEY_RUNNER_* environment, read once at the start."""

    status_url: str
    report_dir: str
    simulate: bool
    simulate_seconds: float
    events: int
    report_retry_seconds: float
    adb: str
    lock_dir: str
    device_wait_seconds: float
    device_grace_seconds: float = 60.0
    cancel_poll_seconds: float = 1.0
    # Kept out of the text form, so that no message can show it.
    token: str = dataclasses.field(repr=False, default="")

    @classmethod
    def from_env(cls, env):
        return cls(
            status_url=env.get("MONKEY_RUNNER_STATUS_URL") or DEFAULT_STATUS_URL,
            report_dir=env.get("MONKEY_RUNNER_REPORT_DIR") or os.path.join(
                os.path.dirname(os.path.abspath(__file__)), "reports"),
            simulate=env_switch(env, "MONKEY_RUNNER_SIMULATE"),
            simulate_seconds=env_number(env, "MONKEY_RUNNER_SIMULATE_SECONDS", 5.0),
            events=env_number(env, "MONKEY_RUNNER_EVENTS", 500, int),
            report_retry_seconds=env_number(env, "MONKEY_RUNNER_REPORT_RETRY_SECONDS", 30.0),
            adb=env.get("MONKEY_RUNNER_ADB") or "adb",
            lock_dir=env.get("MONKEY_RUNNER_LOCK_DIR") or default_lock_dir(env),
            device_wait_seconds=env_number(env, "MONKEY_RUNNER_DEVICE_WAIT_SECONDS", 600.0),
            device_grace_seconds=env_number(env, "MONKEY_RUNNER_DEVICE_GRACE_SECONDS", 60.0),
            cancel_poll_seconds=env_number(env, "MONKEY_RUNNER_CANCEL_POLL_SECONDS", 1.0),
            token=env.get("MONKEY_RUNNER_TOKEN", ""),
        )


@dataclasses.dataclass
class Args:
    """The runner's command line. problems lists what was wrong with it; a task with problems
    ends ERROR (when its id could be read) before anything else is done."""

    task_id: int = 0
    pkg_path: str = ""
    package: str = ""
    activity: str = ""
    count: int = 1
    time: int = 60
    simulate: bool = False
    problems: list = dataclasses.field(default_factory=list)
    task_id_unreadable: bool = False


# Option name: (field, whether the value is a whole number).
OPTIONS = {"-task_id": ("task_id", True), "-pkg_path": ("pkg_path", False),
           "-package": ("package", False), "-activity": ("activity", False),
           "-count": ("count", True), "-time": ("time", True)}


def parse_args(argv):
    """Reads the service's fixed option pairs: each option is followed by its value, whatever
    that value looks like. A fault in one pair does not stop the others being read, so that the
    task id is known for the ERROR report whenever it is there."""
    args = Args()
    seen = set()
    i = 0
    while i < len(argv):
        name = argv[i]
        if name == "--simulate":
            args.simulate = True
            i += 1
            continue
        if name not in OPTIONS:
            args.problems.append(f"unknown argument {name!r}")
            i += 1
            continue
        field, numeric = OPTIONS[name]
        if i + 1 >= len(argv):
            args.problems.append(f"option {name} needs a value")
            if field == "task_id":
                args.task_id_unreadable = True
            break
        value = argv[i + 1]
        i += 2
        if name in seen:
            args.problems.append(f"option {name} given twice")
            if field == "task_id":
                args.task_id_unreadable = True
            continue
        seen.add(name)
        if numeric:
            if not WHOLE_NUMBER.fullmatch(value):
                args.problems.append(f"option {name} needs a whole number, not {value!r}")
                if field == "task_id":
                    args.task_id_unreadable = True
                continue
            value = int(value, 10)
        setattr(args, field, value)
    if "-package" not in seen:
        args.problems.append("option -package is missing")
    return args


def package_problem(name):
    """Why name cannot be passed to a device, or None."""
    # fullmatch: "$" would also accept a trailing newline.
    if PACKAGE_NAME.fullmatch(name):
        return None
    return (f"package name {name!r} is not an application id (dot-separated parts of letters, "
            "digits and _, each starting with a letter)")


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
        """Posts the task's outcome (see task_outcome) to the outcome route beside the status
        endpoint; a service without that route refuses it, which is said and not fatal."""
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

    def problems_seen(self, serial, problems):
        if self.crashes is not None:
            self.crashes.round_done(serial, problems)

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


# ---- crash reports: the blocks of each monkey round, sent to the service's crash route

CRASH_HEADER = "// CRASH: "
ANR_HEADER = "// NOT RESPONDING: "
# Lines monkey prints about its own run; any of them ends a block (as the service reads them).
MONKEY_OWN = (":", "** ", "Events injected:", "## ", "// Monkey", "// activityResuming",
              "// activityStarting", "// Injection Failed", "// Seeded")
# The service refuses a block over 256 KiB; a longer one is sent cut.
CRASH_TEXT_MAX = 256 * 1024
CRASH_POST_TIMEOUT = 10.0
# How long the end of a run waits for reports still queued.
CRASH_DRAIN_SECONDS = 30.0


def is_section_status(line):
    """ "// procrank status was 0": the end of one of the sections monkey adds after an ANR."""
    at = line.find(" status was ")
    if not line.startswith("//") or at < 0:
        return False
    rest = line[at + 12:].strip(" \t\r")
    rest = rest[1:] if rest.startswith("-") else rest
    return rest != "" and all(c in "0123456789" for c in rest)


def split_blocks(text):
    """The crash and ANR blocks of monkey output as [(kind, text)], cut as the service cuts
    them: a crash block is its "// CRASH:" line and the "//" lines after it; an ANR block its
    "// NOT RESPONDING:" line, the report and monkey's sections after it."""
    blocks = []
    kind, lines = None, []
    pieces = text.split("\n")
    if pieces and pieces[-1] == "":
        pieces.pop()
    for line in pieces:
        line = line.rstrip("\r")
        header = "crash" if line.startswith(CRASH_HEADER) else \
            "anr" if line.startswith(ANR_HEADER) else None
        if header is None and kind is not None:
            if line.startswith(MONKEY_OWN):
                ends = True
            elif kind == "crash":
                ends = not line.startswith("//")
            else:
                ends = line.startswith("//") and not is_section_status(line)
            if not ends:
                lines.append(line)
                continue
        if kind is not None:
            blocks.append((kind, "\n".join(lines) + "\n"))
        kind, lines = (header, [line]) if header else (None, [])
    if kind is not None:
        blocks.append((kind, "\n".join(lines) + "\n"))
    return blocks


def round_problems(*outputs):
    """The distinct blocks of one round as [(kind, first text, count)], first seen first. Blocks
    that differ only in their numbers (pids, line numbers, times) are one: the service groups
    them under one signature anyway, so an app that crashes on every event costs one report."""
    found = {}
    for output in outputs:
        for kind, text in split_blocks(output):
            key = (kind, re.sub(r"[0-9]+", "0", text))
            if key in found:
                found[key][2] += 1
            else:
                found[key] = [kind, text, 1]
    return [tuple(v) for v in found.values()]


def service_url(status_url, name):
    """The route /task/<name> beside the status endpoint: same scheme, host and prefix."""
    parts = urllib.parse.urlsplit(status_url)
    path = parts.path
    if path.endswith("/task/status"):
        path = path[:-len("status")] + name
    else:
        path = "/api/monkey/v1/task/" + name
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, path, "", ""))


def crash_url(status_url):
    """The crash route beside the status endpoint."""
    return service_url(status_url, "crash")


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

    def round_done(self, serial, problems):
        if self.thread is None or not problems:
            return
        with self.cond:
            self.pending.extend((serial, kind, text, count) for kind, text, count in problems)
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

    def _post(self, serial, kind, text, count):
        form = {"task_id": str(self.task_id), "kind": kind, "device": serial,
                "text": cut_text(text), "count": str(count)}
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
        # that status (a check of new problems) would otherwise miss it.
        self.thread.join(CRASH_POST_TIMEOUT + 1.0)


# ---- what each device ran, and the task's outcome (posted beside the final status)

EVENTS_INJECTED = re.compile(r"^Events injected: *([0-9]+)", re.M)
MONKEY_FINISHED = "// Monkey finished"
MONKEY_ABORTED = "** Monkey aborted due to error"
# What adb says when the device went away under it.
ADB_LOST = ("error: device ", "error: no devices/emulators found", "error: closed",
            "adb: device offline", "error: protocol fault")
MONKEY_MISSING = ("monkey: not found", "monkey: inaccessible or not found")
# Share of a device's rounds that must be complete for its run to count.
COMPLETE_SHARE = 0.9
# The process name of monkey on a device, which is what stops it there.
DEVICE_MONKEY = "com.android.commands.monkey"
DEVICE_STOP_TIMEOUT = 10.0
# Rounds that are complete although monkey did not inject every event: ended by a problem
# (expected: the run goes on), by the run's deadline or by its stop.
COMPLETE_ENDS = ("crash", "anr", "deadline", "stopped")
SHORT_ENDS = ("aborted", "no_output", "missing", "adb_lost", "short")


def round_end(out, err, status, at_deadline, requested):
    """How one monkey round ended and the events it injected (None when monkey did not say):
    one of finished, crash, anr, deadline, stopped (complete) or aborted, no_output, missing,
    adb_lost, short (short: monkey stopped early)."""
    text = out + "\n" + err
    found = EVENTS_INJECTED.findall(text)
    injected = int(found[-1]) if found else None
    if status is None:
        return ("deadline" if at_deadline else "stopped"), injected
    lines = [line.strip() for line in text.splitlines()]
    if any(line.startswith(ADB_LOST) for line in lines):
        return "adb_lost", injected
    if status == 127 or any(line.endswith(MONKEY_MISSING) for line in lines):
        return "missing", injected
    crashes, anrs = count_marks(text)
    if crashes:
        return "crash", injected
    if anrs:
        return "anr", injected
    if not text.strip():
        return "no_output", injected
    if any(line.startswith(MONKEY_ABORTED) for line in lines):
        return "aborted", injected
    if MONKEY_FINISHED in lines:
        if injected is None or injected >= requested:
            return "finished", requested if injected is None else injected
        return "short", injected
    if injected is not None and injected >= requested:
        return "finished", injected
    return "short", injected


def account_round(entry, how, injected, requested, seconds):
    """Adds one round to the device's figures."""
    entry["runs"] += 1
    entry["events_requested"] += requested
    entry["events_injected"] += injected or 0
    if injected is not None:
        entry["rounds_counted"] += 1
        entry["events_counted"] += injected
    entry["monkey_seconds"] += seconds
    entry["round_ends"][how] = entry["round_ends"].get(how, 0) + 1
    if how in COMPLETE_ENDS or how == "finished":
        entry["rounds_complete"] += 1


def clock(seconds):
    """m:ss (h:mm:ss from an hour on), as the reasons show run times."""
    seconds = max(0, int(seconds))
    if seconds >= 3600:
        return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"
    return f"{seconds // 60}:{seconds % 60:02d}"


def device_outcome(entry):
    """ok, crashed, incomplete or lost, and a short reason for any but ok and crashed."""
    serial = entry["serial"]
    total = clock(entry.get("run_seconds", 0))
    if entry.get("lost_at") is not None:
        return "lost", f"{serial}: lost at {clock(entry['lost_at'])} of {total}"
    runs = entry["runs"]
    if runs and entry["rounds_complete"] >= COMPLETE_SHARE * runs and \
            entry.get("reached_deadline") and not entry["error"]:
        return ("crashed" if entry["crashes"] or entry["anrs"] else "ok"), None
    if not runs:
        return "incomplete", f"{serial}: no monkey round ran" + \
            (f" ({entry['error']})" if entry["error"] else "")
    ends = entry["round_ends"]
    if ends.get("missing"):
        return "incomplete", f"{serial}: monkey missing on the device"
    if entry["error"]:
        return "incomplete", (f"{serial}: stopped at {clock(entry.get('ended_at', 0))} of "
                              f"{total}: {entry['error']}")
    if entry["rounds_complete"] < COMPLETE_SHARE * runs:
        # Over the rounds monkey gave a count for: a round cut by the deadline has none.
        counted = entry["rounds_counted"]
        per_round = entry["events_counted"] // counted if counted else 0
        return "incomplete", (f"{per_round} of {entry['events_requested'] // runs} events "
                              f"injected per round on {serial}")
    return "incomplete", f"{serial}: stopped at {clock(entry.get('ended_at', 0))} of {total}"


def one_line(text, limit=1000):
    """text as one line of at most limit bytes, as the outcome route takes it."""
    flat = "".join(" " if ord(ch) < 0x20 or ord(ch) == 0x7f else ch for ch in text)
    data = flat.encode("utf-8", "replace")
    return flat if len(data) <= limit else data[:limit].decode("utf-8", "ignore")


def task_outcome(report, count, error=None, cancelled=False, simulated=False):
    """The task's outcome: result (passed, failed, incomplete, cancelled or error), a one-line
    reason, whether it was simulated and the devices' figures."""
    devices = []
    reasons = []
    for entry in report["devices"]:
        outcome, why = device_outcome(entry)
        entry["outcome"] = outcome
        devices.append(entry)
        if why:
            reasons.append(why)
    crashes = sum(d["crashes"] for d in devices)
    anrs = sum(d["anrs"] for d in devices)
    if cancelled:
        result, reason = "cancelled", "cancelled through the service"
    elif error is not None:
        result, reason = "error", error
    elif simulated:
        result, reason = "incomplete", "simulated: no device was driven"
    elif reasons or len(devices) < count:
        if len(devices) < count:
            reasons.append(f"{len(devices)} of {count} devices ran")
        result, reason = "incomplete", "; ".join(reasons)
    elif crashes or anrs:
        result, reason = "failed", f"{crashes} crashes, {anrs} ANRs"
    else:
        result = "passed"
        reason = f"{len(devices)} device(s), every round complete"
    return {"result": result, "reason": one_line(reason), "simulated": simulated,
            "devices": devices}


def device_line(entry):
    """The outcome route's line of one device."""
    serial = re.sub(r"[^\x21-\x7e]", "_", entry["serial"]) or "_"
    return (f"{serial} {entry.get('outcome', 'incomplete')} {entry['runs']} "
            f"{entry['rounds_complete']} {entry['events_requested']} "
            f"{entry['events_injected']} {int(entry['monkey_seconds'])}\n")


def adb_lost_in(out, err):
    return any(line.strip().startswith(ADB_LOST) for line in (out + "\n" + err).splitlines())


def wait_for_device(adb, serial, grace):
    """Waits up to grace seconds for the device to come back; whether it did."""
    _, status = run_until([adb, "-s", serial, "wait-for-device"], time.monotonic() + grace,
                          STOP)
    return status == 0


def stop_monkey_on_device(adb, serial):
    """Ends monkey on the device itself: stopping the local adb leaves it running there."""
    try:
        run_until(device_shell(adb, serial, ["pkill", "-f", DEVICE_MONKEY]),
                  time.monotonic() + DEVICE_STOP_TIMEOUT)
    except OSError as e:
        warn(f"monkey on {serial} not stopped: {e}")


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


def check_package(pkg_path):
    if not pkg_path:
        return  # the diagnostic call names only a package that is already installed
    try:
        size = os.path.getsize(pkg_path)
    except OSError as e:
        raise RunnerError(f"package file {pkg_path} is missing: {e.strerror}") from None
    if size == 0:
        raise RunnerError(f"package file {pkg_path} is empty")


def run_until(cmd, deadline=None, cancel=None, merge=True, split=False):
    """Runs cmd, stopping it at the deadline (None: none) or when cancel (anything with
    is_set) is set; returns (output, exit status or None if it was stopped). The output is
    standard output and error as they came (merge), standard output followed by standard
    error, or (split) the pair of them."""
    # A session of its own, so that stopping it also stops what it started and nothing keeps
    # the output pipe open.
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT if merge and not split else subprocess.PIPE, text=True,
                            errors="replace", start_new_session=True)
    try:
        while True:
            slice_end = time.monotonic() + POLL_SECONDS
            if deadline is not None:
                slice_end = min(slice_end, deadline)
            try:
                out, err = proc.communicate(timeout=max(0.0, slice_end - time.monotonic()))
                return ((out, err or "") if split else out + (err or "")), proc.returncode
            except subprocess.TimeoutExpired:
                pass
            if (deadline is not None and time.monotonic() >= deadline) or \
                    (cancel is not None and cancel.is_set()):
                break
    finally:
        if proc.returncode is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            # Output read before the kill is kept by communicate and comes back here.
            out, err = proc.communicate()
    return ((out, err or "") if split else out + (err or "")), None


def device_shell(adb, serial, words):
    """The adb command that runs words on the device. adb joins the words after "shell" with
    blanks into one line for the device's shell, so each is quoted to stay one word."""
    return [adb, "-s", serial, "shell"] + [shlex.quote(w) for w in words]


def list_devices(adb):
    """Serials of the devices that adb sees in the "device" state, in adb's order. A failing
    adb is a RunnerError."""
    try:
        out, status = run_until([adb, "devices"], time.monotonic() + ADB_LIST_TIMEOUT, STOP)
    except OSError as e:
        raise RunnerError(f"adb devices failed: {e}") from None
    STOP.check()
    if status is None:
        raise RunnerError(f"adb devices did not answer within {ADB_LIST_TIMEOUT:g}s")
    if status != 0:
        raise RunnerError(f"adb devices failed with exit status {status}: {out.strip()[-200:]}")
    serials = []
    for line in out.splitlines():
        fields = line.split()
        # "SERIAL\tdevice"; offline and unauthorized devices cannot be driven.
        if len(fields) >= 2 and fields[1] == "device" and not line.startswith("List of"):
            serials.append(fields[0])
    return serials


def open_lock_dir(path):
    """A descriptor of the lock directory, created when missing. Anyone else who could write
    in it could hold or remove a lease, so it must be a real directory of this user's with no
    group or other access."""
    try:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass  # checked below, whoever made it
    except OSError as e:
        raise RunnerError(f"cannot use the lock directory {path}: {e}") from None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR):
            kind = "a symbolic link" if os.path.islink(path) else "not a directory"
            raise RunnerError(f"the lock directory {path} is {kind}") from None
        raise RunnerError(f"cannot use the lock directory {path}: {e}") from None
    st = os.fstat(fd)
    problem = None
    if st.st_uid != os.geteuid():
        problem = f"is owned by uid {st.st_uid}, not by this runner's uid {os.geteuid()}"
    elif st.st_mode & 0o077:
        problem = (f"has mode {stat.S_IMODE(st.st_mode):04o}: group or others have access "
                   "(it must be 0700)")
    if problem:
        os.close(fd)
        raise RunnerError(f"the lock directory {path} {problem}")
    return fd


def lease_line(task_id, pid):
    """What a held lock file says; the device scanner reads this very format."""
    return f"task_id={task_id} pid={pid}\n"


class Leases:
    """Device leases of this runner: an exclusive flock on <lock dir>/<serial>.lock per device.
    The kernel drops a lock with the last descriptor of it, so a runner that dies frees its
    devices; the descriptors are not inherited by adb or monkey."""

    def __init__(self, lock_dir, task_id):
        self.lock_dir = lock_dir
        self.task_id = task_id
        self.dir_fd = None
        self.held = {}

    def open(self):
        self.dir_fd = open_lock_dir(self.lock_dir)

    @staticmethod
    def name(serial):
        # Serials such as "192.168.1.5:5555" or "emulator-5554"; anything else is escaped.
        return urllib.parse.quote(serial, safe="") + ".lock"

    def try_take(self, serial):
        name = self.name(serial)
        try:
            fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                         dir_fd=self.dir_fd)
        except OSError as e:
            raise RunnerError(f"cannot open {os.path.join(self.lock_dir, name)}: {e}") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            os.close(fd)
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                return False
            raise RunnerError(f"cannot lock {os.path.join(self.lock_dir, name)}: {e}") from None
        # Who holds it, for the waiting runners' messages and the device scanner.
        os.ftruncate(fd, 0)
        os.pwrite(fd, lease_line(self.task_id, os.getpid()).encode(), 0)
        self.held[serial] = fd
        return True

    def holder(self, serial):
        try:
            fd = os.open(self.name(serial), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC,
                         dir_fd=self.dir_fd)
        except OSError:
            return "?"
        with os.fdopen(fd, encoding="utf-8", errors="replace") as f:
            return f.read(200).strip() or "?"

    def close(self):
        for fd in self.held.values():
            os.close(fd)
        self.held.clear()
        if self.dir_fd is not None:
            os.close(self.dir_fd)
            self.dir_fd = None


def lease_devices(adb, args, leases, wait_seconds):
    """Leases up to -count free devices, waiting while none is attached or every attached one
    is leased; fails after wait_seconds."""
    if args.count <= 0:
        raise RunnerError(f"device count {args.count} is not positive")
    deadline = time.monotonic() + wait_seconds
    waiting = None
    while True:
        serials = list_devices(adb)
        taken = []
        for serial in serials:
            if len(taken) == args.count:
                break
            if leases.try_take(serial):
                taken.append(serial)
        if taken:
            if len(serials) < args.count:
                warn(f"{args.count} devices asked for, {len(serials)} attached; using those")
            elif len(taken) < args.count:
                warn(f"{args.count} devices asked for, {len(taken)} free; using those")
            return taken
        busy = ", ".join(f"{s} ({leases.holder(s)})" for s in serials)
        if time.monotonic() >= deadline:
            if serials:
                raise RunnerError(f"no free device within {wait_seconds:g}s: {busy}")
            raise RunnerError(f"no device attached within {wait_seconds:g}s "
                              "(MONKEY_RUNNER_SIMULATE=1 simulates a run)")
        # Said once, and again when the reason to wait changes.
        if waiting != bool(serials):
            say((f"every device is leased: {busy}" if serials else "no device attached") +
                f"; waiting up to {wait_seconds:g}s")
            waiting = bool(serials)
        STOP.wait(min(1.0, max(0.0, deadline - time.monotonic())))


def count_marks(text):
    crashes = anrs = 0
    for line in text.splitlines():
        line = line.strip()
        if line.startswith(CRASH_MARK):
            crashes += 1
        elif line.startswith(ANR_MARK):
            anrs += 1
    return crashes, anrs


def new_entry(serial):
    return {"serial": serial, "installed": False, "runs": 0, "crashes": 0, "anrs": 0,
            "error": None, "rounds_complete": 0, "events_requested": 0, "events_injected": 0,
            "monkey_seconds": 0.0, "round_ends": {}, "lost_at": None, "returns": 0,
            "rounds_counted": 0, "events_counted": 0}


def install(adb, serial, pkg_path, cancel):
    """Installs the package file on the device; returns an error text or None."""
    out, status = run_until([adb, "-s", serial, "install", "-r", pkg_path], cancel=cancel,
                            merge=False)
    if status is None:
        return "stopped during the install"
    # Old adb versions print Failure and still exit 0.
    if status != 0 or "Failure" in out:
        text = out.strip().splitlines()
        return "install failed: " + (text[-1] if text else f"exit status {status}")
    return None


def monkey_round(adb, serial, package, events, deadline, cancel):
    """One monkey run on the device, stopped at the deadline; returns ((standard output,
    standard error), exit status or None when it was stopped)."""
    words = ["monkey", "-p", package, "--throttle", THROTTLE_MS, "-v", str(events)]
    return run_until(device_shell(adb, serial, words), deadline, cancel, split=True)


def drive_device(adb, serial, args, deadline, events, cancel, progress, grace=60.0):
    entry = new_entry(serial)
    started = deadline - max(0, args.time)
    entry["run_seconds"] = max(0, args.time)
    try:
        drive_rounds(adb, serial, args, deadline, events, cancel, progress, grace, entry, started)
    finally:
        entry["ended_at"] = time.monotonic() - started
        entry["reached_deadline"] = time.monotonic() >= deadline
        if cancel.is_set() and entry["installed"] and entry["lost_at"] is None:
            stop_monkey_on_device(adb, serial)
    return entry


def drive_rounds(adb, serial, args, deadline, events, cancel, progress, grace, entry, started):
    if args.pkg_path:
        entry["error"] = install(adb, serial, args.pkg_path, cancel)
        if entry["error"]:
            return
    entry["installed"] = True
    while time.monotonic() < deadline and not cancel.is_set():
        round_start = time.monotonic()
        (out, err), status = monkey_round(adb, serial, args.package, events, deadline, cancel)
        seconds = time.monotonic() - round_start
        how, injected = round_end(out, err, status, time.monotonic() >= deadline, events)
        # What a round's output tells is taken in here, for the device's entry and the
        # service.
        progress.problems_seen(serial, round_problems(out, err))
        out = out + "\n" + err if err else out
        crashes, anrs = count_marks(out)
        account_round(entry, how, injected, events, seconds)
        entry["crashes"] += crashes
        entry["anrs"] += anrs
        progress.round_done(crashes)
        if how == "adb_lost":
            lost_at = time.monotonic() - started
            say(f"{serial} went away at {clock(lost_at)}; waiting up to {grace:g}s for it")
            if not wait_for_device(adb, serial, grace):
                entry["lost_at"] = lost_at
                return
            entry["returns"] += 1
            say(f"{serial} is back")
            continue
        if status not in (0, None) and entry["runs"] == 1 and crashes == 0 and anrs == 0:
            # A monkey that cannot start at all would otherwise spin until the deadline.
            entry["error"] = f"monkey failed with exit status {status}: {out.strip()[-200:]}"
            return


def run_devices(adb, entries, args, events, progress, grace=60.0):
    """Drives the devices of entries (filled in place, so that a stop keeps what was seen)."""
    deadline = time.monotonic() + max(0, args.time)
    devices_done = threading.Event()

    def work(i, serial):
        try:
            entries[i] = drive_device(adb, serial, args, deadline, events, devices_done,
                                      progress, grace)
        except Exception as e:  # noqa: BLE001 - one device's fault must not end the others
            entries[i]["error"] = f"{type(e).__name__}: {e}"

    threads = [threading.Thread(target=work, args=(i, e["serial"]), daemon=True)
               for i, e in enumerate(entries)]
    for t in threads:
        t.start()
    try:
        for t in threads:
            while t.is_alive():
                STOP.check()
                t.join(POLL_SECONDS)
    finally:
        # On a stop the devices' children are killed and their threads end within a poll.
        devices_done.set()
        for t in threads:
            t.join()


def write_report(report_dir, report):
    name = f"task-{report['task_id']}.json" if report["task_id"] > 0 else \
        f"check-{int(time.time())}-{os.getpid()}.json"
    path = os.path.join(report_dir, name)
    tmp = None
    try:
        os.makedirs(report_dir, exist_ok=True)
        # A fresh file of our own: a name someone else made beforehand is never written to.
        while True:
            tmp = os.path.join(report_dir, f".{name}.{secrets.token_hex(8)}.tmp")
            try:
                fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW |
                             os.O_CLOEXEC, 0o666)
                break
            except FileExistsError:
                continue
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(report, f, ensure_ascii=False, indent=2)
            f.write("\n")
        os.replace(tmp, path)
    except OSError as e:
        warn(f"report not written to {path}: {e}")
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass
        return None
    return path


def now_text():
    return datetime.datetime.now().astimezone().isoformat(timespec="seconds")


def on_stop_signal(signum, frame):
    # Only recorded: the loops that may wait look at it and end the run with ERROR.
    if STOP.signum is None:
        STOP.signum = signum


def simulate(args, settings, report, why):
    pause = min(float(max(0, args.time)), settings.simulate_seconds)
    say(f"simulated run ({why}): sleeping {pause:g}s instead of driving devices")
    report["mode"] = "simulated"
    STOP.wait(pause)


def run_task(args, settings, report, progress):
    """The run proper; raises RunnerError or Stopped for an ERROR ending."""
    if args.problems:
        raise RunnerError("; ".join(args.problems) + f" ({USAGE})")
    problem = package_problem(args.package)
    if problem:
        raise RunnerError(problem)
    check_package(args.pkg_path)
    if args.simulate or settings.simulate:
        simulate(args, settings, report,
                 "--simulate given" if args.simulate else "MONKEY_RUNNER_SIMULATE=1")
        return
    adb = shutil.which(settings.adb)
    if adb is None:
        raise RunnerError(f"adb not found: no program {settings.adb!r} in PATH "
                          "(MONKEY_RUNNER_SIMULATE=1 simulates a run)")
    leases = Leases(settings.lock_dir, args.task_id)
    try:
        leases.open()
        serials = lease_devices(adb, args, leases, settings.device_wait_seconds)
        say(f"running on {', '.join(serials)} for {args.time}s")
        report["mode"] = "adb"
        report["devices"] = [new_entry(s) for s in serials]
        run_devices(adb, report["devices"], args, settings.events, progress,
                    settings.device_grace_seconds)
    finally:
        leases.close()
    if not any(d["installed"] and d["runs"] > 0 and not d["error"] for d in report["devices"]):
        reasons = "; ".join(f"{d['serial']}: {d['error'] or 'no run'}" for d in report["devices"])
        raise RunnerError(f"no device could be used ({reasons})")


def main(argv=None, env=None):
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, on_stop_signal)
    argv = sys.argv[1:] if argv is None else argv
    if argv in (["-h"], ["--help"]):
        print(USAGE)
        return 0
    args = parse_args(argv)
    if args.task_id_unreadable:
        # Nobody can be told: the task keeps its status, so say why as plainly as possible.
        warn("; ".join(args.problems) + " (the task id cannot be read; nothing reported)")
        warn(USAGE)
        return 2
    settings = Settings.from_env(os.environ if env is None else env)
    reporter = Reporter(args.task_id, settings)
    report = {"task_id": args.task_id, "package": args.package, "activity": args.activity,
              "pkg_path": args.pkg_path, "count": args.count, "time": args.time,
              "started": now_text(), "mode": None, "devices": []}

    error = None
    cancelled = False
    exit_status = 1
    progress = None
    crash_reports = None
    watch = None
    try:
        reporter.post(STATUS_RUNNING, give_up=lambda: STOP.is_set())
        progress = Progress(reporter)
        crash_reports = progress.crashes = CrashReports(args.task_id, settings)
        watch = CancelWatch(args.task_id, settings)
        run_task(args, settings, report, progress)
        STOP.check()
    except RunnerError as e:
        error = str(e)
    except Cancelled:
        cancelled = True
        exit_status = 0
    except Stopped as e:
        error = str(e)
        exit_status = 128 + STOP.signum
    except Exception as e:  # noqa: BLE001 - the task must still get its terminal status
        error = f"unexpected failure: {type(e).__name__}: {e}"
        traceback.print_exc()
    # The devices have stopped and their leases are free by now (run_task's own ending).
    stopped_ms = int(time.time() * 1000) if cancelled else 0
    if watch is not None:
        watch.close()
    if progress is not None:
        progress.close()
    if crash_reports is not None:
        # Before the final status, so that a client that acts on it sees every problem.
        crash_reports.close(5.0 if STOP.is_set() else CRASH_DRAIN_SECONDS)

    crashes = sum(d["crashes"] for d in report["devices"])
    anrs = sum(d["anrs"] for d in report["devices"])
    report["ended"] = now_text()
    report["crash_count"] = crashes
    outcome = task_outcome(report, args.count, error=error, cancelled=cancelled,
                           simulated=report["mode"] == "simulated")
    outcome["stopped_ms"] = stopped_ms
    report["outcome"] = {k: v for k, v in outcome.items() if k != "devices"}
    # After a stop the service gets a few seconds, not the full retry time: whoever stops the
    # runner is waiting for it.
    retry = min(reporter.retry_seconds, 5.0) if STOP.is_set() else None
    if error is not None:
        report["error"] = error
        write_report(settings.report_dir, report)
        warn(error)
        reporter.post_outcome(outcome, retry)
        reporter.post(STATUS_ERROR, crashes, retry_seconds=retry)
        return exit_status

    path = write_report(settings.report_dir, report)
    if cancelled:
        say(f"cancelled: {crashes} crashes, {anrs} ANRs" + (f"; report {path}" if path else ""))
        reporter.post_outcome(outcome, retry)
        reporter.post(STATUS_CANCELLED, crashes, retry_seconds=retry)
        return 0
    say(f"done: {crashes} crashes, {anrs} ANRs; outcome {outcome['result']}: "
        f"{outcome['reason']}" + (f"; report {path}" if path else ""))
    # The outcome first: whoever acts on the final status finds it beside.
    reporter.post_outcome(outcome)
    reporter.post(STATUS_FINISHED, crashes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
