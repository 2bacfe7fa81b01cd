#include "ha/sentinel/failover_timer.h"

#include "ha/sentinel/sentinel.h"

namespace quillmar::ha::sentinel {

namespace {

std::string MasterOf(const cluster::ClusterData& cd) { return cd.Cluster ? cd.Cluster->Status.Master : ""; }

const cluster::DB* Find(const cluster::ClusterData& cd, const std::string& uid) {
  auto it = cd.DBs.find(uid);
  return it == cd.DBs.end() ? nullptr : &it->second;
}

}  // namespace

FailoverTimer::Outcome FailoverTimer::Observe(const Cycle& c) {
  Outcome out;
  const std::string current = MasterOf(c.read);
  const std::string next = MasterOf(c.written);
  if (current.empty()) return out;  // initialisation elects the first master: nothing failed over

  if (next != current) {
    out.master_changed = true;
    if (awaited_.empty()) {
      if (c.master_failing_since) {
        began_ = *c.master_failing_since;
      } else if (fenced_ == current) {
        began_ = fenced_since_;
      } else {
        began_ = c.now;
      }
    }
    awaited_ = next;
    fenced_.clear();
    return out;
  }

  // The master stays. A fence on it stops its writes from the cycle that wrote it.
  const cluster::DB* kept = Find(c.written, current);
  if (kept != nullptr && WaitsForThePlaceholder(*kept)) {
    if (fenced_ != current) {
      fenced_ = current;
      fenced_since_ = c.now;
    }
  } else {
    fenced_.clear();
  }

  if (awaited_.empty()) return out;
  if (awaited_ != current) {
    // Another writer chose the master meanwhile: not a change this leader can time.
    awaited_.clear();
    return out;
  }
  const cluster::DB* master = Find(c.read, current);
  if (master != nullptr && master->Status.Healthy && master->Status.CurrentGeneration == master->Generation) {
    out.finished = Duration(c.now - began_);
    awaited_.clear();
  }
  return out;
}

void FailoverTimer::Reset() {
  fenced_.clear();
  awaited_.clear();
}

}  // namespace quillmar::ha::sentinel
