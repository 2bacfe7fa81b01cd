// Decoding and encoding of the cluster documents the daemons read on every change: a ladle of
// 100 nodes with 4 keepers each, and a cluster document with every kind of member. Figures are
// in documents per second.
#include <benchmark/benchmark.h>

#include "entities/cluster/cluster.h"
#include "entities/cluster/ladle.h"
#include "logger/stub.h"

namespace quillmar::entities::cluster {
namespace {

// Times the JSON codec on two large documents. BigLadle and FullCluster build them, and the
// templates Encode and Decode hold the timed loops, so each registered benchmark only pairs a
// builder with a template. The document is built before the loop starts, and Decode also prepares
// its text there, which leaves only the codec in the timed part. Both templates report a rate of
// documents and the size of the text.
LadleData BigLadle() {
  LadleData l;
  l.FormatVersion = 1;
  l.Spec.Repfactor = 4;
  l.Spec.PlacementPolicy.Value = "clover";
  l.Spec.PGsInitialPort = 6432;
  l.Spec.TarvInitialPort = 7432;
  l.ClusterUUID = "9b1f4b0e-2f54-4a55-9d43-3c1e0b6a7f00";
  // 100 nodes in clovers of 4; each clover hosts 4 replication groups, one keeper of each per node.
  for (int node = 0; node < 100; ++node) {
    // Integer division groups the nodes by four: node 5 is in clover 1 and gets rg4 to rg7, the
    // same groups as nodes 4, 6 and 7. Over 100 nodes this makes 25 clovers, 100 groups and 400
    // keepers.
    const int clover = node / 4;
    for (int g = 0; g < 4; ++g) l.AddKeeper("node" + std::to_string(node), "rg" + std::to_string(clover * 4 + g));
  }
  return l;
}

// Fills the optional parts of the spec as well, so that the codec meets nested records, lists and
// maps, then passes the spec through ValidateAndFix, which may still change it before it is
// encoded.
ClusterData FullCluster() {
  ClusterData d;
  d.FormatVersion = 1;
  d.Spec.PgSuPassword = "secret";
  d.Spec.PgReplPassword = "secret";
  d.Spec.PgSuSSLCert = "/etc/quillmar/su.crt";
  d.Spec.PgSuSSLKey = "/etc/quillmar/su.key";
  d.Spec.PgSSLRootCert = "/etc/quillmar/root.crt";
  d.Spec.PgSSLMode = "verify-full";
  auto& h = d.Spec.HaSpec;
  h.SleepInterval = Duration::Seconds(5);
  h.RequestTimeout = Duration::Seconds(10);
  h.FailInterval = Duration::Seconds(20);
  h.DeadKeeperRemovalInterval = Duration::Hours(48);
  h.MaxStandbys = 20;
  h.MaxStandbyLag = 1232896;
  h.AdditionalMasterReplicationSlots = std::vector<std::string>{"slot_a", "slot_b"};
  h.NewConfig = ha::NewConfig{"C", "UTF8", true};
  h.PITRConfig = ha::PITRConfig{"restore %d", ha::ArchiveRecoverySettings{"cp %f %p"},
                                ha::RecoveryTargetSettings{.RecoveryTargetTime = "2026-12-16 06:00:00"}, "k1", true};
  h.StandbyConfig = ha::StandbyConfig{ha::StandbySettings{"host=a port=5432", "slot", "5s"}, std::nullopt};
  h.MasterDemotionEnabled = true;
  h.MinSyncMonitorEnabled = true;
  h.StrictUserHBA = true;
  h.PGParameters = ha::PGParameters{{"ssl", "on"}, {"ssl_cert_file", "c"}, {"ssl_key_file", "k"}, {"ssl_ca_file", "a"}};
  // Writes through the map set on the line above, so that assignment must come first. The 30
  // entries join the 4 SSL ones, which makes 34.
  for (int i = 0; i < 30; ++i) (*h.PGParameters)["param_" + std::to_string(i)] = "value " + std::to_string(i);
  d.Spec.FDWOptions = std::map<std::string, std::string>{{"fetch_size", "100"}, {"use_remote_estimate", "true"}};
  logger::Stub log;
  (void)d.Spec.ValidateAndFix(log, 3, {{"fetch_size", "100"}, {"use_remote_estimate", "true"}}, {});
  return d;
}

template <typename T>
void Encode(benchmark::State& state, const T& doc) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::Encode(doc);
    // The document does not change, so the size of the last round stands for each of them.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(bytes);
}

template <typename T>
void Decode(benchmark::State& state, const T& doc) {
  const std::string text = json::Encode(doc);
  for (auto _ : state) {
    auto back = json::Decode<T>(text);
    // Marks the run as failed with this message and ends the loop after the current round; the
    // rest of the loop body still runs.
    if (!back) state.SkipWithError(back.error().Message().c_str());
    benchmark::DoNotOptimize(back);
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The temporary document lives until the whole call ends, so the reference held by the template
// stays valid through the loop.
void BM_LadleEncode(benchmark::State& state) { Encode(state, BigLadle()); }
void BM_LadleDecode(benchmark::State& state) { Decode(state, BigLadle()); }
void BM_ClusterDocumentEncode(benchmark::State& state) { Encode(state, FullCluster()); }
void BM_ClusterDocumentDecode(benchmark::State& state) { Decode(state, FullCluster()); }

BENCHMARK(BM_LadleEncode);
BENCHMARK(BM_LadleDecode);
BENCHMARK(BM_ClusterDocumentEncode);
BENCHMARK(BM_ClusterDocumentDecode);

}  // namespace
}  // namespace quillmar::entities::cluster

BENCHMARK_MAIN();
