// One reconciliation pass for 100 expected units (50 keepers of 50 replication groups on the
// node, with their sentinels) against a real etcd: the first pass, which starts everything,
// and a steady pass, which reads both documents and compares every configuration.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "cluster/cluster_store.h"
#include "core/files.h"
#include "metric/meter.h"
#include "quillmard/state.h"
#include "support/etcd_fixture.h"
#include "support/test_services.h"

namespace quillmar::daemon {
namespace {

// Starts etcd, builds a daemon node around a test service factory, stores a ladle and a cluster
// document, and times bowlReconfigure against them. The first pass is timed alone; fifty more then
// run on the same state and manager and are sorted for the percentiles. Both documents have to be
// stored before the first pass, since that pass works from them. If etcd does not start, the
// function returns 1 before anything else is made.
int Run() {
  auto etcd = testing::EtcdCluster::Start();
  if (!etcd) {
    std::fprintf(stderr, "etcd: %s\n", etcd.error().Message().c_str());
    return 1;
  }
  const std::string dir = *MakeTempDir("qm-bench-");
  ::mkdir((dir + "/data").c_str(), 0700);

  settings::DaemonSettings s;
  s.common.ClusterName = "bench";
  s.common.ConnInfo.Endpoints = (*etcd)->Endpoints();
  s.common.StoreTimeout = Duration::Seconds(5);
  s.common.Retries = 2;
  s.log_level = "info";
  // Derived from StoreTimeout, so this has to come after the timeout is set.
  s.timers = settings::DeriveTimers(s.common.StoreTimeout);
  auto metrics = *metric::New({metric::WithServiceName("quillmard"), metric::WithPrometheus()});
  ha::common::KeeperRoles roles;
  Manager manager(NodeContext{s.common, s.log_level, "node1"}, std::make_shared<testing::TestServiceFactory>(), roles);
  auto log = logger::Global();
  Node node{s, "node1", log, manager, *metrics, roles};
  bowlState st;
  st.metrics.etcdErrorsCounter = *metrics->IntCounter("etcd_errors_total");
  st.metrics.reconfigureCounter = *metrics->IntCounter("reconfigurations_number_total");
  st.metrics.demotionsCounter = *metrics->IntCounter("demotions_number_total");
  st.metrics.etcdUnavalilableTime = *metrics->IntGauge("etcd_unavailable_time_seconds");
  st.cs = *cluster::NewClusterStore(s.common, log);

  entities::cluster::LadleData ladle;
  ladle.ClusterUUID = "uuid-bench";
  ladle.Spec.DataDir = dir + "/data";
  entities::cluster::NodeLayout layout;
  // Keepers, like Layout below, must be given a value before anything is put in it.
  layout.Keepers.emplace();
  for (int g = 0; g < 50; ++g) {
    entities::cluster::KeeperInfo k;
    // Each round describes a separate group with its own ports: g = 49 gives rg49 with ports 6049
    // and 7049, so the two port ranges do not meet.
    k.Id.RepGroup = "rg" + std::to_string(g);
    k.Id.Uid = g;
    k.PgPort = 6000 + g;
    k.TarvPort = 7000 + g;
    layout.Keepers->push_back(k);
  }
  ladle.Layout.emplace();
  (*ladle.Layout)["node1"] = layout;
  entities::cluster::ClusterData cluster;
  cluster.Spec.PgSuUsername = "postgres";
  (void)st.cs->PutLadleData(Context::Background(), ladle);
  (void)st.cs->PutClusterData(Context::Background(), cluster);

  using Clock = std::chrono::steady_clock;
  // Times a single pass in milliseconds, on a clock that changes of the system time do not move.
  auto pass = [&] {
    const auto t0 = Clock::now();
    (void)bowlReconfigure(Context::Background(), st, node);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  const double first = pass();
  // Read before the steady passes, so it shows what the first pass alone left running.
  const size_t running = manager.GetServices().size();
  constexpr int kRounds = 50;
  std::vector<double> steady;
  for (int i = 0; i < kRounds; ++i) steady.push_back(pass());
  std::sort(steady.begin(), steady.end());
  std::printf("expected units: 100, running after the first pass: %zu\n", running);
  std::printf("first pass (starts every unit): %.2f ms\n", first);
  // The list is sorted, so with 50 rounds p50 is element 25 and p99 is element 49, which is also
  // the slowest pass.
  std::printf("steady pass over %d rounds: p50 %.2f ms, p99 %.2f ms, min %.2f ms\n", kRounds, steady[kRounds / 2],
              steady[kRounds * 99 / 100], steady.front());
  // The services are stopped while the store is still open and their data directory still exists.
  bowlStopServices(Context::Background(), node);
  (void)st.cs->Close();
  (void)RemoveAll(dir);
  return 0;
}

}  // namespace
}  // namespace quillmar::daemon

int main() { return quillmar::daemon::Run(); }
