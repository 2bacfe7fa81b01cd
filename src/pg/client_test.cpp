// The client layer against a real PostgreSQL server.
#include "pg/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <streambuf>

#include "support/pg_fixture.h"
#include "support/recording_logger.h"
#include "support/silent_listener.h"

namespace quillmar::pg {
namespace {

using testing::PgServer;
using testing::RecordingLogger;
using testing::SilentListener;
using Clock = std::chrono::steady_clock;

// One row of pg_settings. The member Setting carries the name of its own struct, which C++ allows
// only while the struct has no user-declared constructor, so adding one would stop this from
// compiling.
struct Setting {
  std::string Name;
  std::string Setting;
  // Optional because the unit column is NULL for settings without a unit, such as
  // max_prepared_transactions, which is read below.
  std::optional<std::string> Unit;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("Name", &Setting::Name), F("Setting", &Setting::Setting), F("Unit", &Setting::Unit)};
  }
};

// One row of the items table. Price is optional so that NULL stays distinct from 0. Meta needs no
// optional, since a SQL NULL arrives there as a JSON null.
struct Item {
  int64_t ID = 0;
  std::string Title;
  bool Done = false;
  std::optional<double> Price;
  std::vector<int64_t> Parts;
  json::Value Meta;
  // The list pairs result columns with members by name. The queries select lower-case columns such
  // as title, which have to find the entry "Title" here; a column without an entry is an error, as
  // the Errors test shows with vartype.
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("ID", &Item::ID),       F("Title", &Item::Title), F("Done", &Item::Done),
                      F("Price", &Item::Price), F("Parts", &Item::Parts), F("Meta", &Item::Meta)};
  }
};

// Starts one server for the whole suite and gives each test its own logger, connector and
// connection. Tables outlive a test on the shared server, so each test drops what it created.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // PostgreSQL refuses PREPARE TRANSACTION while this setting is 0, its default. The value 5 is
    // also read back from pg_settings in StatementsAndParameters, so the two must change together.
    auto s = PgServer::Start({.settings = {{"max_prepared_transactions", "5"}}});
    ASSERT_TRUE(s) << s.error().Message();
    // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it. If the start
    // fails, the assertion above returns first and the pointer stays null, which SetUp then
    // reports for each test.
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    log_ = std::make_shared<RecordingLogger>();
    connector_ = NewConnector(log_);
    auto c = connector_->Connect(ctx_, server_->ConnString());
    ASSERT_TRUE(c) << c.error().Message();
    conn_ = std::move(*c);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there is no connection. A test that
    // closed conn_ itself is fine too, because a second Close succeeds.
    if (conn_) {
      EXPECT_TRUE(conn_->Close(ctx_));
    }
  }
  // Opens a further session on the same server. A gtest ASSERT returns void and cannot be used in
  // a function with a result, so a failure is recorded with EXPECT and the caller receives null.
  ConnectPtr Open() {
    auto c = connector_->Connect(ctx_, server_->ConnString());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  static PgServer* server_;
  Context ctx_ = Context::Background();
  std::shared_ptr<RecordingLogger> log_;
  ConnectorPtr connector_;
  ConnectPtr conn_;
};
PgServer* ClientTest::server_ = nullptr;

