// A master keeper that loses its store (a real etcd of its own, stopped by the test): with
// demotion enabled it stops its server once another member answers as a primary, or once the
// other members have been unreachable for the demotion timeout; with demotion disabled it keeps
// serving. A member that takes connections and never answers costs one request timeout, not
// the whole check: the other members' answers still count. When the store is back, the keeper
// serves as the group's master again.
#include "keeper_e2e_fixture.h"
#include "support/pg_fixture.h"
#include "support/silent_listener.h"

namespace quillmar::ha::keeper::e2e {
namespace {

constexpr Duration kDemotionTimeout = Duration::Seconds(3);
constexpr Duration kRequestTimeout = Duration::Seconds(1);

struct DemotionCase {
  const char* name;
  bool enabled;
  // The group's other member answers as a primary (otherwise nothing listens at its address).
  bool other_primary;
  // A third member takes connections and never answers.
  bool hanging_member;
  bool demoted;
  friend void PrintTo(const DemotionCase& c, std::ostream* os) { *os << c.name; }
};

class Demotion : public KeeperE2EFixture, public ::testing::WithParamInterface<DemotionCase> {
 protected:
  void SetUp() override {
    KeeperE2EFixture::SetUp();
    auto etcd = testing::EtcdCluster::Start();
    ASSERT_TRUE(etcd) << etcd.error().Message();
    etcd_ = std::move(*etcd);
    OpenStore(etcd_->Endpoints());
  }

