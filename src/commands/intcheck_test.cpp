/*
 * Runs the integrity check command against a shell script that takes the place of the checker. The
 * fixture writes the script into a temporary directory and gives the command a fake store, so real
 * processes are started and their arguments and environment can be compared. Two files beside the
 * script connect it to the tests: they write exit statuses to "exits" and read the recorded calls
 * from "calls.log". The script picks its status by counting the calls in the log, so a test that
 * wants to start again at the first status has to remove the log.
 */
#include "commands/intcheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/files.h"
#include "settings/settings.h"
#include "support/recording_logger.h"

namespace quillmar::commands::intcheck {
namespace {

using entities::cluster::ClusterData;
using entities::cluster::KeeperInfo;
using entities::cluster::LadleData;
using entities::cluster::NodeLayout;

// A stand-in for the checker: records each call's arguments and the credential variables it
// sees, and exits with the status listed for that call in "exits" (0 when none; "kill" dies by
// SIGKILL).
constexpr const char* kChecker = R"(#!/bin/sh
dir=$(dirname "$0")
{
  printf 'call'; for a in "$@"; do printf ' %s' "$a"; done; printf '\n'
  printf 'env PGPASSWORD=%s PGSSLCERT=%s PGSSLKEY=%s PGSSLROOTCERT=%s PGSSLMODE=%s\n' \
    "${PGPASSWORD-unset}" "${PGSSLCERT-unset}" "${PGSSLKEY-unset}" "${PGSSLROOTCERT-unset}" "${PGSSLMODE-unset}"
} >> "$dir/calls.log"
n=$(grep -c '^call' "$dir/calls.log")
code=$(sed -n "${n}p" "$dir/exits" 2>/dev/null)
[ -n "$code" ] || code=0
[ "$code" = kill ] && kill -KILL $$
exit "$code"
)";

// The tests change docs and fail directly. Command asks the store anew in each Exec, so a change
// takes effect at the next run.
class FakeStore final : public ClusterSource {
 public:
  std::string GetClusterName() const override { return "c0"; }
  Result<Documents> GetLadleAndClusterData(const Context&) const override {
    if (fail) return Fail(Error::New("etcdserver: request timed out"));
    return docs;
  }
  Documents docs;
  bool fail = false;
};

class IntCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir("intcheck-test");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
    program_ = dir_ + "/pg_fixity_audit";
    ASSERT_TRUE(WriteFileAtomic(program_, kChecker, 0755).has_value());

