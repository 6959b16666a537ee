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


class StopFlag:
    """Set by the signal handler (a plain assignment, safe at any point of the main thread);
    read by every loop that may wait."""

    def __init__(self):
        self.signum = None

    def is_set(self):
        return self.signum is not None

    def check(self):
        if self.signum is not None:
            raise Stopped(f"stopped by {signal.Signals(self.signum).name}")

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
        if self.task_id <= 0:
            return True
        form = {"task_id": str(self.task_id), "status": status}
        if crash_count is not None:
            form["crash_count"] = str(crash_count)
        body = urllib.parse.urlencode(form).encode()
        retry = self.retry_seconds if retry_seconds is None else retry_seconds
        deadline = time.monotonic() + retry
        delay = 0.5
        while True:
            try:
                req = service_request(self.settings, self.url, body,
                                      "application/x-www-form-urlencoded")
                with urllib.request.urlopen(req, timeout=10) as resp:
                    code, msg = envelope_msg(resp.read())
                # Every answer is HTTP 200; the envelope's code tells the outcome.
                if code == 200:
                    return True
                warn(f"status {status} for task {self.task_id} refused: {msg}")
                return False
            except urllib.error.HTTPError as e:
                # An answer all the same (a refused token, say): trying again will not help.
                try:
                    raw = e.read() or b""
                except (OSError, http.client.HTTPException):
                    raw = b""
                _, msg = envelope_msg(raw)
                warn(f"status {status} for task {self.task_id} refused: HTTP {e.code} {msg}")
                return False
            except (urllib.error.URLError, OSError, ValueError, http.client.HTTPException) as e:
                # The service may be restarting; it answers again afterwards.
                if time.monotonic() + delay > deadline or give_up():
                    warn(f"status {status} for task {self.task_id} not delivered to {self.url}: {e}")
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


def crash_url(status_url):
    """The crash route beside the status endpoint: same scheme, host and prefix."""
    parts = urllib.parse.urlsplit(status_url)
    path = parts.path
    if path.endswith("/task/status"):
        path = path[:-len("status")] + "crash"
    else:
        path = "/api/monkey/v1/task/crash"
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, path, "", ""))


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
            self.pending.extend((serial, *p) for p in problems)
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

    def _post(self, serial, kind, text, count, occurrence=None):
        form = {"task_id": str(self.task_id), "kind": kind, "device": serial,
                "text": cut_text(text), "count": str(count)}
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


# ---- seeds, evidence, activities and replays: where a crash happened in its run, what the
# device logged around it, what the run reached, and how a replay task replays a crash

# monkey -s takes a long; a 31-bit seed reads the same in every tool.
SEED_LIMIT = 2 ** 31
# With -v monkey prints one of these lines per event it injects.
EVENT_PREFIXES = (":Sending ", ":Switch: ")
ALLOWING = re.compile(r"// Allowing start of Intent \{(.*)\} in package (\S+)")
COMPONENT = re.compile(r"\bcmp=([A-Za-z0-9_.]+)/([A-Za-z0-9_.$]+)")
BLOCK_PID = re.compile(r"// (?:CRASH|NOT RESPONDING): .*\(pid ([0-9]+)\)")
EVIDENCE_MAX = 256 * 1024
DEVICE_STEP_TIMEOUT = 30.0
REPLAY_NOTE_MAX = 1024


def new_seed():
    return secrets.randbelow(SEED_LIMIT)


def count_events(out):
    """The events monkey said it injected (-v prints a line for each)."""
    return sum(1 for line in out.splitlines() if line.startswith(EVENT_PREFIXES))


def full_activity_name(package, name):
    """An activity's class name as the manifest means it: ".Main" and "Main" are in the
    package."""
    if name.startswith("."):
        return package + name
    if "." not in name:
        return f"{package}.{name}"
    return name


