// The instance manager driving real PostgreSQL 15 servers: initialise, start, reload, restart,
// a standby made by base backup that streams through a slot, promotion, a rewind of the old
// primary, restore through an operator command, and removal.
#include "ha/postgresql/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "pg/client.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/recording_logger.h"

namespace quillmar::ha::postgresql {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLogger;
using Clock = std::chrono::steady_clock;

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
// Passwords with every character that quoting must survive.
constexpr const char* kSuPassword = "adm'in \\pass";
constexpr const char* kReplPassword = "re:pl 'pass";

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("manager-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    log_ = std::make_shared<RecordingLogger>();
    connector_ = pg::NewConnector(log_);
  }
  void TearDown() override {
    for (auto& [port, m] : managers_) (void)m->StopIfStarted(ctx_, true);
    managers_.clear();
    (void)RemoveAll(dir_);
  }

  ConnParams Su(int port) const {
    return {{"host", "127.0.0.1"},     {"port", std::to_string(port)}, {"user", "admin"},
            {"password", kSuPassword}, {"dbname", "postgres"},         {"sslmode", "disable"}};
  }
  ConnParams Repl(int port) const {
    return {{"host", "127.0.0.1"},       {"port", std::to_string(port)}, {"user", "repl"},
            {"password", kReplPassword}, {"dbname", "postgres"},         {"sslmode", "disable"}};
  }
  // What a keeper would set for an instance on that port (a value that needs quoting included).
  static common::Parameters Parameters(int port) {
    return {{"listen_addresses", "127.0.0.1"}, {"port", std::to_string(port)},
            {"wal_level", "replica"},          {"wal_log_hints", "on"},
            {"wal_keep_size", "256MB"},        {"max_wal_senders", "5"},
            {"max_replication_slots", "5"},    {"hot_standby", "on"},
            {"shared_buffers", "16MB"},        {"application_name", "it's \"quoted\""}};
  }
  // A manager for an instance on its own port, with what a keeper would set.
  Manager& New(const std::string& name, int port) {
    ManagerConfig config{.PgBinPath = kBin,
                         .DataDir = dir_ + "/" + name,
                         .LocalConnParams = Su(port),
                         .ReplConnParams = Repl(port),
                         .SUAuthMethod = "scram-sha-256",
                         .SUUsername = "admin",
                         .SUPassword = kSuPassword,
                         .SSLMode = "disable",
                         .ReplAuthMethod = "scram-sha-256",
                         .ReplUsername = "repl",
                         .ReplPassword = kReplPassword};
    auto m = std::make_unique<Manager>(std::move(config), log_, connector_);
    m->SetParameters(Parameters(port));
    m->SetHba({"local all all trust", "local replication all trust",
               "host all all 127.0.0.1/32 scram-sha-256",
               "host replication repl 127.0.0.1/32 scram-sha-256"});
    auto& ref = *m;
    managers_.emplace_back(port, std::move(m));
    return ref;
  }
  // Runs a statement on the instance as the superuser.
  Status Sql(int port, const std::string& sql) {
    QM_ASSIGN_OR_RETURN(pg::ConnectPtr c, connector_->Connect(ctx_, Su(port).ConnString()));
    auto st = c->Exec(ctx_, sql);
    (void)c->Close(ctx_);
    return st;
  }
  template <typename T>
  Result<T> Get(int port, const std::string& sql) {
    QM_ASSIGN_OR_RETURN(pg::ConnectPtr c, connector_->Connect(ctx_, Su(port).ConnString()));
    T v{};
    auto st = c->Get(ctx_, &v, sql);
    (void)c->Close(ctx_);
    QM_TRY(st);
    return v;
  }

  Context ctx_ = Context::Background();
  std::string dir_;
  std::shared_ptr<RecordingLogger> log_;
  pg::ConnectorPtr connector_;
  std::vector<std::pair<int, std::unique_ptr<Manager>>> managers_;
};

