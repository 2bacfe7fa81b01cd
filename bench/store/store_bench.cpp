// Store throughput and latency against a local etcd, and the client's memory with 1,000 open
// watches. Prints its figures; never fails a run.
//
//   store_bench                 starts a one-member etcd of its own
//   QM_BENCH_ETCD=http://127.0.0.1:2379 store_bench
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store/etcd/client.h"
#include "store/store.h"
#include "support/etcd_fixture.h"

namespace qm = quillmar;
using Clock = std::chrono::steady_clock;

namespace {

// Scans the process status text for the resident set size. Returns -1 when the file cannot be
// opened or holds no such line, which callers get as an ordinary number.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The offset 6 is the length of "VmRSS:"; strtol then skips the padding and stops at the unit
    // after the digits.
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Throughput is summed over all threads, while the percentiles are per operation. Failed
// operations count in both.
struct Figures {
  double ops_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  size_t errors = 0;
};

// Runs op(thread, i) ops times on each of `threads` threads.
template <typename Op>
Figures Measure(int threads, int ops, Op op) {
  // One slot per thread, sized before any thread starts, so each thread writes its own slot
  // without a lock.
  std::vector<std::vector<double>> lat(threads);
  std::vector<size_t> errors(threads);
  const auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    ts.emplace_back([&, t] {
      lat[t].reserve(ops);
      for (int i = 0; i < ops; ++i) {
        const auto s = Clock::now();
        if (!op(t, i)) ++errors[t];
        lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      }
    });
  }
  // The slots may be read only after every thread has finished.
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  Figures f;
  for (int t = 0; t < threads; ++t) {
    all.insert(all.end(), lat[t].begin(), lat[t].end());
    f.errors += errors[t];
  }
  std::sort(all.begin(), all.end());
  f.ops_per_s = static_cast<double>(all.size()) / secs;
  // Percentiles are picked by index from the sorted samples: 3000 samples give indexes 1500 and
  // 2970. At least one sample is needed, so threads and ops must be positive.
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

void Print(const char* name, int threads, const Figures& f) {
  fmt::print("{:<18} {:>3} threads  {:>9.0f} ops/s  p50 {:>7.3f} ms  p99 {:>7.3f} ms{}\n", name, threads,
             f.ops_per_s, f.p50_ms, f.p99_ms, f.errors ? fmt::format("  ({} errors)", f.errors) : "");
}

}  // namespace

int main() {
  // Stays null when the environment names an etcd. Declared ahead of the store handle, so it is
  // destroyed after it.
  std::unique_ptr<qm::testing::EtcdCluster> own;
  std::string endpoints;
  if (const char* e = std::getenv("QM_BENCH_ETCD")) {
    endpoints = e;
  } else {
    auto c = qm::testing::EtcdCluster::Start();
    if (!c) {
      fmt::print("store_bench: cannot start etcd: {}\n", c.error().Message());
      return 0;
    }
    own = std::move(*c);
    endpoints = own->Endpoints();
  }
  qm::store::OpenOptions o;
  o.ClusterName = "bench";
  o.Endpoints = endpoints;
  auto opened = qm::store::Open(o);
  if (!opened) {
    fmt::print("store_bench: {}\n", opened.error().Message());
    return 0;
  }
  auto& s = **opened;
  const auto ctx = qm::Context::Background();
  const std::string value(512, 'v');  // about the size of a keeper's published information
  fmt::print("store_bench against {} (value {} bytes)\n", endpoints, value.size());

  for (int threads : {1, 16}) {
    const int ops = threads == 1 ? 3000 : 500;
    // Seeds the one key each thread will read, so that Get has a value to fetch.
    for (int t = 0; t < threads; ++t) (void)s.Put(ctx, fmt::format("bench/get/{}", t), value);
    Print("Get", threads, Measure(threads, ops, [&](int t, int) {
            return s.Get(ctx, fmt::format("bench/get/{}", t)).has_value();
          }));
    // Each thread cycles through 64 keys of its own, so 16 threads touch at most 1024 keys and
    // mostly overwrite.
    Print("Put", threads, Measure(threads, ops, [&](int t, int i) {
            return s.Put(ctx, fmt::format("bench/put/{}/{}", t, i % 64), value).has_value();
          }));
    // Each thread's last written pair, handed to its next atomic put. It starts empty, so keys
    // left by the previous round are deleted first. A failed put leaves the pair unchanged.
    std::vector<std::optional<qm::store::KVPair>> prev(threads);
    for (int t = 0; t < threads; ++t) (void)s.Delete(ctx, fmt::format("bench/cas/{}", t), false);
    Print("AtomicPutWithTTL", threads, Measure(threads, ops, [&](int t, int) {
            auto r = s.AtomicPutWithTTL(ctx, fmt::format("bench/cas/{}", t), value, prev[t], 0);
            if (!r) return false;
            prev[t] = *r;
            return true;
          }));
  }

  // Memory with 1,000 open watches (require-leader, one per key, as the daemon opens them).
  const long before = RssKiB();
  // Holds the watchers so that they are still open at the second memory reading.
  std::vector<std::shared_ptr<qm::store::etcd::Watcher>> watches;
  const auto wstart = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    auto w = s.Watch(ctx, fmt::format("bench/watch/{}", i), {.RequireLeader = true});
    if (!w) {
      fmt::print("watch {}: {}\n", i, w.error().Message());
      // The figures below divide by the number actually opened, so a partial run still prints.
      break;
    }
    watches.push_back(std::move(*w));
  }
  const double wsecs = std::chrono::duration<double>(Clock::now() - wstart).count();
  const long after = RssKiB();
  fmt::print(
      "{} watches opened in {:.2f} s; RSS {} KiB before, {} KiB after (+{} KiB, {:.1f} KiB per watch)\n",
      watches.size(), wsecs, before, after, after - before,
      watches.empty() ? 0.0 : static_cast<double>(after - before) / watches.size());
  // Releases the watchers before the store they came from is closed.
  watches.clear();
  (void)s.Close();
  return 0;
}
