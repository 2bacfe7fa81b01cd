# Shared by scripts/demo and the whole-system benchmarks: a local etcd, the documents of a
# three-node cluster, and three quillmard daemons, each in its own UTS and mount namespace (its
# own host name and /etc/hosts), as on three machines. Needs root. Source it, then call
#   lc_init <work dir> <quillmard binary>; lc_start_etcd; lc_publish; lc_start_nodes
# and lc_stop (also installed as an EXIT trap by lc_init). The cluster is created with
# quillmarctl (LC_CTL; by default the one built beside the daemon).

lc_init() {
  LC_WORK=$1
  LC_BIN=$2
  LC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  LC_CLUSTER=${LC_CLUSTER:-demo}
  LC_CTL=${LC_CTL:-$(dirname "$LC_BIN")/../quillmarctl/quillmarctl}
  [[ -x $LC_CTL ]] || LC_CTL=$LC_ROOT/build/src/quillmarctl/quillmarctl
  LC_NODES=(node1 node2 node3)
  LC_PIDS=()
  LC_NODE_PIDS=()
  # Below the kernel's ephemeral ports (32768 and up) with every offset the scripts add (up to
  # 303): a client's connection can then never hold a port a server here is about to bind.
  LC_PORT=$((20000 + RANDOM % 12400))
  LC_ENDPOINT="http://127.0.0.1:$LC_PORT"
  export ETCDCTL_API=3
  chmod 755 "$LC_WORK"
  trap lc_stop EXIT
}

# Daemons first (their orderly stop deletes their heartbeat keys, so etcd must still answer),
# then etcd.
lc_stop() {
  local p
  lc_term_and_wait 50 "${LC_NODE_PIDS[@]}"
  for p in "${LC_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${LC_PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  { wait; } 2>/dev/null || true
}

# Sends SIGTERM to the given processes and waits up to <tries> × 0.2 s for all of them to end.
lc_term_and_wait() {
  local tries=$1 p
  shift
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq "$tries"); do
    local alive=0
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || return 0
    sleep 0.2
  done
}

lc_etcdctl() { etcdctl --endpoints "$LC_ENDPOINT" "$@"; }

lc_start_etcd() {
  local peer="http://127.0.0.1:$((LC_PORT + 1))"
  etcd --name local --data-dir "$LC_WORK/etcd" \
    --listen-client-urls "$LC_ENDPOINT" --advertise-client-urls "$LC_ENDPOINT" \
    --listen-peer-urls "$peer" --initial-advertise-peer-urls "$peer" \
    --initial-cluster "local=$peer" >"$LC_WORK/etcd.log" 2>&1 &
  LC_PIDS+=($!)
  # Up to 30 s: on a machine busy with another benchmark, etcd's first fsyncs can be slow.
  for _ in $(seq 150); do lc_etcdctl endpoint health >/dev/null 2>&1 && return 0; sleep 0.2; done
  echo "etcd did not start; see $LC_WORK/etcd.log, which ends:" >&2
  tail -n 20 "$LC_WORK/etcd.log" >&2 || true
  return 1
}

# quillmarctl with the local cluster's settings.
lc_ctl() { "$LC_CTL" --cluster-name "$LC_CLUSTER" --store-endpoints "$LC_ENDPOINT" "$@"; }

# The replication-group spec of the description: LC_GROUP_SPEC (a JSON object; its pgParameters
# are added to the ones below) over what a spec that says nothing more means to a group, spelt
# out, since the cluster document's own defaults (synchronous replication, pg_rewind, restarts
# for parameters, statement logging, ...) are not what these clusters have always run with.
lc_group_spec() {
  local given=${LC_GROUP_SPEC:-}
  [[ -n $given ]] || given='{"initMode":"new","sleepInterval":"2s","failInterval":"6s","maxStandbys":2}'
  python3 -c '
import json, os, sys
spec = {
    "synchronousReplication": False, "usePgrewind": False, "automaticPgRestart": False,
    "masterDemotionEnabled": False,
    "pgHBA": ["host all all 0.0.0.0/0 trust", "host all all ::0/0 trust"],
    "pgParameters": {"log_statement": "none", "log_line_prefix": "%m [%p] ", "log_min_messages": "warning",
                     "wal_level": "replica", "shared_preload_libraries": "",
                     "default_transaction_isolation": "read committed", "max_prepared_transactions": "0"},
}
given = json.loads(sys.argv[1])
spec["pgParameters"].update(given.pop("pgParameters", {}))
spec.update(given)
print(json.dumps(spec))
' "$given"
}

