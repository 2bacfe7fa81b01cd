// The instance manager driving real PostgreSQL 15 servers: initialise, start, reload, restart,
// a standby made by base backup that streams through a slot, promotion, a rewind of the old
// primary, restore through an operator command, and removal.
#include "ha/postgresql/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

// Counts the sessions opened through it, replication ones apart.
class CountingConnector final : public pg::Connector {
 public:
  explicit CountingConnector(pg::ConnectorPtr inner) : inner_(std::move(inner)) {}
  Result<pg::ConnectPtr> Connect(const Context& ctx, const std::string& connstr) override {
    auto c = inner_->Connect(ctx, connstr);
    if (c) ++(connstr.find("replication=1") != std::string::npos ? replication : other);
    return c;
  }
  pg::ConnectorPtr NoLogger() override { return inner_->NoLogger(); }
  std::atomic<int> replication = 0;
  std::atomic<int> other = 0;

 private:
  pg::ConnectorPtr inner_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("manager-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    log_ = std::make_shared<RecordingLogger>();
    connector_ = pg::NewConnector(log_);
    counting_ = std::make_shared<CountingConnector>(connector_);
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
    auto m = std::make_unique<Manager>(std::move(config), log_, counting_);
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

  // Primaries of replication groups (number, port) that preload the extension. Each knows its
  // own group and reaches every other one through a foreign server of the extension whose
  // transport port option is `tarv_port`, and each has an ordinary user "app".
  void StartGroups(const std::vector<std::pair<int, int>>& groups, const std::string& tarv_port,
                   std::vector<Manager*>& primaries) {
    for (const auto& [group, port] : groups) {
      auto& m = New("group" + std::to_string(group), port);
      ASSERT_TRUE(m.Init(ctx_, {}));
      auto params = Parameters(port);
      params["shared_preload_libraries"] = "postgres_fdw, quillmar";
      m.SetParameters(params);
      ASSERT_TRUE(m.Start(ctx_));
      ASSERT_TRUE(m.WaitReady(ctx_, Duration::Seconds(60)));
      ASSERT_TRUE(m.SetupRoles(ctx_));
      primaries.push_back(&m);
    }
    for (const auto& [group, port] : groups) {
      std::string sql = "CREATE EXTENSION quillmar CASCADE; CREATE ROLE app LOGIN PASSWORD 'app';" +
                        fmt::format("INSERT INTO quillmar.repgroups VALUES ({}, NULL);", group);
      for (const auto& [other, other_port] : groups) {
        if (other == group) continue;
        sql += fmt::format(
            "CREATE SERVER rg{0} FOREIGN DATA WRAPPER quillmar_fdw OPTIONS (host '127.0.0.1', port '{1}', "
            "dbname 'postgres', tarv_port {2});"
            "INSERT INTO quillmar.repgroups SELECT {0}, oid FROM pg_foreign_server WHERE srvname = 'rg{0}';",
            other, other_port, pg::QL(tarv_port));
      }
      ASSERT_TRUE(Sql(port, sql));
    }
  }
  // A running standby of the primary on primary_port, preloading the extension, that streams
  // through a slot.
  void StartStandby(int port, int primary_port, Manager*& standby) {
    ASSERT_TRUE(Sql(primary_port, "SELECT pg_create_physical_replication_slot('quillmar_standby')"));
    auto& m = New("standby", port);
    ASSERT_TRUE(m.SyncFromFollowed(ctx_, Repl(primary_port), "quillmar_standby"));
    auto params = Parameters(port);
    params["shared_preload_libraries"] = "postgres_fdw, quillmar";
    m.SetParameters(params);
    m.SetRecoveryOptions({.Mode = RecoveryMode::Standby,
                          .RecoveryParameters = {{"primary_conninfo", Repl(primary_port).ConnString()},
                                                 {"primary_slot_name", "quillmar_standby"}}});
    ASSERT_TRUE(m.Start(ctx_));
    ASSERT_TRUE(m.WaitReady(ctx_, Duration::Seconds(60)));
    standby = &m;
  }
  // Whether the ordinary user gets a session on the instance.
  bool AppConnects(int port) {
    auto c = connector_->Connect(ctx_, "host=127.0.0.1 port=" + std::to_string(port) +
                                           " user=app password=app dbname=postgres sslmode=disable");
    if (c) (void)(*c)->Close(ctx_);
    return c.has_value();
  }
  // The options host, port and tarv_port of the foreign server for group 1, as "a=1,b=2".
  Result<std::string> Group1Options(int port) {
    return Get<std::string>(
        port,
        "SELECT array_to_string(array(SELECT o FROM unnest(srvoptions) o WHERE o ~ "
        "'^(host|port|tarv_port)=' ORDER BY o), ',') FROM pg_foreign_server WHERE srvname = 'rg1'");
  }

  Context ctx_ = Context::Background();
  std::string dir_;
  std::shared_ptr<RecordingLogger> log_;
  pg::ConnectorPtr connector_;
  std::shared_ptr<CountingConnector> counting_;  // the managers'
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
  // The local questions of the collection and the state machine share one kept session.
  const int sessions = counting_->other;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m1.GetIsInRecovery(ctx_), false);
    EXPECT_TRUE(m1.GetConfigFilePGParameters(ctx_));
    EXPECT_TRUE(m1.GetSyncStandbys(ctx_));
    EXPECT_TRUE(m1.GetReplicationSlots(ctx_));
  }
  EXPECT_LE(counting_->other - sessions, 1);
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
  EXPECT_EQ(m1.CheckQuillmar(ctx_, "pg_stat_statements"), false);
  auto desired = m1.CurParameters();
  desired["work_mem"] = "8MB";
  desired["shared_buffers"] = "32MB";
  desired["shared_preload_libraries"] = "pg_stat_statements";
  m1.SetParameters(desired);
  ASSERT_TRUE(m1.Reload(ctx_));
  EXPECT_EQ(m1.CurParameters(), desired);
  EXPECT_TRUE(testing::Eventually([&] { return Get<std::string>(p1, "SHOW work_mem") == "8MB"; }));
  EXPECT_TRUE(testing::Eventually([&] { return m1.IsRestartRequired(ctx_, {"shared_buffers"}) == true; }));
  EXPECT_EQ(m1.CheckQuillmar(ctx_, "pg_stat_statements"), false);
  // The restarted server gets one new session, which its questions share again.
  const int before_restart = counting_->other;
  ASSERT_TRUE(m1.Restart(ctx_, true));
  ASSERT_TRUE(m1.WaitReady(ctx_, Duration::Seconds(60)));
  EXPECT_EQ(m1.IsRestartRequired(ctx_, {"shared_buffers"}), false);
  EXPECT_EQ(Get<std::string>(p1, "SHOW shared_buffers"), "32MB");
  EXPECT_EQ(m1.CheckQuillmar(ctx_, "pg_stat_statements"), true);
  EXPECT_EQ(m1.GetIsInRecovery(ctx_), false);
  EXPECT_EQ(counting_->other - before_restart, 1);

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
  EXPECT_EQ(m2.GetIsInRecovery(ctx_), true);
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
  // The history of a timeline is asked once per running server.
  const int asked = counting_->replication;
  EXPECT_EQ(m2.GetTimelinesHistory(ctx_, 2), *history);
  EXPECT_EQ(counting_->replication, asked);
  ASSERT_TRUE(m2.Restart(ctx_, true));
  ASSERT_TRUE(m2.WaitReady(ctx_, Duration::Seconds(60)));
  EXPECT_EQ(m2.GetTimelinesHistory(ctx_, 2), *history);
  EXPECT_EQ(counting_->replication, asked + 1);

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
  std::vector<Manager*> primaries;
  ASSERT_NO_FATAL_FAILURE(StartGroups({{1, p1}, {2, p2}, {3, p3}}, "7000", primaries));
  EXPECT_EQ(primaries[0]->CheckQuillmar(ctx_, "quillmar"), true);
  auto servers = primaries[0]->GetFdwServersList(ctx_);
  ASSERT_TRUE(servers) << servers.error().Message();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ(servers->at("2").Srvname, "rg2");
  EXPECT_EQ(servers->at("3").Srvopts, (std::map<std::string, std::string>{{"dbname", "postgres"},
                                                                          {"host", "127.0.0.1"},
                                                                          {"port", std::to_string(p3)},
                                                                          {"tarv_port", "7000"}}));

  Manager* standby_ptr = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartStandby(ps, p1, standby_ptr));
  auto& standby = *standby_ptr;
  EXPECT_EQ(standby.GetPGMode(ctx_), false);
  const QuillmarMasters masters = {{"2", {"127.0.0.1", std::to_string(p2)}},
                                   {"3", {"127.0.0.1", std::to_string(p3)}}};
  // Inputs that cannot lead to a finished promotion fail before the instance is touched.
  auto st = standby.QuillmarPromote(ctx_, "7100", {{"2", masters.at("2")}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no master known for replication group 3 of foreign server \"rg3\"");
  for (const char* bad : {"71x", "70000", "-1"}) {
    SCOPED_TRACE(bad);
    st = standby.QuillmarPromote(ctx_, bad, masters);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind(fmt::format("invalid port \"{}\"", bad), 0), 0u)
        << st.error().Message();
  }
  EXPECT_EQ(standby.GetRole(ctx_), common::Role("standby"));
  EXPECT_EQ(standby.GetIsInRecovery(ctx_), true);

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string points_here =
      "host=" + std::string(host) + ",port=" + std::to_string(ps) + ",tarv_port=7100";
  auto rg1_options = [&](int port) { return Group1Options(port); };
  auto app_connects = [&] { return AppConnects(ps); };

  // As for a plain promotion, the keeper wants no recovery from here on.
  standby.SetRecoveryOptions({});
  // One other primary is down: the promotion happens, but pre-promote mode stays on and keeps
  // ordinary users out.
  ASSERT_TRUE(primaries[2]->StopIfStarted(ctx_, true));
  st = standby.QuillmarPromote(ctx_, "7100", masters);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "update foreign server errors");
  EXPECT_EQ(standby.GetIsInRecovery(ctx_), false);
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

