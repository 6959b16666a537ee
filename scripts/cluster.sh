#!/usr/bin/env bash
# A test farm on one machine: three hosts, each a network namespace of its own holding one node
# of a three-node MariaDB Galera cluster and one service instance (port 6364) pointed at it.
#
#   scripts/cluster.sh up [--nodes-only] [--links]  start the farm (a fresh, empty cluster
#                                         every time); --links: the nodes talk over emulated
#                                         links whose delay can be set (see below)
#   scripts/cluster.sh down               stop and remove exactly what up made
#   scripts/cluster.sh status             nodes and instances, one line each; exit 0 when all run
#   scripts/cluster.sh test               the cluster test on throw-away farms (tests/cluster):
#                                         a node killed, then cut off by a partition; then the
#                                         same load over plain, slow, and slow lossy links
#   scripts/cluster.sh test-links         only the links part
#   scripts/cluster.sh test-devices       only the device inventory's part: three scanning
#                                         hosts, one of them stopped, placement by monkeyctl
# Used by the tests:
#   scripts/cluster.sh services           start the three instances at one moment
#   scripts/cluster.sh kill-node N        SIGKILL node N (1-3)
#   scripts/cluster.sh start-node N       start node N again; it rejoins the running cluster
#   scripts/cluster.sh cut-node N         partition: node N and the others drop each other's
#                                         packets (nftables in the hosts' namespaces)
#   scripts/cluster.sh heal-node N        remove those rules
#   scripts/cluster.sh loss PERCENT       every node drops PERCENT of the other nodes' packets
#                                         (nftables); 0 removes the rules
#   scripts/cluster.sh delay MS+JITTER    (--links farms) each node's outgoing link delays by
#                                         MS +- JITTER ms, uniform; 0 for none
#
# Network: a bridge in the root namespace (10.213.0.1, MONKEY_CLUSTER_NET) and host i's namespace
# on it through a veth pair, with the node's address 10.213.0.1i and the instance's 10.213.0.2i;
# an instance reaches its own node inside its host, as on a real farm. With --links the node
# address is on a tap device of its own instead: tap -> hub vde_switch -> wirefilter -> hub
# vde_switch -> tap on the bridge, so that only node-to-node traffic crosses the emulated link
# (this kernel has no netem). Nothing is routed off the machine. Nodes run as the mysql user
# (rsync state transfer fails as root) without any system option file, so a system-wide
# MariaDB is never touched. Every object made is recorded in $dir/made as it is made; down
# undoes that record, last first, and only signals pids whose command line still names this
# farm's state dir.
#
# Settings: MONKEY_CLUSTER_DIR (state: data dirs, logs, pids; default .local/cluster),
# MONKEY_SERVICE_BIN (the service; default: built Release into build/), MONKEY_CLUSTER_NET.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

net=${MONKEY_CLUSTER_NET:-10.213.0}
dir=${MONKEY_CLUSTER_DIR:-$root/.local/cluster}
if [[ ${1:-} != test && ${1:-} != test-links && ${1:-} != test-devices ]]; then
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
fi
# Names are global to the machine (/run/netns) or to the network namespace; a tag from the
# state dir keeps two farms apart.
tag=$(printf '%s' "$dir" | cksum | cut -c1-4)
pfx=monkeyc-$tag
bridge=$pfx-br
made=$dir/made
nodes=(1 2 3)
db_port_base=13305 # node i: client port 13305+i
# The instances' database time limits (MONKEY_DB_PARAMS timeout, readTimeout and writeTimeout):
# a node that hangs, e.g. cut off before it notices, makes requests fail within them.
db_timeout=5
db_read_timeout=10
galera_lib=/usr/lib/galera/libgalera_smm.so
[[ -e $galera_lib ]] || galera_lib=/usr/lib/libgalera_smm.so

say() { echo "cluster.sh: $*" >&2; }
die() {
  say "$*"
  exit 1
}
record() { echo "$*" >>"$made"; }

node_addr() { echo "$net.1$1"; }
node_port() { echo $((db_port_base + $1)); }
node_dir() { echo "$dir/node$1"; }
inst_addr() { echo "$net.2$1"; }
ns_name() { echo "$pfx-s$1"; }
in_ns() { # host, command...
  local n=$1
  shift
  ip netns exec "$(ns_name "$n")" "$@"
}
links_on() { grep -qx links "$made" 2>/dev/null; }

