#!/usr/bin/env bash
# Private MariaDB server for this project: its own data dir, socket, pid file and loopback port.
# It never touches a system-wide server and only ever signals processes that run on its data dir.
#
#   scripts/mariadb.sh start <datadir> <port>   start (initialising the data dir on first use)
#   scripts/mariadb.sh stop <datadir>           stop the server of that data dir
#   scripts/mariadb.sh status <datadir>         exit 0 when it answers
#
# The root password is generated on first use into "<datadir>.password" (mode 600), never printed
# and never put on a command line, where every user of the machine could read it: the clients
# read it from an option file "<datadir>.client.XXXXXX" (mode 600) that lasts one run.
# That file appears only once the password is set: the first start works under the marker
# "<datadir>.first-start", and a start that finds the marker (an earlier first start failed or
# was interrupted) throws the half-made data dir away and initialises it again.
# The database `qa` is created. The server character set is utf8mb4, as Debian's package sets it.
# The service opens one connection per task request, so the load suites need far more connections
# (and a longer listen queue for bursts) than the server's defaults.
set -euo pipefail

cmd=${1:-}
datadir=${2:-}
[[ -n "$cmd" && -n "$datadir" ]] || { echo "usage: $0 start|stop|status <datadir> [port]" >&2; exit 2; }
mkdir -p "$(dirname "$datadir")"
datadir=$(cd "$(dirname "$datadir")" && pwd)/$(basename "$datadir")
pwfile="$datadir.password"
marker="$datadir.first-start"
sock="$datadir/mysqld.sock"
pidfile="$datadir/mysqld.pid"
errlog="$datadir/error.log"
# Servers started at once (bootstrap ones too) must not share temporary-table names in /tmp.
tmpdir="$datadir.tmp"
mariadbd=/usr/sbin/mariadbd
[[ -x $mariadbd ]] || mariadbd=$(command -v mariadbd)

say() { echo "mariadb.sh: $*" >&2; }

# The option file of this run (mode 600, as mktemp makes it): one per run, so that runs at once
# never remove each other's.
clientcnf=
trap '[[ -z $clientcnf ]] || rm -f "$clientcnf"' EXIT