TEST_F(ClientTest, StatementsAndParameters) {
  ASSERT_TRUE(conn_->Exec(ctx_,
                          "CREATE TABLE items (id bigint PRIMARY KEY, title text NOT NULL, done boolean, "
                          "price float8, parts bigint[], meta jsonb)"));
  // Would end the literal and drop the table if it were pasted into the SQL text. Reading it back
  // unchanged shows that parameters travel apart from the statement.
  const std::string hostile = "x'); DROP TABLE items; --";
  // The array and the JSON document are passed as text in PostgreSQL's own input syntax, and the
  // server converts them to the types of the columns.
  ASSERT_TRUE(conn_->Exec(ctx_, "INSERT INTO items VALUES ($1, $2, $3, $4, $5, $6)", 1, hostile, true, 2.5,
                          std::string("{1,2,3}"), std::string(R"({"k":"v"})")));
  // std::nullopt becomes SQL NULL. This row also holds an empty array, so NULL and empty are both
  // present in the data.
  ASSERT_TRUE(conn_->Exec(ctx_, "INSERT INTO items VALUES ($1, $2, $3, $4, $5, $6)", 2, std::string("two"),
                          false, std::nullopt, std::string("{}"), std::nullopt));

  std::vector<Item> items;
  ASSERT_TRUE(
      conn_->Select(ctx_, &items, "SELECT id, title, done, price, parts, meta FROM items ORDER BY id"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Title, hostile);
  EXPECT_TRUE(items[0].Done);
  EXPECT_EQ(items[0].Price, 2.5);
  EXPECT_EQ(items[0].Parts, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(items[0].Meta["k"], "v");
  EXPECT_FALSE(items[1].Price.has_value());
  EXPECT_TRUE(items[1].Meta.is_null());

  // Single values, lists of them, maps.
  bool in_recovery = true;
  ASSERT_TRUE(conn_->Get(ctx_, &in_recovery, "SELECT pg_is_in_recovery()"));
  EXPECT_FALSE(in_recovery);
  std::vector<std::string> titles;
  ASSERT_TRUE(conn_->Select(ctx_, &titles, "SELECT title FROM items WHERE id > $1 ORDER BY id", 0));
  EXPECT_EQ(titles, (std::vector<std::string>{hostile, "two"}));
  std::map<std::string, std::optional<std::string>> row;
  // The price is cast to text because the map holds strings. In row 2 it is NULL, which leaves the
  // key in the map with an empty optional instead of dropping it.
  ASSERT_TRUE(conn_->Get(ctx_, &row, "SELECT title, price::text AS price FROM items WHERE id = $1", 2));
  EXPECT_EQ(row.at("title"), "two");
  EXPECT_FALSE(row.at("price").has_value());
  Setting s;
  ASSERT_TRUE(conn_->Get(ctx_, &s, "SELECT name, setting, unit FROM pg_settings WHERE name = $1",
                         "max_prepared_transactions"));
  EXPECT_EQ(s.Setting, "5");
  // SHOW returns text such as "on" or "off" and not a boolean column, so a plain bool target would
  // not describe it; PostgresBool does the conversion. The check expects a server running with
  // fsync off.
  PostgresBool fsync;
  ASSERT_TRUE(conn_->Get(ctx_, &fsync, "SHOW fsync"));
  EXPECT_EQ(fsync.ToBool(), false);

  // Rows by hand.
  auto rows = conn_->Query(ctx_, "SELECT id, title FROM items ORDER BY id");
  ASSERT_TRUE(rows);
  // The column names can be read before the first call of Next.
  EXPECT_EQ(*(*rows)->Columns(), (std::vector<std::string>{"id", "title"}));
  ASSERT_TRUE((*rows)->Next());
  int64_t id = 0;
  std::string title;
  ASSERT_TRUE((*rows)->Scan(&id, &title));
  EXPECT_EQ(id, 1);
  ASSERT_TRUE((*rows)->Next());
  EXPECT_EQ((*(*rows)->Values())[1], "two");
  EXPECT_FALSE((*rows)->Next());
  // Next returns false both at the end of the rows and on a failure, so Err has to be asked which
  // it was. Here it reports success, as both rows were read.
  EXPECT_TRUE((*rows)->Err());
  EXPECT_TRUE((*rows)->Close());
  EXPECT_TRUE((*rows)->Close());

  int64_t count = 0;
  ASSERT_TRUE(conn_->QueryRow(ctx_, "SELECT count(*) FROM items")->Scan(&count));
  EXPECT_EQ(count, 2);
  // QueryRow itself reports nothing; the missing row surfaces in Scan as ErrNoRows. Get answers
  // the same query with ErrNotFound, so callers must test for the error of the method they use.
  EXPECT_TRUE(conn_->QueryRow(ctx_, "SELECT 1 WHERE false")->Scan(&count).error().Is(ErrNoRows));
  ASSERT_TRUE(conn_->Exec(ctx_, "DROP TABLE items"));
}

TEST_F(ClientTest, Errors) {
  int64_t v = 0;
  auto st = conn_->Get(ctx_, &v, "SELECT 1 WHERE false");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotFound));
  // Get demands exactly one row: generate_series(1, 2) yields two, and that is an error, not a
  // silent choice of the first.
  st = conn_->Get(ctx_, &v, "SELECT generate_series(1, 2)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "scanning one: expected 1 row, got: 2");
  // Duplicate names are refused even though the target is a single integer.
  st = conn_->Get(ctx_, &v, "SELECT 1 AS a, 2 AS a");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("duplicate column 'a'"), std::string::npos);
  Setting s;
  st = conn_->Get(ctx_, &s, "SELECT name, setting, vartype FROM pg_settings LIMIT 1");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("column: 'vartype': no corresponding field found"), std::string::npos);

  auto rows = conn_->Query(ctx_, "SELECT * FROM no_such_table");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(),
            "query: SELECT * FROM no_such_table failed: ERROR: relation \"no_such_table\" does not exist "
            "(SQLSTATE 42P01)");
  EXPECT_EQ(log_->Messages(logger::Level::kError).back(), rows.error().Message());
  EXPECT_FALSE(conn_->Exec(ctx_, "SELECT $1::int", "not a number"));
  // The connection is still usable after errors.
  ASSERT_TRUE(conn_->Get(ctx_, &v, "SELECT 42"));
  EXPECT_EQ(v, 42);

  // The silent connector logs nothing.
  auto quiet = connector_->NoLogger()->Connect(ctx_, server_->ConnString());
  ASSERT_TRUE(quiet);
  // Counted after the quiet connection is open, so the comparison covers the failing query alone.
  const size_t before = log_->Entries().size();
  EXPECT_FALSE((*quiet)->Query(ctx_, "SELECT * FROM no_such_table"));
  EXPECT_EQ(log_->Entries().size(), before);
  EXPECT_TRUE((*quiet)->Close(ctx_));
}

