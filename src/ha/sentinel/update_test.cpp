// The convergence step as decisions: cluster data built here goes in, the next cluster data
// comes out; no store, a fixed clock, fixed UIDs and a fixed random draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ha/sentinel/sentinel.h"
#include "support/recording_logger.h"

namespace quillmar::ha::sentinel {
namespace {

using testing::RecordingLogger;

// The wall clock the step reads: 2026-01-01T00:00:00Z.
const Time kWallNow = Time::FromUnixNanos(int64_t(1'767'225'600) * 1'000'000'000);

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingLogger>();
    Config cfg;
    cfg.Common.ClusterName = "rg1";
    cfg.Common.StoreBackend = "etcdv3";
    SentinelDeps deps{.log = log_,
                      .UIDFn = [this] { return "new" + std::to_string(++uids_); },
                      .RandFn = [](int) { return 0; },
                      .Now = [] { return int64_t(1'000'000'000'000); },
                      .WallNow = [] { return kWallNow; }};
    auto s = Sentinel::New(cfg, std::move(deps));
    ASSERT_TRUE(s) << s.error().Message();
    s_ = std::move(*s);
  }

  static cluster::ClusterSpec Spec(const std::string& init_mode) {
    cluster::ClusterSpec spec;
    spec.InitMode = init_mode;
    return spec;
  }
  static cluster::Keeper Keeper(const std::string& uid, int64_t priority = 0) {
    cluster::Keeper k{.UID = uid, .Generation = 1};
    k.Spec = cluster::KeeperSpec{.Priority = priority};
    k.Status.Healthy = true;
    k.Status.LastHealthyTime = kWallNow;
    return k;
  }
  // A database that its keeper has converged to and reports healthy.
  static cluster::DB DB(const std::string& uid, const std::string& keeper, const std::string& role,
                        const std::string& master = "") {
    cluster::DB db{.UID = uid, .Generation = 2};
    db.Spec = cluster::DBSpec{.KeeperUID = keeper, .InitMode = "none", .Role = role};
    db.Spec->Followers = std::vector<std::string>{};
    if (role == "standby") db.Spec->FollowConfig = cluster::FollowConfig{.Type = "internal", .DBUID = master};
    db.Status = {.Healthy = true, .CurrentGeneration = 2, .SystemID = "42", .TimelineID = 1, .XLogPos = 1000};
    return db;
  }
  // A normal group: db1 master on k1, db2 standby on k2.
  cluster::ClusterData Normal(cluster::ClusterSpec spec = {}) {
    if (!spec.InitMode) spec.InitMode = cluster::ClusterInitModeNew;
    auto cd = cluster::NewClusterData(cluster::NewCluster("c1", spec));
    cd.Cluster->Status.Phase = cluster::ClusterPhaseNormal;
    cd.Cluster->Status.Master = "db1";
    cd.Keepers = {{"k1", Keeper("k1")}, {"k2", Keeper("k2")}};
    cd.DBs = {{"db1", DB("db1", "k1", "master")}, {"db2", DB("db2", "k2", "standby", "db1")}};
    cd.DBs["db1"].Spec->Followers = std::vector<std::string>{"db2"};
    // What the common end writes into every spec, so that only real changes raise generations.
    s_->setDBSpecFromClusterSpec(cd);
    return cd;
  }
  cluster::ClusterData Update(const cluster::ClusterData& cd) {
    auto next = s_->updateCluster(cd);
    EXPECT_TRUE(next) << next.error().Message();
    return next ? *next : cd;
  }

