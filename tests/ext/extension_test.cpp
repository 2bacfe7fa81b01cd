// The database extension stand-in (extension/, installed by scripts/install-deps) in real
// PostgreSQL servers that preload it: its settings, the pre-promote guard, and the procedure
// that re-points a replication group's foreign server, checked with the statements and
// queries the daemon itself sends.
#include "pg/extension.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "ha/postgresql/queries.h"
#include "pg/client.h"
#include "pg/text.h"
#include "support/eventually.h"
#include "support/pg_fixture.h"
#include "support/ports.h"
#include "support/recording_logger.h"

namespace quillmar::ext {
namespace {

using ha::postgresql::ConnParams;
using testing::PgServer;
using Clock = std::chrono::steady_clock;

using ha::postgresql::kForeignServersListSQL;
using ha::postgresql::kRemoteForeignServerCheckSQL;
using ha::postgresql::kRemoteForeignServerUpdateSQL;

class ExtensionTest : public ::testing::Test {
 protected:
  // Two instances preloading the extension: `local_` carries every setting and the foreign
  // servers; `remote_` stands for another replication group's primary.
  static void SetUpTestSuite() {
    const std::map<std::string, std::string> settings = {
        {"shared_preload_libraries", std::string(pg::extension::kSharedPreloadLibraries)},
        {"quillmar.cluster_uuid", "6f1c1c1e-5d6a-4b8e-9a53-2f1e0c9d7a10"},
        {"quillmar.tarv_use_port", "7432"},
        {"quillmar.keeper_priority", "3"},
        {"quillmar.config_uuid", "0d6f3a52-93a4-4f0b-8b61-4c2f7f5e2b9e"},
        {"quillmar.rgid", "1"},
        {"quillmar.tarv_enabled", "on"},
    };
    for (auto [slot, with] :
         {std::pair{&local_, settings},
          std::pair{&remote_, std::map<std::string, std::string>{
                                  {"shared_preload_libraries", "postgres_fdw, quillmar"}}}}) {
      auto pg = PgServer::Start({.settings = with});
      ASSERT_TRUE(pg) << pg.error().Message();
      *slot = pg->release();
      // postgres_fdw is a required extension: CASCADE creates it.
      ASSERT_TRUE(Sql(**slot, "CREATE EXTENSION quillmar CASCADE"));
    }
    ASSERT_TRUE(Sql(*local_, "CREATE ROLE app LOGIN; CREATE ROLE repl LOGIN REPLICATION"));
  }
  static void TearDownTestSuite() {
    delete local_;
    delete remote_;
    local_ = remote_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(local_ && remote_); }

  // `replication`: empty for an ordinary session, else the libpq replication parameter.
  static Result<pg::ConnectPtr> Connect(const PgServer& pg, const std::string& user = "postgres",
                                        const std::string& replication = "") {
    return pg::New(Context::Background(),
                   fmt::format("host={} port={} user={} dbname=postgres sslmode=disable{}", pg.Host(),
                               pg.Port(), user, replication.empty() ? "" : " replication=" + replication),
                   nullptr);
  }
  static Status Sql(const PgServer& pg, const std::string& sql, const std::string& user = "postgres",
                    const std::string& replication = "") {
    QM_ASSIGN_OR_RETURN(auto conn, Connect(pg, user, replication));
    auto st = conn->Exec(Context::Background(), sql);
    (void)conn->Close(Context::Background());
    return st;
  }
  template <typename T, typename... A>
  static Result<T> Get(const PgServer& pg, const std::string& sql, const A&... args) {
    QM_ASSIGN_OR_RETURN(auto conn, Connect(pg));
    T v{};
    auto st = conn->Get(Context::Background(), &v, sql, args...);
    (void)conn->Close(Context::Background());
    if (!st) return Fail(st.error());
    return v;
  }
  // A foreign server's options.
  static std::map<std::string, std::string> Options(const PgServer& pg, const std::string& server) {
    std::map<std::string, std::string> out;
    auto conn = Connect(pg);
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn) return out;
    auto rows = (*conn)->Query(Context::Background(),
                               "SELECT option_name, option_value FROM pg_options_to_table("
                               "(SELECT srvoptions FROM pg_foreign_server WHERE srvname = $1))",
                               server);
    EXPECT_TRUE(rows) << rows.error().Message();
    while (rows && (*rows)->Next()) {
      std::string name, value;
      EXPECT_TRUE((*rows)->Scan(&name, &value));
      out[name] = value;
    }
    if (rows) (void)(*rows)->Close();
    (void)(*conn)->Close(Context::Background());
    return out;
  }
  ConnParams Params(const PgServer& pg, const std::string& user = "postgres") const {
    return ConnParams{{"host", pg.Host()},
                      {"port", std::to_string(pg.Port())},
                      {"user", user},
                      {"dbname", "postgres"},
                      {"sslmode", "disable"}};
  }

