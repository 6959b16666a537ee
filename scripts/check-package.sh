#!/usr/bin/env bash
# Checks what the build installs and packages:
#   - `cmake --install` into a scratch prefix puts the executable and monkeyctl under bin/;
#   - cpack builds the .deb; its file list (dpkg-deb -c) holds what the service needs and
#     nothing outside /usr; its Depends field (dpkg-deb -f) is the expected list and names the
#     package of every shared library the executable links;
#   - the example token file is in it, mode 600 and inactive;
#   - the package's postinst is valid sh, and the unit passes `systemd-analyze verify` (where
#     that tool exists) without a single complaint.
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

[[ $failures == 0 ]] || exit 1
echo "check-package: $(basename "$deb") ($(stat -c %s "$deb") bytes) checked"
