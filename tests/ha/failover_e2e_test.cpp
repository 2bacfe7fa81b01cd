// A replication group on three real quillmard nodes (each in its own namespaces, running as the
// postgres account) against a real etcd, with real PostgreSQL servers and synchronous
// replication: the group initialises from nothing, answers the load balancers' role checks
// from its keepers, loses its master's whole node to SIGKILL, fails over without losing an
// acknowledged row, and takes the old master back as a standby.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <iostream>
#include <regex>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "ha/cluster/cluster.h"
#include "logger/logger.h"
#include "pg/client.h"
#include "support/etcd_fixture.h"
#include "support/eventually.h"
#include "support/group_layout.h"
#include "support/node_harness.h"
#include "support/pg_query.h"
#include "support/ports.h"
#include "support/prometheus_parser.h"
#include "support/promtool.h"

namespace quillmar {
namespace {

using testing::EtcdCluster;
using testing::Eventually;
using testing::NodeHarness;

constexpr const char* kUser = "postgres";
const std::vector<std::string> kNodes = {"node1", "node2", "node3"};

class FailoverE2E : public ::testing::Test {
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
    auto ports = testing::FreeLoopbackPorts(6);
    ASSERT_TRUE(ports);
    for (size_t i = 0; i < kNodes.size(); ++i) {
      api_port_[kNodes[i]] = (*ports)[i];
      pg_port_[kNodes[i]] = (*ports)[i + 3];
    }
    connector_ = pg::NewConnector(logger::Global())->NoLogger();
  }
  void TearDown() override {
    // FAILOVER_E2E_LOGS=1 keeps the logs of a passing run too.
    if ((HasFailure() || std::getenv("FAILOVER_E2E_LOGS") != nullptr) && harness_) {
      for (const auto& n : kNodes) {
        if (auto* p = harness_->Node(n)) {
          // The whole log goes to a file; the end of it to the test's output.
          const std::string out = p->Output();
          const std::string file = fmt::format("/tmp/failover-e2e-{}.log", n);
          (void)WriteFileAtomic(file, out, 0644);
          std::cerr << "---- " << n << " (whole log in " << file << ")\n"
                    << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
        }
      }
      if (haproxy_) (void)WriteFileAtomic("/tmp/failover-e2e-haproxy.log", haproxy_->Output(), 0644);
    }
  }