# The cluster, created with quillmarctl: the three nodes in one clover, with LC_GROUP set one
# keeper of the replication group "rg1" on each node (node1's preferred as primary) and the
# group's initial cluster data, from which the group's sentinels elect a master and make the
# standbys.
lc_publish() {
  mkdir -p -m 0700 "$LC_WORK/data"
  [[ -z ${LC_USER:-} ]] || chown "$LC_USER:" "$LC_WORK/data"
  local desc=$LC_WORK/cluster.yml i
  {
    echo "dataDir: $LC_WORK/data"
    echo "nodes:"
    for i in 1 2 3; do echo "  - {name: node$i, address: 127.0.0.$((10 + i)), apiPort: $((LC_PORT + 9 + i))}"; done
    if [[ -n ${LC_GROUP:-} ]]; then
      echo "groups:"
      echo "  - name: rg1"
      echo "    keepers:"
      for i in 1 2 3; do
        echo "      - {node: node$i, uid: $i, pgPort: $((LC_PORT + 100 + i)), tarvPort: $((LC_PORT + 200 + i)), preferred: $([[ $i == 1 ]] && echo true || echo false)}"
      done
    fi
    echo "postgres: {superuser: {name: postgres, authMethod: trust}, replication: {name: repluser, authMethod: trust}}"
    echo "ha: $(lc_group_spec)"
  } >"$desc"
  lc_ctl init -f "$desc" --options-template "$LC_ROOT/tests/support/plain-options-template.yml" >/dev/null
  LC_UUID=$(lc_etcdctl get --print-value-only "quillmar/$LC_CLUSTER/data/ladle" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["ClusterUUID"])')
}

# Starts the daemons with the given log level; node i serves HTTP on LC_PORT + 10 + i.
lc_start_nodes() {
  local level=${1:-debug} i=0 n setting
  {
    echo "127.0.0.1 localhost"
    for n in "${LC_NODES[@]}"; do echo "127.0.0.$((11 + i)) $n"; i=$((i + 1)); done
  } >"$LC_WORK/hosts"
  # API token material for the protected routes (restart, commands), private to root.
  while IFS= read -r setting; do export "${setting?}"; done < <("$LC_ROOT/scripts/gen-api-token-material" "$LC_WORK/secrets")
  [[ -z ${LC_USER:-} ]] || chown -R "$LC_USER:" "$LC_WORK/secrets"
  LC_LEVEL=$level
  for i in "${!LC_NODES[@]}"; do lc_start_node "$i"; done
}

# Starts (again) the daemon of node index i (0-based); its log is appended to.
lc_start_node() {
  local i=$1 n=${LC_NODES[$1]} api=$((LC_PORT + 10 + $1))
  # PostgreSQL refuses to run as root: with LC_USER the daemons (and so their keepers' servers)
  # run as that user once their node's namespaces are set up.
  local as_user=()
  if [[ -n ${LC_USER:-} ]]; then
    as_user=(setpriv --reuid="$(id -u "$LC_USER")" --regid="$(id -g "$LC_USER")" --init-groups env HOME=/tmp)
  fi
  setpriv --pdeathsig KILL -- unshare --uts --mount --propagation private \
    "$LC_ROOT/tests/support/node-exec" "$n" "$LC_WORK/hosts" "${as_user[@]}" "$LC_BIN" \
    --cluster-name "$LC_CLUSTER" --store-endpoints "$LC_ENDPOINT" --log-level "${LC_LEVEL:-debug}" \
    --api-port "$api" --monitor-port "$api" >>"$LC_WORK/$n.log" 2>&1 &
  LC_PIDS+=($!)
  LC_NODE_PIDS[i]=$!
  # Nodes are killed on purpose (lc_kill_node): the shell is not to report their ends.
  disown $!
}

# Kills node index i as a machine that loses power: SIGKILL to every process of its namespace
# (the daemon and the PostgreSQL servers it started).
lc_kill_node() { lc_kill_uts "${LC_NODE_PIDS[$1]}" "$LC_ENDPOINT"; }

# The UTS namespace ("uts:[inode]") of a process that runs as a node, once it has entered its
# own; fails if it has ended or not unshared within a few seconds.
lc_node_ns() {
  local ns
  for _ in $(seq 100); do
    ns=$(readlink "/proc/$1/ns/uts" 2>/dev/null) || return 1
    [[ $ns == "$(readlink /proc/self/ns/uts)" ]] || { echo "$ns"; return 0; }
    sleep 0.05
  done
  return 1
}

# SIGKILL to every process in the UTS namespace of the given node process (a pid), or in the
# given namespace ("uts:[inode]"), and waits for the process to end. Never the caller's own.
# With a marker, a pid whose command line lacks it is left alone: a node that ended by itself
# leaves its pid free for reuse, by another cluster's node as well.
# One ps lists the processes with their namespaces: a readlink per process, on a machine busy
# with other clusters, took seconds, which the failover benchmark counted as failover time.
lc_kill_uts() {
  local pid=$1 marker=${2:-} ns
  if [[ $pid == uts:* ]]; then
    ns=$pid pid=
  else
    if [[ -n $marker ]] && ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$marker"; then
      return 0
    fi
    ns=$(readlink "/proc/$pid/ns/uts") || return 0
  fi
  [[ $ns != "$(readlink /proc/self/ns/uts)" ]] || return 1
  ns=${ns#uts:\[} ns=${ns%\]}
  for _ in 1 2 3; do
    ps -e -o pid=,utsns= | awk -v ns="$ns" '$2 == ns { print $1 }' | xargs -r kill -KILL 2>/dev/null || true
    sleep 0.05
  done
  [[ -z $pid ]] && return 0
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
}
