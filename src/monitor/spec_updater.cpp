/*
 * Runs one pass over a cluster's replication groups under the meta lock, first lowering minimums
 * where nodes are down, then giving them back where all keepers have recovered. Exec takes the
 * lock and pass loads the shared documents, after which lowerPass and restorePass read each
 * group's own data. What to write is decided by the functions of decisions.h, and both directions
 * end in putHaData, the one place that writes. Between passes the object remembers the values it
 * lowered groups from, while the mark stored with a group tells whether it is lowered at all.
 */
#include "monitor/spec_updater.h"

#include <fmt/ranges.h>

namespace quillmar::monitor {

using entities::cluster::LadleData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;

namespace {

// The ladle names a group by its HaName; the table's record carries the rest of it.
RepGroup GroupNamed(const RepGroups& groups, const std::string& name) {
  // The table is keyed by id, not by name, hence the scan.
  for (const auto& [id, rg] : groups) {
    if (rg.HaName == name) return rg;
  }
  // A name the table lacks still gives a usable record, with everything but the name left at its
  // default.
  return RepGroup{.HaName = name};
}

}  // namespace

// The store is not checked here: NewSpecUpdater, which may call this private constructor as a
// friend, refuses a null one first.
SpecUpdater::SpecUpdater(std::shared_ptr<ClusterStore> cs, Duration unhealthy_timeout)
    : cs_(std::move(cs)),
      unhealthyTimeout_(unhealthy_timeout > Duration(0) ? unhealthy_timeout : kDefaultUnhealthyTimeout),
      log_(logger::Global()) {}

Result<std::unique_ptr<SpecUpdater>> NewSpecUpdater(std::shared_ptr<ClusterStore> cs,
                                                    Duration unhealthy_timeout) {
  if (!cs) return Fail("store not set");
  return std::unique_ptr<SpecUpdater>(new SpecUpdater(std::move(cs), unhealthy_timeout));
}

SpecUpdater& SpecUpdater::WithLogger(logger::LoggerPtr log) {
  // A null logger is ignored, because log_ is used without a check everywhere else.
  if (log) log_ = std::move(log);
  return *this;
}

SpecUpdater& SpecUpdater::WithCounter(std::shared_ptr<metric::IntCounter> counter) {
  // Null is accepted here and turns counting off; both places that count test the pointer.
  counter_ = std::move(counter);
  return *this;
}

Status SpecUpdater::Exec(const Context& ctx) {
  // Cleared before the lock is even tried, so a pass that fails early cannot leave the previous
  // pass's moment behind.
  next_due_.reset();
  auto kv = cs_->GetStore();
  Result<store::LockPtr> lock = kv ? kv->MetaLock(ctx) : Fail("store not set");
  if (!lock) {
    log_->Errorf("get meta lock: {}", lock.error());
    return Fail(Wrap("get meta lock", lock.error()));
  }
  // The result is kept until the lock is released, since pass returns early from many places.
  Status st = pass(ctx);
  (*lock)->Unlock(ctx);
  return st;
}

Status SpecUpdater::pass(const Context& ctx) {
  const std::string cluster_name = cs_->GetClusterName();
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorf("get rep groups: {}", groups.error());
    return Fail(Wrap("get rep groups", groups.error()));
  }
  auto ladle = cs_->GetLadleData(ctx);
  if (!ladle) {
    log_->Errorf("get ladle data: {}", ladle.error());
    return Fail(Wrap("get ladle data", ladle.error()));
  }
  if (!*ladle) {
    log_->Errorf("empty ladle data: {}", cluster_name);
    return Fail(Errorf("empty ladle data {}", cluster_name));
  }
  auto cluster = cs_->GetClusterData(ctx);
  if (!cluster) {
    log_->Errorf("get ha data: {}", cluster.error());
    return Fail(Wrap("get ha data", cluster.error()));
  }
  if (!*cluster) {
    log_->Errorf("empty cluster data: {}", cluster_name);
    return Fail(Errorf("empty cluster data: {}", cluster_name));
  }
  // A missing table of groups counts as an empty one, so both passes loop over nothing, whereas a
  // missing ladle or cluster document ends the pass.
  static const RepGroups kNoGroups;
  const RepGroups& table = *groups ? **groups : kNoGroups;
  const std::optional<uint16_t> configured = (*cluster)->Spec.HaSpec.MinSynchronousStandbys;
  // An error while lowering skips restoring. A group lowered a moment ago is not restored straight
  // away: the write leaves its keepers' health and ChangeTime as they were, so its stale keeper
  // still holds it back.
  QM_TRY(lowerPass(ctx, table, **ladle, configured));
  return restorePass(ctx, table, configured);
}