// A promotion interrupted before the server left recovery (the daemon restarted while a standby
// replayed, and the server came back without its promote trigger) is finished only once the
// server has promoted: the call keeps the trigger in place until then, so the group never gets
// a guard-free "master" that is still a read-only standby.
TEST_F(ManagerTest, InterruptedPromotionIsFinishedOnlyOnceTheServerLeftRecovery) {
  auto ports = testing::FreeLoopbackPorts(3);
  ASSERT_TRUE(ports);
  const int p1 = (*ports)[0], p2 = (*ports)[1], ps = (*ports)[2];
  std::vector<Manager*> primaries;
  ASSERT_NO_FATAL_FAILURE(StartGroups({{1, p1}, {2, p2}}, "7000", primaries));
  Manager* standby_ptr = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartStandby(ps, p1, standby_ptr));
  auto& standby = *standby_ptr;

  // In pre-promote mode, still a standby, no trigger.
  const auto recovery = standby.CurRecoveryOptions();
  ASSERT_TRUE(standby.Stop(ctx_, true));
  {
    std::ofstream auto_conf(standby.DataDir() + "/postgresql.auto.conf", std::ios::app);
    auto_conf << "quillmar.pre_promote_mode = 'on'\n";
  }
  standby.SetRecoveryOptions(recovery);
  ASSERT_TRUE(standby.Start(ctx_));
  ASSERT_TRUE(standby.WaitReady(ctx_, Duration::Seconds(60)));
  ASSERT_EQ(standby.GetIsInRecovery(ctx_), true);
  ASSERT_EQ(standby.GetPGMode(ctx_), true);

  // The keeper's next pass finds the guard on and finishes the promotion.
  standby.SetRecoveryOptions({});
  standby.SetPgInPrePromoteMode(true);
  const QuillmarMasters masters = {{"2", {"127.0.0.1", std::to_string(p2)}}};
  auto st = standby.QuillmarPromote(ctx_, "7000", masters);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(standby.GetIsInRecovery(ctx_), false) << "the guard was lifted on a server still in recovery";
  EXPECT_TRUE(testing::Eventually([&] { return standby.GetPGMode(ctx_) == false; }));
  EXPECT_TRUE(testing::Eventually([&] { return AppConnects(ps); }));
  EXPECT_TRUE(Sql(ps, "CREATE TABLE promoted (v int)"));
  auto conf = ReadFile(standby.DataDir() + "/postgresql.conf");
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->find("promote_trigger_file"), std::string::npos) << "the trigger outlived the promotion";
}

