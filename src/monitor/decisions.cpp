/*
 * Turns keeper health times and the cluster layout into the updater's decisions, without touching
 * the store or a clock. Unhealthy keepers, collected per group, determine the nodes taken as down;
 * these reduce the live count of each clover, and the smallest count gives the target that
 * DecideLowering weighs against a group's current value. DecideRestore handles the way back once
 * the keepers are healthy.
 */
#include "monitor/decisions.h"

#include <algorithm>
#include <limits>

namespace quillmar::monitor {

bool IsUnhealthy(Time last_healthy, Time now, Duration timeout) {
  // Time::Sub works in nanoseconds and cannot span the gap to a never-set time (year 1):
  // decide far gaps on whole seconds first.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000'000'000 - 1;
  // The limit is 9223372035 seconds, about 292 years; the second taken off leaves room for the
  // fractions dropped here.
  const int64_t seconds = now.UnixSeconds() - last_healthy.UnixSeconds();
  if (seconds >= kMaxSeconds) return true;
  if (seconds <= -kMaxSeconds) return false;
  return now.Sub(last_healthy) >= timeout;
}

std::set<std::string> UnhealthyKeepers(const ha::cluster::ClusterData& cd, Time now, Duration timeout) {
  std::set<std::string> out;
  for (const auto& [uid, keeper] : cd.Keepers) {
    if (IsUnhealthy(keeper.Status.LastHealthyTime, now, timeout)) out.insert(uid);
  }
  return out;
}

std::optional<Time> NextUnhealthyAt(const ha::cluster::ClusterData& cd, Time now, Duration timeout) {
  std::optional<Time> next;
  for (const auto& [uid, keeper] : cd.Keepers) {
    const Time last = keeper.Status.LastHealthyTime;
    // Leaves out keepers still declared healthy and those already past the timeout. With a timeout
    // of 30 s, last healthy times of 100 and 110 and now at 120, the result is 130.
    if (keeper.Status.Healthy || IsUnhealthy(last, now, timeout)) continue;
    const Time at = last.Add(timeout);
    if (!next || at < *next) next = at;
  }
  return next;
}

bool AllKeepersHealthy(const ha::cluster::ClusterData& cd, Time now, Duration timeout) {
  return std::none_of(cd.Keepers.begin(), cd.Keepers.end(), [&](const auto& kv) {
    return IsUnhealthy(kv.second.Status.LastHealthyTime, now, timeout);
  });
}

DownNodes TakeNodesAsDown(const entities::cluster::LadleData& ladle, const UnhealthyByGroup& unhealthy) {
  DownNodes out;
  if (!ladle.Layout) return out;
  for (const auto& [node, layout] : *ladle.Layout) {
    // Needed because all_of is true for an empty range: a node without keepers would otherwise be
    // taken as down.
    if (!layout || !layout->Keepers || layout->Keepers->empty()) continue;
    const auto& keepers = *layout->Keepers;
    const bool all_unhealthy = std::all_of(keepers.begin(), keepers.end(), [&](const auto& k) {
      auto g = unhealthy.find(k.Id.RepGroup);
      // A group with no entry in the map counts as having no unhealthy keepers.
      return g != unhealthy.end() && g->second.contains(k.UID());
    });
    if (!all_unhealthy) continue;
    out.nodes.insert(node);
    for (const auto& k : keepers) out.rep_groups.insert(k.Id.RepGroup);
  }
  return out;
}

std::map<int64_t, int64_t> LiveNodesPerClover(const entities::cluster::LadleData& ladle,
                                              const std::set<std::string>& down) {
  std::map<int64_t, int64_t> out;
  if (!ladle.Clovers) return out;
  for (const auto& [number, nodes] : *ladle.Clovers) {
    int64_t live = 0;
    if (nodes) {
      for (const auto& n : *nodes) {
        if (!down.contains(n)) ++live;
      }
    }
    // A clover without a node list still gets an entry, with 0, and so pulls the target down to 0.
    out[number] = live;
  }
  return out;
}

Result<int64_t> CalcMinTarget(const entities::cluster::LadleData& ladle, const std::set<std::string>& down) {
  std::set<std::string> listed;
  if (ladle.Clovers) {
    for (const auto& [number, nodes] : *ladle.Clovers) {
      if (nodes) listed.insert(nodes->begin(), nodes->end());
    }
  }
  for (const auto& n : down) {
    if (!listed.contains(n)) return Fail(Errorf("node {} is taken as down but is in no clover", n));
  }
  const auto live = LiveNodesPerClover(ladle, down);
  if (live.empty()) return Fail("the ladle has no clovers");
  int64_t smallest = std::numeric_limits<int64_t>::max();
  for (const auto& [number, count] : live) smallest = std::min(smallest, count);
  // Live counts of 3 and 2 give a target of 1; a clover with no live node gives 0, not -1.
  return smallest > 0 ? smallest - 1 : 0;
}

LowerAction DecideLowering(std::optional<uint16_t> current, int64_t target, std::optional<uint16_t> ceiling,
                           bool lowered) {
  if (!current) return LowerAction::kNoGroupMinimum;
  // Checked before the ceiling, so a missing configured minimum is not reported when there is
  // nothing to write.
  if (*current == target) return LowerAction::kNone;
  if (!ceiling) return LowerAction::kNoConfiguredMinimum;
  if (*ceiling < target) return LowerAction::kNone;
  // A minimum the operator set below the cluster's is the group's own choice, not an outage's.
  if (target > *current && !lowered) return LowerAction::kNone;
  // With a ceiling of 2, a target of 1 lowers a current 2; later a target of 2 raises that 1
  // again, but only if the group is marked as lowered.
  return LowerAction::kWrite;
}

RestoreAction DecideRestore(bool marked, bool all_healthy, std::optional<uint16_t> configured) {
  if (!marked || !all_healthy) return RestoreAction::kNone;
  if (!configured) return RestoreAction::kNoConfiguredMinimum;
  return RestoreAction::kWrite;
}

}  // namespace quillmar::monitor
