"""The run loop: one task from its arguments to its final status."""

import dataclasses
import datetime
import json
import os
import secrets
import shutil
import signal
import sys
import threading
import time
import traceback

from .activities import declared_activities, post_activities, reached_activities
from .cancel import CancelWatch
from .client import CRASH_DRAIN_SECONDS, STATUS_CANCELLED, STATUS_ERROR, STATUS_FINISHED, \
    STATUS_RUNNING, CrashReports, Progress, Reporter
from .device import THROTTLE_MS, device_props, device_text, install, installed_version_code, \
    monkey_round, stop_monkey_on_device, wait_for_device
from .errors import POLL_SECONDS, STOP, Cancelled, RunnerError, Stopped, on_stop_signal, say, \
    warn
from .evidence import clear_log, round_occurrences
from .leases import Leases, lease_devices
from .monkey_output import count_marks, round_problems
from .outcome import account_round, clock, round_end, task_outcome
from .replay import ReplayDevices, fetch_replay_plan, new_seed, post_replay_outcome
from .settings import USAGE, Settings, package_problem, parse_args


def check_package(pkg_path):
    if not pkg_path:
        return  # the diagnostic call names only a package that is already installed
    try:
        size = os.path.getsize(pkg_path)
    except OSError as e:
        raise RunnerError(f"package file {pkg_path} is missing: {e.strerror}") from None
    if size == 0:
        raise RunnerError(f"package file {pkg_path} is empty")


def new_entry(serial):
    return {"serial": serial, "installed": False, "runs": 0, "crashes": 0, "anrs": 0,
            "error": None, "rounds_complete": 0, "events_requested": 0, "events_injected": 0,
            "monkey_seconds": 0.0, "round_ends": {}, "lost_at": None, "returns": 0,
            "rounds_counted": 0, "events_counted": 0, "rounds_heard": 0}


def drive_device(adb, serial, args, deadline, events, cancel, progress, grace=60.0, plan=None):
    entry = new_entry(serial)
    entry["seeds"] = []
    entry["activities"] = []
    started = deadline - max(0, args.time)
    entry["run_seconds"] = max(0, args.time)
    try:
        drive_rounds(adb, serial, args, deadline, events, cancel, progress, grace, entry, started,
                     plan)
    finally:
        entry["ended_at"] = time.monotonic() - started
        entry["reached_deadline"] = time.monotonic() >= deadline
        # A stop ends the local adb; monkey on the device goes on unless ended there.
        if cancel.is_set() and entry["installed"] and entry["lost_at"] is None:
            stop_monkey_on_device(adb, serial)
    return entry


def drive_rounds(adb, serial, args, deadline, events, cancel, progress, grace, entry, started,
                 plan):
    if args.pkg_path:
        entry["error"] = install(adb, serial, args.pkg_path, cancel)
        if entry["error"]:
            return
    entry["installed"] = True
    entry["model"], entry["sdk"] = device_props(adb, serial, cancel)
    reached = set()
    throttle = plan.throttle if plan else int(THROTTLE_MS)
    events = plan.events if plan else events
    # Read once: the build's mapping retraces this device's reports on the service.
    version = installed_version_code(adb, serial, args.package, cancel)
    while time.monotonic() < deadline and not cancel.is_set():
        if plan is not None:
            if entry["runs"] >= plan.runs:
                break
            # Each run of a replay starts from a stopped app, as the original round did.
            device_text(adb, serial, ["am", "force-stop", args.package], cancel)
        seed = plan.seed if plan else new_seed()
        entry["seeds"].append(seed)
        clear_log(adb, serial, cancel)
        round_start = time.monotonic()
        (out, err), status = monkey_round(adb, serial, args.package, events, deadline, cancel,
                                          seed, throttle)
        seconds = time.monotonic() - round_start
        how, injected = round_end(out, err, status, time.monotonic() >= deadline, events)
        round_no = entry["runs"] + 1
        reached |= reached_activities(out, args.package)
        problems = round_problems(out, err)
        # What a round's output tells is taken in here, for the device's entry and the
        # service.
        progress.problems_seen(serial, round_occurrences(adb, serial, entry, problems, out, seed,
                                                         round_no, throttle, events, cancel),
                               version)
        out = out + "\n" + err if err else out
        crashes, anrs = count_marks(out)
        account_round(entry, how, injected, events, seconds, heard=bool(out.strip()))
        entry["crashes"] += crashes
        entry["anrs"] += anrs
        entry["activities"] = sorted(reached)
        progress.round_done(crashes)
        if how == "adb_lost":
            if not wait_back(adb, serial, grace, entry, started):
                return
            continue
        if status not in (0, None) and entry["runs"] == 1 and crashes == 0 and anrs == 0:
            # A monkey that cannot start at all would otherwise spin until the deadline.
            entry["error"] = f"monkey failed with exit status {status}: {out.strip()[-200:]}"
            return


def wait_back(adb, serial, grace, entry, started):
    """Waits for a device that went away within its grace; whether it came back (else it is
    lost, at the time it went)."""
    lost_at = time.monotonic() - started
    say(f"{serial} went away at {clock(lost_at)}; waiting up to {grace:g}s for it")
    if not wait_for_device(adb, serial, grace):
        entry["lost_at"] = lost_at
        return False
    entry["returns"] += 1
    say(f"{serial} is back")
    return True


def run_devices(adb, entries, args, events, progress, grace=60.0, plan=None):
    """Drives the devices of entries (filled in place, so that a stop keeps what was seen)."""
    deadline = time.monotonic() + max(0, args.time)
    devices_done = threading.Event()

    def work(i, serial):
        try:
            entries[i] = drive_device(adb, serial, args, deadline, events, devices_done,
                                      progress, grace, plan)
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
        run_devices(adb, report["devices"], args, settings.events, progress,
                    settings.device_grace_seconds, plan)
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
        # Before the final status, so that a client that acts on it sees every problem (and the
        # service takes none after it).
        crash_reports.close(5.0 if STOP.is_set() else CRASH_DRAIN_SECONDS)
    if report.get("replay"):
        # After the crash reports, whose hits make the score, and before the final status.
        if error is None and not cancelled:
            runs = min((d["runs"] for d in report["devices"]), default=0)
            post_replay_outcome(settings, args.task_id, "done", runs=runs)
        else:
            post_replay_outcome(settings, args.task_id, "failed",
                                note=error or "cancelled through the service")

    crashes = sum(d["crashes"] for d in report["devices"])
    anrs = sum(d["anrs"] for d in report["devices"])
    report["ended"] = now_text()
    report["crash_count"] = crashes
    outcome = task_outcome(report, args.count, error=error, cancelled=cancelled,
                           simulated=report["mode"] == "simulated")
    outcome["stopped_ms"] = stopped_ms
    report["outcome"] = {k: v for k, v in outcome.items() if k != "devices"}
    # After a stop the service gets a few seconds, not the full retry time: whoever stops the
    # runner is waiting for it. The outcome goes first: a runner token counts only while the
    # task runs, and whoever acts on the final status finds the outcome beside it.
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
    reporter.post_outcome(outcome)
    reporter.post(STATUS_FINISHED, crashes)
    return 0
