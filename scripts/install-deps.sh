#!/usr/bin/env bash
# Installs, with apt-get, only what this project needs and the machine lacks. Quiet when nothing
# is missing; safe to run any number of times.
set -euo pipefail

# package:probe — the probe is a command on PATH, an absolute file path (never one that names the
# architecture, which misses on every other one), or (dpkg) for the package's own state.
wanted=(
  g++:g++
  cmake:cmake
  pkg-config:pkg-config
  libboost1.74-dev:/usr/include/boost/beast.hpp
  'libboost-context1.74-dev:(dpkg)'
  libmariadb-dev:/usr/include/mariadb/mysql.h
  # SHA-256 of crash signatures.
  libssl-dev:/usr/include/openssl/evp.h
  mariadb-server:/usr/sbin/mariadbd
  mariadb-client:mariadb
  googletest:/usr/src/googletest/CMakeLists.txt
  libgtest-dev:/usr/include/gtest/gtest.h
  npm:npm
  chromium:chromium
  # The demo road and its tests: the real download tool and the runner's interpreter.
  wget:wget
  python3:python3
  # The metrics tests: the exposition checker and a real server that scrapes the service.
  prometheus:prometheus
  prometheus:promtool
  # The board's browser test: its fake runner reports through the API.
  curl:curl
)

installed() {
  dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed
}

missing=()
for entry in "${wanted[@]}"; do
  pkg=${entry%%:*}
  probe=${entry#*:}
  if [[ $probe == "(dpkg)" ]]; then
    installed "$pkg" && continue
  elif [[ $probe == /* ]]; then
    [[ -e $probe ]] && continue
  else
    command -v "$probe" >/dev/null 2>&1 && continue
  fi
  missing+=("$pkg")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
# A packaged server must not start on its own: the project runs its own private instance.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo[@]}" chmod +x /usr/sbin/policy-rc.d
  trap '"${sudo[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
fi
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
