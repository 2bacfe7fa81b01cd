// A replication group's cluster data as the sentinel handles it every check cycle and every
// keeper every state-machine pass: decode the stored document, validate its spec, encode it
// again. Sizes: 3 keepers with 3 databases (a usual group) and 20 of each (the default maximum
// number of standbys). Figures are in documents per second, and bytes per second of JSON.
#include <benchmark/benchmark.h>

#include "ha/cluster/cluster.h"

namespace quillmar::ha::cluster {
namespace {

// Builds the cluster data of a group with a given number of members and times decoding, validation
// and encoding of it, together and apart. Group puts database i on keeper i, with db0 as the
// master and the others following it. Each benchmark takes the member count from its argument and
// prepares its input before the loop. Clock readings are taken while the group is built, so two
// builds differ in their times but not in their shape.
ClusterData Group(int members) {
  ClusterSpec spec;
  spec.InitMode = ClusterInitModeNew;
  spec.SynchronousReplication = true;
  spec.MinSynchronousStandbys = 1;
  spec.MaxSynchronousStandbys = 2;
  spec.FailInterval = Duration::Seconds(20);
  spec.AdditionalMasterReplicationSlots = std::vector<std::string>{"backup_slot"};
  spec.PGParameters = {{"max_connections", "500"},
                       {"shared_buffers", "8GB"},
                       {"work_mem", "64MB"},
                       {"shared_preload_libraries", "postgres_fdw, quillmar"}};
  spec.PGHBA = std::vector<std::string>{"host all all 0.0.0.0/0 scram-sha-256",
                                        "host replication repl 10.0.0.0/8 md5"};
  Cluster c = NewCluster("8f3a2c1d", spec);
  c.Status.Phase = ClusterPhaseNormal;
  c.Status.CurrentGeneration = 1;
  c.Status.Master = "db0";
  ClusterData cd = NewClusterData(c);
  cd.ChangeTime = Time::Now();
  std::vector<std::string> followers;
  // The master's list of followers, ready before the loop because db0 is built in its first round.
  // Three members give db1 and db2.
  for (int i = 1; i < members; ++i) followers.push_back("db" + std::to_string(i));
  for (int i = 0; i < members; ++i) {
    Keeper k;
    k.UID = "keeper_" + std::to_string(i);
    k.Generation = 1;
    k.ChangeTime = Time::Now();
    // Only keeper_0 gets a value other than zero here.
    k.Spec = KeeperSpec{i == 0 ? 1 : 0};
    k.Status.Healthy = true;
    k.Status.LastHealthyTime = Time::Now();
    k.Status.BootUUID = "3b0f6a4e-9b6e-4c57-9a43-0d5b0c7b2e11";
    k.Status.PostgresBinaryVersion = {15, 4};
    cd.Keepers[k.UID] = k;

    DB db;
    db.UID = "db" + std::to_string(i);
    db.Generation = 4;
    db.ChangeTime = Time::Now();
    DBSpec s;
    // Ties the database to the keeper made in the same round: db2 runs on keeper_2.
    s.KeeperUID = k.UID;
    s.RequestTimeout = Duration::Seconds(10);
    s.MaxStandbys = 20;
    s.SynchronousReplication = true;
    s.AdditionalWalSenders = 5;
    s.AdditionalReplicationSlots = std::vector<std::string>{"backup_slot"};
    s.InitMode = i == 0 ? DBInitModeNew : DBInitModeResync;
    s.PGParameters = spec.PGParameters;
    s.PGHBA = spec.PGHBA;
    s.Role = i == 0 ? RoleMaster : RoleStandby;
    // The roles have to agree from both sides: db0 lists its followers, and each of those names
    // db0 in its FollowConfig and has no followers itself.
    if (i == 0) {
      s.Followers = followers;
      s.SynchronousStandbys = std::vector<std::string>{"db1"};
      s.ExternalSynchronousStandbys = std::vector<std::string>{};
    } else {
      s.FollowConfig = FollowConfig{FollowTypeInternal, "db0", std::nullopt, std::nullopt};
      s.Followers = std::vector<std::string>{};
    }
    db.Spec = s;
    db.Status.Healthy = true;
    db.Status.CurrentGeneration = 4;
    db.Status.ListenAddress = "10.0.0." + std::to_string(i + 1);
    db.Status.Port = "6432";
    db.Status.SystemID = "7301234567890123456";
    db.Status.TimelineID = 3;
    db.Status.XLogPos = 123456789012;
    // The history covers timelines 1 and 2, the ones before the current timeline 3.
    db.Status.TimelinesHistory = {{1, 50331648, "no recovery target specified"}, {2, 83886080, "promoted"}};
    db.Status.PGParameters = spec.PGParameters;
    db.Status.SynchronousStandbys = std::vector<std::string>{"db1"};
    // The first eight digits of a WAL file name are its timeline, here 3 as in TimelineID.
    db.Status.OlderWalFile = "000000030000001C00000012";
    cd.DBs[db.UID] = db;
  }
  cd.Proxy->Generation = 2;
  // The same database as Status.Master above, so the proxy and the cluster status name one master.
  cd.Proxy->Spec.MasterDBUID = "db0";
  return cd;
}

void BM_DecodeValidateEncode(benchmark::State& state) {
  const std::string text = json::Encode(Group(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto cd = json::Decode<ClusterData>(text);
    if (!cd || !cd->Cluster->DefSpec().Validate()) state.SkipWithError("document did not round-trip");
    std::string out = json::Encode(*cd);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the size of the stored text once per round, although a round both reads and writes a
  // document.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["json_bytes"] = static_cast<double>(text.size());
}
// Registers two runs; the argument reaches the function as state.range(0).
BENCHMARK(BM_DecodeValidateEncode)->Arg(3)->Arg(20)->ArgName("members");

void BM_Decode(benchmark::State& state) {
  const std::string text = json::Encode(Group(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto cd = json::Decode<ClusterData>(text);
    benchmark::DoNotOptimize(cd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode)->Arg(3)->Arg(20)->ArgName("members");

void BM_Validate(benchmark::State& state) {
  const ClusterData cd = Group(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto st = cd.Cluster->DefSpec().Validate();
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
// One size is enough: Group builds the spec in the same way whatever the number of members.
BENCHMARK(BM_Validate)->Arg(3)->ArgName("members");

void BM_Encode(benchmark::State& state) {
  // Built once and only read in the loop, so each round encodes the same data.
  const ClusterData cd = Group(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string out = json::Encode(cd);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode)->Arg(3)->Arg(20)->ArgName("members");

}  // namespace
}  // namespace quillmar::ha::cluster

BENCHMARK_MAIN();
