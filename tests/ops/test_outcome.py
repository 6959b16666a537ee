"""A task's outcome and its cancel through the real service, the reference runner, monkeyctl
and the MariaDB of scripts/test.sh, with a fake adb whose devices misbehave each in its own way
(the service's fixed /home paths on a private tmpfs, as in test_road.py). Each case is one task:
the devices' outcomes and the task's outcome as the service keeps them, and monkeyctl's exit
status (4 for an incomplete run, 0 for the healthy ones). A cancel, by `monkeyctl cancel` or by
SIGINT to `monkeyctl create --wait`, stops the long monkeys on the devices themselves, frees the
leases and ends CANCELLED; a runner killed with SIGKILL ends ERROR with the reason."""

import fcntl
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest

import test_road as road

# The fake adb. The task comes from the runner that called it (its parent's command line); the
# devices of task N are listed in $FAKE_STATE/task-N (all of them for any other caller). By
# serial: OK* finish every round, SHORT* stop after 7 events, GONE* go away 3 s after their first
# use for good, BACK* for 1.5 s, NOMONKEY* have no monkey, LONG* run a monkey that only a kill on
# the device (pkill through adb shell) stops. Every monkey prints one ANR-free, crash-free round.
FAKE_ADB = textwrap.dedent("""\
    #!/usr/bin/env python3
    import os, re, signal, sys, time
    state = os.environ["FAKE_STATE"]
    args = sys.argv[1:]
    def task():
        try:
            with open(f"/proc/{os.getppid()}/cmdline", "rb") as f:
                words = f.read().split(b"\\0")
            return words[words.index(b"-task_id") + 1].decode()
        except (OSError, ValueError, IndexError):
            return None
    if args == ["devices"]:
        t = task()
        path = os.path.join(state, f"task-{t}")
        for _ in range(200):
            if t is None or os.path.exists(path):
                break
            time.sleep(0.05)
        with open(path if t else os.path.join(state, "all")) as f:
            serials = f.read().split()
        print("List of devices attached")
        for s in serials:
            print(f"{s}\\tdevice")
        sys.exit(0)
    serial = args[1]
    first = os.path.join(state, f"first-{serial}")
    if not os.path.exists(first):
        with open(first, "w") as f:
            f.write(str(time.time()))
    with open(first) as f:
        age = time.time() - float(f.read())
    def away():
        return (serial.startswith("GONE") and age > 3) or \\
            (serial.startswith("BACK") and 3 < age < 4.5)
    if args[2] == "wait-for-device":
        while True:
            with open(first) as f:
                age = time.time() - float(f.read())
            if not away():
                sys.exit(0)
            time.sleep(0.1)
    if away():
        print(f"error: device '{serial}' not found", file=sys.stderr)
        sys.exit(1)
    if args[2] == "install":
        print("Success")
        sys.exit(0)
    words = args[3:]
    if words[:1] == ["pkill"]:
        pid_file = os.path.join(state, f"monkey-{serial}.pid")
        try:
            with open(pid_file) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        except (OSError, ValueError):
            pass
        sys.exit(0)
    if words[:1] == ["monkey"]:
        count = int(words[-1])
        if serial.startswith("NOMONKEY"):
            print("/system/bin/sh: monkey: inaccessible or not found", file=sys.stderr)
            sys.exit(127)
        print(f":Monkey: seed=1 count={count}", flush=True)
        if serial.startswith("LONG"):
            # The device's own process: the local adb's end does not reach it.
            pid = os.fork()
            if pid == 0:
                # On a device its output goes through adbd, not through the local adb's pipes.
                null = os.open(os.devnull, os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(null, fd)
                os.setsid()
                with open(os.path.join(state, f"monkey-{serial}.pid"), "w") as f:
                    f.write(str(os.getpid()))
                signal.signal(signal.SIGHUP, signal.SIG_IGN)
                while True:
                    time.sleep(0.1)
            while True:
                try:
                    os.kill(pid, 0)
                except OSError:
                    break
                time.sleep(0.1)
                os.waitpid(pid, os.WNOHANG)
            sys.exit(0)
        time.sleep(0.3)
        if serial.startswith("SHORT"):
            print("Events injected: 7\\n** Monkey aborted due to error.")
            sys.exit(0)
        print(f"Events injected: {count}\\n// Monkey finished")
        sys.exit(0)
    sys.exit(2)
    """)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@unittest.skipUnless(road.SERVICE_BIN, "MONKEY_SERVICE_BIN is not set")
