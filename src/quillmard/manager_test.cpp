/*
 * Runs the manager against services from a test factory, so no real keeper or sentinel is started.
 * One test checks the configurations and names built from the documents, one follows a keeper and
 * a sentinel from start to kill, and one overfills the stop queue. The services run on real
 * threads, so the tests wait on end events or poll with a limit before they check the outcome.
 */
#include "quillmard/manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/test_services.h"

namespace quillmar::daemon {
namespace {

using entities::cluster::ClusterData;
using entities::cluster::LadleData;

class ManagerTest : public ::testing::Test {
 protected:
  // Demotion is enabled without a timeout, which leads MakeKeeperConfig to its 30 s default.
  ManagerTest() : factory_(std::make_shared<testing::TestServiceFactory>()), manager_(Node(), factory_, roles_) {
    ladle_.ClusterUUID = "uuid-1";
    cluster_.Spec.PgSuUsername = "su";
    cluster_.Spec.PgSuPassword = "secret";
    cluster_.Spec.HaSpec.MasterDemotionEnabled = true;
  }
  static NodeContext Node() {
    NodeContext n;
    n.flags.ClusterName = "c0";
    n.flags.ConnInfo.Endpoints = "http://127.0.0.1:2379";
    n.flags.StoreTimeout = Duration::Seconds(5);
    n.log_level = "info";
    n.hostname = "node1";
    return n;
  }
  // Only uid 1 is preferred. A test that rebuilds the configuration to compare it must repeat
  // that, along with ports 5432 and 7000.
  Status StartKeeper(const std::string& rg, int64_t uid, int64_t port = 5432) {
    return manager_.StartKeeper(ladle_, cluster_, rg, uid, uid == 1, port, 7000, nullptr, nullptr, nullptr,
                                nullptr);
  }

