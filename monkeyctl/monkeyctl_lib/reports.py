"""CI reports of one task: JUnit XML, SARIF 2.1.0 and a Markdown summary.

Pure functions from the task record and its problems (as /task/detail and /task/crashes give
them) to text, and one writer that replaces a report file whole. Standard library only.
"""

import json
import os
import re
import tempfile
import xml.etree.ElementTree as ET

SARIF_SCHEMA = "https://json.schemastore.org/sarif-2.1.0.json"
TOOL = "monkeyctl"
# Characters XML 1.0 cannot carry at all, even escaped.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")
# "at com.example.Foo.bar(Foo.kt:12)" as a stack line gives a frame's file and line.
_FRAME = re.compile(r"\bat ([\w$.]+)\(([^():\s]+):(\d+)\)")
_MD_SPECIAL = re.compile(r"([\\`*_{}\[\]<>()#+!|~])")


def board_link(base, task_id):
    """The task's panel on the board: <base>/board/#task-<id>; None without a base."""
    if not base:
        return None
    return f"{base.rstrip('/')}/board/#task-{task_id}"


def _xml_text(value):
    return _NOT_XML.sub("\ufffd", "" if value is None else str(value))


def _devices(problem):
    return [d.get("device") for d in problem.get("devices") or [] if d.get("device")]


def _is_new(problem):
    return not problem.get("known")


def task_devices(task, problems):
    """The task's devices by name: those its problems name, then numbered places for the rest
    of its device amount (the service does not list devices that had no problem)."""
    names = []
    for p in problems:
        for d in _devices(p):
            if d not in names:
                names.append(d)
    amount = task.get("device_amount") if isinstance(task.get("device_amount"), int) else 0
    for i in range(len(names), amount):
        names.append(f"device {i + 1}")
    return names or ["device 1"]


def in_app_frame(problem, package):
    """(file, line) of the top frame of the package's own code in the stored stack, or of the
    top frame when none is the package's; None when the stack gives no file and line."""
    found = _FRAME.findall(problem.get("text") or "")
    if not found:
        return None
    own = [f for f in found if package and f[0].startswith(package + ".")]
    _, file, line = (own or found)[0]
    return file, int(line)


def seeds(task, problems=()):
    """The monkey seeds of the task: those its record names, then those its problems' device
    entries carry (as the runner sent them), each once, in order."""
    value = task.get("seeds") or task.get("seed")
    found = [] if value is None else list(value) if isinstance(value, list) else [value]
    for p in problems:
        for d in p.get("devices") or []:
            if d.get("seed") is not None and d.get("seed") not in found:
                found.append(d.get("seed"))
    return found


def seed_lines(problem, device=None):
    """The seeds of a problem's device entries (only `device`'s when given), one line each:
    "emu-1: seed 42 (round 2, event 5310, Pixel 7, SDK 34)"; none without a seed."""
    lines = []
    for d in problem.get("devices") or []:
        if d.get("seed") is None or (device is not None and d.get("device") != device):
            continue
        where = [f"{k} {d[key]}" for k, key in (("round", "round"), ("event", "event_index"))
                 if d.get(key) is not None]
        where += [str(d["model"])] if d.get("model") else []
        where += [f"SDK {d['sdk']}"] if d.get("sdk") not in (None, "") else []
        lines.append(f"{d.get('device')}: seed {d.get('seed')}" +
                     (f" ({', '.join(where)})" if where else ""))
    return lines


def outcome_devices(outcome):
    """The outcome's device entries that name a serial; [] without an outcome."""
    if not isinstance(outcome, dict) or not isinstance(outcome.get("devices"), list):
        return []
    return [d for d in outcome["devices"] if isinstance(d, dict) and d.get("serial")]


# A device's outcome that says its run did not go to its end.
_NOT_FULL = ("incomplete", "lost")


