// A simulated cluster on one etcd, grown from 10 to 100 nodes: every node of it is the daemon's
// own reconciliation, heartbeat and service manager running real keepers and real sentinels,
// all in this one process; only the PostgreSQL instances are simulated (sim_instance.h).
// Each node hosts `per-node` keepers, one of each of as many replication groups of `members`
// members; a group's members sit on different nodes, and every node hosting a member runs the
// group's sentinel, as the daemon does. The group timers are the defaults (sleepInterval 5s).
//
// For each size, on a fresh etcd:
//   - reconciliation: the first pass of every node (reads both documents, starts its units)
//     and, once the groups have settled, a steady pass of every node;
//   - settling: the time until every group has a master and every database has converged;
//   - over a window once settled: the leading sentinels' check cycles (from reading the
//     group's data to the end of their compare-and-set write), the etcd requests per second
//     (from etcd's own /metrics: unary calls, and messages received on streams), the CPU
//     seconds per minute of this process, its threads and resident memory.
//
// Usage: scale_bench [--nodes 10,25,50,100] [--per-node 4] [--members 4] [--window 30]
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_store.h"
#include "core/files.h"
#include "ha/postgresql/manager.h"
#include "ha/store/store.h"
#include "logger/stub.h"
#include "metric/meter.h"
#include "quillmard/state.h"
#include "sim_instance.h"
#include "support/etcd_fixture.h"

namespace quillmar::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The q-quantile of the samples (0 when there are none).
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::string Quantiles(const std::vector<double>& v) {
  if (v.empty()) return "-";
  return fmt::format("p50 {:.2f} / p99 {:.2f} / max {:.2f}", Percentile(v, 0.5), Percentile(v, 0.99),
                     *std::max_element(v.begin(), v.end()));
}

// The leading sentinels' check cycles, as their store calls show them: a cycle starts with the
// read of the group's data and, for a leader, ends with the compare-and-set write of the next.
class CycleRecorder {
 public:
  void Add(double ms) {
    std::lock_guard lock(mu_);
    samples_.push_back(ms);
  }
  std::vector<double> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(samples_, {});
  }

 private:
  std::mutex mu_;
  std::vector<double> samples_;
};

class TimedStore final : public ha::store::Store {
 public:
  TimedStore(std::shared_ptr<ha::store::Store> inner, CycleRecorder& cycles)
      : inner_(std::move(inner)), cycles_(cycles) {}

  Result<ha::store::ClusterDataRead> GetClusterData(const Context& ctx) override {
    cycle_start_ = Clock::now();
    return inner_->GetClusterData(ctx);
  }
  Result<quillmar::store::KVPair> AtomicPutClusterData(
      const Context& ctx, const ha::cluster::ClusterData& cd,
      const std::optional<quillmar::store::KVPair>& previous) override {
    auto r = inner_->AtomicPutClusterData(ctx, cd, previous);
    if (r) cycles_.Add(Ms(Clock::now() - cycle_start_));
    return r;
  }
  Status PutClusterData(const Context& ctx, const ha::cluster::ClusterData& cd) override {
    return inner_->PutClusterData(ctx, cd);
  }
  Status SetKeeperInfo(const Context& ctx, const std::string& uid, const ha::cluster::KeeperInfo& info,
                       Duration ttl) override {
    return inner_->SetKeeperInfo(ctx, uid, info, ttl);
  }
  Result<ha::cluster::KeepersInfo> GetKeepersInfo(const Context& ctx) override {
    return inner_->GetKeepersInfo(ctx);
  }
  Status SetSentinelInfo(const Context& ctx, const ha::cluster::SentinelInfo& info, Duration ttl) override {
    return inner_->SetSentinelInfo(ctx, info, ttl);
  }
  Result<ha::cluster::SentinelsInfo> GetSentinelsInfo(const Context& ctx) override {
    return inner_->GetSentinelsInfo(ctx);
  }
  Result<std::optional<int64_t>> SentinelInfoTimeToLive(const Context& ctx, const std::string& uid) override {
    return inner_->SentinelInfoTimeToLive(ctx, uid);
  }
  Status SetProxyInfo(const Context& ctx, const ha::cluster::ProxyInfo& info, Duration ttl) override {
    return inner_->SetProxyInfo(ctx, info, ttl);
  }
  Result<ha::cluster::ProxiesInfo> GetProxiesInfo(const Context& ctx) override {
    return inner_->GetProxiesInfo(ctx);
  }
  Status PutKeeperFeedback(const Context& ctx, const std::string& key, const std::string& text) override {
    return inner_->PutKeeperFeedback(ctx, key, text);
  }
  Result<std::optional<quillmar::store::KVPair>> GetQuillmarInfo(const Context& ctx,
                                                                 const std::string& prefix,
                                                                 const std::string& key) override {
    return inner_->GetQuillmarInfo(ctx, prefix, key);
  }
  Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<ha::store::Store> inner_;
  CycleRecorder& cycles_;
  Clock::time_point cycle_start_;  // one cycle at a time per sentinel
};

