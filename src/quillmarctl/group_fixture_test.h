// A replication group's cluster data as its sentinel writes it once the group runs: keeper_1's
// database "db1" is the master, keeper_2's "db2" and keeper_3's "db3" follow it, everything
// healthy and converged. Tests change what they look at.
#pragma once

#include <string>

#include "ha/cluster/cluster.h"

namespace quillmar::ctl::testing {

inline ha::cluster::ClusterData SteadyGroup(bool synchronous) {
  namespace hac = ha::cluster;
  hac::ClusterSpec spec;
  spec.InitMode = "new";
  spec.SynchronousReplication = synchronous;
  spec.MaxSynchronousStandbys = 2;
  hac::ClusterData cd = hac::NewClusterData(hac::NewCluster("cuid", spec));
  cd.Cluster->Status.Phase = hac::ClusterPhaseNormal;
  cd.Cluster->Status.Master = "db1";
  for (int i = 1; i <= 3; ++i) {
    const std::string keeper = "keeper_" + std::to_string(i), db = "db" + std::to_string(i);
    hac::Keeper& k = cd.Keepers[keeper];
    k.UID = keeper;
    k.Status.Healthy = true;
    k.Spec = hac::KeeperSpec{.Priority = i == 1 ? 1 : 0};
    hac::DB& d = cd.DBs[db];
    d.UID = db;
    d.Generation = 3;
    d.Spec = hac::DBSpec{};
    d.Spec->KeeperUID = keeper;
    d.Spec->InitMode = hac::DBInitModeNone;
    d.Status.Healthy = true;
    d.Status.CurrentGeneration = 3;
    d.Status.ListenAddress = "node" + std::to_string(i);
    d.Status.Port = "5432";
    d.Status.TimelineID = 2;
    d.Status.XLogPos = 1000 - static_cast<uint64_t>(i - 1) * 100;  // the master furthest
    if (i == 1) {
      d.Spec->Role = "master";
      d.Spec->Followers = std::vector<std::string>{"db2", "db3"};
      if (synchronous) {
        d.Spec->SynchronousReplication = true;
        d.Spec->SynchronousStandbys = std::vector<std::string>{"db2", "db3"};
        d.Status.SynchronousStandbys = std::vector<std::string>{"db2", "db3"};
      }
    } else {
      d.Spec->Role = "standby";
      d.Spec->FollowConfig = hac::FollowConfig{.Type = hac::FollowTypeInternal, .DBUID = "db1"};
    }
  }
  return cd;
}

}  // namespace quillmar::ctl::testing
