#!/usr/bin/env bash
# Prepares one machine for the demo road (scripts/run.sh --demo calls it):
#   - installs the reference runner as <runner dir>/main_run.py with its package monkey_runner/
#     beside it, only when no main_run.py is there (a real runner is never overwritten);
#   - creates the package directory when it is missing;
#   - serves a sample package file on a free loopback port, so that the task's download works;
#   - prints the curl lines of the road.
# The runner drives devices unless MONKEY_RUNNER_SIMULATE=1 is in the service's environment;
# scripts/run.sh --demo sets it.
#
#   scripts/demo-setup.sh WATCH_PID
#
# The package server ends by itself when the process WATCH_PID is gone; its pid is written to
# <demo dir>/package-server.pid. Paths, for tests (the service's own paths are fixed):
#   MONKEY_DEMO_RUNNER_DIR  default /home/app/fuzzbay
#   MONKEY_DEMO_PKG_DIR     default /home/tmp/pkg
#   MONKEY_DEMO_DIR         default .local/demo (the sample package and the server's files)
set -euo pipefail
cd "$(dirname "$0")/.."

watch_pid=${1:?usage: $0 WATCH_PID}
runner_dir=${MONKEY_DEMO_RUNNER_DIR:-/home/app/fuzzbay}
pkg_dir=${MONKEY_DEMO_PKG_DIR:-/home/tmp/pkg}
demo_dir=${MONKEY_DEMO_DIR:-$PWD/.local/demo}

say() { echo "demo: $*" >&2; }
fail() {
  say "$1"
  say "create it once by hand, for example: sudo install -d -o $(id -un) $2"
  exit 1
}

if [[ -e $runner_dir/main_run.py ]]; then
  say "keeping the runner already at $runner_dir/main_run.py"
else
  mkdir -p "$runner_dir" 2>/dev/null || fail "cannot create the runner directory $runner_dir" "$runner_dir"
  { install -d "$runner_dir/monkey_runner" &&
    install -m 644 runner/monkey_runner/*.py "$runner_dir/monkey_runner/" &&
    install -m 755 runner/main_run.py "$runner_dir/main_run.py"; } 2>/dev/null ||
    fail "cannot write $runner_dir/main_run.py and its package" "$runner_dir"
  say "installed the reference runner as $runner_dir/main_run.py"
fi

if [[ ! -d $pkg_dir ]]; then
  mkdir -p "$pkg_dir" 2>/dev/null || fail "cannot create the package directory $pkg_dir" "$pkg_dir"
  say "created the package directory $pkg_dir"
fi

mkdir -p "$demo_dir/packages"
sample=$demo_dir/packages/demo.apk
[[ -s $sample ]] || printf 'sample package of the demo road; the simulated runner only checks that it is not empty\n' >"$sample"

port_file=$demo_dir/package-server.port
rm -f "$port_file"
python3 scripts/package-server.py "$demo_dir/packages" "$port_file" "$watch_pid" \
  >/dev/null 2>>"$demo_dir/package-server.log" </dev/null &
server_pid=$!
echo "$server_pid" >"$demo_dir/package-server.pid"
for _ in $(seq 1 100); do
  [[ -s $port_file ]] && break
  kill -0 "$server_pid" 2>/dev/null || { say "the package server did not start, see $demo_dir/package-server.log"; exit 1; }
  sleep 0.05
done
[[ -s $port_file ]] || { say "the package server did not start, see $demo_dir/package-server.log"; exit 1; }
port=$(cat "$port_file")
url="http://127.0.0.1:$port/demo.apk"
say "serving the sample package at $url"

cat <<EOF
# The demo road, from another terminal once the service listens:
curl -s localhost:6364/api/monkey/v1/create_task -d package_name=com.example.demo \\
  -d launch_activity=.MainActivity -d platform=adr -d package_url=$url \\
  -d device_amount=1 -d run_time=60
# watch its status go WAITTING -> RUNNING -> FINIASHED:
curl -s 'localhost:6364/api/monkey/v1/tasks?page_index=1&page_size=5'
# or in one step, as a CI job would (exit status 0: finished without crashes):
monkeyctl/monkeyctl create --package com.example.demo --package-url $url --time 60 \
  --wait --max-crashes 0
# the API viewer: http://localhost:6364/swagger/index.html
EOF