def junit(task, problems, board=None, outcome=None):
    """JUnit XML: one testsuite for the task, one testcase per device; a failure for each problem
    new for the package on that device, skipped for a known or flaky one. With the task's
    outcome the devices are its devices, each timed by its monkey seconds, with an error for
    one whose run was incomplete or lost; without it, an error when the run ended with ERROR."""
    tid = task.get("id")
    package = task.get("package_name") or ""
    figures = {d["serial"]: d for d in outcome_devices(outcome)}
    devices = list(figures) or task_devices(task, problems)
    if figures:
        # A device a problem names but the outcome does not: still a test case of its own.
        devices += [d for p in problems for d in _devices(p) if d not in figures]
        devices = list(dict.fromkeys(devices))
    ended_in_error = not figures and task.get("status") == "ERROR"
    cases, failures, skipped, errors = [], 0, 0, 0
    for device in devices:
        seconds = figures[device].get("monkey_seconds") if device in figures else None
        if not isinstance(seconds, (int, float)) or isinstance(seconds, bool):
            seconds = 0 if figures else task.get("run_time") or 0
        case = ET.Element("testcase", name=_xml_text(device), classname=_xml_text(package),
                          time=str(seconds))
        on_device = [p for p in problems if device in _devices(p)]
        for p in on_device:
            title = _xml_text(p.get("title") or p.get("exception") or "crash")
            if _is_new(p) and not p.get("flaky"):
                el = ET.SubElement(case, "failure", message=title, type=_xml_text(p.get("kind")))
                body = _xml_text(p.get("text") or "")
                lines = seed_lines(p, device)
                if lines:
                    body += "\n" + "\n".join(_xml_text(line) for line in lines)
                elif seeds(task):
                    body += f"\nseeds: {', '.join(_xml_text(s) for s in seeds(task))}"
                el.text = body
                failures += 1
                break  # one failure per testcase, as JUnit readers count them
        else:
            flaky = [p for p in on_device if _is_new(p) and p.get("flaky")]
            known = [p for p in on_device if not _is_new(p)]
            if flaky:
                p = flaky[0]
                ET.SubElement(case, "skipped", message=_xml_text(
                    f"flaky problem (a replay did not reproduce it): {p.get('title') or ''}"))
                skipped += 1
            elif known:
                p = known[0]
                ET.SubElement(case, "skipped", message=_xml_text(
                    f"known problem (in {p.get('known')} earlier tasks): {p.get('title') or ''}"))
                skipped += 1
        device_outcome = figures.get(device, {}).get("outcome")
        if device_outcome in _NOT_FULL:
            reason = (outcome or {}).get("reason") or f"the device's run was {device_outcome}"
            ET.SubElement(case, "error", message=_xml_text(reason), type=_xml_text(device_outcome))
            errors += 1
        elif ended_in_error and len(case) == 0:
            ET.SubElement(case, "error", message="the run ended with ERROR", type="ERROR")
            errors += 1
        cases.append(case)
    suites = ET.Element("testsuites")
    total = sum(float(c.get("time")) for c in cases) if figures else task.get("run_time") or 0
    suite = ET.SubElement(suites, "testsuite", name=_xml_text(f"{package} task {tid}"),
                          tests=str(len(cases)), failures=str(failures), errors=str(errors),
                          skipped=str(skipped), time=str(total if not figures else f"{total:g}"))
    props = ET.SubElement(suite, "properties")
    ET.SubElement(props, "property", name="task_id", value=_xml_text(tid))
    if board:
        ET.SubElement(props, "property", name="board", value=_xml_text(board))
    if figures and outcome.get("result"):
        ET.SubElement(props, "property", name="outcome", value=_xml_text(outcome.get("result")))
    for s in seeds(task, problems):
        ET.SubElement(props, "property", name="seed", value=_xml_text(s))
    suite.extend(cases)
    ET.indent(suites)
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(suites, encoding="unicode") + "\n"


