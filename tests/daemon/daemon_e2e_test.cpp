// The real quillmard binary as nodes of a cluster, against a real etcd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "core/files.h"
#include "core/process.h"
#include "support/etcd_fixture.h"
#include "support/node_harness.h"
#include "support/ports.h"
#include "support/promtool.h"

namespace quillmar {
namespace {

using testing::EtcdCluster;
using testing::NodeHarness;

int FreePort() { return testing::FreeLoopbackPort().value_or(0); }

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeHarness::Supported()) GTEST_SKIP() << "the node harness needs root (namespaces)";
    auto etcd = EtcdCluster::Start();
    ASSERT_TRUE(etcd) << etcd.error().Message();
    etcd_ = std::move(*etcd);
    auto h = NodeHarness::Create({"node1", "node2", "node3"});
    ASSERT_TRUE(h) << h.error().Message();
    harness_ = std::move(*h);
    data_ = harness_->Dir() + "/data";
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
  }

  std::vector<std::string> Args(int port, const std::string& endpoints = "") {
    return {"--cluster-name",    "c1",
            "--store-endpoints", endpoints.empty() ? etcd_->Endpoints() : endpoints,
            "--log-level",       "debug",
            "--api-port",        std::to_string(port),
            "--monitor-port",    std::to_string(port)};
  }
  void Put(const std::string& key, const std::string& value) {
    auto r = etcd_->Etcdctl({"put", key, value});
    ASSERT_TRUE(r && r->status == 0) << (r ? r->output : r.error().Message());
  }
  std::string Get(const std::string& key, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"get", key, "--print-value-only"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = etcd_->Etcdctl(args);
    return r && r->status == 0 ? r->output : "";
  }
  void PublishLadle(const std::string& data_dir, const std::string& uuid = "uuid-e2e") {
    Put("quillmar/c1/data/ladle",
        R"({"FormatVersion":1,"Spec":{"Repfactor":3,"PlacementPolicy":"clover","DataDir":")" + data_dir +
            R"(","PGsInitialPort":6432,"TarvInitialPort":7432},"Layout":{"node1":{"Keepers":[]},)"
            R"("node2":null},"Clovers":{"0":["node1","node2"]},"CloverSeq":1,"ClusterUUID":")" +
            uuid + R"("})");
  }
  void PublishCluster() {
    Put("quillmar/c1/data/cluster",
        R"({"FormatVersion":1,"Spec":{"PgSuAuthMethod":"trust","PgSuUsername":"postgres","PgReplAuthMethod":"trust",)"
        R"("PgReplUsername":"repl","HaSpec":{"pgHBA":null,"masterDemotionEnabled":false},"FDWOptions":{}}})");
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // The daemon's metrics, as a scraper reads them.
  static std::string Scrape(int port) {
    auto r =
        RunProcess(Context::Background(),
                   ProcessOptions{.argv = {"curl", "-s", fmt::format("http://127.0.0.1:{}/metrics", port)},
                                  .search_path = true});
    return r ? r->output : "";
  }

  std::unique_ptr<EtcdCluster> etcd_;
  std::unique_ptr<NodeHarness> harness_;
  std::string data_;
};

TEST_F(DaemonE2E, ConnectsOnceTheStoreComesUp) {
  etcd_->StopMember(0);
  const int port = FreePort();
  ASSERT_TRUE(harness_->Start("node1", Args(port)));
  ASSERT_TRUE(harness_->WaitForOutput("node1", "failed to create store: ", Duration::Seconds(30)));
  // Retried every retryStoreConnInterval, counted each time; the HTTP interface answers meanwhile.
  for (int i = 0; i < 100 && Count(harness_->Node("node1")->Output(), "failed to create store: ") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(Count(harness_->Node("node1")->Output(), "failed to create store: "), 2u);
  const std::string metrics = Scrape(port);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(metrics, m, std::regex(R"(quillmard_etcd_errors_total\{[^}]*\} (\d+))")))
      << metrics;
  EXPECT_GE(std::stoi(m[1].str()), 1);

  ASSERT_TRUE(etcd_->RestartMember(0));
  ASSERT_TRUE(harness_->WaitForOutput("node1", "configuration not found", Duration::Seconds(30)))
      << harness_->Node("node1")->Output();
}

