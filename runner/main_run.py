#!/usr/bin/env python3
"""Reference runner: drives monkey runs on Android devices for one task.

The service starts it in its runner directory as

    python3 main_run.py -task_id ID -pkg_path FILE -package NAME -activity ACT -count N -time SECS

and this script reports the task's progress to the service's status endpoint: RUNNING at the
start, RUNNING with the crash count so far after each monkey round, then FINIASHED with the
final crash count. Every other ending is ERROR (with the crash count so far): a missing or
empty package file, a failing adb, no device that could be used, no device free in time,
SIGTERM or SIGINT, or an unexpected failure. The reason goes to standard error and into the
report; the exit status is 1 (128 + the signal's number after a signal).

With devices (`adb devices` lists some in the "device" state) it leases up to -count of them
that no other runner on this host holds (one flock per serial in the lock directory; a lease
ends with its process), waiting a bounded time while none is free. It installs the package on
each, runs `monkey` repeatedly until -time seconds have passed, counts crashes (posted as
crash_count) and ANRs (kept in the report) and writes a JSON report, one entry per device. With
no device attached, or with --simulate, it says so in one line and sleeps a bounded time
instead.

Environment:
  MONKEY_RUNNER_STATUS_URL      status endpoint (default http://127.0.0.1:6364/api/monkey/v1/task/status)
  MONKEY_RUNNER_REPORT_DIR      where reports go (default: "reports" beside this script)
  MONKEY_RUNNER_SIMULATE_SECONDS  upper bound of a simulated run's sleep (default 5)
  MONKEY_RUNNER_EVENTS          events per monkey run (default 500)
  MONKEY_RUNNER_REPORT_RETRY_SECONDS  how long a failed status post is retried (default 30)
  MONKEY_RUNNER_ADB             the adb program (default adb, looked up in PATH)
  MONKEY_RUNNER_LOCK_DIR        device lease files (default: $RUNTIME_DIRECTORY/device-locks
                                under systemd, else /tmp/monkey-runner-locks-<uid>)
  MONKEY_RUNNER_DEVICE_WAIT_SECONDS  how long to wait for a free device (default 600)

Python 3 standard library only.
"""

import argparse
import datetime
import errno
import fcntl
import json
import os
import shutil
import signal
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


def env_number(name, default, kind=float):
    raw = os.environ.get(name, "")
    if raw == "":
        return default
    try:
        value = kind(raw)
    except ValueError:
        warn(f"ignoring {name}={raw!r}: not a number")
        return default
    return value if value >= 0 else default


def warn(text):
    print(f"main_run: {text}", file=sys.stderr, flush=True)


def say(text):
    print(f"main_run: {text}", flush=True)


def parse_args(argv):
    p = argparse.ArgumentParser(prog="main_run.py", description="Runs monkey for one task.")
    # The service passes single-dash long options, each value as its own argument.
    p.add_argument("-task_id", type=int, default=0, help="task id; 0: do not report")
    p.add_argument("-pkg_path", default="", help="package file to install")
    p.add_argument("-package", default="", help="application package name")
    p.add_argument("-activity", default="", help="launch activity")
    p.add_argument("-count", type=int, default=1, help="devices to use")
    p.add_argument("-time", type=int, default=60, help="run time in seconds")
    p.add_argument("--simulate", action="store_true", help="do not drive devices")
    return p.parse_args(argv)


class Reporter:
    """Posts status words for one task; a task id of 0 or less means nobody is told."""

    def __init__(self, task_id, url, retry_seconds):
        self.task_id = task_id
        self.url = url
        self.retry_seconds = retry_seconds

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
                req = urllib.request.Request(self.url, data=body, method="POST")
                req.add_header("Content-Type", "application/x-www-form-urlencoded")
                with urllib.request.urlopen(req, timeout=10) as resp:
                    answer = json.loads(resp.read().decode("utf-8") or "null")
                # Every answer is HTTP 200; the envelope's code tells the outcome.
                if isinstance(answer, dict) and answer.get("code") == 200:
                    return True
                msg = answer.get("msg") if isinstance(answer, dict) else answer
                warn(f"status {status} for task {self.task_id} refused: {msg}")
                return False
            except (urllib.error.URLError, OSError, ValueError) as e:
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
        self.thread = threading.Thread(target=self._run, name="progress", daemon=True)
        self.thread.start()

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


def check_package(pkg_path):
    if not pkg_path:
        return  # the diagnostic call names only a package that is already installed
    try:
        size = os.path.getsize(pkg_path)
    except OSError as e:
        raise RunnerError(f"package file {pkg_path} is missing: {e.strerror}") from None
    if size == 0:
        raise RunnerError(f"package file {pkg_path} is empty")


def adb_program():
    name = os.environ.get("MONKEY_RUNNER_ADB", "adb")
    return shutil.which(name)


