# shellcheck shell=bash
# The benchmarks' peer: three Patroni nodes (Debian's `patroni`) of one PostgreSQL 15 cluster,
# each in its own UTS and mount namespace with its own host name and /etc/hosts, as local-cluster's
# quillmard nodes are, so that killing a node's namespace kills Patroni and its postgres alike.
# They use the etcd that scripts/lib/local-cluster.sh started (etcd3 protocol, through etcd's
# gRPC gateway) under their own key prefix, and run as LC_USER (postgres by default).
# Source local-cluster.sh first and call lc_init and lc_start_etcd, then
#   pc_init [ttl loop_wait retry_timeout]; pc_start_nodes
# and pc_stop (lc_stop does not know these nodes: call pc_stop first).
# Node i (0-based) is pnode<i+1> at 127.0.0.<21+i>: REST API on LC_PORT + 20 + i, PostgreSQL on
# LC_PORT + 301 + i. Synchronous mode is off, as quillmard's replication groups default to, unless
# PC_SYNC=1.

# With no arguments Patroni keeps its own defaults (ttl 30, loop_wait 10, retry_timeout 10).
pc_init() {
  PC_TTL=${1:-} PC_LOOP_WAIT=${2:-} PC_RETRY_TIMEOUT=${3:-}
  PC_SYNC_MODE=false
  [[ -z ${PC_SYNC:-} || ${PC_SYNC:-} == 0 ]] || PC_SYNC_MODE=true
  PC_NODES=(pnode1 pnode2 pnode3)
  PC_NODE_PIDS=()
  PC_NODE_NS=()
  PC_WORK=$LC_WORK/patroni
  PC_USER=${LC_USER:-postgres}
  mkdir -p "$PC_WORK"
  chmod 755 "$PC_WORK"
  local i
  {
    echo "127.0.0.1 localhost"
    for i in 0 1 2; do echo "127.0.0.$((21 + i)) ${PC_NODES[i]}"; done
  } >"$PC_WORK/hosts"
  for i in 0 1 2; do pc_write_config "$i"; done
  chown -R "$PC_USER:" "$PC_WORK"
}

pc_api_port() { echo $((LC_PORT + 20 + $1)); }
pc_pg_port() { echo $((LC_PORT + 301 + $1)); }
pc_host() { echo "127.0.0.$((21 + $1))"; }

pc_write_config() {
  local i=$1 n=${PC_NODES[$1]} host api pg dcs=""
  host=$(pc_host "$i") api=$(pc_api_port "$i") pg=$(pc_pg_port "$i")
  [[ -z $PC_TTL ]] || dcs+="    ttl: $PC_TTL"$'\n'
  [[ -z $PC_LOOP_WAIT ]] || dcs+="    loop_wait: $PC_LOOP_WAIT"$'\n'
  [[ -z $PC_RETRY_TIMEOUT ]] || dcs+="    retry_timeout: $PC_RETRY_TIMEOUT"$'\n'
  mkdir -p "$PC_WORK/$n/run"
  cat >"$PC_WORK/$n.yml" <<YAML
scope: bench
namespace: /patroni-bench/
name: $n
log:
  level: ${PC_LOG_LEVEL:-WARNING}
restapi:
  listen: $host:$api
  connect_address: $host:$api
etcd3:
  host: 127.0.0.1:$LC_PORT
bootstrap:
  dcs:
$dcs    synchronous_mode: $PC_SYNC_MODE
    postgresql:
      use_pg_rewind: true
      remove_data_directory_on_rewind_failure: true
      remove_data_directory_on_diverged_timelines: true
  initdb:
    - encoding: UTF8
  pg_hba:
    - host replication repluser 127.0.0.0/8 trust
    - host all all 127.0.0.0/8 trust
    - local all all trust
postgresql:
  listen: $host:$pg
  connect_address: $host:$pg
  data_dir: $PC_WORK/$n/data
  bin_dir: /usr/lib/postgresql/15/bin
  pgpass: $PC_WORK/$n/pgpass
  authentication:
    superuser:
      username: postgres
    replication:
      username: repluser
    rewind:
      username: postgres
  parameters:
    unix_socket_directories: $PC_WORK/$n/run
YAML
}

pc_start_nodes() {
  local i
  for i in 0 1 2; do pc_start_node "$i"; done
}

# Starts (again) Patroni on node index i; its log is appended to.
pc_start_node() {
  local i=$1 n=${PC_NODES[$1]}
  setpriv --pdeathsig KILL -- unshare --uts --mount --propagation private \
    "$LC_ROOT/tests/support/node-exec" "$n" "$PC_WORK/hosts" \
    setpriv --reuid="$(id -u "$PC_USER")" --regid="$(id -g "$PC_USER")" --init-groups env HOME=/tmp \
    patroni "$PC_WORK/$n.yml" >>"$PC_WORK/$n.log" 2>&1 &
  PC_NODE_PIDS[i]=$!
  disown $!
  # Kept to find the node's postgres even after Patroni itself has gone.
  PC_NODE_NS[i]=$(lc_node_ns "${PC_NODE_PIDS[i]}") || PC_NODE_NS[i]=
}

# SIGKILL to every process of node i's namespace: Patroni and the postgres it started.
pc_kill_node() { lc_kill_uts "${PC_NODE_PIDS[$1]}" "$PC_WORK/"; }

# An orderly stop (Patroni stops its postgres), then whatever is left of each node is killed.
pc_stop() {
  local i
  lc_term_and_wait 100 "${PC_NODE_PIDS[@]}"
  for i in "${!PC_NODE_NS[@]}"; do [[ -z ${PC_NODE_NS[i]} ]] || lc_kill_uts "${PC_NODE_NS[i]}" || true; done
  PC_NODE_PIDS=() PC_NODE_NS=()
}
