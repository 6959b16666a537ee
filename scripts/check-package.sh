#!/usr/bin/env bash
# Checks what the build installs and packages:
#   - `cmake --install` into a scratch prefix puts the executable and monkeyctl under bin/;
#   - cpack builds the .deb; its file list (dpkg-deb -c) holds what the service needs and
#     nothing outside /usr; its Depends field (dpkg-deb -f) is the expected list and names the
#     package of every shared library the executable links;
#   - the example token file is in it, mode 600 and inactive;
#   - the package's postinst is valid sh, and the unit passes `systemd-analyze verify` (where
#     that tool exists) without a single complaint;
#   - the installed road: the unpacked package alone runs a task (see installed_road below;
#     needs the test database of scripts/test.sh, MONKEY_TEST_DB_*).
#
#   scripts/check-package.sh <build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
cd "$(dirname "$0")/.."

scratch=$(mktemp -d /tmp/monkey-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "check-package: $*" >&2
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
[[ -x $scratch/prefix/bin/monkey-service ]] || fail "cmake --install put no bin/monkey-service"
[[ -x $scratch/prefix/bin/monkeyctl ]] || fail "cmake --install put no bin/monkeyctl"
# bin/monkeyctl finds its package through its link, from anywhere.
(cd / && env -i PATH=/usr/bin:/bin "$scratch/prefix/bin/monkeyctl" --help >/dev/null) ||
  fail "the installed bin/monkeyctl does not run"

# Compression costs most of the time and is not what is checked.
cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" -G DEB \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; exit 1; }
deb=$(ls "$scratch"/out/*.deb)

# The path of each entry (a symbolic link's, not its target's).
listing=$(dpkg-deb -c "$deb")
files=$(awk '{ for (i = 6; i <= NF; i++) if ($i == "->") { print $(i - 1); next }; print $NF }' \
  <<<"$listing")
for want in \
  ./usr/bin/monkey-service \
  ./usr/bin/monkeyctl \
  ./usr/lib/systemd/system/monkey-service.service \
  ./usr/lib/sysusers.d/monkey-service.conf \
  ./usr/share/monkey-service/monkey-service.env \
  ./usr/share/monkey-service/runner/main_run.py \
  ./usr/share/monkey-service/runner/monkey_runner/__init__.py \
  ./usr/share/monkey-service/runner/monkey_runner/run.py \
  ./usr/share/monkey-service/monkeyctl/monkeyctl \
  ./usr/share/monkey-service/monkeyctl/monkeyctl_lib/cli.py \
  ./usr/share/monkey-service/monkeyctl/monkeyctl_lib/reports.py \
  ./usr/share/monkey-service/tokens.example \
  ./usr/share/doc/monkey-service/README.md \
  ./usr/share/doc/monkey-service/docs/operations.md; do
  grep -qxF "$want" <<<"$files" || fail "$want missing from the package"
done
link=$(awk '$6 == "./usr/bin/monkeyctl" {print $1, $NF}' <<<"$listing")
[[ $link == "lrwxrwxrwx ../share/monkey-service/monkeyctl/monkeyctl" ]] ||
  fail "bin/monkeyctl is not the link to the installed script: '$link'"
# /etc, /home and the runner directory belong to the operator (postinst fills in what is missing).
outside=$(grep -v -e '^\./$' -e '^\./usr/' <<<"$files" || true)
[[ -z $outside ]] || fail "files outside /usr: $outside"

# The example token file: mode 600, as the service demands of a real one, and inactive: nothing
# but comments, and neither the unit nor the example environment names a token file.
mode=$(awk '$NF == "./usr/share/monkey-service/tokens.example" {print $1}' <<<"$listing")
[[ $mode == -rw------- ]] || fail "tokens.example has mode '$mode', expected -rw-------"
active=$(grep -v -e '^#' -e '^[[:space:]]*$' packaging/tokens.example || true)
[[ -z $active ]] || fail "tokens.example has active lines: $active"
if grep -q '^[^#]*MONKEY_AUTH_FILE' packaging/monkey-service.env packaging/monkey-service.service; then
  fail "the unit or its environment turns tokens on"
fi

depends=$(dpkg-deb -f "$deb" Depends)
expected="libc6, libgcc-s1, libstdc++6, libmariadb3, libssl3, libzstd1, wget, python3, bash"
[[ $depends == "$expected" ]] || fail "Depends is '$depends', expected '$expected'"

# Every library the executable links must come from a package in Depends (sanitizer runtimes
# of test builds aside).
dpkg-deb -x "$deb" "$scratch/root"
binary=$scratch/root/usr/bin/monkey-service
resolved=$(ldd "$binary" | awk '$2 == "=>" {print $1, $3}')
while read -r lib; do
  case $lib in libasan* | libubsan* | libtsan* | liblsan*) continue ;; esac
  path=$(awk -v l="$lib" '$1 == l {print $2}' <<<"$resolved")
  [[ -n $path && $path != "not" ]] || { fail "linked library $lib not found on this host"; continue; }
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null || true)
  owner=${owner%%:*}
  [[ -n $owner ]] || { fail "no Debian package owns $path ($lib)"; continue; }
  [[ ", $depends, " == *", $owner, "* ]] || fail "$lib comes from $owner, which Depends lacks"
done < <(objdump -p "$binary" | awk '$1 == "NEEDED" {print $2}')

dpkg-deb -e "$deb" "$scratch/control"
sh -n "$scratch/control/postinst" || fail "postinst is not valid sh"

if command -v systemd-analyze >/dev/null 2>&1; then
  # verify wants the executable to exist: point the unit at the unpacked one.
  mkdir "$scratch/unit"
  sed "s|/usr/bin/monkey-service|$scratch/root/usr/bin/monkey-service|" \
    "$scratch/root/usr/lib/systemd/system/monkey-service.service" \
    >"$scratch/unit/monkey-service.service"
  verify=$(systemd-analyze verify "$scratch/unit/monkey-service.service" 2>&1) ||
    fail "systemd-analyze verify failed"
  [[ -z $verify ]] || fail "systemd-analyze verify: $verify"
else
  echo "check-package: systemd-analyze not found; unit not verified" >&2
fi

# The installed road: what the package installed, and nothing else of this repository, runs a
# task. In namespaces of its own (mount and network: its port 6364 is no other service's) the
# source tree is hidden under an empty tmpfs and /home is a scratch directory; the runner
# directory gets share/monkey-service/runner/ as the operator's install step copies it
# (docs/operations.md). The unpacked service takes a task from the unpacked monkeyctl, downloads
# its package with the real wget and starts main_run.py there, which drives one fake device (adb
# first in PATH) whose monkey prints a crash a round. The service reaches the test database
# through a relay from the namespace's loopback to the server's socket.
installed_road() {
  local sock=${MONKEY_TEST_DB_PASSWORD_FILE%.password}/mysqld.sock ns="" flags
  if [[ ! -S $sock ]]; then
    echo "check-package: no database socket at $sock; the installed road not run" >&2
    return
  fi
  for flags in "-m -n" "-r -m -n"; do
    # shellcheck disable=SC2086 # the flags are words
    if unshare $flags --propagation private sh -c \
      'mount -t tmpfs tmpfs /home && ip link set lo up' 2>/dev/null; then
      ns=$flags
      break
    fi
  done
  if [[ -z $ns ]]; then
    echo "check-package: no mount and network namespace; the installed road not run" >&2
    return
  fi
  local password db="package_$$"
  password=$(head -n 1 "$MONKEY_TEST_DB_PASSWORD_FILE")
  sql() {
    mariadb --no-defaults --socket="$sock" -uroot "-p$password" -e "$1"
  }
  sql "CREATE DATABASE $db" || { fail "cannot create the database $db"; return; }

  mkdir -p "$scratch/bin" "$scratch/home" "$scratch/www"
  cat >"$scratch/bin/adb" <<'ADB'
#!/bin/sh
[ "$1" = devices ] && { printf 'List of devices attached\nP1\tdevice\n\n'; exit 0; }
case $3 in
  install) echo Success ;;
  shell) echo '// CRASH: com.example.installed (pid 7)'
         echo '// Long Msg: java.lang.IllegalStateException: boom'
         sleep 0.5 ;;
  *) exit 2 ;;
esac
ADB
  chmod 755 "$scratch/bin/adb"
  printf 'PK\003\004 sample\n' >"$scratch/www/app.apk"
  cp scripts/package-server.py "$scratch/package-server.py"
  cat >"$scratch/relay.py" <<'RELAY'
import socket, sys, threading
def pipe(a, b):
    try:
        while data := a.recv(65536):
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
listener = socket.create_server(("127.0.0.1", 3306))
while True:
    conn, _ = listener.accept()
    server = socket.socket(socket.AF_UNIX)
    server.connect(sys.argv[1])
    for a, b in ((conn, server), (server, conn)):
        threading.Thread(target=pipe, args=(a, b), daemon=True).start()
RELAY

  local status=0
  # shellcheck disable=SC2016,SC2086 # expanded by the inner shell; the flags are words
  env -i PATH="$scratch/bin:/usr/bin:/bin" S="$scratch" REPO="$PWD" ROOT="$scratch/root" \
    SOCK="$sock" MONKEY_HTTP_MODE=release MONKEY_DB_HOST=127.0.0.1 MONKEY_DB_PORT=3306 \
    MONKEY_DB_USER=root MONKEY_DB_PASSWORD="$password" MONKEY_DB_NAME="$db" \
    MONKEY_RUNNER_LOCK_DIR="$scratch/locks" MONKEY_RUNNER_EVENTS=50 \
    unshare $ns --propagation private bash -c '
      set -e
      ip link set lo up
      mount --bind "$S/home" /home
      mount -t tmpfs tmpfs "$REPO"
      cd /
      mkdir -p /home/app/fuzzbay /home/tmp/pkg
      cp -r "$ROOT/usr/share/monkey-service/runner/." /home/app/fuzzbay/
      python3 "$S/relay.py" "$SOCK" 2>"$S/relay.log" &
      relay=$!
      for _ in $(seq 1 100); do
        (exec 3<>/dev/tcp/127.0.0.1/3306) 2>/dev/null && break
        sleep 0.05
      done
      python3 "$S/package-server.py" "$S/www" "$S/www.port" $$ 2>"$S/www.log" &
      "$ROOT/usr/bin/monkey-service" -env prod >"$S/service.log" 2>&1 &
      service=$!
      for _ in $(seq 1 600); do
        (exec 3<>/dev/tcp/127.0.0.1/6364) 2>/dev/null && [[ -s $S/www.port ]] && break
        kill -0 "$service" 2>/dev/null || break
        sleep 0.1
      done
      status=0
      MONKEY_SERVER=http://127.0.0.1:6364 "$ROOT/usr/bin/monkeyctl" create \
        --package com.example.installed --package-url "http://127.0.0.1:$(cat "$S/www.port")/app.apk" \
        --time 11 --wait --timeout 120 --interval 0.5 >"$S/monkeyctl.out" 2>&1 || status=$?
      kill -TERM "$service" "$relay" 2>/dev/null
      wait "$service" || true
      exit "$status"' >"$scratch/road.log" 2>&1 || status=$?
  local out report=$scratch/home/app/fuzzbay/reports/task-1.json
  out=$(cat "$scratch/monkeyctl.out" 2>/dev/null)
  if [[ $status != 0 || $(tail -n 1 <<<"$out") != *"status FINIASHED, "[1-9]*" crashes"* ]]; then
    fail "the installed road did not finish a task with crashes (exit $status):"$'\n'"$out"$'\n'"$(cat "$scratch/road.log" "$scratch/service.log" 2>/dev/null)"
  elif ! grep -q '"mode": "adb"' "$report" 2>/dev/null; then
    fail "the installed runner wrote no report of a device run beside it ($report)"
  fi
  sql "DROP DATABASE IF EXISTS $db" || true
}

if [[ -n ${MONKEY_TEST_DB_HOST:-} ]]; then
  installed_road
else
  echo "check-package: MONKEY_TEST_DB_HOST is not set; the installed road not run" >&2
fi

[[ $failures == 0 ]] || exit 1
echo "check-package: $(basename "$deb") ($(stat -c %s "$deb") bytes) checked"
