#!/usr/bin/env bash
# Installs what is missing, builds the service (Release), starts the private MariaDB under
# .local/ when it is not running, and runs the service against it. Extra arguments go to the
# service (for example -env prod).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target monkey-service

port=${MONKEY_LOCAL_DB_PORT:-33306}
scripts/mariadb.sh start .local/mariadb "$port"

export MONKEY_DB_HOST=127.0.0.1
export MONKEY_DB_PORT=$port
export MONKEY_DB_USER=root
export MONKEY_DB_PASSWORD_FILE=$PWD/.local/mariadb.password
unset MONKEY_DB_PASSWORD
exec build/monkey-service "$@"
