#!/usr/bin/env python3
"""Reference runner: drives monkey runs on Android devices for one task.

The service starts it in its runner directory as

    python3 main_run.py -task_id ID -pkg_path FILE -package NAME -activity ACT -count N -time SECS

and this script reports the task's progress to the service's status endpoint: RUNNING at the
start, then FINIASHED, or ERROR when the package file is missing or empty or no device could be
used (the reason goes to standard error and the exit status is 1).

With devices (`adb devices` lists some in the "device" state) it takes up to -count of them,
installs the package on each, runs `monkey` repeatedly until -time seconds have passed, counts
crashes and ANRs and writes a JSON report, one entry per device. With no device, or with
--simulate, it says so in one line and sleeps a bounded time instead.

Environment:
  MONKEY_RUNNER_STATUS_URL      status endpoint (default http://127.0.0.1:6364/api/monkey/v1/task/status)
  MONKEY_RUNNER_REPORT_DIR      where reports go (default: "reports" beside this script)
  MONKEY_RUNNER_SIMULATE_SECONDS  upper bound of a simulated run's sleep (default 5)
  MONKEY_RUNNER_EVENTS          events per monkey run (default 500)
  MONKEY_RUNNER_REPORT_RETRY_SECONDS  how long a failed status post is retried (default 30)
  MONKEY_RUNNER_ADB             the adb program (default adb, looked up in PATH)

Python 3 standard library only.
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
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


class RunnerError(Exception):
    """A failure that ends the task with ERROR."""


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

    def post(self, status):
        if self.task_id <= 0:
            return True
        body = urllib.parse.urlencode({"task_id": str(self.task_id), "status": status}).encode()
        deadline = time.monotonic() + self.retry_seconds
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
                if time.monotonic() + delay > deadline:
                    warn(f"status {status} for task {self.task_id} not delivered to {self.url}: {e}")
                    return False
                time.sleep(delay)
                delay = min(delay * 2, 5.0)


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


def list_devices(adb):
    """Serials of the devices that adb sees in the "device" state, in adb's order."""
    try:
        out = subprocess.run([adb, "devices"], capture_output=True, text=True, timeout=30,
                             stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as e:
        warn(f"adb devices failed: {e}")
        return []
    if out.returncode != 0:
        warn(f"adb devices failed with exit status {out.returncode}: {out.stderr.strip()}")
        return []
    serials = []
    for line in out.stdout.splitlines():
        fields = line.split()
        # "SERIAL\tdevice"; offline and unauthorized devices cannot be driven.
        if len(fields) >= 2 and fields[1] == "device" and not line.startswith("List of"):
            serials.append(fields[0])
    return serials


def count_marks(text):
    crashes = anrs = 0
    for line in text.splitlines():
        line = line.strip()
        if line.startswith(CRASH_MARK):
            crashes += 1
        elif line.startswith(ANR_MARK):
            anrs += 1
    return crashes, anrs


def run_until(cmd, deadline):
    """Runs cmd, stopping it at the deadline; returns (output, exit status or None if stopped)."""
    # A session of its own, so that stopping it also stops what it started and nothing keeps
    # the output pipe open.
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace",
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=max(0.0, deadline - time.monotonic()))
        return out, proc.returncode
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        out, _ = proc.communicate()
        return out, None


