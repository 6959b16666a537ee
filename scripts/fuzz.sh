#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, ASan + UBSan, build-fuzz/) and runs each for a bounded
# time, FUZZ_JOBS (default 4) at a time:
#   scripts/fuzz.sh [seconds-per-target] [target...]     default 20 s, every target
# Seeds come from tests/fuzz/corpus/<target>/ (read only); what the fuzzer adds goes to
# build-fuzz/fuzz-work/<target>/corpus/ and is kept for the next run, crashes to .../artifacts/.
# Exits 1 when any target crashed, failed a check, tripped a sanitizer, leaked, ran out of
# memory or timed out on an input; prints executions per target either way.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
[[ $# -gt 0 ]] && shift
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: scripts/fuzz.sh [seconds-per-target] [target...]" >&2
  exit 2
fi
jobs=${FUZZ_JOBS:-4}
build=build-fuzz
work=$build/fuzz-work

# Memory bounds. Every target's HeapMeter (tests/fuzz/fuzz_support.hpp) fails an input whose
# peak heap passes 1 MiB + 1 MiB per input byte; inputs are at most 4096 bytes, and over the
# whole process a single allocation of 512 MiB or a resident size of 2 GiB (ASan's quarantine
# included) fails the run as an out-of-memory.
max_len=4096
rss_limit_mb=2048
malloc_limit_mb=512

# --- toolchain: Debian's clang 14 and its fuzzer runtime, installed when missing.
missing=()
command -v clang++-14 >/dev/null 2>&1 || missing+=(clang-14)
# The runtime archive's name carries the architecture; the package's state does not.
dpkg-query -W -f='${db:Status-Status}\n' libclang-rt-14-dev 2>/dev/null | grep -qx installed ||
  missing+=(libclang-rt-14-dev)
[[ -e /usr/lib/llvm-14/lib/libFuzzer.a ]] || missing+=(libfuzzer-14-dev)
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "fuzz: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
scripts/install-deps.sh

# --- build. The viewer's Swagger UI tarball is taken from the test build when it has one.
tarball=swagger-ui/swagger-ui-dist-4.11.0.tgz
if [[ ! -e $build/$tarball && -e build-test/$tarball ]]; then
  mkdir -p "$build/swagger-ui"
  cp build-test/$tarball "$build/$tarball"
fi
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DMONKEY_FUZZ=ON -DMONKEY_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz >/dev/null

mapfile -t all < <(cd tests/fuzz && ls -- *_fuzz.cpp | sed 's/\.cpp$//')
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all[@]}")
for t in "${targets[@]}"; do
  if [[ ! -x $build/tests/fuzz/$t ]]; then
    echo "fuzz: no target $t (have: ${all[*]})" >&2
    exit 2
  fi
done

# --- run, `jobs` at a time.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
run_one() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local args=(-max_total_time="$seconds" -max_len=$max_len -rss_limit_mb=$rss_limit_mb
    -malloc_limit_mb=$malloc_limit_mb -timeout=10 -print_final_stats=1
    -artifact_prefix="$dir/artifacts/")
  [[ -e tests/fuzz/$t.dict ]] && args+=(-dict="tests/fuzz/$t.dict")
  local rc=0
  # The outer bound only matters if the fuzzer itself hangs past its own time limit.
  timeout --kill-after=10 $((seconds + 120)) "$build/tests/fuzz/$t" "${args[@]}" \
    "$dir/corpus" "tests/fuzz/corpus/$t" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time" >&2
running=0
for t in "${targets[@]}"; do
  rm -f "$work/$t/rc"
  run_one "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

# --- summary.
# A run failed when the fuzzer says so or a sanitizer wrote a report it did not stop on.
run_failed() {
  local dir=$work/$1
  [[ $(cat "$dir/rc" 2>/dev/null || echo 1) != 0 ]] ||
    grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$dir/log"
}
stat_of() { sed -n "s/^stat::$2: *//p" "$work/$1/log" | tail -1; }
failed=()
printf '%-22s %-6s %12s %8s %7s %7s\n' target result executions exec/s corpus rss_mb
for t in "${targets[@]}"; do
  result=ok
  if run_failed "$t"; then
    result=FAIL
    failed+=("$t")
  fi
  printf '%-22s %-6s %12s %8s %7s %7s\n' "$t" "$result" \
    "$(stat_of "$t" number_of_executed_units)" "$(stat_of "$t" average_exec_per_sec)" \
    "$(find "$work/$t/corpus" -type f | wc -l)" "$(stat_of "$t" peak_rss_mb)"
done
for t in "${failed[@]}"; do
  echo "--- $t: exit $(cat "$work/$t/rc"); log $work/$t/log, inputs in $work/$t/artifacts/" >&2
  grep -vE '^#[0-9]+|^INFO:|^\s*$' "$work/$t/log" | tail -40 >&2
done
echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
[[ ${#failed[@]} -eq 0 ]]
