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
// Usage: fault_suite [--faults a,b,...] [--reps N] [--report FILE] [--keep-logs DIR]
// (--keep-logs saves the nodes' and HAProxy's logs after every repetition.)
// Faults: kill9, sigterm, daemon-kill9, isolate, etcd-cut, etcd-cut-demote, etcd-leader,
// etcd-outage, standby-loss, two-nodes, restart-all, malformed-docs. Prints a table; exits 1 when
// an invariant broke or the group did not come back, 2 when the suite could not run. Needs root:
// it re-executes itself in a network namespace of its own, so the machine's network is never
// touched.
#include <fmt/chrono.h>
#include <fmt/ranges.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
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
#include "logger/logger.h"
#include "pg/client.h"
#include "support/etcd_fixture.h"
#include "support/group_layout.h"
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
  explicit Lab(bool demotion) : demotion_(demotion) {}
  ~Lab() { Down(); }

  Status Up() {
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
    for (int attempt = 0; pg_port_.size() < kNodes.size(); ++attempt) {
      if (attempt == 20) return Fail("no ports free of PostgreSQL sockets in /tmp");
      QM_ASSIGN_OR_RETURN(auto ports, testing::FreeLoopbackPorts(static_cast<int>(kNodes.size())));
      const bool clear = std::none_of(ports.begin(), ports.end(), [](int port) {
        return std::filesystem::exists(fmt::format("/tmp/.s.PGSQL.{}.lock", port));
      });
      if (!clear) continue;
      for (size_t i = 0; i < kNodes.size(); ++i) pg_port_[kNodes[i]] = ports[i];
    }
    connector_ = pg::NewConnector(logger::Global())->NoLogger();
    QM_TRY(Publish());
    for (const auto& n : kNodes) QM_TRY(StartNode(n));
    QM_TRY(StartHAProxy());
    if (!WaitUntil([&] { return Whole(); }, std::chrono::seconds(300)))
      return Fail("the group did not come up whole: " + WholeReason());
    const auto m = MasterNode();
    QM_TRY(Exec(*m,
                "CREATE TABLE IF NOT EXISTS qm_writes (client int, seq bigint, era text, "
                "PRIMARY KEY (client, seq))"));
    return Ok();
  }

  void Down() {
    if (haproxy_) haproxy_->Signal(SIGKILL);
    haproxy_.reset();
    harness_.reset();
    etcd_.reset();
  }

  void SaveLogs(const std::string& dir) {
    if (dir.empty() || !harness_) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const auto& n : kNodes) {
      if (auto* p = harness_->Node(n)) {
        std::string out = p->Output();
        if (auto code = p->WaitFor(Duration()))
          out += fmt::format("\n[the daemon ended with status {}]\n", *code);
        (void)WriteFileAtomic(dir + "/" + n + ".log", out, 0644);
      }
    }
    if (haproxy_) (void)WriteFileAtomic(dir + "/haproxy.log", haproxy_->Output(), 0644);
  }

  Status StartNode(const std::string& n) {
    const std::string port = std::to_string(kApiPort);
    QM_TRY(harness_->Start(n, {"--cluster-name", "c1", "--store-endpoints", etcd_->Endpoints(), "--log-level",
                               "info", "--api-port", port, "--monitor-port", port}));
    return Ok();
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
  std::vector<std::string> MasterNodes() {
    std::vector<std::string> out;
    for (const auto& n : kNodes)
      if (RoleCheck(n, "master") == 200) out.push_back(n);
    return out;
  }
  std::optional<std::string> MasterNode() {
    auto m = MasterNodes();
    if (m.size() != 1) return std::nullopt;
    return m[0];
  }

  // One master answering its role check, the two others answering as replicas and streaming
  // from it.
  bool Whole() { return WholeReason().empty(); }
  std::string WholeReason() {
    for (const auto& n : kNodes) {
      auto* p = harness_->Node(n);
      if (p == nullptr) return n + " was never started";
      if (auto code = p->WaitFor(Duration()))
        return fmt::format("{}'s daemon ended with status {}", n, *code);
    }
    auto masters = MasterNodes();
    if (masters.size() != 1) return fmt::format("{} nodes answer the master check", masters.size());
    for (const auto& n : kNodes) {
      if (n != masters[0] && RoleCheck(n, "replica") != 200) return n + " does not answer the replica check";
    }
    auto streaming =
        Query<int64_t>(masters[0], "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'");
    if (!streaming) return "master: " + streaming.error().Message();
    if (*streaming != 2) return fmt::format("{} standbys stream from the master", *streaming);
    // Until the leading sentinel has recorded both standbys as confirmed synchronous, it may not
    // elect either of them: the group is not yet protected against the next fault.
    auto raw = Get("quillmar/c1/ha/cluster/rg1/clusterdata");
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

  pg::ConnectorPtr Connector() const { return connector_; }
  std::string WriteConnInfo() const {
    return fmt::format("host={} port={} user=postgres dbname=postgres sslmode=disable connect_timeout=3",
                       NodeHarness::kBridgeAddress, write_port_);
  }
  std::string ConnInfo(const std::string& n) {
    return fmt::format(
        "host={} port={} user=postgres dbname=postgres sslmode=disable connect_timeout=3 "
        "options='-c statement_timeout=20000'",
        harness_->Address(n), pg_port_[n]);
  }
  template <typename T>
  Result<T> Query(const std::string& n, const std::string& sql) {
    return testing::QueryOnce<T>(*connector_, Context::Background(), ConnInfo(n), sql);
  }
  Status Exec(const std::string& n, const std::string& sql) {
    return testing::ExecOnce(*connector_, Context::Background(), ConnInfo(n), sql);
  }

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

 private:
  static constexpr int kApiPort = 15432;
  // The documents an administrator publishes: three nodes with one keeper of "rg1" each, the
  // group's initial cluster data with synchronous replication and the tuned timers, the
  // replication-group table, and the spec monitor on with the minimum it restores (it lets a
  // group that lost two of its three nodes take writes again).
  Status Publish() {
    const std::string layout = testing::OneKeeperPerNodeLayout(kNodes, pg_port_);
    QM_TRY(Put("quillmar/c1/ha/cluster/rg1/clusterdata",
               R"({"formatVersion":1,"cluster":{"uid":"c1rg1","generation":1,"spec":{"initMode":"new",)"
               R"("sleepInterval":"2s","failInterval":"8s","maxStandbys":2,"synchronousReplication":true,)"
               R"("minSynchronousStandbys":1,"maxSynchronousStandbys":2},"status":{"phase":"initializing"}},)"
               R"("keepers":{},"dbs":{},"proxy":{"generation":1,"spec":{},"status":{}}})"));
    QM_TRY(
        Put("quillmar/c1/data/ladle",
            R"({"FormatVersion":1,"Spec":{"Repfactor":3,"PlacementPolicy":"clover","DataDir":")" + data_ +
                R"(","PGsInitialPort":6432,"TarvInitialPort":7432},"Layout":{)" + layout +
                R"(},"Clovers":{"0":["node1","node2","node3"]},"CloverSeq":1,"ClusterUUID":"uuid-faults"})"));
    // The replication-group table, which the spec monitor works from.
    QM_TRY(Put("quillmar/c1/data/repgroups",
               R"({"1":{"Status":0,"HaName":"rg1","StorePrefix":"quillmar/c1/ha/cluster","SysId":0}})"));
    return Put("quillmar/c1/data/cluster",
               fmt::format(
                   R"({{"FormatVersion":1,"Spec":{{"PgSuAuthMethod":"trust","PgSuUsername":"postgres",)"
                   R"("PgReplAuthMethod":"trust","PgReplUsername":"repl","HaSpec":{{"pgHBA":null,)"
                   R"("masterDemotionEnabled":{},"minSyncMonitorEnabled":true,"synchronousReplication":true,)"
                   R"("minSynchronousStandbys":1}},"FDWOptions":{{}}}}}})",
                   demotion_ ? "true" : "false"));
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
          fmt::format("server {} {}:{} check port {}", n, harness_->Address(n), pg_port_[n], kApiPort));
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

  bool demotion_;
  std::unique_ptr<NodeHarness> harness_;
  std::unique_ptr<EtcdCluster> etcd_;
  std::unique_ptr<Process> haproxy_;
  std::string data_;
  std::map<std::string, int> pg_port_;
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
  std::vector<std::string> problems;
  bool ok() const { return problems.empty(); }
};

