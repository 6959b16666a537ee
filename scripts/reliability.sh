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
#   scripts/reliability.sh soak [--minutes M] [--rate R] [--out DIR]
#                                       steady load (default 60 min at 100 requests/s): nothing
#                                       grows, nothing lost; samples, log and plot in DIR
#                                       (default .local/soak: soak.csv, soak.log, soak.png)
#
# The service binds port 6364: on a shared machine run it in a network namespace of its own,
#   unshare -n bash -c 'ip link set lo up; scripts/reliability.sh load --clients 1000 --seconds 60'
# (soak enters one by itself where it may).
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-}
case "$what" in
  load | burst | idle | figures | faults | memory | soak) shift ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac

soak_out=.local/soak
if [[ $what == soak ]]; then
  soak_args=()
  while [[ $# -gt 0 ]]; do
    case $1 in
      --out)
        soak_out=${2:?--out DIR}
        shift 2
        ;;
      *)
        soak_args+=("$1")
        shift
        ;;
    esac
  done
  set -- "${soak_args[@]}"
  mkdir -p "$soak_out"
  soak_out=$(cd "$soak_out" && pwd)
  if [[ -z ${MONKEY_SOAK_NETNS:-} ]] && ! command -v gnuplot >/dev/null; then
    echo "reliability.sh: installing gnuplot-nox for the soak's plot" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends gnuplot-nox >/dev/null
  fi
fi

build=${BUILD_DIR:-build}
if [[ -z ${MONKEY_SOAK_NETNS:-} ]]; then
  scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target monkey-load faults_test memory_test flood_memory_test >/dev/null
fi

# An hour on port 6364 would collide with anything else there: once built (the build may need
# the network), the soak goes on in a network namespace of its own.
if [[ $what == soak && -z ${MONKEY_SOAK_NETNS:-} ]] && unshare -n true 2>/dev/null; then
  exec unshare -n env MONKEY_SOAK_NETNS=1 bash -c 'ip link set lo up && exec "$0" soak "$@"' \
    "$0" --out "$soak_out" "$@"
fi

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

# The soak's samples as one PNG: the service's figures above, latency below, against minutes.
plot_soak() {
  gnuplot <<GNUPLOT
set terminal pngcairo size 1000,800 font ",10"
set output '$2'
set datafile separator ','
set key outside right top
set grid
set lmargin 10
set rmargin 24
set yrange [0:*]
set multiplot layout 3,1 title 'steady mixed load: service figures every 10 s'
set ylabel 'MiB'
plot '$1' every ::1 using (\$1/60):2 with lines lw 2 title 'RSS'
set ylabel 'count'
plot '$1' every ::1 using (\$1/60):3 with lines lw 2 title 'descriptors', \
     '' every ::1 using (\$1/60):4 with lines lw 2 title 'threads', \
     '' every ::1 using (\$1/60):5 with lines lw 2 title 'pool threads'
set ylabel 'ms'
set xlabel 'minutes'
plot '$1' every ::1 using (\$1/60):7 with lines lw 2 title 'p50 (10 s window)', \
     '' every ::1 using (\$1/60):10 with lines lw 2 title 'p99 without listings', \
     '' every ::1 using (\$1/60):11 with lines lw 2 title 'p99 of cursor listings', \
     '' every ::1 using (\$1/60):9 with lines lw 1 title 'p99 of counted listings'
unset multiplot
GNUPLOT
  echo "plot: $2"
}

echo "nproc $(nproc)"
case "$what" in
  faults) "$build/tests/reliability/faults_test" "$@" ;;
  memory)
    status=0
    "$build/tests/reliability/memory_test" "$@" || status=$?
    "$build/tests/reliability/flood_memory_test" "$@" || status=$?
    exit "$status"
    ;;
  soak)
    status=0
    "$build/monkey-load" soak --csv "$soak_out/soak.csv" "$@" 2>&1 | tee "$soak_out/soak.log" ||
      status=$?
    [[ -s $soak_out/soak.csv ]] && plot_soak "$soak_out/soak.csv" "$soak_out/soak.png"
    exit "$status"
    ;;
  *) "$build/monkey-load" "$what" "$@" ;;
esac
