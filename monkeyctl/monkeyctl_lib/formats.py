"""Output for people and for machines: tables, durations and times, the live watch line,
and JSON; nothing from the service reaches the terminal with its control characters."""

import json
import sys
import time
import unicodedata


# Characters that print nothing of their own: C0 and C1 controls (cursor moves, the terminal's
# title), format characters (bidi overrides and isolates that reorder a line, zero-width ones),
# line and paragraph separators, and lone surrogates.
UNPRINTABLE = frozenset(("Cc", "Cf", "Zl", "Zp", "Cs"))


def unprintable(ch):
    return unicodedata.category(ch) in UNPRINTABLE


def printable(value):
    """value as text without the characters that could move the cursor, rewrite the terminal's
    title or reorder what is shown when printed."""
    return "".join(ch for ch in str(value) if not unprintable(ch))


def duration(seconds):
    seconds = int(seconds)
    if seconds < 60:
        return f"{seconds}s"
    if seconds < 3600:
        return f"{seconds // 60}m{seconds % 60:02d}s"
    return f"{seconds // 3600}h{seconds // 60 % 60:02d}m{seconds % 60:02d}s"


def when(unix):
    if not isinstance(unix, int) or unix <= 0:
        return "-"
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(unix))


def json_text(value):
    """value as JSON with the unprintable characters escaped (JSON escapes only the C0 controls
    itself), so that the text stays whole and prints nothing hidden."""
    text = json.dumps(value, ensure_ascii=False, indent=2)
    return "".join(json_escape(ch) if ch >= " " and unprintable(ch) else ch for ch in text)


def json_escape(ch):
    code = ord(ch)
    if code <= 0xFFFF:
        return f"\\u{code:04x}"
    code -= 0x10000
    return f"\\u{0xD800 + (code >> 10):04x}\\u{0xDC00 + (code & 0x3FF):04x}"


def emit_json(value):
    sys.stdout.write(json_text(value) + "\n")


def print_task(task):
    rows = [
        ("id", task.get("id")), ("status", task.get("status")),
        ("crash count", task.get("crash_count")), ("package", task.get("package_name")),
        ("package url", task.get("package_url")), ("activity", task.get("launch_activity")),
        ("devices", task.get("device_amount")), ("run time", f"{task.get('run_time')}s"),
        ("platform", task.get("platform")), ("project", task.get("project")),
        ("creator", task.get("creator")), ("created", when(task.get("create_time"))),
        ("updated", when(task.get("update_time"))),
    ]
    width = max(len(k) for k, _ in rows)
    for key, value in rows:
        print(f"{key + ':':<{width + 1}} {printable(value)}")


