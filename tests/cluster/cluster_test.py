#!/usr/bin/env python3
"""Three service instances on a three-node Galera cluster (scripts/cluster.sh), one instance and
one node per host: the start-up migrations race, tasks are created, updated and listed through
different instances, and at the end every answered write is on every node, once.

Default (`scripts/cluster.sh test`): node 2 is killed mid-load and rejoins; then it is cut off from
the other two by a partition while its instance still takes requests, and healed.
With --links (`scripts/cluster.sh test-links`): the same load over plain links, then with
20 ms +- 5 ms of delay between the nodes, then with 2 % packet loss as well; latency per instance.

Run by `scripts/cluster.sh test[-links]`, which checks that network namespaces are available
first. MONKEY_CLUSTER_SECONDS scales the load phases (default 4 s each; the link phases are five
times as long); the farm's state goes to a fresh directory under MONKEY_CLUSTER_TMP (default
/dev/shm), removed when the test passes. A failed run keeps it: beside the nodes' and instances'
logs, checks.txt holds every failed check, the figures lines and the phases' moments (seconds
since the start, as in calls.tsv), and calls.tsv every request with its answer."""

import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLUSTER = os.path.join(ROOT, "scripts", "cluster.sh")
NET = os.environ.get("MONKEY_CLUSTER_NET", "10.213.0")
PHASE = float(os.environ.get("MONKEY_CLUSTER_SECONDS", "4"))
LINKS = "--links" in sys.argv[1:]
INSTANCES = (1, 2, 3)
VICTIM = 2  # the node (and so the instance) that is killed, then cut off
# The instances' database time limits (scripts/cluster.sh: timeout=5s, readTimeout=10s): no
# answer may take longer than a connection attempt and one read that both run out, plus slack.
ANSWER_LIMIT = 5 + 10 + 3
# How long the cut lasts: the cluster's detection (evs suspect 3 s, inactive 6 s) and then
# a while with node 2 outside the primary component.
CUT_SECONDS = max(15.0, 3 * PHASE)
# The cluster's own detection window: instances 1 and 3 stall at most this long after a node
# is killed or cut off. Galera suspects a silent node after evs.suspect_timeout (3 s) and drops
# it then if the others agree, at the latest after evs.inactive_timeout (6 s), and installs the
# new view within evs.install_timeout (6 s); on this farm the stall was 3-7 s.
DETECTION_LIMIT = 12
# How long a killed node stays down at most: until each instance has answered, since the
# cluster may take the whole detection window to notice, and a node restarted before the
# others dropped its old self makes them stall again (up to another install timeout).
DOWN_LIMIT = 30
LINK_PHASES = (("plain", None, 0), ("delay", "20+5", 0), ("delay+loss", "20+5", 2))
WORKERS = 2  # creating clients per instance
STATUSES = ("RUNNING", "FINIASHED")

# The one correct schema: (column, column_type, nullable, key, extra, comment) in order.
SCHEMA = {
    "base": [
        ("id", "int(10)", "NO", "PRI", "auto_increment", "主键"),
        ("vchar", "varchar(255)", "YES", "", "", "varchar类型文本"),
        ("med_text", "mediumtext", "YES", "", "", "mediumtext类型文本"),
        ("create_time", "int(10)", "NO", "", "", "创建时间"),
        ("update_time", "int(10)", "NO", "", "", "更新时间"),
        ("is_del", "int(1)", "NO", "", "", "是否已删除"),
    ],
    "monkey_task": [
        ("id", "int(11)", "NO", "PRI", "auto_increment", "主键"),
        ("project", "varchar(255)", "NO", "", "", "项目名"),
        ("package_url", "varchar(255)", "NO", "", "", "应用包下载链接"),
        ("package_name", "varchar(255)", "NO", "", "", "应用包名"),
        ("launch_activity", "varchar(255)", "YES", "", "", "启动Activity页"),
        ("device_amount", "int(11)", "NO", "", "", "运行设备数"),
        ("run_time", "int(11)", "NO", "", "", "运行时间（秒）"),
        ("platform", "varchar(255)", "YES", "", "", "平台adr/ios"),
        ("crash_count", "int(11)", "NO", "", "", "崩溃次数"),
        ("creator", "varchar(255)", "YES", "", "", "创建人"),
        ("status", "varchar(255)", "NO", "", "", "运行状态"),
        ("create_time", "int(11)", "NO", "", "", "创建时间"),
        ("update_time", "int(11)", "NO", "", "", "更新时间"),
        ("is_del", "int(1)", "NO", "", "", "是否已删除"),
    ],
}
TASK_COLUMNS = [c[0] for c in SCHEMA["monkey_task"]]

