"""The subcommands: each takes the client and the parsed arguments and returns the exit
status."""

import os
import re
import signal
import sys
import time

from . import reports

from .client import EXIT_FAILED, EXIT_INCOMPLETE, EXIT_OK, EXIT_TIMEOUT, TERMINAL, Client, \
    Failure, Refused, Transient, Unreachable, origin, place_hosts
from .formats import Watch, counted, duration, emit_json, host_counts, print_activities, \
    print_deliveries, print_inventory, print_outcome, print_problems, print_recent, print_runs, \
    print_table, print_task, printable, unprintable, when
from .replay import activities_verdict, optional_activities, print_evidence

# Exit statuses after SIGINT and SIGTERM, as a shell reports a process they ended.
EXIT_SIGNAL = {signal.SIGINT: 130, signal.SIGTERM: 143}
# While waiting, a service that cannot answer (unreachable, restarting, its database briefly
# down) is retried this long before giving up: a restart of the service must not fail a CI job.
UNREACHABLE_GRACE = 60.0
# An Android application id, the only kind of package name the runner accepts.
PACKAGE_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z][A-Za-z0-9_]*)+")


def passing_trouble(e):
    """Whether a failed look at the task may pass by itself: the service unreachable or
    failing (HTTP 5xx), or its detail read refused with code 500, which is also the answer
    while its database is down."""
    return isinstance(e, Transient) or (isinstance(e, Refused) and e.code == 500)


def wait_for(client, task_id, args, started):
    """Polls the task until it ends or the timeout passes; returns the exit status."""
    watch = Watch(args.json)
    trouble_since = None
    task = None
    trouble = None
    try:
        while True:
            elapsed = time.monotonic() - started
            try:
                task = client.detail(task_id)
                trouble = None
            except Failure as e:
                if not passing_trouble(e):
                    raise
                trouble = e
                now = time.monotonic()
                if trouble_since is None:
                    trouble_since = now
                    print(f"monkeyctl: {e}; retrying", file=sys.stderr, flush=True)
                elif now - trouble_since > UNREACHABLE_GRACE:
                    raise
            else:
                trouble_since = None
                watch.update(task, elapsed)
                if task.get("status") in TERMINAL:
                    break
            if args.timeout is not None and elapsed >= args.timeout:
                if trouble is not None:
                    watch.done()
                    raise trouble  # not a timeout of the task: the service cannot answer
                return verdict(client, task, task_id, args, elapsed, timed_out=True, watch=watch)
            pause = args.interval
            if args.timeout is not None:
                pause = min(pause, max(0.0, args.timeout - elapsed))
            time.sleep(pause)
    except Interrupted as e:
        watch.done()
        return interrupted(client, task_id, args, e.signum)
    return verdict(client, task, task_id, args, time.monotonic() - started, timed_out=False,
                   watch=watch)


