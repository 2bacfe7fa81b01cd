// A planned change of master.
//
// The tool raises the target keeper's priority in the group's cluster data above every other
// keeper's (compare-and-set), and the group's leading sentinel does the rest as for any
// candidate of higher priority: a confirmed synchronous standby of a synchronous group takes
// over in its next cycle; otherwise the sentinel first fences the master (its commits wait, it
// acknowledges nothing more), waits until the candidate has received everything, and only
// then makes it master. So nothing acknowledged is lost and writes pause for a cycle or two.
//
// The ladle's "Preferred" is then made to agree, so that no later restart of a keeper (whose
// published priority comes from the ladle) moves the master back: when the new master is not
// preferred, no keeper of the group stays preferred. Changing a keeper's entry restarts that
// keeper; only the old master's and other standbys' entries change, never the new master's,
// and only once the new master accepts writes. Last, the keepers' priorities in the cluster
// data are set to what the ladle gives them.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "entities/cluster/ladle.h"
#include "ha/cluster/cluster.h"

namespace quillmar::ctl {

struct SwitchoverPlan {
  std::string master_db;
  std::string master_keeper;
  std::string target_db;
  std::string target_keeper;
  int64_t priority = 0;  // the target's priority in the cluster data: above every keeper's
};

// Whether the group's master can be handed to `to` (a keeper UID; empty: the best standby), as
// the sentinel will judge it. A refusal says why, naming the group or the keeper.
Result<SwitchoverPlan> PlanSwitchover(const std::string& group, const ha::cluster::ClusterData& cd,
                                      const std::string& to);

// The ladle with no keeper of the group preferred but the new master, unless the new master is
// preferred itself (then nothing changes). Returns the keepers whose entry changed.
std::vector<std::string> PreferOnly(entities::cluster::LadleData& ladle, const std::string& group,
                                    const std::string& new_master_keeper);

// The priority a keeper publishes, from its ladle entry.
int64_t LadlePriority(const entities::cluster::LadleData& ladle, const std::string& group,
                      const std::string& keeper_uid);

}  // namespace quillmar::ctl
