// SpecUpdater: lowers a replication group's minimum of synchronous standbys while whole nodes
// are down, and restores the configured value once the group is healthy again.
//
// A group under synchronous replication keeps at least its minSynchronousStandbys synchronous
// standbys. When whole nodes fail, fewer live standbys than that may remain and the master
// would wait for standbys that cannot come. One Exec pass, under the cluster's meta lock:
//   - reads every group's cluster data and notes which keepers have been unhealthy for at
//     least the unhealthy timeout;
//   - takes as down every node all of whose keepers are unhealthy, and for each group with a
//     keeper there writes what the surviving clovers can provide (never above the cluster
//     document's configured value), setting cluster.status.minSyncStandbysModified;
//   - writes the value back, clearing the mark, in every marked group whose keepers are all
//     healthy again: the value the group held before this updater lowered it, or the configured
//     one when it does not know. A group's own minimum is never raised.
// A spec that would not validate (a minimum above the group's maximum) is never written: every
// keeper and the sentinel would stop at it.
// Every write is a compare-and-set against the data just read, so a concurrent write by the
// group's leading sentinel is never overwritten: the write fails and the next pass recomputes
// from fresh data.
//
// Only one pass runs at a time in the whole cluster: the spec monitor runs it only on the node
// that holds the monitor key, and the meta lock excludes every other holder (the
// administration side among them). Failures end the pass with an error after their log line;
// writes already done stay. Documents the updater cannot use (a node taken as down that no
// clover lists, a group or a cluster document without a minimum) are logged and left unwritten.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"
#include "logger/logger.h"
#include "metric/metric.h"
#include "monitor/cluster_store.h"
#include "monitor/decisions.h"

namespace quillmar::monitor {

class SpecUpdater {
 public:
  // The logger (the process-wide one until set) and the counter of passes that found affected
  // groups or restored some ("min_sync_standbys_updates"; none until set).
  SpecUpdater& WithLogger(logger::LoggerPtr log);
  SpecUpdater& WithCounter(std::shared_ptr<metric::IntCounter> counter);

  Duration UnhealthyTimeout() const { return unhealthyTimeout_; }

  // One pass. The meta lock is held for the whole pass and released with ctx on every way out.
  Status Exec(const Context& ctx);

  // After a pass: the moment a keeper that its sentinel had declared unhealthy reaches the
  // unhealthy timeout, when the next pass could take its node as down with nothing else
  // changed. Nothing when no keeper is on its way there, or the pass failed before it knew.
  // Health is read as of each group's last write by its sentinel; when that moment has passed
  // but no sentinel has written since, the next pass is due kStaleRecheck from now.
  std::optional<Time> NextDue() const { return next_due_; }
  static constexpr Duration kStaleRecheck = Duration::Seconds(1);

 private:
  friend Result<std::unique_ptr<SpecUpdater>> NewSpecUpdater(std::shared_ptr<ClusterStore> cs,
                                                             Duration unhealthy_timeout);
  SpecUpdater(std::shared_ptr<ClusterStore> cs, Duration unhealthy_timeout);

  Status pass(const Context& ctx);
  Status lowerPass(const Context& ctx, const entities::cluster::RepGroups& groups,
                   const entities::cluster::LadleData& ladle, std::optional<uint16_t> configured);
  Status restorePass(const Context& ctx, const entities::cluster::RepGroups& groups,
                     std::optional<uint16_t> configured);
  Status updateHaSpecWithCalcMin(const Context& ctx, const entities::cluster::RepGroup& rg, int64_t target,
                                 std::optional<uint16_t> configured);
  // The highest value the updater may write for the group: what it lowered the group from when
  // it did so itself (and the group is still marked), otherwise the configured value.
  std::optional<uint16_t> ceiling(const std::string& group, bool lowered,
                                  std::optional<uint16_t> configured) const;
  Status putHaData(const Context& ctx, const entities::cluster::RepGroup& rg, uint16_t value, bool mark);

  std::shared_ptr<ClusterStore> cs_;
  Duration unhealthyTimeout_;
  std::shared_ptr<metric::IntCounter> counter_;
  logger::LoggerPtr log_;
  std::optional<Time> next_due_;
  // Group name -> the minimum the group held before this updater first lowered it: what a
  // restore gives back. A group lowered by another updater (another node held the monitor, or
  // this process restarted) is restored to the cluster document's configured value.
  std::map<std::string, uint16_t> lowered_from_;
};

// A spec updater on the cluster store. No store: "store not set". A zero (or negative)
// unhealthy timeout stands for the default of 30 s.
Result<std::unique_ptr<SpecUpdater>> NewSpecUpdater(std::shared_ptr<ClusterStore> cs,
                                                    Duration unhealthy_timeout);

}  // namespace quillmar::monitor