  static PgServer* local_;
  static PgServer* remote_;
  Context ctx_ = Context::Background();
  std::shared_ptr<testing::RecordingLogger> log_ = std::make_shared<testing::RecordingLogger>();
  pg::ConnectorPtr connector_ = pg::NewConnector(nullptr);
};
PgServer* ExtensionTest::local_ = nullptr;
PgServer* ExtensionTest::remote_ = nullptr;

TEST_F(ExtensionTest, SettingsAreAcceptedAndReadBack) {
  const std::pair<std::string_view, const char*> expected[] = {
      {pg::extension::kClusterUUID, "6f1c1c1e-5d6a-4b8e-9a53-2f1e0c9d7a10"},
      {pg::extension::kTarvUsePort, "7432"},
      {pg::extension::kKeeperPriority, "3"},
      {pg::extension::kPrePromoteMode, "off"},
      {pg::extension::kConfigUUID, "0d6f3a52-93a4-4f0b-8b61-4c2f7f5e2b9e"},
      {pg::extension::kRepGroupID, "1"},
      {"quillmar.tarv_enabled", "on"},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    auto got = Get<std::string>(*local_, "select setting from pg_settings where name = $1", name);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, value);
  }
  EXPECT_EQ(*Get<std::string>(*local_, "show quillmar.keeper_priority"), "3");

  // What the keeper asks before choosing a coordinated promotion.
  EXPECT_EQ(ha::postgresql::CheckQuillmar(ctx_, *connector_, Params(*local_), "quillmar"), true);
  auto mode = ha::postgresql::GetPGMode(ctx_, *connector_, Params(*local_), *log_);
  ASSERT_TRUE(mode) << mode.error().Message();
  EXPECT_FALSE(*mode);

  // A superuser may override the priority per database; new sessions see it.
  ASSERT_TRUE(Sql(*local_, "ALTER DATABASE postgres SET quillmar.keeper_priority = '2'"));
  EXPECT_EQ(*Get<std::string>(*local_, "show quillmar.keeper_priority"), "2");
  ASSERT_TRUE(Sql(*local_, "ALTER DATABASE postgres RESET quillmar.keeper_priority"));
  EXPECT_EQ(*Get<std::string>(*local_, "show quillmar.keeper_priority"), "3");

  // Refused: a misspelt name under the reserved prefix, a value out of range, the mode from a
  // session, and the priority from an ordinary role.
  const struct {
    const char* statement;
    const char* user;
    const char* error;
  } refused[] = {
      {"SET quillmar.keeper_priorty = 1", "postgres", "invalid configuration parameter name"},
      {"ALTER DATABASE postgres SET quillmar.keeper_priorty = '1'", "postgres",
       "invalid configuration parameter name"},
      {"ALTER SYSTEM SET quillmar.tarv_use_port = 70000", "postgres", "outside the valid range"},
      {"SET quillmar.pre_promote_mode = on", "postgres", "cannot be changed now"},
      {"SET quillmar.keeper_priority = 1", "app", "permission denied"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.statement);
    auto st = Sql(*local_, c.statement, c.user);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
  }
}