  void Put(const std::string& key, const std::string& value) {
    auto r = etcd_->Etcdctl({"put", key, value});
    ASSERT_TRUE(r && r->status == 0) << (r ? r->output : r.error().Message());
  }
  // The documents an administrator publishes: three nodes with one keeper of "rg1" each, and
  // the group's initial cluster data with synchronous replication and short intervals.
  void Publish() {
    const std::string layout = testing::OneKeeperPerNodeLayout(kNodes, pg_port_);
    Put("quillmar/c1/ha/cluster/rg1/clusterdata",
        R"({"formatVersion":1,"cluster":{"uid":"c1rg1","generation":1,"spec":{"initMode":"new",)"
        R"("sleepInterval":"1s","failInterval":"4s","maxStandbys":2,"synchronousReplication":true,)"
        R"("minSynchronousStandbys":1,"maxSynchronousStandbys":2},"status":{"phase":"initializing"}},)"
        R"("keepers":{},"dbs":{},"proxy":{"generation":1,"spec":{},"status":{}}})");
    Put("quillmar/c1/data/ladle",
        R"({"FormatVersion":1,"Spec":{"Repfactor":3,"PlacementPolicy":"clover","DataDir":")" + data_ +
            R"(","PGsInitialPort":6432,"TarvInitialPort":7432},"Layout":{)" + layout +
            R"(},"Clovers":{"0":["node1","node2","node3"]},"CloverSeq":1,"ClusterUUID":"uuid-failover"})");
    Put("quillmar/c1/data/cluster",
        R"({"FormatVersion":1,"Spec":{"PgSuAuthMethod":"trust","PgSuUsername":"postgres","PgReplAuthMethod":"trust",)"
        R"("PgReplUsername":"repl","HaSpec":{"pgHBA":null,"masterDemotionEnabled":false},"FDWOptions":{}}})");
  }
  void StartNode(const std::string& n) {
    const std::string port = std::to_string(api_port_[n]);
    ASSERT_TRUE(harness_->Start(n, {"--cluster-name", "c1", "--store-endpoints", etcd_->Endpoints(),
                                    "--log-level", "info", "--api-port", port, "--monitor-port", port}));
  }

  // HAProxy with the shipped example configuration, pointed at this test's nodes: the write
  // port goes to the node whose role check says master.
  void StartHAProxy() {
    auto text = ReadFile(std::string(QUILLMAR_SOURCE_DIR) + "/packaging/examples/haproxy.cfg");
    ASSERT_TRUE(text) << text.error().Message();
    auto ports = testing::FreeLoopbackPorts(2);
    ASSERT_TRUE(ports);
    write_port_ = (*ports)[0];
    std::string cfg = std::regex_replace(*text, std::regex("bind 127\\.0\\.0\\.1:6432"),
                                         fmt::format("bind 127.0.0.1:{}", write_port_));
    cfg = std::regex_replace(cfg, std::regex("bind 127\\.0\\.0\\.1:6433"),
                             fmt::format("bind 127.0.0.1:{}", (*ports)[1]));
    for (const auto& n : kNodes) {
      cfg = std::regex_replace(cfg, std::regex("server " + n + " " + n + ":5432 check port 15432"),
                               fmt::format("server {} {}:{} check addr 127.0.0.1 port {}", n,
                                           harness_->Address(n), pg_port_[n], api_port_[n]));
    }
    ASSERT_EQ(cfg.find(":5432 check port 15432"), std::string::npos)
        << "the example's servers changed shape:\n"
        << cfg;
    const std::string file = harness_->Dir() + "/haproxy.cfg";
    ASSERT_TRUE(WriteFileAtomic(file, cfg, 0644));
    auto p = Process::Start(ProcessOptions{.argv = {"haproxy", "-db", "-f", file}, .search_path = true});
    ASSERT_TRUE(p) << p.error().Message();
    haproxy_ = std::move(*p);
  }
  // The PostgreSQL port of the server behind HAProxy's write port, once it takes writes there.
  std::optional<int> WritePortTarget() {
    auto c = connector_->Connect(ctx_, fmt::format("host=127.0.0.1 port={} user=postgres dbname=postgres "
                                                   "sslmode=disable connect_timeout=3",
                                                   write_port_));
    if (!c) return std::nullopt;
    int port = 0;
    bool recovering = true;
    auto st = (*c)->Get(ctx_, &port, "SELECT inet_server_port()");
    if (st) st = (*c)->Get(ctx_, &recovering, "SELECT pg_is_in_recovery()");
    (void)(*c)->Close(ctx_);
    if (!st || recovering) return std::nullopt;
    return port;
  }

  std::optional<ha::cluster::ClusterData> Data() {
    auto r = etcd_->Etcdctl({"get", "quillmar/c1/ha/cluster/rg1/clusterdata", "--print-value-only"});
    if (!r || r->status != 0) return std::nullopt;
    auto cd = json::Decode<ha::cluster::ClusterData>(r->output);
    return cd ? std::optional(std::move(*cd)) : std::nullopt;
  }

  // The HTTP status of a role check ("master" or "replica"), as a load balancer polls it; 0
  // when the node does not answer.
  int RoleCheck(const std::string& n, const std::string& role) {
    auto r = RunProcess(
        Context::Background(),
        ProcessOptions{.argv = {"curl", "-s", "-o", "/dev/null", "-m", "2", "-w", "%{http_code}",
                                fmt::format("http://127.0.0.1:{}/quillmard/v1/{}", api_port_[n], role)},
                       .search_path = true});
    return r && r->status == 0 ? std::atoi(r->output.c_str()) : 0;
  }
  // A node's metrics as Prometheus reads them, and the text they came in; nullopt when the node
  // does not answer or the text does not parse.
  std::optional<std::pair<std::map<std::string, testing::PromFamily>, std::string>> Metrics(
      const std::string& n) {
    auto r = RunProcess(Context::Background(),
                        ProcessOptions{.argv = {"curl", "-s", "-m", "5",
                                                fmt::format("http://127.0.0.1:{}/metrics", api_port_[n])},
                                       .search_path = true});
    if (!r || r->status != 0) return std::nullopt;
    auto fams = testing::ParsePrometheus(r->output);
    if (!fams) return std::nullopt;
    return std::pair{std::move(*fams), r->output};
  }
  // One sample of a node's metrics, by its exposed name and its labels besides service_name.
  std::optional<double> Sample(const std::string& n, const std::string& name,
                               const std::map<std::string, std::string>& labels) {
    auto m = Metrics(n);
    if (!m) return std::nullopt;
    // The parser files a counter's samples under the family name without "_total".
    const std::string family = name.ends_with("_total") ? name.substr(0, name.size() - 6) : name;
    return testing::SampleValue(m->first, family, name, labels);
  }
  // The keeper UID that runs on a node, from the group's data.
  std::string KeeperOn(const std::string& n) {
    auto cd = Data();
    if (!cd) return {};
    for (const auto& [uid, db] : cd->DBs) {
      if (db.Spec && db.Status.Port == std::to_string(pg_port_[n])) return db.Spec->KeeperUID;
    }
    return {};
  }

  std::optional<std::string> MasterNode(const std::vector<std::string>& among) {
    for (const auto& n : among) {
      if (RoleCheck(n, "master") == 200) return n;
    }
    return std::nullopt;
  }

  std::string ConnInfo(const std::string& n) {
    return fmt::format(
        "host={} port={} user=postgres dbname=postgres sslmode=disable connect_timeout=3 "
        "options='-c statement_timeout=5000'",
        harness_->Address(n), pg_port_[n]);
  }
  Result<pg::ConnectPtr> Connect(const std::string& n) { return connector_->Connect(ctx_, ConnInfo(n)); }
  template <typename T>
  Result<T> Query(const std::string& n, const std::string& sql) {
    return testing::QueryOnce<T>(*connector_, ctx_, ConnInfo(n), sql);
  }
  Status Exec(const std::string& n, const std::string& sql) {
    return testing::ExecOnce(*connector_, ctx_, ConnInfo(n), sql);
  }
  // Whether the node's role check says master and, asked right after, its server takes writes.
  bool MasterAcceptsWrites(const std::string& n) {
    if (RoleCheck(n, "master") != 200) return false;
    auto recovering = Query<bool>(n, "SELECT pg_is_in_recovery()");
    EXPECT_TRUE(recovering && !*recovering)
        << n << " was answered as master while its server was in recovery";
    return true;
  }

  // The group on three nodes: node1 the master, node2 and node3 its confirmed synchronous
  // standbys, and the sentinels' leadership away from node1.
  void BringUpSynchronousGroup() {
    Publish();

    // One node alone: its keeper becomes the master, and with no standby to confirm commits the
    // master waits for the placeholder standby rather than acknowledging unreplicated writes.
    StartNode("node1");
    ASSERT_TRUE(Eventually([&] { return MasterAcceptsWrites("node1"); }, std::chrono::seconds(120)))
        << "node1 did not become master";
    EXPECT_TRUE(Eventually([&] {
      auto names = Query<std::string>("node1", "SHOW synchronous_standby_names");
      return names && names->find("quillmarfakestandby") != std::string::npos;
    })) << "no placeholder standby while the master is alone";

    // The other two nodes join as streaming standbys, both synchronous.
    StartNode("node2");
    StartNode("node3");
    ASSERT_TRUE(
        Eventually([&] { return RoleCheck("node2", "replica") == 200 && RoleCheck("node3", "replica") == 200; },
                   std::chrono::seconds(180)))
        << "the standbys did not come up";
    ASSERT_TRUE(Eventually(
        [&] {
          auto names = Query<std::string>("node1", "SHOW synchronous_standby_names");
          return names && names->starts_with("2 (") && names->find("quillmarfakestandby") == std::string::npos;
        },
        std::chrono::seconds(120)))
        << "the standbys did not become synchronous";
    EXPECT_EQ(RoleCheck("node1", "replica"), 500);
    EXPECT_EQ(RoleCheck("node2", "master"), 500);
    // The leading sentinel elects only a standby it has seen the master confirm as synchronous:
    // wait until the group's data records both.
    ASSERT_TRUE(Eventually([&] {
      auto cd = Data();
      if (!cd || !cd->Cluster) return false;
      auto m = cd->DBs.find(cd->Cluster->Status.Master);
      return m != cd->DBs.end() && m->second.Status.SynchronousStandbys &&
             m->second.Status.SynchronousStandbys->size() == 2;
    })) << "the sentinel did not record the synchronous standbys";
    // node1's sentinel led alone; with the others campaigning it hands the leadership over, so
    // that the kill below does not also cost the election's lease.
    EXPECT_TRUE(
        harness_->WaitForOutput("node1", "handing the sentinels' leadership over", Duration::Seconds(60)));
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<EtcdCluster> etcd_;
  std::unique_ptr<NodeHarness> harness_;
  std::string data_;
  std::map<std::string, int> api_port_, pg_port_;
  pg::ConnectorPtr connector_;
  std::unique_ptr<Process> haproxy_;
  int write_port_ = 0;
};

