#!/usr/bin/env bash
# Scale benchmark: what a listing costs as the task table grows. Seeds the table with each size in
# turn (default 10,000, 1,000,000 and 10,000,000 rows, by the shared harness's `mariadb.sh seed`)
# and measures with wrk, in one run:
#   - the counted listing (GET /api/monkey/v1/tasks), page 1 and page 5,000 (10 a page);
#   - the cursor listing (GET /api/monkey/v1/task/recent): the first page, a page in the middle
#     of the table, and a re-read of 20 ids spread over the table;
#   each at 1 and 16 connections; at 1,000,000 rows also the counted listing with an index on
#   is_del (an operator's option, made and dropped in the benchmark's own database);
#   - a board-like load: 50 viewers each refreshing every 3 s (bench/board_load.py), p99.
# Each size is seeded once into a database of its own (qa_N); the service is restarted on the
# size's database for each of its cases. The cursor listing's cases run BENCH_REPEATS times (3),
# interleaved over the sizes (repeat 1 of every size, then repeat 2, ...), so that the machine's
# drift falls on every size alike; their medians are compared. Prints the figures, the machine's
# idle share during each case and the targets as ratios within the run; writes them to
# .local/bench-scale/UTC-TIME/. Port 6364 must be free: on a shared
# machine run it in a network namespace of its own (unshare -n, loopback up).
#   bench/scale.sh
# Environment: BENCH_SIZES ("10000 1000000 10000000"), BENCH_SECONDS (4, per wrk case),
# BENCH_BOARD_SECONDS (30), BENCH_SHARED (the shared harness, default ../shared/bench),
# BENCH_DB_TMPDIR (/dev/shm: the data on tmpfs), BENCH_SERVICE_BIN (default: a Release build in
# build/), BENCH_LISTING_C16_MAX (1000000: above it the counted listing runs at one connection
# only, since 16 connections counting 10M rows each keep 16 cores busy on a shared machine).
set -euo pipefail
cd "$(dirname "$0")/.."

shared=${BENCH_SHARED:-}
if [[ -z $shared ]]; then
  for d in ../shared/bench /work/shared/bench; do [[ -x $d/mariadb.sh ]] && shared=$d && break; done
fi
[[ -n $shared && -x $shared/mariadb.sh ]] || { echo "scale.sh: set BENCH_SHARED" >&2; exit 2; }
shared=$(cd "$shared" && pwd)
read -r -a sizes <<<"${BENCH_SIZES:-10000 1000000 10000000}"
secs=${BENCH_SECONDS:-4}
repeats=${BENCH_REPEATS:-3}
board_secs=${BENCH_BOARD_SECONDS:-30}
c16_max=${BENCH_LISTING_C16_MAX:-1000000}
out=.local/bench-scale/$(date -u +%Y-%m-%dT%H%MZ)
mkdir -p "$out"
out=$(cd "$out" && pwd)
export BENCH_SHARED=$shared
export BENCH_DB_TMPDIR=${BENCH_DB_TMPDIR:-/dev/shm}
# A state folder of our own, so that another developer's benchmark database is never touched.
BENCH_RUN_DIR=$(mktemp -d)
export BENCH_RUN_DIR
base=http://127.0.0.1:6364

command -v wrk >/dev/null || { echo "scale.sh: wrk is missing (apt-get install wrk)" >&2; exit 2; }
if (exec 3<>/dev/tcp/127.0.0.1/6364) 2>/dev/null; then
  echo "scale.sh: port 6364 is taken; run it in a network namespace of its own" >&2
  exit 2
