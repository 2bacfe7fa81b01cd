// The sentinel of one replication group.
//
// Every node that hosts one of the group's keepers runs one; they elect a leader through etcd.
// Every sentinel publishes its presence and reads the group's cluster data and the keepers'
// published information each cycle; only the leader turns them into the next cluster data and
// writes it by compare-and-set (sentinel.cpp). The decision step is split in two families of
// methods that read the cluster data and the sentinel's timers and write nothing but the new
// data: the assessment of databases and candidates (assess.cpp) and the convergence step,
// initialisation and failover (update.cpp). Clock, UID and random draws are injectable, so that
// every decision runs in tests without a store and with fixed choices.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"
#include "ha/cluster/cluster.h"
#include "ha/sentinel/config.h"
#include "ha/sentinel/failover_timer.h"
#include "ha/store/election.h"
#include "ha/store/store.h"
#include "logger/logger.h"
#include "metric/metric.h"

namespace quillmar::ha::sentinel {

// The standby name a master waits for when it has fewer real synchronous standbys than the
// minimum: no standby ever carries it, so commits wait rather than go unprotected.
inline constexpr const char* kFakeStandbyName = "quillmarfakestandby";

// Whether a master's configuration, as it stands, has every commit wait for the placeholder
// standby: it acknowledges nothing (a switchover's fence, or too few standbys).
bool WaitsForThePlaceholder(const cluster::DB& master);

enum class DBType { Master, Standby };
enum class DBValidity { Valid, Invalid, Unknown };
enum class DBStatus { Good, Failed, Converging };
enum class ConvergenceState { Converged, Converging, Failed };

// The generation a database is being waited for, and since when (monotonic nanoseconds).
struct DBConvergenceInfo {
  int64_t Generation = 0;
  int64_t Timer = 0;
};
struct KeeperInfoHistory {
  cluster::KeeperInfo KeeperInfo;
  bool Seen = false;
  int64_t Timer = 0;
};
using KeeperInfoHistories = std::map<std::string, KeeperInfoHistory>;
struct ProxyInfoHistory {
  cluster::ProxyInfo ProxyInfo;
  int64_t Timer = 0;
};
using ProxyInfoHistories = std::map<std::string, ProxyInfoHistory>;

// Databases by UID, as the by-status maps give them.
using DBsByUID = std::map<std::string, const cluster::DB*>;
struct DBsByStatus {
  DBsByUID good, failed, converging;
};

// What the sentinel is given from outside; tests hand in doubles.
struct SentinelDeps {
  logger::LoggerPtr log;
  std::shared_ptr<store::Store> store;        // the replication group's store
  std::shared_ptr<store::Election> election;  // null: see make_election
  // Builds the election for this sentinel's UID (the candidate value the others see as the
  // leader) when `election` is null; Start calls it once. Both null: the sentinel never leads
  // (tests of the step).
  std::function<std::shared_ptr<store::Election>(const std::string& uid)> make_election;
  // Where Start registers the group's metrics ("healthy_keepers", "master_changes_total",
  // "last_failover_duration_seconds"); null: none.
  metric::MetricService* metrics = nullptr;
  std::shared_ptr<metric::IntCounter> etcd_errors;
  std::function<std::string()> UIDFn;  // a new UID (8 lowercase hexadecimal digits)
  std::function<int(int)> RandFn;      // uniform in [0, n)
  std::function<int64_t()> Now;        // monotonic clock, nanoseconds
  std::function<Time()> WallNow;       // wall clock, for the times written into the cluster data
  // Follows the group's keeper information until ctx ends, calling on_change with every value
  // a keeper publishes (Start runs it as a task); null: the sentinel learns of a publication
  // only when a cycle reads it.
  std::function<void(const Context& ctx, const std::function<void(std::string_view)>& on_change)>
      watch_keepers_info;
  // Whether the keeper runs on this sentinel's node. A leader whose node runs the group's master
  // hands the leadership to another candidate, so that losing that node does not also cost the
  // election lease before anyone can fail the master over. Null: never hands over.
  std::function<bool(const std::string& keeper_uid)> is_local_keeper;
};

class Sentinel {
 public:
  // Fills the missing injectables with the real ones, checks the configuration and reads the
  // initial cluster spec file when one is named.
  static Result<std::unique_ptr<Sentinel>> New(const Config& config, SentinelDeps deps);

