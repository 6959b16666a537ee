#!/usr/bin/env python3
"""Reference runner: drives monkey runs on Android devices for one task.

The service starts it in its runner directory as

    python3 main_run.py -task_id ID -pkg_path FILE -package NAME -activity ACT -count N -time SECS

and this script reports the task's progress to the service's status endpoint: RUNNING at the
start, RUNNING with the crash count so far after each monkey round, then FINIASHED with the
final crash count. Every other ending is ERROR (with the crash count so far): a bad argument, a
package name that is not an application id, a missing or empty package file, adb missing or
failing, no device attached or free within the wait, an unsafe lock directory, SIGTERM or
SIGINT, or an unexpected failure. The reason goes to standard error and into the report; the
exit status is 1 (128 + the signal's number after a signal; 2 when the task id itself cannot be
read, so that nobody can be told).

The arguments are read in pairs, option then value, so a value that starts with "-" is a value.
The package name must be an Android application id (letters, digits and "_", at least two
dot-separated parts, each starting with a letter); any other name ends ERROR before adb is
called at all. Every word sent after `adb shell` is quoted for the device's shell, which parses
the line that adb joins from them.

With devices (`adb devices` lists some in the "device" state) it leases up to -count of them
that no other runner on this host holds, waiting a bounded time while none is attached or free.
It installs the package on each, runs `monkey` repeatedly until -time seconds have passed,
counts crashes (posted as crash_count) and ANRs (kept in the report) and writes a JSON report,
one entry per device. The crash and ANR blocks of each round (standard output and standard
error apart) go to the service's crash route beside the status endpoint, one request per
distinct block per device per round with its count; a refused one is said on standard error
and the run goes on. Only when asked (MONKEY_RUNNER_SIMULATE=1 or --simulate) does it leave
the devices alone: it says so in one line and sleeps a bounded time instead.

Device leases: one file <serial>.lock per device in the lock directory, held with an exclusive
flock (a lease ends with its process). The directory must be a real directory (not a symbolic
link) owned by the runner's user with no group or other access; the runner creates it so. While
it holds a lease, the lock file holds exactly one line naming the holder:

    task_id=<task id> pid=<runner pid>

(the task id is 0 for a run without a task). The file is truncated and rewritten under the lock
each time a lease is taken, so a reader that sees a line without the lock may see a stale one.

Environment (read once at the start):
  MONKEY_RUNNER_STATUS_URL      status endpoint (default http://127.0.0.1:6364/api/monkey/v1/task/status)
  MONKEY_RUNNER_TOKEN           when set, sent as "Authorization: Bearer <token>" with every
                                request to the service; never printed
  MONKEY_RUNNER_REPORT_DIR      where reports go (default: "reports" beside this script)
  MONKEY_RUNNER_SIMULATE        1: simulate the run instead of driving devices (default 0)
  MONKEY_RUNNER_SIMULATE_SECONDS  upper bound of a simulated run's sleep (default 5)
  MONKEY_RUNNER_EVENTS          events per monkey run (default 500)
  MONKEY_RUNNER_REPORT_RETRY_SECONDS  how long a failed status post is retried (default 30)
  MONKEY_RUNNER_ADB             the adb program (default adb, looked up in PATH)
  MONKEY_RUNNER_LOCK_DIR        device lease files (default: $RUNTIME_DIRECTORY/device-locks
                                under systemd, else /tmp/monkey-runner-locks-<uid>)
  MONKEY_RUNNER_DEVICE_WAIT_SECONDS  how long to wait for an attached, free device (default 600)
  MONKEY_RUNNER_DEVICE_GRACE_SECONDS how long a device that dropped off may take to come back
                                before it counts as lost (default 60)
  MONKEY_RUNNER_CANCEL_POLL_SECONDS  how often the service is asked whether the task was
                                cancelled (default 1)

The code is the package monkey_runner beside this file (installed with it); this file is
only its entry point. Python 3 standard library only.
"""

import sys

from monkey_runner.run import main

if __name__ == "__main__":
    sys.exit(main())