failures = []
T0 = time.monotonic()  # the origin of the times in checks.txt and calls.tsv


def report(line, echo=True):
    """A line of the run's record (checks.txt in the state directory), printed too unless
    `echo` is false: what a failed run leaves to be read afterwards."""
    if echo:
        print(line, flush=True)
    with open(os.path.join(STATE, "checks.txt"), "a", encoding="utf-8") as f:
        f.write(line + "\n")


def mark(event):
    """Records when a step of a phase happened, to lay the calls against; the wall-clock time
    too, to lay the nodes' logs against."""
    wall = time.strftime("%H:%M:%S", time.gmtime()) + f".{int(time.time() * 10) % 10}"
    report(f"at {time.monotonic() - T0:.2f} s ({wall} UTC): {event}", echo=False)


def check(ok, what):
    if not ok:
        failures.append(what)
        report(f"FAIL: {what}")
    return ok


def farm(*args, timeout=600):
    mark(f"cluster.sh {' '.join(args)}")
    subprocess.run([CLUSTER, *args], check=True, timeout=timeout)
    mark(f"cluster.sh {' '.join(args)} done")


def node_status(n, name):
    """A wsrep status variable of node n, or None when the node does not answer."""
    try:
        out = subprocess.run(
            ["mariadb", "--no-defaults", f"--socket={STATE}/node{n}/mysqld.sock", "-uroot",
             "--batch", "--skip-column-names", "-e",
             f"SET SESSION wsrep_sync_wait=0; SHOW STATUS LIKE '{name}'"],
            check=True, capture_output=True, text=True, timeout=10).stdout.split()
    except subprocess.SubprocessError:
        return None
    return out[1] if len(out) == 2 else None


def figures(phase, values):
    report(f"figures {phase}: {json.dumps(values)}")


def write_calls():
    """Every request of the run, one line each, for a failed run's state directory."""
    with log_lock:
        kept = list(calls)
    with open(os.path.join(STATE, "calls.tsv"), "w", encoding="utf-8") as f:
        f.write("instance\tkind\tstart_s\tend_s\tseconds\tcode\tmsg\n")
        for c in sorted(kept, key=lambda c: c.start):
            f.write(f"{c.instance}\t{c.kind}\t{c.start - T0:.3f}\t{c.end - T0:.3f}\t"
                    f"{c.end - c.start:.3f}\t{c.code}\t{c.msg or ''}\n")


def node_sql(n, statement):
    """Rows of a statement on node n as lists of texts (None for NULL)."""
    out = subprocess.run(
        ["mariadb", "--no-defaults", f"--socket={STATE}/node{n}/mysqld.sock", "-uroot",
         "--batch", "--skip-column-names", "qa", "-e", statement],
        check=True, capture_output=True, text=True, timeout=120).stdout
    return [[None if v == "NULL" else v for v in line.split("\t")]
            for line in out.splitlines()]


class Call:
    """One request and its answer."""

    def __init__(self, instance, kind, start, end, code, msg, data):
        self.instance, self.kind, self.start, self.end = instance, kind, start, end
        self.code, self.msg, self.data = code, msg, data


log_lock = threading.Lock()
calls = []


def request(instance, kind, method, path, form=None):
    body = urllib.parse.urlencode(form) if form is not None else None
    headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
    start = time.monotonic()
    code, msg, data = None, None, None
    try:
        conn = http.client.HTTPConnection(f"{NET}.2{instance}", 6364, timeout=60)
        conn.request(method, path, body=body, headers=headers)
        answer = conn.getresponse()
        payload = answer.read()
        conn.close()
        envelope = json.loads(payload)
        code, msg, data = envelope["code"], envelope["msg"], envelope["data"]
        if answer.status != 200:
            code = f"http {answer.status}"
    except (OSError, ValueError, KeyError) as e:  # the instance itself must never fail
        code, msg = "transport", repr(e)
    call = Call(instance, kind, start, time.monotonic(), code, msg, data)
    with log_lock:
        calls.append(call)
    return call