# Runs the mariadb client as root on the socket with password $1, which it reads from the
# option file alone (--defaults-file also keeps every other option file out, as --no-defaults).
client_with_password() {
  local pw=$1 quoted
  shift
  [[ -n $clientcnf ]] || clientcnf=$(mktemp "$datadir.client.XXXXXX")
  quoted=${pw//\\/\\\\}
  quoted=${quoted//\"/\\\"}
  printf '[client]\npassword="%s"\n' "$quoted" >"$clientcnf"
  mariadb --defaults-file="$clientcnf" --socket="$sock" -uroot "$@"
}

# Tests stop the script at a named step (SIGSTOP) to kill it there.
step() { [[ ${MONKEY_MARIADB_SH_PAUSE_AT:-} != "$1" ]] || kill -STOP $$; }

alive() {
  [[ -f "$pidfile" ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

answering() {
  # No password file: a first start has not finished, whatever answers. (A ping would also
  # succeed with a refused password; a statement does not.)
  [[ -f "$pwfile" ]] &&
    client_with_password "$(head -n 1 "$pwfile")" --connect-timeout=2 -e 'SELECT 1' >/dev/null 2>&1
}

# The server process is up (ping succeeds even when the password is refused).
up() {
  mariadb-admin --no-defaults --socket="$sock" --connect-timeout=2 -uroot ping >/dev/null 2>&1
}

# Ids of the processes (servers, also install-db's bootstrap server) running on this data dir.
datadir_pids() {
  local f pid
  for f in /proc/[0-9]*/cmdline; do
    pid=${f#/proc/}
    pid=${pid%/cmdline}
    [[ $pid == "$$" ]] && continue
    if tr '\0' '\n' 2>/dev/null <"$f" | grep -qxF -- "--datadir=$datadir"; then
      echo "$pid"
    fi
  done
}

stop_datadir_processes() {
  local pids pid
  mapfile -t pids < <(datadir_pids)
  [[ ${#pids[@]} -gt 0 ]] || return 0
  kill "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 1 300); do
    local left=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    [[ $left == 0 ]] && return 0
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
}

port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

port_advice() {
  say "port $1 on 127.0.0.1 is already in use by another program;" \
    "pick a free one with MONKEY_LOCAL_DB_PORT=<port> (scripts/run.sh) or as the port argument"
}

# Prints what the server wrote to its error log since byte offset $1.
log_tail() {
  [[ -f "$errlog" ]] || return 0
  echo "--- last lines of $errlog ---" >&2
  tail -c +"$(($1 + 1))" "$errlog" | tail -n 20 >&2
  echo "---" >&2
}

start_server() {
  local port=$1 offset=0 pid
  [[ -f "$errlog" ]] && offset=$(stat -c %s "$errlog")
  mkdir -p "$tmpdir"
  "$mariadbd" --no-defaults --datadir="$datadir" --tmpdir="$tmpdir" --socket="$sock" \
    --pid-file="$pidfile" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --user="$(id -un)" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --max-connections=4000 --back-log=2000 \
    --log-error="$errlog" >/dev/null 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 1 600); do
    up && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -f "$errlog" ]] && tail -c +"$((offset + 1))" "$errlog" | grep -q 'Address already in use'; then
    port_advice "$port"
  elif kill -0 "$pid" 2>/dev/null; then
    say "the server of $datadir did not answer within 60 s"
  else
    say "the server of $datadir could not start"
  fi
  log_tail "$offset"
  kill "$pid" 2>/dev/null || true
  exit 1
}

set_password() {
  mariadb --no-defaults --socket="$sock" -uroot <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED BY '$1';
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$1';
DROP USER IF EXISTS 'root'@'::1';
DROP USER IF EXISTS 'root'@'$(hostname)';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
}

case "$cmd" in
  start)
    port=${3:?port required}
    if alive && answering; then exit 0; fi
    if [[ -e "$marker" ]]; then
      say "an earlier first start of $datadir did not finish; initialising it again"
      stop_datadir_processes
      rm -rf "$datadir" "$pwfile.new"
    elif [[ ! -f "$pwfile" && -d "$datadir/mysql" ]]; then
      say "$datadir holds data but no password file $pwfile; leaving it alone" \
        "(move it away to start afresh)"
      exit 1
    fi
    first=0
    if [[ ! -f "$pwfile" ]]; then
      first=1
      : >"$marker"
      mkdir -p "$datadir"
      mkdir -p "$tmpdir"
      mariadb-install-db --no-defaults --datadir="$datadir" --tmpdir="$tmpdir" --user="$(id -un)" \
        --auth-root-authentication-method=normal --skip-test-db >"$datadir.install.log" 2>&1 ||
        { say "initialising $datadir failed, see $datadir.install.log"; exit 1; }
      step installed
    fi
    if ! alive; then
      if port_taken "$port"; then
        port_advice "$port"
        exit 1
      fi
      start_server "$port"
    fi
    if [[ $first == 1 ]]; then
      step started
      pw=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
      (umask 077 && printf '%s\n' "$pw" >"$pwfile.new")
      set_password "$pw"
      step password-set
      client_with_password "$pw" -e 'CREATE DATABASE IF NOT EXISTS qa'
      mv "$pwfile.new" "$pwfile"
      rm -f "$marker"
    elif ! answering && mariadb --no-defaults --socket="$sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; then
      # A first start of an older version of this script wrote the file before setting the
      # password; finish that start now.
      say "setting the root password of $datadir that an interrupted start left unset"
      set_password "$(head -n 1 "$pwfile")"
    fi
    for _ in $(seq 1 100); do
      answering && break
      sleep 0.1
    done
    answering || { say "the server of $datadir refuses the password in $pwfile"; log_tail 0; exit 1; }
    client_with_password "$(head -n 1 "$pwfile")" -e 'CREATE DATABASE IF NOT EXISTS qa'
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
