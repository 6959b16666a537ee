"""Evidence: what the device logged around a crash or ANR, and the report fields that place it
in its monkey run."""

import re

from .device import device_text
from .monkey_output import anr_traces, count_events

BLOCK_PID = re.compile(r"// (?:CRASH|NOT RESPONDING): .*\(pid ([0-9]+)\)")
EVIDENCE_MAX = 256 * 1024


def clear_log(adb, serial, cancel):
    """Clears the device's log, so that a round's evidence starts at the round."""
    device_text(adb, serial, ["logcat", "-c"], cancel)


def pid_lines(log, pid):
    """The threadtime lines of one process ("DATE TIME PID TID LEVEL TAG: ...")."""
    out = []
    for line in log.splitlines():
        fields = line.split(None, 4)
        if len(fields) >= 4 and fields[2] == pid:
            out.append(line)
    return out


def cap_evidence(text, limit=EVIDENCE_MAX):
    """text when it fits in limit bytes; else its head and a line that marks the cut."""
    data = text.encode("utf-8", "replace")
    if len(data) <= limit:
        return text
    mark = f"\n[cut here: the evidence had {len(data)} bytes]\n"
    return data[:limit - len(mark)].decode("utf-8", "ignore") + mark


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


def round_occurrences(adb, serial, entry, problems, out, seed, round_no, throttle, events,
                      cancel):
    """The round's problems with their place in the run and the device's log for each."""
    base = {"seed": str(seed), "round": str(round_no), "event_index": str(count_events(out)),
            "throttle": str(throttle), "events": str(events), "model": entry["model"],
            "sdk": entry["sdk"]}
    return [(kind, text, count,
             dict(base, evidence=block_evidence(adb, serial, kind, text, cancel)))
            for kind, text, count in problems]
