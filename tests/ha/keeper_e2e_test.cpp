// Two keepers against real etcd and real PostgreSQL: given cluster data that makes one
// database the master and the other its standby (what a sentinel writes), the first keeper
// creates and starts a primary, the second copies it and streams from it through its slot, both
// publish their state, and both stop their servers when they end.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <thread>

#include "ha/sentinel/sentinel.h"
#include "ha/store/election.h"
#include "keeper_e2e_fixture.h"
#include "support/etcd_fixture.h"

namespace quillmar::ha::keeper {
namespace {

using e2e::Node;
using testing::SharedEtcd;

class KeeperE2E : public e2e::KeeperE2EFixture {
 protected:
  void SetUp() override {
    KeeperE2EFixture::SetUp();
    OpenStore(SharedEtcd().Endpoints());
  }
  void TearDown() override {
    StopSentinels();
    KeeperE2EFixture::TearDown();
  }

  Result<int64_t> Count(int port) { return Query<int64_t>(port, "SELECT count(*) FROM t"); }
  Result<std::string> Show(int port, const std::string& name) {
    return Query<std::string>(port, "SHOW " + name);
  }

  // A sentinel of the group, running until the test ends.
  void RunSentinel() {
    sentinel::Config cfg;
    cfg.Common.ClusterName = "rg1";
    cfg.Common.StoreBackend = "etcdv3";
    const std::string election_path = quillmar::store::KeyJoin({prefix_, "rg1", "sentinel-leader"});
    auto log = Log("sentinel");
    sentinel::SentinelDeps deps{
        .log = log, .store = store_, .make_election = [this, election_path, log](const std::string& uid) {
          auto e = ha::store::NewEtcdv3Election(kv_, election_path, uid, Duration::Seconds(20), log);
          EXPECT_TRUE(e);
          return std::shared_ptr<ha::store::Election>(std::move(*e));
        }};
    auto s = sentinel::Sentinel::New(cfg, std::move(deps));
    ASSERT_TRUE(s) << s.error().Message();
    sentinels_.push_back(std::move(*s));
    auto [ctx, cancel] = WithCancel(Context::Background());
    sentinel_cancels_.push_back(cancel);
    sentinel_threads_.emplace_back([s = sentinels_.back().get(), ctx] { s->Start(ctx); });
  }
  void StopSentinels() {
    for (auto& c : sentinel_cancels_) c();
    for (auto& t : sentinel_threads_) t.join();
    sentinel_threads_.clear();
    sentinel_cancels_.clear();
  }
  // The keeper of the group's master database, once the data names one.
  std::optional<std::string> MasterKeeper() {
    auto cd = Data();
    if (!cd || !cd->Cluster || cd->Cluster->Status.Phase != cluster::ClusterPhaseNormal) return std::nullopt;
    auto db = cd->DBs.find(cd->Cluster->Status.Master);
    if (db == cd->DBs.end() || !db->second.Spec) return std::nullopt;
    return db->second.Spec->KeeperUID;
  }