TEST_F(ExtensionTest, PrePromoteModeAdmitsOnlySuperusersAndReplication) {
  const auto set_mode = [&](bool on) {
    ASSERT_TRUE(
        Sql(*local_, fmt::format("ALTER SYSTEM SET quillmar.pre_promote_mode = {}", on ? "on" : "off")));
    ASSERT_TRUE(Sql(*local_, "SELECT pg_reload_conf()"));
    ASSERT_TRUE(testing::Eventually([&] {
      auto mode = ha::postgresql::GetPGMode(ctx_, *connector_, Params(*local_), *log_);
      return mode && *mode == on;
    })) << "the reload never reached new sessions";
  };
  // Another test's failure must not leave the guard up for the rest of the suite.
  struct Reset {
    ~Reset() {
      (void)Sql(*local_, "ALTER SYSTEM RESET quillmar.pre_promote_mode");
      (void)Sql(*local_, "SELECT pg_reload_conf()");
    }
  } reset;

  ASSERT_TRUE(Sql(*local_, "SELECT 1", "app"));
  set_mode(true);
  for (const char* user : {"app", "repl"}) {  // the REPLICATION attribute alone opens no session
    SCOPED_TRACE(user);
    auto refused = Connect(*local_, user);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("the instance is in pre-promote mode"), std::string::npos)
        << refused.error().Message();
  }
  EXPECT_TRUE(Sql(*local_, "SELECT 1"));
  auto system = ha::postgresql::GetSystemData(ctx_, *connector_, Params(*local_, "repl"));
  ASSERT_TRUE(system) << system.error().Message();
  EXPECT_FALSE(system->SystemID.empty());
  // A logical walsender is a session on a database that runs SQL: only a superuser gets one.
  auto logical = Connect(*local_, "repl", "database");
  ASSERT_FALSE(logical);
  EXPECT_NE(logical.error().Message().find("the instance is in pre-promote mode"), std::string::npos)
      << logical.error().Message();
  EXPECT_TRUE(Sql(*local_, "SELECT 1", "postgres", "database"));

  set_mode(false);
  EXPECT_TRUE(Sql(*local_, "SELECT 1", "app"));
  EXPECT_TRUE(Sql(*local_, "SELECT 1", "repl"));
  EXPECT_TRUE(Sql(*local_, "SELECT 1", "repl", "database"));
}

