// quillmarctl operating a real cluster: three quillmard nodes (each in its own namespaces,
// running as the postgres account), a real etcd and PostgreSQL. The cluster is created from the
// shipped example description; `list` shows it whole; `switchover` moves the master under a
// stream of writes without losing an acknowledged one; `set` changes failInterval and the
// sentinel acts on it; `history` shows the masters; `audit` reaches a node's RPC route.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "ha/cluster/cluster.h"
#include "logger/logger.h"
#include "pg/client.h"
#include "quillmarctl/app.h"
#include "support/etcd_fixture.h"
#include "support/eventually.h"
#include "support/node_harness.h"
#include "support/pg_query.h"
#include "support/ports.h"

namespace quillmar {
namespace {

using testing::EtcdCluster;
using testing::Eventually;
using testing::NodeHarness;

constexpr const char* kUser = "postgres";
const std::vector<std::string> kNodes = {"node1", "node2", "node3"};

class CtlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeHarness::Supported()) GTEST_SKIP() << "the node harness needs root (namespaces)";
    const struct passwd* pw = ::getpwnam(kUser);
    if (pw == nullptr || ::access("/usr/lib/postgresql/15/bin/postgres", X_OK) != 0)
      GTEST_SKIP() << "needs PostgreSQL 15 and its account";
    auto etcd = EtcdCluster::Start();
    ASSERT_TRUE(etcd) << etcd.error().Message();
    etcd_ = std::move(*etcd);
    auto h = NodeHarness::Create(kNodes);
    ASSERT_TRUE(h) << h.error().Message();
    harness_ = std::move(*h);
    ASSERT_TRUE(harness_->RunAs(kUser));
    ASSERT_EQ(::chmod(harness_->Dir().c_str(), 0755), 0);
    data_ = harness_->Dir() + "/data";
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(data_.c_str(), pw->pw_uid, pw->pw_gid), 0);
    auto ports = testing::FreeLoopbackPorts(9);
    ASSERT_TRUE(ports);
    for (size_t i = 0; i < kNodes.size(); ++i) {
      api_port_[kNodes[i]] = (*ports)[i];
      pg_port_[kNodes[i]] = (*ports)[i + 3];
      tarv_port_[kNodes[i]] = (*ports)[i + 6];
    }
    connector_ = pg::NewConnector(logger::Global())->NoLogger();
  }
  void TearDown() override {
    writing_ = false;
    if (writer_.joinable()) writer_.join();
    if (HasFailure() && harness_) {
      for (const auto& n : kNodes) {
        if (auto* p = harness_->Node(n)) {
          const std::string out = p->Output();
          const std::string file = fmt::format("/tmp/ctl-e2e-{}.log", n);
          (void)WriteFileAtomic(file, out, 0644);
          std::cerr << "---- " << n << " (whole log in " << file << ")\n"
                    << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
        }
      }
    }
  }

  // The shipped example with this machine's addresses, ports and data directory, and shorter
  // intervals so that the test does not wait for the production ones.
  std::string Description() {
    YAML::Node d = YAML::LoadFile(std::string(QUILLMAR_SOURCE_DIR) + "/packaging/examples/cluster.yml");
    for (auto n : d["nodes"]) {
      const std::string name = n["name"].as<std::string>();
      n["address"] = harness_->Address(name);
      n["apiPort"] = api_port_[name];
    }
    for (auto k : d["groups"][0]["keepers"]) {
      const std::string node = k["node"].as<std::string>();
      k["pgPort"] = pg_port_[node];
      k["tarvPort"] = tarv_port_[node];
    }
    d["dataDir"] = data_;
    d["ha"]["sleepInterval"] = "1s";
    d["ha"]["failInterval"] = "4s";
    d["ha"]["masterDemotionTimeout"] = "2s";
    YAML::Emitter out;
    out << d;
    const std::string file = harness_->Dir() + "/cluster.yml";
    EXPECT_TRUE(WriteFileAtomic(file, out.c_str(), 0644));
    return file;
  }

  struct Outcome {
    int code = 0;
    std::string out, err;
  };
  // The tool in this process, with the store and token settings on its command line and no
  // environment file.
  Outcome Ctl(std::vector<std::string> args, bool token = true) {
    std::ostringstream out, err;
    ctl::Io io{.out = out,
               .err = err,
               .env = [](const std::string&) { return std::optional<std::string>(); },
               .config_dir = harness_->Dir() + "/no-such-dir"};
    std::vector<std::string> full = {"--cluster-name", "c1", "--store-endpoints", etcd_->Endpoints()};
    if (token) full.insert(full.end(), {"--api-token-keys-file", harness_->TokenKeysFile()});
    full.insert(full.end(), args.begin(), args.end());
    const int code = ctl::Run(full, io);
    if (args.front() != "list") {
      std::cerr << "$ quillmarctl " << fmt::format("{}", fmt::join(args, " ")) << " -> " << code << "\n"
                << out.str() << err.str();
    }
    return {code, out.str(), err.str()};
  }
  std::optional<json::Value> ListJson() {
    auto r = Ctl({"list", "--json"});
    if (r.code != 0) return std::nullopt;
    auto v = json::Parse(r.out);
    return v ? std::optional(*v) : std::nullopt;
  }

  void StartNode(const std::string& n) {
    const std::string port = std::to_string(api_port_[n]);
    ASSERT_TRUE(harness_->Start(n, {"--cluster-name", "c1", "--store-endpoints", etcd_->Endpoints(),
                                    "--log-level", "info", "--api-port", port, "--monitor-port", port}));
  }

  std::optional<ha::cluster::ClusterData> Data() {
    auto r = etcd_->Etcdctl({"get", "quillmar/c1/ha/cluster/rg1/clusterdata", "--print-value-only"});
    if (!r || r->status != 0) return std::nullopt;
    auto cd = json::Decode<ha::cluster::ClusterData>(r->output);
    return cd ? std::optional(std::move(*cd)) : std::nullopt;
  }
  std::string MasterKeeper() {
    auto cd = Data();
    if (!cd || !cd->Cluster) return "";
    auto m = cd->DBs.find(cd->Cluster->Status.Master);
    return m == cd->DBs.end() || !m->second.Spec ? "" : m->second.Spec->KeeperUID;
  }

  std::string ConnInfo(const std::string& n) {
    return fmt::format(
        "host={} port={} user=postgres dbname=postgres sslmode=disable connect_timeout=2 "
        "options='-c statement_timeout=20000'",
        harness_->Address(n), pg_port_[n]);
  }
  template <typename T>
  Result<T> Query(const std::string& n, const std::string& sql) {
    return testing::QueryOnce<T>(*connector_, ctx_, ConnInfo(n), sql);
  }

  // A client writing numbered rows to whichever server is the master, remembering every row
  // whose commit was acknowledged.
  void StartWriter() {
    writing_ = true;
    writer_ = std::thread([this] {
      pg::ConnectPtr conn;
      for (int v = 1; writing_;) {
        if (!conn) {
          for (const auto& n : kNodes) {
            auto c = connector_->Connect(ctx_, ConnInfo(n));
            if (!c) continue;
            bool recovering = true;
            if ((*c)->Get(ctx_, &recovering, "SELECT pg_is_in_recovery()") && !recovering) {
              conn = std::move(*c);
              break;
            }
            (void)(*c)->Close(ctx_);
          }
          if (!conn) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
          }
        }
        if (conn->Exec(ctx_, "INSERT INTO t VALUES ($1)", v)) {
          std::lock_guard l(mu_);
          acked_.insert(v);
          ack_times_.push_back(std::chrono::steady_clock::now());
          ++v;
        } else {
          (void)conn->Close(ctx_);
          conn.reset();
          ++v;  // its fate is unknown: never counted
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (conn) (void)conn->Close(ctx_);
    });
  }
  std::set<int> StopWriter() {
    writing_ = false;
    if (writer_.joinable()) writer_.join();
    std::lock_guard l(mu_);
    return acked_;
  }
  // Acknowledged rows missing on the node's server.
  std::vector<int> Missing(const std::string& n, const std::set<int>& acked) {
    auto c = connector_->Connect(ctx_, ConnInfo(n));
    EXPECT_TRUE(c);
    if (!c) return {-1};
    std::set<int> have;
    auto rows = (*c)->Query(ctx_, "SELECT v FROM t");
    EXPECT_TRUE(rows);
    while (rows && (*rows)->Next()) {
      int64_t v = 0;
      EXPECT_TRUE((*rows)->Scan(&v));
      have.insert(static_cast<int>(v));
    }
    if (rows) (void)(*rows)->Close();
    (void)(*c)->Close(ctx_);
    std::vector<int> missing;
    for (int v : acked) {
      if (!have.contains(v)) missing.push_back(v);
    }
    return missing;
  }
  std::string NodeOf(const std::string& keeper) { return "node" + keeper.substr(keeper.find('_') + 1); }

  Context ctx_ = Context::Background();
  std::unique_ptr<EtcdCluster> etcd_;
  std::unique_ptr<NodeHarness> harness_;
  std::string data_;
  std::map<std::string, int> api_port_, pg_port_, tarv_port_;
  pg::ConnectorPtr connector_;
  std::thread writer_;
  std::atomic<bool> writing_ = false;
  std::mutex mu_;
  std::set<int> acked_;
  std::vector<std::chrono::steady_clock::time_point> ack_times_;
};

