#!/usr/bin/env bash
# Installs what is missing, builds the service (Release), starts the private MariaDB under
# .local/ when it is not running, and runs the service against it. Extra arguments go to the
# service (for example -env prod).
#
# With --demo first, also prepares the demo road (scripts/demo-setup.sh): the reference runner
# in /home/app/fuzzbay when none is there, /home/tmp/pkg, and a sample package served on a
# loopback port; it prints the curl lines to follow. Its runners simulate the runs
# (MONKEY_RUNNER_SIMULATE=1, unless the environment sets it to 0 for real devices), and its
# service scans its devices every 10 s (MONKEY_DEVICE_SCAN_SECONDS).
set -euo pipefail
cd "$(dirname "$0")/.."

demo=0
if [[ ${1:-} == --demo ]]; then
  demo=1
  shift
fi

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target monkey-service

port=${MONKEY_LOCAL_DB_PORT:-33306}
scripts/mariadb.sh start .local/mariadb "$port"

export MONKEY_DB_HOST=127.0.0.1
export MONKEY_DB_PORT=$port
export MONKEY_DB_USER=root
export MONKEY_DB_PASSWORD_FILE=$PWD/.local/mariadb.password
unset MONKEY_DB_PASSWORD
# Each connection holds a descriptor: raise the soft limit as the packaged unit does (to the
# hard limit where that is lower).
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[[ $demo == 1 ]] || exec build/monkey-service "$@"

# The demo has no devices: its runs are simulated (the runner never simulates unless asked).
export MONKEY_RUNNER_SIMULATE=${MONKEY_RUNNER_SIMULATE:-1}
# The demo shows the device inventory too: this host scans every 10 s.
export MONKEY_DEVICE_SCAN_SECONDS=${MONKEY_DEVICE_SCAN_SECONDS:-10}

# The demo keeps this shell as the parent so that the package server goes with it.
scripts/demo-setup.sh $$
trap 'kill "$(cat "${MONKEY_DEMO_DIR:-.local/demo}/package-server.pid" 2>/dev/null)" 2>/dev/null || true' EXIT
# A background child of a script ignores SIGINT, so both signals are passed on as SIGTERM.
build/monkey-service "$@" &
service=$!
trap 'kill -TERM "$service" 2>/dev/null || true' TERM INT
status=0
while true; do
  wait "$service" && status=0 || status=$?
  kill -0 "$service" 2>/dev/null || break
done
exit "$status"
