// The keeper: supervises one local PostgreSQL instance, one member of a replication group, and
// converges it to the role the group's cluster data assigns to its database.
//
// Three periodic activities run, each as its own task and never overlapping itself: the state
// machine's pass (sm.cpp), the collection of the instance's state and the publication of the
// keeper information (keeper.cpp). A pass reads the cluster data, finds this keeper's database
// and moves the instance one step towards its spec: initialise it (init.cpp), start, promote,
// follow, reload or restart it, keep its followers' slots, record what it applied. Every
// failure is logged and ends the pass; the next pass starts over from the data.
//
// The keeper reaches its instance through the Instance seam and the store through the
// replication-group store interface, so that each decision runs in tests against doubles.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "ha/cluster/cluster.h"
#include "ha/common/keeper_roles.h"
#include "ha/keeper/config.h"
#include "ha/keeper/klog.h"
#include "ha/keeper/local_state.h"
#include "ha/keeper/metrics.h"
#include "ha/postgresql/manager.h"
#include "ha/storage/state/state.h"
#include "ha/store/store.h"
#include "logger/logger.h"
#include "metric/metric.h"
#include "pg/connect.h"

namespace quillmar::ha::keeper {

using storage::state::StateStorage;

// What the keeper is given from outside; tests hand in doubles.
struct KeeperDeps {
  logger::LoggerPtr log;  // errors are also mirrored into the store
  std::shared_ptr<store::Store> store;
  std::shared_ptr<pg::Connector> connector;
  std::shared_ptr<StateStorage> state_storage;
  std::shared_ptr<metric::IntCounter> etcd_errors;
  std::shared_ptr<metric::IntCounter> demotions;
  // Where Start registers the database's series (role, health, timeline, WAL position, lag,
  // synchronous); null: none.
  metric::MetricService* metrics = nullptr;
  // Makes the instance handle, logging through the keeper's logger; the real one builds a
  // postgresql::Manager.
  std::function<std::unique_ptr<postgresql::Instance>(const postgresql::ManagerConfig&, logger::LoggerPtr)>
      make_instance;
  // The machine's host name (empty when unknown); the real one asks the system.
  std::function<std::string()> hostname;
  // Optional: runs until ctx ends and calls on_change with every new text of the group's cluster
  // data. The keeper then starts a pass at once when its assignment changed (a promotion, a new
  // master to follow) instead of at its next interval.
  std::function<void(const Context& ctx, const std::function<void(std::string_view)>& on_change)>
      watch_cluster_data;
};

// Whether cluster data (as stored) gives the keeper an assignment other than `seen` (database
// UID and generation, as the keeper's last look found them); data that cannot be read counts as
// no change. The sentinel writes the data every cycle: only a new spec for the keeper is worth an
// early pass.
bool AssignmentChanged(std::string_view cluster_data, const std::string& keeper_uid,
                       const std::pair<std::string, int64_t>& seen);

// Why a group with these settings may have two servers acknowledging writes in overlapping
// periods: without synchronous replication only the master's own demotion stops a master that
// was cut off, and it must come before the sentinel fails the group over. Nothing when safe.
std::optional<std::string> OverlapRisk(const Config& cfg, const cluster::ClusterSpec& spec);

// The time to live of the keeper information published every `sleep_interval`.
Duration KeeperInfoTTL(Duration sleep_interval);

class Keeper {
 public:
  // Preprocesses the configuration (in place), takes the data-directory lock and loads or
  // creates the local state files.
  static Result<std::unique_ptr<Keeper>> New(Config& config, KeeperDeps deps);
  ~Keeper();

  // Runs until ctx ends; keeps this keeper's entry in roles current and removes it at the end.
  void Start(const Context& ctx, common::KeeperRoles& roles);

  // Before an orderly stop of the daemon: from now on the keeper publishes that it is stopping,
  // and no new database is given to it. A keeper whose server is the group's master waits until
  // the leading sentinel has elected another master and the pass has stopped the server, at most
  // the group's fail interval; in a synchronous group it stops the server first and then waits
  // for the election. One with nobody to hand over to, or not the master, returns at once.
  // Returns early when ctx ends.
  void HandOver(const Context& ctx);

