"""How a run ends early, and how the runner speaks: every line it writes starts
"main_run: "."""

import signal
import sys
import time

# How often blocking steps look at a pending stop: a signal handler only records it.
POLL_SECONDS = 0.2


class RunnerError(Exception):
    """A failure that ends the task with ERROR."""


class Stopped(Exception):
    """A stop signal arrived; the run ends with ERROR."""


class Cancelled(Stopped):
    """The task was cancelled through the service; the run ends with CANCELLED."""


class StopFlag:
    """Set by the signal handler (a plain assignment, safe at any point of the main thread) or
    by the cancel watch (likewise a plain assignment); read by every loop that may wait."""

    def __init__(self):
        self.signum = None
        self.cancelled_at = None  # time.time() when the service's cancel was seen

    def is_set(self):
        return self.signum is not None or self.cancelled_at is not None

    def check(self):
        if self.signum is not None:
            raise Stopped(f"stopped by {signal.Signals(self.signum).name}")
        if self.cancelled_at is not None:
            raise Cancelled("cancelled through the service")

    def wait(self, seconds):
        """Sleeps up to seconds; raises Stopped as soon as a stop is pending."""
        end = time.monotonic() + seconds
        while True:
            self.check()
            left = end - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(left, POLL_SECONDS))


STOP = StopFlag()


def warn(text):
    print(f"main_run: {text}", file=sys.stderr, flush=True)


def say(text):
    print(f"main_run: {text}", flush=True)


def on_stop_signal(signum, frame):
    # Only recorded: the loops that may wait look at it and end the run with ERROR.
    if STOP.signum is None:
        STOP.signum = signum