def reached_activities(out, package):
    """The package's activities that monkey started or was allowed to start."""
    found = set()
    for line in out.splitlines():
        m = ALLOWING.search(line)
        if not m or m.group(2) != package:
            continue
        cmp = COMPONENT.search(m.group(1))
        if cmp and cmp.group(1) == package:
            found.add(full_activity_name(package, cmp.group(2)))
    return found


def manifest_activities(tree, package):
    """The activities declared in `aapt dump xmltree APK AndroidManifest.xml` output."""
    names, element, depth = [], None, -1
    for line in tree.splitlines():
        stripped = line.lstrip()
        indent = len(line) - len(stripped)
        if stripped.startswith("E: "):
            element, depth = stripped[3:].split(" ", 1)[0], indent
        elif element == "activity" and indent > depth and stripped.startswith("A: android:name"):
            m = re.search(r'="([^"]*)"', stripped)
            if m:
                names.append(full_activity_name(package, m.group(1)))
    return sorted(set(names))


def declared_activities(pkg_path, package):
    """The package file's declared activities read with Debian's aapt, or None when aapt is
    missing or cannot read the file (the denominator is then unknown)."""
    aapt = shutil.which("aapt")
    if not pkg_path or aapt is None:
        return None
    try:
        out, status = run_until([aapt, "dump", "xmltree", pkg_path, "AndroidManifest.xml"],
                                time.monotonic() + DEVICE_STEP_TIMEOUT, STOP, merge=False)
    except OSError:
        return None
    if status != 0:
        return None
    return manifest_activities(out, package)


def device_text(adb, serial, words, cancel):
    """What a short command on the device printed; "" when it failed or hung."""
    try:
        out, status = run_until(device_shell(adb, serial, words),
                                time.monotonic() + DEVICE_STEP_TIMEOUT, cancel, merge=False)
    except OSError:
        return ""
    return out if status == 0 else ""


def device_props(adb, serial, cancel):
    """The device's model and Android SDK level, read once per device."""
    model = device_text(adb, serial, ["getprop", "ro.product.model"], cancel).strip()
    sdk = device_text(adb, serial, ["getprop", "ro.build.version.sdk"], cancel).strip()
    return model, sdk


def clear_log(adb, serial, cancel):
    device_text(adb, serial, ["logcat", "-c"], cancel)


def anr_traces(text):
    """The "anr traces:" section that monkey prints after an ANR, or ""."""
    lines, inside = [], False
    for line in text.splitlines():
        if not inside and line.strip().startswith("anr traces:"):
            inside = True
        if inside:
            lines.append(line)
            if is_section_status(line):
                break
    return "\n".join(lines) + "\n" if lines else ""


def pid_lines(log, pid):
    """The threadtime lines of one process ("DATE TIME PID TID LEVEL TAG: ...")."""
    out = []
    for line in log.splitlines():
        fields = line.split(None, 4)
        if len(fields) >= 4 and fields[2] == pid:
            out.append(line)
    return out


def block_evidence(adb, serial, kind, text, cancel):
    """The device's log for one block: the process's lines since the round's start, the crash
    buffer, and for an ANR monkey's traces; capped, the cut marked."""
    m = BLOCK_PID.match(text)
    pid = m.group(1) if m else None
    parts = []
    if pid:
        log = device_text(adb, serial, ["logcat", "-d", "-v", "threadtime"], cancel)
        lines = pid_lines(log, pid)
        parts.append(f"--- logcat of pid {pid} since the round's start ---\n" +
                     "".join(line + "\n" for line in lines))
    crash = device_text(adb, serial, ["logcat", "-d", "-v", "threadtime", "-b", "crash"], cancel)
    if crash:
        parts.append("--- crash buffer ---\n" + crash)
    if kind == "anr":
        traces = anr_traces(text)
        if traces:
            parts.append("--- anr traces ---\n" + traces)
    return cap_evidence("".join(parts))


def cap_evidence(text, limit=EVIDENCE_MAX):
    data = text.encode("utf-8", "replace")
    if len(data) <= limit:
        return text
    mark = f"\n[cut here: the evidence had {len(data)} bytes]\n"
    return data[:limit - len(mark)].decode("utf-8", "ignore") + mark


