// The HTTP interface of the whole daemon: restart through the watch loop, RPC requests executed
// by the loop, and the role checks over the keepers that the service manager runs.
#include <signal.h>

#include <atomic>
#include <regex>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/process.h"
#include "http/api/server.h"
#include "metric/meter.h"
#include "quillmard/manager.h"
#include "support/etcd_fixture.h"
#include "support/node_harness.h"
#include "support/ports.h"
#include "support/test_services.h"
#include "token/token.h"

namespace quillmar {
namespace {

using testing::NodeHarness;

int FreePort() { return testing::FreeLoopbackPort().value_or(0); }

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
  const auto nl = r->output.rfind('\n');
  Reply out;
  out.body = r->output.substr(0, nl);
  out.code = std::atoi(r->output.substr(nl + 1).c_str());
  return out;
}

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
    auto tok = token::Sign(key, "HS256", json::Value{{"sub", "quillmarctl"}});
    ASSERT_TRUE(tok) << tok.error().Message();
    bearer_ = "Authorization: Bearer " + *tok;
  }
  void StartNode() {
    port_ = FreePort();
    ASSERT_TRUE(harness_->Start("node1", {"--cluster-name", "c1", "--store-endpoints", etcd_->Endpoints(),
                                          "--log-level", "debug", "--api-port", std::to_string(port_),
                                          "--monitor-port", std::to_string(port_)}));
    // Serving once the health check answers.
    for (int i = 0; i < 200; ++i) {
      if (Curl({Url("/healthz")}).code == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << harness_->Node("node1")->Output();
  }
  std::string Url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  std::unique_ptr<testing::EtcdCluster> etcd_;
  std::unique_ptr<NodeHarness> harness_;
  std::string bearer_;
  int port_ = 0;
};

TEST_F(HttpE2E, RestartEndsTheProcess) {
  struct Case {
    std::string query;
    bool orderly;
  } cases[] = {{"", false}, {"?all=false", false}, {"?all=FALSE", false}, {"?all=0", false}, {"?all=yes", true}};
  for (const auto& c : cases) {
    StartNode();
    EXPECT_EQ(Curl({Url("/quillmard/v1/restart" + c.query)}).code, 401) << "no token";
    const Reply r = Curl({"-H", bearer_, Url("/quillmard/v1/restart" + c.query)});
    EXPECT_EQ(r.code, 200) << c.query << " " << r.body;
    auto status = harness_->Node("node1")->WaitFor(Duration::Seconds(20));
    ASSERT_TRUE(status) << c.query;
    EXPECT_EQ(*status, 0) << c.query;
    const std::string out = harness_->Node("node1")->Output();
    EXPECT_EQ(out.find("get restart quillmard command") != std::string::npos, !c.orderly) << c.query << out;
    EXPECT_EQ(out.find("stopping quillmard") != std::string::npos, c.orderly) << c.query << out;
  }
}

TEST_F(HttpE2E, RpcRequestsRunInTheWatchLoop) {
  StartNode();
  Reply r = Curl({"-H", bearer_, "-X", "POST", "-d", R"({"id":"req-1","method":"no_such_method"})",
                  Url("/quillmard/v1/commands")});
  ASSERT_EQ(r.code, 200) << r.body;
  for (int i = 0; i < 100; ++i) {
    r = Curl({"-H", bearer_, Url("/quillmard/v1/commands/req-1")});
    if (r.code == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_NE(r.body.find(R"("success":false)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("unknown method"), std::string::npos) << r.body;
}

// The role checks read the roles that the service manager's keepers publish.
TEST(RoleChecks, FollowTheKeepersOnTheNode) {
  ha::common::KeeperRoles roles;
  auto factory = std::make_shared<testing::TestServiceFactory>();
  daemon::NodeContext node;
  node.flags.ClusterName = "c1";
  node.hostname = "node1";
  daemon::Manager manager(node, factory, roles);
  auto meter = metric::New(metric::DaemonOptions());
  ASSERT_TRUE(meter);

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
  auto start = [&](int64_t uid, const char* role) {
    factory->SetKeeperRole(role);
    ASSERT_TRUE(manager.StartKeeper(ladle, cluster, "rg1", uid, false, 5432, 7432, nullptr, nullptr, nullptr));
    const std::string name = daemon::KeeperServiceName("c1", "rg1", uid);
    for (int i = 0; i < 200 && !roles.Load(name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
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
  EXPECT_EQ(check("master"), 500);
  EXPECT_EQ(check("replica"), 500);
  // Two keepers on the node: neither check can speak for the node.
  start(4, "master");
  EXPECT_EQ(check("master"), 404);
  EXPECT_EQ(check("replica"), 404);
  stop(3);
  stop(4);
  cancel();
  server.join();
}

}  // namespace
}  // namespace quillmar