  // ---- one pass of the state machine (sm.cpp) ----
  void postgresKeeperSM(const Context& ctx, common::KeeperRoles& roles);

  // ---- reporting (keeper.cpp) ----
  Result<cluster::PostgresState> GetPGState(const Context& ctx);
  void updatePGState(const Context& ctx);
  cluster::PostgresState getLastPGState();
  Status updateKeeperInfo(const Context& ctx);
  Result<std::map<std::string, std::string>> getRepgroupsInfo(const Context& ctx);
  Result<postgresql::QuillmarMasters> getHaNeighborsClustersConfig(
      const Context& ctx, const std::map<std::string, std::string>& groups);
  Result<std::string> getQuillmarClusterPrefix();
  // Stops a running master that may no longer be the group's only one (see keeper.cpp);
  // `failing_since` is when the failed store read began. Answers whether it stopped it.
  bool tryDemoteMaster(const Context& ctx, std::chrono::steady_clock::time_point failing_since);
  void awaitAnotherMaster(const Context& ctx);
  Result<bool> isAnotherMasterExists(const Context& ctx);
  // Whether the member holding `db` is in recovery; `own` is this keeper's database (it names
  // the connection), bounded by the request timeout.
  Result<bool> isStandBy(const Context& ctx, const cluster::DB& own, const cluster::DB& db);

  // For tests: the instance the keeper drives (made by Start, or by UseInstance).
  postgresql::Instance* Instance() { return pgm_.get(); }
  void UseInstance(std::unique_ptr<postgresql::Instance> instance) { pgm_ = std::move(instance); }
  Duration SleepInterval() const { return Duration(sleep_interval_ns_.load()); }
  DBLocalState DBState();
  bool WaitSyncStandbysSynced() const { return wait_sync_standbys_synced_; }
  const std::string& BootUUID() const { return boot_uuid_; }
  const std::string& UID() const { return keeper_state_.UID; }

 private:
  Keeper(Config cfg, KeeperDeps deps, KeeperFiles files);

  // ---- the pass's sections (sm.cpp) ----
  // What one pass has read and found.
  struct Pass {
    cluster::ClusterData cd;
    cluster::ClusterSpec spec;  // with defaults
    const cluster::Keeper* keeper = nullptr;
    const cluster::DB* db = nullptr;
    bool initialized = false;
    common::Role role;  // the instance's current role ("undefined" when not initialised)
    common::KeeperRoles* roles = nullptr;
  };
  bool readClusterData(const Context& ctx, Pass& p);
  bool findAssignment(const Context& ctx, Pass& p);
  bool currentState(const Context& ctx, Pass& p);
  bool convergeMaster(const Context& ctx, Pass& p);
  bool convergeStandby(const Context& ctx, Pass& p);
  bool reloadsRecoveryChange(const Context& ctx, const postgresql::RecoveryOptions& current,
                             const postgresql::RecoveryOptions& wanted);
  void applyConfiguration(const Context& ctx, Pass& p);
  // After a reload that named new synchronous standbys on a master: once the server counts one
  // of them as synchronous, makes the standbys reply, so that waiting commits go through now.
  void wakeSyncStandbys(const Context& ctx, const std::vector<std::string>& wanted);
  Result<postgresql::RecoveryOptions> standbyOptions(const Pass& p, bool with_archive);
  bool preparePromotion(const Context& ctx, Pass& p);
  bool quillmarPromote(const Context& ctx);
  void reportPromoted(const Context& ctx, Pass& p);

  // ---- initialisation (init.cpp) ----
  bool cleanupFailedInit(const Context& ctx, const Pass& p);
  bool initialize(const Context& ctx, Pass& p);
  bool initNew(const Context& ctx, Pass& p);
  bool initExisting(const Context& ctx, Pass& p);
  bool initPITR(const Context& ctx, Pass& p);
  bool initResync(const Context& ctx, Pass& p, bool initialized);
  bool readInitParameters(const Context& ctx, bool fatal);
  Status resync(const Context& ctx, const Pass& p, const cluster::DB* master, const cluster::DB& followed,
                bool try_pg_rewind);

