# shellcheck shell=bash
# One client's view of either daemon's three-node cluster, so that every comparison drives
# quillmard and Patroni with the same logic: a kind ("quillmard" or "patroni") and a node index
# (0-based). Source scripts/lib/local-cluster.sh and bench/lib/patroni-cluster.sh first.

# The URL of node i's master (primary) check, and of its replica check.
peer_check_url() {
  case $1 in
    quillmard) echo "http://127.0.0.1:$((LC_PORT + 10 + $2))/quillmard/v1/$3" ;;
    patroni) echo "http://$(pc_host "$2"):$(pc_api_port "$2")/$([[ $3 == master ]] && echo primary || echo replica)" ;;
  esac
}

peer_role() { curl -s -o /dev/null -m 1 -w '%{http_code}' "$(peer_check_url "$@")" || true; }

peer_sql() {  # <kind> <i> <statement>
  local host port
  case $1 in
    quillmard) host=127.0.0.$((11 + $2)) port=$((LC_PORT + 101 + $2)) ;;
    patroni) host=$(pc_host "$2") port=$(pc_pg_port "$2") ;;
  esac
  PGCONNECT_TIMEOUT=1 psql -X -q -t -A -h "$host" -p "$port" -U postgres -d postgres \
    -v ON_ERROR_STOP=1 -c "$3" 2>/dev/null
}

# The node index answering the master check, or nothing.
peer_master() {
  local i
  for i in 0 1 2; do [[ $(peer_role "$1" "$i" master) == 200 ]] && { echo "$i"; return; }; done
  return 0
}

# A master taking writes and two replicas answering their check.
peer_whole() {
  local m i
  m=$(peer_master "$1")
  [[ -n $m ]] || return 1
  for i in 0 1 2; do ((i == m)) || [[ $(peer_role "$1" "$i" replica) == 200 ]] || return 1; done
  peer_sql "$1" "$m" "CREATE TABLE IF NOT EXISTS t (at timestamptz); INSERT INTO t VALUES (now())" >/dev/null
}

peer_kill() { if [[ $1 == quillmard ]]; then lc_kill_node "$2"; else pc_kill_node "$2"; fi; }
peer_start() { if [[ $1 == quillmard ]]; then lc_start_node "$2"; else pc_start_node "$2"; fi; }
peer_pid() { if [[ $1 == quillmard ]]; then echo "${LC_NODE_PIDS[$2]}"; else echo "${PC_NODE_PIDS[$2]}"; fi; }

peer_wait() {  # <seconds> <command...>
  local until=$((SECONDS + $1))
  shift
  while ((SECONDS < until)); do "$@" && return 0; sleep 0.2; done
  return 1
}

peer_now() { echo "${EPOCHREALTIME/./}"; }  # microseconds
# A peer_now value as the UTC time of day with milliseconds, as the daemons' logs write it.
peer_clock() { date -u -d "@$(($1 / 1000000)).$(printf '%06d' $(($1 % 1000000)))" +%H:%M:%S.%3N; }

# Min, median and max (seconds, one decimal) of the numbers on standard input, as "min median max".
peer_stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (!NR) exit
    printf "%.1f %.1f %.1f\n", v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }'
}