def service_url(status_url, name):
    """A route beside the status endpoint: same scheme, host and prefix."""
    parts = urllib.parse.urlsplit(status_url)
    path = parts.path
    if path.endswith("/task/status"):
        path = path[:-len("status")] + name
    else:
        path = "/api/monkey/v1/task/" + name
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, path, "", ""))


def post_form(settings, name, form):
    """Posts a form to a route beside the status endpoint; the envelope's data, or raises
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


@dataclasses.dataclass
class ReplayPlan:
    """What a replay task replays: one seed's event sequence, `runs` times."""

    seed: int
    throttle: int
    events: int
    model: str
    sdk: str
    runs: int
    signature: str

    def wants(self, model, sdk):
        return (not self.model or model == self.model) and (not self.sdk or sdk == self.sdk)

    def describe(self):
        return f"model {self.model or '?'}, SDK {self.sdk or '?'}"


def fetch_replay_plan(settings, task_id):
    """The task's replay plan from the service; None for a task that replays nothing, or when
    the service has no such route."""
    if task_id <= 0:
        return None
    try:
        data = post_form(settings, "replay/plan", {"task_id": str(task_id)})
    except (ValueError, OSError, urllib.error.URLError):
        return None
    if not isinstance(data, dict):
        return None
    try:
        return ReplayPlan(int(data["seed"]), int(data["throttle"]), int(data["events"]),
                          str(data["model"]), str(data["sdk"]), int(data["runs"]),
                          str(data["signature"]))
    except (KeyError, TypeError, ValueError):
        raise RunnerError(f"unreadable replay plan: {data!r}") from None


def post_replay_outcome(settings, task_id, state, runs=None, note=""):
    form = {"task_id": str(task_id), "state": state,
            "note": cap_evidence(note, REPLAY_NOTE_MAX - 64)}
    if runs is not None:
        form["runs"] = str(runs)
    try:
        post_form(settings, "replay/outcome", form)
    except (ValueError, OSError, urllib.error.URLError) as e:
        warn(f"replay outcome {state} for task {task_id} not recorded: {e}")


def post_activities(settings, task_id, entries, declared):
    """One post per device: the distinct activities of the package it reached."""
    if task_id <= 0:
        return
    for d in entries:
        if not d.get("installed"):
            continue
        form = {"task_id": str(task_id), "device": d["serial"],
                "activities": "".join(a + "\n" for a in d.get("activities", []))}
        if declared is not None:
            form["declared"] = "".join(a + "\n" for a in declared)
        try:
            post_form(settings, "activities", form)
        except (ValueError, OSError, urllib.error.URLError) as e:
            warn(f"activities of task {task_id} from {d['serial']} not recorded: {e}")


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

    def release(self, serial):
        fd = self.held.pop(serial, None)
        if fd is not None:
            os.close(fd)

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