  // ---- helpers ----
  // A step of a pass: on failure logs "<what>: <cause>" at error level and answers false, which
  // ends the pass.
  bool Step(const Status& st, std::string_view what);
  cluster::PostgresState basePGState();
  common::Parameters pgParameters(const Context& ctx, const Pass& p);
  Status saveDBState(DBLocalState state);
  Status saveKeeperState();
  // Stops the instance; it is reported as having no role first, so that no load balancer sends
  // writes to a server that is going down or being rebuilt.
  Status stopInstance(const Context& ctx);
  // Records the instance's role in the node's role map (when the keeper runs with one) and in
  // the metrics.
  void reportRole(const common::Role& role);
  void setCollectStandByInfoErrorTime(std::chrono::steady_clock::time_point since);
  void resetCollectStandByInfoErrorTime();
  Duration RequestTimeout() const { return Duration(request_timeout_ns_.load()); }

  // The assignment (database UID, generation) the keeper last saw, for the cluster-data watch.
  std::pair<std::string, int64_t> seenAssignment();
  void setSeenAssignment(const cluster::DB* db);

  Config cfg_;
  KeeperDeps deps_;
  std::mutex seen_mu_;
  std::pair<std::string, int64_t> seen_assignment_;
  std::shared_ptr<klog> klog_;  // the error-mirroring logger
  logger::LoggerPtr log_;       // the same, as a plain logger
  std::unique_ptr<postgresql::Instance> pgm_;
  std::string boot_uuid_;
  std::string data_dir_;
  std::string hostname_;
  std::optional<DataDirLock> lock_;

  std::atomic<int64_t> sleep_interval_ns_ = Duration::Seconds(5).Nanoseconds();
  std::atomic<int64_t> request_timeout_ns_ = Duration::Seconds(10).Nanoseconds();
  std::atomic<int64_t> fail_interval_ns_ = Duration::Seconds(20).Nanoseconds();

  std::mutex local_state_mu_;
  KeeperLocalState keeper_state_;
  DBLocalState db_state_;
  // What this keeper last wrote into the database state file (only the state-machine task,
  // which saves it, touches this).
  std::optional<DBLocalState> saved_db_state_;

  std::mutex pg_state_mu_;      // last_pg_state_
  std::mutex get_pg_state_mu_;  // one collection at a time
  std::optional<cluster::PostgresState> last_pg_state_;

  std::mutex demotion_mu_;
  std::optional<std::chrono::steady_clock::time_point> collect_standby_info_error_time_;

  DatabaseMetrics metrics_;  // what the node's metrics show of the database, updated as found

  // The node's role map, set by Start (or by a pass run directly).
  std::atomic<common::KeeperRoles*> roles_ = nullptr;
  // Raised by the cluster-data watch for the pass it wakes; raised by a woken pass for the
  // collection after it, which then has the state published at once.
  std::atomic<bool> pass_woken_ = false;
  std::atomic<bool> publish_after_collect_ = false;
  // Raised by a pass that learnt its group's record: the state is collected and published
  // right after it.
  std::atomic<bool> publish_soon_ = false;

  // The orderly stop (HandOver): raised once; the publication carries it from then on.
  std::atomic<bool> stopping_ = false;
  // Whether the role last reported is the master's; set when, while stopping, another is.
  std::atomic<bool> reported_master_ = false;
  Event gave_up_master_;
  // Held by every state-machine pass. The master of a synchronous group stops its server
  // before it asks for another master; from then on no pass runs, so none starts it again.
  std::mutex pass_mu_;
  bool server_handed_down_ = false;  // guarded by pass_mu_

  // Only the state machine's task touches these.
  bool wait_sync_standbys_synced_ = false;
  bool pg_in_pre_promote_mode_ = false;
};

}  // namespace quillmar::ha::keeper
