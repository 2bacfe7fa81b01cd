// Recording and exposition costs of the meter: what every HTTP request and every scrape pays.
#include <benchmark/benchmark.h>

#include "metric/meter.h"

using namespace quillmar;

namespace {

std::shared_ptr<metric::Meter> NewMeter() {
  return *metric::New({metric::WithServiceName("quillmard"), metric::WithPrometheus(),
                       metric::WithCollectPeriod(Duration::Nanoseconds(1))});
}

// One request's worth of recording, as the middleware does it with the instruments it resolved
// once: a counter with three labels and a histogram observation with two.
void BM_RecordRequest(benchmark::State& state) {
  auto m = NewMeter();
  auto requests = *m->IntCounter("request");
  auto times = *m->HistFloatCounter("request_time");
  for (auto _ : state) {
    times->Add(0.0004, {{"method", "GET"}, {"url", "/quillmard/v1/master"}});
    requests->Add(1, {{"method", "GET"}, {"url", "/quillmard/v1/master"}, {"code", "200"}});
  }
}
BENCHMARK(BM_RecordRequest)->Threads(1)->Threads(2);

// A scrape of the daemon's usual set: ten instruments, a dozen request series.
void BM_Exposition(benchmark::State& state) {
  auto m = NewMeter();
  for (const char* name : {"uptime", "sentinels", "master_counter", "replica_counter", "healthy_keepers"}) {
    (void)m->IntGaugeCallback(name, [] { return int64_t{1}; });
  }
  for (const char* name : {"etcd_errors_total", "reconfigurations_number_total", "demotions_number_total"}) {
    (*m->IntCounter(name))->Add(3);
  }
  (*m->IntGauge("etcd_unavailable_time_seconds"))->Set(0);
  for (const char* url : {"/quillmard/v1/master", "/quillmard/v1/replica", "/quillmard/v1/status",
                          "/quillmard/v1/commands/{id}"}) {
    for (const char* code : {"200", "404", "500"}) {
      (*m->IntCounter("request"))->Add(1, {{"method", "GET"}, {"url", url}, {"code", code}});
    }
    (*m->HistFloatCounter("request_time"))->Add(0.001, {{"method", "GET"}, {"url", url}});
  }
  auto scrape = *m->Scraper();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = scrape().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Exposition);

}  // namespace

BENCHMARK_MAIN();