TEST_F(ClientTest, Transactions) {
  ASSERT_TRUE(conn_->Exec(ctx_, "CREATE TABLE t (v int)"));
  EXPECT_TRUE(conn_->Exec(ctx_, "SELECT 1"));
  auto tx = conn_->Begin(ctx_);
  ASSERT_TRUE(tx);
  std::string iso;
  // Runs on the connection and not on the transaction handle, yet reports on the same transaction,
  // because both use one server session.
  ASSERT_TRUE(conn_->Get(ctx_, &iso, "SHOW transaction_isolation"));
  EXPECT_EQ(iso, "read committed");
  auto second = conn_->Begin(ctx_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrTxAlreadyBegun));
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t VALUES (1)"));  // the first transaction is still open
  ASSERT_TRUE((*tx)->Rollback(ctx_));
  // Rollback may be repeated, which lets callers use it as cleanup on every path. Commit without a
  // transaction is an error, since the caller would otherwise believe that something was stored.
  EXPECT_TRUE((*tx)->Rollback(ctx_));  // none open: nothing to do
  auto st = (*tx)->Commit(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoTransaction));
  int64_t n = -1;
  ASSERT_TRUE(conn_->Get(ctx_, &n, "SELECT count(*) FROM t"));
  EXPECT_EQ(n, 0);

  // BeginFunc commits on success and rolls back on failure.
  ASSERT_TRUE(conn_->BeginFunc(
      ctx_, [](const Context& c, DML& dml) { return dml.Exec(c, "INSERT INTO t VALUES ($1)", 2); }));
  st = conn_->BeginFunc(ctx_, [](const Context& c, DML& dml) -> Status {
    QM_TRY(dml.Exec(c, "INSERT INTO t VALUES (3)"));
    return Fail("changed my mind");
  });
  ASSERT_FALSE(st);
  // The error of the callback comes back unchanged, without a prefix from the rollback.
  EXPECT_EQ(st.error().Message(), "changed my mind");
  // A failed statement makes the commit fail.
  st = conn_->BeginFunc(ctx_, [](const Context& c, DML& dml) -> Status {
    (void)dml.Exec(c, "INSERT INTO t VALUES ('x')");
    return Ok();
  });
  EXPECT_FALSE(st);
  std::vector<int32_t> values;
  ASSERT_TRUE(conn_->Select(ctx_, &values, "SELECT v FROM t ORDER BY v"));
  // Of the values tried, 1 was rolled back by hand, 3 by the failing callback and 'x' was
  // rejected, which leaves the 2 of the successful BeginFunc.
  EXPECT_EQ(values, std::vector<int32_t>{2});
  auto again = conn_->Begin(ctx_);  // no transaction left open by the functions
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Rollback(ctx_));
  // The log says what happened.
  const auto info = log_->Messages(logger::Level::kInfo);
  EXPECT_NE(std::find(info.begin(), info.end(), "commit"), info.end());
  ASSERT_TRUE(conn_->Close(ctx_));
  conn_ = Open();
  ASSERT_TRUE(conn_->Exec(ctx_, "DROP TABLE t"));
}

