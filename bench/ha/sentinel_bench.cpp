// The leading sentinel's decision step (updateCluster) on a steady replication group: one
// healthy master and healthy, converged standbys on its timeline, synchronous replication with
// one or two synchronous standbys. Sizes: 3 databases (a usual group) and 20 (the default
// maximum number of standbys). Figures are microseconds per call. Then one whole check cycle of
// the leader against a local etcd (reads, sentinel information, the step, the compare-and-set
// write), in milliseconds.
#include <benchmark/benchmark.h>

#include <thread>

#include "ha/sentinel/sentinel.h"
#include "ha/store/election.h"
#include "logger/stub.h"
#include "store/store_test_util.h"
#include "support/etcd_fixture.h"

namespace quillmar::ha::sentinel {
namespace {

// Pairs keeper_N with dbN, with db0 as master and the others following it. Call it with at least 3
// members: db1 and db2 are named as synchronous standbys whatever the count.
cluster::ClusterData Group(int members) {
  cluster::ClusterSpec spec;
  spec.InitMode = cluster::ClusterInitModeNew;
  spec.SynchronousReplication = true;
  spec.MinSynchronousStandbys = 1;
  spec.MaxSynchronousStandbys = 2;
  // The limit equals the member count, master included, so it is one above the standbys present:
  // with 3 members there are 2 standbys and a limit of 3.
  spec.MaxStandbys = static_cast<uint16_t>(members);
  auto cd = cluster::NewClusterData(cluster::NewCluster("8f3a2c1d", spec));
  cd.Cluster->Status.Phase = cluster::ClusterPhaseNormal;
  cd.Cluster->Status.Master = "db0";
  std::vector<std::string> followers;
  for (int i = 0; i < members; ++i) {
    const std::string n = std::to_string(i);
    cluster::Keeper k{.UID = "keeper_" + n, .Generation = 1};
    k.Spec = cluster::KeeperSpec{.Priority = i == 0 ? 1 : 0};
    k.Status.Healthy = true;
    k.Status.LastHealthyTime = Time::Now();
    k.Status.PostgresBinaryVersion = {15, 5};
    cd.Keepers[k.UID] = k;
    // Matches CurrentGeneration in the status below, so each database counts as having applied its
    // spec.
    cluster::DB db{.UID = "db" + n, .Generation = 3};
    db.Spec = cluster::DBSpec{.KeeperUID = k.UID, .InitMode = "none", .Role = i == 0 ? "master" : "standby"};
    if (i > 0) {
      db.Spec->FollowConfig = cluster::FollowConfig{.Type = "internal", .DBUID = "db0"};
      followers.push_back(db.UID);
    }
    // Each standby trails the master by 100 bytes per index, so db19 is 1900 behind. All positions
    // lie past 0x1000000, where timeline 1 ended, which fits a group now on timeline 2.
    db.Status = {.Healthy = true,
                 .CurrentGeneration = 3,
                 .ListenAddress = "10.0.0." + n,
                 .Port = "5432",
                 .SystemID = "7300000000000000001",
                 .TimelineID = 2,
                 .XLogPos = 0x5000000 - static_cast<uint64_t>(i) * 100,
                 .TimelinesHistory = {{1, 0x1000000, "promotion"}}};
    cd.DBs[db.UID] = db;
  }
  // Done after the loop because the follower list is complete only then.
  auto& master = cd.DBs["db0"];
  master.Spec->Followers = followers;
  master.Spec->SynchronousReplication = true;
  master.Spec->SynchronousStandbys = std::vector<std::string>{"db1", "db2"};
  master.Spec->ExternalSynchronousStandbys = std::vector<std::string>{};
  // The reported list equals the requested one, so no change of synchronous standbys is pending.
  master.Status.SynchronousStandbys = std::vector<std::string>{"db1", "db2"};
  return cd;
}

// Passes the same unchanged group to every call and drops the result, so iterations do not build
// on each other.
void BM_UpdateCluster(benchmark::State& state) {
  Config cfg;
  cfg.Common.ClusterName = "rg1";
  cfg.Common.StoreBackend = "etcdv3";
  // A fixed id, random value and clock keep these inputs the same from run to run.
  auto s = Sentinel::New(cfg, {.log = std::make_shared<logger::Stub>("error"),
                               .UIDFn = [] { return std::string("aaaaaaaa"); },
                               .RandFn = [](int) { return 0; },
                               .Now = [] { return int64_t(1'000'000'000'000); }});
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  const auto cd = Group(static_cast<int>(state.range(0)));
  // An untimed call that surfaces an error before measuring; the timed loop does not look at its
  // results.
  if (auto first = (*s)->updateCluster(cd); !first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto next = (*s)->updateCluster(cd);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_UpdateCluster)->Arg(3)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_CheckCycle(benchmark::State& state) {
  auto kv = quillmar::store::OpenFast(testing::SharedEtcd().Endpoints(), "cluster0", Duration::Seconds(2), 1);
  if (!kv) {
    state.SkipWithError("no etcd");
    return;
  }
  // The store and the election key both sit under this path.
  const std::string path =
      quillmar::store::KeyJoin({quillmar::store::UniquePrefix("bench"), "quillmar/c/ha/cluster/rg1"});
  auto log = std::make_shared<logger::Stub>("error");
  auto group = ha::store::NewKVBackedStore(path, kv, log);
  auto cd = Group(static_cast<int>(state.range(0)));
  // Written before the sentinel starts, so its first cycle already finds a group.
  if (!group->PutClusterData(Context::Background(), cd)) {
    state.SkipWithError("cannot write the cluster data");
    return;
  }
  Config cfg;
  cfg.Common.ClusterName = "rg1";
  cfg.Common.StoreBackend = "etcdv3";
  auto s = Sentinel::New(
      cfg, {.log = log, .store = group, .make_election = [kv, path, log](const std::string& uid) {
              auto e = ha::store::NewEtcdv3Election(kv, path + "/sentinel-leader", uid, Duration::Seconds(20),
                                                    log);
              return std::shared_ptr<ha::store::Election>(std::move(*e));
            }});
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  // Lead first: Start runs the election; its own cycles are spaced by the spec's sleep interval,
  // far apart from the ones measured here.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init capture gives the thread its own copy of ctx, which is a structured binding.
  std::thread runner([&, ctx = ctx] { (*s)->Start(ctx); });
  // Waits up to 5 seconds, 100 polls of 50 ms, for the runner thread to win the election.
  for (int i = 0; i < 100 && !(*s)->leaderInfo().first; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // No return here: the skipped state makes the loop below run zero times, and cancel and join
  // must still happen, since destroying a joinable thread ends the process.
  if (!(*s)->leaderInfo().first) state.SkipWithError("never became leader");
  for (auto _ : state) (*s)->clusterSentinelCheck(Context::Background());
  // Cancel must precede join, which waits for Start to return.
  cancel();
  runner.join();
}
// A fixed count avoids trial runs to find one, each of which would repeat the setup and the
// election.
BENCHMARK(BM_CheckCycle)->Arg(3)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace quillmar::ha::sentinel

BENCHMARK_MAIN();
