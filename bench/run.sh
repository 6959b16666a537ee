#!/usr/bin/env bash
# Load benchmark: the service (Release) against the private MariaDB, driven by wrk from a second
# process on loopback. Prints wrk's summary per route and the service's peak memory.
#   bench/run.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
secs=${1:-10}
conns=${2:-32}

if ! command -v wrk >/dev/null; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get install -y -qq wrk >/dev/null
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target monkey-service >/dev/null

port=${MONKEY_LOCAL_DB_PORT:-33306}
scripts/mariadb.sh start .local/mariadb "$port"

# Jobs spawned by task creation run harmless stand-ins for the download and the runner.
fake=$(mktemp -d)
printf '#!/bin/sh\nexit 0\n' >"$fake/wget"
printf '#!/bin/sh\nexit 0\n' >"$fake/python3"
chmod +x "$fake/wget" "$fake/python3"
trap 'kill $svc 2>/dev/null || true; rm -rf "$fake"' EXIT

PATH="$fake:$PATH" MONKEY_HTTP_MODE=release MONKEY_DB_HOST=127.0.0.1 MONKEY_DB_PORT=$port \
  MONKEY_DB_PASSWORD_FILE=$PWD/.local/mariadb.password MONKEY_DB_NAME=qa \
  build/monkey-service -env prod >/dev/null 2>&1 &
svc=$!
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/6364) 2>/dev/null && break
  sleep 0.1
done

run() {
  echo "== $1"
  wrk -t2 -c"$conns" -d"${secs}s" ${3:+-s "$3"} "http://127.0.0.1:6364$2" | sed -n '3,6p;/Requests\/sec/p'
}
run "root" /
run "listing" "/api/monkey/v1/tasks?page_index=1&page_size=10"
run "doc.json" /swagger/doc.json
run "create" /api/monkey/v1/create_task bench/create_task.lua
echo "== peak RSS of the service: $(grep VmHWM /proc/$svc/status | awk '{print $2, $3}')"