class Task:
    def __init__(self, creator, form, call):
        self.creator, self.form, self.created = creator, form, call
        self.updates = []  # (status, call), in the order sent
        self.listed = []  # (listing call, status seen or None, updates answered 200 before it)


tasks = []
stop = threading.Event()


def worker(i, w):
    updater = i % 3 + 1
    lister = updater % 3 + 1
    n = 0
    while not stop.is_set():
        n += 1
        form = {"project": f"p{i}-{w}-{n}", "package_url": f"http://pkg.invalid/{i}/{w}/{n}.apk",
                "package_name": f"com.example.i{i}", "launch_activity": ".Main",
                "device_amount": "2", "platform": "adr", "run_time": "600",
                "creator": f"worker{i}.{w}"}
        created = request(i, "create", "POST", "/api/monkey/v1/create_task", form)
        task = Task(i, form, created)
        with log_lock:
            tasks.append(task)
        if created.code != 200:
            time.sleep(0.05)
            continue
        for status in STATUSES:
            task.updates.append((status, request(
                updater, "update", "POST", "/api/monkey/v1/task/status",
                {"task_id": str(created.data["id"]), "status": status})))
        ok_before = [s for s, c in task.updates if c.code == 200]
        listing = request(lister, "list", "GET", "/api/monkey/v1/tasks?page_size=100")
        seen = None
        if listing.code == 200:
            for row in listing.data["list"] or []:
                if row["id"] == created.data["id"]:
                    seen = row["status"]
        task.listed.append((listing, seen, ok_before))


def answers(instance, since, until, started_after=None):
    started_after = since if started_after is None else started_after
    with log_lock:
        return [c for c in calls if c.instance == instance and c.start >= started_after
                and c.end <= until]


def check_schema(n):
    tables = node_sql(n, "SELECT table_name FROM information_schema.tables WHERE "
                      "table_schema = 'qa' ORDER BY table_name")
    check([t[0] for t in tables] == ["base", "monkey_task"], f"node{n}: tables {tables}")
    for table, want in SCHEMA.items():
        got = node_sql(n, "SELECT column_name, column_type, is_nullable, column_key, extra, "
                       "column_comment, column_default FROM information_schema.columns WHERE "
                       f"table_schema = 'qa' AND table_name = '{table}' ORDER BY ordinal_position")
        defaults = [r[6] for r in got if r[6] not in (None, "NULL")]
        check([tuple(r[:6]) for r in got] == want and not defaults,
              f"node{n}: columns of {table}: {got}")
        keys = node_sql(n, "SELECT index_name, column_name FROM information_schema.statistics "
                        f"WHERE table_schema = 'qa' AND table_name = '{table}'")
        check(keys == [["PRIMARY", "id"]], f"node{n}: indexes of {table}: {keys}")


def percentile(values, q):
    values = sorted(values)
    return round(values[int(q * (len(values) - 1))] * 1000, 1) if values else None