// etcd's own count of the requests it served, by gRPC method: unary calls started, and messages
// received on streams (lease keep-alives, watch requests).
std::map<std::string, double> EtcdRequests(const std::string& endpoint) {
  std::map<std::string, double> by_method;
  std::string cmd = "curl -s " + endpoint + "/metrics";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return by_method;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::string_view l(line);
    // A unary call is one request; on a stream every message received is one (a renewal sent
    // on a stream of its own is then counted once, not as a stream and a message).
    const bool unary = l.find("grpc_type=\"unary\"") != l.npos;
    const bool counted = unary ? l.starts_with("grpc_server_started_total{")
                               : l.starts_with("grpc_server_msg_received_total{");
    if (!counted) continue;
    const auto m = l.find("grpc_method=\"");
    const auto sp = l.rfind(' ');
    if (m == l.npos || sp == l.npos) continue;
    const auto name = l.substr(m + 13, l.find('"', m + 13) - (m + 13));
    by_method[std::string(name)] += std::atof(line + sp + 1);
  }
  ::pclose(p);
  return by_method;
}

double Total(const std::map<std::string, double>& m) {
  double t = 0;
  for (const auto& [_, v] : m) t += v;
  return t;
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) {
      auto v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "?";
}

struct Options {
  std::vector<int> nodes{10, 25, 50, 100};
  int per_node = 4;
  int members = 4;
  int window = 30;
};

// One simulated node: the daemon's state, service manager and heartbeat.
struct SimNode {
  SimNode(const settings::DaemonSettings& s, std::string host,
          std::shared_ptr<daemon::ServiceFactory> factory, metric::MetricService& metrics,
          const daemon::quillmardMetrics& counters, logger::LoggerPtr log)
      : manager(daemon::NodeContext{s.common, s.log_level, host}, std::move(factory), roles),
        node{s, host, log, manager, metrics, roles} {
    manager.WithLogger(log);
    st.metrics = counters;
  }
  ha::common::KeeperRoles roles;
  daemon::Manager manager;
  daemon::bowlState st;
  daemon::Node node;
  std::jthread pinger;
};

class Simulation {
 public:
  Simulation(const Options& o, int nodes) : o_(o), nodes_(nodes), groups_(nodes * o.per_node / o.members) {}