def print_outcome(outcome):
    """The outcome and each device's figures."""
    result = outcome.get("result") or "(none yet)"
    if outcome.get("simulated"):
        result += ", simulated"
    print(printable(f"outcome:     {result}" +
                    (f": {outcome.get('reason')}" if outcome.get("reason") else "")))
    if outcome.get("cancel_requested") and outcome.get("result") is None:
        print("cancel:      requested")
    devices = [d for d in outcome.get("devices") or [] if isinstance(d, dict)]
    if not devices:
        return
    head = ("DEVICE", "OUTCOME", "ROUNDS", "COMPLETE", "EVENTS", "INJECTED", "MONKEY TIME")
    rows = [tuple(printable(v) for v in (
        d.get("serial"), d.get("outcome"), d.get("rounds"), d.get("rounds_complete"),
        d.get("events_requested"), d.get("events_injected"),
        duration(d.get("monkey_seconds") or 0))) for d in devices]
    widths = [max([len(head[i])] + [len(r[i]) for r in rows]) for i in range(len(head))]
    for row in [head] + rows:
        print("  " + "  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())


def print_rows(tasks):
    head = ("ID", "STATUS", "CRASHES", "PACKAGE", "DEVICES", "TIME", "CREATOR", "CREATED")
    rows = [tuple(printable(v) for v in (
        t.get("id"), t.get("status"), t.get("crash_count"), t.get("package_name"),
        t.get("device_amount"), f"{t.get('run_time')}s", t.get("creator"),
        when(t.get("create_time")))) for t in tasks]
    widths = [max([len(head[i])] + [len(r[i]) for r in rows]) for i in range(len(head))]
    for row in [head] + rows:
        print("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())


def counted(number, noun):
    """ "1 task", "2 tasks": the noun in the plural unless the number is one."""
    return f"{number} {noun}" + ("" if number == 1 else "s")


def print_table(page):
    print_rows(page.get("list") or [])
    print(printable(f"page {page.get('page')} of {page.get('max_page')}, "
                    f"{counted(page.get('total'), 'task')} in all"))


def print_recent(page):
    print_rows(page.get("list") or [])
    about = f"about {counted(page.get('estimated_total'), 'task')} in all (an estimate)"
    older = page.get("next_before_id")
    print(printable(f"{about}; older: monkeyctl list --before {older}" if older is not None
                    else f"{about}; no older tasks"))


class Watch:
    """Prints one line per status or crash-count change; on a terminal, also a live line with
    the elapsed time that the next line replaces."""

    def __init__(self, quiet):
        self.quiet = quiet
        self.live = not quiet and sys.stdout.isatty()
        self.last = None

    def update(self, task, elapsed):
        if self.quiet:
            return
        state = (task.get("status"), task.get("crash_count"))
        text = printable(f"task {task.get('id')} {state[0] or '(no status)'}, "
                         f"{state[1]} crashes")
        if state != self.last:
            self.last = state
            self._line(f"[{duration(elapsed)}] {text}")
        if self.live:
            sys.stdout.write(f"\r\033[K{text}, {duration(elapsed)} elapsed")
            sys.stdout.flush()

    def _line(self, text):
        sys.stdout.write(("\r\033[K" if self.live else "") + text + "\n")
        sys.stdout.flush()

    def done(self):
        if self.live:
            sys.stdout.write("\r\033[K")
            sys.stdout.flush()


def availability(device, host):
    """free, busy or unusable, as the service counts a device in its totals."""
    if host.get("silent") or device.get("state") != "device":
        return "unusable"
    return "busy" if device.get("task_id") else "free"


def host_counts(host):
    counts = {"free": 0, "busy": 0, "unusable": 0}
    for d in host.get("devices") or []:
        counts[availability(d, host)] += 1
    return counts


def print_inventory(inv):
    hosts = inv.get("hosts") or []
    head = ("SERIAL", "STATE", "MODEL", "TASK", "LAST SEEN")
    listed = 0
    for host in hosts:
        counts = host_counts(host)
        listed += sum(counts.values())
        mark = "SILENT, devices not counted free" if host.get("silent") else "ok"
        print(printable(f"host {host.get('host')} ({host.get('public_url')}): last scan "
                        f"{when(host.get('last_scan'))}, {mark}; {counts['free']} free, "
                        f"{counts['busy']} busy, {counts['unusable']} unusable"))
        rows = [(printable(d.get("serial")), printable(d.get("state")),
                 printable(d.get("model") or "-"),
                 printable(d.get("task_id")) if d.get("task_id") else "-",
                 when(d.get("last_seen")))
                for d in host.get("devices") or []]
        widths = [max([len(head[i])] + [len(r[i]) for r in rows]) for i in range(len(head))]
        for row in [head] + rows:
            print("  " + "  ".join(c.ljust(widths[i]) for i, c in enumerate(row)).rstrip())
    totals = inv.get("totals") or {}
    print(printable(f"{len(hosts)} hosts, {listed} devices: {totals.get('free', 0)} free, "
                    f"{totals.get('busy', 0)} busy, {totals.get('unusable', 0)} unusable"))


def seen_text(problem):
    known = problem.get("known")
    if not known:
        return "NEW"
    return f"seen in {known} earlier task{'s' if known != 1 else ''} (first {problem.get('known_first_task_id')})"


def print_problems(problems, stack, indent="", raw=False):
    for p in problems:
        devices = p.get("devices") or []
        names = ", ".join(str(d.get("device")) for d in devices)
        print(printable(f"{indent}{p.get('count')}x {p.get('kind')} on {len(devices)} device"
                        f"{'s' if len(devices) != 1 else ''} ({names}), {seen_text(p)}: "
                        f"{p.get('title')}"))
        print(printable(f"{indent}    signature {p.get('signature')}, {p.get('exception')} in "
                        f"{p.get('process')}"))
        if p.get("mapping"):
            m = p["mapping"]
            print(printable(f"{indent}    retraced with the mapping of version "
                            f"{m.get('version_code')} ({str(m.get('sha256'))[:12]})"))
        elif p.get("obfuscated"):
            print(f"{indent}    obfuscated: no mapping for this build (monkeyctl mapping upload)")
        if stack:
            text = p.get("raw_text") if raw and p.get("raw_text") else p.get("text")
            for line in str(text or "").split("\n"):
                print(f"{indent}    | " + printable(line.replace("\t", "    ")))
        else:
            for frame in p.get("frames") or []:
                print(f"{indent}    at {printable(frame)}")


def print_activities(found):
    """The activities a task reached: the summary, each device's, and those lost."""
    if not found:
        return
    print(printable(f"activities:  {found.get('summary')}"))
    for d in found.get("devices") or []:
        print(printable(f"  {d.get('device')}: {', '.join(d.get('activities') or [])}"))
    if found.get("lost"):
        print(printable(f"  reached by task {found.get('previous_task_id')} and not now: "
                        f"{', '.join(found['lost'])}"))


def replay_score(problem):
    """"reproduced R of N (task T)" of a problem's replay, ", flaky" when R is 0; None."""
    r = problem.get("replay")
    if not r:
        return None
    return (f"reproduced {r.get('reproduced')} of {r.get('runs')} (task {r.get('task_id')})" +
            (", flaky" if problem.get("flaky") else ""))


def occurrence_text(device):
    """Where a device's first seeded report stood in its run; None without a seed."""
    if "seed" not in device:
        return None
    return (f"{device.get('device')}: seed {device.get('seed')}, round {device.get('round')}, "
            f"event {device.get('event_index')}, {device.get('model') or '?'} "
            f"SDK {device.get('sdk') or '?'}")


def print_runs(problem):
    """A problem's seeded occurrences and its replay score, when it has any."""
    lines = [t for t in (occurrence_text(d) for d in problem.get("devices") or []) if t]
    score = replay_score(problem)
    if lines or score:
        print(printable(f"{problem.get('signature')}:" + (f" {score}" if score else "")))
    for line in lines:
        print(printable(f"    {line}"))


def print_deliveries(page):
    rows = [tuple(printable(c) for c in (
        d.get("id"), d.get("hook"), d.get("event"), d.get("task_id"), d.get("state"),
        d.get("tries"), d.get("last_error"))) for d in page.get("list") or []]
    head = ("ID", "HOOK", "EVENT", "TASK", "STATE", "TRIES", "LAST ERROR")
    widths = [max([len(head[i])] + [len(r[i]) for r in rows]) for i in range(len(head))]
    for row in [head] + rows:
        print("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())
    if page.get("next_before_id"):
        print(f"more: monkeyctl deliveries --before {printable(page.get('next_before_id'))}")