// The daemon's own gRPC (linked into it) speaks TLS to a store that accepts nothing else, with
// the client certificate the store demands.
TEST(DaemonTlsE2E, ReadsATlsOnlyStore) {
  if (!NodeHarness::Supported()) GTEST_SKIP() << "the node harness needs root (namespaces)";
  auto etcd = EtcdCluster::Start({.tls = true});
  ASSERT_TRUE(etcd) << etcd.error().Message();
  auto h = NodeHarness::Create({"node1"});
  ASSERT_TRUE(h) << h.error().Message();
  auto& harness = **h;
  ASSERT_TRUE(
      harness.Start("node1", {"--cluster-name", "c1", "--store-endpoints", (*etcd)->Endpoints(),
                              "--store-ca-file", (*etcd)->CAFile(), "--store-cert-file", (*etcd)->CertFile(),
                              "--store-key", (*etcd)->KeyFile(), "--api-port", std::to_string(FreePort())}));
  EXPECT_TRUE(harness.WaitForOutput("node1", "configuration not found", Duration::Seconds(30)))
      << harness.Node("node1")->Output();
}

TEST_F(DaemonE2E, HeartbeatAndOrderlyStop) {
  ASSERT_TRUE(harness_->Start("node1", Args(FreePort())));
  ASSERT_TRUE(harness_->WaitForOutput("node1", "configuration not found", Duration::Seconds(30)));
  PublishLadle(data_);
  ASSERT_TRUE(
      harness_->WaitForOutput("node1", "ladledata exists, but clusterdata not", Duration::Seconds(30)));
  PublishCluster();

  // The heartbeat carries the applied cluster UUID, bound to a lease of bowlInfoTTL seconds.
  const std::string key = "quillmar/c1/data/quillmard/node1";
  std::string value;
  for (int i = 0; i < 100 && value.empty(); ++i) {
    value = Get(key);
    if (value.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(value, "{\"ClusterUUID\":\"uuid-e2e\"}\n");
  auto kv = etcd_->Etcdctl({"get", key, "-w", "json"});
  ASSERT_TRUE(kv);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(kv->output, m, std::regex(R"("lease":(\d+))"))) << kv->output;
  auto ttl = etcd_->Etcdctl({"lease", "timetolive", fmt::format("{:x}", std::stoull(m[1].str()))});
  ASSERT_TRUE(ttl);
  EXPECT_NE(ttl->output.find("granted with TTL(30s)"), std::string::npos) << ttl->output;

  // A service manager's reload (SIGHUP) and the user signals do not end the daemon.
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2}) harness_->Node("node1")->Signal(sig);
  ASSERT_TRUE(
      harness_->WaitForOutput("node1", "ignoring signal user defined signal 2", Duration::Seconds(10)))
      << harness_->Node("node1")->Output();
  EXPECT_NE(harness_->Node("node1")->Output().find("ignoring signal hangup"), std::string::npos);
  EXPECT_FALSE(Get(key).empty());

  auto status = harness_->Stop("node1", SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << harness_->Node("node1")->Output();
  const std::string out = harness_->Node("node1")->Output();
  EXPECT_NE(out.find("got signal terminated"), std::string::npos);
  EXPECT_NE(out.find("stopping quillmard"), std::string::npos);
  EXPECT_EQ(Get(key), "");  // deleted at once by the orderly stop

  // SIGKILL leaves the key to expire with its lease.
  ASSERT_TRUE(harness_->Start("node1", Args(FreePort())));
  for (int i = 0; i < 100 && Get(key).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(Get(key).empty());
  ASSERT_TRUE(harness_->Stop("node1", SIGKILL));
  EXPECT_FALSE(Get(key).empty());
}

TEST_F(DaemonE2E, HeartbeatReportsAStoreOutageAndRecovers) {
  PublishLadle(data_);
  PublishCluster();
  const int port = FreePort();
  ASSERT_TRUE(harness_->Start("node1", Args(port)));
  ASSERT_TRUE(harness_->WaitForOutput("node1", "updating quillmard info", Duration::Seconds(30)));
  auto gauge = [&] {
    std::smatch m;
    const std::string text = Scrape(port);
    return std::regex_search(text, m, std::regex(R"(quillmard_etcd_unavailable_time_seconds\{[^}]*\} (\d+))"))
               ? std::stoi(m[1].str())
               : -1;
  };
  etcd_->StopMember(0);
  ASSERT_TRUE(harness_->WaitForOutput("node1", "failed to update quillmard info: ", Duration::Seconds(30)));
  int seconds = 0;
  for (int i = 0; i < 100 && seconds < 2; ++i) {
    seconds = gauge();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GE(seconds, 2);
  EXPECT_FALSE(harness_->Node("node1")->WaitFor(Duration(0)).has_value());  // still running

  ASSERT_TRUE(etcd_->RestartMember(0));
  for (int i = 0; i < 150 && seconds != 0; ++i) {
    seconds = gauge();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(seconds, 0) << harness_->Node("node1")->Output();

  // The watches came back with the store: a new ladle is applied and published.
  PublishLadle(data_, "uuid-after-outage");
  std::string value;
  for (int i = 0; i < 150 && value.find("uuid-after-outage") == std::string::npos; ++i) {
    value = Get("quillmar/c1/data/quillmard/node1");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(value, "{\"ClusterUUID\":\"uuid-after-outage\"}\n");
}

// The heartbeat key lives on one lease that the daemon keeps alive: no rewrites while the value
// stays the same, a fresh lease when the old one is lost, and expiry a time to live after the
// daemon dies. A store timeout of 1 s in the environment makes bowlInfoTTL 6 s.
TEST_F(DaemonE2E, HeartbeatKeepsOneLeaseAliveAndExpiresWhenTheDaemonDies) {
  PublishLadle(data_);
  PublishCluster();
  const std::string key = "quillmar/c1/data/quillmard/node1";
  ASSERT_TRUE(harness_->Start("node1", Args(FreePort()), {"QMR_STORE_TIMEOUT=1s"}));
  struct Beat {
    int64_t mod = 0;
    uint64_t lease = 0;
  };
  // The key's modification revision and lease; zeros when it is absent.
  auto beat = [&] {
    Beat b;
    auto r = etcd_->Etcdctl({"get", key, "-w", "json"});
    std::smatch m;
    if (r && std::regex_search(r->output, m, std::regex(R"("mod_revision":(\d+))")))
      b.mod = std::stoll(m[1].str());
    if (r && std::regex_search(r->output, m, std::regex(R"("lease":(\d+))")))
      b.lease = std::stoull(m[1].str());
    return b;
  };
  auto wait_beat = [&](auto pred) {
    Beat b = beat();
    for (int i = 0; i < 150 && !pred(b); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      b = beat();
    }
    return b;
  };
  const Beat first = wait_beat([](const Beat& b) { return b.mod != 0; });
  ASSERT_NE(first.mod, 0) << harness_->Node("node1")->Output();
  ASSERT_NE(first.lease, 0u);
  auto ttl = etcd_->Etcdctl({"lease", "timetolive", fmt::format("{:x}", first.lease)});
  ASSERT_TRUE(ttl);
  EXPECT_NE(ttl->output.find("granted with TTL(6s)"), std::string::npos) << ttl->output;

  // Longer than the time to live: the key stays, never rewritten, on the same lease.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(9);
  while (std::chrono::steady_clock::now() < until) {
    const Beat b = beat();
    ASSERT_EQ(b.mod, first.mod) << harness_->Node("node1")->Output();
    ASSERT_EQ(b.lease, first.lease);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // A lease lost (revoked here; expired during an outage alike) takes the key with it; the
  // next renewal finds out and writes the key under a fresh lease.
  auto revoke = etcd_->Etcdctl({"lease", "revoke", fmt::format("{:x}", first.lease)});
  ASSERT_TRUE(revoke && revoke->status == 0);
  const Beat renewed = wait_beat([&](const Beat& b) { return b.lease != 0 && b.lease != first.lease; });
  ASSERT_NE(renewed.lease, 0u) << harness_->Node("node1")->Output();
  EXPECT_NE(renewed.lease, first.lease);
  EXPECT_NE(harness_->Node("node1")->Output().find("is gone, writing the key under a new lease"),
            std::string::npos);

  // An etcd restart: the renewals fail meanwhile and resume afterwards, so the key outlives
  // another time to live after the restart.
  etcd_->StopMember(0);
  ASSERT_TRUE(harness_->WaitForOutput("node1", "failed to update quillmard info: ", Duration::Seconds(30)));
  ASSERT_TRUE(etcd_->RestartMember(0));
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_NE(wait_beat([](const Beat& b) { return b.mod != 0; }).mod, 0);
  std::this_thread::sleep_until(restarted + std::chrono::seconds(9));
  EXPECT_NE(beat().mod, 0) << harness_->Node("node1")->Output();

  // SIGKILL: nobody renews, and the key expires with its lease.
  ASSERT_TRUE(harness_->Stop("node1", SIGKILL));
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_NE(beat().mod, 0);
  wait_beat([](const Beat& b) { return b.mod == 0; });
  const auto lived = std::chrono::steady_clock::now() - killed;
  EXPECT_EQ(beat().mod, 0);
  EXPECT_LE(lived, std::chrono::seconds(6 + 3));
}

// A cluster document that does not parse is reported, retried and survived - and the report
// quotes none of its text: the fault may sit inside a password.
TEST_F(DaemonE2E, UnparsableDocumentIsReportedWithoutItsText) {
  PublishLadle(data_);
  Put("quillmar/c1/data/cluster", "{\"FormatVersion\":1,\"Spec\":{\"PgSuPassword\":\"s3cret\tpw\"}}");
  const int port = FreePort();
  ASSERT_TRUE(harness_->Start("node1", Args(port)));
  ASSERT_TRUE(harness_->WaitForOutput("node1", "json: invalid document", Duration::Seconds(30)))
      << harness_->Node("node1")->Output();
  EXPECT_EQ(harness_->Node("node1")->Output().find("s3cret"), std::string::npos)
      << harness_->Node("node1")->Output();
  // Mended, the document is applied: the heartbeat appears.
  PublishCluster();
  std::string beat;
  for (int i = 0; i < 100 && beat.empty(); ++i) {
    beat = Get("quillmar/c1/data/quillmard/node1");
    if (beat.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(beat.empty()) << harness_->Node("node1")->Output();
  auto status = harness_->Stop("node1", SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST_F(DaemonE2E, DataDirectoryWithLoosePermissionsStopsTheDaemon) {
  const std::string loose = harness_->Dir() + "/loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(loose.c_str(), 0750), 0);
  PublishLadle(loose);
  PublishCluster();
  ASSERT_TRUE(harness_->Start("node1", Args(FreePort())));
  auto status = harness_->Node("node1")->WaitFor(Duration::Seconds(30));
  ASSERT_TRUE(status) << harness_->Node("node1")->Output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(harness_->Node("node1")->Output().find(
                "couldn't reconfigure bowls: couldn't update local ladle data: DataDir " + loose +
                " has inappropriate permissions. It must be 'rwx------' (0700)."),
            std::string::npos)
      << harness_->Node("node1")->Output();
}

TEST_F(DaemonE2E, ThreeNodesPublishHeartbeatsAndMetricsParse) {
  PublishLadle(data_);
  PublishCluster();
  std::vector<int> ports;
  for (const char* n : {"node1", "node2", "node3"}) {
    ports.push_back(FreePort());
    ASSERT_TRUE(harness_->Start(n, Args(ports.back())));
  }
  // node3 is not in the layout at all, node2 has a null layout: all record the UUID.
  for (const char* n : {"node1", "node2", "node3"}) {
    std::string v;
    for (int i = 0; i < 100 && v.empty(); ++i) {
      v = Get(std::string("quillmar/c1/data/quillmard/") + n);
      if (v.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(v, "{\"ClusterUUID\":\"uuid-e2e\"}\n") << n;
  }
  // A real Prometheus parser reads the exposition: names, types and labels. One API request
  // first, so that the request counter and the duration histogram have series.
  (void)RunProcess(
      Context::Background(),
      ProcessOptions{.argv = {"curl", "-s", fmt::format("http://127.0.0.1:{}/quillmard/v1/status", ports[0])},
                     .search_path = true});
  // The request's series appear once the collection period has passed.
  std::string text = Scrape(ports[0]);
  for (int i = 0; i < 100 && text.find("url=\"/quillmard/v1/status\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = Scrape(ports[0]);
  }
  const std::string dir = harness_->Dir();
  ASSERT_TRUE(WriteFileAtomic(dir + "/metrics.txt", text, 0644));
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "fams = {f.name: f for f in text_string_to_metric_families(open(sys.argv[1]).read())}\n"
      "required = "
      "[('quillmard_uptime','gauge'),('quillmard_sentinels','gauge'),('quillmard_master_counter','gauge'),\n"
      "            "
      "('quillmard_replica_counter','gauge'),('quillmard_etcd_unavailable_time_seconds','gauge')]\n"
      "# Counters appear once something was counted.\n"
      "optional = [('quillmard_etcd_errors','counter'),('quillmard_reconfigurations_number','counter'),\n"
      "            ('quillmard_demotions_number','counter')]\n"
      "h = fams['quillmard_request_time']\n"
      "assert h.type == 'histogram', h.type\n"
      "les = sorted(float(s.labels['le']) for s in h.samples if s.name.endswith('_bucket'))\n"
      "assert les == [0.1, 0.5, 1, 2, 5, 10, 20, 50, float('inf')], les\n"
      "assert any(s.name.endswith('_count') and s.labels['url'] == '/quillmard/v1/status' for s in "
      "h.samples), h.samples\n"
      "r = fams['quillmard_request']\n"
      "assert any(s.labels.get('code') == '200' and s.labels.get('method') == 'GET' for s in r.samples), "
      "r.samples\n"
      "assert not any(s.labels.get('url') == '/metrics' for s in r.samples), r.samples\n"
      "for name, kind in required + optional:\n"
      "    if (name, kind) in optional and name not in fams: continue\n"
      "    assert name in fams, (name, sorted(fams))\n"
      "    assert fams[name].type == kind, (name, fams[name].type)\n"
      "    for s in fams[name].samples:\n"
      "        assert s.labels.get('service_name') == 'quillmard', s\n"
      "print('ok')\n";
  ASSERT_TRUE(WriteFileAtomic(dir + "/check.py", script, 0644));
  auto r = RunProcess(Context::Background(),
                      ProcessOptions{.argv = {"/usr/bin/python3", dir + "/check.py", dir + "/metrics.txt"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "ok\n") << text;
  // promtool, as operators lint with it: every family has HELP text.
  if (testing::HavePromtool()) {
    auto problems = testing::UnexpectedPromtoolProblems(text);
    ASSERT_TRUE(problems) << problems.error().Message();
    std::string listed;
    for (const auto& p : *problems) listed += p + "\n";
    EXPECT_TRUE(problems->empty()) << listed << text;
  }
}

}  // namespace
}  // namespace quillmar