  // Runs the election loop and the check cycles until ctx ends.
  void Start(const Context& ctx);
  const std::string& UID() const { return uid_; }
  std::pair<bool, uint64_t> leaderInfo();

  // ---- the leader's cycle (sentinel.cpp) ----
  // A prompt cycle runs outside the regular interval, because an awaited report arrived; it
  // leaves the count of cycles without WAL progress alone, which the regular cycles keep.
  void clusterSentinelCheck(const Context& ctx, bool prompt = false);
  // Refreshes keeper and database status from the keepers' information; returns the new data
  // and the new histories (the caller keeps them only when the cycle succeeds).
  std::pair<cluster::ClusterData, KeeperInfoHistories> updateKeepersStatus(const cluster::ClusterData& cd,
                                                                           const cluster::KeepersInfo& infos,
                                                                           bool first_cycle);
  cluster::ClusterData activeProxiesInfos(const cluster::ClusterData& cd, const cluster::ProxiesInfo& infos);
  void refreshConvergenceInfos(const cluster::ClusterData& cd);

  // Records that a keeper's publication info_uid arrived now (from the keeper-information watch).
  void NoteKeeperInfo(const std::string& keeper_uid, const std::string& info_uid);
  // Whether a publication reports a database at the generation the last leader cycle left it
  // waiting for: the next step of a failover or a reconfiguration can then run at once.
  bool ReportsAwaitedGeneration(const cluster::KeeperInfo& info) const;
  // When the next cycle is due before the regular interval because a keeper or database turns
  // unhealthy then (monotonic nanoseconds); 0: no such moment. Set by each leader cycle.
  int64_t NextCheckDue() const { return next_check_ns_.load(); }
  // The first moment after now at which a recorded error outlasts failInterval; 0: none.
  int64_t nextHealthChange(const cluster::ClusterData& cd) const;

  // ---- timers ----
  // Records `since` (default: now) only when no time is recorded yet.
  void SetKeeperError(const std::string& uid, std::optional<int64_t> since = std::nullopt);
  void CleanKeeperError(const std::string& uid);
  void SetDBError(const std::string& uid);
  void CleanDBError(const std::string& uid);
  void SetDBNotIncreasingXLogPos(const std::string& uid);
  void CleanDBNotIncreasingXLogPos(const std::string& uid);
  bool isKeeperHealthy(const cluster::ClusterData& cd, const std::string& keeper_uid) const;
  bool isDBHealthy(const cluster::ClusterData& cd, const std::string& db_uid) const;

