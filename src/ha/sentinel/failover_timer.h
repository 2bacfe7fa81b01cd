// FailoverTimer: how long the replication group's master changes take, for the operator's
// metrics, from the leading sentinel's cycles.
//
// A change begins at the first sign that the old master stopped taking writes: the moment the
// leader first found it failing (its database's or its keeper's error time) or, for a
// switchover, the cycle that fenced it; failing both, the cycle that changed the master. It ends
// with the first cycle that finds the new master promoted: healthy and reporting the
// generation that made it master. A change that begins while another is still under way
// continues it (the group has had no master since the first). Pure: each cycle hands in what
// it read and wrote and the time; the timer keeps only what it waits for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/duration.h"
#include "ha/cluster/cluster.h"

namespace quillmar::ha::sentinel {

class FailoverTimer {
 public:
  struct Cycle {
    const cluster::ClusterData& read;     // as the cycle prepared it, with fresh status
    const cluster::ClusterData& written;  // what the cycle wrote (successfully)
    int64_t now = 0;                      // monotonic nanoseconds
    // When the leader first found the read master failing, if it has.
    std::optional<int64_t> master_failing_since;
  };
  struct Outcome {
    bool master_changed = false;       // this cycle wrote a new master
    std::optional<Duration> finished;  // this cycle found the new master promoted
  };

  Outcome Observe(const Cycle& c);
  // A new leadership starts afresh: an earlier one's waits describe decisions it may not see end.
  void Reset();

 private:
  std::string fenced_;  // the master a switchover's fence stopped, since fenced_since_
  int64_t fenced_since_ = 0;
  std::string awaited_;  // the new master not yet promoted, the change under way since began_
  int64_t began_ = 0;
};

}  // namespace quillmar::ha::sentinel
