# Sourced by the benchmark scripts, from the repository root: what they all need before measuring.
#   bench_prepare           installs what is missing (wrk too), builds the Release service, starts
#                           the private MariaDB of scripts/run.sh (port: $port) and writes instant
#                           stand-ins for wget and python3 (folder: $fake, removed on exit)
#   bench_start [WRAP...]   starts the service on port 6364 (pid: $svc, stopped on exit), run
#                           through WRAP when given, and waits until it listens

bench_prepare() {
  scripts/install-deps.sh
  if ! command -v wrk >/dev/null; then
    local sudo=()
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
  svc=
  trap '[[ -n $svc ]] && kill $svc 2>/dev/null; rm -rf "$fake"' EXIT
}

bench_start() {
  PATH="$fake:$PATH" MONKEY_HTTP_MODE=release MONKEY_DB_HOST=127.0.0.1 MONKEY_DB_PORT=$port \
    MONKEY_DB_PASSWORD_FILE=$PWD/.local/mariadb.password MONKEY_DB_NAME=qa \
    "$@" "$PWD/build/monkey-service" -env prod >/dev/null 2>&1 &
  svc=$!
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/6364) 2>/dev/null && break
    sleep 0.1
  done
}