class OutcomeTest(road.RoadTest):
    """The road test's service, with this file's fake adb and a short device grace."""

    def extra_env(self):
        self.state = os.path.join(self.tmp, "state")
        os.makedirs(self.state)
        with open(os.path.join(self.state, "all"), "w") as f:
            f.write("")
        return {"FAKE_STATE": self.state, "MONKEY_RUNNER_DEVICE_GRACE_SECONDS": "3"}

    # The road's set-up writes its own fake adb; this one replaces it before any task runs.
    def start(self):
        with open(os.path.join(self.tmp, "bin", "adb"), "w") as f:
            f.write(FAKE_ADB)

    @unittest.skip("the road's own case, run by test_road.py")
    def test_ci_step_fails_on_crashes_and_passes_without(self):
        pass

    @unittest.skip("the road's own case, run by test_road.py")
    def test_ci_step_fails_only_on_new_crashes(self):
        pass

    def devices_of(self, task_id, serials):
        with open(os.path.join(self.state, f"task-{task_id}.tmp"), "w") as f:
            f.write(" ".join(serials))
        os.replace(os.path.join(self.state, f"task-{task_id}.tmp"),
                   os.path.join(self.state, f"task-{task_id}"))

    def create(self, package, devices, *extra):
        """monkeyctl create --wait, started; returns (process, task id) once it said the id."""
        proc = self.ctl("create", "--package", package, "--package-url", self.package_url,
                        "--time", "12", "--devices", str(devices), "--wait", "--timeout", "120",
                        "--interval", "0.3", *extra)
        line = proc.stdout.readline()
        if not line.startswith("task "):
            self.fail(line + proc.communicate()[1])
        return proc, int(line.split()[1])

    def outcome(self, task_id):
        res = self.ctl("show", str(task_id))
        out = res.communicate()[0]
        detail = subprocess.run(
            ["curl", "-s", f"http://127.0.0.1:{road.PORT}/api/monkey/v1/task/detail?task_id="
                           f"{task_id}&outcome=1"], capture_output=True, text=True, check=True)
        return json.loads(detail.stdout)["data"], out

    def test_each_kind_of_device_gets_its_outcome(self):
        self.start()
        cases = [
            # name, serials, status, result, device outcomes, monkeyctl exit, text in the reason
            ("healthy", ["OK1"], "FINIASHED", "passed", ["ok"], 0, ""),
            ("monkey stops after 7 events", ["SHORT1"], "FINIASHED", "incomplete",
             ["incomplete"], 4, "7 of 50 events injected per round on SHORT1"),
            ("device gone for good", ["GONE1"], "FINIASHED", "incomplete", ["lost"], 4,
             "GONE1: lost at 0:0"),
            ("device back within the grace", ["BACK1"], "FINIASHED", "passed", ["ok"], 0, ""),
            ("monkey missing on one device", ["OK2", "NOMONKEY1"], "FINIASHED", "incomplete",
             ["ok", "incomplete"], 4, "NOMONKEY1: "),
        ]
        started = []
        for name, serials, *_ in cases:
            proc, task_id = self.create("com.example.app", len(serials))
            self.devices_of(task_id, serials)
            started.append((proc, task_id))
        for (name, serials, status, result, outcomes, code, why), (proc, task_id) in \
                zip(cases, started):
            with self.subTest(name):
                out, err = proc.communicate(timeout=150)
                self.assertEqual(proc.returncode, code, out + err)
                data, shown = self.outcome(task_id)
                self.assertEqual(data["status"], status)
                self.assertEqual(data["outcome"]["result"], result, data["outcome"])
                self.assertEqual([d["outcome"] for d in data["outcome"]["devices"]], outcomes)
                self.assertIn(why, data["outcome"]["reason"])
                if code == 4:
                    self.assertIn("INCOMPLETE: " + why, out.splitlines()[-1])
                for d in data["outcome"]["devices"]:
                    self.assertIn(f"  {d['serial']} ", shown)
                    if d["outcome"] == "ok":
                        # Every round complete but one: cut by the deadline, or lost a while.
                        self.assertGreaterEqual(d["rounds_complete"], d["rounds"] - 1)
                        self.assertGreater(d["rounds"], 3)
                        self.assertGreater(d["events_injected"], 0)

    def lease_free(self, serial):
        with open(os.path.join(self.tmp, "locks", f"{serial}.lock"), "a+") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except OSError:
                return False

    def wait_monkeys(self, serials):
        pids = {}
        end = time.monotonic() + 30
        while len(pids) < len(serials) and time.monotonic() < end:
            for s in serials:
                try:
                    with open(os.path.join(self.state, f"monkey-{s}.pid")) as f:
                        pids[s] = int(f.read())
                except (OSError, ValueError):
                    pass
            time.sleep(0.1)
        self.assertEqual(len(pids), len(serials), self.service_log())
        return pids

    def test_cancel_stops_the_monkeys_on_the_devices(self):
        self.start()
        for how, serials in (("monkeyctl cancel", ["LONG1", "LONG2"]),
                             ("SIGINT to the wait", ["LONG3", "LONG4"])):
            with self.subTest(how):
                proc, task_id = self.create("com.example.app", 2)
                self.devices_of(task_id, serials)
                pids = self.wait_monkeys(serials)
                asked = time.monotonic()
                if how == "monkeyctl cancel":
                    cancel = self.ctl("cancel", str(task_id))
                    self.assertEqual(cancel.wait(30), 0, cancel.communicate())
                else:
                    proc.send_signal(signal.SIGINT)
                while any(alive(p) for p in pids.values()) and time.monotonic() - asked < 10:
                    time.sleep(0.05)
                self.assertLess(time.monotonic() - asked, 5.0,
                                "monkeys still running\n" + self.service_log())
                out, err = proc.communicate(timeout=60)
                if how == "monkeyctl cancel":
                    self.assertEqual(proc.returncode, 1, out + err)
                    self.assertIn("CANCELLED: the task was cancelled", out)
                else:
                    self.assertEqual(proc.returncode, 130, out + err)
                    self.assertIn(f"task {task_id} cancelled", err)
                data = None
                end = time.monotonic() + 15
                while time.monotonic() < end:
                    data, _ = self.outcome(task_id)
                    if data["status"] == "CANCELLED":
                        break
                    time.sleep(0.2)
                self.assertEqual(data["status"], "CANCELLED")
                self.assertEqual(data["outcome"]["result"], "cancelled")
                for s in serials:
                    self.assertTrue(self.lease_free(s), s)
                # A cancel of the ended task changes nothing.
                again = self.ctl("cancel", str(task_id))
                _, err = again.communicate(timeout=30)
                self.assertEqual(again.returncode, 2)
                self.assertIn("task already ended", err)

    def test_a_runner_killed_mid_run_ends_error(self):
        self.start()
        proc, task_id = self.create("com.example.app", 1)
        self.devices_of(task_id, ["OK9"])
        # The runner's pid from its lease, as the device scanner reads it.
        runner = None
        end = time.monotonic() + 30
        while runner is None and time.monotonic() < end:
            try:
                with open(os.path.join(self.tmp, "locks", "OK9.lock")) as f:
                    line = f.read()
                if line.startswith(f"task_id={task_id} pid="):
                    runner = int(line.split("pid=")[1])
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
        self.assertIsNotNone(runner)
        time.sleep(2)
        killed = time.monotonic()
        os.kill(runner, signal.SIGKILL)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, out + err)
        self.assertLess(time.monotonic() - killed, 5.0, out + self.service_log())
        self.assertIn("ERROR: the run ended with ERROR: the runner ended without a final "
                      "status: signal: killed", out)
        self.assertTrue(self.lease_free("OK9"))


if __name__ == "__main__":
    unittest.main()