TEST_F(FailoverE2E, SynchronousGroupSurvivesTheLossOfItsMastersNode) {
  BringUpSynchronousGroup();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Exec("node1", "CREATE TABLE t (v int PRIMARY KEY)"));
  // A load balancer that follows the role checks sends writes to node1.
  StartHAProxy();
  EXPECT_TRUE(Eventually([&] { return WritePortTarget() == pg_port_["node1"]; }))
      << "HAProxy does not route writes to the master";

  // A client writes rows one by one; each acknowledged row is remembered. The master's node
  // dies mid-stream.
  std::atomic<int> acked = 0;
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    auto c = Connect("node1");
    if (!c) return;
    for (int v = 1; writing; ++v) {
      if (!(*c)->Exec(ctx_, fmt::format("INSERT INTO t VALUES ({})", v))) break;
      acked = v;
    }
  });
  ASSERT_TRUE(Eventually([&] { return acked >= 50; })) << "the writer made no progress";
  ASSERT_TRUE(harness_->KillNode("node1"));
  const auto lost_at = std::chrono::steady_clock::now();
  writing = false;
  writer.join();
  const int before_kill = acked;

  std::optional<std::string> master;
  ASSERT_TRUE(Eventually(
      [&] {
        master = MasterNode({"node2", "node3"});
        return master && MasterAcceptsWrites(*master);
      },
      std::chrono::seconds(120)))
      << "no standby took over";
  const std::string other = *master == "node2" ? "node3" : "node2";
  std::cout << "master role answered on " << *master << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     lost_at)
                   .count()
            << " ms\n";
  EXPECT_EQ(
      Query<int64_t>(*master, fmt::format("SELECT count(*) FROM t WHERE v <= {}", before_kill)).value_or(-1),
      before_kill)
      << "acknowledged rows were lost";

  // The new master takes writes once its synchronous set holds a live standby, and the other
  // standby follows it.
  ASSERT_TRUE(Eventually([&] { return Exec(*master, "INSERT INTO t VALUES (-1)").has_value(); },
                         std::chrono::seconds(120)))
      << "the new master does not acknowledge writes";
  ASSERT_TRUE(Eventually(
      [&] {
        return RoleCheck(other, "replica") == 200 &&
               Query<int64_t>(other, "SELECT count(*) FROM t WHERE v = -1") == 1;
      },
      std::chrono::seconds(120)))
      << other << " does not follow the new master";
  EXPECT_TRUE(Eventually([&] { return WritePortTarget() == pg_port_[*master]; }))
      << "HAProxy does not route writes to the new master";

  // The metrics tell the same story. One master change, counted and timed by the sentinel that
  // led it (on one of the surviving nodes), from the master's failure: at least failInterval.
  const std::map<std::string, std::string> group = {{"rep_group", "rg1"}};
  ASSERT_TRUE(Eventually([&] {
    double changes = 0;
    for (const auto& n : {"node2", "node3"})
      changes += Sample(n, "quillmard_master_changes_total", group).value_or(0);
    return changes == 1;
  })) << "the master change was not counted once";
  std::optional<double> duration;
  for (const auto& n : {"node2", "node3"}) {
    if (Sample(n, "quillmard_master_changes_total", group) == 1) {
      duration = Sample(n, "quillmard_last_failover_duration_seconds", group);
    }
  }
  ASSERT_TRUE(duration) << "the sentinel that changed the master did not time it";
  std::cout << "failover timed by the sentinel: " << *duration << " s\n";
  EXPECT_GE(*duration, 4.0) << "the failure was not counted from its detection";
  // Each database on its node: the new master on a new timeline, the other standby following it
  // as a confirmed synchronous standby.
  const std::string master_keeper = KeeperOn(*master), other_keeper = KeeperOn(other);
  ASSERT_FALSE(master_keeper.empty() || other_keeper.empty());
  auto db = [&](const std::string& keeper, std::map<std::string, std::string> extra = {}) {
    auto labels = std::map<std::string, std::string>{{"rep_group", "rg1"}, {"keeper", keeper}};
    labels.insert(extra.begin(), extra.end());
    return labels;
  };
  EXPECT_TRUE(Eventually([&] {
    return Sample(*master, "quillmard_database_role", db(master_keeper, {{"role", "master"}})) == 1 &&
           Sample(*master, "quillmard_database_healthy", db(master_keeper)) == 1 &&
           Sample(*master, "quillmard_database_timeline", db(master_keeper)) == 2 &&
           Sample(*master, "quillmard_database_replication_lag_bytes", db(master_keeper)) == 0 &&
           Sample(other, "quillmard_database_role", db(other_keeper, {{"role", "standby"}})) == 1 &&
           Sample(other, "quillmard_database_timeline", db(other_keeper)) == 2 &&
           Sample(other, "quillmard_database_synchronous", db(other_keeper)) == 1 &&
           Sample(other, "quillmard_database_replication_lag_bytes", db(other_keeper)).has_value();
  })) << (Metrics(*master) ? Metrics(*master)->second : "")
      << (Metrics(other) ? Metrics(other)->second : "");
  // promtool lints a daemon's whole exposition with keepers and sentinels at work.
  if (testing::HavePromtool()) {
    auto m = Metrics(*master);
    ASSERT_TRUE(m);
    auto problems = testing::UnexpectedPromtoolProblems(m->second);
    ASSERT_TRUE(problems) << problems.error().Message();
    std::string listed;
    for (const auto& p : *problems) listed += p + "\n";
    EXPECT_TRUE(problems->empty()) << listed << m->second;
  }

  // The old master's node comes back and rejoins as a standby of the new master, with exactly
  // its rows.
  StartNode("node1");
  ASSERT_TRUE(Eventually(
      [&] {
        return RoleCheck("node1", "replica") == 200 &&
               Query<int64_t>("node1", "SELECT count(*) FROM t WHERE v = -1") == 1;
      },
      std::chrono::seconds(180)))
      << "the old master did not rejoin";
  EXPECT_EQ(Query<int64_t>("node1", "SELECT count(*) FROM t").value_or(-1),
            Query<int64_t>(*master, "SELECT count(*) FROM t").value_or(-2));
  EXPECT_EQ(RoleCheck("node1", "master"), 500);
}

