"""Seeds and replays: every monkey round's recorded seed, and how a replay task replays one
seed's event sequence on a device of the original's model and SDK."""

import dataclasses
import secrets
import urllib.error

from .client import post_form
from .device import device_props
from .errors import STOP, RunnerError, warn
from .evidence import cap_evidence

# monkey -s takes a long; a 31-bit seed reads the same in every tool.
SEED_LIMIT = 2 ** 31
REPLAY_NOTE_MAX = 1024


def new_seed():
    return secrets.randbelow(SEED_LIMIT)


@dataclasses.dataclass
class ReplayPlan:
    """What a replay task replays: one seed's event sequence, `runs` times."""

    seed: int
    throttle: int
    events: int
    model: str
    sdk: str
    runs: int
    signature: str

    def wants(self, model, sdk):
        return (not self.model or model == self.model) and (not self.sdk or sdk == self.sdk)

    def describe(self):
        return f"model {self.model or '?'}, SDK {self.sdk or '?'}"


def fetch_replay_plan(settings, task_id):
    """The task's replay plan from the service; None for a task that replays nothing, or when
    the service has no such route."""
    if task_id <= 0:
        return None
    try:
        data = post_form(settings, "replay/plan", {"task_id": str(task_id)})
    except (ValueError, OSError, urllib.error.URLError):
        return None
    if not isinstance(data, dict):
        return None
    try:
        return ReplayPlan(int(data["seed"]), int(data["throttle"]), int(data["events"]),
                          str(data["model"]), str(data["sdk"]), int(data["runs"]),
                          str(data["signature"]))
    except (KeyError, TypeError, ValueError):
        raise RunnerError(f"unreadable replay plan: {data!r}") from None


def post_replay_outcome(settings, task_id, state, runs=None, note=""):
    form = {"task_id": str(task_id), "state": state,
            "note": cap_evidence(note, REPLAY_NOTE_MAX - 64)}
    if runs is not None:
        form["runs"] = str(runs)
    try:
        post_form(settings, "replay/outcome", form)
    except (ValueError, OSError, urllib.error.URLError) as e:
        warn(f"replay outcome {state} for task {task_id} not recorded: {e}")


class ReplayDevices:
    """Accepts the devices a replay may run on (the original's model and SDK), and tells the
    service once per reason while it waits for one."""

    def __init__(self, adb, plan, settings, task_id):
        self.adb, self.plan, self.settings, self.task_id = adb, plan, settings, task_id
        self.props = {}

    def __call__(self, serial):
        if serial not in self.props:
            self.props[serial] = device_props(self.adb, serial, STOP)
        return self.plan.wants(*self.props[serial])

    def waiting(self, note):
        post_replay_outcome(self.settings, self.task_id, "waiting", note=note)