  int Run() {
    auto etcd = testing::EtcdCluster::Start();
    if (!etcd) return Failed("etcd", etcd.error().Message());
    etcd_ = std::move(*etcd);
    dir_ = *MakeTempDir("qm-scale-");
    ::mkdir((dir_ + "/data").c_str(), 0700);

    s_.common.ClusterName = "scale";
    s_.common.ConnInfo.Endpoints = etcd_->Endpoints();
    s_.common.StoreTimeout = Duration::Seconds(5);
    s_.common.Retries = 2;
    s_.log_level = "error";
    s_.timers = settings::DeriveTimers(s_.common.StoreTimeout);
    metrics_ = *metric::New({metric::WithServiceName("quillmard"), metric::WithPrometheus()});
    counters_.etcdErrorsCounter = *metrics_->IntCounter("etcd_errors_total");
    counters_.reconfigureCounter = *metrics_->IntCounter("reconfigurations_number_total");
    counters_.demotionsCounter = *metrics_->IntCounter("demotions_number_total");
    counters_.etcdUnavalilableTime = *metrics_->IntGauge("etcd_unavailable_time_seconds");
    log_ = std::make_shared<logger::Stub>("error");
    auto admin = cluster::NewClusterStore(s_.common, log_);
    if (!admin) return Failed("store", admin.error().Message());
    admin_ = *admin;
    if (auto st = Publish(); !st) return Failed("publish", st.error().Message());

    // Every node's first pass: reads the documents and starts its keepers and sentinels.
    std::vector<double> first;
    const auto t0 = Clock::now();
    for (int i = 0; i < nodes_; ++i) {
      auto n = std::make_unique<SimNode>(s_, Host(i), NodeFactory(), *metrics_, counters_, log_);
      auto cs = cluster::NewClusterStore(s_.common, log_);
      if (!cs) return Failed("node store", cs.error().Message());
      n->st.cs = *cs;
      const auto p0 = Clock::now();
      if (auto st = daemon::bowlReconfigure(Context::Background(), n->st, n->node); !st)
        return Failed("reconcile", st.error().Message());
      first.push_back(Ms(Clock::now() - p0));
      n->pinger = std::jthread([this, raw = n.get()] { daemon::bowlPinger(root_, raw->st, raw->node); });
      sim_.push_back(std::move(n));
    }
    size_t units = 0;
    for (const auto& n : sim_) units += n->manager.GetServices().size();

    // Settling: every group led, with a master and every database converged.
    const auto settled = WaitSettled(Duration::Seconds(600));
    const double settle_s = std::chrono::duration<double>(Clock::now() - t0).count();

    std::vector<double> steady;
    for (auto& n : sim_) {
      const auto p0 = Clock::now();
      (void)daemon::bowlReconfigure(Context::Background(), n->st, n->node);
      steady.push_back(Ms(Clock::now() - p0));
    }

    (void)cycles_.Take();
    const auto req0 = EtcdRequests(etcd_->Endpoint(0));
    const double cpu0 = CpuSeconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o_.window));
    const double secs = std::chrono::duration<double>(Clock::now() - w0).count();
    const auto req1 = EtcdRequests(etcd_->Endpoint(0));
    const double req = (Total(req1) - Total(req0)) / secs;
    std::string methods;
    for (const auto& [name, n] : req1) {
      const double rate = (n - (req0.contains(name) ? req0.at(name) : 0)) / secs;
      if (rate >= 0.05) methods += fmt::format("{}{} {:.1f}", methods.empty() ? "" : ", ", name, rate);
    }
    const double cpu = (CpuSeconds() - cpu0) / secs * 60;
    const auto cycles = cycles_.Take();

    std::printf("nodes %d, keepers %d, groups %d, units running %zu\n", nodes_, nodes_ * o_.per_node, groups_,
                units);
    std::printf("  first reconciliation pass per node (ms): %s\n", Quantiles(first).c_str());
    std::printf("  steady reconciliation pass per node (ms): %s\n", Quantiles(steady).c_str());
    std::printf("  settled: %s after %.1f s\n", settled ? "every group" : "NOT every group", settle_s);
    std::printf("  leader check cycles in %d s: %zu, per cycle (ms): %s\n", o_.window, cycles.size(),
                Quantiles(cycles).c_str());
    std::printf("  etcd requests/s: %.1f (%.2f per node, %.2f per keeper)\n", req, req / nodes_,
                req / (nodes_ * o_.per_node));
    std::printf("    by method: %s\n", methods.c_str());
    std::printf("  this process: %.2f CPU s/min, %s threads, RSS %s\n", cpu, ProcStatus("Threads").c_str(),
                ProcStatus("VmRSS").c_str());
    std::printf("RESULT\t%d\t%d\t%.2f\t%.2f\t%.1f\t%.2f\t%.2f\t%.1f\t%.2f\t%s\n", nodes_,
                nodes_ * o_.per_node, Percentile(first, 0.5), Percentile(steady, 0.5), settle_s,
                Percentile(cycles, 0.5), Percentile(cycles, 0.99), req, cpu, methods.c_str());
    std::fflush(stdout);
    Stop();
    return settled ? 0 : 1;
  }

 private:
  // A node's name is also its keepers' advertised address, which a keeper resolves when it
  // starts; names of machines that do not exist would each wait for the resolver to give up.
  // Addresses of the documentation network resolve at once.
  static std::string Host(int i) { return fmt::format("192.0.2.{}", i + 1); }
  // Each node has a factory of its own, as each daemon does: a node's sentinels ask it which
  // keepers run on their node.
  std::shared_ptr<daemon::ServiceFactory> NodeFactory() {
    return daemon::BuildServiceFactory(daemon::ServiceFactoryOptions{
        .make_instance = [](const ha::postgresql::ManagerConfig& mc,
                            logger::LoggerPtr) -> std::unique_ptr<ha::postgresql::Instance> {
          return std::make_unique<SimInstance>(mc.DataDir + "/postgres");
        },
        .wrap_sentinel_store =
            [this](std::shared_ptr<ha::store::Store> inner) -> std::shared_ptr<ha::store::Store> {
          return std::make_shared<TimedStore>(std::move(inner), cycles_);
        }});
  }
  int Failed(const char* what, const std::string& why) {
    std::fprintf(stderr, "scale_bench: %s: %s\n", what, why.c_str());
    Stop();
    return 2;
  }

  // The ladle (every node's keepers), the cluster document, and each group's initial data.
  Status Publish() {
    entities::cluster::LadleData ladle;
    ladle.ClusterUUID = "uuid-scale";
    ladle.Spec.DataDir = dir_ + "/data";
    ladle.Layout.emplace();
    // Slot k of the cluster is member k % members of group k / members, on node k % nodes:
    // a group's members land on consecutive, different nodes.
    for (int k = 0; k < nodes_ * o_.per_node; ++k) {
      const int group = k / o_.members, member = k % o_.members;
      auto& slot = (*ladle.Layout)[Host(k % nodes_)];
      if (!slot) slot.emplace();
      auto& layout = *slot;
      if (!layout.Keepers) layout.Keepers.emplace();
      entities::cluster::KeeperInfo keeper;
      keeper.Id.RepGroup = "rg" + std::to_string(group);
      keeper.Id.Uid = member + 1;
      keeper.Preferred = member == 0;
      keeper.PgPort = 6432 + static_cast<int64_t>(layout.Keepers->size());
      keeper.TarvPort = keeper.PgPort + 1000;
      layout.Keepers->push_back(keeper);
    }
    entities::cluster::ClusterData cluster;
    cluster.Spec.PgSuUsername = "postgres";
    cluster.Spec.PgSuAuthMethod = "trust";
    cluster.Spec.PgReplUsername = "repl";
    cluster.Spec.PgReplAuthMethod = "trust";
    const auto ctx = Context::Background();
    auto kv = admin_->GetStore();
    for (int g = 0; g < groups_; ++g) {
      QM_TRY(kv->Put(ctx, "quillmar/scale/ha/cluster/rg" + std::to_string(g) + "/clusterdata",
                     R"({"formatVersion":1,"cluster":{"uid":"rg)" + std::to_string(g) +
                         R"(","generation":1,"spec":{"initMode":"new","maxStandbys":)" +
                         std::to_string(o_.members) +
                         R"(},"status":{"phase":"initializing"}},"keepers":{},"dbs":{},)"
                         R"("proxy":{"generation":1,"spec":{},"status":{}}})"));
    }
    QM_TRY(admin_->PutClusterData(ctx, cluster));
    return admin_->PutLadleData(ctx, ladle);
  }

  bool GroupSettled(const ha::cluster::ClusterData& cd) const {
    if (!cd.Cluster || cd.Cluster->Status.Phase != ha::cluster::ClusterPhaseNormal) return false;
    if (cd.Cluster->Status.Master.empty() || static_cast<int>(cd.DBs.size()) != o_.members) return false;
    return std::all_of(cd.DBs.begin(), cd.DBs.end(), [](const auto& e) {
      return e.second.Status.Healthy && e.second.Status.CurrentGeneration == e.second.Generation;
    });
  }

  bool WaitSettled(Duration limit) {
    const auto deadline = Clock::now() + limit.Chrono();
    std::vector<std::shared_ptr<ha::store::KVBackedStore>> stores;
    for (int g = 0; g < groups_; ++g)
      stores.push_back(ha::store::NewKVBackedStore("quillmar/scale/ha/cluster/rg" + std::to_string(g),
                                                   admin_->GetStore(), log_));
    std::vector<bool> done(groups_, false);
    int left = groups_;
    while (Clock::now() < deadline) {
      for (int g = 0; g < groups_; ++g) {
        if (done[g]) continue;
        auto read = stores[g]->GetClusterData(Context::Background());
        if (read && read->data && GroupSettled(*read->data)) {
          done[g] = true;
          --left;
        }
      }
      if (left == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::fprintf(stderr, "scale_bench: %d of %d groups did not settle\n", left, groups_);
    return false;
  }

  // Nodes stop side by side, each as the daemon stops: its services, then its store.
  void Stop() {
    cancel_();
    std::vector<std::jthread> stops;
    for (auto& n : sim_) {
      stops.emplace_back([raw = n.get()] {
        if (raw->pinger.joinable()) raw->pinger.join();
        daemon::bowlShutdown(raw->st, raw->node);
      });
    }
    stops.clear();
    sim_.clear();
    if (admin_) (void)admin_->Close();
    etcd_.reset();
    if (!dir_.empty()) (void)RemoveAll(dir_);
  }

  const Options& o_;
  const int nodes_;
  const int groups_;
  std::unique_ptr<testing::EtcdCluster> etcd_;
  std::string dir_;
  settings::DaemonSettings s_;
  std::shared_ptr<metric::MetricService> metrics_;
  daemon::quillmardMetrics counters_;
  logger::LoggerPtr log_;
  std::shared_ptr<cluster::ClusterStore> admin_;
  CycleRecorder cycles_;
  std::pair<Context, Context::CancelFunc> root_pair_ = WithCancel(Context::Background());
  Context& root_ = root_pair_.first;
  Context::CancelFunc& cancel_ = root_pair_.second;
  std::vector<std::unique_ptr<SimNode>> sim_;
};

int Main(int argc, char** argv) {
  Options o;
  constexpr int kMaxNodes = 254;  // one documentation network
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--nodes") {
      o.nodes.clear();
      std::stringstream in(v);
      for (std::string n; std::getline(in, n, ',');) o.nodes.push_back(std::max(1, std::atoi(n.c_str())));
    } else if (a == "--per-node") {
      o.per_node = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--members") {
      o.members = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--window") {
      o.window = std::max(1, std::atoi(v.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: scale_bench [--nodes 10,25,50,100] [--per-node 4] [--members 4] [--window 30]\n");
      return 2;
    }
    ++i;
  }
  int rc = 0;
  for (int n : o.nodes) {
    if (n > kMaxNodes || n < o.members || (n * o.per_node) % o.members != 0) {
      std::fprintf(
          stderr,
          "scale_bench: %d nodes (at most %d) cannot hold groups of %d members with %d keepers each\n", n,
          kMaxNodes, o.members, o.per_node);
      return 2;
    }
    Simulation sim(o, n);
    rc = std::max(rc, sim.Run());
  }
  return rc;
}

}  // namespace
}  // namespace quillmar::bench

int main(int argc, char** argv) { return quillmar::bench::Main(argc, argv); }