// The layout's default transport port is 0, "none": the daemon writes that into the instance's
// settings and hands it to the promotion. A coordinated promotion with it completes, and the
// other groups' servers for this group are left without a transport port. The instance's
// automatic configuration file, which carries the pre-promote guard, is missing (a restored
// data directory may lack it): the guard is still on while the promotion is incomplete.
TEST_F(ManagerTest, CoordinatedPromotionWithoutTransportPort) {
  auto ports = testing::FreeLoopbackPorts(3);
  ASSERT_TRUE(ports);
  const int p1 = (*ports)[0], p2 = (*ports)[1], ps = (*ports)[2];
  std::vector<Manager*> primaries;
  ASSERT_NO_FATAL_FAILURE(StartGroups({{1, p1}, {2, p2}}, "0", primaries));
  Manager* standby_ptr = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartStandby(ps, p1, standby_ptr));
  auto& standby = *standby_ptr;
  ASSERT_TRUE(fs::remove(standby.DataDir() + "/postgresql.auto.conf"));
  EXPECT_EQ(Group1Options(p2), "host=127.0.0.1,port=" + std::to_string(p1) + ",tarv_port=0");

  const QuillmarMasters masters = {{"2", {"127.0.0.1", std::to_string(p2)}}};
  standby.SetRecoveryOptions({});
  // The other group's primary is down: the guard keeps ordinary users out.
  ASSERT_TRUE(primaries[1]->StopIfStarted(ctx_, true));
  auto st = standby.QuillmarPromote(ctx_, "0", masters);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "update foreign server errors");
  EXPECT_EQ(standby.GetIsInRecovery(ctx_), false);
  EXPECT_EQ(standby.GetPGMode(ctx_), true);
  EXPECT_FALSE(AppConnects(ps));

  ASSERT_TRUE(primaries[1]->Start(ctx_));
  ASSERT_TRUE(primaries[1]->WaitReady(ctx_, Duration::Seconds(60)));
  standby.SetPgInPrePromoteMode(true);
  st = standby.QuillmarPromote(ctx_, "0", masters);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(testing::Eventually([&] { return standby.GetPGMode(ctx_) == false; }));
  EXPECT_TRUE(testing::Eventually([&] { return AppConnects(ps); }));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(Group1Options(p2), "host=" + std::string(host) + ",port=" + std::to_string(ps));

  // An empty transport port is the same "none": the other primary already points here, so a
  // repeated finish changes nothing there.
  const auto updates = [&] {
    int n = 0;
    for (const auto& e : log_->Entries()) n += e.message == "quillmar.update_foreign_server";
    return n;
  };
  const int before = updates();
  standby.SetPgInPrePromoteMode(true);
  st = standby.QuillmarPromote(ctx_, "", masters);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(updates(), before);
  EXPECT_EQ(Group1Options(p2), "host=" + std::string(host) + ",port=" + std::to_string(ps));
}

}  // namespace
}  // namespace quillmar::ha::postgresql