TEST_F(ClientTest, PrepareTransaction) {
  ASSERT_TRUE(conn_->Exec(ctx_, "CREATE TABLE p (v int)"));
  // The object behind the connection also implements Tx, so the method can be reached without a
  // Begin. The cast to a reference throws std::bad_cast should that ever stop being so.
  auto st = dynamic_cast<Tx&>(*conn_).PrepareTransaction(ctx_, "gid");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoTransaction));

  // The quotes in the identifier check that it is escaped both in PREPARE TRANSACTION and in the
  // COMMIT PREPARED further down.
  const std::string gid = "qm-'1'";
  auto tx = conn_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO p VALUES (1)"));
  ASSERT_TRUE((*tx)->PrepareTransaction(ctx_, gid));
  // The transaction now lives on the server; this connection has none.
  auto next = conn_->Begin(ctx_);
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->Rollback(ctx_));
  auto other = Open();
  std::vector<std::string> gids;
  ASSERT_TRUE(other->Select(ctx_, &gids, "SELECT gid FROM pg_prepared_xacts"));
  EXPECT_EQ(gids, std::vector<std::string>{gid});
  // COMMIT PREPARED takes a string literal and no $1 parameter, so the identifier is quoted into
  // the text with QL.
  ASSERT_TRUE(other->Exec(ctx_, "COMMIT PREPARED " + QL(gid)));
  int64_t n = 0;
  ASSERT_TRUE(other->Get(ctx_, &n, "SELECT count(*) FROM p"));
  EXPECT_EQ(n, 1);

  // A failing PREPARE (the id is taken) keeps the transaction open here.
  ASSERT_TRUE(other->Exec(ctx_, "BEGIN; INSERT INTO p VALUES (5); PREPARE TRANSACTION 'taken'"));
  tx = conn_->Begin(ctx_);
  ASSERT_TRUE(tx);
  st = (*tx)->PrepareTransaction(ctx_, "taken");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find(
                "prepare transaction error: ERROR: transaction identifier \"taken\" is already in use"),
            std::string::npos)
      << st.error().Message();
  // The failed prepare did not clear the state on this side: Begin stays refused until Rollback
  // has been called.
  EXPECT_TRUE(conn_->Begin(ctx_).error().Is(ErrTxAlreadyBegun));
  EXPECT_TRUE((*tx)->Rollback(ctx_));
  // Has to come before the DROP: a prepared transaction keeps its locks on p without any session,
  // and DROP TABLE would wait for them.
  ASSERT_TRUE(other->Exec(ctx_, "ROLLBACK PREPARED 'taken'"));
  ASSERT_TRUE(other->Exec(ctx_, "DROP TABLE p"));
  EXPECT_TRUE(other->Close(ctx_));
}

