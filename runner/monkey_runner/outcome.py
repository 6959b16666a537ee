"""What each device ran, round by round, and the task's outcome from it: the figures and the
verdict posted beside the final status."""

import re

from .monkey_output import count_marks

EVENTS_INJECTED = re.compile(r"^Events injected: *([0-9]+)", re.M)
MONKEY_FINISHED = "// Monkey finished"
MONKEY_ABORTED = "** Monkey aborted due to error"
# What adb says when the device went away under it.
ADB_LOST = ("error: device ", "error: no devices/emulators found", "error: closed",
            "adb: device offline", "error: protocol fault")
MONKEY_MISSING = ("monkey: not found", "monkey: inaccessible or not found")
# Share of a device's rounds that must be complete for its run to count.
COMPLETE_SHARE = 0.9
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


def account_round(entry, how, injected, requested, seconds, heard=True):
    """Adds one round to the device's figures; heard: monkey printed anything in it."""
    entry["runs"] += 1
    if heard:
        entry["rounds_heard"] = entry.get("rounds_heard", 0) + 1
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
    if runs and not entry.get("rounds_heard"):
        # Rounds cut by the deadline count as complete, but not when monkey never said a word:
        # nothing was tested on the device.
        return "incomplete", f"{serial}: monkey printed nothing in {runs} round(s)"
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