Status SpecUpdater::lowerPass(const Context& ctx, const RepGroups& groups, const LadleData& ladle,
                              std::optional<uint16_t> configured) {
  // Every group is read before any is lowered, because a node may host keepers of several groups
  // and is down only when all of them are unhealthy.
  UnhealthyByGroup unhealthy;
  // Used only to schedule the next pass, never to judge health.
  const Time now = Time::Now();
  for (const auto& [id, rg] : groups) {
    auto read = cs_->GetHaClusterData(ctx, rg);
    if (!read) {
      log_->Errorf("get ha cluster data: {}", read.error());
      return Fail(Wrap("get ha cluster data", read.error()));
    }
    // Health is judged as of the group's last write by its leading sentinel, on that sentinel's
    // own clock: while no sentinel leads (the leader's node died and its lease still runs),
    // every keeper's last healthy time ages on the monitor's clock although nobody has looked,
    // and would read as every node down.
    const Time as_of = read->data.ChangeTime;
    // With a 30 s timeout, a keeper last healthy 10 s before a write made two minutes ago has an
    // age of 10 s here, not 130 s, and is not unhealthy. Its timeout moment, 20 s after that
    // write, has already passed on this clock, so the next pass is due at now plus kStaleRecheck.
    auto bad = UnhealthyKeepers(read->data, as_of, unhealthyTimeout_);
    // Merging keeps the keepers already noted should two records share a HaName.
    if (!bad.empty()) unhealthy[rg.HaName].merge(bad);
    if (auto at = NextUnhealthyAt(read->data, as_of, unhealthyTimeout_)) {
      // A moment already past on this clock waits for a leader to write after it.
      const Time due = now < *at ? *at : now.Add(kStaleRecheck);
      // The earliest moment over all groups wins.
      if (!next_due_ || due < *next_due_) next_due_ = due;
    }
  }
  const DownNodes down = TakeNodesAsDown(ladle, unhealthy);
  // Ok rather than an error, so that restorePass still runs.
  if (down.rep_groups.empty()) return Ok();
  log_->Infow("nodes taken as down", "nodes", fmt::format("{}", fmt::join(down.nodes, ",")), "repGroups",
              fmt::format("{}", fmt::join(down.rep_groups, ",")));

  // One target serves all affected groups, set by the clover with the fewest live nodes. If one
  // clover of three loses two nodes and another loses one, 1 and 2 remain, and the target is 0 for
  // both groups.
  auto target = CalcMinTarget(ladle, down.nodes);
  if (!target) {
    // A layout the target cannot be computed from: lowering on it could pick any value.
    log_->Errorf("cannot compute min synchronous standbys, no replication group lowered: {}", target.error());
    return Ok();
  }
  for (const auto& name : down.rep_groups) {
    // The first failure leaves the remaining groups for a later pass.
    QM_TRY(updateHaSpecWithCalcMin(ctx, GroupNamed(groups, name), *target, configured));
  }
  if (counter_) counter_->Add(1);
  return Ok();
}

Status SpecUpdater::updateHaSpecWithCalcMin(const Context& ctx, const RepGroup& rg, int64_t target,
                                            std::optional<uint16_t> configured) {
  auto read = cs_->GetHaClusterData(ctx, rg);
  if (!read) {
    log_->Errorf("get ha data: {}", read.error());
    return Fail(Wrap("get ha data", read.error()));
  }
  const auto& c = read->data.Cluster;
  // A missing cluster record, spec or minimum all reach the decision as no value.
  const std::optional<uint16_t> current = c && c->Spec ? c->Spec->MinSynchronousStandbys : std::nullopt;
  // Taken from the stored mark, not from lowered_from_, so it also holds for a group lowered by
  // another process.
  const bool lowered = c && c->Status.MinSyncStandbysModified;
  // The mark also permits raising. A marked group at 0 with target 1 and ceiling 2 is written up
  // to 1, while an unmarked group whose own minimum is 0 stays there.
  switch (DecideLowering(current, target, ceiling(rg.HaName, lowered, configured), lowered)) {
    case LowerAction::kNone:
      return Ok();
    case LowerAction::kNoGroupMinimum:
      log_->Warnw("replication group spec has no minSynchronousStandbys, not lowered", "repGroup", rg.HaName);
      return Ok();
    case LowerAction::kNoConfiguredMinimum:
      log_->Errorw("cluster document has no minSynchronousStandbys, replication group not updated",
                   "repGroup", rg.HaName, "target", target);
      return Ok();
    case LowerAction::kWrite:
      break;
  }
  log_->Infow("setting minSynchronousStandbys while nodes are down", "repGroup", rg.HaName, "from", *current,
              "to", target);
  QM_TRY(putHaData(ctx, rg, static_cast<uint16_t>(target), true));
  // Recorded only on the first lowering. Going from 2 to 1 and then to 0 must keep 2, as by the
  // second step the current value is the updater's own.
  if (!lowered) lowered_from_[rg.HaName] = *current;
  return Ok();
}

