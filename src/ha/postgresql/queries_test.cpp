// The instance queries against a real PostgreSQL server.
#include "ha/postgresql/queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pg/client.h"
#include "pg/text.h"
#include "support/eventually.h"
#include "support/pg_fixture.h"
#include "support/ports.h"
#include "support/recording_logger.h"

namespace quillmar::ha::postgresql {
namespace {

using testing::PgServer;
using testing::RecordingLogger;
using Clock = std::chrono::steady_clock;

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class QueriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = PgServer::Start({.settings = {{"shared_preload_libraries", "pg_stat_statements"}}});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    log_ = std::make_shared<RecordingLogger>();
    connector_ = pg::NewConnector(log_);
    params_ = ConnParams{{"host", server_->Host()},
                         {"port", std::to_string(server_->Port())},
                         {"user", server_->Superuser()},
                         {"dbname", "postgres"},
                         {"sslmode", "disable"}};
  }
  // Runs a statement as the superuser on a connection of its own.
  void Exec(const std::string& sql) {
    auto c = connector_->Connect(ctx_, params_.ConnString());
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE((*c)->Exec(ctx_, sql)) << sql;
    ASSERT_TRUE((*c)->Close(ctx_));
  }
  // Parameters that reach nothing: a free port that no server listens on.
  ConnParams Unreachable() {
    auto port = testing::FreeLoopbackPort();
    EXPECT_TRUE(port);
    ConnParams p = params_.Copy();
    p.Set("port", std::to_string(port.value_or(1)));
    return p;
  }

  static PgServer* server_;
  Context ctx_ = Context::Background();
  std::shared_ptr<RecordingLogger> log_;
  pg::ConnectorPtr connector_;
  ConnParams params_;
};
PgServer* QueriesTest::server_ = nullptr;

TEST_F(QueriesTest, StateAndExtensions) {
  EXPECT_TRUE(Ping(ctx_, *connector_, params_));
  const ConnParams down = Unreachable();
  EXPECT_FALSE(Ping(ctx_, *connector_, down));

  // Recovery: a primary is not in recovery; an instance that cannot answer is an error, never
  // an answer either way.
  EXPECT_EQ(GetIsInRecovery(ctx_, *connector_, params_, *log_), false);
  auto unknown = GetIsInRecovery(ctx_, *connector_, down, *log_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message().rfind("unable to connect to database: ", 0), 0u)
      << unknown.error().Message();

  auto sync = GetSyncStandbys(ctx_, *connector_, params_);
  ASSERT_TRUE(sync) << sync.error().Message();
  EXPECT_TRUE(sync->empty());
  // The nudge for waiting commits is accepted by the server (with no standby it reaches none).
  auto woken = WakeStandbys(ctx_, *connector_, params_);
  EXPECT_TRUE(woken) << woken.error().Message();

  // A plain substring test: "pg" is found inside pg_stat_statements.
  EXPECT_EQ(HasSharedPreloadLibrary(ctx_, *connector_, params_, "pg"), true);
  EXPECT_EQ(HasSharedPreloadLibrary(ctx_, *connector_, params_, "pg_stat_statements"), true);
  EXPECT_EQ(HasSharedPreloadLibrary(ctx_, *connector_, params_, "quillmar"), false);
  EXPECT_EQ(HasExtension(ctx_, *connector_, params_, "plpgsql"), true);
  EXPECT_EQ(HasExtension(ctx_, *connector_, params_, "hstore"), false);        // available, not installed
  EXPECT_EQ(HasExtension(ctx_, *connector_, params_, "x' or '1'='1"), false);  // a parameter, not SQL
  EXPECT_FALSE(HasSharedPreloadLibrary(ctx_, *connector_, down, "pg"));

  // The extension check needs both the preloaded library and the installed extension.
  EXPECT_EQ(CheckQuillmar(ctx_, *connector_, params_, "quillmar"), false);
  EXPECT_EQ(CheckQuillmar(ctx_, *connector_, params_, "pg_stat_statements"), false);
  Exec("CREATE EXTENSION pg_stat_statements");
  EXPECT_EQ(CheckQuillmar(ctx_, *connector_, params_, "pg_stat_statements"), true);
  Exec("DROP EXTENSION pg_stat_statements");
  // A check that cannot be made is an error, not "no extension": a promoting standby must not
  // take the plain promotion because a query failed. Each step says which one failed.
  auto unchecked = CheckQuillmar(ctx_, *connector_, down, "pg_stat_statements");
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().Message().rfind("failed to check extension exists: unable to connect", 0), 0u)
      << unchecked.error().Message();
  unchecked = CheckQuillmar(ctx_, *connector_, down, "pg_stat_statements", std::string("pg_stat_statements"));
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().Message().rfind("failed to check extension enabled: unable to connect", 0), 0u)
      << unchecked.error().Message();
  // Only a preloaded library makes the installed extension worth asking about.
  EXPECT_EQ(CheckQuillmar(ctx_, *connector_, down, "pg_stat_statements", std::string("other")), false);

  EXPECT_FALSE(HasSslEnabled(ctx_, *connector_, params_));
  EXPECT_FALSE(HasSslEnabled(ctx_, *connector_, down));

  // Without the database extension its setting and table are missing: errors, after the
  // announced connection.
  auto mode = GetPGMode(ctx_, *connector_, params_, *log_);
  ASSERT_FALSE(mode);
  EXPECT_TRUE(mode.error().Is(ErrNotFound)) << mode.error().Message();
  EXPECT_EQ(log_->Messages(logger::Level::kInfo).back(), "connecting to the local instance");
  auto group = GetLocalReplGroupId(ctx_, *connector_, params_, *log_);
  ASSERT_FALSE(group);
  EXPECT_NE(group.error().Message().find("relation \"quillmar.repgroups\" does not exist"), std::string::npos)
      << group.error().Message();
}