    // The layout covers three kinds of entry: "node1" has two keepers, "empty" has a layout
    // without keepers, and "null" is listed with no layout at all.
    LadleData ladle;
    ladle.Layout.emplace();
    NodeLayout node;
    node.Keepers = std::vector<KeeperInfo>{KeeperInfo{{"rg1", 1}, true, 6001, 7001},
                                           KeeperInfo{{"rg2", 4}, false, 6002, 7002}};
    (*ladle.Layout)["node1"] = node;
    (*ladle.Layout)["empty"] = NodeLayout{};
    (*ladle.Layout)["null"] = std::nullopt;
    ClusterData cluster;
    cluster.Spec.PgSuUsername = "qmsu";
    cluster.Spec.PgSuPassword = "pa55-w0rd";
    store_->docs = Documents{ladle, cluster};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An empty program selects the script. EXPECT is used because a failing ASSERT returns without a
  // value, which does not compile in a function that has a result.
  std::shared_ptr<Command> Make(const std::string& host = "node1", std::string program = {}) {
    auto c = Command::New(Config{log_, store_, std::make_shared<exec::OsCommandFactory>(), host,
                                 program.empty() ? program_ : program, [this] { return dir_ + "/data"; }});
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  // One status per line, the nth line for the nth call in the log; calls past the last line exit
  // with 0.
  void Exits(const std::string& lines) { ASSERT_TRUE(WriteFileAtomic(dir_ + "/exits", lines).has_value()); }
  // A missing log reads as empty text, so comparing with "" tests that no call was made.
  std::string Calls() {
    auto text = ReadFile(dir_ + "/calls.log");
    return text ? *text : "";
  }

  std::string dir_;
  std::string program_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<testing::RecordingLogger> log_ = std::make_shared<testing::RecordingLogger>();
};

// Each case expects two calls, one per keeper in the order of the layout, with the flags in the
// fixed order of CheckerArgs. The credential line shows the password in the catalog cases and
// nothing in the user one.
TEST_F(IntCheckTest, ArgumentsForEachInstance) {
  const std::string d1 = dir_ + "/data/keeper-c0-rg1-1/postgres", d2 = dir_ + "/data/keeper-c0-rg2-4/postgres";
  const std::string no_creds = "env PGPASSWORD=unset PGSSLCERT=unset PGSSLKEY=unset PGSSLROOTCERT=unset PGSSLMODE=unset\n";
  const std::string with_password =
      "env PGPASSWORD=pa55-w0rd PGSSLCERT=unset PGSSLKEY=unset PGSSLROOTCERT=unset PGSSLMODE=unset\n";
  struct Case {
    Params p;
    std::string calls;
  };
  const std::vector<Case> cases = {
      {{.IsCatalog = true},
       "call -D " + d1 + " -c -d postgres -p 6001 -U qmsu -h node1 -v\n" + with_password +  //
           "call -D " + d2 + " -c -d postgres -p 6002 -U qmsu -h node1 -v\n" + with_password},
      {{.IsUser = true, .IsWrite = true},
       "call -D " + d1 + " -u -o -v\n" + no_creds + "call -D " + d2 + " -u -o -v\n" + no_creds},
      {{.IsSystem = true, .IsUser = true, .IsCatalog = true, .IsWrite = false},
       "call -D " + d1 + " -u -s -c -d postgres -p 6001 -U qmsu -h node1 -v\n" + with_password +
           "call -D " + d2 + " -u -s -c -d postgres -p 6002 -U qmsu -h node1 -v\n" + with_password},
  };
  for (const auto& c : cases) {
    // The script appends to the log and the case compares the whole text, so the record has to
    // start afresh.
    std::filesystem::remove(dir_ + "/calls.log");
    auto r = Make()->Exec(Context::Background(), c.p);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, "success");
    EXPECT_EQ(Calls(), c.calls);
  }
  // The password went to the checker only: not into our environment, not into the log.
  EXPECT_EQ(std::getenv("PGPASSWORD"), nullptr);
  for (const auto& e : log_->Entries()) EXPECT_EQ(e.message.find("pa55-w0rd"), std::string::npos) << e.message;
  const auto infos = log_->Messages(logger::Level::kInfo);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos[0], program_ + " -D " + d1 + " -c -d postgres -p 6001 -U qmsu -h node1 -v");
}

// The password is still set in the spec, so PGPASSWORD=unset in the recorded line shows that the
// certificate displaces it.
TEST_F(IntCheckTest, CertificateCredentials) {
  auto& spec = store_->docs.cluster->Spec;
  spec.PgSuSSLCert = "/certs/su.crt";
  spec.PgSuSSLKey = "/certs/su.key";
  spec.PgSSLRootCert = "/certs/root.crt";
  spec.PgSSLMode = "verify-full";
  ASSERT_TRUE(Make()->Exec(Context::Background(), {.IsCatalog = true}).has_value());
  EXPECT_NE(Calls().find("env PGPASSWORD=unset PGSSLCERT=/certs/su.crt PGSSLKEY=/certs/su.key "
                         "PGSSLROOTCERT=/certs/root.crt PGSSLMODE=verify-full\n"),
            std::string::npos)
      << Calls();
}

