#!/usr/bin/env bash
# Where the CPU time of task creation goes: drives creation with wrk at each connection count and
# prints, per created task, the CPU time of the service's own threads, of the child processes its
# jobs ran (reaped, so counted in its children's times), and of the database server, with how busy
# the whole machine was and how long the last jobs ran on after the load stopped.
#   bench/create-cpu.sh [seconds] [connections ...]      (default: 5 s at 1, 4 and 16)
# Like bench/run.sh it builds the Release service and uses the private MariaDB of scripts/run.sh;
# jobs run instant stand-ins for wget and python3. Run as root, the service gets a tmpfs of its own
# over /home (a private mount namespace), so its package files touch nothing on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/setup.sh
secs=${1:-5}
shift || true
levels=("$@")
[[ ${#levels[@]} -gt 0 ]] || levels=(1 4 16)

bench_prepare
db_pid=$(cat .local/mariadb/mysqld.pid)

in_home=()
if [[ $(id -u) -eq 0 ]] && unshare -m --propagation private true 2>/dev/null; then
  in_home=(unshare -m --propagation private sh -c 'mount -t tmpfs -o size=2g,mode=755 bench-home /home &&
    mkdir -p /home/app/fuzzbay /home/tmp/pkg && exec "$@"' in-home)
fi
# The unshare wrapper execs into sh, which execs the service: $svc is the service's pid throughout.
bench_start "${in_home[@]}"

tck=$(getconf CLK_TCK)
# Own CPU ticks of a process, then those of its reaped children.
ticks() { awk '{print $14 + $15, $16 + $17}' "/proc/$1/stat"; }
# Busy and all ticks of the machine (steal counts as not ours, so it is left out of both).
machine() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8}' /proc/stat; }
running_jobs() {
  curl -s http://127.0.0.1:6364/metrics | awk '$1 == "monkey_task_jobs_running" {print $2}'
}

printf '%-6s %10s %9s %12s %12s %12s %7s %10s\n' conns created per_s \
  'service_ms' 'children_ms' 'database_ms' 'busy%' 'drain_s'
for n in "${levels[@]}"; do
  t=$((n < 4 ? n : 4))
  read -r s0 c0 < <(ticks "$svc")
  read -r d0 _ < <(ticks "$db_pid")
  read -r b0 a0 < <(machine)
  out=$(wrk -t"$t" -c"$n" -d"${secs}s" -s bench/create_task.lua http://127.0.0.1:6364/api/monkey/v1/create_task)
  read -r b1 a1 < <(machine)
  start=$(date +%s%N)
  while [[ $(running_jobs) != 0 ]]; do sleep 0.05; done
  drain=$(( ($(date +%s%N) - start) / 1000000 ))
  read -r s1 c1 < <(ticks "$svc")
  read -r d1 _ < <(ticks "$db_pid")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "create-cpu: some creations were not answered 200:" >&2
    echo "$out" >&2
    exit 1
  fi
  created=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  awk -v n="$n" -v k="$created" -v r="$rps" -v t="$tck" -v s=$((s1 - s0)) -v c=$((c1 - c0)) \
    -v d=$((d1 - d0)) -v b=$((b1 - b0)) -v a=$((a1 - a0)) -v w="$drain" 'BEGIN {
      printf "%-6s %10d %9.1f %12.3f %12.3f %12.3f %7.1f %10.2f\n", n, k, r,
        s / t / k * 1000, c / t / k * 1000, d / t / k * 1000, a ? 100 * b / a : 0, w / 1000 }'
done
