// The fault suite: a replication group on three quillmard nodes, each in its own network
// namespace on a private bridge, a three-member etcd beside them, HAProxy in front routing
// writes by the role checks, and clients writing a stream of unique rows through HAProxy with
// synchronous replication on. Faults are injected one at a time, repeatedly; after each the
// suite waits for the group to be whole again (one master, two streaming standbys) and checks
// that
//   - every write a client saw acknowledged is on the group's master, and
//   - no two instances accepted writes in overlapping periods (every row records the address
//     and timeline of the server that took it),
// and measures the time from the fault to the first acknowledged write sent after it.
//
// Some faults need other cluster settings (see LabSettings): master demotion with a timeout
// below failInterval, asynchronous replication (where acknowledged rows lost are a figure
// bounded by the replication lag, not a failure), two replication groups linked by the
// database extension's foreign servers, or a cluster brought up anew for every repetition.
// Faults with the same settings share one lab.
//
// Usage: fault_suite [--faults a,b,...] [--reps N] [--report FILE] [--keep-logs DIR]
// (--keep-logs saves the nodes' and HAProxy's logs after every repetition.)
// Faults: kill9, sigterm, daemon-kill9, isolate, etcd-cut, etcd-cut-demote, etcd-leader,
// etcd-outage, standby-loss, two-nodes, restart-all, malformed-docs, blackhole, daemon-kill,
// postmaster-kill, promote-lag, init-interrupted, two-groups, switchover-sync, second-failure,
// kill9-async, failover-async, switchover-async, blackhole-async, daemon-kill-async. Prints a table; exits 1 when an invariant broke or the group did not come
// back, 2 when the suite could not run. Needs root: it re-executes itself in a network
// namespace of its own, so the machine's network is never touched.
#include <fmt/chrono.h>
#include <fmt/ranges.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "ha/cluster/cluster.h"
#include "ha/store/store.h"
#include "logger/logger.h"
#include "pg/client.h"
#include "pg/extension.h"
#include "quillmarctl/app.h"
#include "store/etcd_store.h"
#include "store/retrier.h"
#include "support/etcd_fixture.h"
#include "support/node_harness.h"
#include "support/pg_query.h"
#include "support/ports.h"

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;
using testing::EtcdCluster;
using testing::NodeHarness;

constexpr const char* kUser = "postgres";
const std::vector<std::string> kNodes = {"node1", "node2", "node3"};
const std::vector<std::string> kEtcdHosts = {"10.77.0.2", "10.77.0.3", "10.77.0.4"};
constexpr int kWriters = 3;
// How long a fault may leave the group without writes before the suite heals it anyway, and
// how long the group then has to become whole.
constexpr auto kFaultHold = std::chrono::seconds(150);
constexpr auto kRecovery = std::chrono::seconds(300);

// The settings of a lab. Faults with the same settings share one lab, brought up once.
struct LabSettings {
  // A master whose keeper lost the store stops its server after the demotion timeout (empty:
  // the daemon's default, 30 s).
  bool demotion = false;
  std::string demotion_timeout;
  // Synchronous replication (minimum 1, maximum 2 synchronous standbys, the spec monitor on);
  // without it the standbys replicate asynchronously.
  bool synchronous = true;
  // Two replication groups, rg1 and rg2, one keeper of each on every node (rg1's preferred on
  // node1, rg2's on node2), every keeper with the ladle's default transport port (0), the
  // servers preloading the database extension, and each group's master holding the
  // replication-group table and a foreign server for the other group. The role checks answer
  // only for a node with a single keeper, so there is no HAProxy: clients reach rg1's master by
  // libpq's own choice among rg1's servers (target_session_attrs=read-write), and the suite
  // asks the servers whether they are in recovery.
  bool two_groups = false;
  // A new lab for every repetition, which the fault brings up itself.
  bool fresh = false;

  auto operator<=>(const LabSettings&) const = default;
  std::string Describe() const {
    std::string out = fmt::format("{} replication", synchronous ? "synchronous" : "asynchronous");
    out += demotion ? fmt::format(", master demotion after {}", demotion_timeout.empty() ? "30s" : demotion_timeout)
                    : ", master demotion disabled";
    if (two_groups) out += ", two replication groups";
    if (fresh) out += ", a new cluster for every repetition";
    return out;
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Log(const std::string& text) {
  std::cerr << fmt::format("[fault-suite {:%H:%M:%S}] {}\n", fmt::localtime(std::time(nullptr)), text)
            << std::flush;
}

bool WaitUntil(const std::function<bool()>& ok, Clock::duration timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(250)) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(every);
  }
  return ok();
}

// One acknowledged write: which client and sequence number, which server took it (its address
// and timeline), when it was sent and when the acknowledgement came.
struct Ack {
  int client = 0;
  int64_t seq = 0;
  std::string era;  // "<server address>/<timeline>"
  Clock::time_point sent, acked;
};

// The cluster under test.
class Lab {
 public:
  explicit Lab(LabSettings settings) : settings_(std::move(settings)) {
    groups_ = {"rg1"};
    if (settings_.two_groups) groups_.push_back("rg2");
  }
  ~Lab() { Down(); }