// The three sets are system with output, nothing at all, and output alone. The empty call log at
// the end shows that the refusal comes before a process is started.
TEST_F(IntCheckTest, RefusedParametersRunNothing) {
  for (const Params& p : {Params{.IsSystem = true, .IsWrite = true}, Params{}, Params{.IsWrite = true}}) {
    auto r = Make()->Exec(Context::Background(), p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid params");
  }
  EXPECT_EQ(Calls(), "");
}

// Two keepers are configured, so a single recorded call shows that the second was skipped. In the
// last case the first keeper passes and the second fails, hence two calls. Status 4 and the signal
// have no message of their own and show the text of the process error.
TEST_F(IntCheckTest, FailuresStopAtTheFirstInstance) {
  struct Case {
    std::string exits;
    std::string error;
    int calls;
  };
  const std::vector<Case> cases = {
      {"1\n", "an error occurred during the initial checksum calculation for read-only files", 1},
      {"2\n", "checksum validation revealed changes in one or more of the controlled objects", 1},
      {"3\n", "an unexpected error occurred during checksum validation", 1},
      {"4\n", "exit status 4", 1},
      {"kill\n", "signal: killed", 1},
      {"0\n2\n", "checksum validation revealed changes in one or more of the controlled objects", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exits);
    std::filesystem::remove(dir_ + "/calls.log");
    Exits(c.exits);
    auto r = Make()->Exec(Context::Background(), {.IsUser = true});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    const std::string calls = Calls();
    int n = 0;
    for (size_t pos = 0; (pos = calls.find("call ", pos)) != std::string::npos; ++pos) ++n;
    EXPECT_EQ(n, c.calls);
  }
}

// "null" fails just like the unlisted "node9", while "empty" succeeds because there is nothing to
// check. The want column is compared with the result text or the error text, whichever the run
// gave.
TEST_F(IntCheckTest, NodeAndStoreProblems) {
  struct Case {
    std::string host;
    bool store_fails;
    std::string program;
    std::string want;  // result text or error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"node9", false, "", "host node9 not found int ladle data", false},
      {"null", false, "", "host null not found int ladle data", false},
      {"empty", false, "", "success", true},
      {"node1", true, "", "get ladle data error: etcdserver: request timed out", false},
      {"node1", false, "/nonexistent/pg_fixity_audit", "executable file not found in $PATH", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    store_->fail = c.store_fails;
    auto r = Make(c.host, c.program)->Exec(Context::Background(), {.IsUser = true});
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r ? *r : r.error().Message(), c.want);
  }
  store_->fail = false;
  // Without a ladle document there is no layout to search, so the answer is the same as for an
  // unknown host.
  store_->docs.ladle.reset();
  auto r = Make()->Exec(Context::Background(), {.IsUser = true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "host node1 not found int ladle data");
}

TEST_F(IntCheckTest, ThroughTheManager) {
  Manager m(log_, {{kMethod, MakeCommandHandler(Make())}});
  struct Case {
    std::string params;
    std::string result;
  };
  // The catalog request uses up both zeros, one per keeper, and the user request meets the 2 at
  // its first keeper. The refused requests in between start no process and so take no line;
  // reordering the cases would change which status each one gets.
  Exits("0\n0\n2\n");
  const std::vector<Case> cases = {
      {R"({"catalog":true})", R"({"success":true,"data":"success"})"},
      {R"({"system":true,"output":true})", R"({"success":false,"error":"invalid params"})"},
      {R"({})", R"({"success":false,"error":"invalid params"})"},
      {"null", R"({"success":false,"error":"invalid params"})"},
      {R"({"user":"yes"})", R"({"success":false,"error":"invalid params"})"},
      {R"({"user":true})",
       R"({"success":false,"error":"checksum validation revealed changes in one or more of the controlled objects"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto req = json::Decode<http::dto::RequestRPC>(R"({"id":"a","method":"pg_fixity_audit","params":)" + c.params + "}");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(json::Encode(ExecuteRPC(Context::Background(), m, *req)), c.result);
  }
}

TEST(IntCheckConfig, RequiresStoreAndFactory) {
  // The factory is given, so the missing store alone causes the refusal.
  auto no_store = Command::New(Config{nullptr, nullptr, std::make_shared<exec::OsCommandFactory>(), "n"});
  ASSERT_FALSE(no_store.has_value());
  EXPECT_EQ(no_store.error().Message(), "invalid cluster store");
  EXPECT_EQ(DefaultProgram(), std::string(settings::QuillmarBinPath) + "/pg_fixity_audit");
}

}  // namespace
}  // namespace quillmar::commands::intcheck