TEST_F(ClientTest, CopyBothWays) {
  ASSERT_TRUE(conn_->Exec(ctx_, "CREATE TABLE c (id int, name text)"));
  std::string data;
  // Row 12 becomes "12", a tab, "name 12" and a newline. All 20000 rows make 317780 bytes, so the
  // copy moves far more than a handful of short lines.
  for (int i = 0; i < 20000; ++i) data += std::to_string(i) + "\tname " + std::to_string(i) + "\n";
  std::istringstream in(data);
  ASSERT_TRUE(conn_->CopyFrom(ctx_, in, "COPY c FROM STDIN"));
  std::ostringstream out;
  ASSERT_TRUE(conn_->CopyTo(ctx_, out, "COPY (SELECT * FROM c ORDER BY id) TO STDOUT"));
  // An exact comparison works because the query orders by id and the default text format of COPY
  // uses the same tabs and newlines as the input.
  EXPECT_EQ(out.str(), data);

  // The first line is valid and the second is not. COPY stores all rows or none, so the count
  // below must still be 20000 and not 20001.
  std::istringstream bad("1\tx\nnot-a-number\ty\n");
  auto st = conn_->CopyFrom(ctx_, bad, "COPY c FROM STDIN");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("invalid input syntax for type integer"), std::string::npos);
  EXPECT_NE(log_->Messages(logger::Level::kError).back().find("copy from error: "), std::string::npos);
  std::ostringstream sink;
  EXPECT_FALSE(conn_->CopyTo(ctx_, sink, "COPY no_such_table TO STDOUT"));
  // A COPY through Exec is refused without breaking the connection.
  EXPECT_FALSE(conn_->Exec(ctx_, "COPY c TO STDOUT"));
  int64_t n = 0;
  ASSERT_TRUE(conn_->Get(ctx_, &n, "SELECT count(*) FROM c"));
  EXPECT_EQ(n, 20000);
  ASSERT_TRUE(conn_->Exec(ctx_, "DROP TABLE c"));
}

TEST_F(ClientTest, CloseRollsBackAnOpenTransaction) {
  ASSERT_TRUE(conn_->Exec(ctx_, "CREATE TABLE k (v int)"));
  auto tx = conn_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO k VALUES (1)"));
  EXPECT_FALSE(conn_->IsClosed());
  ASSERT_TRUE(conn_->Close(ctx_));
  EXPECT_TRUE(conn_->IsClosed());
  EXPECT_TRUE(conn_->Close(ctx_));  // once only
  EXPECT_FALSE(conn_->Exec(ctx_, "SELECT 1"));
  // Replaces the closed connection, so that the count comes from a new session and TearDown finds
  // a live one.
  conn_ = Open();
  int64_t n = -1;
  ASSERT_TRUE(conn_->Get(ctx_, &n, "SELECT count(*) FROM k"));
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(conn_->Exec(ctx_, "DROP TABLE k"));
}

TEST_F(ClientTest, ConfigAndConnecting) {
  Config c = conn_->Config();
  EXPECT_EQ(c.Host, "127.0.0.1");
  EXPECT_EQ(c.Port, server_->Port());
  EXPECT_EQ(c.User, "postgres");
  EXPECT_EQ(c.Database, "postgres");
  EXPECT_EQ(c.SSLMode, "disable");

  auto url = connector_->Connect(ctx_, "postgresql://postgres@127.0.0.1:" + std::to_string(server_->Port()) +
                                           "/template1?sslmode=disable");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ((*url)->Config().Database, "template1");
  // The URL does carry sslmode=disable, but Config reports an empty string for it; callers cannot
  // rely on this field for URLs.
  EXPECT_EQ((*url)->Config().SSLMode, "");  // only the key=value form is searched
  EXPECT_TRUE((*url)->Close(ctx_));
  auto sock = connector_->Connect(ctx_, server_->SocketConnString());
  ASSERT_TRUE(sock) << sock.error().Message();
  EXPECT_TRUE((*sock)->Close(ctx_));

  // The word port has no "=" after it, so the string already fails to parse and no connection is
  // tried.
  auto bad = connector_->Connect(ctx_, "host=127.0.0.1 port");
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix. The rest of the message comes from libpq and is left
  // open.
  EXPECT_EQ(bad.error().Message().rfind("invalid source database connect string: ", 0), 0u)
      << bad.error().Message();
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  auto refused = connector_->Connect(ctx_, "host=127.0.0.1 port=" + std::to_string(*port) + " user=postgres");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("unable to connect to database: ", 0), 0u)
      << refused.error().Message();
  // libpq takes the last value of a repeated keyword, so the appended user overrides one named
  // earlier in the string.
  auto nobody = connector_->Connect(ctx_, server_->ConnString() + " user=nobody");
  ASSERT_FALSE(nobody);
  EXPECT_NE(nobody.error().Message().find("role \"nobody\" does not exist"), std::string::npos);
}

