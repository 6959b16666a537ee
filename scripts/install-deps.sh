#!/usr/bin/env bash
# Installs, with apt-get, only what this project needs and the machine lacks. Quiet when nothing
# is missing; safe to run any number of times.
set -euo pipefail
cd "$(dirname "$0")/.."

# package:probe — the probe is a command on PATH, an absolute file path (never one that names the
# architecture, which misses on every other one), or (dpkg) for the package's own state.
wanted=(
  g++:g++
  cmake:cmake
  pkg-config:pkg-config
  libboost1.74-dev:/usr/include/boost/beast.hpp
  'libboost-context1.74-dev:(dpkg)'
  libmariadb-dev:/usr/include/mariadb/mysql.h
  # libcrypto: HMAC-SHA256 and constant-time comparison for tokens, SHA-256 of crash signatures.
  libssl-dev:/usr/include/openssl/hmac.h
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
  # The runner reads a package's declared activities with it (the denominator of "reached").
  aapt:aapt
  # Mapping-file fixtures: a small Java program compiled, obfuscated and retraced by the real tools.
  default-jdk-headless:javac
  proguard-cli:proguard
  # Mapping files are stored compressed.
  libzstd-dev:/usr/include/zstd.h
  # monkeyctl's JUnit reports: checked by xmllint and read back by a real consumer.
  libxml2-utils:xmllint
  'python3-junitparser:(dpkg)'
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

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # Several developers share a machine: wait for another install's dpkg lock instead of failing.
  apt_wait=(-o DPkg::Lock::Timeout=600)
  "${sudo[@]}" apt-get "${apt_wait[@]}" update -qq
  # A packaged server must not start on its own: the project runs its own private instance.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo[@]}" chmod +x /usr/sbin/policy-rc.d
    trap '"${sudo[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  "${sudo[@]}" apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Markdown linter of scripts/check-markdown.sh, from the npm registry at the exact versions
# (and integrity hashes) of scripts/markdown/package-lock.json, into scripts/markdown/node_modules/
# (ignored by git). No package's install scripts run. Redone only when the lockfile changed.
# --prefer-offline takes what npm's cache holds without asking the registry (the lockfile pins
# every version and hash), so a run in a network namespace of its own works once the cache has it.
markdown=scripts/markdown
lock_sum=$(sha256sum "$markdown/package-lock.json" | cut -d' ' -f1)
stamp=$markdown/node_modules/.installed-lock-sha256
if [[ ! -x $markdown/node_modules/.bin/markdownlint-cli2 || $(cat "$stamp" 2>/dev/null) != "$lock_sum" ]]; then
  echo "install-deps: installing the Markdown linter into $markdown/node_modules" >&2
  npm ci --prefix "$markdown" --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
  echo "$lock_sum" >"$stamp"
fi

# The SARIF validator of monkeyctl's report tests, the same way: exact versions and hashes of
# scripts/sarif/package-lock.json, cache first, no install scripts. The validator's Linux build
# is a program of its own, made runnable here since its package's install script does not run.
sarif=scripts/sarif
lock_sum=$(sha256sum "$sarif/package-lock.json" | cut -d' ' -f1)
stamp=$sarif/node_modules/.installed-lock-sha256
if [[ ! -x $sarif/node_modules/.bin/sarif-multitool || $(cat "$stamp" 2>/dev/null) != "$lock_sum" ]]; then
  echo "install-deps: installing the SARIF validator into $sarif/node_modules" >&2
  npm ci --prefix "$sarif" --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
  chmod +x "$sarif/node_modules/@microsoft/sarif-multitool-linux/Sarif.Multitool"
  echo "$lock_sum" >"$stamp"
fi