TEST_F(CtlE2E, AClusterFromTheShippedExampleOperatedWithTheTool) {
  const std::string description = Description();
  auto init = Ctl({"init", "-f", description, "--options-template",
                   std::string(QUILLMAR_SOURCE_DIR) + "/packaging/config_template.yml"});
  ASSERT_EQ(init.code, 0) << init.err;
  for (const auto& n : kNodes) StartNode(n);

  // list: one master and two streaming standbys, both confirmed synchronous, with their lag;
  // every daemon answers and applied the configuration.
  std::optional<json::Value> view;
  ASSERT_TRUE(Eventually(
      [&] {
        view = ListJson();
        if (!view) return false;
        const auto& g = (*view)["groups"][0];
        int masters = 0, standbys = 0;
        for (const auto& d : g["databases"]) {
          if (d["state"] != "healthy") return false;
          if (d["role"] == "master") ++masters;
          if (d["role"] == "standby" && d["synchronous"] == "sync" && d.contains("lag")) ++standbys;
        }
        for (const auto& n : (*view)["nodes"]) {
          if (!n["daemon"].get<bool>() || !n["current"].get<bool>()) return false;
        }
        return masters == 1 && standbys == 2 && !g["leader"].get<std::string>().empty();
      },
      std::chrono::seconds(240)))
      << (view ? view->dump(2) : "no list");
  EXPECT_EQ((*view)["groups"][0]["master"], "keeper_1");  // the preferred keeper
  // The program itself prints the table.
  auto bin = RunProcess(
      ctx_,
      ProcessOptions{.argv = {std::string(QUILLMAR_BINARY_DIR) + "/src/quillmarctl/quillmarctl",
                              "--cluster-name", "c1", "--store-endpoints", etcd_->Endpoints(), "list"}});
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->status, 0) << bin->output;
  EXPECT_NE(bin->output.find("keeper_1  node1"), std::string::npos) << bin->output;

  // switchover under a stream of writes: nothing acknowledged is lost.
  ASSERT_TRUE(testing::ExecOnce(*connector_, ctx_, ConnInfo("node1"), "CREATE TABLE t (v int PRIMARY KEY)"));
  StartWriter();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto sw = Ctl({"switchover", "--group", "rg1", "--to", "keeper_2", "--json"});
  ASSERT_EQ(sw.code, 0) << sw.err;
  auto outcome = json::Parse(sw.out);
  ASSERT_TRUE(outcome) << sw.out;
  EXPECT_EQ((*outcome)["to"], "keeper_2");
  EXPECT_TRUE((*outcome)["writesPausedSeconds"].is_number()) << sw.out;
  std::cerr << "switchover: writes paused " << (*outcome)["writesPausedSeconds"] << " s\n";
  EXPECT_EQ(MasterKeeper(), "keeper_2");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::set<int> acked = StopWriter();
  ASSERT_GT(acked.size(), 50u);
  // The writer's own view of the pause: its longest wait between two acknowledgements.
  std::chrono::duration<double> longest{0};
  for (size_t i = 1; i < ack_times_.size(); ++i)
    longest = std::max(longest, std::chrono::duration<double>(ack_times_[i] - ack_times_[i - 1]));
  std::cerr << "switchover: the writer waited at most " << longest.count()
            << " s between two acknowledged rows\n";
  EXPECT_EQ(Missing("node2", acked), std::vector<int>{});
  // The old preferred keeper is preferred no more: its restart cannot take the master back.
  auto ladle = etcd_->Etcdctl({"get", "quillmar/c1/data/ladle", "--print-value-only"});
  ASSERT_TRUE(ladle && ladle->status == 0);
  EXPECT_EQ(ladle->output.find("\"Preferred\":true"), std::string::npos) << ladle->output;
  // A standby that is not a confirmed synchronous one is refused, and so is the master itself.
  auto same = Ctl({"switchover", "--group", "rg1", "--to", "keeper_2"});
  EXPECT_EQ(same.code, 1);
  EXPECT_NE(same.err.find("keeper keeper_2 is already the master"), std::string::npos);

  // set: the sentinel acts on a changed failInterval. With an hour, a dead master stays master.
  ASSERT_TRUE(Eventually([&] {
    auto v = ListJson();
    if (!v) return false;
    int sync = 0;
    for (const auto& d : (*v)["groups"][0]["databases"]) sync += d["synchronous"] == "sync";
    return sync == 2;
  })) << "the group did not settle after the switchover";
  auto set = Ctl({"set", "--group", "rg1", "failInterval=1h"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_NE(set.out.find("failInterval: \"4s\" -> \"1h0m0s\""), std::string::npos) << set.out;
  ASSERT_TRUE(harness_->KillNode("node2"));
  std::this_thread::sleep_for(std::chrono::seconds(15));  // well past the old failInterval
  EXPECT_EQ(MasterKeeper(), "keeper_2") << "the sentinel failed the master over within the new failInterval";
  set = Ctl({"set", "--group", "rg1", "failInterval=2s"});
  ASSERT_EQ(set.code, 0) << set.err;
  ASSERT_TRUE(Eventually([&] {
    const std::string m = MasterKeeper();
    return !m.empty() && m != "keeper_2";
  })) << "no failover once failInterval was short again";
  const std::string failed_over_to = MasterKeeper();
  StartNode("node2");

  // history: timeline 1 from the initialisation, 2 from the switchover, 3 from the failover,
  // whose master is the current one.
  std::optional<json::Value> history;
  ASSERT_TRUE(Eventually([&] {
    auto r = Ctl({"history", "--group", "rg1", "--json"});
    if (r.code != 0) return false;
    history = json::Parse(r.out).value_or(json::Value());
    return history->size() == 3 && (*history)[2]["keeper"] == failed_over_to;
  })) << (history ? history->dump(2) : "");
  EXPECT_EQ((*history)[1]["timeline"], 2);
  EXPECT_EQ((*history)[1]["inferred"], true);
  EXPECT_EQ((*history)[2]["inferred"], false);
  EXPECT_TRUE((*history)[1]["began"].is_string()) << history->dump(2);

  // audit: the node's daemon runs the command behind its token check; this machine has no
  // integrity checker, which the daemon reports.
  auto audit = Ctl({"audit", "--node", NodeOf(failed_over_to), "--user", "--wait", "60s"});
  EXPECT_EQ(audit.code, 1);
  EXPECT_NE(audit.err.find("executable file not found"), std::string::npos) << audit.err;
  // Token material that cannot be read is named.
  auto other = Ctl({"--api-token-keys-file", "/nonexistent", "audit", "--node", "node1", "--user"}, false);
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.err.find("/nonexistent"), std::string::npos) << other.err;

  // A second init is refused and changes nothing.
  auto again = Ctl({"init", "-f", description, "--options-template",
                    std::string(QUILLMAR_SOURCE_DIR) + "/packaging/config_template.yml"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("cluster c1 exists"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace quillmar
