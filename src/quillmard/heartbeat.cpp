// The heartbeat: this node's key with the UUID of the cluster configuration it applied.
//
// The key lives on one lease that the heartbeat renews itself, every third of its time to
// live, and is written only when its value changes or its lease was lost. So an idle node costs
// the store one renewal every ten seconds (with the default time to live of 30 s), and the key
// still vanishes a time to live after the last successful renewal when the node dies or loses
// the store. While the store fails, a beat every second tries again and reports the failure.
// Between renewals the heartbeat sleeps: the watch loop wakes it when it records a new cluster
// configuration or opens the store, and the new value is written at once.
#include <algorithm>
#include <atomic>

#include "cluster/cluster_store.h"
#include "quillmard/state.h"

namespace quillmar::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// Beats while the store fails.
constexpr auto kBeat = std::chrono::seconds(1);

// The last successful heartbeat; the program's start until one succeeds.
std::atomic<int64_t> last_success_ns{Clock::now().time_since_epoch().count()};

// A renewal at a third of the time to live leaves two more before the lease runs out.
Clock::time_point RenewalAfter(Clock::time_point from, int64_t ttl) {
  return from + std::chrono::milliseconds(std::max<int64_t>(ttl, 1) * 1000 / 3);
}

// Writes the key under the held lease, or under a fresh one when there is none or it is gone.
Status writeBeat(const Context& ctx, const cluster::ClusterStore& cs, heartbeatLease& beat, const Node& node,
                 const std::string& uuid, Clock::time_point now) {
  entities::cluster::QuillmardInfo info;
  info.ClusterUUID = uuid;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (beat.id == 0) {
      QM_ASSIGN_OR_RETURN(auto lease, cs.GetStore()->Grant(ctx, node.settings.timers.bowlInfoTTL));
      beat.id = lease.ID;
      beat.ttl = lease.TTL;
      beat.renewAt = RenewalAfter(now, lease.TTL);
    }
    auto put = cs.PutQuillmardInfoWithLease(ctx, node.hostname, info, beat.id);
    if (put) {
      beat.clusterUUID = uuid;
      return Ok();
    }
    if (!put.error().Is(store::etcd::ErrLeaseNotFound)) return put;
    beat.id = 0;  // expired or revoked since the last renewal: once more under a fresh lease
  }
  return Fail(store::etcd::ErrLeaseNotFound);
}

// Renews the held lease; a lease that is gone took the key with it, which is written again.
Status renewBeat(const Context& ctx, const cluster::ClusterStore& cs, heartbeatLease& beat, const Node& node,
                 const std::string& uuid, Clock::time_point now) {
  QM_ASSIGN_OR_RETURN(int64_t ttl, cs.GetStore()->KeepAliveOnce(ctx, beat.id));
  if (ttl > 0) {
    beat.ttl = ttl;
    beat.renewAt = RenewalAfter(now, ttl);
    return Ok();
  }
  node.log->Infof("quillmard info lease {:x} is gone, writing the key under a new lease", beat.id);
  beat.id = 0;
  return writeBeat(ctx, cs, beat, node, uuid, now);
}

}  // namespace

Clock::time_point pingerTact(const Context& parent, bowlState& st, Node& node) {
  // The beat's 5 s run from here, the wait for the lock included; the deadline is armed only
  // for a beat that has a write or a renewal to make.
  const auto deadline = Context::Clock::now() + std::chrono::seconds(5);
  std::lock_guard lock(st.pingerLock);
  // Nothing to publish yet: the watch loop wakes the heartbeat when that changes.
  if (!st.cs || st.clusterUUID.empty()) return Clock::time_point::max();
  heartbeatLease& beat = st.beat;
  if (beat.store != st.cs.get()) beat = heartbeatLease{.store = st.cs.get()};
  const auto now = Clock::now();
  const bool write = beat.id == 0 || beat.clusterUUID != st.clusterUUID;
  // The last renewal or write succeeded and keeps the key alive: nothing to do this beat.
  if (!write && now < beat.renewAt) return beat.renewAt;

  node.log->Debugf("updating quillmard info, uuid={}", st.clusterUUID);
  auto [ctx, cancel] = WithDeadline(parent, deadline);
  const Status done = write ? writeBeat(ctx, *st.cs, beat, node, st.clusterUUID, now)
                            : renewBeat(ctx, *st.cs, beat, node, st.clusterUUID, now);
  const auto end = Clock::now();
  const int64_t after = end.time_since_epoch().count();
  if (!done) {
    beat.renewAt = now;  // try again at the next beat
    st.metrics.etcdErrorsCounter->Add(1);
    st.metrics.etcdUnavalilableTime->Set((after - last_success_ns.load()) / 1000'000'000);
    node.log->Errorf("failed to update quillmard info: {}", done.error());
    return std::max(end, now + kBeat);
  }
  st.metrics.etcdUnavalilableTime->Set(0);
  last_success_ns.store(after);
  return beat.renewAt;
}

void bowlPinger(const Context& ctx, bowlState& st, Node& node) {
  // Beats come a second apart while the store fails, and otherwise when there is something to
  // do: a renewal that is due, or a new value or store, which the watch loop announces. A beat
  // with nothing to do would only wake the process.
  auto stop = ctx.OnDone([&st] { st.pingerWake.Notify(); });
  while (!ctx.Done()) {
    st.pingerWake.Clear();
    const auto next = pingerTact(ctx, st, node);
    if (ctx.Done()) break;
    st.pingerWake.WaitUntil(next);
  }
  node.log->Info("stopping quillmard pinger");
}

}  // namespace quillmar::daemon