  // Brings the cluster up and waits until it is whole. `while_starting` runs once every daemon
  // has been started, before the wait (a fault that strikes during the first initialisation).
  Status Up(const std::function<Status(Lab&)>& while_starting = {}) {
    const struct passwd* pw = ::getpwnam(kUser);
    if (pw == nullptr) return Fail("no postgres account");
    QM_ASSIGN_OR_RETURN(harness_, NodeHarness::Create(kNodes, {.private_network = true}));
    for (const auto& a : kEtcdHosts) QM_TRY(harness_->AddBridgeAddress(a));
    QM_ASSIGN_OR_RETURN(etcd_, EtcdCluster::Start({.members = 3, .hosts = kEtcdHosts}));
    QM_TRY(harness_->RunAs(kUser));
    if (::chmod(harness_->Dir().c_str(), 0755) != 0) return Fail("chmod harness dir");
    data_ = harness_->Dir() + "/data";
    if (::mkdir(data_.c_str(), 0700) != 0 || ::chown(data_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      return Fail("data directory");
    // The servers put their sockets in /tmp, which is the machine's: ports free in this run's
    // network namespace may be taken there by another run beside it, so ports whose socket lock
    // file exists are passed over.
    const int wanted = static_cast<int>(kNodes.size() * groups_.size());
    for (int attempt = 0; pg_port_.empty(); ++attempt) {
      if (attempt == 20) return Fail("no ports free of PostgreSQL sockets in /tmp");
      QM_ASSIGN_OR_RETURN(auto ports, testing::FreeLoopbackPorts(wanted));
      const bool clear = std::none_of(ports.begin(), ports.end(), [](int port) {
        return std::filesystem::exists(fmt::format("/tmp/.s.PGSQL.{}.lock", port));
      });
      if (!clear) continue;
      size_t next = 0;
      for (const auto& g : groups_)
        for (const auto& n : kNodes) pg_port_[g][n] = ports[next++];
    }
    connector_ = pg::NewConnector(logger::Global())->NoLogger();
    QM_TRY(Publish());
    for (const auto& n : kNodes) QM_TRY(StartNode(n));
    if (!settings_.two_groups) QM_TRY(StartHAProxy());
    if (while_starting) QM_TRY(while_starting(*this));
    if (!WaitUntil([&] { return Whole(); }, std::chrono::seconds(300)))
      return Fail("the group did not come up whole: " + WholeReason());
    const auto m = MasterNode();
    if (!m) return Fail("no master after the group came up");
    QM_TRY(Exec(*m,
                "CREATE TABLE IF NOT EXISTS qm_writes (client int, seq bigint, era text, "
                "PRIMARY KEY (client, seq))"));
    // An ordinary user, to see that a new master lets such users in.
    for (const auto& g : groups_) {
      auto gm = MasterNode(g);
      if (!gm) return Fail("no master of " + g);
      QM_TRY(Exec(*gm,
                  "DO $$BEGIN CREATE ROLE qm_app LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END$$",
                  g));
    }
    if (settings_.two_groups) QM_TRY(LinkGroups());
    return Ok();
  }

  void Down() {
    group_stores_.clear();
    kv_.reset();
    if (haproxy_) haproxy_->Signal(SIGKILL);
    haproxy_.reset();
    harness_.reset();
    etcd_.reset();
  }

  const LabSettings& Settings() const { return settings_; }
  const std::vector<std::string>& Groups() const { return groups_; }

  void SaveLogs(const std::string& dir) {
    if (dir.empty() || !harness_) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const auto& n : kNodes) {
      if (auto* p = harness_->Node(n)) {
        std::string out = earlier_output_[n] + p->Output();
        if (auto code = p->WaitFor(Duration()))
          out += fmt::format("\n[the daemon ended with status {}]\n", *code);
        (void)WriteFileAtomic(dir + "/" + n + ".log", out, 0644);
      }
    }
    if (haproxy_) (void)WriteFileAtomic(dir + "/haproxy.log", haproxy_->Output(), 0644);
  }

  // Starts a node's daemon; the output of the process it replaces is kept (see Output).
  Status StartNode(const std::string& n) {
    if (auto* p = harness_->Node(n)) earlier_output_[n] += p->Output();
    const std::string port = std::to_string(kApiPort);
    QM_TRY(harness_->Start(n, {"--cluster-name", "c1", "--store-endpoints", etcd_->Endpoints(), "--log-level",
                               "info", "--api-port", port, "--monitor-port", port}));
    return Ok();
  }
  // Everything the node's daemons have written since the lab came up.
  std::string Output(const std::string& n) {
    auto* p = harness_->Node(n);
    return earlier_output_[n] + (p ? p->Output() : std::string());
  }

  // The HTTP status of a node's role check; 0 when it does not answer.
  int RoleCheck(const std::string& n, const std::string& role) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(3));
    auto r = RunProcess(
        ctx, ProcessOptions{
                 .argv = {"curl", "-s", "-o", "/dev/null", "-m", "1", "-w", "%{http_code}",
                          fmt::format("http://{}:{}/quillmard/v1/{}", harness_->Address(n), kApiPort, role)},
                 .search_path = true});
    cancel();
    return r && r->status == 0 ? std::atoi(r->output.c_str()) : 0;
  }
  // Whether the node's API port refuses connections, as it must while its daemon is down. A
  // port that a process left behind still holds takes the connection and never answers.
  bool ApiRefused(const std::string& n) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(3));
    auto r = RunProcess(ctx, ProcessOptions{.argv = {"curl", "-s", "-o", "/dev/null", "-m", "1",
                                                     fmt::format("http://{}:{}/quillmard/v1/master",
                                                                 harness_->Address(n), kApiPort)},
                                            .search_path = true});
    cancel();
    constexpr int kCurlCouldNotConnect = 7;
    return r && r->status == kCurlCouldNotConnect;
  }
  // The nodes whose server of the group takes writes: those answering the master check, or,
  // with two groups (where the checks cannot tell the groups apart), those whose server is out
  // of recovery.
  std::vector<std::string> MasterNodes(const std::string& group = "rg1") {
    std::vector<std::string> out;
    for (const auto& n : kNodes) {
      if (settings_.two_groups) {
        auto primary = Query<bool>(n, "SELECT NOT pg_is_in_recovery()", group, Duration::Seconds(3));
        if (primary && *primary) out.push_back(n);
      } else if (RoleCheck(n, "master") == 200) {
        out.push_back(n);
      }
    }
    return out;
  }
  std::optional<std::string> MasterNode(const std::string& group = "rg1") {
    auto m = MasterNodes(group);
    if (m.size() != 1) return std::nullopt;
    return m[0];
  }

  // Every group whole: one master, the two others its replicas and streaming from it, and
  // with synchronous replication both recorded as synchronous standbys.
  bool Whole() { return WholeReason().empty(); }
  std::string WholeReason() {
    for (const auto& n : kNodes) {
      auto* p = harness_->Node(n);
      if (p == nullptr) return n + " was never started";
      if (auto code = p->WaitFor(Duration()))
        return fmt::format("{}'s daemon ended with status {}", n, *code);
    }
    for (const auto& g : groups_) {
      std::string reason = GroupWholeReason(g);
      if (!reason.empty()) return groups_.size() > 1 ? g + ": " + reason : reason;
    }
    return {};
  }

  pg::ConnectorPtr Connector() const { return connector_; }
  std::string WriteConnInfo() {
    if (settings_.two_groups) {
      std::vector<std::string> hosts, ports;
      for (const auto& n : kNodes) {
        hosts.push_back(harness_->Address(n));
        ports.push_back(std::to_string(pg_port_["rg1"][n]));
      }
      return fmt::format(
          "host={} port={} user=postgres dbname=postgres sslmode=disable connect_timeout=3 "
          "target_session_attrs=read-write",
          fmt::join(hosts, ","), fmt::join(ports, ","));
    }
    return fmt::format("host={} port={} user=postgres dbname=postgres sslmode=disable connect_timeout=3",
                       NodeHarness::kBridgeAddress, write_port_);
  }
  // A connection to the node's server of the group; statements end after 20 s unless
  // `statement_timeout_ms` says otherwise (0: never).
  std::string ConnInfo(const std::string& n, const std::string& group = "rg1", int statement_timeout_ms = 20000,
                       const std::string& user = "postgres") {
    return fmt::format(
        "host={} port={} user={} dbname=postgres sslmode=disable connect_timeout=3 "
        "options='-c statement_timeout={}'",
        harness_->Address(n), pg_port_[group][n], user, statement_timeout_ms);
  }
  template <typename T>
  Result<T> Query(const std::string& n, const std::string& sql, const std::string& group = "rg1",
                  Duration timeout = Duration::Seconds(30)) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    auto r = testing::QueryOnce<T>(*connector_, ctx, ConnInfo(n, group), sql);
    cancel();
    return r;
  }
  Status Exec(const std::string& n, const std::string& sql, const std::string& group = "rg1") {
    auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(30));
    auto st = testing::ExecOnce(*connector_, ctx, ConnInfo(n, group), sql);
    cancel();
    return st;
  }
  // Whether an ordinary user gets into the node's server of the group (a master still in its
  // guarded pre-promote mode admits only superusers).
  Status OrdinaryUserGetsIn(const std::string& n, const std::string& group = "rg1") {
    auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(10));
    auto r = testing::QueryOnce<int64_t>(*connector_, ctx, ConnInfo(n, group, 20000, "qm_app"), "SELECT 1");
    cancel();
    if (!r) return Fail(r.error());
    return Ok();
  }
  int PgPort(const std::string& n, const std::string& group = "rg1") { return pg_port_[group][n]; }
  std::string Address(const std::string& n) const { return harness_->Address(n); }

  // The sum of a node's etcd_errors_total counter (-1 when its metrics cannot be read).
  int64_t EtcdErrors(const std::string& n) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(3));
    auto r = RunProcess(
        ctx, ProcessOptions{.argv = {"curl", "-s", "-m", "2",
                                     fmt::format("http://{}:{}/metrics", harness_->Address(n), kApiPort)},
                            .search_path = true});
    cancel();
    if (!r || r->status != 0) return -1;
    int64_t sum = 0;
    std::stringstream in(r->output);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("#") || line.find("etcd_errors_total") == std::string::npos) continue;
      sum += std::atoll(line.substr(line.rfind(' ') + 1).c_str());
    }
    return sum;
  }
  Result<std::string> Get(const std::string& key) {
    QM_ASSIGN_OR_RETURN(auto r, etcd_->Etcdctl({"get", key, "--print-value-only"}));
    if (r.status != 0) return Fail("etcdctl get " + key + ": " + r.output);
    if (r.output.ends_with("\n")) r.output.pop_back();
    return r.output;
  }
  Status Put(const std::string& key, const std::string& value) {
    QM_ASSIGN_OR_RETURN(auto r, etcd_->Etcdctl({"put", key, value}));
    if (r.status != 0) return Fail("etcdctl put " + key + ": " + r.output);
    return Ok();
  }

  NodeHarness& Harness() { return *harness_; }
  EtcdCluster& Etcd() { return *etcd_; }

  // The group's cluster data, read the way the daemons read it.
  Result<ha::cluster::ClusterData> ClusterData(const std::string& group = "rg1") {
    QM_ASSIGN_OR_RETURN(auto store, GroupStore(group));
    auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(5));
    auto read = store->GetClusterData(ctx);
    cancel();
    if (!read) return Fail(read.error());
    if (!read->data) return Fail("the group has no cluster data");
    return *read->data;
  }
  // Changes the group's cluster data as an administrator's tool does: read, change, and write
  // by compare-and-set, again when a sentinel wrote in between.
  Status EditClusterData(const std::function<void(ha::cluster::ClusterData&)>& edit,
                         const std::string& group = "rg1") {
    QM_ASSIGN_OR_RETURN(auto store, GroupStore(group));
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(5));
      auto read = store->GetClusterData(ctx);
      if (!read) {
        cancel();
        return Fail(read.error());
      }
      if (!read->data) {
        cancel();
        return Fail("the group has no cluster data");
      }
      auto cd = *read->data;
      edit(cd);
      auto put = store->AtomicPutClusterData(ctx, cd, read->pair);
      cancel();
      if (put) return Ok();
      if (!put.error().Is(store::ErrKeyModified)) return Fail(put.error());
    }
    return Fail("the group's cluster data kept changing under the edit");
  }
  // The node a keeper of the group runs on (keeper_<n> runs on the n-th node).
  std::optional<std::string> NodeOfKeeper(const std::string& keeper_uid) {
    for (size_t i = 0; i < kNodes.size(); ++i) {
      if (keeper_uid == fmt::format("keeper_{}", i + 1)) return kNodes[i];
    }
    return std::nullopt;
  }
  static std::string KeeperOfNode(const std::string& n) {
    const auto it = std::find(kNodes.begin(), kNodes.end(), n);
    return fmt::format("keeper_{}", it - kNodes.begin() + 1);
  }

 private:
  static constexpr int kApiPort = 15432;

  Result<std::shared_ptr<ha::store::Store>> GroupStore(const std::string& group) {
    if (!kv_) {
      store::etcd::Config cfg;
      std::stringstream in(etcd_->Endpoints());
      for (std::string e; std::getline(in, e, ',');) cfg.Endpoints.push_back(e);
      cfg.DialTimeout = Duration::Seconds(5);
      QM_ASSIGN_OR_RETURN(auto client, store::etcd::Client::New(cfg));
      auto retry = std::make_shared<store::retrier::Retrier>();
      retry->WithFuncTimeout(Duration::Seconds(2)).WithMaxRetries(2).OnAllErrors();
      kv_ = store::EtcdV3Store::New(std::move(client), "c1", retry, 2, nullptr);
    }
    auto& s = group_stores_[group];
    if (!s) s = ha::store::NewKVBackedStore("quillmar/c1/ha/cluster/" + group, kv_, logger::Global());
    return s;
  }

  std::string GroupWholeReason(const std::string& g) {
    auto masters = MasterNodes(g);
    if (masters.size() != 1) return fmt::format("{} nodes answer the master check", masters.size());
    for (const auto& n : kNodes) {
      if (n == masters[0]) continue;
      if (!settings_.two_groups) {
        if (RoleCheck(n, "replica") != 200) return n + " does not answer the replica check";
      } else {
        auto recovering = Query<bool>(n, "SELECT pg_is_in_recovery()", g, Duration::Seconds(3));
        if (!recovering || !*recovering) return n + " is no standby";
      }
    }
    auto streaming = Query<int64_t>(masters[0],
                                    "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'", g);
    if (!streaming) return "master: " + streaming.error().Message();
    if (*streaming != 2) return fmt::format("{} standbys stream from the master", *streaming);
    if (!settings_.synchronous) return {};
    // Until the leading sentinel has recorded both standbys as confirmed synchronous, it may not
    // elect either of them: the group is not yet protected against the next fault.
    auto raw = Get("quillmar/c1/ha/cluster/" + g + "/clusterdata");
    if (!raw) return raw.error().Message();
    auto cd = json::Decode<ha::cluster::ClusterData>(*raw);
    if (!cd || !cd->Cluster) return "the group's cluster data cannot be read";
    auto m = cd->DBs.find(cd->Cluster->Status.Master);
    if (m == cd->DBs.end()) return "the cluster data names no master";
    const size_t recorded =
        m->second.Status.SynchronousStandbys ? m->second.Status.SynchronousStandbys->size() : 0;
    if (recorded != 2) return fmt::format("the sentinel recorded {} synchronous standbys", recorded);
    // A minimum the spec monitor lowered while nodes were lost is restored at its next tick
    // after they are back; until then the group would take writes with no standby at all.
    const auto& spec = cd->Cluster->Spec;
    const int64_t min_sync = spec && spec->MinSynchronousStandbys ? *spec->MinSynchronousStandbys : -1;
    if (min_sync != 1)
      return fmt::format("the group's minimum of synchronous standbys is {}, not 1", min_sync);
    return {};
  }

  // The cluster, created as an administrator creates it, with quillmarctl: three nodes with one
  // keeper of each group, each group's spec with the tuned timers (and synchronous replication
  // where the lab has it), and the spec monitor on with the minimum it restores (it lets a
  // group that lost two of its three nodes take writes again). The spec spells out what the
  // groups have always run with (no pg_rewind, no restarts for parameters, every user admitted
  // with trust, PostgreSQL's own parameter defaults), and the options template adds nothing.
  Status Publish() {
    std::string yaml = fmt::format("dataDir: {}\npgInitialPort: 6432\ntarvInitialPort: {}\nnodes:\n", data_,
                                   settings_.two_groups ? 0 : 7432);
    for (const auto& n : kNodes)
      yaml += fmt::format("  - {{name: {}, address: {}, apiPort: {}}}\n", n, Address(n), kApiPort);
    yaml += "groups:\n";
    for (size_t i = 0; i < groups_.size(); ++i) {
      const std::string& g = groups_[i];
      yaml += fmt::format("  - name: {}\n    number: {}\n    keepers:\n", g, i + 1);
      for (size_t k = 0; k < kNodes.size(); ++k) {
        // The transport port stays 0 (none) where the groups are linked.
        const int port = pg_port_[g][kNodes[k]];
        yaml += fmt::format("      - {{node: {}, uid: {}, pgPort: {}, tarvPort: {}, preferred: {}}}\n",
                            kNodes[k], k + 1, port, settings_.two_groups ? 0 : port + 1000, k == i);
      }
    }
    yaml +=
        "postgres: {superuser: {name: postgres, authMethod: trust}, replication: {name: repl, authMethod: "
        "trust}}\n";
    yaml += "ha:\n  sleepInterval: 2s\n  failInterval: 8s\n  maxStandbys: 2\n";
    yaml += settings_.synchronous ? "  synchronousReplication: true\n  minSynchronousStandbys: 1\n"
                                    "  maxSynchronousStandbys: 2\n  minSyncMonitorEnabled: true\n"
                                  : "  synchronousReplication: false\n";
    yaml += fmt::format("  masterDemotionEnabled: {}\n", settings_.demotion);
    if (settings_.demotion && !settings_.demotion_timeout.empty())
      yaml += fmt::format("  masterDemotionTimeout: {}\n", settings_.demotion_timeout);
    yaml +=
        "  usePgrewind: false\n  automaticPgRestart: false\n"
        "  pgHBA: ['host all all 0.0.0.0/0 trust', 'host all all ::0/0 trust']\n";
    yaml += fmt::format(
        "  pgParameters: {{log_statement: none, log_line_prefix: '%m [%p] ', log_min_messages: warning, "
        "wal_level: replica, shared_preload_libraries: '{}', "
        "default_transaction_isolation: 'read committed', max_prepared_transactions: '0'}}\n",
        settings_.two_groups ? pg::extension::kSharedPreloadLibraries : "");
    const std::string file = harness_->Dir() + "/cluster.yml";
    QM_TRY(WriteFileAtomic(file, yaml, 0644));
    std::ostringstream out, err;
    ctl::Io io{.out = out,
               .err = err,
               .env = [](const std::string&) { return std::optional<std::string>(); },
               .config_dir = harness_->Dir() + "/no-environment-file"};
    const int code =
        ctl::Run({"--cluster-name", "c1", "--store-endpoints", etcd_->Endpoints(), "init", "-f", file,
                  "--force", "--options-template",
                  std::string(QUILLMAR_SOURCE_DIR) + "/tests/support/plain-options-template.yml"},
                 io);
    if (code != 0) return Fail(Errorf("quillmarctl init: {}", err.str()));
    return Ok();
  }

  // With two groups: the extension on each group's master, a foreign server there for the
  // other group pointing at its master, and the replication-group table naming both (the own
  // group without a server). The standbys get it all by replication.
  Status LinkGroups() {
    std::map<std::string, std::string> master;
    for (const auto& g : groups_) {
      auto m = MasterNode(g);
      if (!m) return Fail("no master of " + g);
      master[g] = *m;
    }
    for (size_t i = 0; i < groups_.size(); ++i) {
      const std::string& g = groups_[i];
      std::string sql = "CREATE EXTENSION IF NOT EXISTS quillmar CASCADE;\n";
      sql += fmt::format("INSERT INTO quillmar.repgroups VALUES ({}, NULL);\n", i + 1);
      for (size_t j = 0; j < groups_.size(); ++j) {
        if (j == i) continue;
        const std::string& other = groups_[j];
        sql += fmt::format(
            "CREATE SERVER {0} FOREIGN DATA WRAPPER quillmar_fdw OPTIONS (host '{1}', port '{2}', dbname "
            "'postgres');\n"
            "CREATE USER MAPPING FOR postgres SERVER {0} OPTIONS (user 'postgres');\n"
            "INSERT INTO quillmar.repgroups SELECT {3}, oid FROM pg_foreign_server WHERE srvname = '{0}';\n",
            other, master[other], pg_port_[other][master[other]], j + 1);
      }
      QM_TRY(Exec(master[g], sql, g));
    }
    return Ok();
  }

  // HAProxy with the shipped example configuration, pointed at the nodes.
  Status StartHAProxy() {
    QM_ASSIGN_OR_RETURN(std::string cfg,
                        ReadFile(std::string(QUILLMAR_SOURCE_DIR) + "/packaging/examples/haproxy.cfg"));
    write_port_ = 6432;
    cfg = std::regex_replace(cfg, std::regex("bind 127\\.0\\.0\\.1:"),
                             fmt::format("bind {}:", NodeHarness::kBridgeAddress));
    for (const auto& n : kNodes) {
      cfg = std::regex_replace(
          cfg, std::regex("server " + n + " " + n + ":5432 check port 15432"),
          fmt::format("server {} {}:{} check port {}", n, harness_->Address(n), pg_port_["rg1"][n], kApiPort));
    }
    if (cfg.find(":5432 check port 15432") != std::string::npos)
      return Fail("the HAProxy example's servers changed shape");
    const std::string file = harness_->Dir() + "/haproxy.cfg";
    QM_TRY(WriteFileAtomic(file, cfg, 0644));
    QM_ASSIGN_OR_RETURN(haproxy_, Process::Start(ProcessOptions{.argv = {"setpriv", "--pdeathsig", "KILL",
                                                                         "--", "haproxy", "-db", "-f", file},
                                                                .search_path = true,
                                                                .capture_limit = 1 << 20}));
    return Ok();
  }

  LabSettings settings_;
  std::vector<std::string> groups_;
  std::shared_ptr<store::EtcdV3Store> kv_;
  std::map<std::string, std::shared_ptr<ha::store::Store>> group_stores_;
  std::unique_ptr<NodeHarness> harness_;
  std::unique_ptr<EtcdCluster> etcd_;
  std::unique_ptr<Process> haproxy_;
  std::string data_;
  std::map<std::string, std::map<std::string, int>> pg_port_;  // group -> node -> port
  std::map<std::string, std::string> earlier_output_;          // of daemons started again
  pg::ConnectorPtr connector_;
  int write_port_ = 0;
};

