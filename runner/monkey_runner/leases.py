"""Device leases: one flock per device, so that runners on one host never share one."""

import errno
import fcntl
import os
import stat
import time
import urllib.parse

from .device import list_devices
from .errors import STOP, RunnerError, say, warn


def open_lock_dir(path):
    """A descriptor of the lock directory, created when missing. Anyone else who could write
    in it could hold or remove a lease, so it must be a real directory of this user's with no
    group or other access."""
    try:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass  # checked below, whoever made it
    except OSError as e:
        raise RunnerError(f"cannot use the lock directory {path}: {e}") from None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR):
            kind = "a symbolic link" if os.path.islink(path) else "not a directory"
            raise RunnerError(f"the lock directory {path} is {kind}") from None
        raise RunnerError(f"cannot use the lock directory {path}: {e}") from None
    st = os.fstat(fd)
    problem = None
    if st.st_uid != os.geteuid():
        problem = f"is owned by uid {st.st_uid}, not by this runner's uid {os.geteuid()}"
    elif st.st_mode & 0o077:
        problem = (f"has mode {stat.S_IMODE(st.st_mode):04o}: group or others have access "
                   "(it must be 0700)")
    if problem:
        os.close(fd)
        raise RunnerError(f"the lock directory {path} {problem}")
    return fd


def lease_line(task_id, pid):
    """What a held lock file says; the device scanner reads this very format."""
    return f"task_id={task_id} pid={pid}\n"


class Leases:
    """Device leases of this runner: an exclusive flock on <lock dir>/<serial>.lock per device.
    The kernel drops a lock with the last descriptor of it, so a runner that dies frees its
    devices; the descriptors are not inherited by adb or monkey."""

    def __init__(self, lock_dir, task_id):
        self.lock_dir = lock_dir
        self.task_id = task_id
        self.dir_fd = None
        self.held = {}

    def open(self):
        self.dir_fd = open_lock_dir(self.lock_dir)

    @staticmethod
    def name(serial):
        # Serials such as "192.168.1.5:5555" or "emulator-5554"; anything else is escaped.
        return urllib.parse.quote(serial, safe="") + ".lock"

    def try_take(self, serial):
        name = self.name(serial)
        try:
            fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                         dir_fd=self.dir_fd)
        except OSError as e:
            raise RunnerError(f"cannot open {os.path.join(self.lock_dir, name)}: {e}") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            os.close(fd)
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                return False
            raise RunnerError(f"cannot lock {os.path.join(self.lock_dir, name)}: {e}") from None
        # Who holds it, for the waiting runners' messages and the device scanner.
        os.ftruncate(fd, 0)
        os.pwrite(fd, lease_line(self.task_id, os.getpid()).encode(), 0)
        self.held[serial] = fd
        return True

    def holder(self, serial):
        try:
            fd = os.open(self.name(serial), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC,
                         dir_fd=self.dir_fd)
        except OSError:
            return "?"
        with os.fdopen(fd, encoding="utf-8", errors="replace") as f:
            return f.read(200).strip() or "?"

    def close(self):
        for fd in self.held.values():
            os.close(fd)
        self.held.clear()
        if self.dir_fd is not None:
            os.close(self.dir_fd)
            self.dir_fd = None


def lease_devices(adb, args, leases, wait_seconds):
    """Leases up to -count free devices, waiting while none is attached or every attached one
    is leased; fails after wait_seconds."""
    if args.count <= 0:
        raise RunnerError(f"device count {args.count} is not positive")
    deadline = time.monotonic() + wait_seconds
    waiting = None
    while True:
        serials = list_devices(adb)
        taken = []
        for serial in serials:
            if len(taken) == args.count:
                break
            if leases.try_take(serial):
                taken.append(serial)
        if taken:
            if len(serials) < args.count:
                warn(f"{args.count} devices asked for, {len(serials)} attached; using those")
            elif len(taken) < args.count:
                warn(f"{args.count} devices asked for, {len(taken)} free; using those")
            return taken
        busy = ", ".join(f"{s} ({leases.holder(s)})" for s in serials)
        if time.monotonic() >= deadline:
            if serials:
                raise RunnerError(f"no free device within {wait_seconds:g}s: {busy}")
            raise RunnerError(f"no device attached within {wait_seconds:g}s "
                              "(MONKEY_RUNNER_SIMULATE=1 simulates a run)")
        # Said once, and again when the reason to wait changes.
        if waiting != bool(serials):
            say((f"every device is leased: {busy}" if serials else "no device attached") +
                f"; waiting up to {wait_seconds:g}s")
            waiting = bool(serials)
        STOP.wait(min(1.0, max(0.0, deadline - time.monotonic())))