TEST_F(QueriesTest, ReplicationSlots) {
  ASSERT_TRUE(CreateReplicationSlot(ctx_, *connector_, params_, "quillmar_0a1b2c3d"));
  auto dup = CreateReplicationSlot(ctx_, *connector_, params_, "quillmar_0a1b2c3d");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("already exists"), std::string::npos) << dup.error().Message();

  // A temporary slot lives as long as the session that made it.
  auto holder = connector_->Connect(ctx_, params_.ConnString());
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_TRUE((*holder)->Exec(ctx_, "select pg_create_physical_replication_slot('temp_slot', false, true)"));
  auto slots = GetReplicationSlots(ctx_, *connector_, params_, 15);
  ASSERT_TRUE(slots) << slots.error().Message();
  EXPECT_EQ(*slots, std::vector<std::string>{"quillmar_0a1b2c3d"});
  slots = GetReplicationSlots(ctx_, *connector_, params_, 9);  // before 10 there was no such column
  ASSERT_TRUE(slots) << slots.error().Message();
  EXPECT_EQ(slots->size(), 2u);
  EXPECT_TRUE(Contains(*slots, "temp_slot"));
  ASSERT_TRUE((*holder)->Close(ctx_));

  // Names that are not slot names never reach the server.
  for (const char* bad :
       {"", "Upper", "quillmar-1", "x'); select pg_drop_replication_slot('quillmar_0a1b2c3d'); --", "a b"}) {
    SCOPED_TRACE(bad);
    auto c = CreateReplicationSlot(ctx_, *connector_, params_, bad);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message().rfind("invalid replication slot name ", 0), 0u) << c.error().Message();
    EXPECT_FALSE(DropReplicationSlot(ctx_, *connector_, params_, bad));
  }
  slots = GetReplicationSlots(ctx_, *connector_, params_, 15);
  ASSERT_TRUE(slots);
  EXPECT_EQ(*slots, std::vector<std::string>{"quillmar_0a1b2c3d"});

  ASSERT_TRUE(DropReplicationSlot(ctx_, *connector_, params_, "quillmar_0a1b2c3d"));
  auto again = DropReplicationSlot(ctx_, *connector_, params_, "quillmar_0a1b2c3d");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("does not exist"), std::string::npos) << again.error().Message();
  slots = GetReplicationSlots(ctx_, *connector_, params_, 15);
  ASSERT_TRUE(slots);
  EXPECT_TRUE(slots->empty());
}

TEST_F(QueriesTest, SystemIdentityAndTimelineHistory) {
  auto sys = GetSystemData(ctx_, *connector_, params_);
  ASSERT_TRUE(sys) << sys.error().Message();
  EXPECT_EQ(sys->TimelineID, 1u);
  auto c = connector_->Connect(ctx_, params_.ConnString());
  ASSERT_TRUE(c);
  std::string id, lsn;
  ASSERT_TRUE((*c)->Get(ctx_, &id, "select system_identifier::text from pg_control_system()"));
  ASSERT_TRUE((*c)->Get(ctx_, &lsn, "select pg_current_wal_lsn()::text"));
  ASSERT_TRUE((*c)->Close(ctx_));
  EXPECT_EQ(sys->SystemID, id);
  auto now = PGLsnToInt(lsn);
  ASSERT_TRUE(now);
  EXPECT_GT(sys->XLogPos, 0u);
  EXPECT_LE(sys->XLogPos, *now);
  // The caller's parameters are left as they were.
  EXPECT_FALSE(params_.Isset("replication"));

  // Timeline 1 has no history file.
  auto none = GetTimelinesHistory(ctx_, *connector_, params_, 1);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("00000001.history"), std::string::npos) << none.error().Message();

  // The server sends whatever history file the timeline has: put one in place for timeline 2.
  const auto file = std::filesystem::path(server_->DataDir()) / "pg_wal" / "00000002.history";
  {
    std::ofstream out(file);
    out << "1\t0/3000028\tno recovery target specified\n";
  }
  auto hist = GetTimelinesHistory(ctx_, *connector_, params_, 2);
  std::filesystem::remove(file);
  ASSERT_TRUE(hist) << hist.error().Message();
  EXPECT_EQ(*hist, (std::vector<TimelineHistory>{{1, 0x3000028, "no recovery target specified"}}));

  auto down = GetSystemData(ctx_, *connector_, Unreachable());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message().rfind("unable to connect to database: ", 0), 0u);
}