// Clients writing unique, sequenced rows through HAProxy's write port, each over one connection
// as long as it works, a new one when it fails. A write counts only when the server
// acknowledged it in time: a statement that hangs (a master waiting for standbys it lost) is
// given up with its connection, never counted.
class Writers {
 public:
  explicit Writers(Lab& lab) : lab_(lab) {}
  ~Writers() { Stop(); }

  void Start() {
    running_ = true;
    for (int c = 0; c < kWriters; ++c) threads_.emplace_back([this, c] { Run(c); });
  }
  void Stop() {
    running_ = false;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // The longest pause in acknowledged writes from t to the last acknowledgement: how long the
  // writers went without a commit because of a fault at t (from t to the first acknowledgement
  // after it, or between two later ones).
  std::optional<double> LongestPauseSince(Clock::time_point t) {
    std::vector<Clock::time_point> at;
    {
      std::lock_guard lock(mu_);
      for (auto it = acks_.rbegin(); it != acks_.rend() && it->acked >= t - std::chrono::seconds(60); ++it) {
        if (it->acked >= t) at.push_back(it->acked);
      }
    }
    if (at.empty()) return std::nullopt;
    std::sort(at.begin(), at.end());
    Clock::duration longest = at.front() - t;
    for (size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
    return Seconds(longest);
  }

  // The first acknowledgement of a write sent at or after t.
  std::optional<Clock::time_point> FirstAckAfter(Clock::time_point t) {
    std::lock_guard lock(mu_);
    std::optional<Clock::time_point> best;
    for (auto it = acks_.rbegin(); it != acks_.rend() && it->acked >= t; ++it) {
      if (it->sent >= t && (!best || it->acked < *best)) best = it->acked;
    }
    return best;
  }
  // The first acknowledgement of a write sent at or after t by a server whose era does not
  // start with `prefix` (another server than the one with that address).
  std::optional<Clock::time_point> FirstAckAfterElsewhere(Clock::time_point t, const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::optional<Clock::time_point> best;
    for (auto it = acks_.rbegin(); it != acks_.rend() && it->acked >= t; ++it) {
      if (it->sent >= t && !it->era.starts_with(prefix) && (!best || it->acked < *best)) best = it->acked;
    }
    return best;
  }
  std::vector<Ack> Acks() {
    std::lock_guard lock(mu_);
    return acks_;
  }
  int64_t Failures() const { return failures_; }

 private:
  void Run(int client) {
    const Context bg = Context::Background();
    pg::ConnectPtr conn;
    while (running_) {
      if (!conn) {
        auto [ctx, cancel] = WithTimeout(bg, Duration::Seconds(5));
        auto c = lab_.Connector()->Connect(ctx, lab_.WriteConnInfo());
        cancel();
        if (!c) {
          ++failures_;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        conn = std::move(*c);
      }
      const int64_t seq = ++seq_[client];
      const auto sent = Clock::now();
      std::string era;
      auto [ctx, cancel] = WithTimeout(bg, Duration::Seconds(10));
      auto st =
          conn->Get(ctx, &era,
                    fmt::format("INSERT INTO qm_writes VALUES ({}, {}, inet_server_addr()::text || '/' || "
                                "('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::int) "
                                "RETURNING era",
                                client, seq));
      const bool in_time = !ctx.Done();
      cancel();
      if (st && in_time) {
        std::lock_guard lock(mu_);
        acks_.push_back(Ack{client, seq, era, sent, Clock::now()});
      } else {
        // The connection may be in any state now (a cancelled commit, a dead server): drop it.
        ++failures_;
        (void)conn->Close(bg);
        conn.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (conn) (void)conn->Close(bg);
  }

  Lab& lab_;
  std::atomic<bool> running_ = false;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<Ack> acks_;
  int64_t seq_[kWriters] = {};
  std::atomic<int64_t> failures_ = 0;
};

// A client that writes straight to one server, not through HAProxy, as one that kept its
// connection to an old master would: its acknowledged writes, each with the server's address
// and timeline as the other clients record them (the node may become master again later, on a
// new timeline). Its rows go to the same table under a client number of their own and take no
// part in the checks.
class DirectWriter {
 public:
  DirectWriter(Lab& lab, const std::string& node)
      : lab_(lab), conninfo_(lab.ConnInfo(node)), client_(next_client_++), thread_([this] { Run(); }) {}
  ~DirectWriter() { Stop(); }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::pair<std::string, Clock::time_point>> Acks() {
    std::lock_guard lock(mu_);
    return acks_;
  }

 private:
  void Run() {
    const Context bg = Context::Background();
    pg::ConnectPtr conn;
    int64_t seq = 0;
    while (running_) {
      if (!conn) {
        auto [ctx, cancel] = WithTimeout(bg, Duration::Seconds(3));
        auto c = lab_.Connector()->Connect(ctx, conninfo_);
        cancel();
        if (!c) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        conn = std::move(*c);
      }
      auto [ctx, cancel] = WithTimeout(bg, Duration::Seconds(5));
      std::string era;
      auto st = conn->Get(ctx, &era,
                          fmt::format("INSERT INTO qm_writes VALUES ({}, {}, inet_server_addr()::text || '/' || "
                                      "('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::int) "
                                      "RETURNING era",
                                      client_, ++seq));
      const bool in_time = !ctx.Done();
      cancel();
      if (st && in_time) {
        std::lock_guard lock(mu_);
        acks_.emplace_back(std::move(era), Clock::now());
      } else {
        (void)conn->Close(bg);
        conn.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (conn) (void)conn->Close(bg);
  }

  static inline std::atomic<int> next_client_ = 1000;
  Lab& lab_;
  const std::string conninfo_;
  const int client_;
  std::atomic<bool> running_ = true;
  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> acks_;
  std::thread thread_;
};

// Polls every node's master check while a fault runs: the most nodes that answered 200 at once.
class MasterSampler {
 public:
  explicit MasterSampler(Lab& lab) : lab_(lab), thread_([this] { Run(); }) {}
  ~MasterSampler() {
    running_ = false;
    thread_.join();
  }
  int Max() const { return max_; }

 private:
  void Run() {
    while (running_) {
      max_ = std::max(max_.load(), static_cast<int>(lab_.MasterNodes().size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  Lab& lab_;
  std::atomic<bool> running_ = true;
  std::atomic<int> max_ = 0;
  std::thread thread_;
};

// The invariants over every acknowledged write so far.
struct Verdict {
  std::vector<std::string> lost;     // acknowledged rows missing on the master
  std::vector<std::string> overlap;  // servers that accepted writes in one period
  int64_t lost_rows = 0;
  std::vector<Clock::time_point> lost_acked;  // when the missing rows were acknowledged
  bool ok() const { return lost.empty() && overlap.empty(); }
};

Verdict Check(Lab& lab, const std::vector<Ack>& acks, const std::string& master) {
  Verdict v;
  // Every acknowledged row is on the master.
  std::map<int, std::set<int64_t>> acked;
  std::map<std::pair<int, int64_t>, Clock::time_point> acked_at;
  for (const auto& a : acks) {
    acked[a.client].insert(a.seq);
    acked_at[{a.client, a.seq}] = a.acked;
  }
  for (const auto& [client, seqs] : acked) {
    auto present = lab.Query<std::string>(
        master,
        fmt::format("SELECT coalesce(string_agg(seq::text, ','), '') FROM qm_writes WHERE client = {}",
                    client));
    if (!present) {
      v.lost.push_back("cannot read the rows on the master: " + present.error().Message());
      return v;
    }
    std::set<int64_t> have;
    std::stringstream in(*present);
    for (std::string s; std::getline(in, s, ',');) have.insert(std::stoll(s));
    int64_t lost = 0, first = -1;
    for (int64_t s : seqs) {
      if (!have.contains(s)) {
        if (lost++ == 0) first = s;
        v.lost_acked.push_back(acked_at[{client, s}]);
      }
    }
    v.lost_rows += lost;
    if (lost > 0)
      v.lost.push_back(fmt::format("{} acknowledged rows of client {} are missing on {} (first: {})",
                                       lost, client, master, first));
  }
  // Writes accepted by one server (address and timeline) form a period; periods of different
  // servers never overlap.
  struct Period {
    Clock::time_point first, last;
  };
  std::map<std::string, Period> periods;
  for (const auto& a : acks) {
    auto [it, fresh] = periods.try_emplace(a.era, Period{a.acked, a.acked});
    if (!fresh) {
      it->second.first = std::min(it->second.first, a.acked);
      it->second.last = std::max(it->second.last, a.acked);
    }
  }
  for (auto a = periods.begin(); a != periods.end(); ++a) {
    for (auto b = std::next(a); b != periods.end(); ++b) {
      if (a->second.first < b->second.last && b->second.first < a->second.last)
        v.overlap.push_back(fmt::format("{} and {} both accepted writes in one period", a->first, b->first));
    }
  }
  return v;
}

struct Result1 {
  // The longest pause in acknowledged writes after the fault, in seconds (none: no write was
  // acknowledged after it at all).
  std::optional<double> pause;
  bool wrote_before_heal = false;  // a write sent after the fault was acknowledged before the heal
  int masters_max = 0;
  bool recovered = false;
  std::optional<Clock::time_point> fault_at;
  std::vector<std::string> problems;
  // Figures of this fault beyond the common ones (late acknowledgements, wiped directories...).
  std::vector<std::string> figures;
};

// The labs: the common one (synchronous replication, demotion disabled), one with demotion at
// the daemon's default timeout (above failInterval), one with demotion after 4 s (below the
// group's failInterval of 8 s), the same asynchronously, two linked groups, and a cluster brought
// up anew for every repetition.
const LabSettings kCommonLab{};
const LabSettings kDemotionLab{.demotion = true};
const LabSettings kQuickDemotionLab{.demotion = true, .demotion_timeout = "4s"};
const LabSettings kAsyncLab{.demotion = true, .demotion_timeout = "4s", .synchronous = false};
const LabSettings kTwoGroupsLab{.two_groups = true};
const LabSettings kFreshLab{.fresh = true};

struct FaultSpec {
  std::string name;
  std::string what;
  LabSettings lab = kCommonLab;
};

const std::vector<FaultSpec> kFaults = {
    {"kill9", "kill -9 of the master's node (daemon and postgres)"},
    {"sigterm", "SIGTERM of the master's daemon"},
    {"daemon-kill9", "kill -9 of the master's daemon alone, started again a second later"},
    {"isolate", "the master's node cut off from everything"},
    {"etcd-cut", "the master's node cut off from etcd only, demotion disabled"},
    {"etcd-cut-demote", "the master's node cut off from etcd only, demotion enabled", kDemotionLab},
    {"etcd-leader", "loss of the etcd leader"},
    {"etcd-outage", "whole etcd outage of 60 s"},
    {"standby-loss", "a standby's node lost and returning"},
    {"two-nodes", "two nodes of three lost (the master's and a standby's)"},
    {"restart-all", "every daemon restarted in turn (SIGTERM, the master's last)"},
    {"malformed-docs", "malformed ladle, cluster document and group data written while it runs"},
    {"blackhole", "every packet between the master's node and any other address dropped, demotion after 4 s",
     kQuickDemotionLab},
    {"daemon-kill",
     "kill -9 of the master's daemon alone, started again once a new master took a write; a client "
     "writes straight to the old master meanwhile"},
    {"postmaster-kill", "kill -9 of the master's postmaster alone"},
    {"promote-lag",
     "the master's and a standby's nodes lost while the other standby's replay is held past the "
     "promotion wait"},
    {"init-interrupted", "the first master's daemon killed during the group's first initialisation",
     kFreshLab},
    {"two-groups", "kill -9 of rg1's master's node, two groups linked by foreign servers, transport port 0",
     kTwoGroupsLab},
    {"switchover-sync",
     "a standby's keeper given a priority above the master's in the group's data, then the priority given back",
     kCommonLab},
    {"second-failure",
     "kill -9 of the master's node, then of the node of the standby the sentinel elects, as soon as it is named"},
    {"kill9-async", "kill -9 of the master's node, asynchronous, demotion after 4 s", kAsyncLab},
    {"failover-async",
     "kill -9 of the master's node, asynchronous, demotion after 4 s; the standbys' lag measured at the kill",
     kAsyncLab},
    {"switchover-async",
     "a standby's keeper given a priority above the master's, asynchronous, then the priority given back",
     kAsyncLab},
    {"blackhole-async", "the master's node's packets dropped, asynchronous, demotion after 4 s", kAsyncLab},
    {"daemon-kill-async", "kill -9 of the master's daemon alone, asynchronous, demotion after 4 s", kAsyncLab},
};

// The fault a variant runs ("kill9" for "kill9-async", "switchover" for "switchover-sync").
std::string BaseFault(const std::string& name) {
  if (name.ends_with("-async")) return name.substr(0, name.size() - 6);
  if (name.ends_with("-sync")) return name.substr(0, name.size() - 5);
  return name;
}


class Suite {
 public:
  Suite(Lab& lab, Writers& writers) : lab_(lab), writers_(writers) {}

  // One repetition of a fault against a whole group.
  Result1 Run(const std::string& name) {
    const std::string fault = BaseFault(name);
    Result1 r;
    const auto master = SteadyMaster();
    if (!master) {
      r.problems.push_back("no steady master before the fault: " + lab_.WholeReason());
      return r;
    }
    std::vector<std::string> standbys;
    for (const auto& n : kNodes)
      if (n != *master) standbys.push_back(n);
    auto& h = lab_.Harness();
    auto& etcd = lab_.Etcd();
    std::vector<std::string> restart;  // nodes to start again when healing
    std::function<Status()> heal = [] { return Ok(); };
    std::optional<Clock::time_point> t0;
    auto note = [&](const Status& st, const std::string& what) {
      if (!st) r.problems.push_back(what + ": " + st.error().Message());
    };
    // Waits for a write sent once the fault is in place. A write sent after t0 but before the
    // fault took effect may still reach the old master; counting it would restart a killed node
    // before anything failed over, and the repetition would time the restart instead.
    std::optional<Clock::time_point> in_place;
    auto wait_write = [&](Clock::duration hold) {
      in_place = Clock::now();
      WaitUntil([&] { return writers_.FirstAckAfter(*in_place).has_value(); }, hold);
    };
    // What some faults leave running or to check once the group is whole again.
    std::unique_ptr<DirectWriter> direct;
    std::optional<Clock::time_point> new_master_first;
    std::string old_era;  // the old master's address and timeline (daemon-kill)
    std::thread holder;
    std::function<Status()> release;
    std::function<void()> after;
    struct Joined {
      std::thread& t;
      std::function<Status()>& release;
      ~Joined() {
        if (release) (void)release();
        if (t.joinable()) t.join();
      }
    } joined{holder, release};
    MasterSampler sampler(lab_);
    if (fault == "kill9" || fault == "failover") {
      if (fault == "failover") {
        // What the most advanced standby lacks when the master dies: the least of the
        // standbys' distances to the master's position, just before the kill.
        auto lag = lab_.Query<int64_t>(*master,
                                       "SELECT coalesce(min(pg_wal_lsn_diff(pg_current_wal_lsn(), flush_lsn)), -1)"
                                       "::bigint FROM pg_stat_replication");
        r.figures.push_back(lag ? fmt::format("lag at the kill {} bytes", *lag)
                                : "lag at the kill unknown: " + lag.error().Message());
      }
      t0 = Clock::now();
      note(h.KillNode(*master), "kill the master's node");
      wait_write(kFaultHold);
      restart = {*master};
    } else if (fault == "switchover") {
      // A planned change of master, made as an operator's tool makes it: the keeper of a standby
      // gets a priority above the master's in the group's data. The sentinel fences the master,
      // waits for the standby to have its writes, and changes the master. Healing gives the
      // priority back, and the group hands the master role back the same way.
      const std::string target = standbys[0];
      const std::string keeper = Lab::KeeperOfNode(target);
      int64_t published = 0;
      t0 = Clock::now();
      note(lab_.EditClusterData([&](ha::cluster::ClusterData& cd) {
        auto& k = cd.Keepers[keeper];
        if (!k.Spec) k.Spec.emplace();
        published = k.Spec->Priority;
        k.Spec->Priority = 10;
      }), "raise the standby's priority");
      in_place = Clock::now();
      const std::string old_server = lab_.Address(*master) + "/";
      WaitUntil([&] { return writers_.FirstAckAfterElsewhere(*in_place, old_server).has_value(); }, kFaultHold);
      if (auto first = writers_.FirstAckAfterElsewhere(*in_place, old_server)) {
        r.figures.push_back(fmt::format("new master's first write {:.1f} s after the change", Seconds(*first - *t0)));
      }
      // The role checks may lag the first write a moment, more so on a loaded machine.
      if (!WaitUntil([&] { return lab_.MasterNode() == target; }, std::chrono::seconds(30)))
        r.problems.push_back(target + " did not become the master");
      heal = [&, keeper, published]() -> Status {
        return lab_.EditClusterData([&](ha::cluster::ClusterData& cd) { cd.Keepers[keeper].Spec->Priority = published; });
      };
    } else if (fault == "second-failure") {
      // The master's node dies; the moment the sentinel names another database master in the
      // group's data, that database's node dies too, most often before its keeper promotes it.
      // The third standby was synchronous with the first master and must be elected.
      auto before = lab_.ClusterData();
      if (!before) {
        r.problems.push_back("read the cluster data: " + before.error().Message());
        return r;
      }
      const std::string first_master = before->Cluster->Status.Master;
      std::map<std::string, size_t> seen;
      for (const auto& n : standbys) seen[n] = lab_.Output(n).size();
      t0 = Clock::now();
      note(h.KillNode(*master), "kill the master's node");
      std::optional<std::string> elected;
      Clock::time_point named{};
      WaitUntil([&] {
        auto cd = lab_.ClusterData();
        if (!cd || !cd->Cluster || cd->Cluster->Status.Master == first_master) return false;
        named = Clock::now();
        auto db = cd->DBs.find(cd->Cluster->Status.Master);
        if (db != cd->DBs.end() && db->second.Spec) elected = lab_.NodeOfKeeper(db->second.Spec->KeeperUID);
        return true;
      }, std::chrono::seconds(90), std::chrono::milliseconds(10));
      if (!elected) {
        r.problems.push_back("no standby was elected after the master's node died");
        restart = {*master};
      } else {
        note(h.KillNode(*elected), "kill the elected standby's node");
        const auto killed = Clock::now();
        const bool promoting = lab_.Output(*elected).find("promoting to master", seen[*elected]) != std::string::npos;
        r.figures.push_back(fmt::format("{} killed {:.0f} ms after it was named, {}", *elected,
                                        std::chrono::duration<double, std::milli>(killed - named).count(),
                                        promoting ? "its promotion had begun" : "before it began to promote"));
        wait_write(kFaultHold);
        restart = {*master, *elected};
      }
    } else if (fault == "sigterm") {
      t0 = Clock::now();
      auto code = h.Stop(*master, SIGTERM, Duration::Seconds(60));
      if (!code) note(Fail(code.error()), "stop the master's daemon");
      wait_write(kFaultHold);
      restart = {*master};
    } else if (fault == "daemon-kill9") {
      // A crash of the daemon alone: its fence stops its PostgreSQL, and a service manager
      // starts the daemon again. The new daemon must get its API port back and start the server.
      t0 = Clock::now();
      auto code = h.Stop(*master, SIGKILL, Duration::Seconds(30));
      if (!code) note(Fail(code.error()), "kill the master's daemon");
      if (!lab_.ApiRefused(*master))
        r.problems.push_back("the dead daemon's API port still takes connections");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      note(lab_.StartNode(*master), "start the master's daemon");
      wait_write(kFaultHold);
    } else if (fault == "isolate") {
      t0 = Clock::now();
      note(h.Disconnect(*master), "disconnect the master");
      wait_write(kFaultHold);
      // Long enough for the cut-off master to notice it lost the store, whatever it does then.
      std::this_thread::sleep_for(std::chrono::seconds(10));
      heal = [&] { return h.Reconnect(*master); };
    } else if (fault == "etcd-cut" || fault == "etcd-cut-demote") {
      t0 = Clock::now();
      note(h.Block(*master, kEtcdHosts), "cut the master off etcd");
      wait_write(kFaultHold);
      // Long enough for the sentinels to give the master up (failInterval and more) and for a
      // master with demotion enabled to demote itself.
      std::this_thread::sleep_until(*t0 + std::chrono::seconds(45));
      heal = [&] { return h.Unblock(*master); };
    } else if (fault == "etcd-leader") {
      const int leader = etcd.LeaderMember();
      if (leader < 0) {
        r.problems.push_back("no etcd leader found");
        return r;
      }
      t0 = Clock::now();
      etcd.KillMember(leader);
      wait_write(kFaultHold);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      heal = [&, leader]() -> Status {
        QM_TRY(etcd.RestartMember(leader));
        return etcd.WaitHealthy(Duration::Seconds(60));
      };
    } else if (fault == "etcd-outage") {
      t0 = Clock::now();
      for (int i = 0; i < etcd.Members(); ++i) etcd.KillMember(i);
      wait_write(std::chrono::seconds(60));
      std::this_thread::sleep_until(*t0 + std::chrono::seconds(60));
      heal = [&]() -> Status {
        for (int i = 0; i < etcd.Members(); ++i) QM_TRY(etcd.RestartMember(i));
        return etcd.WaitHealthy(Duration::Seconds(60));
      };
    } else if (fault == "standby-loss") {
      t0 = Clock::now();
      note(h.KillNode(standbys[0]), "kill a standby's node");
      wait_write(kFaultHold);
      // Long enough for the group to notice the standby is gone.
      std::this_thread::sleep_for(std::chrono::seconds(20));
      restart = {standbys[0]};
    } else if (fault == "two-nodes") {
      t0 = Clock::now();
      note(h.KillNode(*master), "kill the master's node");
      note(h.KillNode(standbys[0]), "kill a standby's node");
      wait_write(kFaultHold);
      restart = {*master, standbys[0]};
    } else if (fault == "restart-all") {
      for (const auto& n : standbys) {
        auto code = h.Stop(n, SIGTERM, Duration::Seconds(60));
        if (!code) note(Fail(code.error()), "stop " + n);
        note(lab_.StartNode(n), "start " + n);
        if (!WaitUntil([&] { return lab_.Whole(); }, kRecovery)) {
          r.problems.push_back("the group did not come back after restarting " + n + ": " +
                               lab_.WholeReason());
          return r;
        }
      }
      t0 = Clock::now();
      auto code = h.Stop(*master, SIGTERM, Duration::Seconds(60));
      if (!code) note(Fail(code.error()), "stop the master's daemon");
      note(lab_.StartNode(*master), "start the master's daemon");
      wait_write(kFaultHold);
    } else if (fault == "malformed-docs") {
      // What an operator's typo or a broken tool could write: truncated JSON, the wrong JSON
      // type, bytes that are no text, fields of the wrong type.
      const std::vector<std::pair<std::string, std::string>> bad = {
          {"quillmar/c1/data/ladle", R"({"FormatVersion":1,"Layout":{"node1":{"Keepers":[{"Id":7}]}})"},
          {"quillmar/c1/data/cluster", "[1,2,3]"},
          {"quillmar/c1/ha/cluster/rg1/clusterdata", std::string("{\"formatVersion\":\x01\xff")},
      };
      std::map<std::string, int64_t> errors;
      for (const auto& n : kNodes) errors[n] = lab_.EtcdErrors(n);
      auto saved = std::make_shared<std::map<std::string, std::string>>();
      for (const auto& [key, value] : bad) {
        auto v = lab_.Get(key);
        if (!v) {
          r.problems.push_back(v.error().Message());
          return r;
        }
        (*saved)[key] = *v;
      }
      t0 = Clock::now();
      for (const auto& [key, value] : bad) note(lab_.Put(key, value), "write a malformed " + key);
      std::this_thread::sleep_for(std::chrono::seconds(20));
      if (lab_.MasterNode() != master)
        r.problems.push_back("the master changed while the documents were malformed");
      for (const auto& n : standbys) {
        if (lab_.RoleCheck(n, "replica") != 200) r.problems.push_back(n + " stopped serving as a standby");
      }
      for (const auto& n : kNodes) {
        if (lab_.EtcdErrors(n) <= errors[n])
          r.problems.push_back(n + " did not count the malformed documents");
      }
      heal = [this, saved]() -> Status {
        for (const auto& [key, value] : *saved) QM_TRY(lab_.Put(key, value));
        return Ok();
      };
    } else if (fault == "blackhole") {
      // Dropped, not refused: the master's node hears nothing from the other nodes, etcd, HAProxy
      // and the clients, and they time out on it, as with a cable pulled between switches.
      std::vector<std::string> others = kEtcdHosts;
      others.push_back(NodeHarness::kBridgeAddress);
      for (const auto& n : standbys) others.push_back(lab_.Address(n));
      t0 = Clock::now();
      note(h.Block(*master, others), "drop the master's node's packets");
      wait_write(kFaultHold);
      // Long enough for the sentinels to give the master up and for it to demote itself.
      std::this_thread::sleep_until(*t0 + std::chrono::seconds(45));
      heal = [&] { return h.Unblock(*master); };
    } else if (fault == "daemon-kill") {
      // The daemon dies and nothing starts it again until the group has failed over; its server
      // lives on, and a client that writes straight to it (not through HAProxy) shows how long
      // it still acknowledges writes after the new master took its first.
      direct = std::make_unique<DirectWriter>(lab_, *master);
      if (!WaitUntil([&] { return !direct->Acks().empty(); }, std::chrono::seconds(30)))
        r.problems.push_back("the master did not acknowledge the direct client's writes");
      if (auto acks = direct->Acks(); !acks.empty()) old_era = acks.back().first;
      t0 = Clock::now();
      auto code = h.Stop(*master, SIGKILL, Duration::Seconds(30));
      if (!code) note(Fail(code.error()), "kill the master's daemon");
      in_place = Clock::now();
      const std::string old_server = lab_.Address(*master) + "/";
      WaitUntil([&] { return writers_.FirstAckAfterElsewhere(*in_place, old_server).has_value(); }, kFaultHold);
      new_master_first = writers_.FirstAckAfterElsewhere(*in_place, old_server);
      if (!new_master_first) r.problems.push_back("no other server took a write while the daemon was down");
      restart = {*master};
    } else if (fault == "postmaster-kill") {
      // The postmaster alone; its backends end when they notice, the daemon stays.
      pid_t pid = 0;
      if (auto dir = lab_.Query<std::string>(*master, "SHOW data_directory")) {
        if (auto text = ReadFile(*dir + "/postmaster.pid")) pid = static_cast<pid_t>(std::atoi(text->c_str()));
      }
      if (pid <= 1) {
        r.problems.push_back("the master's postmaster.pid gave no process id");
        return r;
      }
      t0 = Clock::now();
      if (::kill(pid, SIGKILL) != 0) note(Fail(Errorf("kill {}: {}", pid, std::strerror(errno))), "kill the postmaster");
      wait_write(kFaultHold);
    } else if (fault == "promote-lag") {
      // A standby whose replay is held: a transaction there keeps a lock on a table that the
      // master then drops, and with max_standby_streaming_delay -1 the standby waits for the
      // transaction rather than cancel it. The master's node and the other standby's are lost
      // together, so the held standby is the only one the sentinels can elect (raising its
      // keeper's priority instead would take a restart of its daemon, which restarts nothing of
      // the server but is a second fault; losing the other standby keeps it to one). The
      // transaction is ended only after more than the promotion wait (60 s) from the start of
      // the promotion.
      const std::string held = standbys[0], other = standbys[1];
      auto prepare = [&]() -> Status {
        QM_TRY(lab_.Exec(*master, "DROP TABLE IF EXISTS qm_lag; CREATE TABLE qm_lag (v int); INSERT INTO qm_lag VALUES (1)"));
        QM_TRY(lab_.Exec(held, "ALTER SYSTEM SET max_standby_streaming_delay = -1"));
        QM_TRY(lab_.Exec(held, "SELECT pg_reload_conf()"));
        if (!WaitUntil([&] { return lab_.Query<std::string>(held, "SHOW max_standby_streaming_delay").value_or("") == "-1"; },
                       std::chrono::seconds(20)))
          return Fail("max_standby_streaming_delay did not become -1 on " + held);
        if (!WaitUntil([&] { return lab_.Query<int64_t>(held, "SELECT count(*) FROM qm_lag").has_value(); },
                       std::chrono::seconds(30)))
          return Fail("the table did not reach " + held);
        return Ok();
      };
      if (auto st = prepare(); !st) {
        note(st, "hold the standby's replay");
        return r;
      }
      holder = std::thread([this, conninfo = lab_.ConnInfo(held, "rg1", 0)] {
        const Context bg = Context::Background();
        auto [ctx, cancel] = WithTimeout(bg, Duration::Seconds(900));
        if (auto c = lab_.Connector()->Connect(ctx, conninfo)) {
          (void)(*c)->Exec(ctx, "BEGIN");
          (void)(*c)->Exec(ctx, "SELECT count(*) FROM qm_lag");
          (void)(*c)->Exec(ctx, "SELECT pg_sleep(3600)");
          (void)(*c)->Close(bg);
        }
        cancel();
      });
      int64_t holder_pid = 0;
      WaitUntil([&] {
        holder_pid = lab_.Query<int64_t>(held,
                                         "SELECT coalesce(max(pid), 0) FROM pg_stat_activity WHERE query = "
                                         "'SELECT pg_sleep(3600)'")
                         .value_or(0);
        return holder_pid > 0;
      }, std::chrono::seconds(30));
      release = [this, held, holder_pid]() -> Status {
        return lab_.Exec(held, fmt::format("SELECT pg_terminate_backend({})", holder_pid));
      };
      if (holder_pid == 0) {
        r.problems.push_back("the holding transaction did not start on " + held);
        return r;
      }
      note(lab_.Exec(*master, "DROP TABLE qm_lag"), "drop the table on the master");
      if (!WaitUntil([&] {
            return lab_.Query<int64_t>(held,
                                       "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'startup' "
                                       "AND wait_event_type = 'Lock'")
                       .value_or(0) == 1;
          }, std::chrono::seconds(30))) {
        r.problems.push_back(held + "'s replay did not wait for the lock");
        return r;
      }
      const size_t seen = lab_.Output(held).size();
      t0 = Clock::now();
      note(h.KillNode(*master), "kill the master's node");
      note(h.KillNode(other), "kill the other standby's node");
      std::optional<Clock::time_point> promoting;
      WaitUntil([&] { return lab_.Output(held).find("promoting to master", seen) != std::string::npos; },
                std::chrono::seconds(120));
      if (lab_.Output(held).find("promoting to master", seen) != std::string::npos) promoting = Clock::now();
      if (!promoting) r.problems.push_back(held + " was not promoted within 120 s");
      std::this_thread::sleep_until(promoting.value_or(Clock::now()) + std::chrono::seconds(70));
      const auto released = Clock::now();
      note(release(), "end the holding transaction");
      release = {};
      const bool primary = WaitUntil(
          [&] { return lab_.Query<bool>(held, "SELECT NOT pg_is_in_recovery()").value_or(false); },
          std::chrono::seconds(120));
      const auto left = Clock::now();
      const bool admitted = primary && WaitUntil([&] { return lab_.OrdinaryUserGetsIn(held).has_value(); },
                                                 std::chrono::seconds(60));
      if (!primary) r.problems.push_back(held + " did not leave recovery within 120 s of the release");
      if (primary && !admitted) r.problems.push_back("an ordinary user did not get into " + held);
      r.figures.push_back(fmt::format(
          "promotion began {}, transaction ended {:.0f} s after the kill, {}", 
          promoting ? fmt::format("{:.0f} s after the kill", Seconds(*promoting - *t0)) : "never",
          Seconds(released - *t0),
          primary ? fmt::format("out of recovery {:.1f} s later", Seconds(left - released)) : "still in recovery"));
      wait_write(kFaultHold);
      restart = {*master, other};
      after = [this, held]() {
        (void)lab_.Exec(held, "ALTER SYSTEM RESET max_standby_streaming_delay");
        (void)lab_.Exec(held, "SELECT pg_reload_conf()");
      };
    } else if (fault == "two-groups") {
      // rg1's master's node is lost; rg2's master must learn where rg1's new master is before
      // that one lets ordinary users in.
      t0 = Clock::now();
      note(h.KillNode(*master), "kill rg1's master's node");
      wait_write(kFaultHold);
      auto linked = [&](std::string* why) {
        auto m1 = lab_.MasterNode("rg1");
        auto m2 = lab_.MasterNode("rg2");
        if (!m1 || !m2) {
          *why = "no single master of each group";
          return false;
        }
        auto opts = lab_.Query<std::string>(
            *m2, "SELECT array_to_string(srvoptions, ',') FROM pg_foreign_server WHERE srvname = 'rg1'", "rg2");
        if (!opts) {
          *why = "rg2's master: " + opts.error().Message();
          return false;
        }
        std::set<std::string> have;
        std::stringstream in(*opts);
        for (std::string o; std::getline(in, o, ',');) have.insert(o);
        if (!have.contains("host=" + *m1) || !have.contains(fmt::format("port={}", lab_.PgPort(*m1)))) {
          *why = fmt::format("rg2's master {}'s foreign server for rg1 has {}, rg1's master is {}:{}", *m2,
                             *opts, *m1, lab_.PgPort(*m1));
          return false;
        }
        if (auto st = lab_.OrdinaryUserGetsIn(*m1); !st) {
          *why = "an ordinary user does not get into rg1's master " + *m1 + ": " + st.error().Message();
          return false;
        }
        return true;
      };
      std::string why;
      if (WaitUntil([&] { return linked(&why); }, std::chrono::seconds(60))) {
        r.figures.push_back(fmt::format("rg1's new master linked and open {:.1f} s after the kill",
                                        Seconds(Clock::now() - *t0)));
      } else {
        r.problems.push_back("after the failover: " + why);
      }
      restart = {*master};
      after = [&, linked]() {
        std::string why_whole;
        if (!WaitUntil([&] { return linked(&why_whole); }, std::chrono::seconds(60)))
          r.problems.push_back("once whole: " + why_whole);
      };
    } else {
      r.problems.push_back("unknown fault " + fault);
      return r;
    }
    r.wrote_before_heal = writers_.FirstAckAfter(in_place.value_or(*t0)).has_value();
    note(heal(), "heal");
    for (const auto& n : restart) note(lab_.StartNode(n), "start " + n);
    r.recovered = WaitUntil([&] { return lab_.Whole(); }, kRecovery);
    if (!r.recovered) r.problems.push_back("the group did not come back whole: " + lab_.WholeReason());
    // Writes flow again through the new master before the rows are counted.
    const auto settled = Clock::now();
    WaitUntil([&] { return writers_.FirstAckAfter(settled).has_value(); }, std::chrono::seconds(60));
    r.masters_max = sampler.Max();
    if (after && r.recovered) after();
    if (direct) {
      direct->Stop();
      // Acknowledgements by the old master (its address and timeline) after the new one took
      // its first write. The node may be master again later, after the handback to the
      // preferred keeper: on a new timeline, which does not count.
      int64_t late = 0;
      Clock::duration span{};
      if (new_master_first) {
        for (const auto& [era, t] : direct->Acks()) {
          if (era == old_era && t > *new_master_first) {
            ++late;
            span = std::max(span, t - *new_master_first);
          }
        }
      }
      r.figures.push_back(fmt::format("late acks {}, span {:.1f} s", late, Seconds(span)));
    }
    if (fault == "postmaster-kill" && r.recovered)
      r.figures.push_back(lab_.MasterNode() == master ? "the master stayed" : "failed over");
    // Acknowledgements arrive in order per client but are recorded by three: let the last ones in.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.pause = writers_.LongestPauseSince(*t0);
    r.fault_at = t0;
    return r;
  }

 private:
  // The master of a whole group that keeps it for a while. A group that has just come back
  // whole may still hand the master role back to its preferred keeper, and a fault injected
  // during that switchover would time the switchover instead.
  std::optional<std::string> SteadyMaster() {
    const auto deadline = Clock::now() + kRecovery;
    while (Clock::now() < deadline) {
      if (WaitUntil([&] { return lab_.Whole(); }, deadline - Clock::now())) {
        const auto master = lab_.MasterNode();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        if (master && lab_.Whole() && lab_.MasterNode() == master) return master;
      }
    }
    return std::nullopt;
  }

  Lab& lab_;
  Writers& writers_;
};

// A fault that strikes while a new cluster comes up, on a lab not yet up: brings it up with the
// fault injected, and reports whether it came up whole.
Result1 RunOnNewLab(const std::string& fault, Lab& lab) {
  Result1 r;
  if (fault != "init-interrupted") {
    r.problems.push_back("unknown fault " + fault);
    return r;
  }
  // The daemon of the node that initialises the group's first database is killed while it does
  // (the log says so just before the data directory is removed and initdb runs) and started
  // again a second later, as a service manager would.
  constexpr const char* kInitialising = "initializing the database cluster";
  std::string victim;
  std::optional<Clock::time_point> killed;
  auto st = lab.Up([&](Lab& l) -> Status {
    WaitUntil([&] {
      for (const auto& n : kNodes) {
        if (l.Output(n).find(kInitialising) != std::string::npos) {
          victim = n;
          return true;
        }
      }
      return false;
    }, std::chrono::seconds(300), std::chrono::milliseconds(20));
    if (victim.empty()) return Fail("no node began to initialise its database");
    // Into initdb's work rather than before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    killed = Clock::now();
    auto code = l.Harness().Stop(victim, SIGKILL, Duration::Seconds(30));
    if (!code) return Fail(code.error());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return l.StartNode(victim);
  });
  r.recovered = st.has_value();
  if (!st) r.problems.push_back(st.error().Message());
  if (!victim.empty()) {
    // Every cleanup of a failed initialisation (which wipes the data directory once it has
    // stopped the server) begins with this line.
    const std::string out = lab.Output(victim);
    int wiped = 0;
    for (size_t at = out.find("db failed to initialize or resync"); at != std::string::npos;
         at = out.find("db failed to initialize or resync", at + 1))
      ++wiped;
    r.figures.push_back(fmt::format("{} killed; \"db failed to initialize or resync\" {} time(s) after the restart{}",
                                    victim, wiped,
                                    killed && r.recovered
                                        ? fmt::format(", whole {:.1f} s after the kill", Seconds(Clock::now() - *killed))
                                        : ""));
    if (wiped > 1)
      r.problems.push_back(fmt::format("{} began to clean up a failed initialisation {} times", victim, wiped));
  }
  return r;
}

std::string Stats(const std::vector<double>& v) {
  if (v.empty()) return "–";
  auto s = v;
  std::sort(s.begin(), s.end());
  const double median = s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  return fmt::format("{:.1f} / {:.1f} / {:.1f}", s.front(), median, s.back());
}

struct Row {
  std::string fault, what;
  int reps = 0, recovered = 0, no_write = 0, lost_or_overlap = 0, two_masters = 0;
  std::vector<double> times;
  std::vector<std::string> figures;  // per repetition
};

std::string Table(const std::vector<Row>& rows) {
  std::string table =
      "| fault | runs | back whole | acked rows lost or overlapping writers | two master checks at once | "
      "no write until healed | longest write pause after the fault, s (min / median / max) | "
      "other figures, by repetition |\n"
      "|---|---|---|---|---|---|---|---|\n";
  for (const auto& r : rows) {
    std::string figures;
    for (size_t i = 0; i < r.figures.size(); ++i) {
      if (r.figures[i].empty()) continue;
      figures += fmt::format("{}{}: {}", figures.empty() ? "" : "; ", i + 1, r.figures[i]);
    }
    table += fmt::format("| {} ({}) | {} | {} | {} | {} | {} | {} | {} |\n", r.what, r.fault, r.reps, r.recovered,
                         r.lost_or_overlap, r.two_masters, r.no_write, Stats(r.times),
                         figures.empty() ? "–" : figures);
  }
  return table;
}

int Main(int argc, char** argv) {
  std::vector<std::string> faults;
  int reps = 1;
  std::string report, keep_logs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--faults") {
      std::stringstream in(next());
      for (std::string f; std::getline(in, f, ',');) faults.push_back(f);
    } else if (a == "--reps") {
      reps = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--report") {
      report = next();
    } else if (a == "--keep-logs") {
      keep_logs = next();
    } else {
      std::cerr << "usage: fault_suite [--faults a,b,...] [--reps N] [--report FILE] [--keep-logs DIR]\n";
      return 2;
    }
  }
  if (faults.empty())
    for (const auto& f : kFaults) faults.push_back(f.name);
  for (const auto& f : faults) {
    if (std::none_of(kFaults.begin(), kFaults.end(), [&](const FaultSpec& s) { return s.name == f; })) {
      std::cerr << "unknown fault " << f << "\n";
      return 2;
    }
  }
  if (!NodeHarness::Supported()) {
    std::cerr << "the fault suite needs root (namespaces, a private network)\n";
    return 2;
  }
  if (auto st = NodeHarness::EnterPrivateNetwork(argc, argv); !st) {
    std::cerr << st.error().Message() << "\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<Row> rows;
  bool all_ok = true;
  auto spec_of = [](const std::string& f) {
    return std::find_if(kFaults.begin(), kFaults.end(), [&](const FaultSpec& s) { return s.name == f; });
  };
  // Faults that need the same cluster settings share one lab, brought up once.
  std::vector<LabSettings> labs;
  for (const auto& f : faults) {
    if (std::find(labs.begin(), labs.end(), spec_of(f)->lab) == labs.end()) labs.push_back(spec_of(f)->lab);
  }
  for (const auto& settings : labs) {
    std::vector<std::string> mine;
    for (const auto& f : faults)
      if (spec_of(f)->lab == settings) mine.push_back(f);
    // One lab for the faults that share its settings; a fault that leaves the group broken
    // gets its remaining repetitions, and the faults after it, on a new one.
    std::unique_ptr<Lab> lab;
    std::unique_ptr<Writers> writers;
    // When the previous repetition on this lab checked the rows: rows acknowledged before it
    // and missing were counted then.
    std::optional<Clock::time_point> checked;
    auto down = [&] {
      if (writers) {
        writers->Stop();
        Log(fmt::format("{} writes acknowledged, {} attempts failed or timed out", writers->Acks().size(),
                        writers->Failures()));
      }
      writers.reset();
      lab.reset();
      checked.reset();
    };
    auto up = [&]() -> bool {
      Log("bringing the group up (" + settings.Describe() + ")");
      lab = std::make_unique<Lab>(settings);
      if (auto st = lab->Up(); !st) {
        Log("the lab did not come up: " + st.error().Message());
        lab->SaveLogs(keep_logs.empty() ? "/tmp/fault-suite-logs" : keep_logs + "/lab");
        lab.reset();
        return false;
      }
      writers = std::make_unique<Writers>(*lab);
      writers->Start();
      return true;
    };
    for (const auto& f : mine) {
      auto spec = spec_of(f);
      Row row{f, spec->what};
      for (int rep = 1; rep <= reps; ++rep) {
        if (!settings.fresh && !lab && !up()) return 2;
        Log(fmt::format("{} {}/{}", f, rep, reps));
        const auto began = Clock::now();
        Result1 r;
        if (settings.fresh) {
          down();
          Log("bringing a new group up (" + settings.Describe() + ")");
          lab = std::make_unique<Lab>(settings);
          r = RunOnNewLab(f, *lab);
          if (r.recovered) {
            writers = std::make_unique<Writers>(*lab);
            writers->Start();
            const auto started = Clock::now();
            r.wrote_before_heal = WaitUntil([&] { return writers->FirstAckAfter(started).has_value(); },
                                            std::chrono::seconds(60));
            if (!r.wrote_before_heal) r.problems.push_back("no write acknowledged on the new group");
          }
        } else {
          Suite suite(*lab, *writers);
          r = suite.Run(f);
        }
        ++row.reps;
        if (r.recovered) ++row.recovered;
        if (r.pause) row.times.push_back(*r.pause);
        if (!r.wrote_before_heal) ++row.no_write;
        if (r.masters_max > 1) ++row.two_masters;
        if (r.recovered && writers) {
          // A group that has just come back whole may be handing the master role back to its
          // preferred keeper: the rows are counted once a single master answers again.
          // A master that goes away while its rows are read (a handback under way) is replaced
          // by the next single master.
          std::optional<std::string> m;
          Verdict v;
          for (int attempt = 0; attempt < 5; ++attempt) {
            m.reset();
            WaitUntil([&] { return (m = lab->MasterNode()).has_value(); }, std::chrono::seconds(60));
            if (!m) break;
            v = Check(*lab, writers->Acks(), *m);
            if (v.lost.empty() || !v.lost[0].starts_with("cannot read the rows on the master")) break;
            std::this_thread::sleep_for(std::chrono::seconds(2));
          }
          if (!m) r.problems.push_back("no single master to count the rows on");
          if (m) {
            // Asynchronously, a failover loses what the new master had not received yet: a
            // figure, not a failure. Overlapping writers are a failure whatever the settings.
            bool failed = !v.overlap.empty();
            r.problems.insert(r.problems.end(), v.overlap.begin(), v.overlap.end());
            if (settings.synchronous || v.lost_rows == 0) {
              failed = failed || !v.lost.empty();
              r.problems.insert(r.problems.end(), v.lost.begin(), v.lost.end());
            }
            if (!settings.synchronous) {
              // The rows lost since the previous check, and when they were acknowledged relative
              // to the fault (a later switchover, such as the handback to the preferred keeper,
              // can lose rows too).
              std::vector<double> at;
              for (const auto& t : v.lost_acked) {
                if (!checked || t > *checked) at.push_back(r.fault_at ? Seconds(t - *r.fault_at) : 0.0);
              }
              std::sort(at.begin(), at.end());
              r.figures.push_back(at.empty() ? "acked rows lost 0"
                                             : fmt::format("acked rows lost {} (acknowledged {:.1f} to {:.1f} s after "
                                                           "the fault)",
                                                           at.size(), at.front(), at.back()));
            }
            checked = Clock::now();
            if (failed) ++row.lost_or_overlap;
          }
        }
        row.figures.push_back(fmt::format("{}", fmt::join(r.figures, ", ")));
        Log(fmt::format(
            "{} {}/{} ({:.0f} s): longest write pause {}{}, most master checks at once {}{}{}", f, rep, reps,
            Seconds(Clock::now() - began),
            r.pause ? fmt::format("{:.1f} s", *r.pause) : "(no write after the fault)",
            r.wrote_before_heal ? "" : " (none before the heal)", r.masters_max,
            r.figures.empty() ? "" : "; " + fmt::format("{}", fmt::join(r.figures, ", ")),
            r.problems.empty() ? "" : "; problems: " + fmt::format("{}", fmt::join(r.problems, "; "))));
        if (!r.problems.empty()) all_ok = false;
        if (!keep_logs.empty() && lab) lab->SaveLogs(fmt::format("{}/{}-{}", keep_logs, f, rep));
        if (!r.recovered || settings.fresh) down();
      }
      rows.push_back(row);
      // A long run that is cut short still leaves the faults it finished on record.
      if (!report.empty()) (void)WriteFileAtomic(report, Table(rows), 0644);
    }
    down();
  }

  const std::string table = Table(rows);
  std::cout << table << std::flush;
  if (!report.empty()) (void)WriteFileAtomic(report, table, 0644);
  for (const auto& r : rows) {
    if (r.recovered < r.reps || r.lost_or_overlap > 0) all_ok = false;
  }
  return all_ok ? 0 : 1;
}

}  // namespace
}  // namespace quillmar

int main(int argc, char** argv) { return quillmar::Main(argc, argv); }