// An orderly stop of the master's daemon (what systemctl stop, a package upgrade or a reboot
// sends) hands the master role to a synchronous standby before the server stops, rather than
// leaving the group to notice a dead master a fail interval later; no acknowledged row is lost.
TEST_F(FailoverE2E, OrderlyStopOfTheMastersDaemonHandsTheRoleOver) {
  BringUpSynchronousGroup();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Exec("node1", "CREATE TABLE t (v int PRIMARY KEY)"));
  StartHAProxy();
  // HAProxy starts with every server up: the pause below is measured once its checks have
  // taken the standbys out, as in a group that has run for a while (ten probes in a row).
  int in_a_row = 0;
  ASSERT_TRUE(Eventually([&] {
    in_a_row = WritePortTarget() == pg_port_["node1"] ? in_a_row + 1 : 0;
    return in_a_row >= 10;
  }))
      << "HAProxy does not route writes to the master alone";

  // A client writes through the load balancer, reconnecting after every error, and remembers
  // each acknowledged row and the longest pause between two acknowledgements.
  std::mutex mu;
  std::vector<int> acked;
  std::chrono::steady_clock::duration longest{};
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    const std::string via = fmt::format(
        "host=127.0.0.1 port={} user=postgres dbname=postgres sslmode=disable connect_timeout=2", write_port_);
    auto last = std::chrono::steady_clock::now();
    pg::ConnectPtr c;
    for (int v = 1; writing; ++v) {
      if (!c) {
        auto r = connector_->Connect(ctx_, via);
        if (!r) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        c = std::move(*r);
      }
      // No statement timeout: a commit whose wait for the synchronous standbys is cancelled
      // stays committed on that server and is reported as done. A statement the client gives up
      // on counts as not acknowledged.
      auto [wctx, cancel] = WithTimeout(ctx_, Duration::Seconds(20));
      const bool done = c->Exec(wctx, fmt::format("INSERT INTO t VALUES ({})", v)).has_value();
      cancel();
      if (!done) {
        (void)c->Close(ctx_);
        c.reset();
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mu);
      acked.push_back(v);
      longest = std::max(longest, now - last);
      last = now;
    }
    if (c) (void)c->Close(ctx_);
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return acked.size();
  };
  ASSERT_TRUE(Eventually([&] { return count() >= 50; })) << "the writer made no progress";

  Process* node1 = harness_->Node("node1");
  ASSERT_NE(node1, nullptr);
  std::map<std::string, size_t> log_before;
  for (const auto& n : {"node2", "node3"}) log_before[n] = harness_->Node(n)->Output().size();
  const auto stopped_at = std::chrono::steady_clock::now();
  node1->Signal(SIGTERM);
  std::optional<std::string> master;
  ASSERT_TRUE(Eventually(
      [&] {
        master = MasterNode({"node2", "node3"});
        return master && MasterAcceptsWrites(*master);
      },
      std::chrono::seconds(60)))
      << "no standby took over";
  const size_t before = count();
  ASSERT_TRUE(Eventually([&] { return count() >= before + 50; }, std::chrono::seconds(60)))
      << "the writer does not write on the new master";
  const auto handed_over = std::chrono::steady_clock::now() - stopped_at;
  writing = false;
  writer.join();
  // The server stopped before the election, then the daemon ended as every orderly stop does.
  auto status = node1->WaitFor(Duration::Seconds(60));
  ASSERT_TRUE(status) << "node1's daemon did not stop";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(node1->Output().find("the server stops before another master is elected"), std::string::npos);
  std::cout << "orderly stop: new master writing after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(handed_over).count()
            << " ms; longest pause between acknowledged writes "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";

  // Every acknowledged row is on the new master.
  std::vector<int> rows;
  {
    std::lock_guard lock(mu);
    rows = acked;
  }
  std::string list;
  for (int v : rows) list += (list.empty() ? "" : ",") + std::to_string(v);
  EXPECT_EQ(Query<int64_t>(*master, fmt::format("SELECT count(*) FROM t WHERE v IN ({})", list)).value_or(-1),
            static_cast<int64_t>(rows.size()))
      << "acknowledged rows were lost";
  // The sentinel elected the new master because the old one's keeper was stopping, not because
  // it had failed.
  bool planned = false;
  for (const auto& n : {"node2", "node3"}) {
    if (auto* p = harness_->Node(n))
      planned |= p->Output().find("because the master's keeper is stopping") != std::string::npos;
  }
  EXPECT_TRUE(planned) << "the master was not handed over";
  // Every standby had all of the old master's WAL: the one not elected followed the new master
  // without a new copy of its data.
  for (const auto& n : {"node2", "node3"}) {
    EXPECT_EQ(harness_->Node(n)->Output().substr(log_before[n]).find("resyncing the database cluster"),
              std::string::npos)
        << n << " needed a new copy to follow the new master";
  }
}

}  // namespace
}  // namespace quillmar