def sarif(task, problems, board=None, outcome=None):
    """SARIF 2.1.0: one run of the tool monkeyctl, one rule per signature, one result per
    problem (error when new for the package, note when known)."""
    package = task.get("package_name") or ""
    rules, results = [], []
    for p in problems:
        signature = p.get("signature") or ""
        title = p.get("title") or p.get("exception") or "crash"
        if signature not in [r["id"] for r in rules]:
            rules.append({"id": signature,
                          "name": re.sub(r"[^A-Za-z0-9]", "", p.get("exception") or "") or "Crash",
                          "shortDescription": {"text": title},
                          "properties": {"kind": p.get("kind") or ""}})
        devices = _devices(p)
        result = {
            "ruleId": signature,
            "ruleIndex": [r["id"] for r in rules].index(signature),
            "level": "error" if _is_new(p) else "note",
            "message": {"text": f"{'NEW' if _is_new(p) else 'known'}: {title} "
                                f"({p.get('count') or 0} times on {len(devices)} devices)"},
            "partialFingerprints": {"monkeySignature/v1": signature},
            "properties": {"devices": devices, "seeds": seeds(task, [p]),
                           "count": p.get("count") or 0, "task_id": task.get("id")},
        }
        frame = in_app_frame(p, package)
        if frame:
            result["locations"] = [{"physicalLocation": {
                "artifactLocation": {"uri": frame[0]},
                "region": {"startLine": max(1, frame[1])}}}]
        results.append(result)
    tool = {"driver": {"name": TOOL, "semanticVersion": "1.0.0", "informationUri": board or "https://example.invalid/monkey",
                       "rules": rules}}
    if not board:
        del tool["driver"]["informationUri"]
    run = {"tool": tool, "results": results,
           "properties": {"task_id": task.get("id"), "package": package,
                          "status": task.get("status")}}
    if board:
        run["properties"]["board"] = board
    if outcome_devices(outcome):
        run["properties"]["outcome"] = outcome.get("result")
        run["properties"]["devices"] = outcome_devices(outcome)
    if seeds(task, problems):
        run["properties"]["seeds"] = seeds(task, problems)
    doc = {"$schema": SARIF_SCHEMA, "version": "2.1.0", "runs": [run]}
    return json.dumps(doc, indent=2, ensure_ascii=False) + "\n"


def _md(value):
    text = " ".join(_NOT_XML.sub(" ", str("" if value is None else value)).replace("\x7f", " ").split())
    return _MD_SPECIAL.sub(r"\\\1", text)


def _md_devices(problem):
    """A problem's devices, each with its seed when its entry carries one."""
    return ", ".join(f"{d.get('device')} (seed {d.get('seed')})" if d.get("seed") is not None
                     else str(d.get("device")) for d in problem.get("devices") or []
                     if d.get("device"))


def markdown(task, problems, verdict, board=None, outcome=None):
    """A short summary for a CI job summary or a pull-request comment."""
    lines = [f"### monkey task {task.get('id')}: {_md(verdict)}", ""]
    lines.append(f"Package `{(task.get('package_name') or '').replace('`', '')}`, status "
                 f"{_md(task.get('status'))}, {_md(task.get('crash_count'))} crashes.")
    if board:
        lines.append(f"[Open the task on the board]({board.replace(')', '%29')})")
    lines.append("")
    devices = outcome_devices(outcome)
    if devices:
        lines.append("| Device | Outcome | Rounds | Events | Monkey time |")
        lines.append("|---|---|---:|---:|---:|")
        for d in devices:
            lines.append(f"| {_md(d.get('serial'))} | {_md(d.get('outcome'))} | "
                         f"{_md(d.get('rounds_complete'))}/{_md(d.get('rounds'))} | "
                         f"{_md(d.get('events_injected'))}/{_md(d.get('events_requested'))} | "
                         f"{_md(d.get('monkey_seconds'))} s |")
        lines.append("")
    if not problems:
        lines.append("No problems reported.")
    else:
        lines.append("| | Count | Devices | Title | Top frame |")
        lines.append("|---|---:|---|---|---|")
        for p in problems:
            frames = p.get("frames") or []
            lines.append(f"| {'**NEW**' if _is_new(p) else 'known'} | {_md(p.get('count'))} | "
                         f"{_md(_md_devices(p))} | {_md(p.get('title'))} | "
                         f"{_md(frames[0]) if frames else ''} |")
    return "\n".join(lines) + "\n"


def write_atomic(path, text, stdout=None):
    """Writes the whole text to path through a temporary file beside it and a rename, so that
    a reader never sees half a report; "-" writes to stdout instead."""
    if path == "-":
        stdout.write(text)
        stdout.flush()
        return
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".monkeyctl-", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
