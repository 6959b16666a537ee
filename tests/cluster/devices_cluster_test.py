#!/usr/bin/env python3
"""The farm's device inventory on a three-host farm (scripts/cluster.sh with the device scan
on): each host's instance scans its own fake adb every second and writes its rows through its
own Galera node. The devices route of any instance shows all three hosts; with host 2's
instance stopped, host 2 is silent after three periods and its devices are not counted free;
`monkeyctl create --place` sends a task to the host with the most free devices, and its job
runs there.

Run by `scripts/cluster.sh test` (after the other farms) or `scripts/cluster.sh test-devices`.
The farm's state goes to a fresh directory under MONKEY_CLUSTER_TMP (default /dev/shm), kept
with checks.txt when a check fails."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLUSTER = os.path.join(ROOT, "scripts", "cluster.sh")
MONKEYCTL = os.path.join(ROOT, "monkeyctl", "monkeyctl")
NET = os.environ.get("MONKEY_CLUSTER_NET", "10.213.0")
INSTANCES = (1, 2, 3)
PERIOD = 1  # seconds between two scans of a host
# Each host's own serials: host 3 has the most free devices, host 1 one offline beside them.
DEVICES = {
    1: ["h1-a device model:Pixel_6", "h1-b device model:Pixel_6", "h1-c offline"],
    2: ["h2-a device model:Pixel_7", "h2-b device model:Pixel_7", "h2-c device model:Pixel_7"],
    3: [f"h3-{k} device model:Pixel_8" for k in "abcd"],
}
STOPPED = 2

failures = []
STATE = ""


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"CHECK FAILED: {what}", flush=True)
        with open(os.path.join(STATE, "checks.txt"), "a", encoding="utf-8") as f:
            f.write(f"{time.strftime('%H:%M:%S')} {what}\n")
    return ok


def farm(*args, timeout=600):
    subprocess.run([CLUSTER, *args], check=True, timeout=timeout)


def url(i):
    return f"http://{NET}.2{i}:6364"


def inventory(i):
    with urllib.request.urlopen(url(i) + "/api/monkey/v1/devices", timeout=15) as r:
        answer = json.loads(r.read())
    if answer.get("code") != 200:
        raise RuntimeError(f"instance {i}: {answer}")
    return answer["data"]


def wait_inventory(i, ok, limit, what):
    end = time.monotonic() + limit
    last = None
    while time.monotonic() < end:
        try:
            last = inventory(i)
            if ok(last):
                return last
        except (OSError, ValueError, RuntimeError) as e:
            last = str(e)
        time.sleep(0.3)
    check(False, f"instance {i}: {what} within {limit} s; last: {json.dumps(last)[:2000]}")
    return last if isinstance(last, dict) else {"hosts": [], "totals": {}}


def hosts_of(inv):
    return {h["host"]: h for h in inv.get("hosts", [])}


def monkeyctl(*args):
    # The other hosts are other origins: --place sends the token to them only when listed.
    env = dict(os.environ, MONKEY_PLACE_HOSTS=",".join(url(n) for n in (1, 2, 3)))
    return subprocess.run([sys.executable, MONKEYCTL, "--server", url(1), *args],
                          capture_output=True, text=True, timeout=120, env=env)


def main():
    for i, lines in DEVICES.items():
        with open(os.path.join(STATE, f"adb-host{i}"), "w") as f:
            f.write("".join(line + "\n" for line in lines))
    farm("up", "--nodes-only")
    farm("services")

    # 1. Every instance sees all three hosts, none silent, and the totals add up.
    def complete(inv):
        hosts = hosts_of(inv)
        return (sorted(hosts) == ["host1", "host2", "host3"]
                and not any(h["silent"] for h in hosts.values())
                and inv["totals"] == {"free": 9, "busy": 0, "unusable": 1})
    for i in INSTANCES:
        inv = wait_inventory(i, complete, 60, "all three hosts scanned")
        hosts = hosts_of(inv)
        for n in INSTANCES:
            h = hosts.get(f"host{n}", {})
            check(h.get("public_url") == url(n), f"instance {i}: host{n} url {h.get('public_url')}")
            serials = sorted(d["serial"] for d in h.get("devices", []))
            check(serials == sorted(line.split()[0] for line in DEVICES[n]),
                  f"instance {i}: host{n} serials {serials}")

    # 2. Host 2's instance stops: after three periods host 2 is silent everywhere else, and its
    # devices count as unusable.
    with open(os.path.join(STATE, f"service{STOPPED}.pid")) as f:
        os.kill(int(f.read().strip()), signal.SIGTERM)
    stopped_at = time.monotonic()

    def silent(inv):
        return hosts_of(inv).get(f"host{STOPPED}", {}).get("silent") is True
    for i in (1, 3):
        inv = wait_inventory(i, silent, 3 * PERIOD + 15, f"host{STOPPED} silent")
        h = hosts_of(inv).get(f"host{STOPPED}", {})
        check(len(h.get("devices", [])) == 3, f"instance {i}: the silent host's devices {h}")
        check(inv["totals"] == {"free": 6, "busy": 0, "unusable": 4},
              f"instance {i}: totals with host{STOPPED} silent: {inv['totals']}")
    waited = time.monotonic() - stopped_at
    check(waited >= 3 * PERIOD - 1, f"host{STOPPED} silent after only {waited:.1f} s")
    print(f"host{STOPPED} silent {waited:.1f} s after its instance stopped", flush=True)

    # 3. Placement: the task goes to host 3 (4 free) and its job runs there.
    r = monkeyctl("create", "--place", "--devices", "3", "--time", "60", "--package",
                  "com.example.placed", "--package-url", "http://127.0.0.1:1/placed.apk")
    check(r.returncode == 0, f"monkeyctl create --place: {r.returncode} {r.stdout} {r.stderr}")
    check(f"placed on host host3 (4 free devices) at {url(3)}" in r.stdout,
          f"monkeyctl said: {r.stdout!r}")
    end = time.monotonic() + 30
    ran = ""
    while time.monotonic() < end and "placed.apk" not in ran:
        try:
            with open(os.path.join(STATE, "wget-host3")) as f:
                ran = f.read()
        except OSError:
            pass
        time.sleep(0.2)
    check("placed.apk" in ran, "the placed task's job did not run on host3")
    check(not os.path.exists(os.path.join(STATE, "wget-host1")), "a job ran on host1")

    r = monkeyctl("create", "--place", "--devices", "5", "--package", "com.example.placed",
                  "--package-url", "http://127.0.0.1:1/placed.apk")
    check(r.returncode == 2 and "no host has 5 free device(s)" in r.stderr,
          f"monkeyctl with no host free enough: {r.returncode} {r.stderr!r}")


if __name__ == "__main__":
    base = os.environ.get("MONKEY_CLUSTER_TMP") or (
        "/dev/shm" if os.access("/dev/shm", os.W_OK) else tempfile.gettempdir())
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    STATE = tempfile.mkdtemp(prefix="monkey-cluster-devices-", dir=base)
    os.chmod(STATE, 0o755)  # the nodes run as mysql
    os.environ["MONKEY_CLUSTER_DIR"] = STATE
    os.environ["MONKEY_CLUSTER_SCAN_SECONDS"] = str(PERIOD)
    try:
        main()
    except (subprocess.SubprocessError, OSError) as e:
        check(False, f"farm step failed: {e}")
    finally:
        subprocess.run([CLUSTER, "down"], timeout=300)
    if failures:
        for i in INSTANCES:
            path = os.path.join(STATE, f"service{i}.out")
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    print(f"--- last lines of {path}", *f.read().splitlines()[-10:], sep="\n")
        print(f"devices cluster test FAILED ({len(failures)} checks); state kept in {STATE}")
        sys.exit(1)
    shutil.rmtree(STATE, ignore_errors=True)
    print("devices cluster test passed")