  // ---- assessment (assess.cpp); spec values are read through DefSpec ----
  Result<DBType> dbType(const cluster::ClusterData& cd, const std::string& db_uid) const;
  Result<DBValidity> dbValidity(const cluster::ClusterData& cd, const std::string& db_uid) const;
  bool isDifferentTimelineBranch(const cluster::DB& followed, const cluster::DB& db) const;
  Result<ConvergenceState> dbConvergenceState(const cluster::DB& db, Duration timeout) const;
  Result<DBStatus> dbStatus(const cluster::ClusterData& cd, const std::string& db_uid) const;
  Result<DBsByStatus> validMastersByStatus(const cluster::ClusterData& cd) const;
  Result<DBsByStatus> validStandbysByStatus(const cluster::ClusterData& cd) const;
  bool isLagBelowMax(const cluster::ClusterData& cd, const cluster::DB& master, const cluster::DB& db) const;
  Result<std::vector<const cluster::DB*>> findBestStandbys(const cluster::ClusterData& cd,
                                                           const cluster::DB& master) const;
  // waive_lag: the lag limit does not count (a switchover whose fenced master waits for the
  // candidate to catch up).
  Result<std::vector<const cluster::DB*>> findBestNewMasters(const cluster::ClusterData& cd,
                                                             const cluster::DB& master,
                                                             bool waive_lag = false) const;
  Result<const cluster::DB*> findBestNewMaster(const cluster::ClusterData& cd, const cluster::DB& master,
                                               bool log_errors, bool waive_lag = false) const;
  void sortDBs(const cluster::ClusterData& cd, std::vector<const cluster::DB*>& dbs) const;
  Result<bool> dbCanSync(const cluster::ClusterData& cd, const std::string& db_uid) const;
  Result<const cluster::Keeper*> findInitialKeeper(const cluster::ClusterData& cd) const;
  void setDBSpecFromClusterSpec(cluster::ClusterData& cd) const;

  // ---- the convergence step (update.cpp) ----
  // A pure function of the data, the timers and the injected clocks, UIDs and draws.
  Result<cluster::ClusterData> updateCluster(const cluster::ClusterData& cd) const;

  // For tests: the timers are plain state.
  std::map<std::string, int64_t> keeperErrorTimers;
  std::map<std::string, int64_t> dbErrorTimers;
  std::map<std::string, int> dbNotIncreasingXLogPos;
  std::map<std::string, DBConvergenceInfo> dbConvergenceInfos;
  KeeperInfoHistories keeperInfoHistories;
  ProxyInfoHistories proxyInfoHistories;

 private:
  Sentinel(Config cfg, SentinelDeps deps);
  void electionLoop(const Context& ctx);
  // When the keeper's information stopped counting: an interval after its last publication
  // arrived, but never before this leadership began nor after now.
  int64_t staleSince(const std::string& keeper_uid, const KeeperInfoHistories& histories) const;
  // When the watch saw this publication of the keeper arrive (monotonic); none when it did not.
  std::optional<int64_t> watchedArrival(const std::string& keeper_uid, const std::string& info_uid) const;
  // Asks the election loop to give the leadership up when the master runs on this node and
  // another candidate can take over.
  void handOverIfMasterIsLocal(const Context& ctx, const cluster::ClusterData& cd);
  bool canTakeOver(const Context& ctx, const store::Candidacy& candidates);

  Duration SleepInterval() const { return Duration(sleep_interval_ns_.load()); }

  // ---- metrics ----
  void registerMetrics();
  // After a successful write: counts a master change and records a finished one's duration.
  void timeMasterChanges(const cluster::ClusterData& prepared, const cluster::ClusterData& written);