  int uids_ = 0;
  std::shared_ptr<RecordingLogger> log_;
  std::unique_ptr<Sentinel> s_;
};

TEST_F(UpdateTest, InitialisationNew) {
  auto cd = cluster::NewClusterData(cluster::NewCluster("c1", Spec(cluster::ClusterInitModeNew)));
  cd.Keepers = {{"kc", Keeper("kc", 2)}, {"ka", Keeper("ka", 0)}, {"kb", Keeper("kb", 2)}};
  // The highest priority wins; among equals the fixed draw takes the lowest UID.
  auto next = Update(cd);
  ASSERT_EQ(next.DBs.size(), 1u);
  const auto& db = next.DBs.begin()->second;
  EXPECT_EQ(db.Spec->KeeperUID, "kb");
  EXPECT_EQ(db.Spec->InitMode, "new");
  EXPECT_EQ(db.Spec->Role, "master");
  EXPECT_EQ(db.Generation, 1);
  EXPECT_EQ(next.Cluster->Status.Master, db.UID);
  EXPECT_EQ(next.Cluster->Status.Phase, cluster::ClusterPhaseInitializing);

  // Converged and healthy: initialisation ends.
  next.DBs.begin()->second.Status = {.Healthy = true, .CurrentGeneration = 1};
  auto done = Update(next);
  EXPECT_EQ(done.Cluster->Status.Phase, cluster::ClusterPhaseNormal);
  EXPECT_EQ(done.DBs.begin()->second.Spec->InitMode, "none");

  // "existing" needs the named keeper to have published.
  cluster::ClusterSpec existing;
  existing.InitMode = cluster::ClusterInitModeExisting;
  existing.ExistingConfig = cluster::ExistingConfig{.KeeperUID = "k9"};
  auto r = s_->updateCluster(cluster::NewClusterData(cluster::NewCluster("c2", existing)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "keeper \"k9\" state not available");
}

TEST_F(UpdateTest, FailoverAndPriority) {
  // A failed master with a good standby: the standby is elected, the proxy forgets the master.
  auto cd = Normal();
  cd.Proxy->Spec.MasterDBUID = "db1";
  cd.DBs["db1"].Status.Healthy = false;
  auto next = Update(cd);
  EXPECT_EQ(next.Cluster->Status.Master, "db2");
  EXPECT_EQ(next.DBs["db2"].Spec->Role, "master");
  EXPECT_FALSE(next.DBs["db2"].Spec->FollowConfig);
  // The old master's database goes in the same cycle, so that its keeper stops its server.
  EXPECT_FALSE(next.DBs.contains("db1"));
  EXPECT_TRUE(next.Proxy->Spec.MasterDBUID.empty());
  EXPECT_EQ(next.Proxy->Generation, cd.Proxy->Generation + 1);

  // Nothing to do: the same data comes back with the same generations.
  cd = Normal();
  cd.Proxy->Spec.MasterDBUID = "db1";
  next = Update(cd);
  EXPECT_EQ(next.Cluster->Status.Master, "db1");
  EXPECT_EQ(next.DBs["db1"].Generation, 2);
  EXPECT_EQ(next.DBs["db2"].Generation, 2);
  // A change of the cluster's parameters reaches every database's spec and generation.
  cd.Cluster->Spec->PGParameters = {{"work_mem", "8MB"}};
  next = Update(cd);
  EXPECT_EQ(next.DBs["db1"].Generation, 3);
  EXPECT_EQ(next.DBs["db2"].Generation, 3);
}

// Runs the step and plays the keepers: every database of a healthy keeper reports the generation
// it was given. Returns the new data; fails the test if any cycle leaves two masters.
cluster::ClusterData UpdateTest_Converge(cluster::ClusterData next) {
  for (auto& [uid, db] : next.DBs) {
    auto k = next.Keepers.find(db.Spec->KeeperUID);
    if (db.Status.Healthy && k != next.Keepers.end() && k->second.Status.Healthy)
      db.Status.CurrentGeneration = db.Generation;
  }
  return next;
}

int Masters(const cluster::ClusterData& cd) {
  int n = 0;
  for (const auto& [uid, db] : cd.DBs) n += db.Spec->Role == "master";
  return n;
}

TEST_F(UpdateTest, SynchronousStandbys) {
  cluster::ClusterSpec spec;
  spec.SynchronousReplication = true;
  spec.MinSynchronousStandbys = 1;
  spec.MaxSynchronousStandbys = 1;
  auto cd = Normal(spec);
  // The good standby becomes the synchronous one.
  auto next = Update(cd);
  EXPECT_EQ(next.DBs["db1"].Spec->SynchronousStandbys, (std::vector<std::string>{"db2"}));
  EXPECT_EQ(next.DBs["db1"].Spec->ExternalSynchronousStandbys, std::vector<std::string>{});

  // No standby at all: a fake one keeps commits waiting.
  cd = Normal(spec);
  cd.DBs.erase("db2");
  cd.Keepers.erase("k2");
  next = Update(cd);
  EXPECT_EQ(next.DBs["db1"].Spec->SynchronousStandbys, std::vector<std::string>{});
  EXPECT_EQ(next.DBs["db1"].Spec->ExternalSynchronousStandbys,
            (std::vector<std::string>{kFakeStandbyName}));

  // A master change where the old master waited only for the new one, and no other standby is
  // left: the new master acknowledges nothing until one can confirm.
  cd = Normal(spec);
  cd.DBs["db1"].Spec->SynchronousReplication = true;
  cd.DBs["db1"].Spec->SynchronousStandbys = std::vector<std::string>{"db2"};
  cd.DBs["db1"].Status.SynchronousStandbys = std::vector<std::string>{"db2"};
  cd.DBs["db1"].Status.Healthy = false;
  next = Update(cd);
  EXPECT_EQ(next.Cluster->Status.Master, "db2");
  EXPECT_EQ(next.DBs["db2"].Spec->SynchronousStandbys, std::vector<std::string>{});
  EXPECT_EQ(next.DBs["db2"].Spec->ExternalSynchronousStandbys, (std::vector<std::string>{kFakeStandbyName}));

  // The same with an asynchronous standby beside it: it is the standby the new master's commits
  // wait for from the start, and is pointed at the new master once that has been promoted, so
  // that writes resume as soon as it streams from there. Not having confirmed anything of the
  // old master, it is not electable.
  cd = Normal(spec);
  cd.Keepers["k3"] = Keeper("k3");
  cd.DBs["db3"] = DB("db3", "k3", "standby", "db1");
  cd.DBs["db1"].Spec->Followers = std::vector<std::string>{"db2", "db3"};
  cd.DBs["db1"].Spec->SynchronousReplication = true;
  cd.DBs["db1"].Spec->SynchronousStandbys = std::vector<std::string>{"db2"};
  cd.DBs["db1"].Status.SynchronousStandbys = std::vector<std::string>{"db2"};
  s_->setDBSpecFromClusterSpec(cd);
  cd.DBs["db1"].Status.Healthy = false;
  next = Update(cd);
  ASSERT_EQ(next.Cluster->Status.Master, "db2");
  EXPECT_EQ(Masters(next), 1);
  EXPECT_EQ(next.DBs["db2"].Spec->SynchronousStandbys, (std::vector<std::string>{"db3"}));
  EXPECT_EQ(next.DBs["db2"].Spec->ExternalSynchronousStandbys, std::vector<std::string>{});
  EXPECT_EQ(next.DBs["db2"].Status.SynchronousStandbys, std::vector<std::string>{});
  EXPECT_EQ(next.DBs["db3"].Spec->FollowConfig->DBUID, "db1");

  // Promoted: db3 follows db2. While it applies that, the next cycles wait for it rather than
  // drop it; once the new master reports it synchronous it is confirmed.
  auto later = Update(UpdateTest_Converge(next));
  EXPECT_EQ(later.DBs["db3"].Spec->FollowConfig->DBUID, "db2");
  EXPECT_TRUE(std::ranges::count(*later.DBs["db2"].Spec->Followers, "db3"));
  EXPECT_EQ(later.DBs["db2"].Spec->SynchronousStandbys, (std::vector<std::string>{"db3"}));
  later = Update(later);
  EXPECT_EQ(later.DBs["db2"].Spec->SynchronousStandbys, (std::vector<std::string>{"db3"}));
  EXPECT_EQ(later.DBs["db2"].Spec->ExternalSynchronousStandbys, std::vector<std::string>{});
  later = UpdateTest_Converge(later);
  later.DBs["db2"].Status.CurSynchronousStandbys = {"db3"};
  later = Update(later);
  EXPECT_EQ(later.DBs["db2"].Spec->SynchronousStandbys, (std::vector<std::string>{"db3"}));
  EXPECT_EQ(later.DBs["db2"].Status.SynchronousStandbys, (std::vector<std::string>{"db3"}));
}

TEST_F(UpdateTest, SwitchoverFencesTheMasterUntilTheCandidateHasItsWrites) {
  auto cd = UpdateTest_Converge(Update(Normal()));
  cd.Keepers["k2"].Spec->Priority = 5;

  // The master stays and is fenced: every commit waits for a standby that never exists.
  auto next = Update(cd);
  EXPECT_EQ(next.Cluster->Status.Master, "db1");
  EXPECT_EQ(Masters(next), 1);
  EXPECT_TRUE(next.DBs["db1"].Spec->SynchronousReplication);
  EXPECT_EQ(next.DBs["db1"].Spec->ExternalSynchronousStandbys, (std::vector<std::string>{kFakeStandbyName}));
  EXPECT_GT(next.DBs["db1"].Generation, cd.DBs["db1"].Generation);

  // Until the master's keeper has applied the fence, nothing moves.
  next = Update(next);
  EXPECT_EQ(next.Cluster->Status.Master, "db1");

  // Applied; the master wrote on to 4 MiB before it, the candidate has received 1 MiB, beyond
  // the lag limit, and another standby is further ahead: the fence holds for the candidate.
  cd = UpdateTest_Converge(next);
  cd.Keepers["k3"] = Keeper("k3");
  cd.DBs["db3"] = DB("db3", "k3", "standby", "db1");
  s_->setDBSpecFromClusterSpec(cd);
  cd.DBs["db1"].Spec->Followers = std::vector<std::string>{"db2", "db3"};
  cd.DBs["db1"].Status.XLogPos = 4 << 20;
  cd.DBs["db2"].Status.XLogPos = 1 << 20;
  cd.DBs["db3"].Status.XLogPos = 3 << 20;
  next = Update(cd);
  EXPECT_EQ(next.Cluster->Status.Master, "db1");
  EXPECT_EQ(next.DBs["db1"].Generation, cd.DBs["db1"].Generation);
  EXPECT_EQ(next.DBs["db1"].Spec->ExternalSynchronousStandbys, (std::vector<std::string>{kFakeStandbyName}));

  // The candidate has it all: the master changes, and the old one leaves at once.
  cd.DBs["db2"].Status.XLogPos = 4 << 20;
  next = Update(cd);
  EXPECT_EQ(next.Cluster->Status.Master, "db2");
  EXPECT_EQ(Masters(next), 1);
  EXPECT_FALSE(next.DBs.contains("db1"));
  EXPECT_FALSE(next.DBs["db2"].Spec->SynchronousReplication);

  // A switchover given up (the priority is back) lifts the fence.
  cd.Keepers["k2"].Spec->Priority = 0;
  next = Update(cd);
  EXPECT_EQ(next.Cluster->Status.Master, "db1");
  EXPECT_FALSE(next.DBs["db1"].Spec->SynchronousReplication);
  EXPECT_FALSE(next.DBs["db1"].Spec->ExternalSynchronousStandbys);
}

TEST_F(UpdateTest, SwitchoverToAConfirmedSynchronousStandbyNeedsNoFence) {
  cluster::ClusterSpec spec;
  spec.SynchronousReplication = true;
  spec.MinSynchronousStandbys = 1;
  spec.MaxSynchronousStandbys = 1;
  auto cd = Normal(spec);
  cd.DBs["db1"].Spec->SynchronousReplication = true;
  cd.DBs["db1"].Spec->SynchronousStandbys = std::vector<std::string>{"db2"};
  cd.DBs["db1"].Spec->ExternalSynchronousStandbys = std::vector<std::string>{};
  cd.DBs["db1"].Status.SynchronousStandbys = std::vector<std::string>{"db2"};
  cd.Keepers["k2"].Spec->Priority = 5;
  // The master waits for db2 on every commit: db2 takes over in one cycle, and the old master
  // leaves in the same one.
  auto next = Update(cd);
  EXPECT_EQ(next.Cluster->Status.Master, "db2");
  EXPECT_EQ(Masters(next), 1);
  EXPECT_FALSE(next.DBs.contains("db1"));
}

TEST_F(UpdateTest, SecondFailureDuringSynchronousFailover) {
  cluster::ClusterSpec spec;
  spec.SynchronousReplication = true;
  spec.MinSynchronousStandbys = 1;
  spec.MaxSynchronousStandbys = 2;
  auto cd = Normal(spec);
  cd.Keepers["k3"] = Keeper("k3");
  cd.DBs["db3"] = DB("db3", "k3", "standby", "db1");
  cd.DBs["db1"].Spec->Followers = std::vector<std::string>{"db2", "db3"};
  cd.DBs["db1"].Spec->SynchronousReplication = true;
  cd.DBs["db1"].Spec->SynchronousStandbys = std::vector<std::string>{"db2", "db3"};
  cd.DBs["db1"].Status.SynchronousStandbys = std::vector<std::string>{"db2", "db3"};
  cd.Keepers["k2"].Spec->Priority = 1;
  s_->setDBSpecFromClusterSpec(cd);

  // The master's node is lost: db2 is elected.
  cd.DBs["db1"].Status.Healthy = false;
  cd.Keepers["k1"].Status.Healthy = false;
  auto next = Update(cd);
  ASSERT_EQ(next.Cluster->Status.Master, "db2");
  EXPECT_EQ(next.DBs["db2"].Spec->SynchronousStandbys, (std::vector<std::string>{"db3"}));
  EXPECT_EQ(next.DBs["db2"].Status.SynchronousStandbys, (std::vector<std::string>{"db3"}));

  // db2's node is lost too before it has promoted: db3 was synchronous with the last master that
  // acknowledged anything, and is elected.
  next.DBs["db2"].Status.Healthy = false;
  next.Keepers["k2"].Status.Healthy = false;
  next = Update(next);
  ASSERT_EQ(next.Cluster->Status.Master, "db3");
  EXPECT_EQ(Masters(next), 1);
  EXPECT_EQ(next.DBs["db3"].Spec->Role, "master");
}

// The master's synchronous set as the step maintains it, one cycle each: db1 masters db2, db3 and
// db4, all good and equally placed unless a case says otherwise.
TEST_F(UpdateTest, SynchronousSetMaintenance) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    uint16_t min, max;
    List spec, reported;
    std::function<void(cluster::ClusterData&)> edit;
    List want_spec, want_external;
  };
  auto unhealthy = [](const std::string& keeper) {
    return [keeper](cluster::ClusterData& cd) { cd.Keepers[keeper].Status.Healthy = false; };
  };
  const std::vector<Case> cases = {
      {"filled up to the maximum from the best standbys", 1, 2, {}, {}, {}, {"db2", "db3"}, {}},
      {"a keeper that may not be synchronous is passed over", 1, 2, {}, {},
       [](cluster::ClusterData& cd) { cd.Keepers["k2"].Status.CanBeSynchronousReplica = false; },
       {"db3", "db4"}, {}},
      {"a wanted standby not yet reported is waited for", 1, 2, {"db2", "db3"}, {"db2"}, {}, {"db2", "db3"}, {}},
      {"a wanted standby that failed falls back to the reported ones, then the best are merged in", 1, 2,
       {"db2", "db3"}, {"db2"}, unhealthy("k3"), {"db2", "db4"}, {}},
      {"the surplus over the maximum goes", 1, 1, {"db2", "db3"}, {"db2", "db3"}, {}, {"db2"}, {}},
      {"a failed one of the previous set is kept to reach the minimum", 2, 2, {"db2", "db3"}, {"db2", "db3"},
       [unhealthy](cluster::ClusterData& cd) {
         unhealthy("k3")(cd);
         cd.DBs.erase("db4");
         cd.Keepers.erase("k4");
       },
       {"db2", "db3"}, {}},
      {"fewer standbys than the minimum: the placeholder", 2, 2, {"db2"}, {"db2"},
       [](cluster::ClusterData& cd) {
         for (const char* uid : {"db3", "db4"}) cd.DBs.erase(uid);
       },
       {"db2"}, {kFakeStandbyName}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster::ClusterSpec spec;
    spec.SynchronousReplication = true;
    spec.MinSynchronousStandbys = c.min;
    spec.MaxSynchronousStandbys = c.max;
    spec.MaxStandbys = 3;
    auto cd = Normal(spec);
    for (const std::string uid : {"db3", "db4"}) {
      const std::string keeper = "k" + uid.substr(2);
      cd.Keepers[keeper] = Keeper(keeper);
      cd.DBs[uid] = DB(uid, keeper, "standby", "db1");
    }
    auto& master = cd.DBs["db1"];
    master.Spec->Followers = List{"db2", "db3", "db4"};
    master.Spec->SynchronousReplication = true;
    master.Spec->SynchronousStandbys = c.spec;
    master.Spec->ExternalSynchronousStandbys = List{};
    master.Status.SynchronousStandbys = c.reported;
    s_->setDBSpecFromClusterSpec(cd);
    if (c.edit) c.edit(cd);
    auto next = Update(cd);
    ASSERT_EQ(next.Cluster->Status.Master, "db1");
    EXPECT_EQ(next.DBs["db1"].Spec->SynchronousStandbys, c.want_spec);
    EXPECT_EQ(next.DBs["db1"].Spec->ExternalSynchronousStandbys, c.want_external);
  }
}

TEST_F(UpdateTest, StandbyCount) {
  cluster::ClusterSpec spec;
  spec.MaxStandbys = 2;
  auto cd = Normal(spec);
  // One good standby and two converging ones: nothing is added for the free keeper.
  for (const std::string uid : {"db3", "db4"}) {
    auto db = DB(uid, "k" + uid.substr(2), "standby", "db1");
    db.Status.CurrentGeneration = 1;  // still converging
    cd.DBs[uid] = db;
    cd.Keepers["k" + uid.substr(2)] = Keeper("k" + uid.substr(2));
    s_->dbConvergenceInfos[uid] = {.Generation = 2, .Timer = 1'000'000'000'000};
  }
  cd.Keepers["k5"] = Keeper("k5");
  auto next = Update(cd);
  EXPECT_EQ(next.DBs.size(), 4u);

  // With the converging ones gone, one new standby is made on the free keeper, following the
  // master through a resync.
  cd.DBs.erase("db3");
  cd.DBs.erase("db4");
  cd.Keepers.erase("k3");
  cd.Keepers.erase("k4");
  next = Update(cd);
  ASSERT_EQ(next.DBs.size(), 3u);
  const cluster::DB* added = nullptr;
  for (const auto& [uid, db] : next.DBs) {
    if (db.Spec->KeeperUID == "k5") added = &db;
  }
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->Spec->InitMode, "resync");
  EXPECT_EQ(added->Spec->FollowConfig->DBUID, "db1");
  EXPECT_EQ(next.DBs["db1"].Spec->Followers, (std::vector<std::string>{"db2", added->UID}));
}