  std::unique_ptr<testing::EtcdCluster> etcd_;
};

TEST_P(Demotion, MasterThatLostTheStore) {
  const DemotionCase& c = GetParam();
  auto ports = testing::FreeLoopbackPorts(2);
  ASSERT_TRUE(ports);
  const int p1 = (*ports)[0];
  std::string other_port = std::to_string((*ports)[1]);
  std::unique_ptr<testing::PgServer> other;
  if (c.other_primary) {
    // Another primary of the group (the other side of a partition), reachable as the
    // replication user.
    auto server = testing::PgServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    other = std::move(*server);
    auto conn = connector_->Connect(ctx_, other->ConnString());
    ASSERT_TRUE(conn) << conn.error().Message();
    // The members ask each other as the superuser, the way their access rules admit them.
    ASSERT_TRUE((*conn)->Exec(ctx_, "CREATE ROLE admin LOGIN SUPERUSER"));
    (void)(*conn)->Close(ctx_);
    other_port = std::to_string(other->Port());
  }
  Node& n1 = Add("keeper_1", p1, [&](Config& cfg) {
    cfg.MasterDemotionEnabled = c.enabled;
    cfg.MasterDemotionTimeout = c.enabled ? kDemotionTimeout : Duration();
  });
  ASSERT_TRUE(n1.keeper);

  // db1 the master on keeper_1; db2 its standby on keeper_2, whose keeper never runs here.
  cluster::ClusterSpec spec;
  spec.InitMode = cluster::ClusterInitModeNew;
  spec.SleepInterval = Duration::Seconds(1);
  auto cd = cluster::NewClusterData(cluster::NewCluster("c1", spec));
  cd.Cluster->Status.Phase = cluster::ClusterPhaseNormal;
  cd.Cluster->Status.Master = "db1";
  for (const char* uid : {"keeper_1", "keeper_2"}) {
    cluster::Keeper k{.UID = uid, .Generation = 1};
    k.Spec = cluster::KeeperSpec{};
    cd.Keepers[uid] = k;
  }
  cd.Keepers["keeper_1"].Status.BootUUID = n1.keeper->BootUUID();
  cluster::DB db1{.UID = "db1", .Generation = 1};
  db1.Spec = cluster::DBSpec{.KeeperUID = "keeper_1", .InitMode = "new", .Role = "master"};
  db1.Status.ListenAddress = "127.0.0.1";
  db1.Status.Port = std::to_string(p1);
  cluster::DB db2{.UID = "db2", .Generation = 1};
  db2.Spec = cluster::DBSpec{.KeeperUID = "keeper_2",
                             .InitMode = "resync",
                             .Role = "standby",
                             .FollowConfig = cluster::FollowConfig{.Type = "internal", .DBUID = "db1"}};
  db2.Status.ListenAddress = "127.0.0.1";
  db2.Status.Port = other_port;
  cd.DBs = {{"db1", db1}, {"db2", db2}};
  std::unique_ptr<testing::SilentListener> silent;
  if (c.hanging_member) {
    auto listener = testing::SilentListener::Start();
    ASSERT_TRUE(listener) << listener.error().Message();
    silent = std::move(*listener);
    cluster::DB db3 = db2;
    db3.UID = "db3";
    db3.Spec->KeeperUID = "keeper_3";
    db3.Status.Port = std::to_string(silent->Port());
    cd.DBs["db3"] = db3;
    cd.Keepers["keeper_3"] = cluster::Keeper{.UID = "keeper_3", .Generation = 1, .Spec = cluster::KeeperSpec{}};
  }
  // Every check of a member is bounded by the request timeout.
  cd.Cluster->Spec->RequestTimeout = kRequestTimeout;
  ASSERT_TRUE(store_->PutClusterData(ctx_, cd));

  Run(n1);
  ASSERT_TRUE(testing::Eventually([&] { return Sql(p1, "CREATE TABLE IF NOT EXISTS t (v int)").has_value(); },
                                  std::chrono::seconds(120)))
      << "the master did not come up";
  ASSERT_TRUE(testing::Eventually([&] { return roles_.Load("keeper_1") == "master"; }));

  const auto cut = std::chrono::steady_clock::now();
  etcd_->StopMember(0);
  // Passes that cannot read the store, over longer than the demotion timeout.
  auto failed_reads = [&](size_t n) {
    auto t = n1.log->Times("error retrieving cluster data");
    return t.size() >= n && t.back() - t.front() >= kDemotionTimeout.Chrono();
  };
  if (c.demoted) {
    ASSERT_TRUE(testing::Eventually([&] { return n1.demotions->Value() >= 1; }, std::chrono::seconds(120)))
        << "the master was not demoted";
    EXPECT_FALSE(Sql(p1, "INSERT INTO t VALUES (1)")) << "a demoted master must not take writes";
    EXPECT_TRUE(testing::Eventually([&] { return roles_.Load("keeper_1") != "master"; }))
        << "a stopped master is still reported as master";
    const auto stops = n1.log->Times("stopping database");
    ASSERT_FALSE(stops.empty());
    const auto unreachable = n1.log->Times("error retrieving standby statuses");
    if (c.other_primary) {
      EXPECT_TRUE(unreachable.empty()) << "the other primary answered: no need to wait";
    } else {
      // Only once the store and the other members have been unreachable for the whole timeout,
      // counted from the first failed read of the store.
      // (A read in flight at the cut may have begun a moment before it.)
      ASSERT_FALSE(unreachable.empty());
      EXPECT_GE(stops.back() - cut, kDemotionTimeout.Chrono() - std::chrono::seconds(1));
    }
    if (silent) {
      EXPECT_TRUE(silent->WaitAccepted(1, Duration::Seconds(1))) << "the hanging member was not asked";
    }
    // More passes without the store stop nothing more: the master was demoted once.
    const size_t reads = n1.log->Times("error retrieving cluster data").size();
    ASSERT_TRUE(testing::Eventually(
        [&] { return n1.log->Times("error retrieving cluster data").size() >= reads + 3; },
        std::chrono::seconds(120)));
    EXPECT_EQ(n1.demotions->Value(), 1);
  } else {
    ASSERT_TRUE(testing::Eventually([&] { return failed_reads(3); }, std::chrono::seconds(120)));
    EXPECT_TRUE(Sql(p1, "INSERT INTO t VALUES (1)")) << "the master must keep serving";
    EXPECT_EQ(roles_.Load("keeper_1"), "master");
    EXPECT_EQ(n1.demotions->Value(), 0);
  }

  // The store is back: the keeper follows the data again and serves as the master.
  ASSERT_TRUE(etcd_->RestartMember(0));
  ASSERT_TRUE(etcd_->WaitHealthy());
  EXPECT_TRUE(testing::Eventually([&] { return Sql(p1, "INSERT INTO t VALUES (2)").has_value(); },
                                  std::chrono::seconds(120)))
      << "the master does not serve again";
  EXPECT_TRUE(testing::Eventually([&] { return roles_.Load("keeper_1") == "master"; }));
  EXPECT_EQ(n1.demotions->Value(), c.demoted ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Store, Demotion,
                         ::testing::Values(DemotionCase{"MembersUnreachable", true, false, false, true},
                                           DemotionCase{"AnotherPrimary", true, true, false, true},
                                           DemotionCase{"MembersHang", true, false, true, true},
                                           DemotionCase{"AnotherPrimaryBesideAHangingMember", true, true,
                                                        true, true},
                                           DemotionCase{"Disabled", false, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar::ha::keeper::e2e