def run_until(cmd, deadline=None, stop=None, merge=True):
    """Runs cmd, stopping it at the deadline (None: none) or when a stop is pending; returns
    (output, exit status or None if it was stopped). The output is standard output and error
    as they came (merge) or standard output followed by standard error."""
    # A session of its own, so that stopping it also stops what it started and nothing keeps
    # the output pipe open.
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT if merge else subprocess.PIPE, text=True,
                            errors="replace", start_new_session=True)
    try:
        while True:
            slice_end = time.monotonic() + POLL_SECONDS
            if deadline is not None:
                slice_end = min(slice_end, deadline)
            try:
                out, err = proc.communicate(timeout=max(0.0, slice_end - time.monotonic()))
                return out + (err or ""), proc.returncode
            except subprocess.TimeoutExpired:
                pass
            if (deadline is not None and time.monotonic() >= deadline) or \
                    (stop is not None and stop.is_set()):
                break
    finally:
        if proc.returncode is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            # Output read before the kill is kept by communicate and comes back here.
            out, err = proc.communicate()
    return out + (err or ""), None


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


def default_lock_dir():
    # systemd gives the service (and so its runners) a RuntimeDirectory.
    runtime = os.environ.get("RUNTIME_DIRECTORY", "").split(":")[0]
    if runtime:
        return os.path.join(runtime, "device-locks")
    return os.path.join("/tmp", f"monkey-runner-locks-{os.getuid()}")


class Leases:
    """Device leases of this runner: an exclusive flock on <lock dir>/<serial>.lock per device.
    The kernel drops a lock with the last descriptor of it, so a runner that dies frees its
    devices; the descriptors are not inherited by adb or monkey."""

    def __init__(self, lock_dir, task_id):
        self.lock_dir = lock_dir
        self.task_id = task_id
        self.held = {}

    def path(self, serial):
        # Serials such as "192.168.1.5:5555" or "emulator-5554"; anything else is escaped.
        return os.path.join(self.lock_dir, urllib.parse.quote(serial, safe="") + ".lock")

    def try_take(self, serial):
        try:
            os.makedirs(self.lock_dir, mode=0o700, exist_ok=True)
            fd = os.open(self.path(serial), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o600)
        except OSError as e:
            raise RunnerError(f"cannot use the lock directory {self.lock_dir}: {e}") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            os.close(fd)
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                return False
            raise RunnerError(f"cannot lock {self.path(serial)}: {e}") from None
        # Who holds it, for the waiting runners' messages.
        os.ftruncate(fd, 0)
        os.write(fd, f"task {self.task_id} pid {os.getpid()}\n".encode())
        self.held[serial] = fd
        return True

    def holder(self, serial):
        try:
            with open(self.path(serial), encoding="utf-8", errors="replace") as f:
                return f.read().strip() or "?"
        except OSError:
            return "?"

    def release_all(self):
        for fd in self.held.values():
            os.close(fd)
        self.held.clear()


def lease_devices(adb, args, leases, wait_seconds):
    """Leases up to -count free devices. Returns [] when no device is attached at all (the
    run is simulated); waits while every attached device is leased, and fails after
    wait_seconds."""
    deadline = time.monotonic() + wait_seconds
    waiting = False
    while True:
        serials = list_devices(adb)
        if not serials and not waiting:
            return []
        if args.count <= 0:
            raise RunnerError(f"device count {args.count} is not positive")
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
        busy = ", ".join(f"{s} ({leases.holder(s)})" for s in serials) or "none attached"
        if time.monotonic() >= deadline:
            raise RunnerError(f"no free device within {wait_seconds:g}s: {busy}")
        if not waiting:
            say(f"every device is leased: {busy}; waiting up to {wait_seconds:g}s")
            waiting = True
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
            "error": None}


def drive_device(adb, serial, args, deadline, events, stop, progress):
    entry = new_entry(serial)
    if args.pkg_path:
        out, status = run_until([adb, "-s", serial, "install", "-r", args.pkg_path], stop=stop,
                                merge=False)
        if status is None:
            entry["error"] = "stopped during the install"
            return entry
        # Old adb versions print Failure and still exit 0.
        if status != 0 or "Failure" in out:
            text = out.strip().splitlines()
            entry["error"] = "install failed: " + (text[-1] if text else f"exit status {status}")
            return entry
    entry["installed"] = True
    cmd = [adb, "-s", serial, "shell", "monkey", "-p", args.package, "--throttle", THROTTLE_MS,
           "-v", str(events)]
    while time.monotonic() < deadline and not stop.is_set():
        out, status = run_until(cmd, deadline, stop)
        crashes, anrs = count_marks(out)
        entry["runs"] += 1
        entry["crashes"] += crashes
        entry["anrs"] += anrs
        progress.round_done(crashes)
        if status not in (0, None) and entry["runs"] == 1 and crashes == 0 and anrs == 0:
            # A monkey that cannot start at all would otherwise spin until the deadline.
            entry["error"] = f"monkey failed with exit status {status}: {out.strip()[-200:]}"
            break
    return entry


