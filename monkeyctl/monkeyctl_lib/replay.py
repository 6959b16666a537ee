"""Seeds, evidence, replays and activities: the replay command, the evidence a crash listing
prints, and the activities a task reached."""

import sys
import time

from .client import EXIT_FAILED, EXIT_OK, EXIT_TIMEOUT, TERMINAL, Failure, Unreachable
from .formats import duration, emit_json, printable


def optional_activities(client, task_id):
    """The task's activities, or None when the service cannot give them."""
    try:
        found = client.activities(task_id)
    except Unreachable:
        raise
    except Failure:
        return None
    return found if isinstance(found, dict) else None


def activities_verdict(client, task, args):
    """With --min-activities: (exit status, result, reason) when the task reached fewer
    activities than asked, else None."""
    wanted = getattr(args, "min_activities", None)
    if wanted is None or not task:
        return None
    reached = client.activities(task.get("id")).get("reached", 0)
    if reached >= wanted:
        return None
    return (EXIT_FAILED, "too_few_activities",
            f"{reached} activities reached, fewer than the {wanted} asked")


def print_evidence(client, task_id, problem, indent="    "):
    """The device log stored with each seeded occurrence of the problem, as text."""
    for d in problem.get("devices") or []:
        if "seed" not in d:
            continue
        e = client.evidence(task_id, problem.get("signature"), d.get("device"))
        print(printable(f"{indent}evidence from {d.get('device')}:"))
        for line in str(e.get("evidence") or "").split("\n"):
            print(f"{indent}  | " + printable(line.replace("\t", "    ")))


def cmd_replay(client, args):
    form = {"task_id": str(args.id), "signature": args.signature, "runs": str(args.runs)}
    if args.device:
        form["device"] = args.device
    record = client.replay(form)
    task_id = record.get("task_id")
    if not args.wait:
        if args.json:
            emit_json(record)
        else:
            print(printable(f"replay task {task_id}: seed {record.get('seed')}, "
                            f"{record.get('events')} events, {record.get('runs')} runs on "
                            f"{record.get('model') or '?'} SDK {record.get('sdk') or '?'}"))
        return EXIT_OK
    started = time.monotonic()
    said = None
    while True:
        record = client.replay_record(task_id)
        state = record.get("state")
        if state in ("done", "failed"):
            break
        task = client.detail(task_id)
        if task.get("status") in TERMINAL and state in ("pending", "waiting"):
            # The runner ended without telling how: the task's status is all there is.
            record["state"], record["note"] = "failed", f"the run ended {task.get('status')}"
            break
        if state == "waiting" and record.get("note") != said and not args.json:
            said = record.get("note")
            print(printable(f"replay task {task_id} waits: {said}"), flush=True)
        if args.timeout is not None and time.monotonic() - started >= args.timeout:
            print(printable(f"monkeyctl: replay task {task_id} still {state} after "
                            f"{duration(time.monotonic() - started)}"), file=sys.stderr)
            return EXIT_TIMEOUT
        time.sleep(args.interval)
    if args.json:
        emit_json(record)
    elif record.get("state") == "failed":
        print(printable(f"replay task {task_id} made no run: {record.get('note')}"))
    else:
        print(printable(f"reproduced {record.get('reproduced')} of {record.get('runs_done')} "
                        f"(task {task_id})"))
    return EXIT_OK if record.get("state") == "done" and record.get("reproduced") else EXIT_FAILED
