// The connection-keeping connector against a real PostgreSQL server: one session serves one
// caller after another, and a session that the server ended, that was left in a transaction or
// that belongs to other parameters is never handed out again.
#include "pg/keeping_connector.h"

#include <gtest/gtest.h>

#include <functional>

#include "pg/client.h"
#include "support/eventually.h"
#include "support/pg_fixture.h"
#include "support/recording_logger.h"

namespace quillmar::pg {
namespace {

using testing::Eventually;
using testing::PgServer;
using testing::RecordingLogger;

class KeepingConnectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = PgServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    plain_ = NewConnector(std::make_shared<RecordingLogger>());
    keeping_ = std::make_shared<KeepingConnector>(plain_);
  }

  std::string ConnString(const std::string& app = "keeping") const {
    return server_->SocketConnString() + " application_name=" + app;
  }
  ConnectPtr Open(const std::string& app = "keeping") {
    auto c = keeping_->Connect(ctx_, ConnString(app));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  static int64_t BackendPid(Connect& c) {
    int64_t pid = 0;
    EXPECT_TRUE(c.Get(Context::Background(), &pid, "SELECT pg_backend_pid()"));
    return pid;
  }
  // Opens, reads the backend's pid and gives the connection back.
  int64_t PidOfNext(const std::string& app = "keeping") {
    ConnectPtr c = Open(app);
    if (!c) return 0;
    const int64_t pid = BackendPid(*c);
    EXPECT_TRUE(c->Close(ctx_));
    return pid;
  }
  // Sessions of the server with that application name, asked over a connection of its own.
  int64_t Sessions(const std::string& app = "keeping") {
    auto c = plain_->Connect(ctx_, server_->ConnString());
    if (!c) return -1;
    int64_t n = -1;
    EXPECT_TRUE(
        (*c)->Get(ctx_, &n, "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", app));
    (void)(*c)->Close(ctx_);
    return n;
  }
  bool BackendGone(int64_t pid) {
    return Eventually([&] {
      auto c = plain_->Connect(ctx_, server_->ConnString());
      if (!c) return false;
      int64_t n = -1;
      auto st = (*c)->Get(ctx_, &n, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", pid);
      (void)(*c)->Close(ctx_);
      return st && n == 0;
    });
  }

  static PgServer* server_;
  Context ctx_ = Context::Background();
  ConnectorPtr plain_;
  std::shared_ptr<KeepingConnector> keeping_;
};
PgServer* KeepingConnectorTest::server_ = nullptr;

TEST_F(KeepingConnectorTest, OneSessionServesOneCallerAfterAnother) {
  const int64_t first = PidOfNext();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PidOfNext(), first);
  EXPECT_EQ(keeping_->Opened(), 1u);
  EXPECT_EQ(Sessions(), 1);

  // A failed statement outside a transaction leaves the session as good as before.
  ConnectPtr c = Open();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Exec(ctx_, "SELECT 1/0"));
  EXPECT_FALSE(c->Exec(ctx_, "SELECT * FROM no_such_table"));
  EXPECT_TRUE(c->Close(ctx_));
  c = Open();
  ASSERT_TRUE(c);
  int64_t v = 0;
  ASSERT_TRUE(c->Get(ctx_, &v, "SELECT 42"));
  EXPECT_EQ(v, 42);
  EXPECT_EQ(BackendPid(*c), first);
  // Used after it was given back, it refuses instead of reaching the session now kept for others.
  EXPECT_TRUE(c->Close(ctx_));
  EXPECT_FALSE(c->Exec(ctx_, "SELECT 1"));
  EXPECT_FALSE(c->QueryRow(ctx_, "SELECT 1")->Scan(&v));
  EXPECT_EQ(PidOfNext(), first);
  EXPECT_EQ(keeping_->Opened(), 1u);
}

TEST_F(KeepingConnectorTest, ServerStopAndRestartInBetween) {
  const int64_t before = PidOfNext();
  server_->Stop();
  auto down = keeping_->Connect(ctx_, ConnString());
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Message().find("unable to connect to database"), std::string::npos)
      << down.error().Message();
  ASSERT_TRUE(server_->Restart());

  // The session of the old server is dropped without a word to the caller.
  ConnectPtr c = Open();
  ASSERT_TRUE(c);
  const int64_t after = BackendPid(*c);
  EXPECT_NE(after, 0);
  EXPECT_NE(after, before);
  EXPECT_TRUE(c->Close(ctx_));
  EXPECT_EQ(PidOfNext(), after);

  // A restart while the session is kept, no failed attempt in between.
  ASSERT_TRUE(server_->Restart());
  const int64_t third = PidOfNext();
  EXPECT_NE(third, 0);
  EXPECT_NE(third, after);
}

