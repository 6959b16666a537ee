#!/usr/bin/env bash
# Mapping uploads and retraced crash reports through the Release service: generates a mapping of
# `mib` MiB (default 200; classes of one method each, in R8's shape), uploads it with curl and
# reports the service's peak resident memory before and after (VmHWM), uploads it again (nothing
# stored), then wrk (2 threads, 8 connections, `seconds` each, default 5) on crash reports of
# an obfuscated 12-frame block without version_code and with it (retraced, cache warm).
# Port 6364: run it inside `unshare -n` on a shared machine.
#   bench/mapping.sh [mib] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/setup.sh
mib=${1:-200}
seconds=${2:-5}

bench_prepare
db=(mariadb --no-defaults -h 127.0.0.1 -P "$port" -u root -p"$(cat .local/mariadb.password)" qa)
"${db[@]}" -e "DROP TABLE IF EXISTS monkey_mapping, monkey_mapping_file, monkey_mapping_chunk,
  monkey_task_crash, monkey_crash_problem, monkey_crash_package"
bench_start

work=$(mktemp -d)
trap '[[ -n $svc ]] && kill $svc 2>/dev/null; rm -rf "$fake" "$work"' EXIT
python3 - "$work/mapping.txt" "$mib" <<'PY'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
limit, n = mib << 20, 0
with open(path, "w") as f:
    size = 0
    while size < limit:
        block = "".join(
            f"com.example.bench.feature{i // 1000}.Screen{i} -> b{i}:\n"
            f"# {{\"id\":\"sourceFile\",\"fileName\":\"Screen{i}.kt\"}}\n"
            f"    1:5:void render(android.os.Bundle):40:44 -> a\n"
            f"    6:6:void bind():50:50 -> b\n"
            for i in range(n, n + 10000))
        f.write(block)
        size += len(block)
        n += 10000
PY
hwm() { awk '/VmHWM/ {print $2 " KiB"}' "/proc/$svc/status"; }
api=http://127.0.0.1:6364/api/monkey/v1
echo "mapping: $(stat -c %s "$work/mapping.txt") bytes; service peak before: $(hwm)"
for n in 1 2; do
  /usr/bin/time -f "upload $n: %e s" curl -s -F package_name=com.example.bench \
    -F version_code=7 -F file=@"$work/mapping.txt" "$api/mapping"
  echo "  service peak: $(hwm)"
done
echo "stored: $("${db[@]}" -N -e "SELECT SUM(LENGTH(data)), COUNT(*) FROM monkey_mapping_chunk")"

curl -s "$api/create_task" -d package_name=com.example.bench -d launch_activity=.Main \
  -d platform=adr -d package_url=http://127.0.0.1:1/a.apk >/dev/null
task=$("${db[@]}" -N -e "SELECT MAX(id) FROM monkey_task")
text=$'// CRASH: com.example.bench (pid 1)\n// Short Msg: java.lang.IllegalStateException\n'
text+=$'// Long Msg: java.lang.IllegalStateException: closed\n'
text+=$'// java.lang.IllegalStateException: closed\n'
for i in 11 222 3333 44444 55555 66666 77777 88888 99999 111111; do
  text+="// "$'\t'"at b$i.a(SourceFile:3)"$'\n'
done
text+=$'// \tat android.os.Handler.dispatchMessage(Handler.java:102)\n'
text+=$'// \tat android.os.Looper.loop(Looper.java:223)\n// \n'
body=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.urlencode(
  {"task_id": sys.argv[1], "kind": "crash", "device": "d", "text": sys.argv[2]}))' "$task" "$text")
for extra in "" "&version_code=7"; do
  echo "== report${extra:+ with version_code}: $(curl -s "$api/task/crash" -d "$body$extra")"
  cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "$body$extra"
LUA
  wrk -t2 -c8 -d"${seconds}s" -s "$work/post.lua" "$api/task/crash" | grep -E 'Requests/sec|Latency'
done
echo "service peak at the end: $(hwm)"