Status SpecUpdater::restorePass(const Context& ctx, const RepGroups& groups,
                                std::optional<uint16_t> configured) {
  int restored = 0;
  for (const auto& [id, rg] : groups) {
    auto read = cs_->GetHaClusterData(ctx, rg);
    if (!read) {
      log_->Errorf("get ha cluster data: {}", read.error());
      return Fail(Wrap("get ha cluster data", read.error()));
    }
    const auto& c = read->data.Cluster;
    const bool marked = c && c->Status.MinSyncStandbysModified;
    // For a marked group this is the value to give back: a group lowered from 3 returns to 3 even
    // when the configured value is 2.
    const std::optional<uint16_t> value = ceiling(rg.HaName, marked, configured);
    // Health is taken as of the group's last write, as in lowerPass. The continue statements below
    // move on to the next group; break only leaves the switch and goes on to the write.
    switch (DecideRestore(marked, AllKeepersHealthy(read->data, read->data.ChangeTime, unhealthyTimeout_), value)) {
      case RestoreAction::kNone:
        continue;
      case RestoreAction::kNoConfiguredMinimum:
        log_->Errorw("cluster document has no minSynchronousStandbys, replication group not restored",
                     "repGroup", rg.HaName);
        continue;
      case RestoreAction::kWrite:
        break;
    }
    log_->Infow("restoring minSynchronousStandbys, all keepers healthy", "repGroup", rg.HaName, "to", *value);
    QM_TRY(putHaData(ctx, rg, *value, false));
    lowered_from_.erase(rg.HaName);
    ++restored;
  }
  if (restored > 0 && counter_) counter_->Add(1);
  return Ok();
}

std::optional<uint16_t> SpecUpdater::ceiling(const std::string& group, bool lowered,
                                             std::optional<uint16_t> configured) const {
  // Without the mark, a remembered value is out of date and is ignored.
  if (!lowered) return configured;
  auto it = lowered_from_.find(group);
  return it != lowered_from_.end() ? std::optional<uint16_t>(it->second) : configured;
}

Status SpecUpdater::putHaData(const Context& ctx, const RepGroup& rg, uint16_t value, bool mark) {
  // Reads the whole document again, changes two fields and puts it back, so everything else the
  // sentinel keeps there survives. The pair from this same read is what the write is compared
  // against.
  auto read = cs_->GetHaClusterData(ctx, rg);
  if (!read) {
    log_->Errorf("get ha data: {}", read.error());
    return Fail(Wrap("get ha data", read.error()));
  }
  auto data = std::move(read->data);
  if (!data.Cluster) {
    // Nothing to hold the spec: the group has been reset since it was read.
    auto err = Errorf("cluster data of replication group {} has no cluster record", rg.HaName);
    log_->Errorf("put ha data: {}", err);
    return Fail(Wrap("put ha data", err));
  }
  if (!data.Cluster->Spec) data.Cluster->Spec.emplace();
  data.Cluster->Spec->MinSynchronousStandbys = value;
  // Value and mark travel in one write, so no reader finds a lowered minimum without its mark.
  data.Cluster->Status.MinSyncStandbysModified = mark;
  // Every keeper and the sentinel refuse a group whose spec does not validate: better the old
  // minimum than a group that stops.
  if (auto valid = data.Cluster->Spec->Validate(); !valid) {
    log_->Errorw("not writing minSynchronousStandbys, the replication group's spec would be invalid",
                 "repGroup", rg.HaName, "value", value, "error", valid.error().Message());
    // Declining is not a failure, so the other groups still get their turn. A value of 2 for a
    // group whose maximum is 1 ends here.
    return Ok();
  }
  if (auto put = cs_->AtomicPutHaClusterData(ctx, rg, data, read->pair); !put) {
    log_->Errorf("put ha data: {}", put.error());
    return Fail(Wrap("put ha data", put.error()));
  }
  return Ok();
}

}  // namespace quillmar::monitor