TEST_F(ManagerTest, PrimaryStandbyPromotionRewindAndRestore) {
  auto ports = testing::FreeLoopbackPorts(4);
  ASSERT_TRUE(ports);
  const int p1 = (*ports)[0], p2 = (*ports)[1], p3 = (*ports)[2], closed = (*ports)[3];

  // ---- a primary ----
  auto& m1 = New("node1", p1);
  ASSERT_TRUE(m1.Init(ctx_, {.Encoding = "UTF8"}));
  EXPECT_EQ(m1.IsInitialized(), true);
  EXPECT_EQ(m1.PGDataVersion(), (Version{15, 0}));
  EXPECT_EQ(m1.BinaryVersion(ctx_)->Major, 15);

  // A server that will not start is reported with what it said.
  m1.SetParameters({{"port", std::to_string(p1)}, {"shared_buffers", "nonsense"}});
  auto st = m1.Start(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("postgres exited unexpectedly: exit status 1: ", 0), 0u)
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("shared_buffers"), std::string::npos) << st.error().Message();

  m1.SetParameters(Parameters(p1));
  ASSERT_TRUE(m1.Start(ctx_));
  ASSERT_TRUE(m1.WaitReady(ctx_, Duration::Seconds(60)));
  ASSERT_TRUE(m1.SetupRoles(ctx_));
  EXPECT_EQ(m1.IsStarted(ctx_), true);
  EXPECT_EQ(m1.GetRole(ctx_), common::Role("master"));
  EXPECT_EQ(Get<std::string>(p1, "SHOW application_name"), "it's \"quoted\"");
  // The replication user with its password reads the system identity, which the control file
  // holds too.
  auto system = m1.GetSystemData(ctx_);
  ASSERT_TRUE(system) << system.error().Message();
  EXPECT_EQ(m1.GetSystemdID(), system->SystemID);
  EXPECT_EQ(system->TimelineID, 1u);
  auto wal = m1.OlderWalFile();
  ASSERT_TRUE(wal) << wal.error().Message();
  EXPECT_EQ(wal->size(), 24u);

  // A running instance is never removed.
  st = m1.RemoveAll(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot remove postregsql database. Instance is active");

  // Reload applies a changed parameter; one that needs a restart is reported until restarted.
  // A library to preload is one of those: the extension check, which reads the preloaded
  // libraries once per server, sees it only once a restarted server has loaded it.
  ASSERT_TRUE(Sql(p1, "CREATE EXTENSION pg_stat_statements"));
  EXPECT_FALSE(m1.CheckQuillmar(ctx_, "pg_stat_statements"));
  auto desired = m1.CurParameters();
  desired["work_mem"] = "8MB";
  desired["shared_buffers"] = "32MB";
  desired["shared_preload_libraries"] = "pg_stat_statements";
  m1.SetParameters(desired);
  ASSERT_TRUE(m1.Reload(ctx_));
  EXPECT_EQ(m1.CurParameters(), desired);
  EXPECT_TRUE(testing::Eventually([&] { return Get<std::string>(p1, "SHOW work_mem") == "8MB"; }));
  EXPECT_TRUE(testing::Eventually([&] { return m1.IsRestartRequired(ctx_, {"shared_buffers"}) == true; }));
  EXPECT_FALSE(m1.CheckQuillmar(ctx_, "pg_stat_statements"));
  ASSERT_TRUE(m1.Restart(ctx_, true));
  ASSERT_TRUE(m1.WaitReady(ctx_, Duration::Seconds(60)));
  EXPECT_EQ(m1.IsRestartRequired(ctx_, {"shared_buffers"}), false);
  EXPECT_EQ(Get<std::string>(p1, "SHOW shared_buffers"), "32MB");
  EXPECT_TRUE(m1.CheckQuillmar(ctx_, "pg_stat_statements"));

  ASSERT_TRUE(Sql(p1, "CREATE TABLE t (v int); INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(m1.CreateReplicationSlot(ctx_, "quillmar_node2"));
  EXPECT_EQ(m1.GetReplicationSlots(ctx_), (std::vector<std::string>{"quillmar_node2"}));

  // ---- a standby by base backup, streaming through the slot ----
  auto& m2 = New("node2", p2);
  ASSERT_TRUE(m2.SyncFromFollowed(ctx_, Repl(p1), "quillmar_node2"));
  EXPECT_EQ(m2.IsInitialized(), true);
  m2.SetRecoveryOptions({.Mode = RecoveryMode::Standby,
                         .RecoveryParameters = {{"primary_conninfo", Repl(p1).ConnString()},
                                                {"primary_slot_name", "quillmar_node2"}}});
  ASSERT_TRUE(m2.Start(ctx_));
  ASSERT_TRUE(m2.WaitReady(ctx_, Duration::Seconds(60)));
  EXPECT_EQ(m2.GetRole(ctx_), common::Role("standby"));
  EXPECT_TRUE(m2.GetIsInRecovery(ctx_));
  ASSERT_TRUE(Sql(p1, "INSERT INTO t VALUES (2)"));
  EXPECT_TRUE(testing::Eventually([&] { return Get<int64_t>(p2, "SELECT count(*) FROM t") == 2; }));
  EXPECT_EQ(Get<bool>(p1, "SELECT active FROM pg_replication_slots WHERE slot_name = 'quillmar_node2'"),
            true);
  // The standby's pg_basebackup -R settings were taken out of its automatic configuration file.
  auto auto_conf = ReadFile(m2.DataDir() + "/postgresql.auto.conf");
  ASSERT_TRUE(auto_conf);
  EXPECT_EQ(auto_conf->find("primary_conninfo"), std::string::npos);

  // ---- promotion ----
  m2.SetRecoveryOptions({});
  ASSERT_TRUE(m2.Promote(ctx_));
  ASSERT_TRUE(m2.WaitRecoveryDone(ctx_, Duration::Seconds(60)));
  EXPECT_EQ(m2.GetRole(ctx_), common::Role("master"));
  ASSERT_TRUE(Sql(p2, "INSERT INTO t VALUES (3)"));
  EXPECT_EQ(m2.GetSystemData(ctx_)->TimelineID, 2u);
  auto history = m2.GetTimelinesHistory(ctx_, 2);
  ASSERT_TRUE(history) << history.error().Message();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].TimelineID, 1u);

  // ---- the old primary, which wrote on after the split, is rewound onto the new one ----
  ASSERT_TRUE(Sql(p1, "INSERT INTO t VALUES (100)"));
  ASSERT_TRUE(m1.StopIfStarted(ctx_, true));
  EXPECT_EQ(m1.IsStarted(ctx_), false);
  ASSERT_TRUE(m1.SyncFromFollowedPGRewind(ctx_, Su(p2), kSuPassword));
  m1.SetRecoveryOptions(
      {.Mode = RecoveryMode::Standby, .RecoveryParameters = {{"primary_conninfo", Repl(p2).ConnString()}}});
  ASSERT_TRUE(m1.Start(ctx_));
  ASSERT_TRUE(m1.WaitReady(ctx_, Duration::Seconds(60)));
  ASSERT_TRUE(Sql(p2, "INSERT INTO t VALUES (4)"));
  EXPECT_TRUE(testing::Eventually([&] { return Get<int64_t>(p1, "SELECT sum(v) FROM t") == 10; }));
  EXPECT_EQ(m1.GetRole(ctx_), common::Role("standby"));

  // ---- restore through the operator's command (a base backup over the local socket) ----
  auto& m3 = New("node3", p3);
  const std::string backup = std::string(kBin) + "/pg_basebackup -X stream -h /tmp -U admin -D %d -p ";
  st = m3.Restore(ctx_, backup + std::to_string(closed));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("error running DataRestoreCommand '" + std::string(kBin), 0), 0u)
      << st.error().Message();
  EXPECT_FALSE(fs::exists(m3.DataDir()));
  ASSERT_TRUE(m3.Restore(ctx_, backup + std::to_string(p2)));
  ASSERT_TRUE(m3.Start(ctx_));
  ASSERT_TRUE(m3.WaitReady(ctx_, Duration::Seconds(60)));
  EXPECT_EQ(Get<int64_t>(p3, "SELECT sum(v) FROM t"), 10);

  // ---- removal ----
  ASSERT_TRUE(m3.StopIfStarted(ctx_, false));
  ASSERT_TRUE(m3.RemoveAll(ctx_));
  EXPECT_FALSE(fs::exists(m3.DataDir()));
  ASSERT_TRUE(m3.StopIfStarted(ctx_, true));  // nothing left to stop is not an error
}

