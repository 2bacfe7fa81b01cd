// The spec updater's decisions, each a pure function of the data it is given: which keepers
// count as unhealthy, which nodes are taken as down and which replication groups that
// affects, what minimum of synchronous standbys the surviving clovers can still provide, and
// whether a group's value is to be lowered, raised or restored. The updater (spec_updater.h)
// reads the store, calls these and writes what they decide.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"
#include "entities/cluster/ladle.h"
#include "ha/cluster/cluster.h"

namespace quillmar::monitor {

// The default of how long a keeper must have been unhealthy to count.
inline constexpr Duration kDefaultUnhealthyTimeout = Duration::Seconds(30);

// A keeper is unhealthy once at least `timeout` has passed since its last healthy time. A
// never-set time counts as long past; a time ahead of `now` (another node's clock) as healthy.
// The updater passes as `now` the time its sentinel last wrote the group's data.
bool IsUnhealthy(Time last_healthy, Time now, Duration timeout);

// The UIDs of the group's keepers that are unhealthy at `now`.
std::set<std::string> UnhealthyKeepers(const ha::cluster::ClusterData& cd, Time now, Duration timeout);

// When the next keeper that the group's sentinel has declared unhealthy, but that is not
// unhealthy at `now` by the timeout yet, will be: its last healthy time plus the timeout.
// Nothing when there is no such keeper.
std::optional<Time> NextUnhealthyAt(const ha::cluster::ClusterData& cd, Time now, Duration timeout);

// Whether every keeper of the group is healthy at `now` (true for a group without keepers).
bool AllKeepersHealthy(const ha::cluster::ClusterData& cd, Time now, Duration timeout);

// Replication group name -> UIDs of its unhealthy keepers.
using UnhealthyByGroup = std::map<std::string, std::set<std::string>>;

struct DownNodes {
  std::set<std::string> nodes;       // nodes taken as down
  std::set<std::string> rep_groups;  // replication groups with a keeper on one of them
};

// A node is taken as down when it hosts keepers and every one of them is unhealthy in its own
// replication group's cluster data; all of its groups are then affected. A keeper is matched
// by its group and its UID together: UIDs are unique only within a group, so the same UID on
// nodes of other clovers says nothing about this node.
DownNodes TakeNodesAsDown(const entities::cluster::LadleData& ladle, const UnhealthyByGroup& unhealthy);

// Each clover's number of nodes not taken as down.
std::map<int64_t, int64_t> LiveNodesPerClover(const entities::cluster::LadleData& ladle,
                                              const std::set<std::string>& down);

// The minimum of synchronous standbys that the layout can still provide: the smallest number
// of live nodes over all clovers, less one for the master when above zero. A node taken as down
// that no clover lists would leave the clovers' counts untouched and the target meaningless:
// that is an error ("node <name> is taken as down but is in no clover"), as is a ladle
// without clovers.
Result<int64_t> CalcMinTarget(const entities::cluster::LadleData& ladle, const std::set<std::string>& down);

enum class LowerAction {
  kNone,                 // the group already has the target, or the target exceeds the configured value
  kWrite,                // write the target and set the mark
  kNoGroupMinimum,       // the group's spec has no minSynchronousStandbys: never lowered
  kNoConfiguredMinimum,  // the cluster document configures no minimum to bound the target by
};

// What to do with an affected group whose spec holds `current`, given the target and the
// highest value the monitor may write for it (`ceiling`: the value it lowered the group from
// when known, otherwise the cluster document's configured minimum). `lowered` says the group's
// value is one the monitor wrote (the group is marked). The target may lower the value, or
// raise a value the monitor lowered, never above the ceiling; a group's own minimum below the
// ceiling is never raised.
LowerAction DecideLowering(std::optional<uint16_t> current, int64_t target, std::optional<uint16_t> ceiling,
                           bool lowered);

enum class RestoreAction {
  kNone,                 // not marked as lowered, or some keeper still unhealthy
  kWrite,                // write the configured value and clear the mark
  kNoConfiguredMinimum,  // marked, healthy, but there is no configured value to restore
};

RestoreAction DecideRestore(bool marked, bool all_healthy, std::optional<uint16_t> configured);

}  // namespace quillmar::monitor
