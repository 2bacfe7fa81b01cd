/*
 * Supplies the table of the daemon's metric names with their kinds and HELP texts. DaemonOptions
 * turns it into a map from name to help, which the Meter consults when it creates an instrument.
 * The kind is not read on that path: the TYPE line follows from the Meter method that creates the
 * instrument, so the kind given here has to be kept in step with it by hand.
 */
#include "metric/daemon_metrics.h"

namespace quillmar::metric {

// Names stand without the service prefix, because the help lookup uses the name as given to the
// Meter: "uptime" is looked up as such and exposed as quillmard_uptime. A name that differs from
// the one recorded raises no error; its family just comes out without a HELP line.
const std::vector<FamilyInfo>& DaemonFamilies() {
  // Built at the first call, which the language guards against concurrent callers, and kept until
  // the program ends, so the reference stays valid. Were a name listed twice, DaemonOptions would
  // keep the later text.
  static const std::vector<FamilyInfo> families = {
      // The node.
      {"uptime", "gauge", "Seconds since the daemon started."},
      {"sentinels", "gauge",
       "Services running on this node that are not keepers (sentinels, the spec monitor)."},
      {"master_counter", "gauge", "Keepers on this node whose instance is a master."},
      {"replica_counter", "gauge", "Keepers on this node whose instance is a standby."},
      {"etcd_errors_total", "counter",
       "Failed etcd operations: watch loop, reconciliation, heartbeat, keepers' and sentinels' cluster data "
       "reads and writes."},
      {"etcd_unavailable_time_seconds", "gauge",
       "Seconds since the node's heartbeat last reached etcd; 0 right after a success."},
      {"reconfigurations_number_total", "counter", "Reconciliation passes over the node's services."},
      {"demotions_number_total", "counter",
       "Masters stopped by their keeper because another master exists or etcd stayed out of reach."},
      {"min_sync_standbys_updates", "counter",
       "Changes of replication groups' minimum synchronous standbys made by the spec monitor."},
      {"request", "counter", "HTTP requests answered, by method, route (url) and status code."},
      {"request_time", "histogram", "HTTP request durations in seconds, by method and route (url)."},
      // Per replication group, from its sentinels.
      {"healthy_keepers", "gauge",
       "Healthy keepers of the replication group, as its cluster data records them."},
      {"master_changes_total", "counter",
       "Master changes (failovers and switchovers) of the replication group made while this node's sentinel "
       "led it."},
      {"last_failover_duration_seconds", "gauge",
       "Duration of the last master change this node's sentinel led: from the old master's first failure (or "
       "the fence that stopped its writes, for a switchover) until the new master reported itself promoted."},
      // Per database this node hosts, from its keepers.
      {"database_role", "gauge",
       "Role of a database this node hosts, 1 for the role it has now (master, standby, or undefined while "
       "not initialised or not running) and 0 for the others; the role checks answer from the same value."},
      {"database_healthy", "gauge",
       "1 when the instance of a database this node hosts answered its keeper's last collection, else 0."},
      {"database_timeline", "gauge",
       "Timeline of a database this node hosts, from its keeper's last collection."},
      {"database_wal_position_bytes", "gauge",
       "WAL position (LSN as a byte offset) of a database this node hosts, from its keeper's last "
       "collection."},
      {"database_replication_lag_bytes", "gauge",
       "Bytes of WAL a database this node hosts is behind its group's master, from the positions the "
       "sentinel "
       "last recorded for both (what failover decisions use); 0 on the master."},
      {"database_synchronous", "gauge",
       "1 when a database this node hosts is a synchronous standby that its master names and has confirmed "
       "in sync (it holds every acknowledged commit), else 0."},
  };
  return families;
}

}  // namespace quillmar::metric
