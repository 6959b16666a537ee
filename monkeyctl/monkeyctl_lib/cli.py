"""The command line: options, their checks and the subcommand they lead to."""

import argparse
import os
import signal
import sys

from .client import DEFAULT_SERVER, EXIT_USAGE, Client, Failure, read_token
from .commands import EXIT_SIGNAL, Interrupted, cmd_cancel, cmd_create, cmd_crashes, \
    cmd_deliveries, cmd_devices, cmd_list, cmd_mapping_list, cmd_mapping_upload, cmd_problems, \
    cmd_report, cmd_show, cmd_wait, on_interrupt
from .formats import printable
from .replay import cmd_replay

# The most tasks one page of the cursor listing holds (the service refuses more).
RECENT_LIMIT_MAX = 100


def positive_int(text):
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not positive")
    return value


def limit_arg(text):
    value = positive_int(text)
    if value > RECENT_LIMIT_MAX:
        raise argparse.ArgumentTypeError(f"{text!r} is more than {RECENT_LIMIT_MAX}")
    return value


def count_arg(text):
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is negative")
    return value


def seconds_arg(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number of seconds")
    return value


def add_report_options(p):
    p.add_argument("--junit", metavar="FILE", help="write a JUnit XML report of the task")
    p.add_argument("--sarif", metavar="FILE", help="write a SARIF 2.1.0 report of its problems")
    p.add_argument("--markdown", metavar="FILE",
                   help="write a Markdown summary (\"-\": standard output)")
    p.add_argument("--board-url", metavar="URL",
                   help="the board's service address for links (default $MONKEY_PUBLIC_URL)")


def add_wait_options(p, in_create):
    if in_create:
        p.add_argument("--wait", action="store_true",
                       help="wait until the task ends; the exit status gives the verdict")
    p.add_argument("--timeout", type=seconds_arg, metavar="S",
                   help="stop waiting after S seconds (exit status 3); default: no limit")
    p.add_argument("--max-crashes", type=count_arg, metavar="N",
                   help="a finished task with more than N crashes fails (exit status 1)")
    p.add_argument("--max-new-crashes", type=count_arg, metavar="N",
                   help="a finished task with more than N problems new for its package (not "
                        "seen in an earlier task of it) fails (exit status 1)")
    p.add_argument("--interval", type=seconds_arg, default=2.0, metavar="S",
                   help="seconds between two looks at the task (default 2)")
    p.add_argument("--ignore-flaky", action="store_true",
                   help="with --max-new-crashes: problems whose replay reproduced them 0 "
                        "times are not counted")
    p.add_argument("--min-activities", type=count_arg, metavar="N",
                   help="a finished task whose runs reached fewer than N activities of its "
                        "package fails (exit status 1)")
    p.add_argument("--allow-incomplete", action="store_true",
                   help="a run whose outcome is incomplete (a device lost, monkey stopping "
                        "early) passes instead of exit status 4")
    p.add_argument("--no-cancel-on-interrupt", action="store_true",
                   help="on SIGINT or SIGTERM stop waiting and leave the task running "
                        "(default: cancel it); exit status 130 or 143 either way")
    add_report_options(p)


def build_parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                        help="print JSON for machines instead of text")
    p = argparse.ArgumentParser(
        prog="monkeyctl", parents=[common],
        description="Create, watch and list monkey tasks of the monkey task service.",
        epilog="Exit status: 0 finished within the crash limit (or done), 1 ended ERROR or "
               "CANCELLED or over the limit, 3 timed out, 4 incomplete (a device lost, monkey "
               "stopping early), 2 usage or connection error, 130/143 interrupted.")
    p.add_argument("--server", metavar="URL",
                   help=f"the service (default $MONKEY_SERVER or {DEFAULT_SERVER})")
    p.add_argument("--token-file", metavar="FILE",
                   help="file holding the token for a farm that asks for one "
                        "(default $MONKEY_TOKEN)")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)

    c = sub.add_parser("create", parents=[common], help="create a task",
                       description="Create a task; with --wait, wait for its verdict.")
    c.add_argument("--package", required=True, metavar="NAME", help="application package name")
    c.add_argument("--package-url", required=True, metavar="URL",
                   help="where the service downloads the package file")
    c.add_argument("--activity", default=".MainActivity",
                   help="launch activity (default .MainActivity)")
    c.add_argument("--devices", type=positive_int, default=1, metavar="N",
                   help="devices to run on (default 1)")
    c.add_argument("--time", type=positive_int, default=7200, metavar="S",
                   help="run time in seconds, more than 10 (default 7200)")
    c.add_argument("--platform", default="adr", help="platform word (default adr)")
    c.add_argument("--project", help="project name")
    c.add_argument("--creator", help="who asks for it")
    c.add_argument("--place", nargs="?", const="now", choices=("now", "wait"),
                   help="send the task to the farm's host with the most free devices (at least "
                        "--devices), as the server's device inventory says; none: exit 2, or "
                        "with --place=wait wait for one up to --timeout. Only hosts whose "
                        "address has the origin of --server or one on --place-hosts are "
                        "candidates (the token goes to no other), never http after https")
    c.add_argument("--place-hosts", metavar="URLS",
                   help="with --place: more origins the task (and the token) may go to, URLs "
                        "separated by commas (default $MONKEY_PLACE_HOSTS)")
    c.add_argument("--mapping", metavar="FILE",
                   help="upload the build's mapping file first (needs --version-code)")
    c.add_argument("--version-code", type=count_arg, metavar="N",
                   help="the build's versionCode, for --mapping")
    add_wait_options(c, in_create=True)
    c.set_defaults(func=cmd_create)

    k = sub.add_parser("cancel", parents=[common], help="cancel a running task",
                       description="Cancel a task that has not ended: its runner stops monkey "
                                   "on its devices and ends it CANCELLED.")
    k.add_argument("id", type=positive_int, metavar="ID")
    k.set_defaults(func=cmd_cancel)

    s = sub.add_parser("show", parents=[common], help="show one task",
                       description="Show one task by id.")
    s.add_argument("id", type=positive_int, metavar="ID")
    s.set_defaults(func=cmd_show)

    w = sub.add_parser("wait", parents=[common], help="wait until a task ends",
                       description="Wait until a task ends; the exit status gives the verdict.")
    w.add_argument("id", type=positive_int, metavar="ID")
    add_wait_options(w, in_create=False)
    w.set_defaults(func=cmd_wait)

    rp = sub.add_parser("report", parents=[common], help="write CI reports of a task",
                        description="Write JUnit, SARIF and Markdown reports of a task as it is.")
    rp.add_argument("id", type=positive_int, metavar="ID")
    add_report_options(rp)
    rp.set_defaults(func=cmd_report)

    dl = sub.add_parser("deliveries", parents=[common], help="list webhook deliveries",
                        description="List webhook deliveries, newest first, with their state.")
    dl.add_argument("--before", type=positive_int, metavar="ID",
                    help="deliveries with an id below ID")
    dl.add_argument("--limit", type=limit_arg, metavar="N", help="at most N (default 20)")
    dl.set_defaults(func=cmd_deliveries)

    ls = sub.add_parser("list", parents=[common], help="list tasks, newest first",
                        description="List tasks, newest first, one page at a time: by cursor "
                                    "(its cost does not grow with the table), or with --exact "
                                    "by page number with the exact total (the service counts "
                                    "every task for it).")
    ls.add_argument("--before", type=positive_int, metavar="ID",
                    help="tasks with an id below ID (the cursor the previous page printed)")
    ls.add_argument("--limit", type=limit_arg, metavar="N",
                    help=f"tasks per page, at most {RECENT_LIMIT_MAX} (default 20)")
    ls.add_argument("--exact", action="store_true",
                    help="the counted listing by page number, with its exact total")
    ls.add_argument("--page", type=positive_int, metavar="N",
                    help="page number of the counted listing (default 1; implies --exact)")
    ls.add_argument("--size", type=positive_int, metavar="N",
                    help="tasks per page of the counted listing (default 10; implies --exact)")
    ls.set_defaults(func=cmd_list)

    d = sub.add_parser("devices", parents=[common], help="list the farm's devices",
                       description="List the farm's hosts and devices with their state, the task "
                                   "holding each, and the free, busy and unusable totals.")
    d.set_defaults(func=cmd_devices)

    cr = sub.add_parser("crashes", parents=[common], help="list a task's problems",
                        description="List a task's crash and ANR problems, most frequent first, "
                                    "each NEW or seen in earlier tasks of its package.")
    cr.add_argument("id", type=positive_int, metavar="ID")
    cr.add_argument("--stack", action="store_true",
                    help="print each problem's stored text (retraced) instead of its top frames")
    cr.add_argument("--raw", action="store_true",
                    help="print the stack as received, before retrace (implies --stack)")
    cr.add_argument("--evidence", action="store_true",
                    help="print the device log stored with each seeded occurrence")
    cr.set_defaults(func=cmd_crashes)

    mp = sub.add_parser("mapping", help="mapping files of release builds",
                        description="Upload or list the ProGuard/R8 mapping files that the "
                                    "service retraces crash reports with.")
    msub = mp.add_subparsers(dest="mapping_command", required=True)
    mu = msub.add_parser("upload", parents=[common], help="upload a build's mapping file")
    mu.add_argument("--package", required=True, metavar="NAME", help="application package name")
    mu.add_argument("--version-code", required=True, type=count_arg, metavar="N",
                    help="the build's versionCode")
    mu.add_argument("file", metavar="FILE", help="the mapping file (mapping.txt)")
    mu.set_defaults(func=cmd_mapping_upload)
    ml = msub.add_parser("list", parents=[common], help="list a package's mapping files")
    ml.add_argument("--package", required=True, metavar="NAME", help="application package name")
    ml.set_defaults(func=cmd_mapping_list)

    rp = sub.add_parser("replay", parents=[common], help="replay a problem's seed",
                        description="Replay the seeded event sequence that led to a problem, "
                                    "RUNS times on a device of the same model and SDK; with "
                                    "--wait print how often it reproduced (exit 0 at least "
                                    "once, 1 never).")
    rp.add_argument("id", type=positive_int, metavar="ID")
    rp.add_argument("signature", metavar="SIGNATURE")
    rp.add_argument("--runs", type=positive_int, default=3, metavar="N",
                    help="runs, 1 to 10 (default 3)")
    rp.add_argument("--device", metavar="SERIAL",
                    help="the occurrence to replay (default: the first seeded one)")
    rp.add_argument("--wait", action="store_true", help="wait for the score")
    rp.add_argument("--timeout", type=seconds_arg, metavar="S",
                    help="stop waiting after S seconds (exit status 3)")
    rp.add_argument("--interval", type=seconds_arg, default=2.0, metavar="S",
                    help="seconds between two looks (default 2)")
    rp.set_defaults(func=cmd_replay)

    pr = sub.add_parser("problems", parents=[common], help="list a package's problems",
                        description="List a package's problems across its tasks, most recently "
                                    "seen first, one page at a time.")
    pr.add_argument("--package", required=True, metavar="NAME", help="application package name")
    pr.add_argument("--page", type=positive_int, default=1, metavar="N",
                    help="page number (default 1)")
    pr.add_argument("--size", type=positive_int, default=10, metavar="N",
                    help="problems per page (default 10)")
    pr.set_defaults(func=cmd_problems)
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    args.json = getattr(args, "json", False)
    if args.command == "create" and not args.wait:
        for opt in ("timeout", "max_crashes", "max_new_crashes", "min_activities", "junit",
                    "sarif", "markdown", "board_url"):
            if opt == "timeout" and args.place == "wait":
                continue  # it bounds the wait for a host
            if getattr(args, opt) is not None:
                print(f"monkeyctl: --{opt.replace('_', '-')} needs --wait", file=sys.stderr)
                return EXIT_USAGE
    if args.command in ("wait", "create") and (args.command == "wait" or args.wait):
        # A CI job's cancel: the wait ends by cancelling the task (see commands.interrupted).
        for signum in EXIT_SIGNAL:
            signal.signal(signum, on_interrupt)
    try:
        client = Client(args.server or os.environ.get("MONKEY_SERVER") or DEFAULT_SERVER,
                        read_token(args.token_file))
        return args.func(client, args)
    except Interrupted as e:
        # Before the task's id is known (placing or creating it): nothing to cancel.
        print("monkeyctl: interrupted", file=sys.stderr)
        return EXIT_SIGNAL.get(e.signum, 128 + e.signum)
    except Failure as e:
        print(f"monkeyctl: {printable(e)}", file=sys.stderr)
        return e.status
    except KeyboardInterrupt:
        return EXIT_USAGE