def first_ok(instance, after):
    """When the first answer code 200 of an instance sent after `after` came, waiting up to 120 s."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        back = [c.end for c in answers(instance, after, float("inf")) if c.code == 200]
        if back:
            return min(back)
        time.sleep(0.05)
    return None


def log_since(n, offset):
    with open(f"{STATE}/node{n}/error.log", encoding="utf-8", errors="replace") as f:
        f.seek(offset)
        return f.read()


def log_size(n):
    return os.path.getsize(f"{STATE}/node{n}/error.log")


def kill_phase():
    """Node 2 killed mid-load: the other instances go on; it rejoins by IST and its instance
    serves again."""
    t_kill = time.monotonic()
    farm("kill-node", str(VICTIM))  # returns once the process is gone
    t_dead = time.monotonic()
    # Down for PHASE and until the cluster went on without the node: instances 1 and 3 answered
    # ten requests code 200 and instance 2 one request, all sent after the node was gone (the
    # clients' chains go through every instance, so all of them wait out the stall).
    while True:
        now = time.monotonic()
        enough = (all(sum(c.code == 200 for c in answers(i, t_dead, now)) >= 10
                      for i in INSTANCES if i != VICTIM)
                  and len(answers(VICTIM, t_dead, now)) > 0)
        if (enough and now >= t_dead + PHASE) or now >= t_dead + DOWN_LIMIT:
            break
        time.sleep(0.05)
    mark("the other instances answered while the node was down" if enough
         else f"no answers while the node was down within {DOWN_LIMIT} s")
    t_restart = time.monotonic()
    farm("start-node", str(VICTIM), "300")
    t_synced = time.monotonic()
    t_serving = first_ok(VICTIM, t_synced)
    mark(f"instance {VICTIM} serving again" if t_serving else f"instance {VICTIM} not serving")
    time.sleep(PHASE)

    down = answers(VICTIM, t_dead, t_restart)
    check(len(down) > 0, "no request reached the instance of the killed node while it was down "
          f"({round(t_restart - t_dead, 1)} s)")
    wrong = [(c.kind, c.code, c.msg) for c in down
             if c.code != 500 or c.data is not None or f"{NET}.1{VICTIM}" not in (c.msg or "")]
    check(not wrong, f"answers of instance {VICTIM} while its node was down: {wrong[:5]}")
    stalls = {}
    for i in INSTANCES:
        if i == VICTIM:
            continue
        during = [c for c in answers(i, t_dead, t_restart) if c.code == 200]
        check(len(during) >= 10, f"instance {i} answered {len(during)} requests while a node was down"
              f" ({round(t_restart - t_dead, 1)} s)")
        stalls[i] = stall(i, t_kill, t_restart)
        check(stalls[i] <= DETECTION_LIMIT,
              f"instance {i} did not go on within {DETECTION_LIMIT} s of the kill ({stalls[i]} s)")
    check(t_serving is not None, f"instance {VICTIM} did not serve again after its node rejoined")
    with open(f"{STATE}/node{VICTIM}/error.log", encoding="utf-8", errors="replace") as f:
        rejoin = f.read().rsplit("] Starting MariaDB", 1)[-1]
    # The rsync script runs for both; only a full copy says "rsync SST completed".
    check("Receiving IST:" in rejoin and "IST received" in rejoin
          and "rsync SST completed" not in rejoin, f"node {VICTIM} did not rejoin by IST")
    figures("kill", {
        "seconds": round(time.monotonic() - t_kill, 1),
        "kill_to_process_gone_seconds": round(t_dead - t_kill, 1),
        "node_down_seconds": round(t_restart - t_kill, 1),
        "process_gone_to_restart_seconds": round(t_restart - t_dead, 1),
        "restart_to_synced_seconds": round(t_synced - t_restart, 1),
        "kill_to_rejoined_seconds": round(t_synced - t_kill, 1),
        "kill_to_serving_seconds": round(t_serving - t_kill, 1) if t_serving else None,
        "answers_while_down": len(down),
        "answers_200_of_other_instances_while_down": {
            i: sum(c.code == 200 for c in answers(i, t_dead, t_restart))
            for i in INSTANCES if i != VICTIM},
        "longest_stall_of_other_instances_seconds": stalls,
        "texts_while_down": sorted({c.msg for c in down})[:4],
        "texts_while_rejoining": sorted({c.msg for c in answers(
            VICTIM, t_restart, t_serving or time.monotonic()) if c.code != 200})[:4],
        "longest_answer_of_other_instances_seconds": longest_other(t_kill, time.monotonic()),
    })


def stall(instance, since, until):
    """The longest time without an answer code 200 of an instance, from `since` to `until`
    (answers of requests sent before `since` count)."""
    ends = [since] + sorted(c.end for c in answers(instance, since, until, 0) if c.code == 200)
    return round(max(b - a for a, b in zip(ends, ends[1:] + [until])), 1)


def longest_other(since, until):
    with log_lock:
        spans = [c.end - c.start for c in calls
                 if c.instance != VICTIM and c.start >= since and c.start < until]
    return round(max(spans), 2) if spans else None


def partition_phase():
    """Node 2 cut off from nodes 1 and 3 while its instance still takes requests: its clients get
    code 500 within the time limits (no hang, no code 200 for a write the cluster did not keep),
    instances 1 and 3 go on after the cluster's detection time, and after the heal node 2 rejoins
    by IST and its instance serves again, without a restart."""
    offset = log_size(VICTIM)
    t_cut = time.monotonic()
    farm("cut-node", str(VICTIM))
    t_rules = time.monotonic()
    # How node 2 sees itself: it leaves the primary component once it notices.
    t_non_primary = None
    while time.monotonic() < t_cut + CUT_SECONDS:
        if t_non_primary is None and node_status(VICTIM, "wsrep_cluster_status") == "non-Primary":
            t_non_primary = time.monotonic()
            mark(f"node {VICTIM} non-Primary")
        time.sleep(0.2)
    status_cut = node_status(VICTIM, "wsrep_cluster_status")
    sizes_cut = [node_status(n, "wsrep_cluster_size") for n in INSTANCES]
    t_heal = time.monotonic()
    farm("heal-node", str(VICTIM))
    t_synced = None
    deadline = t_heal + 180
    while time.monotonic() < deadline:
        if (node_status(VICTIM, "wsrep_local_state_comment") == "Synced"
                and all(node_status(n, "wsrep_cluster_size") == "3" for n in INSTANCES)):
            t_synced = time.monotonic()
            mark(f"node {VICTIM} synced, cluster size 3 everywhere")
            break
        time.sleep(0.2)
    t_serving = first_ok(VICTIM, t_synced) if t_synced else None
    mark(f"instance {VICTIM} serving again" if t_serving else f"instance {VICTIM} not serving")
    time.sleep(PHASE)

    check(status_cut == "non-Primary" and sizes_cut[0] == "2" and sizes_cut[2] == "2",
          f"during the cut node {VICTIM} is {status_cut}, cluster sizes {sizes_cut}")
    cut = answers(VICTIM, t_rules, t_heal)
    check(len(cut) > 0, f"no request reached instance {VICTIM} while its node was cut off")
    # Instance 2's answers: the envelope's code 500 with a text, or code 200 (checked below to be
    # on every node); anything else (transport error, other code) is wrong.
    wrong = [(c.kind, c.code, c.msg) for c in cut
             if not (c.code == 500 and c.data is None and c.msg) and c.code != 200]
    check(not wrong, f"answers of instance {VICTIM} while cut off: {wrong[:5]}")
    with log_lock:
        overlapping = [c for c in calls if c.instance == VICTIM and c.end >= t_cut
                       and c.start <= t_heal]
    slow = [(c.kind, round(c.end - c.start, 1), c.msg) for c in overlapping
            if c.end - c.start > ANSWER_LIMIT]
    check(not slow, f"instance {VICTIM} answers past the time limits ({ANSWER_LIMIT} s): {slow[:5]}")
    stalls = {}
    for i in INSTANCES:
        if i == VICTIM:
            continue
        stalls[i] = stall(i, t_cut, t_heal)
        check(stalls[i] <= DETECTION_LIMIT,
              f"instance {i} did not go on within {DETECTION_LIMIT} s of the cut ({stalls[i]} s)")
        late = [c for c in answers(i, t_cut + DETECTION_LIMIT, t_heal) if c.code == 200]
        check(len(late) >= 10, f"instance {i} answered {len(late)} requests after the detection")
    check(t_synced is not None, f"node {VICTIM} not synced within 180 s of the heal")
    check(t_serving is not None, f"instance {VICTIM} did not serve again after the heal")
    rejoin = log_since(VICTIM, offset)
    check("Receiving IST" in rejoin and "IST received" in rejoin
          and "rsync SST completed" not in rejoin, f"node {VICTIM} did not rejoin by IST")
    codes = {}
    for c in cut:
        codes[str(c.code)] = codes.get(str(c.code), 0) + 1
    ends = sorted(c.end - t_cut for c in cut if c.code != 200)
    figures("partition", {
        "seconds": round(time.monotonic() - t_cut, 1),
        "cut_seconds": round(t_heal - t_cut, 1),
        "cut_to_non_primary_seconds": round(t_non_primary - t_cut, 1) if t_non_primary else None,
        "answers_while_cut": len(cut),
        "codes_while_cut": codes,
        "cut_to_first_failed_answer_seconds": round(ends[0], 1) if ends else None,
        "longest_answer_of_cut_instance_seconds": round(max(
            (c.end - c.start for c in overlapping), default=0), 2),
        "texts_while_cut": sorted({c.msg for c in cut if c.code != 200})[:4],
        "longest_stall_of_other_instances_seconds": stalls,
        "longest_answer_of_other_instances_seconds": longest_other(t_cut, t_heal),
        "heal_to_synced_seconds": round(t_synced - t_heal, 1) if t_synced else None,
        "heal_to_serving_seconds": round(t_serving - t_heal, 1) if t_serving else None,
        "rejoined_by": "IST" if "IST received" in rejoin else "?",
    })


def link_phases():
    """The same load over plain links, slow links and slow, lossy links: latency per instance,
    no failed answer, nothing past the time limits."""
    for name, delay, loss in LINK_PHASES:
        farm("delay", delay or "0")
        farm("loss", str(loss))
        t0 = time.monotonic()
        time.sleep(5 * PHASE)
        t1 = time.monotonic()
        per = {}
        for i in INSTANCES:
            mine = answers(i, t0, t1)
            failed = [c for c in mine if c.code != 200]
            check(not failed, f"{name}: failed answers of instance {i}: "
                  f"{[(c.kind, c.code, c.msg) for c in failed[:3]]}")
            slow = [c for c in mine if c.end - c.start > ANSWER_LIMIT]
            check(not slow, f"{name}: instance {i} answers past {ANSWER_LIMIT} s: {len(slow)}")
            spans = {k: [c.end - c.start for c in mine if c.kind == k and c.code == 200]
                     for k in ("create", "update", "list")}
            check(spans["create"] and spans["update"], f"{name}: instance {i} did no work")
            per[i] = {"creations": len(spans["create"]),
                      "create_p50_ms": percentile(spans["create"], 0.5),
                      "create_p99_ms": percentile(spans["create"], 0.99),
                      "updates": len(spans["update"]),
                      "update_p50_ms": percentile(spans["update"], 0.5),
                      "update_p99_ms": percentile(spans["update"], 0.99),
                      "list_p50_ms": percentile(spans["list"], 0.5),
                      "failed": len(failed)}
        figures(f"links {name}", {"seconds": round(t1 - t0, 1), "delay_ms": delay or "0",
                                  "loss_percent": loss, "per_instance": per})
    farm("loss", "0")
    farm("delay", "0")


def main():
    # 1. Three instances released at one moment on the empty database.
    farm("up", "--nodes-only", *(["--links"] if LINKS else []))
    farm("services")
    for i in INSTANCES:
        with open(f"{STATE}/service{i}.out", encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        # Plain lines of the migration: a failure text alone on its line.
        plain = [l for l in lines if l.startswith("Error ") or "failed to initialize" in l]
        check(not plain, f"instance {i}: migration failure lines {plain}")
        raced = sum("already exists" in l for l in lines)
        print(f"instance {i}: {raced} statement(s) lost the creation race", flush=True)
    for n in INSTANCES:
        check_schema(n)
    pids = {i: open(f"{STATE}/service{i}.pid").read().strip() for i in INSTANCES}

    # 2. Load through every instance at once, through the phases.
    threads = [threading.Thread(target=worker, args=(i, w), daemon=True)
               for i in INSTANCES for w in range(WORKERS)]
    t0 = time.monotonic()
    mark("load starts")
    for t in threads:
        t.start()
    time.sleep(PHASE)
    if LINKS:
        link_phases()
    else:
        kill_phase()
        partition_phase()
    stop.set()
    mark("load stops")
    for t in threads:
        t.join(timeout=120)
    t_end = time.monotonic()
    mark("clients done")
    check(not any(t.is_alive() for t in threads), "clients still waiting after the load")
    check(all(open(f"{STATE}/service{i}.pid").read().strip() == pids[i] for i in INSTANCES),
          "an instance was restarted")
    with log_lock:
        others = [c for c in calls if c.instance != VICTIM and c.code != 200]
        slow = [c for c in calls if c.end - c.start > ANSWER_LIMIT]
    check(not others, f"failed answers of the other instances: "
          f"{[(c.instance, c.kind, c.code, c.msg) for c in others[:5]]}")
    check(not slow, f"answers past the time limits ({ANSWER_LIMIT} s): "
          f"{[(c.instance, c.kind, round(c.end - c.start, 1)) for c in slow[:5]]}")

    # 3. Every answered write is on every node, once; the nodes agree row for row.
    deadline = time.monotonic() + 120
    while subprocess.run([CLUSTER, "status"], capture_output=True).returncode != 0:
        if not check(time.monotonic() < deadline, "the nodes are not all synced after the load"):
            break
        time.sleep(0.5)
    rows = {}
    for n in INSTANCES:
        rows[n] = node_sql(n, f"SELECT {','.join(TASK_COLUMNS)} FROM monkey_task ORDER BY id")
    for n in INSTANCES[1:]:
        check(rows[n] == rows[1], f"node{n} differs from node1 "
              f"({len(rows[n])} rows against {len(rows[1])})")
    by_id = {}
    for r in rows[1]:
        check(r[0] not in by_id, f"id {r[0]} twice")
        by_id[int(r[0])] = dict(zip(TASK_COLUMNS, r))
    ok_tasks = [t for t in tasks if t.created.code == 200]
    ids = [t.created.data["id"] for t in ok_tasks]
    check(len(set(ids)) == len(ids), "an id was answered to two creations")
    updates_ok = 0
    for t in ok_tasks:
        row = by_id.get(t.created.data["id"])
        if not check(row is not None, f"task {t.created.data['id']} answered 200 is missing"):
            continue
        for key, value in t.form.items():
            check(str(row[key]) == value, f"task {row['id']}: {key} {row[key]!r} != {value!r}")
        # The last update answered 200, or any sent after it, decides the status.
        allowed = ["WAITTING"] + [s for s, _ in t.updates]
        for k, (status, call) in enumerate(t.updates):
            if call.code == 200:
                updates_ok += 1
                allowed = [s for s, _ in t.updates[k:]]
        check(row["status"] in allowed,
              f"task {row['id']}: status {row['status']!r}, expected one of {allowed}")
    # A listing after an answered update shows that update or a later one (causal reads).
    rank = {"WAITTING": 0, **{s: k + 1 for k, s in enumerate(STATUSES)}}
    stale_lists = sum(1 for t in ok_tasks for _, seen, ok_before in t.listed
                      if seen is not None and ok_before and rank.get(seen, -1) < rank[ok_before[-1]])
    check(stale_lists == 0, f"{stale_lists} listings showed a status older than an answered update")
    # Rows that no creation answered 200: creations whose answer was a failure (each may or may
    # not have been stored), never more.
    unanswered = len(rows[1]) - len(ok_tasks)
    failed_creations = len(tasks) - len(ok_tasks)
    check(0 <= unanswered <= failed_creations,
          f"{unanswered} rows beyond the answered creations, {failed_creations} creations failed")
    offsets = {i: sorted({t.created.data["id"] % 3 for t in ok_tasks if t.creator == i})
               for i in INSTANCES}
    with log_lock:
        failed = {i: sum(1 for c in calls if c.instance == i and c.code != 200) for i in INSTANCES}
        listings = sum(1 for c in calls if c.kind == "list" and c.code == 200)
    figures("links load" if LINKS else "load", {
        "tasks_created_200": len(ok_tasks),
        "creations_failed": failed_creations,
        "rows_on_each_node": len(rows[1]),
        "updates_200": updates_ok,
        "listings_200": listings,
        "failed_answers_per_instance": failed,
        "id_residues_mod_3_per_instance": offsets,
        "load_seconds": round(t_end - t0, 1),
        "rows_checked": len(rows[1]) * len(INSTANCES),
        "longest_answer_seconds": round(max(c.end - c.start for c in calls), 2),
    })


if __name__ == "__main__":
    # In memory where possible: the nodes' fsyncs would slow the tests that run beside this one.
    base = os.environ.get("MONKEY_CLUSTER_TMP") or (
        "/dev/shm" if os.access("/dev/shm", os.W_OK) else tempfile.gettempdir())
    # A test stopped from outside (ctest's timeout, kill) still takes its farm down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    STATE = tempfile.mkdtemp(prefix="monkey-cluster-", dir=base)
    os.chmod(STATE, 0o755)  # the nodes run as mysql
    os.environ["MONKEY_CLUSTER_DIR"] = STATE
    try:
        main()
    except subprocess.SubprocessError as e:
        check(False, f"farm step failed: {e}")
    finally:
        stop.set()
        subprocess.run([CLUSTER, "down"], timeout=300)
    if failures:
        write_calls()
        for name in ("node1/error.log", f"node{VICTIM}/error.log", f"service{VICTIM}.out"):
            path = os.path.join(STATE, name)
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    print(f"--- last lines of {path}", *f.read().splitlines()[-15:], sep="\n")
        print(f"cluster test FAILED ({len(failures)} checks); state kept in {STATE} (failed "
              "checks, figures and the phases' moments in checks.txt, every request in calls.tsv)")
        sys.exit(1)
    shutil.rmtree(STATE, ignore_errors=True)
    print("cluster test passed")
