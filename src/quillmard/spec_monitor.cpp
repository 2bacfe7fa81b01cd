#include "quillmard/spec_monitor.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "cluster/cluster_store.h"
#include "store/store.h"

namespace quillmar::daemon {

std::string MonitorKey(std::string_view cluster) { return fmt::format("quillmar/{}/data/monitor", cluster); }

namespace {

// The first tick after now on the grid of `last` + k * `tick`.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point last,
                                               std::chrono::nanoseconds tick) {
  const auto now = std::chrono::steady_clock::now();
  auto next = last + tick;
  if (next <= now) next += ((now - next) / tick + 1) * tick;
  return next;
}

class specMonitor {
 public:
  specMonitor(std::shared_ptr<cluster::ClusterStore> cs, std::shared_ptr<SpecUpdater> updater,
              logger::LoggerPtr log, std::string hostname, SpecMonitorOptions opts)
      : cs_(std::move(cs)),
        updater_(std::move(updater)),
        log_(std::move(log)),
        hostname_(std::move(hostname)),
        opts_(opts) {}

  void Start(const Context& ctx) {
    const std::string key = MonitorKey(cs_->GetClusterName());
    auto kv = cs_->GetStore();
    // A fixed-rate tick: the holder refreshes the key every tick whatever a pass took, well
    // within its time to live; ticks missed during a slow pass are skipped, not piled up.
    const auto tick = std::chrono::nanoseconds(opts_.tick.Nanoseconds());
    auto next = std::chrono::steady_clock::now() + tick;
    // Between the ticks the updater runs once more when it is due, rather than up to a tick
    // later. A node lost whole leaves its group's master without writes until the updater
    // lowers the group's minimum, so every second counts:
    // - a pass that saw a keeper on its way to the unhealthy timeout asks for a pass at that
    //   moment;
    // - a node that claimed the key runs the updater once its claim has held for kClaimSettle,
    //   instead of at its next tick. Every node that found the key absent with it has written
    //   its own name by then, and only the node whose name is stored runs.
    auto due = kNotDue;
    bool claimed = false;
    for (;;) {
      const bool extra = due < next;
      if (ctx.WaitUntil(extra ? due : next)) break;
      if (extra) {
        due = kNotDue;
        if (!std::exchange(claimed, false) || Holds(ctx, *kv, key)) due = tact(ctx);
        continue;
      }
      due = kNotDue;
      claimed = false;
      if (auto pair = kv->Get(ctx, key); !pair) {
        log_->Errorf("get spec monitor info: {}", pair.error());
      } else if (!*pair || (*pair)->Value.empty()) {
        if (Claim(ctx, *kv, key)) {
          claimed = true;
          due = std::chrono::steady_clock::now() + kClaimSettle;
        }
      } else if ((*pair)->Value == hostname_) {
        due = tact(ctx);
        Claim(ctx, *kv, key);
      }
      next = NextTick(next, tick);
    }
    log_->Info("stopping spec monitor pinger");
  }

 private:
  bool Claim(const Context& ctx, store::Store& kv, const std::string& key) {
    if (auto st = kv.PutWithTTL(ctx, key, hostname_, opts_.key_ttl); !st) {
      log_->Errorf("put host name: {}", st.error());
      return false;
    }
    return true;
  }

  bool Holds(const Context& ctx, store::Store& kv, const std::string& key) {
    auto pair = kv.Get(ctx, key);
    if (!pair) log_->Errorf("get spec monitor info: {}", pair.error());
    return pair && *pair && (*pair)->Value == hostname_;
  }

  static constexpr std::chrono::seconds kClaimSettle{2};

  static constexpr auto kNotDue = std::chrono::steady_clock::time_point::max();

  // Runs the updater once; returns when it asks to run again (kNotDue when it does not).
  std::chrono::steady_clock::time_point tact(const Context& parent) {
    auto [ctx, cancel] = WithTimeout(parent, Duration::Seconds(5));
    std::lock_guard lock(pingerLock_);
    std::optional<Time> at;
    if (updater_) {
      if (auto st = updater_->Exec(ctx); !st) log_->Errorf("update specification: {}", st.error());
      at = updater_->NextDue();
    }
    cancel();
    if (!at) return kNotDue;
    // The moment is on the wall clock of the store's data; the wait is on the monotonic one.
    const auto wait = std::chrono::nanoseconds(std::max<int64_t>(0, at->Sub(Time::Now()).Nanoseconds()));
    return std::chrono::steady_clock::now() + wait + kDueMargin;
  }

  // Past the moment, so that the pass finds the timeout reached on its own reading of the clock.
  static constexpr std::chrono::milliseconds kDueMargin{50};

  std::mutex pingerLock_;
  std::shared_ptr<cluster::ClusterStore> cs_;
  std::shared_ptr<SpecUpdater> updater_;
  logger::LoggerPtr log_;
  std::string hostname_;
  SpecMonitorOptions opts_;
};

}  // namespace

SpecMonitorRunner MakeSpecMonitorRunner(std::shared_ptr<cluster::ClusterStore> cs, logger::LoggerPtr log,
                                        std::string hostname, SpecMonitorOptions opts) {
  return [cs = std::move(cs), log = std::move(log), hostname = std::move(hostname), opts](
             const Context& ctx, std::shared_ptr<SpecUpdater> updater) {
    specMonitor m(cs, std::move(updater), log, hostname, opts);
    m.Start(ctx);
  };
}

}  // namespace quillmar::daemon