# The pid in a pid file when that process still runs with this farm's state dir in its
# command line (a recycled pid is never signalled).
live_pid() {
  local f=$1 pid
  [[ -f $f ]] || return 1
  pid=$(cat "$f")
  [[ -n $pid && -r /proc/$pid/cmdline ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$dir" || return 1
  echo "$pid"
}

# Waits up to $2 seconds for the process of pid file $1 to end after signal $3.
stop_pid() {
  local f=$1 limit=$2 sig=$3 pid
  pid=$(live_pid "$f") || return 0
  kill -"$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 1 $((limit * 10))); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

sql() { # node, statement...
  local n=$1
  shift
  mariadb --no-defaults --socket="$(node_dir "$n")/mysqld.sock" -uroot --batch --skip-column-names \
    "$@"
}

install_missing() {
  scripts/install-deps.sh
  local missing=()
  [[ -e $galera_lib ]] || missing+=(galera-4)
  command -v rsync >/dev/null || missing+=(rsync)
  command -v ip >/dev/null || missing+=(iproute2)
  command -v mariadb-install-db >/dev/null || missing+=(mariadb-server)
  command -v nft >/dev/null || missing+=(nftables)
  if [[ ${1:-} == links ]]; then
    command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || missing+=(vde2)
  fi
  [[ ${#missing[@]} -eq 0 ]] && return 0
  say "installing ${missing[*]}"
  [[ -e /usr/sbin/policy-rc.d ]] || {
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  }
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null
  galera_lib=/usr/lib/galera/libgalera_smm.so
}

# Fails with a clear message where network namespaces cannot be made (no root, a container
# without CAP_SYS_ADMIN/CAP_NET_ADMIN).
check_netns() {
  [[ $(id -u) -eq 0 ]] || die "needs root: network namespaces, veth pairs and a bridge"
  local probe=$pfx-probe
  ip netns add "$probe" 2>/dev/null || die "this machine does not allow network namespaces (ip netns add failed)"
  ip netns del "$probe"
}

net_up() {
  local links=$1
  if ! ip link show lo | grep -q 'state UNKNOWN\|UP'; then
    ip link set lo up
    record "lo-up"
  fi
  ip link add "$bridge" type bridge
  record "link $bridge"
  ip link set "$bridge" up
  ip addr add "$net.1/24" dev "$bridge"
  for i in "${nodes[@]}"; do
    local ns host_end
    ns=$(ns_name "$i")
    host_end=$pfx-v$i
    ip netns add "$ns"
    record "netns $ns"
    ip link add "$host_end" type veth peer name eth0 netns "$ns"
    record "link $host_end"
    ip link set "$host_end" master "$bridge" up
    ip -n "$ns" link set lo up
    # The node's address first: the primary one, so the source of what the node sends.
    [[ $links == 1 ]] || ip -n "$ns" addr add "$(node_addr "$i")/24" dev eth0
    ip -n "$ns" addr add "$(inst_addr "$i")/24" dev eth0
    ip -n "$ns" link set eth0 up
  done
  [[ $links == 1 ]] && links_up
  return 0
}

# Per host: tap nd0 in the namespace (the node's address, and routes to the other nodes) and a
# tap on the bridge, each on a hub vde_switch, the two hubs joined by a wirefilter that delays
# only what leaves the node (so node to node is delayed once). ARP is answered only on the
# interface that holds the address, so the node address is never reached through eth0.
links_up() {
  record "links"
  for i in "${nodes[@]}"; do
    local ns outer=$pfx-t$i
    ns=$(ns_name "$i")
    in_ns "$i" sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2
    ip -n "$ns" tuntap add dev nd0 mode tap
    ip -n "$ns" addr add "$(node_addr "$i")/32" dev nd0
    ip -n "$ns" link set nd0 up
    for m in "${nodes[@]}"; do
      [[ $m == "$i" ]] || ip -n "$ns" route add "$(node_addr "$m")/32" dev nd0
    done
    ip tuntap add dev "$outer" mode tap
    record "link $outer"
    ip link set "$outer" master "$bridge" up
    # Started with their state dir in the command line, so that down finds them (live_pid).
    in_ns "$i" vde_switch --hub --sock "$dir/vde$i-in" --tap nd0 --daemon \
      --pidfile "$dir/vde$i-in.pid" </dev/null >/dev/null 2>&1
    record "pidfile $dir/vde$i-in.pid"
    vde_switch --hub --sock "$dir/vde$i-out" --tap "$outer" --daemon \
      --pidfile "$dir/vde$i-out.pid" </dev/null >/dev/null 2>&1
    record "pidfile $dir/vde$i-out.pid"
    wirefilter -v "$dir/vde$i-in:$dir/vde$i-out" -M "$dir/wire$i.mgmt" --daemon \
      --pidfile "$dir/wire$i.pid" </dev/null >/dev/null 2>&1
    record "pidfile $dir/wire$i.pid"
  done
}

# Sets the delay of what leaves each node; wirefilter's management socket takes the command.
set_delay() {
  local delay=$1
  links_on || die "delay needs a farm made with up --links"
  [[ $delay =~ ^[0-9]+(\+[0-9]+)?$ ]] || die "delay: MS or MS+JITTER, not '$delay'"
  [[ $delay == *+* ]] && delay+=U
  for i in "${nodes[@]}"; do
    python3 - "$dir/wire$i.mgmt" "delay LR$delay" <<'PY' || die "wirefilter $i refused the delay"
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
seen, end = b"", time.monotonic() + 5
while b"1000 Success" not in seen and time.monotonic() < end:
    chunk = s.recv(4096)
    if not chunk:
        break
    seen += chunk
sys.exit(0 if b"1000 Success" in seen else 1)
PY
  done
}

# nftables tables of the farm: one per purpose and host namespace, removed by heal / loss 0 and
# in any case with the namespace.
nft_table() { # host, table, rule...
  local n=$1 table=$2
  shift 2
  in_ns "$n" nft -f - <<NFT
table ip $table {
  chain input {
    type filter hook input priority 0; policy accept;
$(printf '    %s\n' "$@")
  }
}
NFT
}
nft_drop() { in_ns "$1" nft delete table ip "$2" 2>/dev/null || true; }

# The addresses of the hosts other than n (node and instance), for nft sets.
others_of() {
  local n=$1 list=()
  for m in "${nodes[@]}"; do [[ $m == "$n" ]] || list+=("$(node_addr "$m")" "$(inst_addr "$m")"); done
  local IFS=,
  echo "${list[*]}"
}
host_of() { echo "$(node_addr "$1"), $(inst_addr "$1")"; }

# Partition of host n from the other hosts (the test client, on the bridge's own address, still
# reaches every instance). Only incoming packets are dropped, on both sides: the cut is silent (no error on sending), as
# a broken link between hosts is.
cut_node() {
  local n=$1
  for m in "${nodes[@]}"; do
    local from
    if [[ $m == "$n" ]]; then from=$(others_of "$n"); else from=$(host_of "$n"); fi
    nft_table "$m" monkey_cut "ip saddr { $from } drop"
  done
}
heal_node() { for m in "${nodes[@]}"; do nft_drop "$m" monkey_cut; done; }

set_loss() {
  local percent=$1
  [[ $percent =~ ^[0-9]+$ && $percent -le 100 ]] || die "loss: a whole percentage, not '$percent'"
  for m in "${nodes[@]}"; do
    nft_drop "$m" monkey_loss
    [[ $percent == 0 ]] && continue
    nft_table "$m" monkey_loss \
      "ip saddr { $(others_of "$m") } numgen random mod 100 < $percent drop"
  done
}

# Arguments shared by every start of node n.
node_args() {
  local n=$1 d addr peers=()
  d=$(node_dir "$n")
  addr=$(node_addr "$n")
  for m in "${nodes[@]}"; do peers+=("$(node_addr "$m"):4567"); done
  local joined
  joined=$(
    IFS=,
    echo "${peers[*]}"
  )
  printf '%s\n' \
    --no-defaults --user=mysql --datadir="$d" --socket="$d/mysqld.sock" \
    --pid-file="$d/mysqld.pid" --log-error="$d/error.log" \
    --port="$(node_port "$n")" --bind-address="$addr" --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --performance-schema=OFF \
    --innodb-flush-log-at-trx-commit=2 \
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
    --wsrep-on=ON --wsrep-provider="$galera_lib" --wsrep-cluster-name="$pfx" \
    --wsrep-cluster-address="gcomm://$joined" --wsrep-node-name="node$n" \
    --wsrep-node-address="$addr" --wsrep-sst-method=rsync \
    --wsrep-sst-receive-address="$addr:4444" --wsrep-sync-wait=1 \
    "--wsrep-provider-options=gmcast.listen_addr=tcp://$addr:4567;ist.recv_addr=$addr:4568;gcache.size=64M;evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.install_timeout=PT6S;pc.wait_prim_timeout=PT30S"
}

wait_synced() { # node, seconds
  local n=$1 limit=$2 state=""
  for _ in $(seq 1 $((limit * 5))); do
    state=$(sql "$n" -e "SET wsrep_sync_wait=0; SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2) || true
    [[ $state == Synced ]] && return 0
    live_pid "$(node_dir "$n").pid" >/dev/null || die "node $n ended, see $(node_dir "$n")/error.log"
    sleep 0.2
  done
  die "node $n not synced after ${limit}s (state '${state}'), see $(node_dir "$n")/error.log"
}

# Starts node n in the background; extra arguments (e.g. --wsrep-new-cluster) go first.
launch_node() {
  local n=$1 d
  shift
  d=$(node_dir "$n")
  local args
  mapfile -t args < <(node_args "$n")
  # ip netns exec execs: the pid is the server's.
  ip netns exec "$(ns_name "$n")" /usr/sbin/mariadbd "${args[@]}" "$@" >>"$d.out" 2>&1 </dev/null &
  echo $! >"$d.pid"
}

# After a crash the saved state has no position (seqno -1): read it from the storage engine,
# as Debian's galera_recovery does, so that the node asks for the missing write sets (IST)
# instead of a full copy (SST).
recovered_position() {
  local n=$1 d pos
  d=$(node_dir "$n")
  grep -q '^seqno: *-1' "$d/grastate.dat" 2>/dev/null || return 0
  local args
  mapfile -t args < <(node_args "$n")
  in_ns "$n" /usr/sbin/mariadbd "${args[@]}" --wsrep-recover --log-error="$d/recover.log" >/dev/null 2>&1 \
    </dev/null || die "position recovery of node $n failed, see $d/recover.log"
  pos=$(sed -n "s/.*WSREP: Recovered position: *//p" "$d/recover.log" | tail -1)
  [[ -n $pos ]] || die "no position recovered for node $n, see $d/recover.log"
  echo "--wsrep-start-position=$pos"
}

# SIGKILL; returns once the process is gone (its sockets closed).
kill_node() {
  local n=$1 pid
  pid=$(live_pid "$(node_dir "$n").pid") || die "node $n does not run"
  kill -KILL "$pid"
  for _ in $(seq 1 600); do
    [[ -e /proc/$pid ]] || return 0
    sleep 0.1
  done
  die "node $n (pid $pid) still there 60s after SIGKILL"
}

init_node() {
  local n=$1 d
  d=$(node_dir "$n")
  rm -rf "$d"
  mkdir -p "$d"
  chown mysql:mysql "$d"
  mariadb-install-db --no-defaults --datadir="$d" --user=mysql --auth-root-authentication-method=socket \
    --skip-test-db >"$d.install.log" 2>&1 || die "initialising $d failed, see $d.install.log"
}

nodes_up() {
  for n in "${nodes[@]}"; do init_node "$n"; done
  record "nodes"
  launch_node 1 --wsrep-new-cluster
  wait_synced 1 120
  # The service's account, over TCP from the namespaces; replicated to the joiners by SST.
  head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$dir/password"
  chmod 600 "$dir/password"
  sql 1 <<SQL
CREATE USER 'monkey'@'%' IDENTIFIED BY '$(cat "$dir/password")';
GRANT ALL PRIVILEGES ON *.* TO 'monkey'@'%';
CREATE DATABASE qa;
SQL
  for n in 2 3; do
    launch_node "$n"
    wait_synced "$n" 180
  done
}

# The fake wget and python3 that the instances' jobs find first in PATH: instant, silent.
# With the device scan on (MONKEY_CLUSTER_SCAN_SECONDS) also a fake adb that lists what
# $dir/adb-<host name> holds, and a wget that notes on which host a job ran.
fakes() {
  mkdir -p "$dir/fakebin"
  for prog in wget python3; do
    printf '#!/bin/sh\nexit 0\n' >"$dir/fakebin/$prog"
    chmod 755 "$dir/fakebin/$prog"
  done
  if [[ -n ${MONKEY_CLUSTER_SCAN_SECONDS:-} ]]; then
    printf '#!/bin/sh\necho "$*" >>"%s/wget-$MONKEY_HOST_NAME"\n' "$dir" >"$dir/fakebin/wget"
    printf '#!/bin/sh\necho "List of devices attached"\ncat "%s/adb-$MONKEY_HOST_NAME" 2>/dev/null\nexit 0\n' \
      "$dir" >"$dir/fakebin/adb"
    chmod 755 "$dir/fakebin/adb"
  fi
}

# The device scan's settings of instance i (none unless MONKEY_CLUSTER_SCAN_SECONDS is set):
# host i is named host<i> and reached at its instance's address.
scan_env() {
  [[ -n ${MONKEY_CLUSTER_SCAN_SECONDS:-} ]] || return 0
  echo "MONKEY_DEVICE_SCAN_SECONDS=$MONKEY_CLUSTER_SCAN_SECONDS MONKEY_HOST_NAME=host$1" \
    "MONKEY_PUBLIC_URL=http://$(inst_addr "$1"):6364 MONKEY_RUNNER_LOCK_DIR=$dir/locks$1"
}

service_bin() {
  if [[ -n ${MONKEY_SERVICE_BIN:-} ]]; then
    echo "$MONKEY_SERVICE_BIN"
    return
  fi
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(nproc)" --target monkey-service >&2
  echo "$root/build/monkey-service"
}

# Starts the three instances, released together by one FIFO open so that their start-up
# migrations race; waits until each listens.
services_up() {
  local bin
  bin=$(service_bin)
  [[ -x $bin ]] || die "no service binary at $bin"
  fakes
  # Started through a link in the state dir, so that its command line names this farm.
  ln -sfn "$bin" "$dir/monkey-service"
  local gate=$dir/gate
  rm -f "$gate"
  mkfifo "$gate"
  for i in "${nodes[@]}"; do
    # shellcheck disable=SC2046 # the scan's settings are words without blanks
    ip netns exec "$(ns_name "$i")" env PATH="$dir/fakebin:$PATH" $(scan_env "$i") \
      MONKEY_DB_HOST="$(node_addr "$i")" MONKEY_DB_PORT="$(node_port "$i")" \
      MONKEY_DB_USER=monkey MONKEY_DB_PASSWORD_FILE="$dir/password" MONKEY_DB_NAME=qa \
      MONKEY_DB_PARAMS="charset=utf8&parseTime=true&timeout=${db_timeout}s&readTimeout=${db_read_timeout}s&writeTimeout=${db_read_timeout}s" \
      sh -c 'exec 3<"$0"; exec 3<&-; exec "$@"' "$gate" "$dir/monkey-service" -env test \
      >"$dir/service$i.out" 2>"$dir/service$i.err" </dev/null &
    echo $! >"$dir/service$i.pid"
  done
  record "services"
  # Open the gate once all three wait at it (bounded: a slow one is let through later, as the
  # gate stays open until all listen).
  for _ in $(seq 1 100); do
    local waiting=0
    for i in "${nodes[@]}"; do
      [[ $(cat "/proc/$(cat "$dir/service$i.pid")/wchan" 2>/dev/null) == wait_for_partner ]] &&
        waiting=$((waiting + 1))
    done
    [[ $waiting == "${#nodes[@]}" ]] && break
    sleep 0.05
  done
  exec 4>"$gate" # every blocked reader goes at once
  for i in "${nodes[@]}"; do
    local ok=0
    for _ in $(seq 1 300); do
      if ip netns exec "$(ns_name "$i")" bash -c 'exec 3<>/dev/tcp/127.0.0.1/6364' 2>/dev/null; then
        ok=1
        break
      fi
      live_pid "$dir/service$i.pid" >/dev/null || break
      sleep 0.1
    done
    [[ $ok == 1 ]] || die "instance $i does not listen, see $dir/service$i.err"
  done
  exec 4>&-
}

cmd_up() {
  local nodes_only=0 links=0
  for arg in "$@"; do
    case $arg in
      --nodes-only) nodes_only=1 ;;
      --links) links=1 ;;
      *) die "up: unknown option $arg" ;;
    esac
  done
  [[ -s $made ]] && die "a farm is up in $dir (or a failed one is left): run down first"
  if [[ $links == 1 ]]; then install_missing links; else install_missing; fi
  check_netns
  : >"$made"
  # A failed or partial start leaves nothing behind.
  trap 'status=$?; if [[ $status != 0 ]]; then say "up failed, taking down what it made"; cmd_down; fi' EXIT
  net_up "$links"
  nodes_up
  [[ $nodes_only == 1 ]] || services_up
  trap - EXIT
  cmd_status || true
}

cmd_down() {
  [[ -f $made ]] || return 0
  local lines=()
  mapfile -t lines <"$made"
  for ((k = ${#lines[@]} - 1; k >= 0; k--)); do
    read -r kind name <<<"${lines[k]}"
    case $kind in
      services) for i in "${nodes[@]}"; do stop_pid "$dir/service$i.pid" 5 TERM; done ;;
      nodes) for n in "${nodes[@]}"; do stop_pid "$(node_dir "$n").pid" 30 TERM; done ;;
      pidfile) stop_pid "$name" 5 TERM ;;
      netns) ip netns del "$name" 2>/dev/null || true ;;
      link) ip link del "$name" 2>/dev/null || true ;;
      lo-up) ip link set lo down 2>/dev/null || true ;;
    esac
  done
  rm -f "$made" "$dir/gate" "$dir"/vde*.pid "$dir"/wire*.pid "$dir"/wire*.mgmt
  rm -rf "$dir"/vde*-in "$dir"/vde*-out
}

cmd_status() {
  local all=0
  for n in "${nodes[@]}"; do
    local state="down" size=""
    if live_pid "$(node_dir "$n").pid" >/dev/null; then
      state=$(sql "$n" -e "SET wsrep_sync_wait=0; SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2) || state="starting"
      size=$(sql "$n" -e "SET wsrep_sync_wait=0; SHOW STATUS LIKE 'wsrep_cluster_size'" 2>/dev/null | cut -f2) || true
    fi
    [[ $state == Synced ]] || all=1
    echo "node$n $(node_addr "$n"):$(node_port "$n") ${state:-starting} cluster_size=${size:-?}"
  done
  for i in "${nodes[@]}"; do
    local state=down
    live_pid "$dir/service$i.pid" >/dev/null && state=running
    [[ $state == running ]] || all=1
    echo "instance$i $(inst_addr "$i"):6364 (netns $(ns_name "$i")) -> node$i $state"
  done
  return $all
}

cmd_test() {
  # On a shared machine one engineer runs the farms; everyone else skips them.
  if [[ ${MONKEY_SKIP_CLUSTER:-0} == 1 ]]; then
    say "skipped: MONKEY_SKIP_CLUSTER=1"
    exit 77 # ctest's skip status for this test
  fi
  if [[ $(id -u) -eq 0 ]]; then install_missing links; fi
  if ! [[ $(id -u) -eq 0 ]] || ! ip netns add "$pfx-probe" 2>/dev/null; then
    die "the cluster test needs root and network namespaces (ip netns add failed); set MONKEY_SKIP_CLUSTER=1 to skip it"
  fi
  ip netns del "$pfx-probe"
  [[ ${1:-} == links ]] && exec python3 tests/cluster/cluster_test.py --links
  [[ ${1:-} == devices ]] && exec python3 tests/cluster/devices_cluster_test.py
  # Three farms one after the other: the faults on plain links, the emulated links, then the
  # device inventory of three scanning hosts.
  local status=0
  python3 tests/cluster/cluster_test.py || status=$?
  python3 tests/cluster/cluster_test.py --links || status=$?
  python3 tests/cluster/devices_cluster_test.py || status=$?
  return "$status"
}

case ${1:-} in
  up)
    shift
    cmd_up "$@"
    ;;
  down) cmd_down ;;
  status) cmd_status ;;
  test) cmd_test ;;
  test-links) cmd_test links ;;
  test-devices) cmd_test devices ;;
  cut-node) cut_node "${2:?node number}" ;;
  heal-node) heal_node ;;
  loss) set_loss "${2:?percent}" ;;
  delay) set_delay "${2:?MS or MS+JITTER}" ;;
  services) services_up ;;
  kill-node) kill_node "${2:?node number}" ;;
  start-node)
    n=${2:?node number}
    live_pid "$(node_dir "$n").pid" >/dev/null && die "node $n runs already"
    start_pos=$(recovered_position "$n")
    launch_node "$n" $start_pos
    wait_synced "$n" "${3:-180}"
    ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2
    exit 2
    ;;
esac