// Each case leaves the session it was handed in some state, gives it back, and the next caller
// must get a new session while the old one ends.
TEST_F(KeepingConnectorTest, SessionsThatAreNotHandedOutAgain) {
  struct Case {
    const char* name;
    std::function<void(Connect&, int64_t pid)> leave;
    std::function<void(int64_t pid)> after_close = [](int64_t) {};
  };
  const std::vector<Case> cases = {
      {"in a transaction begun through Begin", [&](Connect& c, int64_t) { ASSERT_TRUE(c.Begin(ctx_)); }},
      {"in a transaction begun by a statement",
       [&](Connect& c, int64_t) { ASSERT_TRUE(c.Exec(ctx_, "BEGIN")); }},
      {"in a failed transaction",
       [&](Connect& c, int64_t) {
         ASSERT_TRUE(c.Exec(ctx_, "BEGIN"));
         ASSERT_FALSE(c.Exec(ctx_, "SELECT 1/0"));
       }},
      {"ended by the server while kept", [](Connect&, int64_t) {},
       [&](int64_t pid) {
         auto admin = plain_->Connect(ctx_, server_->ConnString());
         ASSERT_TRUE(admin);
         ASSERT_TRUE((*admin)->Exec(ctx_, "SELECT pg_terminate_backend($1)", pid));
         (void)(*admin)->Close(ctx_);
         ASSERT_TRUE(BackendGone(pid));
       }},
      {"kept when the connector was reset", [](Connect&, int64_t) {}, [&](int64_t) { keeping_->Reset(); }},
      {"handed out before the connector was reset", [&](Connect&, int64_t) { keeping_->Reset(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectPtr c = Open();
    ASSERT_TRUE(c);
    const int64_t pid = BackendPid(*c);
    tc.leave(*c, pid);
    EXPECT_TRUE(c->Close(ctx_));
    tc.after_close(pid);
    const int64_t next = PidOfNext();
    EXPECT_NE(next, 0);
    EXPECT_NE(next, pid);
    EXPECT_TRUE(BackendGone(pid));
    // The new session is not in any transaction: this one's write is there for all to see.
    c = Open();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Exec(ctx_, "CREATE TABLE IF NOT EXISTS seen (name text)"));
    ASSERT_TRUE(c->Exec(ctx_, "INSERT INTO seen VALUES ($1)", std::string(tc.name)));
    EXPECT_TRUE(c->Close(ctx_));
    auto other = plain_->Connect(ctx_, server_->ConnString());
    ASSERT_TRUE(other);
    int64_t n = 0;
    EXPECT_TRUE((*other)->Get(ctx_, &n, "SELECT count(*) FROM seen WHERE name = $1", std::string(tc.name)));
    EXPECT_EQ(n, 1);
    (void)(*other)->Close(ctx_);
  }
}

TEST_F(KeepingConnectorTest, OtherParametersGiveANewSession) {
  const int64_t first = PidOfNext("keeping");
  const int64_t other = PidOfNext("keeping-other");
  EXPECT_NE(other, first);
  EXPECT_TRUE(BackendGone(first));
  EXPECT_EQ(PidOfNext("keeping-other"), other);
  EXPECT_EQ(keeping_->Opened(), 2u);
}

TEST_F(KeepingConnectorTest, ConcurrentCallersEachGetASessionAndOneIsKept) {
  ConnectPtr a = Open();
  ConnectPtr b = Open();
  ASSERT_TRUE(a && b);
  const int64_t pa = BackendPid(*a), pb = BackendPid(*b);
  EXPECT_NE(pa, pb);
  EXPECT_TRUE(a->Close(ctx_));
  EXPECT_TRUE(b->Close(ctx_));
  EXPECT_TRUE(BackendGone(pb));
  EXPECT_EQ(PidOfNext(), pa);
  EXPECT_EQ(keeping_->Opened(), 2u);

  // A connection dropped without Close is given back the same way.
  {
    ConnectPtr c = Open();
    ASSERT_TRUE(c);
    EXPECT_EQ(BackendPid(*c), pa);
  }
  EXPECT_EQ(PidOfNext(), pa);
  EXPECT_EQ(keeping_->Opened(), 2u);

  // The connector's end closes what it kept.
  keeping_.reset();
  EXPECT_TRUE(BackendGone(pa));
}

}  // namespace
}  // namespace quillmar::pg
