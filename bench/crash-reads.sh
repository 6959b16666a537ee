#!/usr/bin/env bash
# The crash reads with 100,000 stored reports of one package (1,000 tasks, 20,000 signatures):
# wrk (2 threads, 8 connections, `seconds` each, default 5) on the package's first page, a deep
# page and one task's problems (100 of them, with their top frames and `known`, in three reads), then
# the plans the server chose for the read statements.
#   bench/crash-reads.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/setup.sh
seconds=${1:-5}

bench_prepare
db=(mariadb --no-defaults -h 127.0.0.1 -P "$port" -u root -p"$(cat .local/mariadb.password)" qa)
"${db[@]}" -e "DROP TABLE IF EXISTS monkey_task_crash, monkey_crash_problem, monkey_crash_package"
bench_start

api=http://127.0.0.1:6364/api/monkey/v1
curl -s "$api/create_task" -d package_name=com.example.bench -d launch_activity=.Main \
  -d platform=adr -d package_url=http://127.0.0.1:1/a.apk >/dev/null
task=$("${db[@]}" -N -e "SELECT MAX(id) FROM monkey_task")
# The tasks the stored reports name: $task and the 999 after it.
cols=$("${db[@]}" -N -e "SELECT GROUP_CONCAT(CONCAT('\`', column_name, '\`')) FROM
  information_schema.columns WHERE table_schema = 'qa' AND table_name = 'monkey_task'
  AND column_name <> 'id'")
"${db[@]}" -e "INSERT INTO monkey_task (id, $cols)
  SELECT $task + seq, $cols FROM monkey_task, seq_1_to_999 WHERE id = $task"
# The first report creates the tables.
curl -s "$api/task/crash" --data-urlencode task_id="$task" -d kind=crash -d device=d \
  --data-urlencode text=$'// CRASH: com.example.bench (pid 1)\n// Short Msg: java.lang.Error\n' \
  >/dev/null
# Task t (1..1000) has the signatures 100(t-1) .. 100t-1 modulo 20000: each signature in 5 tasks.
"${db[@]}" -e "
  INSERT INTO monkey_task_crash
  SELECT seq DIV 100 + $task, CONCAT('v1-', LPAD(LOWER(HEX(seq % 20000)), 16, '0')), 'd',
         'com.example.bench', 'crash', 'com.example.bench', 'java.lang.IllegalStateException',
         CONCAT('java.lang.IllegalStateException: case ', seq % 20000), 1 + seq % 7,
         1700000000 + seq, 1700000000 + seq, REPEAT('// at com.example.bench.A.b(A.kt:1)\n', 40)
  FROM seq_0_to_99999;
  INSERT IGNORE INTO monkey_crash_problem
  SELECT package_name, signature, MIN(kind), MIN(process), MIN(exception), MIN(title),
         COUNT(DISTINCT task_id), SUM(count), MIN(task_id), MAX(task_id), MIN(first_seen),
         MAX(last_seen)
  FROM monkey_task_crash GROUP BY package_name, signature;
  REPLACE INTO monkey_crash_package
  SELECT package_name, COUNT(*) FROM monkey_crash_problem GROUP BY package_name;
  ANALYZE TABLE monkey_task_crash, monkey_crash_problem, monkey_crash_package;" >/dev/null
echo "stored: $("${db[@]}" -N -e "SELECT COUNT(*) FROM monkey_task_crash") device rows," \
  "$("${db[@]}" -N -e "SELECT COUNT(*) FROM monkey_crash_problem") problems"

last=$((task + 999))
for url in "$api/crashes?package_name=com.example.bench&page_size=10" \
  "$api/crashes?package_name=com.example.bench&page_size=10&page_index=1000" \
  "$api/task/crashes?task_id=$last"; do
  echo "== $url ($(curl -s "$url" | wc -c) bytes)"
  wrk -t2 -c8 -d"${seconds}s" "$url" | grep -E 'Requests/sec|Latency'
done

echo "== plans"
"${db[@]}" -e "
  EXPLAIN SELECT problems FROM monkey_crash_package WHERE package_name = 'com.example.bench';
  EXPLAIN SELECT signature FROM monkey_crash_problem WHERE package_name = 'com.example.bench'
    ORDER BY last_seen DESC, signature DESC LIMIT 10 OFFSET 0;
  EXPLAIN SELECT signature, device FROM monkey_task_crash WHERE task_id = $last
    ORDER BY signature, first_seen, device;
  EXPLAIN SELECT f.signature, LEFT(c.text, 8192) FROM (SELECT signature, device, ROW_NUMBER() OVER
    (PARTITION BY signature ORDER BY first_seen, device) AS n FROM monkey_task_crash
    WHERE task_id = $last) f JOIN monkey_task_crash c ON c.task_id = $last
    AND c.signature = f.signature AND c.device = f.device WHERE f.n = 1;
  EXPLAIN SELECT t.signature, COUNT(DISTINCT e.task_id), MIN(e.task_id) FROM (SELECT DISTINCT
    signature FROM monkey_task_crash WHERE task_id = $last) t JOIN monkey_task_crash e
    ON e.package_name = 'com.example.bench' AND e.signature = t.signature AND e.task_id < $last
    GROUP BY t.signature;"