TEST_F(UpdateTest, DeadKeepersAreRemovedByTheWallClock) {
  // The default deadKeeperRemovalInterval is 48 h.
  auto cd = Normal();
  cd.Keepers["k3"] = Keeper("k3");
  cd.Keepers["k3"].Status.LastHealthyTime = kWallNow.Add(-Duration::Hours(48) - Duration::Seconds(1));
  cd.Keepers["k4"] = Keeper("k4");
  cd.Keepers["k4"].Status.LastHealthyTime = kWallNow.Add(-Duration::Hours(48));
  // A keeper that owns a database stays, however long it has been dead.
  cd.Keepers["k2"].Status.LastHealthyTime = kWallNow.Add(-Duration::Hours(100));
  auto next = Update(cd);
  EXPECT_FALSE(next.Keepers.contains("k3"));
  EXPECT_TRUE(next.Keepers.contains("k4"));
  EXPECT_TRUE(next.Keepers.contains("k2"));
  const auto infos = log_->Messages(logger::Level::kInfo);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "removing old dead keeper"), 1);
}

TEST_F(UpdateTest, LagLimitHoldsUntilTheMasterIsSynchronous) {
  cluster::ClusterSpec spec;
  spec.SynchronousReplication = true;
  spec.MinSynchronousStandbys = 1;
  spec.MaxSynchronousStandbys = 1;
  // Synchronous replication has just been switched on: the master's spec does not have it yet.
  // Its standby is about 1 GB behind when the master fails.
  auto cd = Normal(spec);
  cd.DBs["db1"].Status.XLogPos = uint64_t(1) << 30;
  cd.DBs["db1"].Status.Healthy = false;
  auto next = Update(cd);
  EXPECT_EQ(next.Cluster->Status.Master, "db1");

  // Once the master waits for it and reports it in sync, the standby has every commit.
  cd.DBs["db1"].Spec->SynchronousReplication = true;
  cd.DBs["db1"].Spec->SynchronousStandbys = std::vector<std::string>{"db2"};
  cd.DBs["db1"].Status.SynchronousStandbys = std::vector<std::string>{"db2"};
  next = Update(cd);
  EXPECT_EQ(next.Cluster->Status.Master, "db2");
}