Verdict Check(Lab& lab, const std::vector<Ack>& acks, const std::string& master) {
  Verdict v;
  // Every acknowledged row is on the master.
  std::map<int, std::set<int64_t>> acked;
  for (const auto& a : acks) acked[a.client].insert(a.seq);
  for (const auto& [client, seqs] : acked) {
    auto present = lab.Query<std::string>(
        master,
        fmt::format("SELECT coalesce(string_agg(seq::text, ','), '') FROM qm_writes WHERE client = {}",
                    client));
    if (!present) {
      v.problems.push_back("cannot read the rows on the master: " + present.error().Message());
      return v;
    }
    std::set<int64_t> have;
    std::stringstream in(*present);
    for (std::string s; std::getline(in, s, ',');) have.insert(std::stoll(s));
    int64_t lost = 0, first = -1;
    for (int64_t s : seqs) {
      if (!have.contains(s)) {
        if (lost++ == 0) first = s;
      }
    }
    if (lost > 0)
      v.problems.push_back(fmt::format("{} acknowledged rows of client {} are missing on {} (first: {})",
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
        v.problems.push_back(fmt::format("{} and {} both accepted writes in one period", a->first, b->first));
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
  std::vector<std::string> problems;
};

struct FaultSpec {
  std::string name;
  std::string what;
  bool demotion = false;
};

const std::vector<FaultSpec> kFaults = {
    {"kill9", "kill -9 of the master's node (daemon and postgres)"},
    {"sigterm", "SIGTERM of the master's daemon"},
    {"daemon-kill9", "kill -9 of the master's daemon alone, started again a second later"},
    {"isolate", "the master's node cut off from everything"},
    {"etcd-cut", "the master's node cut off from etcd only, demotion disabled"},
    {"etcd-cut-demote", "the master's node cut off from etcd only, demotion enabled", true},
    {"etcd-leader", "loss of the etcd leader"},
    {"etcd-outage", "whole etcd outage of 60 s"},
    {"standby-loss", "a standby's node lost and returning"},
    {"two-nodes", "two nodes of three lost (the master's and a standby's)"},
    {"restart-all", "every daemon restarted in turn (SIGTERM, the master's last)"},
    {"malformed-docs", "malformed ladle, cluster document and group data written while it runs"},
};

class Suite {
 public:
  Suite(Lab& lab, Writers& writers) : lab_(lab), writers_(writers) {}

  // One repetition of a fault against a whole group.
  Result1 Run(const std::string& fault) {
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
    MasterSampler sampler(lab_);
    if (fault == "kill9") {
      t0 = Clock::now();
      note(h.KillNode(*master), "kill the master's node");
      wait_write(kFaultHold);
      restart = {*master};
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
    // Acknowledgements arrive in order per client but are recorded by three: let the last ones in.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.pause = writers_.LongestPauseSince(*t0);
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
};

std::string Table(const std::vector<Row>& rows) {
  std::string table =
      "| fault | runs | back whole | acked rows lost or overlapping writers | two master checks at once | "
      "no write until healed | longest write pause after the fault, s (min / median / max) |\n"
      "|---|---|---|---|---|---|---|\n";
  for (const auto& r : rows) {
    table += fmt::format("| {} ({}) | {} | {} | {} | {} | {} | {} |\n", r.what, r.fault, r.reps, r.recovered,
                         r.lost_or_overlap, r.two_masters, r.no_write, Stats(r.times));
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
  // Faults that need the same cluster settings share one lab, brought up once.
  for (bool demotion : {false, true}) {
    std::vector<std::string> mine;
    for (const auto& f : faults) {
      auto spec =
          std::find_if(kFaults.begin(), kFaults.end(), [&](const FaultSpec& s) { return s.name == f; });
      if (spec->demotion == demotion) mine.push_back(f);
    }
    if (mine.empty()) continue;
    // One lab for the faults that share its settings; a fault that leaves the group broken
    // gets its remaining repetitions, and the faults after it, on a new one.
    std::unique_ptr<Lab> lab;
    std::unique_ptr<Writers> writers;
    auto down = [&] {
      if (!writers) return;
      writers->Stop();
      Log(fmt::format("{} writes acknowledged, {} attempts failed or timed out", writers->Acks().size(),
                      writers->Failures()));
      writers.reset();
      lab.reset();
    };
    auto up = [&]() -> bool {
      Log(fmt::format("bringing the group up (master demotion {})", demotion ? "enabled" : "disabled"));
      lab = std::make_unique<Lab>(demotion);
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
      auto spec =
          std::find_if(kFaults.begin(), kFaults.end(), [&](const FaultSpec& s) { return s.name == f; });
      Row row{f, spec->what};
      for (int rep = 1; rep <= reps; ++rep) {
        if (!lab && !up()) return 2;
        Log(fmt::format("{} {}/{}", f, rep, reps));
        const auto began = Clock::now();
        Suite suite(*lab, *writers);
        Result1 r = suite.Run(f);
        ++row.reps;
        if (r.recovered) ++row.recovered;
        if (r.pause) row.times.push_back(*r.pause);
        if (!r.wrote_before_heal) ++row.no_write;
        if (r.masters_max > 1) ++row.two_masters;
        if (r.recovered) {
          if (auto m = lab->MasterNode()) {
            Verdict v = Check(*lab, writers->Acks(), *m);
            if (!v.ok()) {
              ++row.lost_or_overlap;
              r.problems.insert(r.problems.end(), v.problems.begin(), v.problems.end());
            }
          }
        }
        Log(fmt::format(
            "{} {}/{} ({:.0f} s): longest write pause {}{}, most master checks at once {}{}", f, rep, reps,
            Seconds(Clock::now() - began),
            r.pause ? fmt::format("{:.1f} s", *r.pause) : "(no write after the fault)",
            r.wrote_before_heal ? "" : " (none before the heal)", r.masters_max,
            r.problems.empty() ? "" : "; problems: " + fmt::format("{}", fmt::join(r.problems, "; "))));
        if (!r.problems.empty()) all_ok = false;
        if (!keep_logs.empty()) lab->SaveLogs(fmt::format("{}/{}-{}", keep_logs, f, rep));
        if (!r.recovered) down();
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
