#!/usr/bin/env bash
# The reliability suites and load figures in their long forms, against the real service (Release
# build in build/) and a throw-away MariaDB (or the one named by MONKEY_TEST_DB_*).
#
#   scripts/reliability.sh load [--clients N] [--seconds S]   mixed load, nothing lost (default 200 x 20 s)
#   scripts/reliability.sh burst [--count N]                  N creations at once, every runner once
#   scripts/reliability.sh idle [--connections N]             idle keep-alive connections (default 10,000)
#   scripts/reliability.sh figures                            idle 10,000 + load 200 x 20 s (bench/README.md)
#   scripts/reliability.sh faults                             database stop/start/freeze, vanishing clients, failing programs
#   scripts/reliability.sh memory                             per-connection memory, the two flood checks included
#
# The service binds port 6364: on a shared machine run it in a network namespace of its own,
#   unshare -n bash -c 'ip link set lo up; scripts/reliability.sh load --clients 1000 --seconds 60'
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-}
case "$what" in
  load | burst | idle | figures | faults | memory) shift ;;
  *)
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac

scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target monkey-load faults_test memory_test flood_memory_test >/dev/null

# Ten thousand connections need as many descriptors on both ends.
ulimit -n "$(ulimit -Hn)"

if [[ -z ${MONKEY_TEST_DB_HOST:-} && $what != memory && $what != faults ]]; then
  scratch=$(mktemp -d /tmp/monkey-reliability.XXXXXX)
  datadir=$scratch/mariadb
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  trap 'scripts/mariadb.sh stop "$datadir" || true; rm -rf "$scratch"' EXIT
  scripts/mariadb.sh start "$datadir" "$port"
  export MONKEY_TEST_DB_HOST=127.0.0.1
  export MONKEY_TEST_DB_PORT=$port
  export MONKEY_TEST_DB_USER=root
  export MONKEY_TEST_DB_PASSWORD_FILE=$datadir.password
fi

echo "nproc $(nproc)"
case "$what" in
  faults) "$build/tests/reliability/faults_test" "$@" ;;
  memory)
    status=0
    "$build/tests/reliability/memory_test" "$@" || status=$?
    "$build/tests/reliability/flood_memory_test" "$@" || status=$?
    exit "$status"
    ;;
  *) "$build/monkey-load" "$what" "$@" ;;
esac
