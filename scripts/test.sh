#!/usr/bin/env bash
# Installs what is missing, checks the Markdown files, builds (Debug; SANITIZE=1 for
# AddressSanitizer + UBSan, TSAN=1 for ThreadSanitizer), starts a throw-away MariaDB and runs every
# test against it, then the fuzz targets briefly. Exits with ctest's status, or the fuzz run's
# when ctest passed.
# The cluster test (scripts/cluster.sh test) builds its own Galera farms in network namespaces
# and needs root; where namespaces are not allowed it fails. MONKEY_SKIP_CLUSTER=1 skips it
# (where namespaces are not allowed, or on a machine where someone else runs the farms). Works
# as it is or inside `unshare -n`.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The Markdown files first (unclosed fences, links to files or headings that do not exist): it
# takes a second and needs no build, so a broken document fails the run before the build starts.
scripts/check-markdown.sh

build=build-test
cmake_flags=(-DCMAKE_BUILD_TYPE=Debug -DMONKEY_WERROR=ON)
if [[ ${SANITIZE:-0} == 1 ]]; then
  build=build-sanitize
  cmake_flags+=(-DMONKEY_SANITIZE=ON)
elif [[ ${TSAN:-0} == 1 ]]; then
  build=build-tsan
  cmake_flags+=(-DMONKEY_TSAN=ON)
fi
cmake -S . -B "$build" "${cmake_flags[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"

scratch=$(mktemp -d /tmp/monkey-test.XXXXXX)
datadir=$scratch/mariadb
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cleanup() {
  scripts/mariadb.sh stop "$datadir" || true
  rm -rf "$scratch"
}
trap cleanup EXIT
scripts/mariadb.sh start "$datadir" "$port"

export MONKEY_TEST_DB_HOST=127.0.0.1
export MONKEY_TEST_DB_PORT=$port
export MONKEY_TEST_DB_USER=root
export MONKEY_TEST_DB_PASSWORD_FILE=$datadir.password

status=0
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 || status=$?

# Fuzzing: every libFuzzer target for FUZZ_SECONDS (default 20) each, after ctest and outside
# it, since it is a clang build of its own (build-fuzz/). FUZZ_SECONDS=0 skips it. A failure
# here fails the run even when ctest passed.
if [[ ${FUZZ_SECONDS:-20} != 0 ]]; then
  fuzz_status=0
  scripts/fuzz.sh "${FUZZ_SECONDS:-20}" || fuzz_status=$?
  if ((status == 0)); then status=$fuzz_status; fi
fi
exit "$status"