// Three replication groups, each a primary linked to the others by foreign servers of the
// extension; group 1 also has a standby. The standby's coordinated promotion re-points the
// other groups' servers for group 1 to it, and keeps ordinary users out until it has.
TEST_F(ManagerTest, CoordinatedPromotion) {
  auto ports = testing::FreeLoopbackPorts(4);
  ASSERT_TRUE(ports);
  const int p1 = (*ports)[0], p2 = (*ports)[1], p3 = (*ports)[2], ps = (*ports)[3];
  const int groups[] = {1, 2, 3};
  const int primary_ports[] = {p1, p2, p3};
  std::vector<Manager*> primaries;
  for (int i = 0; i < 3; ++i) {
    auto& m = New("group" + std::to_string(groups[i]), primary_ports[i]);
    ASSERT_TRUE(m.Init(ctx_, {}));
    auto params = Parameters(primary_ports[i]);
    params["shared_preload_libraries"] = "postgres_fdw, quillmar";
    m.SetParameters(params);
    ASSERT_TRUE(m.Start(ctx_));
    ASSERT_TRUE(m.WaitReady(ctx_, Duration::Seconds(60)));
    ASSERT_TRUE(m.SetupRoles(ctx_));
    primaries.push_back(&m);
  }
  // Each primary knows its own group and reaches the two others through a foreign server.
  for (int i = 0; i < 3; ++i) {
    std::string sql =
        "CREATE EXTENSION quillmar CASCADE; CREATE ROLE app LOGIN PASSWORD 'app';"
        "INSERT INTO quillmar.repgroups VALUES (" +
        std::to_string(groups[i]) + ", NULL);";
    for (int j = 0; j < 3; ++j) {
      if (j == i) continue;
      const std::string name = "rg" + std::to_string(groups[j]);
      sql += "CREATE SERVER " + name +
             " FOREIGN DATA WRAPPER quillmar_fdw OPTIONS (host '127.0.0.1', port '" +
             std::to_string(primary_ports[j]) + "', dbname 'postgres', tarv_port '7000');" +
             "INSERT INTO quillmar.repgroups SELECT " + std::to_string(groups[j]) +
             ", oid FROM pg_foreign_server WHERE srvname = '" + name + "';";
    }
    ASSERT_TRUE(Sql(primary_ports[i], sql));
  }
  EXPECT_TRUE(primaries[0]->CheckQuillmar(ctx_, "quillmar"));
  auto servers = primaries[0]->GetFdwServersList(ctx_);
  ASSERT_TRUE(servers) << servers.error().Message();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ(servers->at("2").Srvname, "rg2");
  EXPECT_EQ(servers->at("3").Srvopts, (std::map<std::string, std::string>{{"dbname", "postgres"},
                                                                          {"host", "127.0.0.1"},
                                                                          {"port", std::to_string(p3)},
                                                                          {"tarv_port", "7000"}}));

  // Group 1's standby.
  ASSERT_TRUE(Sql(p1, "SELECT pg_create_physical_replication_slot('quillmar_standby')"));
  auto& standby = New("standby", ps);
  ASSERT_TRUE(standby.SyncFromFollowed(ctx_, Repl(p1), "quillmar_standby"));
  auto standby_params = Parameters(ps);
  standby_params["shared_preload_libraries"] = "postgres_fdw, quillmar";
  standby.SetParameters(standby_params);
  standby.SetRecoveryOptions({.Mode = RecoveryMode::Standby,
                              .RecoveryParameters = {{"primary_conninfo", Repl(p1).ConnString()},
                                                     {"primary_slot_name", "quillmar_standby"}}});
  ASSERT_TRUE(standby.Start(ctx_));
  ASSERT_TRUE(standby.WaitReady(ctx_, Duration::Seconds(60)));
  EXPECT_EQ(standby.GetPGMode(ctx_), false);
  EXPECT_EQ(standby.GetLocalReplGroupId(ctx_), 1);

  const QuillmarMasters masters = {{"2", {"127.0.0.1", std::to_string(p2)}},
                                   {"3", {"127.0.0.1", std::to_string(p3)}}};
  // Inputs that cannot lead to a finished promotion fail before the instance is touched.
  auto st = standby.QuillmarPromote(ctx_, "7100", {{"2", masters.at("2")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no master known for replication group 3 of foreign server \"rg3\"");
  st = standby.QuillmarPromote(ctx_, "71x", masters);
  ASSERT_FALSE(st);
  EXPECT_EQ(standby.GetRole(ctx_), common::Role("standby"));
  EXPECT_TRUE(standby.GetIsInRecovery(ctx_));

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string points_here =
      "host=" + std::string(host) + ",port=" + std::to_string(ps) + ",tarv_port=7100";
  auto rg1_options = [&](int port) {
    return Get<std::string>(
        port,
        "SELECT array_to_string(array(SELECT o FROM unnest(srvoptions) o WHERE o ~ "
        "'^(host|port|tarv_port)=' ORDER BY o), ',') FROM pg_foreign_server WHERE srvname = 'rg1'");
  };
  auto app_connects = [&] {
    auto c = connector_->Connect(ctx_, "host=127.0.0.1 port=" + std::to_string(ps) +
                                           " user=app password=app dbname=postgres sslmode=disable");
    if (c) (void)(*c)->Close(ctx_);
    return c.has_value();
  };

  // As for a plain promotion, the keeper wants no recovery from here on.
  standby.SetRecoveryOptions({});
  // One other primary is down: the promotion happens, but pre-promote mode stays on and keeps
  // ordinary users out.
  ASSERT_TRUE(primaries[2]->StopIfStarted(ctx_, true));
  st = standby.QuillmarPromote(ctx_, "7100", masters);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "update foreign server errors");
  EXPECT_FALSE(standby.GetIsInRecovery(ctx_));
  EXPECT_EQ(standby.GetPGMode(ctx_), true);
  EXPECT_FALSE(app_connects());
  EXPECT_EQ(rg1_options(p2), points_here);                       // the reachable one was re-pointed
  EXPECT_TRUE(Sql(ps, "CREATE TABLE after_promotion (v int)"));  // the superuser gets in

  // The other primary is back: the keeper finds the instance in pre-promote mode and finishes
  // the promotion, without a restart.
  ASSERT_TRUE(primaries[2]->Start(ctx_));
  ASSERT_TRUE(primaries[2]->WaitReady(ctx_, Duration::Seconds(60)));
  auto started_at = Get<std::string>(ps, "SELECT pg_postmaster_start_time()::text");
  ASSERT_TRUE(started_at);
  standby.SetPgInPrePromoteMode(true);
  ASSERT_TRUE(standby.QuillmarPromote(ctx_, "7100", masters));
  EXPECT_EQ(Get<std::string>(ps, "SELECT pg_postmaster_start_time()::text"), *started_at);
  EXPECT_TRUE(testing::Eventually([&] { return standby.GetPGMode(ctx_) == false; }));
  EXPECT_TRUE(testing::Eventually(app_connects));
  EXPECT_EQ(rg1_options(p2), points_here);
  EXPECT_EQ(rg1_options(p3), points_here);
  EXPECT_EQ(standby.GetRole(ctx_), common::Role("master"));
  // The trigger-file parameter was only for the promoting start.
  auto conf = ReadFile(standby.DataDir() + "/postgresql.conf");
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->find("promote_trigger_file"), std::string::npos);
}

}  // namespace
}  // namespace quillmar::ha::postgresql
