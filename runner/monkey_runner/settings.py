"""The runner's command line and its MONKEY_RUNNER_* environment."""

import dataclasses
import os
import re

from .errors import warn

# Where main_run.py lies: this package is installed beside it.
RUNNER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_STATUS_URL = "http://127.0.0.1:6364/api/monkey/v1/task/status"
# An Android application id. Such a name holds nothing a shell would act on; it is still
# quoted like every other word sent to a device.
PACKAGE_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z][A-Za-z0-9_]*)+")
# Decimal, with a minus sign only when negative: how the service writes numbers.
WHOLE_NUMBER = re.compile(r"-?[0-9]+")
USAGE = ("usage: main_run.py [-task_id ID] [-pkg_path FILE] -package NAME [-activity ACT] "
         "[-count N] [-time SECS] [--simulate]")


def env_number(env, name, default, kind=float):
    raw = env.get(name, "")
    if raw == "":
        return default
    try:
        value = kind(raw)
    except ValueError:
        warn(f"ignoring {name}={raw!r}: not a number")
        return default
    return value if value >= 0 else default


def env_switch(env, name):
    raw = env.get(name, "")
    if raw in ("", "0"):
        return False
    if raw == "1":
        return True
    warn(f"ignoring {name}={raw!r}: not 0 or 1")
    return False


def default_lock_dir(env):
    # systemd gives the service (and so its runners) a RuntimeDirectory.
    runtime = env.get("RUNTIME_DIRECTORY", "").split(":")[0]
    if runtime:
        return os.path.join(runtime, "device-locks")
    return os.path.join("/tmp", f"monkey-runner-locks-{os.getuid()}")


@dataclasses.dataclass(frozen=True)


class Settings:
    """The runner's MONKEY_RUNNER_* environment, read once at the start."""

    status_url: str
    report_dir: str
    simulate: bool
    simulate_seconds: float
    events: int
    report_retry_seconds: float
    adb: str
    lock_dir: str
    device_wait_seconds: float
    device_grace_seconds: float = 60.0
    cancel_poll_seconds: float = 1.0
    # Kept out of the text form, so that no message can show it.
    token: str = dataclasses.field(repr=False, default="")

    @classmethod
    def from_env(cls, env):
        return cls(
            status_url=env.get("MONKEY_RUNNER_STATUS_URL") or DEFAULT_STATUS_URL,
            report_dir=env.get("MONKEY_RUNNER_REPORT_DIR") or os.path.join(RUNNER_DIR, "reports"),
            simulate=env_switch(env, "MONKEY_RUNNER_SIMULATE"),
            simulate_seconds=env_number(env, "MONKEY_RUNNER_SIMULATE_SECONDS", 5.0),
            events=env_number(env, "MONKEY_RUNNER_EVENTS", 500, int),
            report_retry_seconds=env_number(env, "MONKEY_RUNNER_REPORT_RETRY_SECONDS", 30.0),
            adb=env.get("MONKEY_RUNNER_ADB") or "adb",
            lock_dir=env.get("MONKEY_RUNNER_LOCK_DIR") or default_lock_dir(env),
            device_wait_seconds=env_number(env, "MONKEY_RUNNER_DEVICE_WAIT_SECONDS", 600.0),
            device_grace_seconds=env_number(env, "MONKEY_RUNNER_DEVICE_GRACE_SECONDS", 60.0),
            cancel_poll_seconds=env_number(env, "MONKEY_RUNNER_CANCEL_POLL_SECONDS", 1.0),
            token=env.get("MONKEY_RUNNER_TOKEN", ""),
        )


@dataclasses.dataclass


class Args:
    """The runner's command line. problems lists what was wrong with it; a task with problems
    ends ERROR (when its id could be read) before anything else is done."""

    task_id: int = 0
    pkg_path: str = ""
    package: str = ""
    activity: str = ""
    count: int = 1
    time: int = 60
    simulate: bool = False
    problems: list = dataclasses.field(default_factory=list)
    task_id_unreadable: bool = False


# Option name: (field, whether the value is a whole number).
OPTIONS = {"-task_id": ("task_id", True), "-pkg_path": ("pkg_path", False),
           "-package": ("package", False), "-activity": ("activity", False),
           "-count": ("count", True), "-time": ("time", True)}


def parse_args(argv):
    """Reads the service's fixed option pairs: each option is followed by its value, whatever
    that value looks like. A fault in one pair does not stop the others being read, so that the
    task id is known for the ERROR report whenever it is there."""
    args = Args()
    seen = set()
    i = 0
    while i < len(argv):
        name = argv[i]
        if name == "--simulate":
            args.simulate = True
            i += 1
            continue
        if name not in OPTIONS:
            args.problems.append(f"unknown argument {name!r}")
            i += 1
            continue
        field, numeric = OPTIONS[name]
        if i + 1 >= len(argv):
            args.problems.append(f"option {name} needs a value")
            if field == "task_id":
                args.task_id_unreadable = True
            break
        value = argv[i + 1]
        i += 2
        if name in seen:
            args.problems.append(f"option {name} given twice")
            if field == "task_id":
                args.task_id_unreadable = True
            continue
        seen.add(name)
        if numeric:
            if not WHOLE_NUMBER.fullmatch(value):
                args.problems.append(f"option {name} needs a whole number, not {value!r}")
                if field == "task_id":
                    args.task_id_unreadable = True
                continue
            value = int(value, 10)
        setattr(args, field, value)
    if "-package" not in seen:
        args.problems.append("option -package is missing")
    return args


def package_problem(name):
    """Why name cannot be passed to a device, or None."""
    # fullmatch: "$" would also accept a trailing newline.
    if PACKAGE_NAME.fullmatch(name):
        return None
    return (f"package name {name!r} is not an application id (dot-separated parts of letters, "
            "digits and _, each starting with a letter)")
