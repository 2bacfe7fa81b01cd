// The HTTP interface of the whole daemon: restart through the watch loop, RPC requests executed
// by the loop, the role checks over the keepers that the service manager runs, and what hostile
// clients can and cannot do to a running daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <regex>

#include "core/files.h"
#include "core/process.h"
#include "http/api/server.h"
#include "metric/meter.h"
#include "quillmard/manager.h"
#include "support/etcd_fixture.h"
#include "support/node_harness.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/test_services.h"
#include "token/token.h"

namespace quillmar {
namespace {

using testing::NodeHarness;

// Gives 0 when no free port is found; StartNode then polls a URL on port 0, gets no 200 and fails
// there.
int FreePort() { return testing::FreeLoopbackPort().value_or(0); }

// A code of 0 means that curl gave no HTTP status, so a comparison with a real status fails
// without a separate error check.
struct Reply {
  int code = 0;
  std::string body;
};

// curl, as an operator or a load balancer would ask.
Reply Curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(Context::Background(), ProcessOptions{.argv = argv, .search_path = true});
  if (!r) return {};
  // The -w format puts a newline and the status after the body, so the last newline is the
  // separator even if the body has its own. For a body of "ok\n" the output is "ok\n\n200", which
  // splits into "ok\n" and 200.
  const auto nl = r->output.rfind('\n');
  Reply out;
  out.body = r->output.substr(0, nl);
  out.code = std::atoi(r->output.substr(nl + 1).c_str());
  return out;
}

// SetUp prepares etcd, the node's harness and a signed token but starts no daemon. A test calls
// StartNode itself, and may do so repeatedly, because port_ and therefore Url() are only
// meaningful after it.
class HttpE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeHarness::Supported()) GTEST_SKIP() << "the node harness needs root (namespaces)";
    auto etcd = testing::EtcdCluster::Start();
    ASSERT_TRUE(etcd) << etcd.error().Message();
    etcd_ = std::move(*etcd);
    auto h = NodeHarness::Create({"node1"});
    ASSERT_TRUE(h) << h.error().Message();
    harness_ = std::move(*h);
    token::Key key{};
    std::copy(harness_->TokenKey().begin(), harness_->TokenKey().end(), key.begin());
    // The token has to be signed with the harness's own key, since the tests expect the daemon on
    // that node to accept it.
    auto tok = token::Sign(key, "HS256", json::Value{{"sub", "quillmarctl"}});
    ASSERT_TRUE(tok) << tok.error().Message();
    bearer_ = "Authorization: Bearer " + *tok;
  }
  void StartNode() {
    // Each start picks a new port and passes it as both the API port and the monitor port, so one
    // Url() reaches /healthz, /metrics and the /quillmard/v1 routes.
    port_ = FreePort();
    ASSERT_TRUE(harness_->Start("node1", {"--cluster-name", "c1", "--store-endpoints", etcd_->Endpoints(),
                                          "--log-level", "debug", "--api-port", std::to_string(port_),
                                          "--monitor-port", std::to_string(port_)}));
    // Serving once the health check answers.
    for (int i = 0; i < 200; ++i) {
      // The only successful way out. After 200 tries, at least 10 s of sleeping, the loop falls
      // through to FAIL, which prints the daemon's own output.
      if (Curl({Url("/healthz")}).code == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << harness_->Node("node1")->Output();
  }
  std::string Url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // Members are destroyed in reverse order, so the harness with its node goes before the etcd that
  // the node uses.
  std::unique_ptr<testing::EtcdCluster> etcd_;
  std::unique_ptr<NodeHarness> harness_;
  std::string bearer_;
  int port_ = 0;
};

TEST_F(HttpE2E, RestartEndsTheProcess) {
  // The orderly flag selects which of two log messages must appear. No parameter, "false" in
  // either case and "0" take the direct path; "yes" takes the orderly one.
  struct Case {
    std::string query;
    bool orderly;
  } cases[] = {{"", false}, {"?all=false", false}, {"?all=FALSE", false}, {"?all=0", false}, {"?all=yes", true}};
  for (const auto& c : cases) {
    // The previous case ended the process, so every case needs a new one.
    StartNode();
    // Asked first on purpose: if a request without a token were obeyed, the authorized request
    // after it would find the daemon going away.
    EXPECT_EQ(Curl({Url("/quillmard/v1/restart" + c.query)}).code, 401) << "no token";
    const Reply r = Curl({"-H", bearer_, Url("/quillmard/v1/restart" + c.query)});
    EXPECT_EQ(r.code, 200) << c.query << " " << r.body;
    auto status = harness_->Node("node1")->WaitFor(Duration::Seconds(20));
    ASSERT_TRUE(status) << c.query;
    EXPECT_EQ(*status, 0) << c.query;
    const std::string out = harness_->Node("node1")->Output();
    // Both messages are checked in both directions, so a case that took the two paths together
    // would fail too. For "?all=0" the first must be present and the second absent.
    EXPECT_EQ(out.find("get restart quillmard command") != std::string::npos, !c.orderly) << c.query << out;
    EXPECT_EQ(out.find("stopping quillmard") != std::string::npos, c.orderly) << c.query << out;
  }
}

TEST_F(HttpE2E, RpcRequestsRunInTheWatchLoop) {
  StartNode();
  // The 200 for the POST only says that the request was taken. The outcome is fetched separately
  // under the same id, and an unknown method is enough to get one.
  Reply r = Curl({"-H", bearer_, "-X", "POST", "-d", R"({"id":"req-1","method":"no_such_method"})",
                  Url("/quillmard/v1/commands")});
  ASSERT_EQ(r.code, 200) << r.body;
  // Up to 100 polls 50 ms apart. The last reply stays in r, so the assertion after the loop shows
  // what the daemon said if the result never came.
  for (int i = 0; i < 100; ++i) {
    r = Curl({"-H", bearer_, Url("/quillmard/v1/commands/req-1")});
    if (r.code == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(r.code, 200) << r.body;
  // A failed command is still an HTTP 200; the failure is reported in the body.
  EXPECT_NE(r.body.find(R"("success":false)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("unknown method"), std::string::npos) << r.body;
}

// The daemon's resident memory in KiB, from /proc.
long ResidentKiB(pid_t pid) {
  auto status = ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return -1;
  const size_t at = status->find("VmRSS:");
  // "VmRSS:" is six characters long, so the number is read from just behind the colon. atol skips
  // the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
  return at == std::string::npos ? -1 : std::atol(status->c_str() + at + 6);
}

// Has no "Connection: close", so under HTTP/1.1 the connection stays open afterwards. The
// keep-alive and pipelining cases depend on that.
std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: node1\r\n\r\n"; }

// Clients that try to wear the daemon down, one after another, each answered or refused within
// its limit; after each, the daemon still runs and its role check still answers. The ceiling
// comes first, while no earlier connection can still be on the daemon's books.
TEST_F(HttpE2E, HostileClients) {
  using testing::RawConnection;
  using testing::StatusOf;
  using namespace std::chrono_literals;
  // Room for the ceiling's worth of connections on this side too.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // A process may raise its soft limit up to the hard limit without privileges. The change lasts
  // for the rest of the test process.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  // The margin above 4096 covers the extra connection and whatever else this process has open.
  if (rl.rlim_cur < 6000) GTEST_SKIP() << "needs 6000 open files, the hard limit is " << rl.rlim_max;
  StartNode();
  const pid_t pid = harness_->Node("node1")->Pid();
  // Makes sure that the pid is the daemon's and not a wrapper's, because the memory check below
  // reads this process. The kernel ends comm with a newline.
  ASSERT_EQ(ReadFile(fmt::format("/proc/{}/comm", pid)).value_or(""), "quillmard\n");

  // The node runs no keeper: an answered master check says 500.
  constexpr int kAnswered = 500;
  // Opens a new connection each time, so it also shows that the daemon still admits newcomers.
  auto role_check = [&] {
    RawConnection c(port_);
    return StatusOf(
        c.Exchange("GET /quillmard/v1/master HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n", 1, 2s).text);
  };
  auto elapsed_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::steady_clock::now() - t;
  };
  // Ends in CRLF so that it can be pasted straight in front of the next header line; curl gets
  // bearer_ without it.
  const std::string token_header = bearer_ + "\r\n";

  struct Case {
    std::string name;
    std::function<void()> run;
  };
  // The cases share one daemon and its counters. The last one expects exactly 5000 unmatched GET
  // requests, so no earlier case may GET a path that has no route.
  const std::vector<Case> cases = {
      {"a connection beyond the ceiling of 4096",
       [&] {
         std::vector<RawConnection> held;
         held.reserve(4096);
         for (int i = 0; i < 4096; ++i) {
           held.emplace_back(port_);
           ASSERT_TRUE(held.back().Send(Get("/healthz")));
         }
         // Answered, so all of them are open and kept alive.
         for (const auto& c : held) ASSERT_EQ(StatusOf(testing::ReadResponses(c.fd(), 1, 5s).text), 200);
         RawConnection extra(port_);
         // The extra client sends nothing and must be closed without a byte. The 1.5 s wait is no
         // longer than the shortest time the slow-header case accepts, so a header timeout, which
         // answers 400, is not mistaken for this refusal.
         const auto refused = testing::ReadResponses(extra.fd(), 1, 1500ms);
         EXPECT_TRUE(refused.closed);
         EXPECT_EQ(refused.text, "");
         held.clear();
         int status = 0;
         // The daemon needs a moment to notice 4096 closed connections, so the check is repeated
         // for up to 100 rounds, 20 ms apart.
         for (int i = 0; i < 100 && (status = role_check()) != kAnswered; ++i)
           std::this_thread::sleep_for(20ms);
         EXPECT_EQ(status, kAnswered);
       }},
      {"TRACE and CONNECT on a route",
       [&] {
         for (const std::string method : {"TRACE", "CONNECT"}) {
           const auto got =
               RawConnection(port_).Exchange(method + " /quillmard/v1/master HTTP/1.1\r\nHost: n\r\n\r\n");
           EXPECT_EQ(StatusOf(got.text), 405) << method;
           // The CRLF on both sides pins the whole header line: GET must be the only method
           // listed.
           EXPECT_NE(got.text.find("\r\nAllow: GET\r\n"), std::string::npos) << got.text;
         }
       }},
      {"a body of nested brackets up to the size limit",
       [&] {
         const std::string head = R"({"id":"deep","method":"pg_fixity_audit","params":)";
         // Fills the body to exactly 1 MiB. The head has 49 bytes and the closing brace one, so
         // depth is (1048576 - 49 - 1) / 2 = 524263 and the body is 49 + 2 * 524263 + 1 = 1048576
         // bytes.
         const size_t depth = ((1 << 20) - head.size() - 1) / 2;
         const std::string body = head + std::string(depth, '[') + std::string(depth, ']') + "}";
         const auto got = RawConnection(port_).Exchange(
             fmt::format("POST /quillmard/v1/commands HTTP/1.1\r\nHost: n\r\n{}Content-Length: {}\r\n\r\n",
                         token_header, body.size()) +
                 body,
             1, 5s);
         EXPECT_EQ(StatusOf(got.text), 400) << got.text.substr(0, 200);
         // The reply must end in the generic error, with nothing of the input echoed.
         EXPECT_TRUE(got.text.ends_with("\r\n\r\n{\"version\":\"v1\",\"error\":\"Bad Request\"}\n"))
             << got.text;
       }},
      {"a chunked body of 20 MiB without a token",
       [&] {
         const long before = ResidentKiB(pid);
         RawConnection c(port_);
         c.Send("POST /quillmard/v1/commands HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n");
         const auto start = std::chrono::steady_clock::now();
         // Sending needs its own thread: a daemon that answers early may stop reading, and a
         // single thread would then hang in Send before it could read the answer.
         std::thread sender([&c] {
           // The size line is hexadecimal: 10000 means 65536 bytes, and 320 such chunks make 20
           // MiB.
           const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
           for (int i = 0; i < 320 && c.Send(chunk); ++i) {
           }
           c.Send("0\r\n\r\n");
         });
         const auto got = testing::ReadResponses(c.fd(), 1, 10s);
         const auto took = elapsed_since(start);
         ::shutdown(c.fd(), SHUT_RDWR);  // the sender stops at its next write
         sender.join();
         EXPECT_TRUE(StatusOf(got.text) == 413 || StatusOf(got.text) == 401) << got.text;
         EXPECT_LT(took, 3s);
         const long after = ResidentKiB(pid);
         // The bound is 4 MiB, a fifth of the body, so a daemon that kept the whole body in memory
         // would exceed it.
         EXPECT_LT(after - before, 4 * 1024)
             << "resident memory " << before << " kB before, " << after << " kB after";
       }},
      {"a header of 100,000 lines",
       [&] {
         std::string lines = "GET /quillmard/v1/master HTTP/1.1\r\nHost: n\r\n";
         // Each line is 13 bytes, so the header grows to about 1.3 MB.
         for (int i = 0; i < 100000; ++i) lines += "X-Filler: y\r\n";
         lines += "\r\n";
         const auto start = std::chrono::steady_clock::now();
         const auto got = RawConnection(port_).Exchange(lines, 1, 5s);
         EXPECT_LT(elapsed_since(start), 3s);
         // Refused: 431, or closed without an answer.
         EXPECT_TRUE(StatusOf(got.text) == 431 || (got.closed && got.text.empty())) << got.text;
       }},
      {"a header sent one byte per second",
       [&] {
         RawConnection c(port_);
         const std::string header = Get("/quillmard/v1/master");
         const auto start = std::chrono::steady_clock::now();
         testing::Received got;
         for (size_t i = 0; i < header.size() && !got.closed; ++i) {
           c.Send(header.substr(i, 1));
           // The read waits up to a second for an answer or a close, which also sets the pace of
           // one byte per second.
           const auto part = testing::ReadResponses(c.fd(), 1, 1s);
           got.text += part.text;
           got.closed = part.closed;
         }
         const auto took = elapsed_since(start);
         EXPECT_TRUE(got.closed);
         EXPECT_EQ(StatusOf(got.text), 400) << got.text;
         // The header is 50 bytes long and would take about 50 s, so a close within this window
         // shows that the time limit covers the header as a whole and is not renewed by each byte.
         EXPECT_GE(took, 1500ms);
         EXPECT_LT(took, 3500ms);
       }},
      {"an idle keep-alive connection",
       [&] {
         RawConnection c(port_);
         ASSERT_EQ(StatusOf(c.Exchange(Get("/healthz")).text), 200);
         const auto closed = testing::WaitClosed(c.fd(), 10s);
         ASSERT_TRUE(closed.has_value());
         // Bounded on both sides: closing too early would break clients that reuse connections,
         // closing too late would let idle ones pile up.
         EXPECT_GE(*closed, 4s);
         EXPECT_LT(*closed, 7s);
       }},
      {"1,000 idle keep-alive connections and 64 slow headers",
       [&] {
         std::vector<RawConnection> idle;
         for (int i = 0; i < 1000; ++i) {
           idle.emplace_back(port_);
           ASSERT_TRUE(idle.back().Send(Get("/healthz")));
         }
         for (const auto& c : idle) ASSERT_EQ(StatusOf(testing::ReadResponses(c.fd(), 1, 5s).text), 200);
         std::vector<RawConnection> slow;
         for (int i = 0; i < 64; ++i) {
           slow.emplace_back(port_);
           // Stops in the middle of a header name, so the daemon has to keep waiting for the rest.
           ASSERT_TRUE(slow.back().Send("GET /quillmard/v1/master HTTP/1.1\r\nHo"));
         }
         const auto start = std::chrono::steady_clock::now();
         EXPECT_EQ(role_check(), kAnswered);
         // One second is less than the 1.5 s for which a slow header is at least tolerated, so the
         // answer can't come from waiting until the slow clients are dropped.
         EXPECT_LT(elapsed_since(start), 1s);
       }},
      {"5,000 made-up paths",
       [&] {
         RawConnection c(port_);
         // All requests are pipelined on one connection. Sending and reading must overlap, or both
         // sides could block on full socket buffers.
         std::thread sender([&c] {
           for (int i = 0; i < 5000; ++i) c.Send(Get(fmt::format("/made-up/{}?q={}", i, i)));
         });
         const auto got = testing::ReadResponses(c.fd(), 5000, 30s);
         sender.join();
         EXPECT_EQ(testing::CompleteResponses(got.text), 5000);
         // Scrapes see new counts once per second.
         const std::string series =
             R"(quillmard_request{code="404",method="GET",service_name="quillmard",url="unmatched"} 5000)";
         Reply metrics;
         for (int i = 0; i < 100; ++i) {
           metrics = Curl({Url("/metrics")});
           if (metrics.body.find(series) != std::string::npos) break;
           std::this_thread::sleep_for(50ms);
         }
         EXPECT_NE(metrics.body.find(series), std::string::npos) << metrics.body;
         // Paths without a route share the label "unmatched". A label per path would let clients
         // grow the exposition without bound; here it must stay below 16 KiB.
         EXPECT_EQ(metrics.body.find("made-up"), std::string::npos);
         EXPECT_LT(metrics.body.size(), 16u << 10);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT inside a case only leaves its lambda, so the checks below still run for it.
    c.run();
    // A zero wait just polls: a value would mean that the process has ended.
    ASSERT_FALSE(harness_->Node("node1")->WaitFor(Duration(0)).has_value())
        << harness_->Node("node1")->Output();
    EXPECT_EQ(role_check(), kAnswered);
  }
}

// The role checks read the roles that the service manager's keepers publish.
TEST(RoleChecks, FollowTheKeepersOnTheNode) {
  // Shared by the manager, whose keepers publish into it, and the server, which reads it through a
  // pointer. Declared first, so it outlives both.
  ha::common::KeeperRoles roles;
  auto factory = std::make_shared<testing::TestServiceFactory>();
  daemon::NodeContext node;
  node.flags.ClusterName = "c1";
  node.hostname = "node1";
  daemon::Manager manager(node, factory, roles);
  auto meter = metric::New(metric::DaemonOptions());
  ASSERT_TRUE(meter);

  // Written by the listen callback on the server's thread and polled here, hence atomic. It stays
  // 0 until the server is listening.
  std::atomic<int> port{0};
  http::api::ServersConfig cfg;
  cfg.cluster_name = "c1";
  cfg.keeper_roles = &roles;
  cfg.metrics = *meter;
  cfg.options = {http::WithListenCallback([&](int p) { port = p; })};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread server([&, c = ctx] { http::api::StartServers(c, cfg); });
  for (int i = 0; i < 200 && port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(port, 0);
  auto check = [&](const char* which) {
    return Curl({fmt::format("http://127.0.0.1:{}/quillmard/v1/{}", port.load(), which)}).code;
  };
  entities::cluster::LadleData ladle;
  entities::cluster::ClusterData cluster;
  // The role is set before the keeper is started, since the factory supplies it. The wait of up to
  // 200 rounds keeps a check from running before the role is published.
  auto start = [&](int64_t uid, const char* role) {
    factory->SetKeeperRole(role);
    ASSERT_TRUE(manager.StartKeeper(ladle, cluster, "rg1", uid, false, 5432, 7432, nullptr, nullptr, nullptr,
                                    nullptr));
    const std::string name = daemon::KeeperServiceName("c1", "rg1", uid);
    for (int i = 0; i < 200 && !roles.Load(name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // KillService returns a handle to wait on; without the wait the next check could still see the
  // old keeper.
  auto stop = [&](int64_t uid) {
    auto end = manager.KillService(daemon::KeeperServiceName("c1", "rg1", uid));
    ASSERT_TRUE(end);
    (*end)->Wait();
  };

  // No keeper: the node's role is "undefined".
  EXPECT_EQ(check("master"), 500);
  EXPECT_EQ(check("replica"), 500);
  start(1, "master");
  EXPECT_EQ(check("master"), 200);
  EXPECT_EQ(check("replica"), 500);
  stop(1);
  start(2, "standby");
  EXPECT_EQ(check("master"), 500);
  EXPECT_EQ(check("replica"), 200);
  stop(2);
  start(3, "undefined");
  // A keeper with the role "undefined" answers like a node without keepers.
  EXPECT_EQ(check("master"), 500);
  EXPECT_EQ(check("replica"), 500);
  // Two keepers on the node: neither check can speak for the node.
  start(4, "master");
  // Keeper 3 was left running on purpose, so keeper 4 is the second. The answer is 404 even though
  // one of the two is a master.
  EXPECT_EQ(check("master"), 404);
  EXPECT_EQ(check("replica"), 404);
  stop(3);
  stop(4);
  // StartServers runs until its context is cancelled, so this has to come before the join.
  cancel();
  server.join();
}

}  // namespace
}  // namespace quillmar