TEST_F(QueriesTest, ConfigFileParametersAndRestartNeed) {
  auto params = GetConfigFilePGParameters(ctx_, *connector_, params_);
  ASSERT_TRUE(params) << params.error().Message();
  EXPECT_EQ(params->count("max_connections"), 1u);           // written by initdb
  EXPECT_EQ(params->count("shared_preload_libraries"), 0u);  // a command-line setting
  const Version v15{15, 0}, v94{9, 4};
  EXPECT_EQ(IsRestartRequired(ctx_, *connector_, params_, v15, {}), false);

  Exec("ALTER SYSTEM SET shared_buffers = '64MB'");
  Exec("ALTER SYSTEM SET work_mem = '8MB'");
  Exec("SELECT pg_reload_conf()");
  EXPECT_TRUE(
      testing::Eventually([&] { return IsRestartRequired(ctx_, *connector_, params_, v15, {}) == true; }));
  params = GetConfigFilePGParameters(ctx_, *connector_, params_);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->at("shared_buffers"), "64MB");  // the automatic file's value comes last and wins
  EXPECT_EQ(params->at("work_mem"), "8MB");

  // Servers before 9.5 cannot tell: the changed names are looked up among the restart-only ones.
  EXPECT_EQ(IsRestartRequired(ctx_, *connector_, params_, v94, {"work_mem", "shared_buffers"}), true);
  EXPECT_EQ(IsRestartRequired(ctx_, *connector_, params_, v94, {"work_mem", "a\"b,c}"}), false);
  EXPECT_EQ(IsRestartRequired(ctx_, *connector_, params_, v94, {}), false);
  EXPECT_FALSE(IsRestartRequired(ctx_, *connector_, Unreachable(), v15, {}));

  Exec("ALTER SYSTEM RESET ALL");
  Exec("SELECT pg_reload_conf()");
  EXPECT_TRUE(
      testing::Eventually([&] { return IsRestartRequired(ctx_, *connector_, params_, v15, {}) == false; }));
}

// Roles are checked by logging in with their passwords, so this server asks for passwords on
// TCP (md5 lines, which take SCRAM verifiers through SCRAM); the superuser keeps the unix
// socket. It logs every statement, so that the test sees what the server may keep of one.
class RolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = PgServer::Start({.settings = {{"log_statement", "all"}}});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    log_ = std::make_shared<RecordingLogger>();
    connector_ = pg::NewConnector(log_);
    admin_ = ConnParams{{"host", server_->SocketDir()},
                        {"port", std::to_string(server_->Port())},
                        {"user", server_->Superuser()},
                        {"dbname", "postgres"}};
    const auto hba = std::filesystem::path(server_->DataDir()) / "pg_hba.conf";
    std::stringstream old;
    old << std::ifstream(hba).rdbuf();
    std::ofstream(hba) << "host all all 127.0.0.1/32 md5\n" << old.str();
    auto c = connector_->Connect(ctx_, admin_.ConnString());
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE((*c)->Exec(ctx_, "SELECT pg_reload_conf()"));
    ASSERT_TRUE((*c)->Close(ctx_));
    ConnParams tcp_super = Login(server_->Superuser(), "");
    ASSERT_TRUE(testing::Eventually([&] { return !Ping(ctx_, *connector_->NoLogger(), tcp_super); }));
  }
  ConnParams Login(const std::string& user, const std::string& password) const {
    return ConnParams{{"host", server_->Host()},
                      {"port", std::to_string(server_->Port())},
                      {"user", user},
                      {"password", password},
                      {"dbname", "postgres"},
                      {"sslmode", "disable"}};
  }
  // rolcanlogin, rolreplication, and which verifier is stored: "scram", "md5", "none", or
  // "clear" for a password kept as it was given.
  std::string Attributes(const std::string& role) {
    auto c = connector_->Connect(ctx_, admin_.ConnString());
    EXPECT_TRUE(c);
    std::string out;
    EXPECT_TRUE((*c)->Get(ctx_, &out,
                          "select rolcanlogin::text || ' ' || rolreplication::text || ' ' || "
                          "case when rolpassword is null then 'none' "
                          "when rolpassword ~ '^SCRAM-SHA-256\\$4096:' then 'scram' "
                          "when rolpassword ~ '^md5[0-9a-f]{32}$' then 'md5' else 'clear' end "
                          "from pg_authid where rolname = $1",
                          role));
    EXPECT_TRUE((*c)->Close(ctx_));
    return out;
  }
  bool CanLogin(const std::string& user, const std::string& password) {
    return Ping(ctx_, *connector_->NoLogger(), Login(user, password)).has_value();
  }

  std::unique_ptr<PgServer> server_;
  Context ctx_ = Context::Background();
  std::shared_ptr<RecordingLogger> log_;
  pg::ConnectorPtr connector_;
  ConnParams admin_;
};

