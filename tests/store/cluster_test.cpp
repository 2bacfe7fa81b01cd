// Behaviour when etcd members go away, the lock session's loss, and TLS: each test runs its
// own etcd, since it stops or reconfigures it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "store/etcd/client.h"
#include "store/etcd_store.h"
#include "store_test_util.h"
#include "support/etcd_fixture.h"
#include "support/eventually.h"

extern char** environ;

namespace quillmar::store {
namespace {

using testing::EtcdCluster;
using Clock = std::chrono::steady_clock;

TEST(Unavailable, RetrierGivesUpOrEndsWithTheCaller) {
  auto etcd = EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().Message();
  OpenOptions o;
  o.ClusterName = "cluster0";
  o.Endpoints = (*etcd)->Endpoints();
  auto s = Open(o);  // the defaults: 5 attempts, 1 s pauses
  ASSERT_TRUE(s) << s.error().Message();
  auto ctx = Context::Background();
  ASSERT_TRUE((*s)->Put(ctx, "k", "v"));
  (*etcd)->KillMember(0);

  // Every attempt fails fast (connection refused); the pauses make up the time.
  auto start = Clock::now();
  auto got = (*s)->Get(ctx, "k");
  const double took = SecondsSince(start);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Message().empty());
  EXPECT_GE(took, 5.0) << "five attempts, each followed by a pause of 1 s";
  EXPECT_LT(took, 12.0);

  // A caller that gives up ends the wait at once.
  auto [cctx, cancel] = WithCancel(ctx);
  std::thread([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  }).detach();
  start = Clock::now();
  auto put = (*s)->Put(cctx, "k", "v2");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "context canceled");
  EXPECT_LT(SecondsSince(start), 1.0);
}

TEST(ThreeMembers, RequireLeaderWatchIsCancelledWhenTheLeaderIsLost) {
  auto etcd = EtcdCluster::Start({.members = 3});
  ASSERT_TRUE(etcd) << etcd.error().Message();
  // Talk to member 0 only, so the watch stays on the member that loses its leader.
  auto client = etcd::Client::New({.Endpoints = {(*etcd)->Endpoint(0)}});
  ASSERT_TRUE(client) << client.error().Message();
  auto ctx = Context::Background();
  etcd::WatchOptions rl;
  rl.RequireLeader = true;
  auto w = (*client)->Watch(ctx, "quillmar/cluster0/data/ladle", rl);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*client)->Put(ctx, "quillmar/cluster0/data/ladle", "{}"));
  auto [rctx, rcancel] = WithTimeout(ctx, Duration::Seconds(5));
  auto change = (*w)->Recv(rctx);
  ASSERT_TRUE(change) << change.error().Message();
  EXPECT_FALSE(change->Canceled);

  (*etcd)->StopMember(1);
  (*etcd)->StopMember(2);
  auto [lctx, lcancel] = WithTimeout(ctx, Duration::Seconds(20));
  auto cancelled = (*w)->Recv(lctx);
  lcancel();
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_TRUE(cancelled->Canceled);
  ASSERT_TRUE(cancelled->Err.has_value());
  EXPECT_TRUE(cancelled->Err->SameAs(etcd::ErrNoLeader)) << cancelled->Err->Message();
  auto closed = (*w)->Recv(ctx);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrChannelClosed));

  // A new require-leader watch is refused while there is no leader. (Right after the loss the
  // member may still be closing its streams, which refuses the watch with a broken stream
  // first; it is asked again until it answers.)
  std::string last;
  const bool refused = testing::Eventually(
      [&] {
        auto again = (*client)->Watch(ctx, "quillmar/cluster0/data/ladle", rl);
        EXPECT_FALSE(again) << "a require-leader watch was accepted without a leader";
        if (again) return true;
        last = again.error().Message();
        return again.error().SameAs(etcd::ErrNoLeader);
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(refused) << last;
}

// The child's side of SessionLoss: hold a lock until the process ends.
TEST(SessionLossChild, DISABLED_HoldLock) {
  const char* endpoints = std::getenv("QM_TEST_ETCD_ENDPOINTS");
  ASSERT_NE(endpoints, nullptr);
  // Only standard output is examined by the parent.
  FILE* devnull = std::fopen("/dev/null", "w");
  ::dup2(::fileno(devnull), 2);
  OpenOptions o;
  o.ClusterName = "cluster0";
  o.Endpoints = endpoints;
  o.SessionTimeout = 2;
  auto s = Open(o);
  ASSERT_TRUE(s);
  auto lock = (*s)->Lock(Context::Background(), "quillmar/cluster0/data/metalock");
  ASSERT_TRUE(lock);
  std::fputs("locked\n", stdout);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::fputs("still running\n", stdout);
}

TEST(SessionLoss, LosingTheSessionWhileHoldingALockEndsTheProcess) {
  auto etcd = EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().Message();
  ProcessOptions o;
  auto self = ReadFile("/proc/self/exe");  // just to make sure it exists
  ASSERT_TRUE(self);
  o.argv = {"/proc/self/exe", "--gtest_filter=SessionLossChild.DISABLED_HoldLock",
            "--gtest_also_run_disabled_tests"};
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  o.argv[0] = std::string(exe, static_cast<size_t>(n));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("QM_TEST_ETCD_ENDPOINTS=" + (*etcd)->Endpoints());
  o.env = env;
  auto child = Process::Start(o);
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(testing::WaitForOutput(**child, "locked\n", Duration::Seconds(20))) << (*child)->Output();

  (*etcd)->KillMember(0);
  const auto start = Clock::now();
  auto code = (*child)->WaitFor(Duration::Seconds(20));
  ASSERT_TRUE(code.has_value()) << "the lock holder kept running without its session";
  EXPECT_EQ(*code, 1);
  EXPECT_LT(SecondsSince(start), 10.0);
  const std::string out = (*child)->Output();
  EXPECT_NE(out.find(std::string(kSessionLostMessage) + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("still running"), std::string::npos) << out;
}

TEST(TLS, OpensWithCAAndClientCertificate) {
  auto etcd = EtcdCluster::Start({.tls = true});
  ASSERT_TRUE(etcd) << etcd.error().Message();
  OpenOptions o;
  o.ClusterName = "cluster0";
  o.Endpoints = (*etcd)->Endpoints();
  o.CAFile = (*etcd)->CAFile();
  o.CertFile = (*etcd)->CertFile();
  o.KeyFile = (*etcd)->KeyFile();
  o.Timeout = Duration::Seconds(3);
  {
    auto s = Open(o);
    ASSERT_TRUE(s) << s.error().Message();
    auto ctx = Context::Background();
    ASSERT_TRUE((*s)->Put(ctx, "tls/k", "v"));
    auto got = (*s)->Get(ctx, "tls/k");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->Value, "v");
    auto w = (*s)->Watch(ctx, "tls/k", {.RequireLeader = true});
    ASSERT_TRUE(w) << w.error().Message();
  }

  // Usable files but the wrong trust or no client certificate: the handshake fails.
  struct Unusable {
    const char* name;
    std::string ca, cert, key;
  };
  const Unusable unusable[] = {
      {"no client certificate", (*etcd)->CAFile(), "", ""},
      {"only a certificate, no key", (*etcd)->CAFile(), (*etcd)->CertFile(), ""},
      {"platform roots do not trust the test CA", "", (*etcd)->CertFile(), (*etcd)->KeyFile()},
  };
  for (const auto& u : unusable) {
    SCOPED_TRACE(u.name);
    OpenOptions b = o;
    b.CAFile = u.ca;
    b.CertFile = u.cert;
    b.KeyFile = u.key;
    b.Timeout = Duration::Milliseconds(700);
    auto s = Open(b);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "etcd cluster unavailable");
  }
}