// An input stream that ends the given context when the COPY starts reading it.
class CancellingInput : public std::streambuf {
 public:
  explicit CancellingInput(Context::CancelFunc cancel) : cancel_(std::move(cancel)) {}

 protected:
  // Called whenever the buffer is empty. It cancels first and then still delivers a valid line,
  // and it never reports the end of the input, so the COPY can stop only by noticing the context.
  int_type underflow() override {
    cancel_();
    line_ = "1\tx\n";
    // The stream reads straight from line_, which is why the text is a member and not a local
    // variable.
    setg(line_.data(), line_.data(), line_.data() + line_.size());
    return traits_type::to_int_type(line_[0]);
  }

 private:
  Context::CancelFunc cancel_;
  std::string line_;
};

TEST_F(ClientTest, ContextEndsAStatement) {
  // The limits are far apart on purpose: the context ends after 200 ms, the statement would take
  // 30 s, and the check allows 10 s, so a slow machine passes but a statement that runs to its end
  // does not.
  auto [ctx, cancel] = WithTimeout(ctx_, Duration::Milliseconds(200));
  const auto start = Clock::now();
  auto st = conn_->Exec(ctx, "SELECT pg_sleep(30)");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  cancel();
  int64_t v = 0;
  ASSERT_TRUE(conn_->Get(ctx_, &v, "SELECT 7"));  // still usable
  EXPECT_EQ(v, 7);
  // The cancel above came after the deadline had passed, and the first reason is kept: the error
  // is still ErrDeadlineExceeded and not ErrCanceled.
  EXPECT_TRUE(conn_->Exec(ctx, "SELECT 1").error().Is(ErrDeadlineExceeded));

  // The same over the unix socket: the cancel request finds the server there too, so the
  // connection stays usable.
  auto sock = connector_->Connect(ctx_, server_->SocketConnString());
  ASSERT_TRUE(sock) << sock.error().Message();
  auto [sock_ctx, sock_cancel] = WithTimeout(ctx_, Duration::Milliseconds(200));
  st = (*sock)->Exec(sock_ctx, "SELECT pg_sleep(30)");
  sock_cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().Message();
  ASSERT_TRUE((*sock)->Get(ctx_, &v, "SELECT 9"));
  EXPECT_EQ(v, 9);
  EXPECT_TRUE((*sock)->Close(ctx_));

  // Deadlines so short that they pass around the moment the statement is sent: whenever the
  // context ends, the statement does not run on.
  for (auto timeout : {Duration::Microseconds(1), Duration::Microseconds(50), Duration::Microseconds(200),
                       Duration::Milliseconds(1), Duration::Milliseconds(3)}) {
    SCOPED_TRACE(timeout.String());
    auto [short_ctx, short_cancel] = WithTimeout(ctx_, timeout);
    const auto begun = Clock::now();
    auto r = conn_->Exec(short_ctx, "SELECT pg_sleep(20)");
    short_cancel();
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(10));
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
    }
    // A cancel request names a session, not a statement, so one that arrives late could hit the
    // next statement. This query succeeds only if none is still on its way.
    ASSERT_TRUE(conn_->Get(ctx_, &v, "SELECT 8"));
    EXPECT_EQ(v, 8);
  }

  // COPY in both directions.
  auto [copy_ctx, copy_cancel] = WithTimeout(ctx_, Duration::Milliseconds(200));
  std::ostringstream out;
  // The sleep comes before the first row, so the deadline passes while CopyTo is waiting for data
  // and has nothing to write.
  st = conn_->CopyTo(copy_ctx, out, "COPY (SELECT pg_sleep(30)) TO STDOUT");
  copy_cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().Message();
  ASSERT_TRUE(conn_->Exec(ctx_, "CREATE TABLE cf (id int, name text)"));
  auto [in_ctx, in_cancel] = WithCancel(ctx_);
  CancellingInput input(in_cancel);
  std::istream in(&input);
  st = conn_->CopyFrom(in_ctx, in, "COPY cf FROM STDIN");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled)) << st.error().Message();
  // The line that was delivered must not remain in the table, and the connection must have left
  // COPY mode to answer at all.
  ASSERT_TRUE(conn_->Get(ctx_, &v, "SELECT count(*) FROM cf"));
  EXPECT_EQ(v, 0);
  ASSERT_TRUE(conn_->Exec(ctx_, "DROP TABLE cf"));
}

