// A keeper re-synchronises the old master of its group after a failover, against real etcd and
// real PostgreSQL, with the test writing the cluster data as the group's sentinel would.
#include <filesystem>

#include "keeper_e2e_fixture.h"
#include "support/fake_bin.h"

namespace quillmar::ha::keeper::e2e {
namespace {

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

// A program directory that is the server's own, except for a pg_rewind that always fails.
std::string BinWithFailingRewind(const std::string& dir) {
  testing::FakeBin bin(dir);
  for (const auto& entry : std::filesystem::directory_iterator(kPgBin)) {
    if (entry.path().filename() == "pg_rewind") continue;
    std::filesystem::create_symlink(entry.path(), dir + "/" + entry.path().filename().string());
  }
  bin.Program("pg_rewind", "echo 'pg_rewind: could not rewind (test)' >&2\nexit 1");
  return dir;
}

struct ResyncCase {
  const char* name;
  bool rewind_fails;
  friend void PrintTo(const ResyncCase& c, std::ostream* os) { *os << c.name; }
};

class Resync : public KeeperE2EFixture, public ::testing::WithParamInterface<ResyncCase> {
 protected:
  void SetUp() override {
    KeeperE2EFixture::SetUp();
    OpenStore(testing::SharedEtcd().Endpoints());
  }
};

// db1 (master, keeper_1) and db2 (its standby, keeper_2) diverge: the standby's node goes away,
// the master commits a row alone, then the master's node fails and db2 is promoted. When
// keeper_1 comes back it is given a new standby database of db2 and must drop the row that
// only it had: by pg_rewind, or by a full copy when pg_rewind cannot work.
//
// The standby is stopped before the lone write on purpose: a row committed on the master just
// before the data is rewritten has nearly always been streamed to the standby already, so it
// survives the promotion and the timelines do not really diverge (a test expecting it to be gone
// fails whenever the standby keeps up, and passes only when load delays the streaming).
TEST_P(Resync, OldMasterRejoinsAsStandbyOfTheNewMaster) {
  auto ports = testing::FreeLoopbackPorts(2);
  ASSERT_TRUE(ports);
  const int p1 = (*ports)[0], p2 = (*ports)[1];
  std::string bin = kPgBin;
  if (GetParam().rewind_fails) bin = BinWithFailingRewind(dir_ + "/bin");
  Node& n1 = Add("keeper_1", p1, [&](Config& c) { c.PgBinPath = bin; });
  Node& n2 = Add("keeper_2", p2);
  ASSERT_TRUE(n1.keeper && n2.keeper);

  cluster::ClusterSpec spec;
  spec.InitMode = cluster::ClusterInitModeNew;
  spec.SleepInterval = Duration::Seconds(1);
  spec.UsePgrewind = true;
  auto cd = cluster::NewClusterData(cluster::NewCluster("c1", spec));
  cd.Cluster->Status.Phase = cluster::ClusterPhaseNormal;
  cd.Cluster->Status.Master = "db1";
  for (Node* n : {&n1, &n2}) {
    cluster::Keeper k{.UID = n->cfg.UID, .Generation = 1};
    k.Spec = cluster::KeeperSpec{};
    k.Status.BootUUID = n->keeper->BootUUID();
    cd.Keepers[k.UID] = k;
  }
  auto db = [](const std::string& uid, Node& n, const std::string& mode, const std::string& role) {
    cluster::DB d{.UID = uid, .Generation = 1};
    d.Spec = cluster::DBSpec{.KeeperUID = n.cfg.UID,
                             .MaxStandbys = 5,
                             .UsePgrewind = true,
                             .InitMode = mode,
                             .Role = role,
                             .Followers = std::vector<std::string>{}};
    d.Status.ListenAddress = "127.0.0.1";
    d.Status.Port = std::to_string(n.port);
    return d;
  };
  cd.DBs["db1"] = db("db1", n1, "new", "master");
  cd.DBs["db1"].Spec->Followers = std::vector<std::string>{"db2"};
  cd.DBs["db2"] = db("db2", n2, "resync", "standby");
  cd.DBs["db2"].Spec->FollowConfig = cluster::FollowConfig{.Type = "internal", .DBUID = "db1"};
  ASSERT_TRUE(store_->PutClusterData(ctx_, cd));
  Run(n1);
  Run(n2);
  ASSERT_TRUE(testing::Eventually([&] { return Sql(p1, "CREATE TABLE IF NOT EXISTS t (v int)").has_value(); },
                                  std::chrono::seconds(120)))
      << "the master did not come up";
  ASSERT_TRUE(Sql(p1, "INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(testing::Eventually([&] { return Rows(p2) == "1"; }, std::chrono::seconds(120)))
      << "the standby does not stream from the master";
  ASSERT_TRUE(testing::Eventually([&] { return Initialized(n2, "db2"); }, std::chrono::seconds(60)))
      << "keeper_2 did not finish initialising db2";

  // The standby's node goes away; the master commits a row that db2 never receives; then the
  // master's node fails too.
  Stop(n2);
  ASSERT_TRUE(Sql(p1, "INSERT INTO t VALUES (100)"));
  Stop(n1);

  // db2's node comes back and the sentinel fails over to it: db2 becomes the master; db1 keeps
  // its spec (its keeper is gone) without followers.
  Renew(n2);
  Run(n2);
  Rewrite([&](cluster::ClusterData& d) {
    d.Keepers["keeper_2"].Status.BootUUID = n2.keeper->BootUUID();
    d.Cluster->Status.Master = "db2";
    auto& m = d.DBs["db2"];
    m.Spec->Role = "master";
    m.Spec->FollowConfig.reset();
    ++m.Generation;
    d.DBs["db1"].Spec->Followers = std::vector<std::string>{};
    ++d.DBs["db1"].Generation;
  });
  ASSERT_TRUE(testing::Eventually([&] { return Sql(p2, "INSERT INTO t VALUES (2)").has_value(); },
                                  std::chrono::seconds(120)))
      << "db2 was not promoted";
  ASSERT_EQ(Rows(p2), "1,2") << "db2 must not have the row only db1 committed";
  std::optional<cluster::PostgresState> state;
  ASSERT_TRUE(testing::Eventually([&] {
    state = Published("keeper_2");
    return state && state->Healthy && state->TimelineID == 2;
  }));

  // The old master's node comes back; the sentinel records db2's state, drops the old master's
  // database and gives keeper_1 a new standby database that follows db2.
  Renew(n1);
  Run(n1);
  const auto resync_from = std::chrono::steady_clock::now();
  Rewrite([&](cluster::ClusterData& d) {
    d.Keepers["keeper_1"].Status.BootUUID = n1.keeper->BootUUID();
    auto& m = d.DBs["db2"];
    m.Status.SystemID = state->SystemID;
    m.Status.TimelineID = state->TimelineID;
    m.Status.XLogPos = state->XLogPos;
    m.Status.TimelinesHistory = state->TimelinesHistory;
    m.Spec->Followers = std::vector<std::string>{"db3"};
    ++m.Generation;
    d.DBs.erase("db1");
    d.DBs["db3"] = db("db3", n1, "resync", "standby");
    d.DBs["db3"].Spec->FollowConfig = cluster::FollowConfig{.Type = "internal", .DBUID = "db2"};
  });
  ASSERT_TRUE(testing::Eventually([&] { return Rows(p1) == "1,2"; }, std::chrono::seconds(120)))
      << "the old master does not follow the new one; its rows: " << Rows(p1);
  std::cout << GetParam().name << ": the old master followed the new one after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     resync_from)
                   .count()
            << " ms\n";
  ASSERT_TRUE(Sql(p2, "INSERT INTO t VALUES (3)"));
  EXPECT_TRUE(testing::Eventually([&] { return Rows(p1) == "1,2,3"; }, std::chrono::seconds(60)))
      << "the old master does not stream from the new one; its rows: " << Rows(p1);
  EXPECT_TRUE(testing::Eventually([&] { return roles_.Load("keeper_1") == "standby"; }));

  EXPECT_TRUE(n1.log->Logged("syncing using pg_rewind"));
  if (GetParam().rewind_fails) {
    EXPECT_TRUE(n1.log->Logged("error syncing with pg_rewind"));
    EXPECT_TRUE(n1.log->Logged("running pg_basebackup"));
    EXPECT_TRUE(n1.log->Logged("sync succeeded"));
  } else {
    EXPECT_TRUE(n1.log->Logged("running pg_rewind"));
    EXPECT_FALSE(n1.log->Logged("error syncing with pg_rewind"));
    EXPECT_FALSE(n1.log->Logged("running pg_basebackup")) << "a rewind must not be followed by a full copy";
  }
}

INSTANTIATE_TEST_SUITE_P(Rewind, Resync,
                         ::testing::Values(ResyncCase{"PgRewind", false}, ResyncCase{"Fallback", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar::ha::keeper::e2e