TEST(TLS, BadFilesFailBeforeConnecting) {
  auto dir = MakeTempDir("qm-tls-");
  ASSERT_TRUE(dir);
  auto etcd = EtcdCluster::Start({.tls = true});
  ASSERT_TRUE(etcd) << etcd.error().Message();
  const std::string garbage = *dir + "/garbage.pem", bad_block = *dir + "/bad.pem";
  ASSERT_TRUE(WriteFileAtomic(garbage, "not a certificate\n"));
  ASSERT_TRUE(WriteFileAtomic(bad_block, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  struct Case {
    const char* name;
    std::string ca, cert, key;
  };
  const Case cases[] = {
      {"missing CA file", *dir + "/absent.pem", "", ""},
      {"unreadable CA (a directory)", *dir, "", ""},
      {"CA without PEM data", garbage, "", ""},
      {"CA with a malformed certificate", bad_block, "", ""},
      {"missing certificate", (*etcd)->CAFile(), *dir + "/absent.crt", (*etcd)->KeyFile()},
      {"malformed key", (*etcd)->CAFile(), (*etcd)->CertFile(), garbage},
      {"key of another certificate", (*etcd)->CAFile(), (*etcd)->CertFile(),
       (*etcd)->Dir() + "/tls/server.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenOptions o;
    o.ClusterName = "cluster0";
    o.Endpoints = "http://127.0.0.1:1," + (*etcd)->Endpoint(0);  // one https piece switches TLS on
    o.CAFile = c.ca;
    o.CertFile = c.cert;
    o.KeyFile = c.key;
    auto s = Open(o);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with("failed to create store tls config: "))
        << s.error().Message();
    EXPECT_EQ(s.error().Message().find("BEGIN"), std::string::npos) << "no file contents in errors";
  }
  (void)RemoveAll(*dir);
}

}  // namespace
}  // namespace quillmar::store
