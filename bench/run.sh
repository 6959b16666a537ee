#!/usr/bin/env bash
# Load benchmark: the service (Release) against the private MariaDB, driven by wrk from a second
# process on loopback. Prints wrk's summary per route and the service's peak memory.
#   bench/run.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/setup.sh
secs=${1:-10}
conns=${2:-32}

bench_prepare
bench_start

run() {
  echo "== $1"
  wrk -t2 -c"$conns" -d"${secs}s" ${3:+-s "$3"} "http://127.0.0.1:6364$2" | sed -n '3,6p;/Requests\/sec/p'
}
run "root" /
run "listing" "/api/monkey/v1/tasks?page_index=1&page_size=10"
run "doc.json" /swagger/doc.json
run "create" /api/monkey/v1/create_task bench/create_task.lua
echo "== peak RSS of the service: $(grep VmHWM /proc/$svc/status | awk '{print $2, $3}')"
