// The sentinel's construction, its timers and the health rules they feed.
#include "ha/sentinel/sentinel.h"

#include <random>

#include "core/files.h"
#include "core/json.h"
#include "ha/common/config.h"
#include "ha/common/ids.h"
#include "ha/timer/timer.h"

namespace quillmar::ha::sentinel {

// Builds a sentinel and decides whether a keeper or database still counts as healthy. Construction
// checks the configuration, fills in missing clocks, UID and random sources, and decodes and
// validates a named initial cluster spec before the object exists, so a failure yields an error
// and no sentinel. From then on the Set and Clean methods keep one error start time per UID, and
// the health checks compare its age with the cluster's failInterval on the same monotonic clock.
Result<std::unique_ptr<Sentinel>> Sentinel::New(const Config& config, SentinelDeps deps) {
  Config cfg = config;
  QM_TRY(common::CheckCommonConfig(cfg.Common));
  if (!deps.log) deps.log = logger::Global();
  if (!deps.UIDFn) deps.UIDFn = [] { return common::UID(); };
  if (!deps.RandFn) {
    deps.RandFn = [](int n) {
      thread_local std::mt19937 gen{std::random_device{}()};
      // The distribution needs a lower bound no greater than its upper one, so n of zero or less
      // returns 0 without drawing.
      return n <= 0 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(gen);
    };
  }
  if (!deps.Now) deps.Now = [] { return timer::Now(); };
  if (!deps.WallNow) deps.WallNow = [] { return Time::Now(); };
  std::optional<cluster::ClusterSpec> initial;
  if (!cfg.InitialClusterSpecFile.empty()) {
    auto text = ReadFile(cfg.InitialClusterSpecFile);
    if (!text) return Fail(Wrap("cannot read provided initial cluster config file", text.error()));
    auto spec = json::Decode<cluster::ClusterSpec>(*text);
    if (!spec) return Fail(Wrap("cannot parse provided initial cluster config", spec.error()));
    if (auto st = spec->Validate(); !st) return Fail(Wrap("invalid initial cluster", st.error()));
    initial = std::move(*spec);
  }
  auto s = std::unique_ptr<Sentinel>(new Sentinel(std::move(cfg), std::move(deps)));
  s->initial_cluster_spec_ = std::move(initial);
  return s;
}

// The UID is drawn before deps is moved from, and log_ reads the already built deps_, so this
// relies on the members' declaration order.
Sentinel::Sentinel(Config cfg, SentinelDeps deps)
    : uid_(deps.UIDFn()), cfg_(std::move(cfg)), deps_(std::move(deps)), log_(deps_.log) {}

std::pair<bool, uint64_t> Sentinel::leaderInfo() {
  std::lock_guard lock(leader_mu_);
  return {leader_, leadership_count_};
}

// ---- timers ----

void Sentinel::SetKeeperError(const std::string& uid, std::optional<int64_t> since) {
  // try_emplace keeps an existing time, so repeated errors never restart the failInterval count;
  // only a Clean call does.
  keeperErrorTimers.try_emplace(uid, since.value_or(deps_.Now()));
}
void Sentinel::CleanKeeperError(const std::string& uid) { keeperErrorTimers.erase(uid); }
void Sentinel::SetDBError(const std::string& uid) { dbErrorTimers.try_emplace(uid, deps_.Now()); }
void Sentinel::CleanDBError(const std::string& uid) { dbErrorTimers.erase(uid); }
void Sentinel::SetDBNotIncreasingXLogPos(const std::string& uid) { ++dbNotIncreasingXLogPos[uid]; }
void Sentinel::CleanDBNotIncreasingXLogPos(const std::string& uid) { dbNotIncreasingXLogPos.erase(uid); }

bool Sentinel::isKeeperHealthy(const cluster::ClusterData& cd, const std::string& keeper_uid) const {
  auto it = keeperErrorTimers.find(keeper_uid);
  if (it == keeperErrorTimers.end()) return true;
  const Duration fail_interval = *cd.Cluster->DefSpec().FailInterval;
  // The limit is inclusive: an error exactly failInterval old still counts as healthy, and one
  // nanosecond more does not.
  return deps_.Now() - it->second <= fail_interval.Nanoseconds();
}

bool Sentinel::isDBHealthy(const cluster::ClusterData& cd, const std::string& db_uid) const {
  auto it = dbErrorTimers.find(db_uid);
  if (it == dbErrorTimers.end()) return true;
  const Duration fail_interval = *cd.Cluster->DefSpec().FailInterval;
  return deps_.Now() - it->second <= fail_interval.Nanoseconds();
}

}  // namespace quillmar::ha::sentinel
