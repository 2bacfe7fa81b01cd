// A stand-in for the convergence step, linked only into the tests of the loop and the cycle, so
// that they run while the real step is built elsewhere. Remove once update.cpp defines it.
//
// The tests steer it through update_cluster_for_test: unset, the data goes through unchanged;
// set, it may change the data or fail the step.
#include <functional>

#include "ha/sentinel/sentinel.h"

namespace quillmar::ha::sentinel {

std::function<Status(const Sentinel&, cluster::ClusterData&)> update_cluster_for_test;

Result<cluster::ClusterData> Sentinel::updateCluster(const cluster::ClusterData& cd) {
  cluster::ClusterData next = cd.DeepCopy();
  if (update_cluster_for_test) QM_TRY(update_cluster_for_test(*this, next));
  return next;
}

}  // namespace quillmar::ha::sentinel
