#!/usr/bin/env python3
"""Three service instances on a three-node Galera cluster (scripts/cluster.sh): the start-up
migrations race, tasks are created, updated and listed through different instances, one node is
killed mid-load and rejoins, and at the end every answered write is on every node.

Run by `scripts/cluster.sh test`, which checks that network namespaces are available first.
MONKEY_CLUSTER_SECONDS scales the load phases (default 4 s each); the farm's state goes to a fresh
directory under MONKEY_CLUSTER_TMP (default /dev/shm), removed when the test passes."""

import http.client
import json
import os
import shutil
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
INSTANCES = (1, 2, 3)
VICTIM = 2  # the node (and so the instance) that is killed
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


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return ok


def farm(*args, timeout=600):
    subprocess.run([CLUSTER, *args], check=True, timeout=timeout)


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


def main():
    # 1. Three instances released at one moment on the empty database.
    farm("up", "--nodes-only")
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

    # 2. Load through every instance at once.
    threads = [threading.Thread(target=worker, args=(i, w), daemon=True)
               for i in INSTANCES for w in range(WORKERS)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(PHASE)

    # 3. Kill a node mid-load; the other two instances go on; the node rejoins.
    t_kill = time.monotonic()
    farm("kill-node", str(VICTIM))  # returns once the process is gone
    t_dead = time.monotonic()
    time.sleep(PHASE)
    t_restart = time.monotonic()
    farm("start-node", str(VICTIM), "300")
    t_synced = time.monotonic()
    t_serving = None
    deadline = t_synced + 120
    while t_serving is None and time.monotonic() < deadline:
        back = [c for c in answers(VICTIM, t_synced, float("inf")) if c.code == 200]
        if back:
            t_serving = min(c.end for c in back)
        else:
            time.sleep(0.05)
    time.sleep(PHASE)
    stop.set()
    for t in threads:
        t.join(timeout=120)
    t_end = time.monotonic()
    check(not any(t.is_alive() for t in threads), "clients still waiting after the load")

    down = answers(VICTIM, t_dead, t_restart)
    check(len(down) > 0, "no request reached the instance of the killed node while it was down")
    wrong = [(c.kind, c.code, c.msg) for c in down
             if c.code != 500 or c.data is not None or f"{NET}.1{VICTIM}" not in (c.msg or "")]
    check(not wrong, f"answers of instance {VICTIM} while its node was down: {wrong[:5]}")
    for i in INSTANCES:
        if i == VICTIM:
            continue
        during = [c for c in answers(i, t_dead, t_restart) if c.code == 200]
        check(len(during) >= 10, f"instance {i} answered {len(during)} requests while a node was down")
    check(t_serving is not None, f"instance {VICTIM} did not serve again after its node rejoined")
    check(all(open(f"{STATE}/service{i}.pid").read().strip() == pids[i] for i in INSTANCES),
          "an instance was restarted")
    with open(f"{STATE}/node{VICTIM}/error.log", encoding="utf-8", errors="replace") as f:
        rejoin = f.read().rsplit("] Starting MariaDB", 1)[-1]
    # The rsync script runs for both; only a full copy says "rsync SST completed".
    check("Receiving IST:" in rejoin and "IST received" in rejoin
          and "rsync SST completed" not in rejoin, f"node {VICTIM} did not rejoin by IST")
    with log_lock:
        others = [c for c in calls if c.instance != VICTIM and c.code != 200]
    check(not others, f"failed answers of the other instances: "
          f"{[(c.instance, c.kind, c.code, c.msg) for c in others[:5]]}")

    # 4. Every answered write is on every node, once; the nodes agree row for row.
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
    updates_ok = lost = stale_lists = 0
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
        if not check(row["status"] in allowed,
                     f"task {row['id']}: status {row['status']!r}, expected one of {allowed}"):
            lost += 1
        # A listing after an answered update shows that update or a later one (causal reads).
        rank = {"WAITTING": 0, **{s: k + 1 for k, s in enumerate(STATUSES)}}
        for _, seen, ok_before in t.listed:
            if seen is not None and ok_before and rank.get(seen, -1) < rank[ok_before[-1]]:
                stale_lists += 1
    check(stale_lists == 0, f"{stale_lists} listings showed a status older than an answered update")
    offsets = {i: sorted({t.created.data["id"] % 3 for t in ok_tasks if t.creator == i})
               for i in INSTANCES}
    with log_lock:
        failed = {i: sum(1 for c in calls if c.instance == i and c.code != 200) for i in INSTANCES}
        listings = sum(1 for c in calls if c.kind == "list" and c.code == 200)
    print("figures:", json.dumps({
        "tasks_created_200": len(ok_tasks),
        "creations_failed": len(tasks) - len(ok_tasks),
        "rows_on_each_node": len(rows[1]),
        "updates_200": updates_ok,
        "listings_200": listings,
        "failed_answers_per_instance": failed,
        "id_residues_mod_3_per_instance": offsets,
        "load_seconds": round(t_end - t0, 1),
        "kill_to_process_gone_seconds": round(t_dead - t_kill, 1),
        "node_down_seconds": round(t_restart - t_kill, 1),
        "restart_to_synced_seconds": round(t_synced - t_restart, 1),
        "kill_to_rejoined_seconds": round(t_synced - t_kill, 1),
        "kill_to_serving_seconds": round(t_serving - t_kill, 1) if t_serving else None,
        "rows_checked": len(rows[1]) * len(INSTANCES),
        "texts_while_down": sorted({c.msg for c in down})[:4],
        "texts_while_rejoining": sorted({c.msg for c in answers(
            VICTIM, t_restart, t_serving or t_end) if c.code != 200})[:4],
        "longest_answer_of_other_instances_seconds": round(max(
            c.end - c.start for c in calls if c.instance != VICTIM), 2),
    }), flush=True)


if __name__ == "__main__":
    # In memory where possible: the nodes' fsyncs would slow the tests that run beside this one.
    base = os.environ.get("MONKEY_CLUSTER_TMP") or (
        "/dev/shm" if os.access("/dev/shm", os.W_OK) else tempfile.gettempdir())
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
        for name in ("node1/error.log", f"node{VICTIM}/error.log", f"service{VICTIM}.out"):
            path = os.path.join(STATE, name)
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    print(f"--- last lines of {path}", *f.read().splitlines()[-15:], sep="\n")
        print(f"cluster test FAILED ({len(failures)} checks); state kept in {STATE}")
        sys.exit(1)
    shutil.rmtree(STATE, ignore_errors=True)
    print("cluster test passed")