fi
bin=${BENCH_SERVICE_BIN:-}
if [[ -z $bin ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" --target monkey-service >/dev/null
  bin=$PWD/build/monkey-service
fi

svc=
cleanup() {
  if [[ -n $svc ]] && kill -0 "$svc" 2>/dev/null; then kill "$svc"; wait "$svc" 2>/dev/null || true; fi
  "$shared/mariadb.sh" stop >/dev/null 2>&1 || true
  rm -rf "$BENCH_RUN_DIR"
}
trap cleanup EXIT
"$shared/mariadb.sh" start >/dev/null
eval "$("$shared/mariadb.sh" env)"

# serve ROWS: the service (re)started on the database that holds ROWS tasks.
serve() {
  if [[ -n $svc ]] && kill -0 "$svc" 2>/dev/null; then kill "$svc"; wait "$svc" 2>/dev/null || true; fi
  MONKEY_HTTP_MODE=release MONKEY_DB_NAME=qa_$1 "$bin" >>"$out/service.out" 2>>"$out/service.err" &
  svc=$!
  local i
  for i in $(seq 1 100); do
    if curl -sf "$base/" >/dev/null 2>&1; then
      curl -s "$base/api/monkey/v1/task/recent?limit=1" >/dev/null  # first connection, warm
      return 0
    fi
    sleep 0.1
  done
  echo "scale.sh: the service did not start" >&2
  exit 1
}

# Busy-or-idle ticks of the machine: "idle total steal all" (total leaves steal out).
ticks() { awk '/^cpu / {print $5 + $6, $2+$3+$4+$5+$6+$7+$8, $9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat; }
share() {  # before after -> "idle% steal%"
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ");
    t = y[2] - x[2]; s = y[4] - x[4];
    printf "%.1f %.1f", t ? 100 * (y[1] - x[1]) / t : 0, s ? 100 * (y[3] - x[3]) / s : 0 }'
}
field() { sed -n "s/.*[ ]$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

results=$out/results.tsv
printf 'rows\tcase\tconns\tper_s\tp50_ms\tp99_ms\terrors\tidle_pct\tsteal_pct\trepeat\n' >"$results"
repeat=1
# measure ROWS CASE CONNS PATH [SECONDS]
measure() {
  local rows=$1 name=$2 conns=$3 path=$4 d=${5:-$secs} t before after line idle v
  t=$((conns < 4 ? conns : 4))
  before=$(ticks)
  line=$(wrk -t"$t" -c"$conns" -d"${d}s" --timeout 60s --latency -s bench/wrk/scale.lua \
    "$base$path" 2>>"$out/wrk.err" | grep '^RESULT' || true)
  after=$(ticks)
  echo "$rows $name c$conns $line" >>"$out/raw.txt"
  idle=$(share "$before" "$after")
  local errors=0 k
  for k in err_connect err_read err_write err_status err_timeout bad_answers; do
    v=$(field "$k" "$line")
    errors=$((errors + ${v:-0}))
  done
  [[ -n $line ]] || errors=$((errors + 1))
  awk -v r="$rows" -v n="$name" -v c="$conns" -v q="$(field rps "$line")" \
    -v p50="$(field p50_us "$line")" -v p99="$(field p99_us "$line")" -v e="$errors" \
    -v i="${idle% *}" -v s="${idle#* }" -v k="$repeat" 'BEGIN {
      printf "%s\t%s\t%s\t%.1f\t%.2f\t%.2f\t%d\t%s\t%s\t%s\n", r, n, c, q, p50 / 1000, p99 / 1000, e, i, s, k }' \
    | tee -a "$results"
}

ids_from() {  # first step count: ids first, first-step, ... joined by commas
  local first=$1 step=$2 count=$3 i s=
  for ((i = 0; i < count; i++)); do s+=${s:+,}$((first - i * step)); done
  echo "$s"
}

before=$(ticks); sleep 5; after=$(ticks)
quiet=$(share "$before" "$after")
{
  echo "scale benchmark $(date -u +%FT%TZ), nproc $(nproc), service $bin"
  echo "machine idle share before the run (nothing of ours busy): ${quiet% *} %, steal ${quiet#* } %"
} | tee "$out/summary.txt"
printf 'rows\tcase\tconns\tper_s\tp50_ms\tp99_ms\terrors\tidle_pct\tsteal_pct\trepeat\n'

# Each size once, into a database of its own; qa keeps an empty table for the next seed.
for rows in "${sizes[@]}"; do
  t0=$(date +%s)
  "$shared/mariadb.sh" seed "$rows" 2>>"$out/seed.log"
  "$shared/mariadb.sh" sql "ANALYZE TABLE monkey_task; CREATE DATABASE qa_$rows;
    RENAME TABLE qa.monkey_task TO qa_$rows.monkey_task;
    CREATE TABLE qa.monkey_task LIKE qa_$rows.monkey_task" >/dev/null
  serve "$rows"
  echo "# seeded $rows rows in $(($(date +%s) - t0)) s; the answer's estimate:" \
    "$(curl -s "$base/api/monkey/v1/task/recent?limit=1" | sed 's/.*"estimated_total":\([0-9]*\).*/\1/')" \
    | tee -a "$out/summary.txt"
done

for rows in "${sizes[@]}"; do
  serve "$rows"
  list_secs=$secs
  ((rows < 5000000)) || list_secs=$((secs * 3))
  curl -s "$base/api/monkey/v1/tasks" >/dev/null
  measure "$rows" list_p1 1 /api/monkey/v1/tasks "$list_secs"
  ((rows > c16_max)) || measure "$rows" list_p1 16 /api/monkey/v1/tasks "$list_secs"
  measure "$rows" list_p5000 1 "/api/monkey/v1/tasks?page_index=5000&page_size=10" "$list_secs"
  ((rows > c16_max)) || measure "$rows" list_p5000 16 "/api/monkey/v1/tasks?page_index=5000&page_size=10" "$list_secs"
  if ((rows == 1000000)); then
    "$shared/mariadb.sh" sql "CREATE INDEX bench_is_del ON qa_$rows.monkey_task (is_del)" >/dev/null
    measure "$rows" list_p1_is_del_index 1 /api/monkey/v1/tasks
    measure "$rows" list_p1_is_del_index 16 /api/monkey/v1/tasks
    measure "$rows" list_p5000_is_del_index 1 "/api/monkey/v1/tasks?page_index=5000&page_size=10"
    "$shared/mariadb.sh" sql "DROP INDEX bench_is_del ON qa_$rows.monkey_task" >/dev/null
  fi
done

for ((repeat = 1; repeat <= repeats; repeat++)); do
  for rows in "${sizes[@]}"; do
    serve "$rows"
    deep=$((rows / 2))
    spread=$(ids_from "$rows" $((rows / 20)) 20)
    for c in 1 16; do
      measure "$rows" recent_first "$c" "/api/monkey/v1/task/recent?limit=10"
      measure "$rows" recent_deep "$c" "/api/monkey/v1/task/recent?limit=10&before_id=$deep"
      measure "$rows" recent_ids20 "$c" "/api/monkey/v1/task/recent?ids=$spread"
    done
  done
done
repeat=1

for rows in "${sizes[@]}"; do
  serve "$rows"
  deep=$((rows / 2))
  line=$(python3 bench/board_load.py "$base" "$board_secs" "$(ids_from "$rows" 1 20)" \
    "$(ids_from "$deep" 1 20)")
  echo "$rows board50 $line" >>"$out/raw.txt"
  printf '%s\tboard_50x3s\t50\t%.1f\t%.2f\t%.2f\t%s\t%s\t%s\t1\n' "$rows" \
    "$(awk -v n="$(field requests "$line")" -v s="$board_secs" 'BEGIN {print n / s}')" \
    "$(awk -v u="$(field p50_us "$line")" 'BEGIN {print u / 1000}')" \
    "$(awk -v u="$(field p99_us "$line")" 'BEGIN {print u / 1000}')" \
    "$(field errors "$line")" "$(field idle_pct "$line")" "$(field steal_pct "$line")" | tee -a "$results"
done

# The targets, as ratios of figures of this run.
awk -F'\t' -v small="${sizes[0]}" '
  function median(list,   n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
      t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
    }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  NR > 1 { k = $1 " " $2 " " $3; q[k] = q[k] " " $4; a[k] = a[k] " " $5; b[k] = b[k] " " $6;
           idle[k] = idle[k] " " $8; rows[$1] = 1 }
  function ratio(x, y) { return y > 0 ? x / y : 0 }
  function before(x, y,   u, w) {  # by rows, then case, then connections
    split(x, u, " "); split(y, w, " ")
    if (u[1] + 0 != w[1] + 0) return u[1] + 0 < w[1] + 0
    if (u[2] != w[2]) return u[2] < w[2]
    return u[3] + 0 < w[3] + 0
  }
  END {
    for (k in q) { per_s[k] = median(q[k]); p50[k] = median(a[k]); p99[k] = median(b[k]);
                   idle[k] = median(idle[k]) }
    print "\nmedians of the repeats (cursor cases), single runs otherwise:"
    print "rows\tcase\tconns\tper_s\tp50_ms\tp99_ms\tidle_pct"
    n = 0
    for (k in q) order[++n] = k
    for (i = 2; i <= n; i++) for (j = i; j > 1 && before(order[j], order[j - 1]); j--) {
      t = order[j]; order[j] = order[j - 1]; order[j - 1] = t
    }
    for (i = 1; i <= n; i++) {
      split(order[i], f, " ")
      printf "%s\t%s\t%s\t%.1f\t%.2f\t%.2f\t%.1f\n", f[1], f[2], f[3], per_s[order[i]], p50[order[i]],
        p99[order[i]], idle[order[i]]
    }
    print "\ntargets (ratios within this run):"
    split("recent_first recent_deep recent_ids20", cases, " ")
    for (r in rows) if (r != small) for (x = 1; x <= 3; x++) for (c = 1; c <= 16; c += 15) {
      k = r " " cases[x] " " c; k0 = small " " cases[x] " " c
      printf "  %s at %s rows vs %s, %d conn: p50 %.2fx, rate %.2fx (flat: p50 within 1.2x)\n",
        cases[x], r, small, c, ratio(p50[k], p50[k0]), ratio(per_s[k0] ? per_s[k] : 0, per_s[k0])
    }
    if (("1000000 list_p1 16") in per_s)
      printf "  at 1000000 rows, 16 conn: cursor first page %.0fx the counted listing page 1 (target >= 100x); deep page %.0fx; ids re-read %.0fx\n",
        ratio(per_s["1000000 recent_first 16"], per_s["1000000 list_p1 16"]),
        ratio(per_s["1000000 recent_deep 16"], per_s["1000000 list_p1 16"]),
        ratio(per_s["1000000 recent_ids20 16"], per_s["1000000 list_p1 16"])
    if (("1000000 list_p1_is_del_index 16") in per_s)
      printf "  is_del index at 1000000 rows: counted listing page 1 %.2fx at 16 conn, %.2fx at 1 (rate)\n",
        ratio(per_s["1000000 list_p1_is_del_index 16"], per_s["1000000 list_p1 16"]),
        ratio(per_s["1000000 list_p1_is_del_index 1"], per_s["1000000 list_p1 1"])
    for (r in rows) if (((r " board_50x3s 50") in p99))
      printf "  board load, 50 viewers every 3 s, %s rows: p99 %.2f ms (target <= 10 ms at 10M), machine idle %s %%\n",
        r, p99[r " board_50x3s 50"], idle[r " board_50x3s 50"]
  }' "$results" | tee -a "$out/summary.txt"
echo "figures: $out"
