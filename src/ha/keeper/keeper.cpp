// The keeper's main loop, its reporting to the store, and the demotion of a master that lost
// the store.
#include "ha/keeper/keeper.h"

#include <array>
#include <thread>
#include <utility>

#include "core/json.h"
#include "core/scheduler.h"
#include "ha/common/ids.h"
#include "ha/keeper/pgconfig.h"
#include "ha/keeper/report.h"
#include "store/store.h"

namespace quillmar::ha::keeper {

namespace {
// How long the instance gets to stop when the keeper ends (its own context has ended by then).
constexpr Duration kFinalStopTimeout = Duration::Minutes(2);
// How often a stopping master whose server is down reads whether the group has another master.
constexpr Duration kHandOverPoll = Duration::Milliseconds(100);
}  // namespace

Result<std::unique_ptr<Keeper>> Keeper::New(Config& config, KeeperDeps deps) {
  QM_TRY(preprocessParams(config, *deps.log));
  QM_ASSIGN_OR_RETURN(KeeperFiles files, OpenKeeperFiles(config, *deps.log));
  return std::unique_ptr<Keeper>(new Keeper(config, std::move(deps), std::move(files)));
}

Keeper::Keeper(Config cfg, KeeperDeps deps, KeeperFiles files)
    : cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      boot_uuid_(common::UUID()),
      data_dir_(std::move(files.data_dir)),
      hostname_(deps_.hostname ? deps_.hostname() : std::string()),
      lock_(std::move(files.lock)),
      keeper_state_(std::move(files.keeper_state)),
      db_state_(std::move(files.db_state)) {
  klog_ = klog::New(deps_.log, {.store = deps_.store,
                                .remote_logs = cfg_.Common.StoreRemoteLogs,
                                .hostname = hostname_,
                                .cluster_name = cfg_.Common.ClusterName});
  klog_->SetUID(keeper_state_.UID);
  log_ = klog_;
}

Keeper::~Keeper() = default;

DBLocalState Keeper::DBState() {
  std::lock_guard lock(local_state_mu_);
  return db_state_.DeepCopy();
}

// ---- the main loop ----

void Keeper::Start(const Context& ctx, common::KeeperRoles& roles) {
  roles_ = &roles;
  log_->Info("start");
  metrics_.Register(deps_.metrics, cfg_.Common.ClusterName, UID(), *log_);
  if (auto read = deps_.store->GetClusterData(ctx); !read) {
    if (deps_.etcd_errors) deps_.etcd_errors->Add(1);
    log_->Errorf("error retrieving cluster data: {}", read.error());
  } else if (read->data) {
    if (read->data->FormatVersion != 1) {
      log_->Errorw("unsupported clusterdata format version", "version", read->data->FormatVersion);
    } else if (read->data->Cluster) {
      const auto spec = read->data->Cluster->DefSpec();
      sleep_interval_ns_ = spec.SleepInterval->Nanoseconds();
      request_timeout_ns_ = spec.RequestTimeout->Nanoseconds();
      fail_interval_ns_ = spec.FailInterval->Nanoseconds();
      if (auto why = OverlapRisk(cfg_, spec)) log_->Warn(*why);
    }
  }

  if (!pgm_) {
    postgresql::ManagerConfig mc{.PgBinPath = cfg_.PgBinPath,
                                 .DataDir = data_dir_,
                                 .LocalConnParams = getLocalConnParams(cfg_, hostname_),
                                 .ReplConnParams = getLocalReplConnParams(cfg_, hostname_),
                                 .SUAuthMethod = cfg_.PgSUAuthMethod,
                                 .SUUsername = cfg_.PgSUUsername,
                                 .SUPassword = cfg_.PgSUPassword,
                                 .SUSSLCert = cfg_.PgSUSSLCert,
                                 .SUSSLKey = cfg_.PgSUSSLKey,
                                 .SSLRootCert = cfg_.PgSSLRootCert,
                                 .SSLMode = cfg_.PgSSLMode,
                                 .ReplAuthMethod = cfg_.PgReplAuthMethod,
                                 .ReplUsername = cfg_.PgReplUsername,
                                 .ReplPassword = cfg_.PgReplPassword,
                                 .RequestTimeout = RequestTimeout()};
    pgm_ = deps_.make_instance(mc, log_);
  }
  // A server left running by an earlier life of the keeper is stopped: the keeper always
  // starts its instance itself.
  (void)pgm_->StopIfStarted(ctx, true);

  // Three activities, each on its own thread and rescheduled only after its run has ended. A
  // pass woken by a changed assignment has usually changed the instance (promoted it,
  // re-pointed it, named new synchronous standbys), and the sentinel waits for exactly that
  // report before its next step: the state is collected and published right after such a pass
  // rather than at their regular times. A flag is read at the start of the run it concerns, so
  // a run already under way when it was raised leaves it to the run after it.
  Scheduler sched;
  Scheduler::Id collect = 0, publish = 0;
  const Scheduler::Id pass = sched.Add(
      "state machine",
      [&](const Context& c) {
        const bool woken = pass_woken_.exchange(false);
        postgresKeeperSM(c, roles);
        if (woken || publish_soon_.exchange(false)) {
          publish_after_collect_ = true;
          sched.Wake(collect);
        }
      },
      [this] { return SleepInterval(); });
  collect = sched.Add(
      "collection",
      [&](const Context& c) {
        const bool then_publish = publish_after_collect_.exchange(false);
        updatePGState(c);
        if (then_publish) sched.Wake(publish);
      },
      [this] { return SleepInterval() / 2; });
  publish = sched.Add(
      "publication",
      [this](const Context& c) {
        if (auto st = updateKeeperInfo(c); !st) log_->Errorf("failed to update keeper info: {}", st.error());
      },
      [this] { return SleepInterval(); });

  // The group's data is watched so that a new assignment starts a pass at once instead of at
  // the next interval. The comparison uses the UID the keeper runs under (the saved one), not
  // the configured one, which may be empty.
  std::jthread watch_task;
  if (deps_.watch_cluster_data) {
    watch_task = std::jthread([this, &sched, pass, &ctx] {
      deps_.watch_cluster_data(ctx, [this, &sched, pass](std::string_view text) {
        if (AssignmentChanged(text, UID(), seenAssignment())) {
          pass_woken_ = true;
          sched.Wake(pass);
        }
      });
    });
  }
  // Returns once the context has ended and every run under way has returned, so nothing starts
  // the server again after it has been stopped below.
  sched.Run(ctx);
  if (watch_task.joinable()) watch_task.join();

  log_->Debug("stopping keeper");
  auto [stop_ctx, cancel] = WithTimeout(Context::Background(), kFinalStopTimeout);
  if (auto st = pgm_->StopIfStarted(stop_ctx, true); !st)
    log_->Errorf("failed to stop pg instance: {}", st.error());
  cancel();
  gave_up_master_.Set();  // the server is down: nothing is left to hand over
  metrics_.Unregister();
  roles.Delete(cfg_.Name);
  lock_.reset();
}

void Keeper::HandOver(const Context& ctx) {
  if (stopping_.exchange(true)) return;
  // Somebody must be able to take over: another database whose keeper and server are healthy
  // in the data the last pass read. Otherwise the stop would only wait for nothing.
  bool candidate = false;
  bool synchronous = false;
  if (reported_master_) {
    auto cd = deps_.state_storage->Get(ctx);
    if (cd && *cd) {
      const cluster::ClusterData& data = **cd;
      synchronous = data.Cluster && *data.Cluster->DefSpec().SynchronousReplication;
      for (const auto& [uid, db] : data.DBs) {
        if (!db.Spec || db.Spec->KeeperUID == UID() || !db.Status.Healthy) continue;
        auto k = data.Keepers.find(db.Spec->KeeperUID);
        if (k != data.Keepers.end() && k->second.Status.Healthy && !k->second.Status.Stopping) candidate = true;
      }
    }
  }
  // The master of a synchronous group stops its server before the group elects another: a
  // server stopping in order sends all of its WAL to the standbys streaming from it, so they
  // all end at the same record, the elected one's new timeline starts there, and the others
  // follow it at once. Were it stopped after the election, a standby that had received more
  // than the elected one would need a new copy before it could follow, and the new master
  // would acknowledge nothing until then. A checkpoint first keeps the stop's own short. Every
  // acknowledged commit is on a synchronous standby already.
  if (reported_master_ && candidate && synchronous) {
    log_->Info("stopping as the master of a synchronous group: the server stops before another master is elected");
    if (auto st = pgm_->Checkpoint(ctx); !st) log_->Warnf("checkpoint before the stop: {}", st.error());
    std::lock_guard hold(pass_mu_);
    if (auto st = pgm_->StopIfStarted(ctx, true); !st) {
      log_->Errorf("failed to stop pg instance: {}", st.error());
    } else {
      server_handed_down_ = true;
      reportRole(common::Role(common::RoleUndefined));
    }
  }
  // Published at once rather than at the next interval: the sentinels act on it when it arrives.
  if (auto st = updateKeeperInfo(ctx); !st) log_->Errorf("failed to update keeper info: {}", st.error());
  if (server_handed_down_) {
    awaitAnotherMaster(ctx);
    return;
  }
  if (!reported_master_) return;
  if (!candidate) {
    log_->Info("stopping as the master: no healthy standby to hand the role over to");
    return;
  }
  const Duration bound(fail_interval_ns_.load());
  log_->Infow("stopping as the master: waiting for the group to elect another master", "at most", bound.String());
  auto [wait_ctx, cancel] = WithTimeout(ctx, bound);
  if (gave_up_master_.Wait(wait_ctx)) {
    log_->Info("the master role is handed over");
  } else if (!ctx.Done()) {
    log_->Warn("the group elected no other master in time: stopping as the master");
  }
  cancel();
}

// With its server down, the keeper waits for the group's data to name another master before the
// daemon goes on stopping: the sentinel that elects it may be this node's own, which stops with
// the daemon, and a new leader would not count this keeper's last publication.
void Keeper::awaitAnotherMaster(const Context& ctx) {
  const std::string own = DBState().UID;
  const Duration bound(fail_interval_ns_.load());
  log_->Infow("the server is stopped: waiting for the group to elect another master", "at most", bound.String());
  const auto until = std::chrono::steady_clock::now() + bound.Chrono();
  while (!ctx.Done() && std::chrono::steady_clock::now() < until) {
    auto read = deps_.store->GetClusterData(ctx);
    if (read && read->data && read->data->Cluster && read->data->Cluster->Status.Master != own) {
      log_->Info("the master role is handed over");
      return;
    }
    ctx.WaitFor(kHandOverPoll);
  }
  if (!ctx.Done()) log_->Warn("the group elected no other master in time");
}

std::optional<std::string> OverlapRisk(const Config& cfg, const cluster::ClusterSpec& spec) {
  if (spec.SynchronousReplication.value_or(cluster::DefaultSynchronousReplication)) return std::nullopt;
  const Duration fail = spec.FailInterval.value_or(cluster::DefaultFailInterval);
  const Duration sleep = spec.SleepInterval.value_or(cluster::DefaultSleepInterval);
  if (!cfg.MasterDemotionEnabled) {
    return fmt::format(
        "asynchronous replication without master demotion: a master cut off from the store keeps taking "
        "writes after the group has failed over, and they are lost when it rejoins");
  }
  if (cfg.MasterDemotionTimeout + sleep * 2 >= fail) {
    return fmt::format(
        "asynchronous replication with a master demotion timeout of {} and a sleep interval of {}: a master "
        "cut off from the store may still take writes when the group fails over after the fail interval of "
        "{} (the demotion timeout plus two sleep intervals must stay below it)",
        cfg.MasterDemotionTimeout.String(), sleep.String(), fail.String());
  }
  return std::nullopt;
}

bool AssignmentChanged(std::string_view cluster_data, const std::string& keeper_uid,
                       const std::pair<std::string, int64_t>& seen) {
  auto cd = json::Decode<cluster::ClusterData>(cluster_data);
  if (!cd) return false;
  auto k = cd->Keepers.find(keeper_uid);
  if (k == cd->Keepers.end()) return !seen.first.empty();
  const cluster::DB* db = cd->FindDB(k->second);
  const std::pair<std::string, int64_t> now =
      db == nullptr ? std::pair<std::string, int64_t>{} : std::pair{db->UID, db->Generation};
  return now != seen;
}

std::pair<std::string, int64_t> Keeper::seenAssignment() {
  std::lock_guard lock(seen_mu_);
  return seen_assignment_;
}

void Keeper::setSeenAssignment(const cluster::DB* db) {
  std::lock_guard lock(seen_mu_);
  seen_assignment_ = db == nullptr ? std::pair<std::string, int64_t>{} : std::pair{db->UID, db->Generation};
}

// ---- reporting ----

bool Keeper::Step(const Status& st, std::string_view what) {
  if (st) return true;
  log_->Errorf("{}: {}", what, st.error());
  return false;
}

// What the keeper knows of its instance without asking it.
cluster::PostgresState Keeper::basePGState() {
  const DBLocalState local = DBState();
  return {.UID = local.UID,
          .Generation = local.Generation,
          .ListenAddress = cfg_.PgAdvertiseAddress,
          .Port = cfg_.PgAdvertisePort};
}

Result<cluster::PostgresState> Keeper::GetPGState(const Context& ctx) {
  std::lock_guard collect(get_pg_state_mu_);
  cluster::PostgresState state = basePGState();
  QM_TRY(CollectPGState(ctx, *pgm_, state, *log_));
  return state;
}

// The state is collected without holding the lock the publication reads it under, and swapped
// in at the end: a slow instance delays the next report's content, never the report itself, so
// the keeper information does not lapse while a collection waits on the server.
void Keeper::updatePGState(const Context& ctx) {
  cluster::PostgresState state;
  {
    std::lock_guard collect(get_pg_state_mu_);
    state = basePGState();
    if (auto st = CollectPGState(ctx, *pgm_, state, *log_); !st) {
      log_->Errorw("failed to get pg state", "error", st.error().Message());
    }
  }
  metrics_.SetCollected(state);
  std::lock_guard lock(pg_state_mu_);
  last_pg_state_ = std::move(state);
}

cluster::PostgresState Keeper::getLastPGState() {
  std::lock_guard lock(pg_state_mu_);
  return last_pg_state_.value_or(cluster::PostgresState{});
}

Status Keeper::updateKeeperInfo(const Context& ctx) {
  std::string uid, cluster_uid;
  {
    std::lock_guard lock(local_state_mu_);
    uid = keeper_state_.UID;
    cluster_uid = keeper_state_.ClusterUID;
  }
  // Until the keeper has seen its group's cluster record, nobody could use what it publishes.
  if (cluster_uid.empty()) return Ok();
  cluster::PostgresBinaryVersion version;
  if (auto v = pgm_->BinaryVersion(ctx); !v) {
    log_->Warnf("failed to get postgres binary version: {}", v.error());
  } else {
    version = {v->Major, v->Minor};
  }
  cluster::KeeperInfo info{.InfoUID = common::UID(),
                           .UID = uid,
                           .ClusterUID = cluster_uid,
                           .BootUUID = boot_uuid_,
                           .PostgresBinaryVersion = version,
                           .Priority = cfg_.Priority,
                           .CanBeMaster = cfg_.CanBeMaster,
                           .CanBeSynchronousReplica = cfg_.CanBeSynchronousReplica,
                           .Stopping = stopping_.load()};
  {
    std::lock_guard lock(pg_state_mu_);
    info.PostgresState = last_pg_state_;
  }
  return deps_.store->SetKeeperInfo(ctx, uid, info, KeeperInfoTTL(SleepInterval()));
}

Duration KeeperInfoTTL(Duration sleep_interval) {
  // The next publication follows an interval after this one has ended, and the write itself
  // takes time: two intervals of margin keep the key alive across a late or failed renewal.
  // The store raises anything below its floor of 20 s.
  return sleep_interval * 3;
}

// ---- the other replication groups ----

Result<std::string> Keeper::getQuillmarClusterPrefix() {
  std::vector<std::string> parts;
  size_t start = 0;
  const std::string& prefix = cfg_.Common.StorePrefix;
  while (start <= prefix.size()) {
    const size_t slash = prefix.find('/', start);
    parts.push_back(prefix.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) {
    return Fail(Errorf("store prefix {} does not name a cluster", Quoted(prefix)));
  }
  log_->Infow("quillmar cluster name discovered", "clustername", parts[1]);
  return quillmar::store::KeyJoin({parts[0], parts[1]});
}

Result<std::map<std::string, std::string>> Keeper::getRepgroupsInfo(const Context& ctx) {
  QM_ASSIGN_OR_RETURN(std::string prefix, getQuillmarClusterPrefix());
  auto kv = deps_.store->GetQuillmarInfo(ctx, prefix, "/data/repgroups");
  if (!kv || !*kv) {
    Error e = kv ? Error::New("replication groups document not found") : kv.error();
    log_->Errorf("failed to get replication groups info: {}", e);
    return Fail(std::move(e));
  }
  auto doc = json::Parse((*kv)->Value);
  if (!doc || !doc->is_object()) {
    Error e = doc ? Error::New("replication groups document is not an object") : doc.error();
    log_->Errorw("unmarshal error", "error", e.Message());
    return Fail(std::move(e));
  }
  std::map<std::string, std::string> groups;
  for (const auto& [number, group] : doc->items()) {
    if (!group.is_object() || !group.contains("HaName") || !group["HaName"].is_string()) {
      return Fail("invalid key type");
    }
    groups[number] = group["HaName"].get<std::string>();
  }
  std::string shown;
  for (const auto& [n, name] : groups) shown += (shown.empty() ? "" : " ") + n + ":" + name;
  log_->Infow("got repgroups info", "repgroups", shown);
  return groups;
}

Result<postgresql::QuillmarMasters> Keeper::getHaNeighborsClustersConfig(
    const Context& ctx, const std::map<std::string, std::string>& groups) {
  log_->Infow("local cluster name found", "localname", cfg_.Common.ClusterName);
  QM_ASSIGN_OR_RETURN(std::string prefix, getQuillmarClusterPrefix());
  postgresql::QuillmarMasters masters;
  for (const auto& [number, name] : groups) {
    log_->Infow("discovered quillmar clusters name", "qmrclusters", name);
    if (name != cfg_.Common.ClusterName) {
      const std::string path = quillmar::store::KeyJoin({"/ha/cluster/", name, "/clusterdata"});
      log_->Infow("quillmar clusters paths discovered", "path", path);
      auto kv = deps_.store->GetQuillmarInfo(ctx, prefix, path);
      if (!kv) return Fail(kv.error());
      if (!*kv) return Fail(Errorf("no cluster data for replication group {}", Quoted(name)));
      auto cd = json::Decode<cluster::ClusterData>((*kv)->Value);
      if (!cd) {
        log_->Errorw("unmarshal error", "error", cd.error().Message());
        return Fail(cd.error());
      }
      // The master of a group is what its cluster record names; without one it cannot be
      // pointed at.
      if (!cd->Cluster) return Fail(Errorf("replication group {} has no cluster record", Quoted(name)));
      auto master = cd->DBs.find(cd->Cluster->Status.Master);
      if (master == cd->DBs.end()) return Fail(Errorf("replication group {} has no master", Quoted(name)));
      masters[number] = {.Host = master->second.Status.ListenAddress, .Port = master->second.Status.Port};
    }
    std::string shown;
    for (const auto& [n, m] : masters) shown += (shown.empty() ? "" : " ") + n + ":" + m.Host + ":" + m.Port;
    log_->Infow("quillmar replication groups masters discovered", "quillmar_masters", shown);
  }
  return masters;
}

// ---- demotion of a master that lost the store ----

void Keeper::setCollectStandByInfoErrorTime(std::chrono::steady_clock::time_point since) {
  std::lock_guard lock(demotion_mu_);
  if (!collect_standby_info_error_time_) collect_standby_info_error_time_ = since;
}

void Keeper::resetCollectStandByInfoErrorTime() {
  std::lock_guard lock(demotion_mu_);
  collect_standby_info_error_time_.reset();
}

// A master that cannot read the store may have been replaced on the other side of a partition.
// It is stopped at once when another member answers as a primary, or once the store and the
// other members have been unreachable for the demotion timeout, counted from the start of the
// first store read that failed (`failing_since`): the timeout is how long the master may go on
// without knowing, and a check that hangs must not stretch it. A master whose server is
// already down (a demotion by an earlier pass) has nothing left to stop: the members are not
// asked again and no second demotion is counted.
bool Keeper::tryDemoteMaster(const Context& ctx, std::chrono::steady_clock::time_point failing_since) {
  auto role = pgm_->GetRole(ctx);
  if (!role) {
    log_->Errorf("error retrieving current pg role: {}", role.error());
    return false;
  }
  if (*role != common::RoleMaster) return false;
  if (auto started = pgm_->IsStarted(ctx); started && !*started) return false;
  auto demote = [&] {
    if (auto st = pgm_->StopIfStarted(ctx, true); !st) {
      log_->Errorf("stop pg: {}", st.error());
      return false;
    }
    if (deps_.demotions) deps_.demotions->Add(1);
    return true;
  };
  auto expired = [&] {
    std::lock_guard lock(demotion_mu_);
    return collect_standby_info_error_time_ &&
           std::chrono::steady_clock::now() - *collect_standby_info_error_time_ >
               cfg_.MasterDemotionTimeout.Chrono();
  };
  if (expired()) return demote();
  auto other = isAnotherMasterExists(ctx);
  if (!other) {
    setCollectStandByInfoErrorTime(failing_since);
    log_->Errorf("error retrieving standby statuses: {}", other.error());
    // The check itself may have taken long enough for the timeout to pass.
    return expired() && demote();
  }
  resetCollectStandByInfoErrorTime();
  return *other && demote();
}

// Every other member is asked at once, each within the request timeout: one that hangs or
// drops packets costs one timeout, not one per member, and the others' answers still count.
// Any member that answers as a primary is enough; without one, a member that could not be
// asked makes the whole answer unknown.
Result<bool> Keeper::isAnotherMasterExists(const Context& ctx) {
  auto cd = deps_.state_storage->Get(ctx);
  if (!cd) {
    log_->Errorf("get last keeper state: {}", cd.error());
    return Fail(cd.error());
  }
  if (!*cd) return Fail("no local copy of the cluster data");
  const cluster::DB* own = nullptr;
  std::vector<const cluster::DB*> others;
  for (const auto& [uid, db] : (*cd)->DBs) {
    if (!db.Spec) continue;
    if (db.Spec->KeeperUID == UID()) {
      own = &db;
    } else {
      others.push_back(&db);
    }
  }
  const cluster::DB none;
  std::vector<std::optional<Result<bool>>> answers(others.size());
  {
    std::vector<std::jthread> asks;
    asks.reserve(others.size());
    for (size_t i = 0; i < others.size(); ++i) {
      asks.emplace_back([&, i] { answers[i] = isStandBy(ctx, own ? *own : none, *others[i]); });
    }
  }  // every ask has ended here
  std::optional<Error> failure;
  for (size_t i = 0; i < others.size(); ++i) {
    const Result<bool>& a = *answers[i];
    if (a && !*a) {
      log_->Warnw("another member answers as a primary", "db", others[i]->UID);
      return true;
    }
    if (!a && !failure) failure = Errorf("db {}: {}", others[i]->UID, a.error());
  }
  if (failure) return Fail(std::move(*failure));
  return false;
}

// Asks one member whether it is in recovery, connecting the way the members' client
// authentication admits each other (the superuser's connection to another member, with its TLS
// settings), within the request timeout for the connection and the query together.
Result<bool> Keeper::isStandBy(const Context& ctx, const cluster::DB& own, const cluster::DB& db) {
  auto [rctx, cancel] = WithTimeout(ctx, RequestTimeout());
  const postgresql::ConnParams params = getSUConnParams(cfg_, own, db);
  auto conn = deps_.connector->Connect(rctx, params.ConnString());
  if (!conn) {
    cancel();
    return Fail(conn.error());
  }
  bool in_recovery = false;
  auto st = (*conn)->Get(rctx, &in_recovery, "SELECT pg_is_in_recovery()");
  (void)(*conn)->Close(rctx);
  cancel();
  QM_TRY(st);
  return in_recovery;
}

Status Keeper::stopInstance(const Context& ctx) {
  reportRole(common::Role(common::RoleUndefined));
  return pgm_->StopIfStarted(ctx, true);
}

void Keeper::reportRole(const common::Role& role) {
  if (auto* roles = roles_.load()) roles->Store(cfg_.Name, role);
  const bool master = role == common::Role(common::RoleMaster);
  reported_master_ = master;
  if (!master && stopping_) gave_up_master_.Set();
  metrics_.SetRole(role);
}

// ---- local state ----

Status Keeper::saveDBState(DBLocalState state) {
  // Every pass saves what it applied, which is mostly what this keeper wrote last time: the file
  // is replaced (and synced) only when that changed.
  if (state != saved_db_state_) {
    QM_TRY(SaveDBLocalState(data_dir_, state));
    saved_db_state_ = state;
  }
  std::lock_guard lock(local_state_mu_);
  db_state_ = std::move(state);
  return Ok();
}

Status Keeper::saveKeeperState() {
  KeeperLocalState copy;
  {
    std::lock_guard lock(local_state_mu_);
    copy = keeper_state_;
  }
  return SaveKeeperLocalState(data_dir_, copy);
}

}  // namespace quillmar::ha::keeper
