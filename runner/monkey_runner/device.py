"""adb and the device's shell: the runner's only road to a device."""

import os
import re
import shlex
import signal
import subprocess
import time

from .errors import POLL_SECONDS, STOP, RunnerError, warn

THROTTLE_MS = "300"
ADB_LIST_TIMEOUT = 30.0
DEVICE_STEP_TIMEOUT = 30.0
DUMPSYS_TIMEOUT = 30.0
VERSION_CODE = re.compile(r"\bversionCode=([0-9]+)")
# The process name of monkey on a device, which is what stops it there.
DEVICE_MONKEY = "com.android.commands.monkey"
DEVICE_STOP_TIMEOUT = 10.0


def run_until(cmd, deadline=None, cancel=None, merge=True, split=False):
    """Runs cmd, stopping it at the deadline (None: none) or when cancel (anything with
    is_set) is set; returns (output, exit status or None if it was stopped). The output is
    standard output and error as they came (merge), standard output followed by standard
    error, or (split) the pair of them."""
    # A session of its own, so that stopping it also stops what it started and nothing keeps
    # the output pipe open.
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT if merge and not split else subprocess.PIPE, text=True,
                            errors="replace", start_new_session=True)
    try:
        while True:
            slice_end = time.monotonic() + POLL_SECONDS
            if deadline is not None:
                slice_end = min(slice_end, deadline)
            try:
                out, err = proc.communicate(timeout=max(0.0, slice_end - time.monotonic()))
                return ((out, err or "") if split else out + (err or "")), proc.returncode
            except subprocess.TimeoutExpired:
                pass
            if (deadline is not None and time.monotonic() >= deadline) or \
                    (cancel is not None and cancel.is_set()):
                break
    finally:
        if proc.returncode is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            # Output read before the kill is kept by communicate and comes back here.
            out, err = proc.communicate()
    return ((out, err or "") if split else out + (err or "")), None


def device_shell(adb, serial, words):
    """The adb command that runs words on the device. adb joins the words after "shell" with
    blanks into one line for the device's shell, so each is quoted to stay one word."""
    return [adb, "-s", serial, "shell"] + [shlex.quote(w) for w in words]


def list_devices(adb):
    """Serials of the devices that adb sees in the "device" state, in adb's order. A failing
    adb is a RunnerError."""
    try:
        out, status = run_until([adb, "devices"], time.monotonic() + ADB_LIST_TIMEOUT, STOP)
    except OSError as e:
        raise RunnerError(f"adb devices failed: {e}") from None
    STOP.check()
    if status is None:
        raise RunnerError(f"adb devices did not answer within {ADB_LIST_TIMEOUT:g}s")
    if status != 0:
        raise RunnerError(f"adb devices failed with exit status {status}: {out.strip()[-200:]}")
    serials = []
    for line in out.splitlines():
        fields = line.split()
        # "SERIAL\tdevice"; offline and unauthorized devices cannot be driven.
        if len(fields) >= 2 and fields[1] == "device" and not line.startswith("List of"):
            serials.append(fields[0])
    return serials


def install(adb, serial, pkg_path, cancel):
    """Installs the package file on the device; returns an error text or None."""
    out, status = run_until([adb, "-s", serial, "install", "-r", pkg_path], cancel=cancel,
                            merge=False)
    if status is None:
        return "stopped during the install"
    # Old adb versions print Failure and still exit 0.
    if status != 0 or "Failure" in out:
        text = out.strip().splitlines()
        return "install failed: " + (text[-1] if text else f"exit status {status}")
    return None


def monkey_round(adb, serial, package, events, deadline, cancel, seed, throttle=THROTTLE_MS):
    """One monkey run on the device with the round's seed, stopped at the deadline; returns
    ((standard output, standard error), exit status or None when it was stopped)."""
    words = ["monkey", "-p", package, "-s", str(seed), "--throttle", str(throttle), "-v",
             str(events)]
    return run_until(device_shell(adb, serial, words), deadline, cancel, split=True)


def device_text(adb, serial, words, cancel):
    """What a short command on the device printed; "" when it failed or hung."""
    try:
        out, status = run_until(device_shell(adb, serial, words),
                                time.monotonic() + DEVICE_STEP_TIMEOUT, cancel, merge=False)
    except OSError:
        return ""
    return out if status == 0 else ""


def device_props(adb, serial, cancel):
    """The device's model and Android SDK level, read once per device."""
    model = device_text(adb, serial, ["getprop", "ro.product.model"], cancel).strip()
    sdk = device_text(adb, serial, ["getprop", "ro.build.version.sdk"], cancel).strip()
    return model, sdk


def parse_version_code(out):
    """The first "versionCode=N" of dumpsys package output (the installed build's), or None."""
    match = VERSION_CODE.search(out or "")
    return match.group(1) if match else None


def installed_version_code(adb, serial, package, cancel):
    """The versionCode of the package installed on the device, or None when the device does
    not tell (the crash reports then go without it)."""
    words = ["dumpsys", "package", package]
    try:
        out, status = run_until(device_shell(adb, serial, words),
                                time.monotonic() + DUMPSYS_TIMEOUT, cancel)
    except OSError:
        return None
    return parse_version_code(out) if status == 0 else None


def wait_for_device(adb, serial, grace):
    """Waits up to grace seconds for the device to come back; whether it did."""
    _, status = run_until([adb, "-s", serial, "wait-for-device"], time.monotonic() + grace,
                          STOP)
    return status == 0


def stop_monkey_on_device(adb, serial):
    """Ends monkey on the device itself: stopping the local adb leaves it running there."""
    try:
        run_until(device_shell(adb, serial, ["pkill", "-f", DEVICE_MONKEY]),
                  time.monotonic() + DEVICE_STOP_TIMEOUT)
    except OSError as e:
        warn(f"monkey on {serial} not stopped: {e}")
