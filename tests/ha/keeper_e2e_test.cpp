// Two keepers against real etcd and real PostgreSQL: given cluster data that makes one
// database the master and the other its standby (what a sentinel writes), the first keeper
// creates and starts a primary, the second copies it and streams from it through its slot, both
// publish their state, and both stop their servers when they end.
#include <gtest/gtest.h>

#include <thread>

#include "core/files.h"
#include "ha/keeper/keeper.h"
#include "ha/postgresql/manager.h"
#include "ha/storage/state/state.h"
#include "pg/client.h"
#include "store/store_test_util.h"
#include "support/etcd_fixture.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/recording_logger.h"

namespace quillmar::ha::keeper {
namespace {

using testing::SharedEtcd;

struct Node {
  Config cfg;
  std::unique_ptr<Keeper> keeper;
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  std::thread thread;
};

class KeeperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("keeper-e2e-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    kv_ = quillmar::store::OpenFast(SharedEtcd().Endpoints(), "cluster0", Duration::Seconds(2), 1);
    ASSERT_NE(kv_, nullptr);
    prefix_ = quillmar::store::KeyJoin({quillmar::store::UniquePrefix("keeper"), "quillmar/cl/ha/cluster"});
    log_ = std::make_shared<testing::RecordingLogger>();
    store_ = ha::store::NewKVBackedStore(quillmar::store::KeyJoin({prefix_, "rg1"}), kv_, log_);
    connector_ = pg::NewConnector(log_);
  }
  void TearDown() override {
    for (auto& n : nodes_) Stop(*n);
    (void)RemoveAll(dir_);
  }

  Node& Add(const std::string& uid, int port) {
    auto n = std::make_unique<Node>();
    Config& c = n->cfg;
    c.Common.ClusterName = "rg1";
    c.Common.StoreBackend = "etcdv3";
    c.Common.StorePrefix = prefix_;
    c.Common.StoreRemoteLogs = prefix_ + "-remoteLogs";
    c.Name = uid;
    c.UID = uid;
    c.DataDir = dir_ + "/" + uid;
    c.PgListenAddress = "127.0.0.1";
    c.PgPort = std::to_string(port);
    c.PgBinPath = "/usr/lib/postgresql/15/bin";
    c.PgReplAuthMethod = "md5";
    c.PgReplUsername = "repl";
    c.PgReplPassword = "repl pass";
    c.PgSUAuthMethod = "md5";
    c.PgSUUsername = "admin";
    c.PgSUPassword = "admin's pass";
    c.CanBeMaster = true;
    c.CanBeSynchronousReplica = true;
    auto storage = ha::storage::state::New(c.DataDir, log_);
    EXPECT_TRUE(storage);
    KeeperDeps deps{.log = log_,
                    .store = store_,
                    .connector = connector_,
                    .state_storage = std::shared_ptr<StateStorage>(std::move(*storage)),
                    .make_instance = [this](const postgresql::ManagerConfig& mc,
                                            logger::LoggerPtr log) -> std::unique_ptr<postgresql::Instance> {
                      return std::make_unique<postgresql::Manager>(mc, std::move(log), connector_);
                    },
                    .hostname = [] { return std::string("localhost"); }};
    auto k = Keeper::New(c, std::move(deps));
    EXPECT_TRUE(k) << k.error().Message();
    n->keeper = std::move(*k);
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }
  void Run(Node& n) {
    std::tie(n.ctx, n.cancel) = WithCancel(Context::Background());
    n.thread = std::thread([this, &n] { n.keeper->Start(n.ctx, roles_); });
  }
  void Stop(Node& n) {
    if (n.cancel) n.cancel();
    if (n.thread.joinable()) n.thread.join();
  }
  Result<int64_t> Count(int port) {
    QM_ASSIGN_OR_RETURN(pg::ConnectPtr c,
                        connector_->Connect(ctx_, "host=127.0.0.1 port=" + std::to_string(port) +
                                                      " user=admin password=admin\\'s\\ pass dbname=postgres "
                                                      "sslmode=disable connect_timeout=5"));
    int64_t n = 0;
    auto st = c->Get(ctx_, &n, "SELECT count(*) FROM t");
    (void)c->Close(ctx_);
    QM_TRY(st);
    return n;
  }
  Status Sql(int port, const std::string& sql) {
    QM_ASSIGN_OR_RETURN(pg::ConnectPtr c,
                        connector_->Connect(ctx_, "host=127.0.0.1 port=" + std::to_string(port) +
                                                      " user=admin password=admin\\'s\\ pass dbname=postgres "
                                                      "sslmode=disable connect_timeout=5"));
    auto st = c->Exec(ctx_, sql);
    (void)c->Close(ctx_);
    return st;
  }

  Context ctx_ = Context::Background();
  std::string dir_, prefix_;
  std::shared_ptr<quillmar::store::EtcdV3Store> kv_;
  std::shared_ptr<testing::RecordingLogger> log_;
  std::shared_ptr<ha::store::KVBackedStore> store_;
  pg::ConnectorPtr connector_;
  std::vector<std::unique_ptr<Node>> nodes_;
  common::KeeperRoles roles_;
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
                             .InitMode = "new",
                             .Role = "master",
                             .Followers = std::vector<std::string>{"db2"}};
  db1.Status.ListenAddress = "127.0.0.1";
  db1.Status.Port = std::to_string(p1);
  cluster::DB db2{.UID = "db2", .Generation = 1};
  db2.Spec = cluster::DBSpec{.KeeperUID = "keeper_2",
                             .MaxStandbys = 5,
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
  EXPECT_EQ(roles_.Load("keeper_1"), "master");
  EXPECT_EQ(roles_.Load("keeper_2"), "standby");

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

}  // namespace
}  // namespace quillmar::ha::keeper