def run_devices(adb, entries, args, events, progress):
    """Drives the devices of entries (filled in place, so that a stop keeps what was seen)."""
    deadline = time.monotonic() + max(0, args.time)
    stop = threading.Event()

    def work(i, serial):
        try:
            entries[i] = drive_device(adb, serial, args, deadline, events, stop, progress)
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
        stop.set()
        for t in threads:
            t.join()


def write_report(report_dir, report):
    name = f"task-{report['task_id']}.json" if report["task_id"] > 0 else \
        f"check-{int(time.time())}-{os.getpid()}.json"
    path = os.path.join(report_dir, name)
    try:
        os.makedirs(report_dir, exist_ok=True)
        tmp = f"{path}.{os.getpid()}.tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(report, f, ensure_ascii=False, indent=2)
            f.write("\n")
        os.replace(tmp, path)
    except OSError as e:
        warn(f"report not written to {path}: {e}")
        return None
    return path


def now_text():
    return datetime.datetime.now().astimezone().isoformat(timespec="seconds")


def on_stop_signal(signum, frame):
    # Only recorded: the loops that may wait look at it and end the run with ERROR.
    if STOP.signum is None:
        STOP.signum = signum


def run_task(args, report, progress):
    """The run proper; raises RunnerError or Stopped for an ERROR ending."""
    check_package(args.pkg_path)
    adb = None if args.simulate else adb_program()
    leases = Leases(os.environ.get("MONKEY_RUNNER_LOCK_DIR") or default_lock_dir(), args.task_id)
    try:
        serials = lease_devices(adb, args, leases,
                                env_number("MONKEY_RUNNER_DEVICE_WAIT_SECONDS", 600.0)) \
            if adb else []
        if not serials:
            bound = env_number("MONKEY_RUNNER_SIMULATE_SECONDS", 5.0)
            pause = min(float(max(0, args.time)), bound)
            why = "--simulate given" if args.simulate else (
                "no device attached" if adb else "adb not found")
            say(f"simulated run ({why}): sleeping {pause:g}s instead of driving devices")
            report["mode"] = "simulated"
            STOP.wait(pause)
            return
        say(f"running on {', '.join(serials)} for {args.time}s")
        report["mode"] = "adb"
        report["devices"] = [new_entry(s) for s in serials]
        run_devices(adb, report["devices"], args, env_number("MONKEY_RUNNER_EVENTS", 500, int),
                    progress)
    finally:
        leases.release_all()
    if not any(d["installed"] and d["runs"] > 0 and not d["error"] for d in report["devices"]):
        reasons = "; ".join(f"{d['serial']}: {d['error'] or 'no run'}" for d in report["devices"])
        raise RunnerError(f"no device could be used ({reasons})")


def main(argv=None):
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, on_stop_signal)
    args = parse_args(sys.argv[1:] if argv is None else argv)
    reporter = Reporter(args.task_id, os.environ.get("MONKEY_RUNNER_STATUS_URL") or
                        DEFAULT_STATUS_URL,
                        env_number("MONKEY_RUNNER_REPORT_RETRY_SECONDS", 30.0))
    report_dir = os.environ.get("MONKEY_RUNNER_REPORT_DIR") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "reports")
    report = {"task_id": args.task_id, "package": args.package, "activity": args.activity,
              "pkg_path": args.pkg_path, "count": args.count, "time": args.time,
              "started": now_text(), "mode": None, "devices": []}

    error = None
    exit_status = 1
    progress = None
    try:
        reporter.post(STATUS_RUNNING, give_up=lambda: STOP.signum is not None)
        progress = Progress(reporter)
        run_task(args, report, progress)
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

    crashes = sum(d["crashes"] for d in report["devices"])
    anrs = sum(d["anrs"] for d in report["devices"])
    report["ended"] = now_text()
    report["crash_count"] = crashes
    if error is not None:
        report["error"] = error
        write_report(report_dir, report)
        warn(error)
        # After a stop signal the service gets a few seconds, not the full retry time: whoever
        # stops the runner is waiting for it.
        reporter.post(STATUS_ERROR, crashes,
                      retry_seconds=min(reporter.retry_seconds, 5.0)
                      if STOP.signum is not None else None)
        return exit_status

    path = write_report(report_dir, report)
    say(f"done: {crashes} crashes, {anrs} ANRs" + (f"; report {path}" if path else ""))
    reporter.post(STATUS_FINISHED, crashes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