TEST_F(ExtensionTest, UpdateForeignServerRepointsTheGroup) {
  // The other group's primary holds a row that only a server pointing there can read.
  ASSERT_TRUE(
      Sql(*remote_, "CREATE TABLE public.marker (v text); INSERT INTO public.marker VALUES ('remote')"));
  auto elsewhere = testing::FreeLoopbackPort();
  ASSERT_TRUE(elsewhere);
  // Group 1 is this instance; group 2's server points at a port where nothing listens; group
  // 3's server has none of the options yet.
  ASSERT_TRUE(Sql(*local_, fmt::format(R"SQL(
    CREATE SERVER rg2 FOREIGN DATA WRAPPER quillmar_fdw
      OPTIONS (host '127.0.0.1', port '{}', dbname 'postgres', tarv_port '1', fetch_size '50');
    CREATE USER MAPPING FOR postgres SERVER rg2 OPTIONS (user 'postgres');
    CREATE FOREIGN TABLE public.remote_marker (v text) SERVER rg2 OPTIONS (table_name 'marker');
    CREATE SERVER rg3 FOREIGN DATA WRAPPER quillmar_fdw OPTIONS (dbname 'postgres');
    INSERT INTO quillmar.repgroups VALUES (1, NULL);
    INSERT INTO quillmar.repgroups SELECT 2, oid FROM pg_foreign_server WHERE srvname = 'rg2';
    INSERT INTO quillmar.repgroups SELECT 3, oid FROM pg_foreign_server WHERE srvname = 'rg3';
  )SQL",
                                       *elsewhere)));
  auto local_group = ha::postgresql::GetLocalReplGroupId(ctx_, *connector_, Params(*local_), *log_);
  ASSERT_TRUE(local_group) << local_group.error().Message();
  EXPECT_EQ(*local_group, 1);

  const int port = remote_->Port();
  auto points_there = [&] {
    return Get<bool>(*local_, kRemoteForeignServerCheckSQL, 2, "host=127.0.0.1",
                     "port=" + std::to_string(port), "7000");
  };
  EXPECT_EQ(points_there(), false);
  {
    auto conn = Connect(*local_);
    ASSERT_TRUE(conn);
    auto st = (*conn)->Exec(ctx_, kRemoteForeignServerUpdateSQL, 2, "127.0.0.1", port, 7000);
    ASSERT_TRUE(st) << st.error().Message();
    (void)(*conn)->Close(ctx_);
  }
  EXPECT_EQ(points_there(), true);
  EXPECT_EQ(Options(*local_, "rg2"), (std::map<std::string, std::string>{{"host", "127.0.0.1"},
                                                                         {"port", std::to_string(port)},
                                                                         {"dbname", "postgres"},
                                                                         {"tarv_port", "7000"},
                                                                         {"fetch_size", "50"}}));
  auto read = Get<std::string>(*local_, "SELECT v FROM public.remote_marker");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "remote");

  // Options that are missing are added; values go in as they are.
  {
    auto conn = Connect(*local_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Exec(ctx_, kRemoteForeignServerUpdateSQL, 3, "db'3", 5433, 7001));
    (void)(*conn)->Close(ctx_);
  }
  EXPECT_EQ(Options(*local_, "rg3"),
            (std::map<std::string, std::string>{
                {"dbname", "postgres"}, {"host", "db'3"}, {"port", "5433"}, {"tarv_port", "7001"}}));
  auto listed =
      Get<std::string>(*local_, fmt::format("SELECT fdw FROM ({}) l WHERE l.id = 3", kForeignServersListSQL));
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, R"({"dbname" : "postgres", "host" : "db'3", "port" : "5433", "tarv_port" : "7001"})");

  const struct {
    std::string statement;
    const char* error;
  } refused[] = {
      {"CALL quillmar.update_foreign_server(9, 'h', 5432, 7000, 60)", "unknown replication group 9"},
      {"CALL quillmar.update_foreign_server(1, 'h', 5432, 7000, 60)",
       "replication group 1 is the local group"},
      {"CALL quillmar.update_foreign_server(2, 'h', 0, 7000, 60)", "port 0 is not from 1 to 65535"},
      {"CALL quillmar.update_foreign_server(2, 'h', 5432, 65536, 60)", "is not from 0 (none) to 65535"},
      {"CALL quillmar.update_foreign_server(2, 'h', 5432, -1, 60)", "is not from 0 (none) to 65535"},
      {"CALL quillmar.update_foreign_server(2, 'h', 5432, NULL, 60)", "every argument is required"},
      {"CREATE SERVER bad FOREIGN DATA WRAPPER quillmar_fdw OPTIONS (tarv_port '7x')",
       "invalid value for option \"tarv_port\""},
      {"CREATE SERVER bad FOREIGN DATA WRAPPER quillmar_fdw OPTIONS (bogus 'x')", "invalid option \"bogus\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.statement);
    auto st = Sql(*local_, c.statement);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
  }

  // The timeout bounds the wait for a concurrent call that holds the group's row.
  auto holder = Connect(*local_);
  ASSERT_TRUE(holder);
  auto tx = (*holder)->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec(ctx_, "SELECT 1 FROM quillmar.repgroups WHERE id = 2 FOR UPDATE"));
  auto blocked = Sql(*local_, "CALL quillmar.update_foreign_server(2, 'h', 5432, 7000, 1)");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Message().find("lock timeout"), std::string::npos) << blocked.error().Message();
  (void)(*holder)->Close(ctx_);
  EXPECT_EQ(Options(*local_, "rg2").at("host"), "127.0.0.1");
}