  // update.cpp's pieces
  Status updateInitializing(const cluster::ClusterData& cd, cluster::ClusterData& next) const;
  // The normal phase runs these steps in turn; each reads the input `cd` and writes `next`.
  Status updateNormal(const cluster::ClusterData& cd, cluster::ClusterData& next) const;
  // Drops the keepers that own no database and have not been healthy for deadKeeperRemovalInterval.
  void removeDeadKeepers(const cluster::ClusterData& cd, cluster::ClusterData& next) const;
  struct MasterCheck {
    const cluster::DB* master = nullptr;  // the current master, in the input
    bool ok = true;                       // healthy and not failed to converge
  };
  Result<MasterCheck> checkMaster(const cluster::ClusterData& cd) const;
  struct Election {
    std::string wanted;    // the master wanted from now on
    bool planned = false;  // a live master makes way for a higher priority: a switchover
  };
  Result<Election> electMaster(const cluster::ClusterData& cd, const cluster::ClusterData& next,
                               const MasterCheck& check) const;
  bool holdsEveryAcknowledgedCommit(const cluster::ClusterData& cd, const cluster::DB& master,
                                    const std::string& candidate_uid) const;
  bool switchoverReady(const cluster::DB& master, const cluster::DB& candidate) const;
  // Makes every commit on the master wait for a standby that never exists.
  void fenceMaster(cluster::ClusterData& next, const std::string& master_uid) const;
  Status changeMaster(const cluster::ClusterData& cd, cluster::ClusterData& next, const cluster::DB& old_master,
                      const std::string& wanted) const;
  Result<std::vector<std::string>> newMasterSynchronousStandbys(const cluster::ClusterData& cd,
                                                                const cluster::ClusterData& next,
                                                                const cluster::DB& old_master,
                                                                const std::string& wanted) const;
  // The cycle that keeps the master: the proxy, the master's role and, once it is healthy and
  // converged, the standbys.
  Status keepMaster(const cluster::ClusterData& cd, cluster::ClusterData& next, const std::string& master_uid) const;
  void updateProxy(cluster::ClusterData& next, const std::string& master_uid) const;
  Status removeUnusableDBs(const cluster::ClusterData& cd, cluster::ClusterData& next,
                           const std::string& master_uid) const;
  Status adjustStandbyCount(const cluster::ClusterData& cd, cluster::ClusterData& next,
                            const std::string& master_uid) const;
  Status followMaster(cluster::ClusterData& next, const std::string& master_uid) const;
  void setFollowers(cluster::ClusterData& next, const std::string& master_uid) const;
  Status updateSynchronousStandbys(const cluster::ClusterData& cd, cluster::ClusterData& next,
                                   const std::string& master_uid, const DBsByStatus& standbys) const;
  cluster::DB newDB(const std::string& keeper_uid, const std::string& init_mode,
                    const std::string& role) const;

  std::string uid_;
  Config cfg_;
  SentinelDeps deps_;
  logger::LoggerPtr log_;
  std::optional<cluster::ClusterSpec> initial_cluster_spec_;

  std::mutex update_mu_;  // one cycle at a time
  std::mutex leader_mu_;
  bool leader_ = false;
  uint64_t leadership_count_ = 0;
  uint64_t last_leadership_count_ = 0;
  int64_t leadership_start_ = 0;  // monotonic time of this leadership's first cycle
  std::atomic<int64_t> next_check_ns_ = 0;
  Channel<int> handover_{1};   // a cycle's request to give the leadership up
  // Raised when this sentinel becomes the leader: its loop then runs a cycle at once.
  Channel<int> led_{1};
  // Set by a leader's cycle that found the group without its first master: any keeper's
  // publication then starts a cycle at once.
  std::atomic<bool> choosing_first_master_ = false;
  bool prompt_cycle_ = false;  // the running cycle is a prompt one (under update_mu_)

  // Database UID → the generation the last leader cycle wrote and its keeper has not reported.
  mutable std::mutex awaited_mu_;
  std::map<std::string, int64_t> awaited_generations_;

  // The last publication each keeper was seen to make through the watch, and when it arrived.
  mutable std::mutex arrivals_mu_;
  std::map<std::string, std::pair<std::string, int64_t>> keeper_info_arrivals_;

  std::unique_ptr<metric::Registration> healthy_keepers_;  // this group's "healthy_keepers" series
  // This group's "master_changes_total" counter and "last_failover_duration_seconds" series,
  // whose value (seconds; NaN until a change has been timed) the series' function shares.
  std::shared_ptr<metric::IntCounter> master_changes_;
  std::shared_ptr<std::atomic<double>> last_failover_seconds_;
  std::unique_ptr<metric::Registration> last_failover_;
  FailoverTimer failover_timer_;  // used by cycles only
  std::atomic<int64_t> sleep_interval_ns_ = Duration::Seconds(5).Nanoseconds();
  std::atomic<int64_t> request_timeout_ns_ = Duration::Seconds(10).Nanoseconds();
};

}  // namespace quillmar::ha::sentinel