def lease_devices(adb, args, leases, wait_seconds, accept=None, wanted=""):
    """Leases up to -count free devices, waiting while none is attached or every attached one
    is leased (or, with accept, none of the free ones is accepted: wanted says which are);
    fails after wait_seconds."""
    if args.count <= 0:
        raise RunnerError(f"device count {args.count} is not positive")
    deadline = time.monotonic() + wait_seconds
    waiting = None
    while True:
        serials = list_devices(adb)
        taken = []
        refused = []
        for serial in serials:
            if len(taken) == args.count:
                break
            if leases.try_take(serial):
                if accept is not None and not accept(serial):
                    leases.release(serial)
                    refused.append(serial)
                    continue
                taken.append(serial)
        if taken:
            if len(serials) < args.count:
                warn(f"{args.count} devices asked for, {len(serials)} attached; using those")
            elif len(taken) < args.count and accept is None:
                warn(f"{args.count} devices asked for, {len(taken)} free; using those")
            return taken
        busy = ", ".join(f"{s} ({leases.holder(s)})" for s in serials if s not in refused)
        if refused:
            why = f"no free device of {wanted} (free: {', '.join(refused)})"
        elif serials:
            why = f"every device is leased: {busy}"
        else:
            why = "no device attached"
        if time.monotonic() >= deadline:
            if refused:
                raise RunnerError(f"{why} within {wait_seconds:g}s")
            if serials:
                raise RunnerError(f"no free device within {wait_seconds:g}s: {busy}")
            raise RunnerError(f"no device attached within {wait_seconds:g}s "
                              "(MONKEY_RUNNER_SIMULATE=1 simulates a run)")
        # Said once, and again when the reason to wait changes.
        reason = "refused" if refused else bool(serials)
        if waiting != reason:
            say(f"{why}; waiting up to {wait_seconds:g}s")
            if accept is not None and hasattr(accept, "waiting"):
                accept.waiting(f"{why}; waiting up to {wait_seconds:g}s")
            waiting = reason
        STOP.wait(min(1.0, max(0.0, deadline - time.monotonic())))


class ReplayDevices:
    """Accepts the devices a replay may run on (the original's model and SDK), and tells the
    service once per reason while it waits for one."""

    def __init__(self, adb, plan, settings, task_id):
        self.adb, self.plan, self.settings, self.task_id = adb, plan, settings, task_id
        self.props = {}

    def __call__(self, serial):
        if serial not in self.props:
            self.props[serial] = device_props(self.adb, serial, STOP)
        return self.plan.wants(*self.props[serial])

    def waiting(self, note):
        post_replay_outcome(self.settings, self.task_id, "waiting", note=note)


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
            "error": None}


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


def monkey_round(adb, serial, package, events, deadline, cancel, seed, throttle=THROTTLE_MS):
    """One monkey run on the device with the round's seed, stopped at the deadline; returns
    ((standard output, standard error), exit status or None when it was stopped)."""
    words = ["monkey", "-p", package, "-s", str(seed), "--throttle", str(throttle), "-v",
             str(events)]
    return run_until(device_shell(adb, serial, words), deadline, cancel, split=True)


def round_occurrences(adb, serial, entry, problems, out, seed, round_no, throttle, events,
                      cancel):
    """The round's problems with their place in the run and the device's log for each."""
    base = {"seed": str(seed), "round": str(round_no), "event_index": str(count_events(out)),
            "throttle": str(throttle), "events": str(events), "model": entry["model"],
            "sdk": entry["sdk"]}
    return [(kind, text, count,
             dict(base, evidence=block_evidence(adb, serial, kind, text, cancel)))
            for kind, text, count in problems]


def drive_device(adb, serial, args, deadline, events, cancel, progress, plan=None):
    entry = new_entry(serial)
    entry["seeds"] = []
    entry["activities"] = []
    if args.pkg_path:
        entry["error"] = install(adb, serial, args.pkg_path, cancel)
        if entry["error"]:
            return entry
    entry["installed"] = True
    entry["model"], entry["sdk"] = device_props(adb, serial, cancel)
    reached = set()
    throttle = plan.throttle if plan else int(THROTTLE_MS)
    events = plan.events if plan else events
    while time.monotonic() < deadline and not cancel.is_set():
        if plan is not None:
            if entry["runs"] >= plan.runs:
                break
            # Each run of a replay starts from a stopped app, as the original round did.
            device_text(adb, serial, ["am", "force-stop", args.package], cancel)
        seed = plan.seed if plan else new_seed()
        entry["seeds"].append(seed)
        clear_log(adb, serial, cancel)
        (out, err), status = monkey_round(adb, serial, args.package, events, deadline, cancel,
                                          seed, throttle)
        round_no = entry["runs"] + 1
        reached |= reached_activities(out, args.package)
        problems = round_problems(out, err)
        # What a round's output tells is taken in here, for the device's entry and the
        # service.
        progress.problems_seen(serial, round_occurrences(adb, serial, entry, problems, out, seed,
                                                         round_no, throttle, events, cancel))
        out = out + "\n" + err if err else out
        crashes, anrs = count_marks(out)
        entry["runs"] += 1
        entry["crashes"] += crashes
        entry["anrs"] += anrs
        entry["activities"] = sorted(reached)
        progress.round_done(crashes)
        if status not in (0, None) and entry["runs"] == 1 and crashes == 0 and anrs == 0:
            # A monkey that cannot start at all would otherwise spin until the deadline.
            entry["error"] = f"monkey failed with exit status {status}: {out.strip()[-200:]}"
            break
    return entry