class Interrupted(BaseException):
    """SIGINT or SIGTERM arrived while waiting (a CI job's cancel)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def on_interrupt(signum, frame):
    raise Interrupted(signum)


def interrupted(client, task_id, args, signum):
    """Cancels the task unless --no-cancel-on-interrupt; exits 130 (SIGINT) or 143 (SIGTERM)."""
    code = EXIT_SIGNAL.get(signum, 128 + signum)
    # A second signal while cancelling is the same request again: finish this one.
    for s in EXIT_SIGNAL:
        signal.signal(s, signal.SIG_IGN)
    if getattr(args, "no_cancel_on_interrupt", False):
        print(f"monkeyctl: interrupted; task {task_id} goes on", file=sys.stderr, flush=True)
        return code
    try:
        client.cancel(task_id)
        print(f"monkeyctl: interrupted; task {task_id} cancelled", file=sys.stderr, flush=True)
    except Refused as e:
        print(f"monkeyctl: interrupted; task {task_id} not cancelled: {printable(e)}",
              file=sys.stderr, flush=True)
    except Failure as e:
        print(f"monkeyctl: interrupted; the cancel of task {task_id} failed: {printable(e)}",
              file=sys.stderr, flush=True)
    return code


def verdict(client, task, task_id, args, elapsed, timed_out, watch):
    watch.done()
    status = task.get("status") if task else None
    crashes = task.get("crash_count") if task else None
    limit = args.max_crashes
    outcome = None
    if not timed_out and status in TERMINAL:
        try:
            outcome = client.outcome(task_id)
        except Refused:
            outcome = None  # a service without outcomes: the status alone decides
    result_word = outcome.get("result") if outcome else None
    why = printable(outcome.get("reason") or "") if outcome else ""
    simulated = bool(outcome and outcome.get("simulated") is True)
    if timed_out:
        code, result = EXIT_TIMEOUT, "timeout"
        reason = (f"still {printable(status or 'unknown')} after {duration(elapsed)} "
                  f"(--timeout {args.timeout:g})")
    elif status == "ERROR":
        code, result = EXIT_FAILED, "error"
        reason = "the run ended with ERROR" + (f": {why}" if why else "")
    elif status == "CANCELLED" or result_word == "cancelled":
        code, result, reason = EXIT_FAILED, "cancelled", "the task was cancelled"
    elif result_word == "error":
        code, result = EXIT_FAILED, "error"
        reason = "the run's outcome is error" + (f": {why}" if why else "")
    elif limit is not None and isinstance(crashes, int) and crashes > limit:
        code, result = EXIT_FAILED, "too_many_crashes"
        reason = f"{crashes} crashes, more than the {limit} allowed"
    elif simulated:
        # A demo's run on no device: not a failure, and not a pass either.
        code, result, reason = EXIT_OK, "simulated", "a simulated run drove no device"
    elif result_word == "incomplete" and not args.allow_incomplete:
        code, result, reason = EXIT_INCOMPLETE, "incomplete", why or "the run was incomplete"
    else:
        code, result = EXIT_OK, "passed"
        reason = "finished" + (f" within the limit of {limit} crashes" if limit is not None else "")
        if result_word == "incomplete":
            reason += f" (incomplete, allowed: {why})"
    new = None
    if code == EXIT_OK and result != "simulated":
        failing = new_problems_verdict(client, task, args)
        if failing is not None and failing[0] != EXIT_OK:
            code, reason, new = failing
            result = "too_many_new_crashes"
        elif failing is not None:
            reason += f"; {failing[1]}"
    if code == EXIT_OK:
        code, result, reason = activities_verdict(client, task, args) or (code, result, reason)
    write_reports(client, task, args, f"{result.upper().replace('_', ' ')}: {reason}")
    if args.json:
        out = {"result": result, "reason": reason, "elapsed_seconds": round(elapsed, 1),
               "task": task}
        if outcome is not None:
            out["outcome"] = outcome
        if new is not None:
            out["new_problems"] = new
        emit_json(out)
    else:
        print(printable(f"task {task.get('id') if task else task_id}: "
                        f"{result.upper().replace('_', ' ')}: {reason}; status {status}, "
                        f"{crashes} crashes, {duration(elapsed)}"))
        if new:
            print_problems(new, stack=False, indent="  ")
    return code


def cmd_devices(client, args):
    inv = client.devices()
    if args.json:
        emit_json(inv)
    else:
        print_inventory(inv)
    return EXIT_OK


def choose_host(inv, wanted):
    """The host with the most free devices among those with at least `wanted` of them (the
    first such in the inventory's order on a tie) or None, its free devices, and the most free
    devices of any host."""
    best, best_free, most = None, 0, 0
    for host in (inv or {}).get("hosts") or []:
        free = host_counts(host)["free"]
        most = max(most, free)
        if free >= wanted and (best is None or free > best_free):
            best, best_free = host, free
    return best, best_free, most


def allowed_hosts(inv, client, allowed):
    """The inventory with only the hosts the token may go to: those whose public URL has the
    origin of --server or one of `allowed` (origins), never plain http when --server is https;
    and the names of the hosts left out."""
    keep, skipped = [], []
    for host in (inv or {}).get("hosts") or []:
        o = origin(str(host.get("public_url") or ""))
        if o is not None and (o == client.origin or o in allowed) and \
                not (client.origin[0] == "https" and o[0] == "http"):
            keep.append(host)
        else:
            skipped.append(printable(host.get("host")))
    return {"hosts": keep}, skipped


def place(client, args, started):
    """The client of the host the task goes to, among the hosts it may send the token to; says
    which one it is and why."""
    allowed = place_hosts(args.place_hosts)
    said_waiting = False
    while True:
        inv, skipped = allowed_hosts(client.devices(), client, allowed)
        host, free, most = choose_host(inv, args.devices)
        if host is not None:
            url = str(host.get("public_url") or "")
            name = printable(host.get("host"))
            chosen = Client(url, client.token)
            why = ("the origin of --server" if origin(url) == client.origin
                   else "on --place-hosts")
            text = (f"placed on host {name} ({free} free devices) at {printable(url)}: the most "
                    f"free devices of the hosts allowed, its address {why}")
            if skipped:
                text += (f"; left out {len(skipped)} host(s) of other origins "
                         f"({', '.join(skipped[:5])}{', …' if len(skipped) > 5 else ''})")
            print(text, file=sys.stderr if args.json else sys.stdout, flush=True)
            return chosen
        missing = f"no host has {args.devices} free device(s) (the most free on one host: {most})"
        if skipped:
            missing += (f"; {len(skipped)} host(s) left out for their origin, neither --server's "
                        "nor on --place-hosts")
        if args.place != "wait":
            raise Failure(missing)
        elapsed = time.monotonic() - started
        if args.timeout is not None and elapsed >= args.timeout:
            raise Failure(f"{missing} within --timeout {args.timeout:g}")
        if not said_waiting:
            print(f"monkeyctl: {missing}; waiting", file=sys.stderr, flush=True)
            said_waiting = True
        pause = args.interval
        if args.timeout is not None:
            pause = min(pause, max(0.0, args.timeout - elapsed))
        time.sleep(pause)


def cmd_create(client, args):
    for name, value in (("--package", args.package), ("--package-url", args.package_url),
                        ("--activity", args.activity), ("--platform", args.platform)):
        if not value.strip():
            raise Failure(f"{name} must not be empty")
    # The runner refuses any other name; better to hear it now than from a failed task.
    if not PACKAGE_NAME.fullmatch(args.package):
        raise Failure(f"--package {args.package!r} is not an Android application id: two or "
                      "more parts separated by dots, each a letter followed by letters, digits "
                      "or _ (for example com.example.app)")
    if args.time <= 10:
        raise Failure("--time must be more than 10 seconds (the service refuses shorter runs)")
    form = {"package_name": args.package, "package_url": args.package_url,
            "launch_activity": args.activity, "platform": args.platform,
            "device_amount": str(args.devices), "run_time": str(args.time)}
    if args.project is not None:
        form["project"] = args.project
    if args.creator is not None:
        form["creator"] = args.creator
    if args.mapping is not None:
        if args.version_code is None:
            raise Failure("--mapping needs --version-code N (the build's versionCode)")
        upload_and_say(client, args.package, args.version_code, args.mapping, args.json)
    started = time.monotonic()
    if args.place is not None:
        client = place(client, args, started)
    task = client.create(form)
    if not isinstance(task.get("id"), int):
        raise Failure(f"the service answered without a task id: {printable(repr(task)[:200])}")
    if not args.wait:
        if args.json:
            emit_json(task)
        else:
            print(printable(f"task {task['id']} created: {task.get('package_name')} on "
                            f"{task.get('device_amount')} device(s) for {task.get('run_time')}s"))
        return EXIT_OK
    if not args.json:
        print(f"task {task['id']} created; waiting for it to end", flush=True)
    return wait_for(client, task["id"], args, started)


def upload_and_say(client, package, version_code, path, quiet):
    answer = client.upload_mapping(package, version_code, path)
    if quiet:
        return answer
    what = "stored" if answer.get("stored") else "already stored, kept once"
    line = (f"mapping of {package} version {version_code}: {answer.get('size')} bytes, sha256 "
            f"{answer.get('sha256')} ({what})")
    if answer.get("replaced"):
        line += f"; replaces {answer.get('previous_sha256')}"
    print(printable(line))
    return answer


def cmd_mapping_upload(client, args):
    if not PACKAGE_NAME.fullmatch(args.package):
        raise Failure(f"--package {args.package!r} is not an Android application id")
    answer = upload_and_say(client, args.package, args.version_code, args.file, args.json)
    if args.json:
        emit_json(answer)
    return EXIT_OK


def cmd_mapping_list(client, args):
    rows = client.mappings(args.package)
    if args.json:
        emit_json(rows)
        return EXIT_OK
    print(f"{'VERSION':<12}  {'SIZE':>12}  {'SHA256':<64}  UPLOADED")
    for r in rows or []:
        print(printable(f"{str(r.get('version_code')):<12}  {str(r.get('size')):>12}  "
                        f"{str(r.get('sha256')):<64}  {when(r.get('uploaded_at'))}"))
    return EXIT_OK


def cmd_show(client, args):
    if args.json:
        # The record as the service gives it; `crashes ID --json` gives the problems.
        emit_json(client.detail(args.id))
        return EXIT_OK
    problems = optional_problems(client, args.id)
    task = client.detail(args.id)
    print_task(task)
    try:
        outcome = client.outcome(args.id)
    except Refused:
        outcome = None
    if outcome:
        print_outcome(outcome)
    if problems:
        print(f"problems:    {len(problems)}")
        print_problems(problems, stack=False, indent="  ")
    print_activities(optional_activities(client, args.id))
    return EXIT_OK


def cmd_wait(client, args):
    return wait_for(client, args.id, args, time.monotonic())


def cmd_cancel(client, args):
    data = client.cancel(args.id)
    if args.json:
        emit_json(data)
    else:
        print(f"task {args.id}: cancel requested; its runner stops it")
    return EXIT_OK


def cmd_list(client, args):
    # --page/--size are the counted listing's options: they ask for it as --exact does.
    exact = args.exact or args.page is not None or args.size is not None
    if exact and (args.before is not None or args.limit is not None):
        raise Failure("--before and --limit page by cursor; they do not go with --exact, "
                      "--page or --size")
    if exact:
        page = client.page(args.page or 1, args.size or 10)
    else:
        page = client.recent(args.before, args.limit or 20)
    if args.json:
        emit_json(page)
    elif exact:
        print_table(page)
    else:
        print_recent(page)
    return EXIT_OK


def optional_problems(client, task_id):
    """The task's problems, or None when the service cannot give them (no crash routes)."""
    try:
        problems = client.task_crashes(task_id)
    except Unreachable:
        raise
    except Failure:
        return None
    return problems if isinstance(problems, list) else None


def cmd_crashes(client, args):
    problems = client.task_crashes(args.id)
    if args.json:
        emit_json(problems)
    elif not problems:
        print(f"task {args.id}: no problems reported")
    else:
        print(f"task {args.id}: {len(problems)} problem{'s' if len(problems) != 1 else ''}, "
              f"{sum(1 for p in problems if not p.get('known'))} new for its package")
        if args.stack or args.raw:
            # The view carries no stored text: each is read on its own, with the text as
            # received beside a retraced one.
            for p in problems:
                got = client.crash_text(args.id, p.get("signature"))
                p["text"] = got.get("text")
                if got.get("raw_text") is not None:
                    p["raw_text"] = got.get("raw_text")
        print_problems(problems, stack=args.stack or args.raw, raw=args.raw)
        for p in problems:
            print_runs(p)
            if args.evidence:
                print_evidence(client, args.id, p)
    return EXIT_OK


def cmd_problems(client, args):
    page = client.package_crashes(args.package, args.page, args.size)
    if args.json:
        emit_json(page)
        return EXIT_OK
    rows = [tuple(printable(c) for c in (
        p.get("count"), p.get("tasks"), p.get("kind"),
        f"{p.get('first_task_id')}-{p.get('last_task_id')}", when(p.get("last_seen")),
        p.get("title"))) for p in page.get("list") or []]
    head = ("COUNT", "TASKS", "KIND", "TASK IDS", "LAST SEEN", "TITLE")
    widths = [max([len(head[i])] + [len(r[i]) for r in rows]) for i in range(len(head))]
    for row in [head] + rows:
        print("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())
    print(printable(f"page {page.get('page')} of {page.get('max_page')}, "
                    f"{counted(page.get('total'), 'problem')} of {args.package} in all"))
    return EXIT_OK


def new_problems_verdict(client, task, args):
    """With --max-new-crashes: (exit status, reason, new problems) when the task has more
    problems new for its package than allowed; (EXIT_OK, a note, []) when it has not but some
    were left uncounted as obfuscated; else None."""
    limit = getattr(args, "max_new_crashes", None)
    if limit is None or not task:
        return None
    problems = client.task_crashes(task.get("id"))
    new = [p for p in problems or [] if not p.get("known")]
    if getattr(args, "ignore_flaky", False):
        # A replay that reproduced it 0 times: not counted against the build.
        new = [p for p in new if not p.get("flaky")]
    # Obfuscated stacks get a new signature in every build: not new, only unreadable without
    # the build's mapping; counted apart and said.
    obfuscated = sum(1 for p in new if p.get("obfuscated"))
    new = [p for p in new if not p.get("obfuscated")]
    note = None
    if obfuscated:
        note = (f"{counted(obfuscated, 'problem')} from an obfuscated build without its mapping "
                f"{'was' if obfuscated == 1 else 'were'} not counted "
                "(upload it: monkeyctl mapping upload)")
    if len(new) <= limit:
        return (EXIT_OK, note, []) if note else None
    reason = (f"{len(new)} problems new for {task.get('package_name')}, more than the {limit} "
              "allowed")
    if note:
        reason += f"; {note}"
    return (EXIT_FAILED, reason, new)


def write_reports(client, task, args, verdict_line):
    """The reports the command asked for; a report that cannot be made is said on standard error
    and leaves the verdict as it is."""
    wanted = [(k, getattr(args, k, None)) for k in ("junit", "sarif", "markdown")]
    wanted = [(k, v) for k, v in wanted if v]
    if not wanted or not task:
        return
    try:
        problems = client.task_crashes(task.get("id")) or []
        # The view carries no stored text; the reports' stacks and frames come from it.
        for p in problems:
            if p.get("text") is None and p.get("signature"):
                p["text"] = client.crash_text(task.get("id"), p.get("signature")).get("text")
    except Failure as e:
        print(f"monkeyctl: no reports: {printable(e)}", file=sys.stderr)
        return
    try:
        outcome = client.outcome(task.get("id"))
    except Failure:
        outcome = None  # an older service or an operator's runner: the reports from the status
    board = reports.board_link(getattr(args, "board_url", None) or
                               os.environ.get("MONKEY_PUBLIC_URL"), task.get("id"))
    makers = {"junit": lambda: reports.junit(task, problems, board, outcome),
              "sarif": lambda: reports.sarif(task, problems, board, outcome),
              "markdown": lambda: reports.markdown(task, problems, verdict_line, board, outcome)}
    for kind, path in wanted:
        try:
            text = makers[kind]()
            if path == "-":
                # On a terminal, as everything else printed: only lines and tabs of its controls.
                text = "".join(ch for ch in text if ch in "\n\t" or not unprintable(ch))
            reports.write_atomic(path, text, stdout=sys.stdout)
        except OSError as e:
            print(f"monkeyctl: cannot write the {kind} report {printable(path)}: "
                  f"{printable(e.strerror)}", file=sys.stderr)


def cmd_report(client, args):
    task = client.detail(args.id)
    status = task.get("status")
    verdict_line = "ERROR" if status == "ERROR" else (
        "FINISHED" if status in TERMINAL else f"still {printable(status)}")
    write_reports(client, task, args, verdict_line)
    return EXIT_OK


def cmd_deliveries(client, args):
    page = client.deliveries(args.before, args.limit or 20)
    if args.json:
        emit_json(page)
    else:
        print_deliveries(page)
    return EXIT_OK
