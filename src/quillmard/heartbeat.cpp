// The heartbeat: this node's key with the UUID of the cluster configuration it applied.
#include <atomic>

#include "cluster/cluster_store.h"
#include "quillmard/state.h"

namespace quillmar::daemon {
namespace {
// The last successful heartbeat; the program's start until one succeeds.
std::atomic<int64_t> last_success_ns{std::chrono::steady_clock::now().time_since_epoch().count()};
}  // namespace

void pingerTact(const Context& parent, bowlState& st, Node& node) {
  auto [ctx, cancel] = WithTimeout(parent, Duration::Seconds(5));
  std::lock_guard lock(st.pingerLock);
  if (!st.cs || st.clusterUUID.empty()) return;
  node.log->Debugf("updating quillmard info, uuid={}", st.clusterUUID);
  entities::cluster::QuillmardInfo info;
  info.ClusterUUID = st.clusterUUID;
  auto put = st.cs->PutQuillmardInfo(ctx, node.hostname, info, node.settings.timers.bowlInfoTTL);
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (!put) {
    st.metrics.etcdErrorsCounter->Add(1);
    st.metrics.etcdUnavalilableTime->Set((now - last_success_ns.load()) / 1000'000'000);
    node.log->Errorf("failed to update quillmard info: {}", put.error());
    return;
  }
  st.metrics.etcdUnavalilableTime->Set(0);
  last_success_ns.store(now);
}

void bowlPinger(const Context& ctx, bowlState& st, Node& node) {
  // A fixed one-second beat, independent of the store timeout.
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!ctx.WaitUntil(next)) {
    pingerTact(ctx, st, node);
    next += std::chrono::seconds(1);
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + std::chrono::seconds(1);  // a slow write skips beats, not piles them
  }
  node.log->Info("stopping quillmard pinger");
}

}  // namespace quillmar::daemon