def run_devices(adb, entries, args, events, progress, plan=None):
    """Drives the devices of entries (filled in place, so that a stop keeps what was seen)."""
    deadline = time.monotonic() + max(0, args.time)
    devices_done = threading.Event()

    def work(i, serial):
        try:
            entries[i] = drive_device(adb, serial, args, deadline, events, devices_done,
                                      progress, plan)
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
    plan = fetch_replay_plan(settings, args.task_id)
    accept = None
    if plan is not None:
        report["replay"] = dataclasses.asdict(plan)
        say(f"replaying seed {plan.seed} ({plan.events} events) {plan.runs} times on a device "
            f"of {plan.describe()}")
        accept = ReplayDevices(adb, plan, settings, args.task_id)
    leases = Leases(settings.lock_dir, args.task_id)
    try:
        leases.open()
        serials = lease_devices(adb, args, leases, settings.device_wait_seconds, accept,
                                plan.describe() if plan else "")
        say(f"running on {', '.join(serials)} for {args.time}s")
        report["mode"] = "adb"
        report["devices"] = [new_entry(s) for s in serials]
        run_devices(adb, report["devices"], args, settings.events, progress, plan)
    finally:
        leases.close()
    post_activities(settings, args.task_id, report["devices"],
                    declared_activities(args.pkg_path, args.package))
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
    exit_status = 1
    progress = None
    crash_reports = None
    try:
        reporter.post(STATUS_RUNNING, give_up=lambda: STOP.signum is not None)
        progress = Progress(reporter)
        crash_reports = progress.crashes = CrashReports(args.task_id, settings)
        run_task(args, settings, report, progress)
        STOP.check()
    except RunnerError as e:
        error = str(e)
    except Stopped as e:
        error = str(e)
        exit_status = 128 + STOP.signum
    except Exception as e:  # noqa: BLE001 - the task must still get its terminal status
        error = f"unexpected failure: {type(e).__name__}: {e}"
        traceback.print_exc()
    if progress is not None:
        progress.close()
    if crash_reports is not None:
        # Before the final status, so that a client that acts on it sees every problem.
        crash_reports.close(5.0 if STOP.signum is not None else CRASH_DRAIN_SECONDS)
    if report.get("replay"):
        # After the crash reports, whose hits make the score, and before the final status.
        if error is None:
            runs = min((d["runs"] for d in report["devices"]), default=0)
            post_replay_outcome(settings, args.task_id, "done", runs=runs)
        else:
            post_replay_outcome(settings, args.task_id, "failed", note=error)

    crashes = sum(d["crashes"] for d in report["devices"])
    anrs = sum(d["anrs"] for d in report["devices"])
    report["ended"] = now_text()
    report["crash_count"] = crashes
    if error is not None:
        report["error"] = error
        write_report(settings.report_dir, report)
        warn(error)
        # After a stop signal the service gets a few seconds, not the full retry time: whoever
        # stops the runner is waiting for it.
        reporter.post(STATUS_ERROR, crashes,
                      retry_seconds=min(reporter.retry_seconds, 5.0)
                      if STOP.signum is not None else None)
        return exit_status

    path = write_report(settings.report_dir, report)
    say(f"done: {crashes} crashes, {anrs} ANRs" + (f"; report {path}" if path else ""))
    reporter.post(STATUS_FINISHED, crashes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