// A server that hangs holds up neither the caller past its deadline nor anybody else: the
// cancel request goes out from the waiting thread, with a limit of its own, while the thread
// that fires the process's deadlines stays free.
TEST_F(ClientTest, HungServerHoldsUpNobody) {
  auto silent = SilentListener::Start();
  ASSERT_TRUE(silent) << silent.error().Message();
  auto [connect_ctx, connect_cancel] = WithTimeout(ctx_, Duration::Milliseconds(300));
  auto start = Clock::now();
  auto hung = connector_->Connect(connect_ctx, "host=127.0.0.1 port=" + std::to_string((*silent)->Port()) +
                                                   " user=postgres sslmode=disable");
  connect_cancel();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(ErrDeadlineExceeded)) << hung.error().Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  // A working connection through a relay whose later connections (the cancel request) hang.
  auto relay = SilentListener::Start({.relay_port = server_->Port(), .relays = 1});
  ASSERT_TRUE(relay) << relay.error().Message();
  auto conn = connector_->Connect(ctx_, "host=127.0.0.1 port=" + std::to_string((*relay)->Port()) +
                                            " user=postgres dbname=postgres sslmode=disable");
  ASSERT_TRUE(conn) << conn.error().Message();
  auto [ctx, cancel] = WithTimeout(ctx_, Duration::Milliseconds(300));
  start = Clock::now();
  // conn is captured by reference. A future from std::async waits in its destructor and exec is
  // declared after conn, so even an early return from a failed assertion ends the thread before
  // the connection goes. ctx is copied because it is a structured binding, which a lambda could
  // not capture directly before C++20.
  auto exec =
      std::async(std::launch::async, [&, c = ctx] { return (*conn)->Exec(c, "SELECT pg_sleep(60)"); });
  // Two connections: the session itself and the cancel request. Waiting for the second makes sure
  // that the cancel is hanging before the other deadline is tried.
  ASSERT_TRUE((*relay)->WaitAccepted(2, Duration::Seconds(10)));  // the cancel request is out

  // Meanwhile another context's deadline fires on time.
  auto fired = std::make_shared<std::promise<Clock::time_point>>();
  auto [other, other_cancel] = WithTimeout(Context::Background(), Duration::Milliseconds(50));
  const auto armed = Clock::now();
  auto registration = other.OnDone([fired] { fired->set_value(Clock::now()); });
  auto fired_at = fired->get_future();
  ASSERT_EQ(fired_at.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a deadline of another context did not fire while the statement's cancel hung";
  EXPECT_LT(fired_at.get() - armed, std::chrono::seconds(2));

  auto st = exec.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // The statement could not be cancelled, so the connection was given up.
  EXPECT_TRUE((*conn)->IsClosed());
  // The exact message shows that the call is refused on this side, without another attempt to
  // reach the server.
  EXPECT_EQ((*conn)->Exec(ctx_, "SELECT 1").error().Message(), "conn closed");
  EXPECT_TRUE((*conn)->Close(ctx_));
  cancel();
  other_cancel();
}