  // Declared before manager_, as is the factory: the manager refers to the roles, and reverse
  // destruction joins its tasks while both still exist.
  ha::common::KeeperRoles roles_;
  std::shared_ptr<testing::TestServiceFactory> factory_;
  Manager manager_;
  LadleData ladle_;
  ClusterData cluster_;
};

TEST_F(ManagerTest, KeeperConfigurationFromDocuments) {
  // The root has no trailing slash, so the DataDir check also covers the slash that KeeperDataDir
  // adds.
  settings::SetQuillmarDataDir("/data/root");
  auto c = MakeKeeperConfig(Node(), ladle_, cluster_, "rg1", 3, true, 5433, 7001, "name");
  EXPECT_EQ(c.Common.ClusterName, "rg1");
  EXPECT_EQ(c.Common.StorePrefix, "quillmar/c0/ha/cluster");
  EXPECT_EQ(c.Common.StoreRemoteLogs, "quillmar/c0/ha/remoteLogs");
  EXPECT_EQ(c.Common.StoreBackend, "etcdv3");
  EXPECT_EQ(c.Common.LogLevel, "info");
  EXPECT_EQ(c.UID, "keeper_3");
  EXPECT_EQ(c.DataDir, "/data/root/keeper-c0-rg1-3");
  EXPECT_EQ(c.Priority, 1);
  EXPECT_EQ(c.PgListenAddress, "0.0.0.0");
  EXPECT_EQ(c.PgAdvertiseAddress, "node1");
  EXPECT_EQ(c.PgPort, "5433");
  EXPECT_EQ(c.TarvPort, "7001");
  EXPECT_EQ(c.PgSUPassword, "secret");
  EXPECT_EQ(c.QuillmarClusterUUID, "uuid-1");
  EXPECT_EQ(c.MasterDemotionTimeout, Duration::Seconds(30));  // enabled without a timeout
  // With demotion off, the 5 s in the document must not reach the configuration.
  cluster_.Spec.HaSpec.MasterDemotionEnabled = false;
  cluster_.Spec.HaSpec.MasterDemotionTimeout = Duration::Seconds(5);
  EXPECT_TRUE(MakeKeeperConfig(Node(), ladle_, cluster_, "rg1", 3, false, 1, 2, "n").MasterDemotionTimeout.IsZero());
  EXPECT_EQ(KeeperServiceName("c0", "rg1", 3), "quillmar-keeper@c0-rg1-3.service");
  EXPECT_EQ(SentinelServiceName("c0", "rg1"), "quillmar-sentinel@c0-rg1.service");
  EXPECT_EQ(SpecMonitorServiceName("c0", "node1"), "quillmar-spec_monitor@c0-node1.service");
}

TEST_F(ManagerTest, StartListKillAndCompare) {
  settings::SetQuillmarDataDir("/data/root");
  ASSERT_TRUE(StartKeeper("rg-a", 1));
  // The first keeper is still running, so its entry blocks the same name.
  auto again = StartKeeper("rg-a", 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "quillmar-keeper@c0-rg-a-1.service: already started");
  EXPECT_TRUE(again.error().Is(ErrAlreadyStarted));
  ASSERT_TRUE(manager_.StartSentinel(ladle_, "rg-a", nullptr, nullptr, nullptr));

  auto services = manager_.GetServices();
  ASSERT_EQ(services.size(), 2u);
  // The order of the list is not promised, so the keeper is found by its flag.
  const auto& k = services[0].IsKeeper ? services[0] : services[1];
  EXPECT_EQ(k.Name, "quillmar-keeper@c0-rg-a-1.service");
  EXPECT_EQ(k.StoreKey, "quillmar/c0/ha/cluster/rg-a/keepers/info/keeper_1");  // group names may hold "-"
  EXPECT_EQ(k.DataDir, "/data/root/keeper-c0-rg-a-1");
  EXPECT_EQ(k.ClusterUUID, "uuid-1");

  // The same configuration is unchanged; another port is a change.
  auto same = MakeKeeperConfig(manager_.Node(), ladle_, cluster_, "rg-a", 1, true, 5432, 7000, k.Name);
  EXPECT_FALSE(*manager_.IsConfigChanged(k.Name, same));
  same.PgPort = "6000";
  EXPECT_TRUE(*manager_.IsConfigChanged(k.Name, same));
  EXPECT_TRUE(*manager_.IsConfigChanged(k.Name, MakeSentinelConfig(manager_.Node(), "rg-a")));  // another kind
  EXPECT_TRUE(manager_.IsConfigChanged("nope", same).error().Is(ErrServiceNotFound));

  // The role is set from the keeper's own thread, so this polls for up to 100 times 2 ms.
  // Otherwise the check after the kill could pass just because the role was not there yet.
  for (int i = 0; i < 100 && !roles_.Load(k.Name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto end = manager_.KillService(k.Name);
  ASSERT_TRUE(end);
  EXPECT_FALSE(roles_.Load(k.Name));  // the role goes with the kill, not later
  // The event is set after the entry is erased and the notice queued, so the checks that follow
  // need no polling.
  ASSERT_TRUE((*end)->WaitFor(Duration::Seconds(10)));
  EXPECT_EQ(manager_.GetServices().size(), 1u);
  // A killed keeper announces its end, so the watch loop reconciles.
  EXPECT_EQ(manager_.StopQueue().TryRecv(), k.Name);
  // The task has removed its entry, so a second kill finds nothing.
  EXPECT_EQ(manager_.KillService(k.Name).error().Message(), "quillmar-keeper@c0-rg-a-1.service: not found");

  // A sentinel's end is not announced.
  auto send = manager_.KillService(SentinelServiceName("c0", "rg-a"));
  ASSERT_TRUE(send);
  ASSERT_TRUE((*send)->WaitFor(Duration::Seconds(10)));
  // The keeper's notice was taken above, so an empty queue shows that the sentinel sent none.
  EXPECT_FALSE(manager_.StopQueue().TryRecv().has_value());
}

TEST_F(ManagerTest, EndedKeepersNeverBlockOnAFullStopQueue) {
  factory_->keepers_end_at_once = true;
  // Forty different uids give forty names, so no start is refused as a duplicate, and nobody reads
  // the queue meanwhile.
  for (int uid = 0; uid < 40; ++uid) ASSERT_TRUE(StartKeeper("rg", uid));
  // Polls for at most 1000 times 5 ms, about five seconds.
  for (int i = 0; i < 1000 && !manager_.GetServices().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(manager_.GetServices().empty());
  // An entry is erased and its notice tried under one lock, so an empty list means all 40 attempts
  // are over: 32 fit and 8 were dropped.
  EXPECT_EQ(manager_.StopQueue().Size(), 32u);
  // The manager still works after dropping notices.
  EXPECT_TRUE(StartKeeper("rg", 99));
}

}  // namespace
}  // namespace quillmar::daemon
