"""scripts/mariadb.sh against real MariaDB servers on private data dirs and loopback ports:
a taken port, first starts killed half-way, a password file of an older first start, a server
that cannot start, the password kept off command lines."""

import glob
import os
import signal
import socket
import subprocess
import tempfile
import shutil
import time
import unittest

ROOT = os.environ.get("MONKEY_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "mariadb.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def datadir_pids(datadir):
    """Processes that run on the data dir, as the script itself finds them."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if f"--datadir={datadir}".encode() in args:
            pids.append(int(name))
    return pids


def client_option_file(directory, password):
    """A mode-600 option file with the password, so that no command line shows it."""
    path = os.path.join(directory, "client.cnf")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f'[client]\npassword="{password}"\n')
    return path


# Stands in front of a client program: records its arguments, and the mode of any option file it
# is given, then runs the real program.
CLIENT_SHIM = """#!/bin/bash
{
  printf '%q ' "$0" "$@"
  for a in "$@"; do
    [[ $a == --defaults-file=* ]] && printf 'mode=%s ' "$(stat -c %a "${a#--defaults-file=}")"
  done
  echo
} >>"$MARIADB_SHIM_LOG"
exec REAL "$@"
"""


def wait_stopped(pid, timeout=30):
    """Waits until the process is stopped (state T) by its own SIGSTOP."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        time.sleep(0.02)
    raise AssertionError(f"process {pid} did not reach its pause point")


class MariadbScriptTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="mariadb-sh-test-")
        self.datadirs = []

    def tearDown(self):
        for d in self.datadirs:
            subprocess.run([SCRIPT, "stop", d], capture_output=True)
            for pid in datadir_pids(d):  # what a killed start left behind
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.tmp)

    def new_datadir(self, name):
        d = os.path.join(self.tmp, name)
        self.datadirs.append(d)
        return d

    def start(self, datadir, port, pause_at=None):
        env = dict(os.environ)
        env.pop("MONKEY_MARIADB_SH_PAUSE_AT", None)
        if pause_at:
            env["MONKEY_MARIADB_SH_PAUSE_AT"] = pause_at
        return subprocess.Popen([SCRIPT, "start", datadir, str(port)], env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def start_and_wait(self, datadir, port):
        proc = self.start(datadir, port)
        out, err = proc.communicate(timeout=180)
        return proc.returncode, err

    def assert_usable(self, datadir, port, password=None):
        pwfile = datadir + ".password"
        self.assertTrue(os.path.isfile(pwfile))
        self.assertEqual(os.stat(pwfile).st_mode & 0o777, 0o600)
        self.assertFalse(os.path.exists(datadir + ".first-start"))
        self.assertFalse(os.path.exists(pwfile + ".new"))
        with open(pwfile) as f:
            pw = f.readline().rstrip("\n")
        if password is not None:
            self.assertEqual(pw, password)
        # Over TCP, as the service connects.
        cnf = client_option_file(self.tmp, pw)
        res = subprocess.run(["mariadb", f"--defaults-file={cnf}", "-h127.0.0.1", f"-P{port}",
                              "-uroot", "-N", "-e", "SHOW DATABASES LIKE 'qa'"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((res.returncode, res.stdout.strip()), (0, "qa"), res.stderr)
        self.assertEqual(subprocess.run([SCRIPT, "status", datadir]).returncode, 0)

    def test_taken_port_is_named_and_the_next_start_succeeds(self):
        for name, listening in [("listening socket", True), ("bound socket", False)]:
            with self.subTest(name):
                datadir = self.new_datadir(name.replace(" ", "-"))
                port = free_port()
                holder = socket.socket()
                holder.bind(("127.0.0.1", port))
                if listening:
                    holder.listen()
                code, err = self.start_and_wait(datadir, port)
                self.assertEqual(code, 1, err)
                self.assertIn(f"port {port} on 127.0.0.1 is already in use", err)
                self.assertIn("MONKEY_LOCAL_DB_PORT", err)
                if not listening:
                    # Found only by the server's bind: its own words from the error log.
                    self.assertIn("Address already in use", err)
                self.assertFalse(os.path.exists(datadir + ".password"))
                self.assertEqual(datadir_pids(datadir), [])
                holder.close()

                code, err = self.start_and_wait(datadir, port)
                self.assertEqual(code, 0, err)
                self.assertIn("did not finish", err)
                self.assert_usable(datadir, port)

    def test_first_start_killed_half_way_is_redone(self):
        # Each pause point, or a kill at a moment of the installer's choosing.
        for point in ["during-install", "installed", "started", "password-set"]:
            with self.subTest(point):
                datadir = self.new_datadir(point)
                port = free_port()
                proc = self.start(datadir, port, pause_at=point)
                if point == "during-install":
                    while not os.path.isdir(os.path.join(datadir, "mysql")):
                        self.assertIsNone(proc.poll(), "the start ended before it could be killed")
                        time.sleep(0.01)
                else:
                    wait_stopped(proc.pid)
                # Only the script dies; what it started runs on, as after a lost terminal.
                proc.kill()
                proc.wait()
                proc.stdout.close()
                proc.stderr.close()
                self.assertFalse(os.path.exists(datadir + ".password"))

                code, err = self.start_and_wait(datadir, port)
                self.assertEqual(code, 0, err)
                self.assert_usable(datadir, port)
                self.assertEqual(len(datadir_pids(datadir)), 1, "one server, no leftovers")

    def test_password_file_of_an_older_unfinished_start_is_applied(self):
        # The state an older version of the script left: the file written, the password unset.
        datadir = self.new_datadir("older")
        port = free_port()
        proc = self.start(datadir, port, pause_at="started")
        wait_stopped(proc.pid)
        proc.kill()
        proc.communicate()
        with open(datadir + ".password", "w") as f:
            f.write("olderSecret42\n")
        os.chmod(datadir + ".password", 0o600)
        os.remove(datadir + ".first-start")

        code, err = self.start_and_wait(datadir, port)
        self.assertEqual(code, 0, err)
        self.assertIn("setting the root password", err)
        self.assert_usable(datadir, port, password="olderSecret42")

    def test_password_is_on_no_command_line(self):
        # Every client the script runs goes through a shim that records its arguments: a first
        # start, a start of a running server, a start after a stop, and a status.
        shims = os.path.join(self.tmp, "shims")
        os.mkdir(shims)
        log = os.path.join(self.tmp, "clients.log")
        for name in ["mariadb", "mariadb-admin"]:
            real = shutil.which(name)
            self.assertIsNotNone(real, name)
            path = os.path.join(shims, name)
            with open(path, "w") as f:
                f.write(CLIENT_SHIM.replace("REAL", real))
            os.chmod(path, 0o755)
        env = dict(os.environ, PATH=shims + os.pathsep + os.environ["PATH"],
                   MARIADB_SHIM_LOG=log)
        datadir = self.new_datadir("no-argv")
        port = free_port()
        for args in [["start", datadir, str(port)], ["start", datadir, str(port)],
                     ["stop", datadir], ["start", datadir, str(port)], ["status", datadir]]:
            res = subprocess.run([SCRIPT] + args, env=env, capture_output=True, text=True,
                                 timeout=180)
            self.assertEqual(res.returncode, 0, (args, res.stderr))
        self.assert_usable(datadir, port)

        with open(datadir + ".password") as f:
            pw = f.readline().rstrip("\n")
        with open(log) as f:
            calls = f.read().splitlines()
        self.assertNotIn(pw, "\n".join(calls))
        # The shims saw the calls that need the password, each with a private option file.
        with_password = [c for c in calls if "--defaults-file=" in c]
        self.assertTrue(any("CREATE\\ DATABASE" in c for c in with_password), calls)
        self.assertTrue(any("SELECT\\ 1" in c for c in with_password), calls)
        for c in with_password:
            self.assertIn("mode=600 ", c)
        self.assertFalse(any("--password" in c for c in calls), calls)
        # The option files went with their runs.
        self.assertEqual(glob.glob(datadir + ".client.*"), [])

    def test_failed_server_start_shows_its_error_log(self):
        datadir = self.new_datadir("broken")
        port = free_port()
        code, err = self.start_and_wait(datadir, port)
        self.assertEqual(code, 0, err)
        subprocess.run([SCRIPT, "stop", datadir], check=True)
        # A system table the server cannot open makes it give up at start.
        with open(os.path.join(datadir, "ibdata1"), "r+b") as f:
            f.write(b"\xff" * 65536)

        code, err = self.start_and_wait(datadir, port)
        self.assertEqual(code, 1, err)
        self.assertIn("could not start", err)
        self.assertIn("--- last lines of", err)
        self.assertIn("[ERROR]", err)
        self.assertLessEqual(err.count("\n"), 30)
        self.assertEqual(datadir_pids(datadir), [])


if __name__ == "__main__":
    unittest.main()
