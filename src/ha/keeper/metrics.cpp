/*
 * Turns the keeper's findings into gauges through one shared block of atomics. The setters store
 * into it, at any time before or after registration, and the callbacks added by Register load from
 * it when the metric service calls them. Unknown numbers are held as -1 and become an empty
 * optional on the way out. PlacementOf works apart from that block: it derives lag and synchronous
 * state from the cluster data, for SetPlacement to store.
 */
#include "ha/keeper/metrics.h"

#include <algorithm>
#include <array>
#include <functional>

#include "ha/common/role.h"

namespace quillmar::ha::keeper {

namespace {

constexpr int64_t kUnknown = -1;
// The roles the role family shows, one series each; any other text counts as undefined.
constexpr std::array<const char*, 3> kRoles = {common::RoleUndefined, common::RoleMaster,
                                               common::RoleStandby};

bool Contains(const std::optional<std::vector<std::string>>& list, const std::string& uid) {
  return list && std::find(list->begin(), list->end(), uid) != list->end();
}

// An empty optional leaves the series without a sample, so a scrape never shows -1 as a reading.
std::optional<int64_t> Known(int64_t v) {
  if (v == kUnknown) return std::nullopt;
  return v;
}

}  // namespace

Placement PlacementOf(const cluster::ClusterData& cd, const cluster::DB* db) {
  if (db == nullptr || !cd.Cluster) return {};
  auto master = cd.DBs.find(cd.Cluster->Status.Master);
  if (master == cd.DBs.end()) return {};
  const cluster::DB& m = master->second;
  // Decided before any position is looked at, so the master has lag 0 even when its own position
  // is still 0.
  if (m.UID == db->UID) return {.lag = 0, .synchronous = false};
  Placement p;
  // Both lists must name the database: with d2 and d3 in the spec and d2 and d4 in the status,
  // only d2 is synchronous. An absent list or spec gives false, not unknown.
  p.synchronous = m.Spec && Contains(m.Spec->SynchronousStandbys, db->UID) &&
                  Contains(m.Status.SynchronousStandbys, db->UID);
  // Position 0 counts as not reported and leaves the lag unset. Master 1000 against standby 900
  // gives 100; against 1200 it gives 0.
  if (m.Status.XLogPos > 0 && db->Status.XLogPos > 0) {
    // Both as recorded from the keepers' last reports, which are not simultaneous: a standby
    // reported after the master may be ahead of its recorded position.
    p.lag = m.Status.XLogPos > db->Status.XLogPos
                ? static_cast<int64_t>(m.Status.XLogPos - db->Status.XLogPos)
                : 0;
  }
  return p;
}

// Each field is atomic by itself, not the group: a scrape between two stores can pair a new
// timeline with an old position.
struct DatabaseMetrics::Values {
  std::atomic<int> role{0};  // index into kRoles
  std::atomic<bool> healthy{false};
  std::atomic<int64_t> timeline{kUnknown};
  std::atomic<int64_t> wal_position{kUnknown};
  std::atomic<int64_t> lag{kUnknown};
  std::atomic<int64_t> synchronous{kUnknown};  // 0 or 1
};

DatabaseMetrics::DatabaseMetrics() : values_(std::make_shared<Values>()) {}
DatabaseMetrics::~DatabaseMetrics() = default;

void DatabaseMetrics::Register(metric::MetricService* metrics, const std::string& rep_group,
                               const std::string& keeper_uid, logger::Logger& log) {
  if (metrics == nullptr) return;
  const metric::Attributes labels = {{"rep_group", rep_group}, {"keeper", keeper_uid}};
  auto add = [&](const char* name, metric::Attributes attrs, std::function<std::optional<int64_t>()> fn) {
    auto reg = metrics->IntGaugeCallbackSeries(name, attrs, std::move(fn));
    if (!reg) {
      log.Warnf("cannot register the {} gauge: {}", name, reg.error());
      return;
    }
    registrations_.push_back(std::move(*reg));
  };
  // The callbacks capture this copy rather than the object, which keeps the values alive for as
  // long as a callback exists.
  const std::shared_ptr<Values> v = values_;
  for (size_t i = 0; i < kRoles.size(); ++i) {
    metric::Attributes attrs = labels;
    attrs.push_back({"role", kRoles[i]});
    add("database_role", std::move(attrs),
        [v, i]() -> std::optional<int64_t> { return v->role.load() == static_cast<int>(i) ? 1 : 0; });
  }
  add("database_healthy", labels, [v]() -> std::optional<int64_t> { return v->healthy.load() ? 1 : 0; });
  add("database_timeline", labels, [v] { return Known(v->timeline.load()); });
  add("database_wal_position_bytes", labels, [v] { return Known(v->wal_position.load()); });
  add("database_replication_lag_bytes", labels, [v] { return Known(v->lag.load()); });
  add("database_synchronous", labels, [v] { return Known(v->synchronous.load()); });
}

void DatabaseMetrics::Unregister() { registrations_.clear(); }

void DatabaseMetrics::SetRole(std::string_view role) {
  // Unmatched text keeps index 0, so RoleUndefined must stay first in kRoles.
  int index = 0;
  for (size_t i = 0; i < kRoles.size(); ++i) {
    if (role == kRoles[i]) index = static_cast<int>(i);
  }
  values_->role = index;
}

void DatabaseMetrics::SetCollected(const cluster::PostgresState& state) {
  values_->healthy = state.Healthy;
  values_->timeline = state.Healthy ? static_cast<int64_t>(state.TimelineID) : kUnknown;
  values_->wal_position = state.Healthy ? static_cast<int64_t>(state.XLogPos) : kUnknown;
}

void DatabaseMetrics::SetPlacement(const Placement& placement) {
  values_->lag = placement.lag.value_or(kUnknown);
  values_->synchronous = placement.synchronous ? (*placement.synchronous ? 1 : 0) : kUnknown;
}

}  // namespace quillmar::ha::keeper