def drive_device(adb, serial, args, deadline, events):
    entry = {"serial": serial, "installed": False, "runs": 0, "crashes": 0, "anrs": 0,
             "error": None}
    if args.pkg_path:
        install = subprocess.run([adb, "-s", serial, "install", "-r", args.pkg_path],
                                 capture_output=True, text=True, errors="replace",
                                 stdin=subprocess.DEVNULL)
        # Old adb versions print Failure and still exit 0.
        if install.returncode != 0 or "Failure" in install.stdout:
            text = (install.stdout + install.stderr).strip().splitlines()
            entry["error"] = "install failed: " + (text[-1] if text else
                                                   f"exit status {install.returncode}")
            return entry
    entry["installed"] = True
    cmd = [adb, "-s", serial, "shell", "monkey", "-p", args.package, "--throttle", THROTTLE_MS,
           "-v", str(events)]
    while time.monotonic() < deadline:
        out, status = run_until(cmd, deadline)
        crashes, anrs = count_marks(out)
        entry["runs"] += 1
        entry["crashes"] += crashes
        entry["anrs"] += anrs
        if status not in (0, None) and entry["runs"] == 1 and crashes == 0 and anrs == 0:
            # A monkey that cannot start at all would otherwise spin until the deadline.
            entry["error"] = f"monkey failed with exit status {status}: {out.strip()[-200:]}"
            break
    return entry


def run_devices(adb, serials, args, events):
    deadline = time.monotonic() + max(0, args.time)
    entries = [None] * len(serials)

    def work(i, serial):
        try:
            entries[i] = drive_device(adb, serial, args, deadline, events)
        except OSError as e:
            entries[i] = {"serial": serial, "installed": False, "runs": 0, "crashes": 0,
                          "anrs": 0, "error": str(e)}

    threads = [threading.Thread(target=work, args=(i, s)) for i, s in enumerate(serials)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return entries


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


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    reporter = Reporter(args.task_id, os.environ.get("MONKEY_RUNNER_STATUS_URL") or
                        DEFAULT_STATUS_URL,
                        env_number("MONKEY_RUNNER_REPORT_RETRY_SECONDS", 30.0))
    report_dir = os.environ.get("MONKEY_RUNNER_REPORT_DIR") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "reports")
    report = {"task_id": args.task_id, "package": args.package, "activity": args.activity,
              "pkg_path": args.pkg_path, "count": args.count, "time": args.time,
              "started": now_text(), "mode": None, "devices": []}

    reporter.post(STATUS_RUNNING)
    try:
        check_package(args.pkg_path)
        adb = None if args.simulate else adb_program()
        serials = list_devices(adb) if adb else []
        if not serials:
            bound = env_number("MONKEY_RUNNER_SIMULATE_SECONDS", 5.0)
            pause = min(float(max(0, args.time)), bound)
            why = "--simulate given" if args.simulate else (
                "no device attached" if adb else "adb not found")
            say(f"simulated run ({why}): sleeping {pause:g}s instead of driving devices")
            report["mode"] = "simulated"
            time.sleep(pause)
        else:
            if args.count <= 0:
                raise RunnerError(f"device count {args.count} is not positive")
            chosen = serials[:args.count]
            if len(chosen) < args.count:
                warn(f"{args.count} devices asked for, {len(chosen)} attached; using those")
            say(f"running on {', '.join(chosen)} for {args.time}s")
            report["mode"] = "adb"
            report["devices"] = run_devices(
                adb, chosen, args, env_number("MONKEY_RUNNER_EVENTS", 500, int))
            if not any(d["installed"] and d["runs"] > 0 and not d["error"]
                       for d in report["devices"]):
                reasons = "; ".join(f"{d['serial']}: {d['error'] or 'no run'}"
                                    for d in report["devices"])
                raise RunnerError(f"no device could be used ({reasons})")
    except RunnerError as e:
        report["ended"] = now_text()
        report["error"] = str(e)
        write_report(report_dir, report)
        warn(str(e))
        reporter.post(STATUS_ERROR)
        return 1

    report["ended"] = now_text()
    path = write_report(report_dir, report)
    crashes = sum(d["crashes"] for d in report["devices"])
    anrs = sum(d["anrs"] for d in report["devices"])
    say(f"done: {crashes} crashes, {anrs} ANRs" + (f"; report {path}" if path else ""))
    reporter.post(STATUS_FINISHED)
    return 0


if __name__ == "__main__":
    sys.exit(main())
