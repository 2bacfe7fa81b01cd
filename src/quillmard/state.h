// The daemon's body state: what the watch loop, the reconciliation and the heartbeat share.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/context.h"
#include "core/duration.h"
#include "ha/common/keeper_roles.h"
#include "logger/logger.h"
#include "metric/metric.h"
#include "quillmard/manager.h"
#include "settings/settings.h"

namespace quillmar::store::etcd {
class Watcher;
}
namespace quillmar::cluster {
class ClusterStore;
}

namespace quillmar::daemon {

struct quillmardMetrics {
  std::shared_ptr<metric::IntCounter> etcdErrorsCounter;
  std::shared_ptr<metric::IntCounter> reconfigureCounter;
  std::shared_ptr<metric::IntCounter> demotionsCounter;
  std::shared_ptr<metric::IntGauge> etcdUnavalilableTime;
};

// The heartbeat's lease: one lease per store, kept alive by renewals every third of its time
// to live, with the key written under it only when its value changes. Costs one request per
// renewal instead of a grant and a write every second.
struct heartbeatLease {
  const cluster::ClusterStore* store = nullptr;  // the store the lease was granted through
  int64_t id = 0;                                // 0: none yet, or lost
  int64_t ttl = 0;                               // as granted or last renewed, in seconds
  std::string clusterUUID;                       // the value written under it
  std::chrono::steady_clock::time_point renewAt;
};

struct bowlState {
  // Owned by the watch loop.
  std::optional<std::chrono::steady_clock::time_point> retryTimer;
  std::shared_ptr<store::etcd::Watcher> lsWatchCh;
  std::shared_ptr<store::etcd::Watcher> clWatchCh;

  // Shared with the heartbeat: cs is created and closed, and clusterUUID written, under
  // pingerLock, so the heartbeat never sees a half-made or closed store.
  std::mutex pingerLock;
  std::shared_ptr<cluster::ClusterStore> cs;
  std::string clusterUUID;
  heartbeatLease beat;
  // Wakes the heartbeat: notified after cs or clusterUUID changed.
  Signal pingerWake;

  quillmardMetrics metrics;

  // Arming replaces the previous timer: only the latest one counts.
  void ArmRetry(Duration after) { retryTimer = std::chrono::steady_clock::now() + after.Chrono(); }
  void DisarmRetry() { retryTimer.reset(); }
};

// What the daemon's tasks need besides bowlState: fixed for the life of the process.
struct Node {
  const settings::DaemonSettings& settings;
  std::string hostname;
  logger::LoggerPtr log;
  Manager& manager;
  metric::MetricService& metrics;
  ha::common::KeeperRoles& roles;
};

// ---- reconciliation ----

// One pass. An error means the daemon must stop: only an invalid data directory.
Status bowlReconfigure(const Context& ctx, bowlState& st, Node& node);
// Checks the ladle's data directory and, when it is valid, makes it the data root.
Status checkDataDirValidity(const entities::cluster::LadleData* ladle);
// Stops every running service, one after another.
void bowlStopServices(const Context& ctx, Node& node);
// The orderly stop once the watches are closed: the heartbeat key goes first (the node
// announces that it leaves), then every service stops - releasing its locks and sessions while
// the store still answers - and only then does the store close. Closing it earlier would end a
// held lock's session under its holder, and that ends the process with status 1.
void bowlShutdown(bowlState& st, Node& node);

// ---- heartbeat ----

// Keeps the heartbeat key alive until ctx ends: a beat contacts the store when a renewal of the
// key's lease is due, the value changed (st.pingerWake) or the lease was lost, and every second
// while the store fails.
void bowlPinger(const Context& ctx, bowlState& st, Node& node);
// One beat; answers when the next one has something to do (time_point::max(): not before a
// wake-up).
std::chrono::steady_clock::time_point pingerTact(const Context& ctx, bowlState& st, Node& node);

}  // namespace quillmar::daemon