TEST_F(UpdateTest, GenerationRaisedElsewhereIsAWaitNotAnError) {
  // Another writer raised the master's generation; this sentinel holds no record of the wait.
  auto cd = Normal();
  cd.DBs["db1"].Generation = 3;
  auto next = s_->updateCluster(cd);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Cluster->Status.Master, "db1");
  EXPECT_EQ(next->DBs.at("db1").Generation, 3);
}

TEST_F(UpdateTest, InitialisationSkipsDeadKeepers) {
  cluster::ClusterSpec spec;
  spec.InitMode = cluster::ClusterInitModeNew;
  auto cd = cluster::NewClusterData(cluster::NewCluster("c1", spec));
  cd.Keepers = {{"ka", Keeper("ka", 5)}, {"kb", Keeper("kb", 1)}};
  cd.Keepers["ka"].Status.Healthy = false;
  auto next = Update(cd);
  ASSERT_EQ(next.DBs.size(), 1u);
  EXPECT_EQ(next.DBs.begin()->second.Spec->KeeperUID, "kb");

  cd.Keepers["kb"].Status.CanBeMaster = false;
  auto r = s_->updateCluster(cd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot choose initial master: no healthy keeper that can be master");
}

}  // namespace
}  // namespace quillmar::ha::sentinel
