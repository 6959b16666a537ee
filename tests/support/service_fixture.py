"""The real service for Python tests: a scratch database on the MariaDB of scripts/test.sh
(MONKEY_TEST_DB_*), fake programs first in the service's PATH, and, as root, a private /home on a
tmpfs in a mount namespace of its own, so that task jobs find the runner directory and leave
nothing on the machine."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

PORT = 6364
BASE = f"http://127.0.0.1:{PORT}"


def test_db():
    """(host, port, user, password) of the test server, or None when it is not configured."""
    host = os.environ.get("MONKEY_TEST_DB_HOST")
    if not host:
        return None
    password = ""
    if os.environ.get("MONKEY_TEST_DB_PASSWORD_FILE"):
        with open(os.environ["MONKEY_TEST_DB_PASSWORD_FILE"]) as f:
            password = f.read().strip()
    return (host, os.environ.get("MONKEY_TEST_DB_PORT", "3306"),
            os.environ.get("MONKEY_TEST_DB_USER", "root"), password)


def sql(db, statement):
    host, port, user, password = db
    subprocess.run(["mariadb", "-h", host, "-P", port, "-u", user, "-e", statement],
                   env=dict(os.environ, MYSQL_PWD=password), check=True, capture_output=True,
                   timeout=60)


def listening(port, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(path, timeout=10):
    """(status, headers, body bytes) of a GET to the service."""
    try:
        with urllib.request.urlopen(BASE + path, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def post_form(path, fields, timeout=10):
    data = urllib.parse.urlencode(fields).encode()
    with urllib.request.urlopen(BASE + path, data=data, timeout=timeout) as r:
        return r.status, r.read()


class Service:
    """The monkey-service binary (MONKEY_SERVICE_BIN) on port 6364 against a scratch database."""

    def __init__(self, db, fakes, env=None):
        self.db = db
        self.env = env or {}
        self.fakes = {}
        self.fakes.update(fakes)
        self.tmp = tempfile.mkdtemp(prefix="service-fixture-")
        self.fake_dir = os.path.join(self.tmp, "bin")
        os.mkdir(self.fake_dir)
        for name, body in self.fakes.items():
            path = os.path.join(self.fake_dir, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        self.name = "board_" + uuid.uuid4().hex[:12]
        sql(db, f"CREATE DATABASE `{self.name}` CHARACTER SET utf8mb4")
        self.proc = None
        self.out = None

    def start(self):
        host, port, user, password = self.db
        env = dict(os.environ, MONKEY_DB_HOST=host, MONKEY_DB_PORT=port, MONKEY_DB_USER=user,
                   MONKEY_DB_PASSWORD=password, MONKEY_DB_NAME=self.name,
                   MONKEY_HTTP_MODE="release",
                   PATH=self.fake_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        env.pop("MONKEY_DB_PASSWORD_FILE", None)
        env.update(self.env)
        cmd = [os.environ["MONKEY_SERVICE_BIN"]]
        if os.geteuid() == 0:
            cmd = ["/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                   "/bin/mount -t tmpfs -o mode=755 tmpfs /home && "
                   "/bin/mkdir -p /home/app/fuzzbay /home/tmp/pkg && exec \"$0\" \"$@\""] + cmd
        self.out = open(os.path.join(self.tmp, "service.log"), "ab")
        self.proc = subprocess.Popen(cmd, env=env, stdout=self.out, stderr=subprocess.STDOUT)
        if not listening(PORT, 30):
            raise AssertionError("the service did not listen:\n" + self.log())

    def stop(self):
        if self.proc is None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        self.out.close()

    def log(self):
        try:
            with open(os.path.join(self.tmp, "service.log"), errors="replace") as f:
                return f.read()[-6000:]
        except OSError:
            return ""

    def close(self):
        self.stop()
        try:
            sql(self.db, f"DROP DATABASE IF EXISTS `{self.name}`")
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)


# A wget stand-in: writes a small file where -O says.
FAKE_WGET = 'while [ $# -gt 0 ]; do [ "$1" = -O ] && { shift; echo apk > "$1"; }; shift; done\n'