TEST_F(RolesTest, RoleStatementsQuoteNamesAndPasswords) {
  const std::string role = "repl\"user";
  const std::string password = "it's a \\secret'; ALTER ROLE postgres NOLOGIN; --";
  ASSERT_TRUE(createRole(ctx_, *connector_, admin_, role, password, "scram-sha-256"));
  EXPECT_EQ(Attributes(role), "true true scram");
  EXPECT_TRUE(CanLogin(role, password));
  EXPECT_FALSE(CanLogin(role, "it's a"));
  // A statement that fails is logged by the server with its text.
  auto dup = createRole(ctx_, *connector_, admin_, role, password, "scram-sha-256");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("role \"repl\"user\" already exists"), std::string::npos)
      << dup.error().Message();

  const std::string changed = "new ' one";
  ASSERT_TRUE(setPassword(ctx_, *connector_, admin_, role, changed, "md5"));
  EXPECT_EQ(Attributes(role), "true true md5");
  EXPECT_TRUE(CanLogin(role, changed));
  EXPECT_FALSE(CanLogin(role, password));

  // A role that exists without the attributes gets them.
  const std::string other = "Other\"Role";
  ASSERT_TRUE(connector_->Connect(ctx_, admin_.ConnString())
                  .value()
                  ->Exec(ctx_, "CREATE ROLE " + pg::QI(other) + " NOLOGIN NOREPLICATION"));
  EXPECT_EQ(Attributes(other), "false false none");
  ASSERT_TRUE(alterPasswordlessRole(ctx_, *connector_, admin_, other));
  EXPECT_EQ(Attributes(other), "true true none");
  // Every method other than md5 stores a SCRAM verifier.
  ASSERT_TRUE(alterRole(ctx_, *connector_, admin_, other, password, "trust"));
  EXPECT_EQ(Attributes(other), "true true scram");
  EXPECT_TRUE(CanLogin(other, password));

  const std::string bare = "bare\"role";
  ASSERT_TRUE(createPasswordlessRole(ctx_, *connector_, admin_, bare));
  EXPECT_EQ(Attributes(bare), "true true none");
  // A reserved word is a name like any other.
  ASSERT_TRUE(createPasswordlessRole(ctx_, *connector_, admin_, "user"));
  EXPECT_EQ(Attributes("user"), "true true none");
  EXPECT_FALSE(CanLogin(bare, ""));  // no password over TCP here

  auto missing = alterPasswordlessRole(ctx_, *connector_, admin_, "no\"such");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("does not exist"), std::string::npos) << missing.error().Message();
  // A password for a role that does not exist fails in the server, which logs the statement.
  auto no_role = alterRole(ctx_, *connector_, admin_, "no\"such", "third secret", "scram-sha-256");
  ASSERT_FALSE(no_role);
  // The superuser was not touched by the text inside the password.
  EXPECT_EQ(Attributes(server_->Superuser()).substr(0, 9), "true true");

  // The server logged every statement, the failing ones twice, but no password: only verifiers.
  const std::string server_log = server_->Log();
  EXPECT_NE(server_log.find(
                "CREATE ROLE \"repl\"\"user\" WITH LOGIN REPLICATION ENCRYPTED PASSWORD 'SCRAM-SHA-256$"),
            std::string::npos)
      << server_log;
  EXPECT_NE(server_log.find("already exists"), std::string::npos) << server_log;
  for (const std::string secret : {"secret", "new ' one", "new '' one", "third secret"}) {
    EXPECT_EQ(server_log.find(secret), std::string::npos) << secret << " in\n" << server_log;
  }
  // Nor did any reach the daemon's log.
  for (const auto& e : log_->Entries()) {
    EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("new ' one"), std::string::npos) << e.message;
  }
}

}  // namespace
}  // namespace quillmar::ha::postgresql