  std::vector<std::unique_ptr<sentinel::Sentinel>> sentinels_;
  std::vector<Context::CancelFunc> sentinel_cancels_;
  std::vector<std::thread> sentinel_threads_;
};

TEST_F(KeeperE2E, MasterAndStandbyFromClusterData) {
  auto ports = testing::FreeLoopbackPorts(2);
  ASSERT_TRUE(ports);
  const int p1 = (*ports)[0], p2 = (*ports)[1];
  Node& n1 = Add("keeper_1", p1);
  Node& n2 = Add("keeper_2", p2);
  ASSERT_TRUE(n1.keeper && n2.keeper);

  // What a sentinel would have written for a new group: db1 the master on keeper_1, db2 its
  // standby on keeper_2.
  cluster::ClusterSpec spec;
  spec.InitMode = cluster::ClusterInitModeNew;
  spec.SleepInterval = Duration::Seconds(1);
  auto cd = cluster::NewClusterData(cluster::NewCluster("c1", spec));
  cd.Cluster->Status.Phase = cluster::ClusterPhaseNormal;
  cd.Cluster->Status.Master = "db1";
  for (Node* n : {&n1, &n2}) {
    cluster::Keeper k{.UID = n->cfg.UID, .Generation = 1};
    k.Spec = cluster::KeeperSpec{.Priority = 0};
    k.Status.BootUUID = n->keeper->BootUUID();
    cd.Keepers[k.UID] = k;
  }
  cluster::DB db1{.UID = "db1", .Generation = 1};
  db1.Spec = cluster::DBSpec{.KeeperUID = "keeper_1",
                             .MaxStandbys = 5,
                             .UsePgrewind = true,
                             .InitMode = "new",
                             .Role = "master",
                             .Followers = std::vector<std::string>{"db2"}};
  db1.Status.ListenAddress = "127.0.0.1";
  db1.Status.Port = std::to_string(p1);
  cluster::DB db2{.UID = "db2", .Generation = 1};
  db2.Spec = cluster::DBSpec{.KeeperUID = "keeper_2",
                             .MaxStandbys = 5,
                             .UsePgrewind = true,
                             .InitMode = "resync",
                             .Role = "standby",
                             .FollowConfig = cluster::FollowConfig{.Type = "internal", .DBUID = "db1"}};
  db2.Status.ListenAddress = "127.0.0.1";
  db2.Status.Port = std::to_string(p2);
  cd.DBs = {{"db1", db1}, {"db2", db2}};
  ASSERT_TRUE(store_->PutClusterData(ctx_, cd));

  Run(n1);
  Run(n2);
  ASSERT_TRUE(testing::Eventually([&] { return Sql(p1, "CREATE TABLE IF NOT EXISTS t (v int)").has_value(); },
                                  std::chrono::seconds(120)))
      << "the master did not come up";
  ASSERT_TRUE(Sql(p1, "INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(testing::Eventually([&] { return Count(p2) == 1; }, std::chrono::seconds(120)))
      << "the standby does not stream from the master";
  // Each keeper stores its role in the pass that follows the start of its instance.
  EXPECT_TRUE(testing::Eventually(
      [&] { return roles_.Load("keeper_1") == "master" && roles_.Load("keeper_2") == "standby"; }));

  // Both publish healthy states; the master reports the standby's slot in use.
  ASSERT_TRUE(testing::Eventually([&] {
    auto info = store_->GetKeepersInfo(ctx_);
    if (!info || info->size() != 2) return false;
    for (const auto& [uid, ki] : *info) {
      if (!ki.PostgresState || !ki.PostgresState->Healthy) return false;
    }
    return info->at("keeper_2").PostgresState->UID == "db2";
  }));

  // Keepers that end take their servers with them and leave the role map.
  Stop(n1);
  Stop(n2);
  EXPECT_FALSE(Count(p1));
  EXPECT_FALSE(Count(p2));
  EXPECT_FALSE(roles_.Load("keeper_1"));
  EXPECT_FALSE(roles_.Load("keeper_2"));
}

// One master keeper driven by rewritten cluster data: parameters reload, restart-only ones wait
// for automaticPgRestart, and a keeper that restarts keeps its server down until the data
// carries its new boot UUID; the role is reported only for a running server.
TEST_F(KeeperE2E, ParametersRestartsAndBootUUID) {
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  const int p1 = *port;
  Node& n1 = Add("keeper_1", p1);
  cluster::ClusterSpec spec;
  spec.InitMode = cluster::ClusterInitModeNew;
  spec.SleepInterval = Duration::Seconds(1);
  auto cd = cluster::NewClusterData(cluster::NewCluster("c1", spec));
  cd.Cluster->Status.Phase = cluster::ClusterPhaseNormal;
  cd.Cluster->Status.Master = "db1";
  cluster::Keeper k{.UID = "keeper_1", .Generation = 1};
  k.Spec = cluster::KeeperSpec{};
  k.Status.BootUUID = n1.keeper->BootUUID();
  cd.Keepers["keeper_1"] = k;
  cluster::DB db1{.UID = "db1", .Generation = 1};
  db1.Spec = cluster::DBSpec{.KeeperUID = "keeper_1", .InitMode = "new", .Role = "master"};
  cd.DBs["db1"] = db1;
  ASSERT_TRUE(store_->PutClusterData(ctx_, cd));
  Run(n1);
  ASSERT_TRUE(
      testing::Eventually([&] { return Show(p1, "work_mem").has_value(); }, std::chrono::seconds(120)));
  EXPECT_TRUE(testing::Eventually([&] { return roles_.Load("keeper_1") == "master"; }));

  // A parameter change is applied by a reload, and reported as soon as it is applied: with a
  // long interval, the report would otherwise come up to one interval later.
  Rewrite([](cluster::ClusterData& d) { d.Cluster->Spec->SleepInterval = Duration::Seconds(60); });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // every activity is on the long interval
  int64_t generation = 0;
  Rewrite([&](cluster::ClusterData& d) {
    d.DBs["db1"].Spec->PGParameters = {{"work_mem", "12MB"}};
    generation = ++d.DBs["db1"].Generation;
  });
  EXPECT_TRUE(testing::Eventually([&] { return Show(p1, "work_mem") == "12MB"; }));
  EXPECT_TRUE(testing::Eventually(
      [&] {
        auto state = Published("keeper_1");
        return state && state->Generation == generation;
      },
      std::chrono::seconds(15)));
  Rewrite([](cluster::ClusterData& d) { d.Cluster->Spec->SleepInterval = Duration::Seconds(1); });
  // One that needs a restart waits for automaticPgRestart.
  const auto before = Show(p1, "shared_buffers");
  ASSERT_TRUE(before);
  Rewrite([](cluster::ClusterData& d) {
    d.DBs["db1"].Spec->PGParameters = {{"work_mem", "12MB"}, {"shared_buffers", "48MB"}};
    ++d.DBs["db1"].Generation;
  });
  // The reload has reached the server (the new value is pending) and the old value stays.
  EXPECT_TRUE(testing::Eventually([&] {
    auto c = connector_->Connect(ctx_, ConnStr(p1));
    if (!c) return false;
    bool pending = false;
    auto st =
        (*c)->Get(ctx_, &pending, "SELECT pending_restart FROM pg_settings WHERE name = 'shared_buffers'");
    (void)(*c)->Close(ctx_);
    return st && pending;
  }));
  EXPECT_EQ(Show(p1, "shared_buffers"), *before);
  Rewrite([](cluster::ClusterData& d) { d.Cluster->Spec->AutomaticPgRestart = true; });
  EXPECT_TRUE(testing::Eventually([&] { return Show(p1, "shared_buffers") == "48MB"; }));

  // The keeper restarts: a new boot UUID the data does not carry yet keeps the server down.
  Stop(n1);
  EXPECT_FALSE(Show(p1, "work_mem"));
  Renew(n1);
  Node& again = n1;
  Run(again);
  ASSERT_TRUE(testing::Eventually([&] {
    return again.log->Logged(
        "our db boot UID is different than the cluster data one, waiting for it to be updated");
  }));
  EXPECT_FALSE(Show(p1, "work_mem"));
  EXPECT_NE(roles_.Load("keeper_1"), "master");
  Rewrite([&](cluster::ClusterData& d) { d.Keepers["keeper_1"].Status.BootUUID = again.keeper->BootUUID(); });
  EXPECT_TRUE(testing::Eventually([&] { return Show(p1, "work_mem") == "12MB"; }, std::chrono::seconds(60)));
  EXPECT_TRUE(testing::Eventually([&] { return roles_.Load("keeper_1") == "master"; }));
}

// Keepers and a sentinel together: the sentinel initialises the group on one keeper, makes the
// other a standby, and when the master's keeper goes away it promotes the standby, which keeps
// every acknowledged write.
TEST_F(KeeperE2E, GroupInitialisesAndFailsOverByItself) {
  auto ports = testing::FreeLoopbackPorts(2);
  ASSERT_TRUE(ports);
  std::map<std::string, int> port_of = {{"keeper_1", (*ports)[0]}, {"keeper_2", (*ports)[1]}};
  std::map<std::string, Node*> node_of;
  for (const auto& [uid, port] : port_of) node_of[uid] = &Add(uid, port);

  // What an administrator's "init" writes: a new group, short intervals for the test.
  cluster::ClusterSpec spec;
  spec.InitMode = cluster::ClusterInitModeNew;
  spec.SleepInterval = Duration::Seconds(1);
  spec.FailInterval = Duration::Seconds(4);
  spec.MaxStandbys = 1;
  ASSERT_TRUE(store_->PutClusterData(ctx_, cluster::NewClusterData(cluster::NewCluster("c1", spec))));
  for (auto& [uid, n] : node_of) Run(*n);
  RunSentinel();

  std::optional<std::string> first;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        first = MasterKeeper();
        return first && Sql(port_of[*first], "CREATE TABLE IF NOT EXISTS t (v int)").has_value();
      },
      std::chrono::seconds(120)))
      << "no master came up";
  const std::string standby = *first == "keeper_1" ? "keeper_2" : "keeper_1";
  ASSERT_TRUE(Sql(port_of[*first], "INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(testing::Eventually([&] { return Count(port_of[standby]) == 1; }, std::chrono::seconds(120)))
      << "no standby streams from the master";

  // The master's node goes away: its keeper ends and stops its server.
  const auto lost_at = std::chrono::steady_clock::now();
  Stop(*node_of[*first]);
  ASSERT_TRUE(testing::Eventually(
      [&] {
        return MasterKeeper() == standby && Sql(port_of[standby], "INSERT INTO t VALUES (2)").has_value();
      },
      std::chrono::seconds(120)))
      << "the standby was not promoted";
  const auto took = std::chrono::steady_clock::now() - lost_at;
  EXPECT_EQ(Count(port_of[standby]), 2);
  std::cout << "failover took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";

  // The old master's node comes back: its keeper (a new boot) is given a standby database of the
  // new master and rejoins, without the row it never had acknowledged elsewhere.
  Node& back = *node_of[*first];
  Renew(back);
  Run(back);
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto n = Count(port_of[*first]);
        return n && *n == 2;
      },
      std::chrono::seconds(180)))
      << "the old master did not rejoin; count: " << (Count(port_of[*first]) ? *Count(port_of[*first]) : -1);
  EXPECT_TRUE(testing::Eventually([&] { return roles_.Load(*first) == "standby"; }));
}

}  // namespace
}  // namespace quillmar::ha::keeper