TEST_F(ClientTest, ConnectTimeoutFromTheConnectionString) {
  auto silent = SilentListener::Start();
  ASSERT_TRUE(silent) << silent.error().Message();
  const std::string port = std::to_string((*silent)->Port());
  struct Case {
    std::string connstr;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"host=127.0.0.1 port=" + port + " user=postgres connect_timeout=1",
       "unable to connect to database: timeout expired"},
      {"postgresql://postgres@127.0.0.1:" + port + "/postgres?connect_timeout=1",
       "unable to connect to database: timeout expired"},
      {"host=127.0.0.1 port=" + port + " connect_timeout=soon",
       "invalid source database connect string: invalid integer value \"soon\" for connection option "
       "\"connect_timeout\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connstr);
    // A limit far above the one in the string, so that a string whose timeout is ignored
    // fails the test instead of hanging it.
    auto [ctx, cancel] = WithTimeout(ctx_, Duration::Seconds(20));
    const auto start = Clock::now();
    auto r = connector_->Connect(ctx, c.connstr);
    const auto took = Clock::now() - start;
    cancel();
    ASSERT_FALSE(r);
    // The exact text also tells which limit ended the attempt: "timeout expired" belongs to
    // connect_timeout, not to the 20 s context.
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

// Ending a transaction with a context that has already ended leaves no transaction open on
// the server: a commit is refused and rolled back, a rollback or close still happens.
TEST_F(ClientTest, EndingATransactionAfterTheContextEnded) {
  ASSERT_TRUE(conn_->Exec(ctx_, "CREATE TABLE e (v int)"));
  struct Case {
    std::string name;
    std::function<Status(Connect&, const Context&)> end;
    // Whether the call succeeds with an ended context. Only the commit fails, because its caller
    // must learn that nothing was stored.
    bool ok;
  };
  const std::vector<Case> cases = {
      {"commit", [](Connect& c, const Context& ctx) { return dynamic_cast<Tx&>(c).Commit(ctx); }, false},
      {"rollback", [](Connect& c, const Context& ctx) { return dynamic_cast<Tx&>(c).Rollback(ctx); }, true},
      {"close", [](Connect& c, const Context& ctx) { return c.Close(ctx); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Open();
    ASSERT_TRUE(conn);
    int32_t pid = 0;
    // Taken while the session is idle and usable, because the check from conn_ needs the process
    // id to find this session, even after it has been closed.
    ASSERT_TRUE(conn->Get(ctx_, &pid, "SELECT pg_backend_pid()"));
    auto tx = conn->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO e VALUES (1)"));
    auto [ended, cancel] = WithCancel(ctx_);
    // Ends the context before the call, so the method under test is entered with a context that is
    // already over.
    cancel();
    auto st = c.end(*conn, ended);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Message());
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrCanceled)) << st.error().Message();
    }
    int64_t open = -1;
    ASSERT_TRUE(conn_->Get(
        ctx_, &open,
        "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state LIKE 'idle in transaction%'", pid));
    EXPECT_EQ(open, 0) << "the server still holds the transaction";
    int64_t rows = -1;
    ASSERT_TRUE(conn_->Get(ctx_, &rows, "SELECT count(*) FROM e"));
    EXPECT_EQ(rows, 0);
    // A closed connection cannot begin anything, so that case is left out here.
    if (c.name != "close") {
      auto again = conn->Begin(ctx_);  // this side agrees: no transaction is open
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_TRUE((*again)->Rollback(ctx_));
    }
    EXPECT_TRUE(conn->Close(ctx_));
  }
  ASSERT_TRUE(conn_->Exec(ctx_, "DROP TABLE e"));
}

}  // namespace
}  // namespace quillmar::pg
