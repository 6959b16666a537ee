#!/usr/bin/env bash
# Private MariaDB server for this project: its own data dir, socket, pid file and loopback port.
# It never touches a system-wide server and only ever signals the pid recorded in its data dir.
#
#   scripts/mariadb.sh start <datadir> <port>   start (initialising the data dir on first use)
#   scripts/mariadb.sh stop <datadir>           stop the server of that data dir
#   scripts/mariadb.sh status <datadir>         exit 0 when it answers
#
# The root password is generated on first use into "<datadir>.password" (mode 600), never printed.
# The database `qa` is created. The server character set is utf8mb4, as Debian's package sets it.
set -euo pipefail

cmd=${1:-}
datadir=${2:-}
[[ -n "$cmd" && -n "$datadir" ]] || { echo "usage: $0 start|stop|status <datadir> [port]" >&2; exit 2; }
mkdir -p "$(dirname "$datadir")"
datadir=$(cd "$(dirname "$datadir")" && pwd)/$(basename "$datadir")
pwfile="$datadir.password"
sock="$datadir/mysqld.sock"
pidfile="$datadir/mysqld.pid"
mariadbd=/usr/sbin/mariadbd
[[ -x $mariadbd ]] || mariadbd=$(command -v mariadbd)

alive() {
  [[ -f "$pidfile" ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

answering() {
  mariadb-admin --no-defaults --socket="$sock" -uroot --password="$(cat "$pwfile" 2>/dev/null)" \
    ping >/dev/null 2>&1
}

case "$cmd" in
  start)
    port=${3:?port required}
    if alive && answering; then exit 0; fi
    first=0
    if [[ ! -d "$datadir/mysql" ]]; then
      first=1
      mkdir -p "$datadir"
      mariadb-install-db --no-defaults --datadir="$datadir" --user="$(id -un)" \
        --auth-root-authentication-method=normal --skip-test-db >"$datadir.install.log" 2>&1 ||
        { echo "mariadb.sh: initialising $datadir failed, see $datadir.install.log" >&2; exit 1; }
    fi
    "$mariadbd" --no-defaults --datadir="$datadir" --socket="$sock" --pid-file="$pidfile" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --user="$(id -un)" \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --log-error="$datadir/error.log" >/dev/null 2>&1 </dev/null &
    for _ in $(seq 1 300); do
      [[ -S "$sock" ]] && break
      sleep 0.1
    done
    if [[ $first == 1 ]]; then
      umask 077
      head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$pwfile"
      pw=$(cat "$pwfile")
      for _ in $(seq 1 100); do
        mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1 && break
        sleep 0.1
      done
      mariadb --no-defaults --socket="$sock" -uroot <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED BY '$pw';
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$pw';
DROP USER IF EXISTS 'root'@'::1';
DROP USER IF EXISTS 'root'@'$(hostname)';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
    fi
    for _ in $(seq 1 300); do
      answering && break
      sleep 0.1
    done
    answering || { echo "mariadb.sh: server did not come up, see $datadir/error.log" >&2; exit 1; }
    mariadb --no-defaults --socket="$sock" -uroot --password="$(cat "$pwfile")" \
      -e 'CREATE DATABASE IF NOT EXISTS qa'
    ;;
  stop)
    if alive; then
      pid=$(cat "$pidfile")
      kill "$pid"
      for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
    ;;
  status)
    alive && answering
    ;;
  *)
    echo "usage: $0 start|stop|status <datadir> [port]" >&2
    exit 2
    ;;
esac