// A transport port of 0 means "none" (the layout's default), and so does an empty one: the
// wrapper's validator takes both, the procedure removes the option for 0, and the check the
// promoting primary makes first finds a server without one already pointing at it.
TEST_F(ExtensionTest, TransportPortZeroMeansNone) {
  const struct {
    const char* value;
    bool accepted;
  } validated[] = {{"0", true},   {"", true},       {"1", true},   {"65535", true},
                   {"-1", false}, {"65536", false}, {"7x", false}, {" 1", false}, {"+1", false}};
  for (const auto& c : validated) {
    SCOPED_TRACE(c.value);
    auto st = Sql(*local_, fmt::format("CREATE SERVER tarv_check FOREIGN DATA WRAPPER quillmar_fdw "
                                       "OPTIONS (tarv_port {})",
                                       pg::QL(c.value)));
    EXPECT_EQ(st.has_value(), c.accepted) << (st ? "" : st.error().Message());
    (void)Sql(*local_, "DROP SERVER IF EXISTS tarv_check");
  }

  ASSERT_TRUE(Sql(*local_, R"SQL(
    CREATE SERVER rg4 FOREIGN DATA WRAPPER quillmar_fdw
      OPTIONS (host 'old', port '1', dbname 'postgres', tarv_port '7000');
    INSERT INTO quillmar.repgroups SELECT 4, oid FROM pg_foreign_server WHERE srvname = 'rg4';
  )SQL"));
  // 0 removes the option; a server that has none keeps having none.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Sql(*local_, "CALL quillmar.update_foreign_server(4, '127.0.0.1', 5432, 0, 60)"));
    EXPECT_EQ(Options(*local_, "rg4"), (std::map<std::string, std::string>{
                                           {"dbname", "postgres"}, {"host", "127.0.0.1"}, {"port", "5432"}}));
  }

  // The check, for the server's transport option as each statement leaves it.
  const struct {
    const char* change;  // applied to rg4 first, when not empty
    const char* port;
    const char* tarv_port;
    bool points_here;
  } checks[] = {
      {"", "5432", "0", true},
      {"", "5432", "7000", false},
      {"", "5433", "0", false},
      {"ADD tarv_port ''", "5432", "0", true},
      {"SET tarv_port '0'", "5432", "0", true},
      {"SET tarv_port '0'", "5432", "7000", false},
      {"SET tarv_port '7000'", "5432", "7000", true},
      {"SET tarv_port '7000'", "5432", "0", false},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(fmt::format("{} / port {} / tarv_port {}", c.change, c.port, c.tarv_port));
    if (*c.change != '\0') {
      ASSERT_TRUE(Sql(*local_, fmt::format("ALTER SERVER rg4 OPTIONS ({})", c.change)));
    }
    EXPECT_EQ(Get<bool>(*local_, kRemoteForeignServerCheckSQL, 4, "host=127.0.0.1",
                        fmt::format("port={}", c.port), std::string(c.tarv_port)),
              c.points_here);
  }
  // A group without a row never points anywhere.
  EXPECT_EQ(
      Get<bool>(*local_, kRemoteForeignServerCheckSQL, 99, "host=127.0.0.1", "port=5432", std::string("0")),
      false);
  // From a transport port to none and back.
  ASSERT_TRUE(Sql(*local_, "CALL quillmar.update_foreign_server(4, '127.0.0.1', 5432, 0, 60)"));
  EXPECT_FALSE(Options(*local_, "rg4").contains("tarv_port"));
  ASSERT_TRUE(Sql(*local_, "CALL quillmar.update_foreign_server(4, '127.0.0.1', 5432, 7001, 60)"));
  EXPECT_EQ(Options(*local_, "rg4").at("tarv_port"), "7001");
}

}  // namespace
}  // namespace quillmar::ext
