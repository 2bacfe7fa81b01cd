// The leading sentinel's decision step: from the cluster data as the cycle prepared it, the
// next cluster data. The input is never changed; every change is made on a deep copy.
//
// A failover runs over several cycles: the cycle that elects a new master records it with the
// synchronous standbys it starts with, and removes the old master's database, so that no cycle
// leaves two databases meant to be writable; the next ones, once the new master is healthy and
// converged (promoted), re-point the standbys and rebuild the synchronous set. Standbys connect
// to the new master only once it has left recovery: one that starts streaming from it while its
// promotion ends may never confirm a commit. A switchover (a live master making way for a keeper of higher priority) first
// fences the master, so that it acknowledges nothing more, and changes the master only once the
// candidate has received everything the fenced master wrote.
#include <algorithm>
#include <iterator>
#include <set>

#include "core/json.h"
#include "ha/sentinel/sentinel.h"

namespace quillmar::ha::sentinel {

namespace {

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool SameUnordered(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return Sorted(a) == Sorted(b);
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

std::string Join(const std::set<std::string>& v) {
  return Join(std::vector<std::string>(v.begin(), v.end()));
}

const std::vector<std::string>& OrEmpty(const std::optional<std::vector<std::string>>& v) {
  static const std::vector<std::string> kEmpty;
  return v ? *v : kEmpty;
}

// Gives the database the role and follow configuration a new master of the group takes: a
// standby group's master follows the server outside the group.
void TakeMasterRole(const cluster::ClusterSpec& spec, cluster::DB& db) {
  if (spec.Role.value_or(cluster::ClusterRoleMaster) == cluster::ClusterRoleStandby) {
    db.Spec->Role = cluster::RoleStandby;
    const auto sc = spec.StandbyConfig.value_or(cluster::StandbyConfig{});
    db.Spec->FollowConfig = cluster::FollowConfig{.Type = cluster::FollowTypeExternal,
                                                  .StandbySettings = sc.StandbySettings,
                                                  .ArchiveRecoverySettings = sc.ArchiveRecoverySettings};
  } else {
    db.Spec->Role = cluster::RoleMaster;
    db.Spec->FollowConfig.reset();
  }
}

// Applied by its keeper: the generation it reports is the one the data asks for.
bool Applied(const cluster::DB& db) { return db.Status.CurrentGeneration == db.Generation; }

std::string KeeperOf(const cluster::DB& db) { return db.Spec ? db.Spec->KeeperUID : std::string(); }

}  // namespace

bool WaitsForThePlaceholder(const cluster::DB& master) {
  return master.Spec && master.Spec->SynchronousReplication &&
         Contains(OrEmpty(master.Spec->ExternalSynchronousStandbys), kFakeStandbyName);
}

cluster::DB Sentinel::newDB(const std::string& keeper_uid, const std::string& init_mode,
                            const std::string& role) const {
  cluster::DB db{.UID = deps_.UIDFn(), .Generation = 1, .ChangeTime = deps_.WallNow()};
  db.Spec = cluster::DBSpec{.KeeperUID = keeper_uid, .InitMode = init_mode, .Role = role};
  db.Spec->Followers = std::vector<std::string>{};
  return db;
}

Result<cluster::ClusterData> Sentinel::updateCluster(const cluster::ClusterData& cd) const {
  if (!cd.Cluster) return Fail("cluster unavailable");
  const cluster::ClusterData input = cd.DeepCopy();
  cluster::ClusterData next = cd.DeepCopy();
  const std::string& phase = cd.Cluster->Status.Phase;
  if (phase == cluster::ClusterPhaseInitializing) {
    QM_TRY(updateInitializing(cd, next));
  } else if (phase == cluster::ClusterPhaseNormal) {
    QM_TRY(updateNormal(cd, next));
  } else {
    return Fail(Errorf("unknown cluster phase {}", phase));
  }

  // Common end.
  setDBSpecFromClusterSpec(next);
  for (auto& [uid, db] : next.DBs) {
    auto prev = cd.DBs.find(uid);
    if (prev == cd.DBs.end() || prev->second.Spec == db.Spec) continue;
    log_->Debugw("db spec changed, updating generation", "prevDB", json::Encode(prev->second.Spec), "db",
                 json::Encode(db.Spec));
    ++db.Generation;
  }
  if (!(input == cd)) return Fail("cd was changed in updateCluster, this shouldn't happen!");
  return next;
}

// ---- initialising phase ----

Status Sentinel::updateInitializing(const cluster::ClusterData& cd, cluster::ClusterData& next) const {
  const cluster::ClusterSpec spec = cd.Cluster->DefSpec();
  const std::string mode = spec.InitMode.value_or("");
  const std::string& master_uid = cd.Cluster->Status.Master;

  auto finish = [&](const cluster::DB& master) {
    auto& m = next.DBs.at(master.UID);
    m.Spec->InitMode = cluster::DBInitModeNone;
    m.Spec->IncludeConfig = false;
    if (spec.MergePgParameters.value_or(false)) next.Cluster->Spec->PGParameters = master.Status.PGParameters;
    next.Cluster->Status.Phase = cluster::ClusterPhaseNormal;
  };
  auto master_db = [&]() -> Result<const cluster::DB*> {
    auto it = cd.DBs.find(master_uid);
    if (it == cd.DBs.end())
      return Fail(Errorf("db {} object doesn't exists. This shouldn't happen", Quoted(master_uid)));
    return &it->second;
  };

  if (mode == cluster::ClusterInitModeNew || mode == "pitr") {
    const bool pitr = mode == "pitr";
    if (master_uid.empty()) {
      log_->Info("trying to find initial master");
      const cluster::Keeper* keeper = nullptr;
      if (pitr && spec.PITRConfig && !spec.PITRConfig->MasterKeeperID.empty() &&
          cd.Keepers.contains(spec.PITRConfig->MasterKeeperID)) {
        keeper = &cd.Keepers.at(spec.PITRConfig->MasterKeeperID);
      } else {
        auto k = findInitialKeeper(cd);
        if (!k) return Fail(Errorf("cannot choose initial master: {}", k.error()));
        keeper = *k;
        // The keepers heard so far may not include a preferred one that is starting too: a
        // keeper that is not preferred becomes the first master only once every live keeper
        // has had an interval to publish, so that the group does not start with a switchover.
        const bool preferred = keeper->Spec && keeper->Spec->Priority > 0;
        if (!preferred && deps_.Now() - leadership_start_ < SleepInterval().Nanoseconds()) {
          log_->Info("waiting an interval for a preferred keeper before choosing the initial master");
          return Ok();
        }
      }
      cluster::DB db =
          newDB(keeper->UID, pitr ? cluster::DBInitModePITR : cluster::DBInitModeNew, cluster::RoleMaster);
      db.Spec->IncludeConfig = spec.MergePgParameters.value_or(false);
      if (pitr) {
        log_->Infow("initializing cluster using selected keeper as master db owner", "keeper", keeper->UID);
        db.Spec->PITRConfig = spec.PITRConfig;
        TakeMasterRole(spec, db);
      } else {
        log_->Infow("initializing cluster", "keeper", keeper->UID);
        db.Spec->NewConfig = spec.NewConfig;
      }
      next.Cluster->Status.Master = db.UID;
      next.DBs[db.UID] = std::move(db);
      return Ok();
    }
    QM_ASSIGN_OR_RETURN(const cluster::DB* master, master_db());
    QM_ASSIGN_OR_RETURN(ConvergenceState state,
                        dbConvergenceState(*master, pitr ? Duration() : *spec.InitTimeout));
    const std::string keeper = KeeperOf(*master);
    switch (state) {
      case ConvergenceState::Converged:
        if (master->Status.Healthy) {
          log_->Infow("db initialized", "db", master->UID, "keeper", keeper);
          finish(*master);
        }
        break;
      case ConvergenceState::Failed:
        log_->Infow("db failed to initialize", "db", master->UID, "keeper", keeper);
        next.DBs.clear();
        next.Cluster->Status.Master.clear();
        break;
      case ConvergenceState::Converging:
        log_->Infow(pitr ? "waiting for db to converge" : "waiting for db", "db", master->UID, "keeper",
                    keeper);
        break;
    }
    return Ok();
  }

  if (mode == cluster::ClusterInitModeExisting) {
    if (master_uid.empty()) {
      const std::string keeper_uid = spec.ExistingConfig ? spec.ExistingConfig->KeeperUID : std::string();
      log_->Infow("trying to use keeper as initial master", "keeper", keeper_uid);
      if (!cd.Keepers.contains(keeper_uid))
        return Fail(Errorf("keeper {} state not available", Quoted(keeper_uid)));
      log_->Infow("initializing cluster using selected keeper as master db owner", "keeper", keeper_uid);
      cluster::DB db = newDB(keeper_uid, cluster::DBInitModeExisting, cluster::RoleMaster);
      db.Spec->IncludeConfig = spec.MergePgParameters.value_or(false);
      next.Cluster->Status.Master = db.UID;
      next.DBs[db.UID] = std::move(db);
      return Ok();
    }
    QM_ASSIGN_OR_RETURN(const cluster::DB* master, master_db());
    QM_ASSIGN_OR_RETURN(ConvergenceState state, dbConvergenceState(*master, *spec.ConvergenceTimeout));
    if (master->Status.Healthy && state == ConvergenceState::Converged) {
      log_->Infow("db initialized", "db", master->UID, "keeper", KeeperOf(*master));
      finish(*master);
    }
    return Ok();
  }
  return Fail(Errorf("unknown init mode {}", mode));
}

// ---- normal phase ----

void Sentinel::removeDeadKeepers(const cluster::ClusterData& cd, cluster::ClusterData& next) const {
  const Duration interval = *cd.Cluster->DefSpec().DeadKeeperRemovalInterval;
  const Time now = deps_.WallNow();
  for (auto it = next.Keepers.begin(); it != next.Keepers.end();) {
    const bool owns_db = cd.FindDB(it->second) != nullptr;
    if (!owns_db && it->second.Status.LastHealthyTime.Add(interval) < now) {
      log_->Infow("removing old dead keeper", "keeper", it->first);
      it = next.Keepers.erase(it);
    } else {
      ++it;
    }
  }
}

Status Sentinel::updateNormal(const cluster::ClusterData& cd, cluster::ClusterData& next) const {
  removeDeadKeepers(cd, next);
  QM_ASSIGN_OR_RETURN(const MasterCheck check, checkMaster(cd));
  QM_ASSIGN_OR_RETURN(const Election election, electMaster(cd, next, check));
  const std::string& cur_master_uid = check.master->UID;

  if (election.wanted != cur_master_uid) {
    if (!election.planned || holdsEveryAcknowledgedCommit(cd, *check.master, election.wanted) ||
        switchoverReady(*check.master, next.DBs.at(election.wanted))) {
      return changeMaster(cd, next, *check.master, election.wanted);
    }
    // A switchover waits for the candidate behind a master that acknowledges nothing.
    QM_TRY(keepMaster(cd, next, cur_master_uid));
    fenceMaster(next, cur_master_uid);
  } else {
    QM_TRY(keepMaster(cd, next, cur_master_uid));
  }
  setFollowers(next, cur_master_uid);
  return Ok();
}

Result<Sentinel::MasterCheck> Sentinel::checkMaster(const cluster::ClusterData& cd) const {
  const std::string& uid = cd.Cluster->Status.Master;
  auto cur = cd.DBs.find(uid);
  if (cur == cd.DBs.end())
    return Fail(Errorf("db for keeper {} not available. This shouldn't happen!", Quoted(uid)));
  const cluster::DB& master = cur->second;
  MasterCheck check{.master = &master};
  if (!master.Status.Healthy) {
    log_->Infow("master db is failed", "db", master.UID, "keeper", KeeperOf(master));
    check.ok = false;
  }
  QM_ASSIGN_OR_RETURN(ConvergenceState state,
                      dbConvergenceState(master, *cd.Cluster->DefSpec().ConvergenceTimeout));
  if (state == ConvergenceState::Failed) {
    log_->Infow("db not converged", "db", master.UID, "keeper", KeeperOf(master));
    check.ok = false;
  }
  return check;
}

Result<Sentinel::Election> Sentinel::electMaster(const cluster::ClusterData& cd, const cluster::ClusterData& next,
                                                 const MasterCheck& check) const {
  const cluster::DB& master = *check.master;
  Election election{.wanted = master.UID};
  // Once a live master is fenced for a switchover, its candidate stays one however far behind
  // it is: the master writes no more, and the candidate catches up before it takes over.
  const bool fenced = check.ok && WaitsForThePlaceholder(master) && Applied(master);
  QM_ASSIGN_OR_RETURN(const cluster::DB* candidate, findBestNewMaster(next, master, !check.ok, fenced));
  if (candidate == nullptr) return election;
  if (!check.ok) {
    log_->Infow("electing db as the new master", "db", candidate->UID, "keeper", KeeperOf(*candidate));
    election.wanted = candidate->UID;
    return election;
  }
  // A master whose daemon stops in order makes way for the best standby, as in a switchover:
  // at once when the candidate confirmed every acknowledged commit, otherwise once the fenced
  // master's last writes have reached it. Writes pause for a moment rather than for the fail
  // interval that the server's stop would otherwise cost.
  if (auto k = cd.Keepers.find(KeeperOf(master)); k != cd.Keepers.end() && k->second.Status.Stopping) {
    log_->Infow("electing db as the new master because the master's keeper is stopping", "db", candidate->UID,
                "keeper", KeeperOf(*candidate));
    election.wanted = candidate->UID;
    election.planned = true;
    return election;
  }
  auto priority = [&](const std::string& keeper_uid) -> int64_t {
    auto k = cd.Keepers.find(keeper_uid);
    return k != cd.Keepers.end() && k->second.Spec ? k->second.Spec->Priority : 0;
  };
  // A live master makes way for the keeper of highest priority, not only for the most advanced
  // standby: otherwise a switchover would wait, fence lifted, for its target to lead the others.
  // (Synchronous groups choose by priority among the confirmed standbys already.)
  if (!holdsEveryAcknowledgedCommit(cd, master, candidate->UID)) {
    QM_ASSIGN_OR_RETURN(const std::vector<const cluster::DB*> all, findBestNewMasters(next, master, fenced));
    for (const cluster::DB* db : all) {
      if (priority(KeeperOf(*db)) > priority(KeeperOf(*candidate))) candidate = db;
    }
  }
  const int64_t cur_priority = priority(KeeperOf(master));
  const int64_t new_priority = priority(KeeperOf(*candidate));
  if (new_priority > cur_priority) {
    log_->Infow("electing db as the new master because it has higher priority", "db", candidate->UID, "keeper",
                KeeperOf(*candidate), "currPriority", cur_priority, "newPriority", new_priority);
    election.wanted = candidate->UID;
    election.planned = true;
  }
  return election;
}

// A standby that a synchronous master names and has confirmed in sync takes part in every
// commit the master acknowledges (the master waits for all of them): it may take over at once.
bool Sentinel::holdsEveryAcknowledgedCommit(const cluster::ClusterData& cd, const cluster::DB& master,
                                            const std::string& candidate_uid) const {
  const cluster::ClusterSpec spec = cd.Cluster->DefSpec();
  if (!spec.SynchronousReplication.value_or(false) || !master.Spec || !master.Spec->SynchronousReplication ||
      !Applied(master))
    return false;
  return Contains(OrEmpty(master.Spec->SynchronousStandbys), candidate_uid) &&
         Contains(OrEmpty(master.Status.SynchronousStandbys), candidate_uid);
}

// A live master may be replaced only once nothing it acknowledged can be missing on the
// candidate: its keeper has applied a configuration that makes every commit wait for a standby
// that does not exist, and the candidate has received the WAL up to the position the master
// reported after that. Until then every cycle keeps the master so fenced.
bool Sentinel::switchoverReady(const cluster::DB& master, const cluster::DB& candidate) const {
  if (!WaitsForThePlaceholder(master) || !Applied(master)) {
    log_->Infow("stopping writes on the master before the switchover", "db", master.UID, "keeper",
                KeeperOf(master));
    return false;
  }
  if (!Applied(candidate) || candidate.Status.XLogPos < master.Status.XLogPos) {
    log_->Infow("waiting for the new master to receive the master's last writes", "db", candidate.UID,
                "keeper", KeeperOf(candidate), "xlogPos", candidate.Status.XLogPos, "masterXLogPos",
                master.Status.XLogPos);
    return false;
  }
  return true;
}

void Sentinel::fenceMaster(cluster::ClusterData& next, const std::string& master_uid) const {
  auto& spec = *next.DBs.at(master_uid).Spec;
  spec.SynchronousReplication = true;
  std::vector<std::string> external = OrEmpty(spec.ExternalSynchronousStandbys);
  if (!Contains(external, kFakeStandbyName)) external.push_back(kFakeStandbyName);
  spec.ExternalSynchronousStandbys = Sorted(std::move(external));
  // An asynchronous master names no standby of its own; the list stays as step 10 left it.
}

Status Sentinel::changeMaster(const cluster::ClusterData& cd, cluster::ClusterData& next,
                              const cluster::DB& old_master, const std::string& wanted) const {
  const cluster::ClusterSpec spec = cd.Cluster->DefSpec();
  const bool master_group = spec.Role.value_or(cluster::ClusterRoleMaster) == cluster::ClusterRoleMaster;
  // The old master leaves the data in the same cycle: its keeper then stops its server rather
  // than keep it writable beside the new master, and its node stops answering as the master.
  // Once healthy again, the keeper receives a new standby database.
  log_->Infow("removing old master db", "db", old_master.UID, "keeper", KeeperOf(old_master));
  next.DBs.erase(old_master.UID);
  next.Cluster->Status.Master = wanted;
  auto& nm = next.DBs.at(wanted);
  TakeMasterRole(spec, nm);
  if (next.Proxy && !next.Proxy->Spec.MasterDBUID.empty()) {
    next.Proxy->Spec.MasterDBUID.clear();
    ++next.Proxy->Generation;
  }
  if (!spec.SynchronousReplication.value_or(false) || !master_group) {
    nm.Spec->SynchronousReplication = false;
    nm.Spec->SynchronousStandbys.reset();
    nm.Spec->ExternalSynchronousStandbys.reset();
    return Ok();
  }
  nm.Spec->SynchronousReplication = true;
  QM_ASSIGN_OR_RETURN(std::vector<std::string> sync, newMasterSynchronousStandbys(cd, next, old_master, wanted));
  nm.Spec->ExternalSynchronousStandbys =
      sync.size() < *spec.MinSynchronousStandbys ? std::vector<std::string>{kFakeStandbyName} : std::vector<std::string>{};
  // The standbys confirmed synchronous with the old master hold everything it acknowledged, and
  // the new master acknowledges nothing its own synchronous standbys have not confirmed too.
  // Should the new master be lost before it has reported a synchronous standby of its own, they
  // remain electable.
  std::vector<std::string> confirmed;
  for (const auto& s : OrEmpty(old_master.Status.SynchronousStandbys)) {
    if (s != wanted && Contains(OrEmpty(old_master.Spec->SynchronousStandbys), s) && Contains(sync, s))
      confirmed.push_back(s);
  }
  nm.Spec->SynchronousStandbys = std::move(sync);
  nm.Status.SynchronousStandbys = Sorted(std::move(confirmed));
  return Ok();
}

// The synchronous standbys a new master starts with: those the old master named that are still
// alive, then, up to the minimum, the best of the other standbys. Every commit the new master
// acknowledges waits for all of them, and any of them holds the new master's WAL up to the
// commit, so it holds everything the old master acknowledged too. The new master thus takes
// writes as soon as they stream from it (the cycle after its promotion points them at it),
// rather than only once a later cycle has rebuilt its synchronous set.
Result<std::vector<std::string>> Sentinel::newMasterSynchronousStandbys(const cluster::ClusterData& cd,
                                                                        const cluster::ClusterData& next,
                                                                        const cluster::DB& old_master,
                                                                        const std::string& wanted) const {
  const cluster::ClusterSpec spec = cd.Cluster->DefSpec();
  auto usable = [&](const cluster::DB& db) {
    auto k = next.Keepers.find(KeeperOf(db));
    return k != next.Keepers.end() && k->second.Status.Healthy && k->second.Status.CanBeSynchronousReplica != false;
  };
  std::vector<std::string> sync;
  for (const auto& s : OrEmpty(old_master.Spec->SynchronousStandbys)) {
    auto db = next.DBs.find(s);
    if (s != wanted && db != next.DBs.end() && usable(db->second)) sync.push_back(s);
  }
  if (sync.size() < *spec.MinSynchronousStandbys) {
    QM_ASSIGN_OR_RETURN(std::vector<const cluster::DB*> best, findBestStandbys(cd, cd.DBs.at(wanted)));
    for (const cluster::DB* db : best) {
      if (sync.size() >= *spec.MinSynchronousStandbys) break;
      if (db->UID == old_master.UID || Contains(sync, db->UID) || !next.DBs.contains(db->UID) || !usable(*db))
        continue;
      log_->Infow("adding new synchronous standby for the new master", "masterDB", wanted, "synchronousStandbyDB",
                  db->UID, "keeper", KeeperOf(*db));
      sync.push_back(db->UID);
    }
  }
  return Sorted(std::move(sync));
}

Status Sentinel::keepMaster(const cluster::ClusterData& cd, cluster::ClusterData& next,
                            const std::string& master_uid) const {
  const cluster::ClusterSpec spec = cd.Cluster->DefSpec();
  updateProxy(next, master_uid);
  auto& master = next.DBs.at(master_uid);
  if (spec.Role.value_or(cluster::ClusterRoleMaster) == cluster::ClusterRoleMaster) {
    master.Spec->Role = cluster::RoleMaster;
    master.Spec->FollowConfig.reset();
  }
  // The rest only with a healthy, converged master.
  QM_ASSIGN_OR_RETURN(ConvergenceState state, dbConvergenceState(master, *spec.ConvergenceTimeout));
  if (!master.Status.Healthy || state != ConvergenceState::Converged) return Ok();

  QM_TRY(removeUnusableDBs(cd, next, master_uid));
  QM_ASSIGN_OR_RETURN(DBsByStatus standbys, validStandbysByStatus(next));
  log_->Debugw("standbys states", "good", standbys.good.size(), "failed", standbys.failed.size(), "converging",
               standbys.converging.size());
  std::vector<std::string> good;
  for (const auto& [uid, db] : standbys.good) good.push_back(uid);
  for (const auto& uid : good) next.DBs.at(uid).Spec->InitMode = cluster::DBInitModeNone;
  QM_TRY(updateSynchronousStandbys(cd, next, master_uid, standbys));
  QM_TRY(adjustStandbyCount(cd, next, master_uid));
  return followMaster(next, master_uid);
}

void Sentinel::updateProxy(cluster::ClusterData& next, const std::string& master_uid) const {
  if (!next.Proxy) return;
  auto& proxy = *next.Proxy;
  if (!proxy.Spec.MasterDBUID.empty()) {
    std::vector<std::string> enabled;
    for (const auto& [uid, st] : proxy.Status) enabled.push_back(uid);
    if (enabled != proxy.Spec.EnabledProxies) {
      proxy.Spec.EnabledProxies = std::move(enabled);
      ++proxy.Generation;
    }
    return;
  }
  std::vector<std::string> behind;
  for (const auto& [uid, st] : proxy.Status) {
    if (st.Generation != proxy.Generation) behind.push_back(uid);
  }
  if (!behind.empty()) {
    log_->Infow("waiting for proxies to be converged to the current generation", "proxies", Join(behind));
    return;
  }
  proxy.Spec.MasterDBUID = master_uid;
  ++proxy.Generation;
}

Status Sentinel::removeUnusableDBs(const cluster::ClusterData& cd, cluster::ClusterData& next,
                                   const std::string& master_uid) const {
  std::vector<std::string> others;
  for (const auto& [uid, db] : next.DBs) {
    if (uid != master_uid) others.push_back(uid);
  }
  for (const auto& uid : others) {
    QM_ASSIGN_OR_RETURN(DBType type, dbType(next, uid));
    if (type == DBType::Master) {
      log_->Infow("removing old master db", "db", uid, "keeper", KeeperOf(next.DBs.at(uid)));
      next.DBs.erase(uid);
    }
  }
  for (const auto& uid : others) {
    if (!next.DBs.contains(uid)) continue;
    QM_ASSIGN_OR_RETURN(DBValidity v, dbValidity(next, uid));
    if (v == DBValidity::Invalid) {
      log_->Infow("removing invalid db", "db", uid, "keeper", KeeperOf(next.DBs.at(uid)));
      next.DBs.erase(uid);
    }
  }
  for (const auto& uid : others) {
    if (!next.DBs.contains(uid) || !cd.DBs.contains(uid)) continue;
    QM_ASSIGN_OR_RETURN(bool can_sync, dbCanSync(cd, uid));
    if (!can_sync) {
      log_->Infow("removing db that won't be able to sync due to missing wals on current master", "db", uid,
                  "keeper", KeeperOf(next.DBs.at(uid)));
      next.DBs.erase(uid);
    }
  }
  return Ok();
}

Status Sentinel::adjustStandbyCount(const cluster::ClusterData& cd, cluster::ClusterData& next,
                                    const std::string& master_uid) const {
  QM_ASSIGN_OR_RETURN(const DBsByStatus standbys, validStandbysByStatus(next));
  const size_t max_standbys = *cd.Cluster->DefSpec().MaxStandbys;
  const size_t g = standbys.good.size(), c = standbys.converging.size();
  if (g < max_standbys) {
    size_t to_add = g + c >= max_standbys ? 0 : max_standbys - g - c;
    for (const auto& [keeper_uid, keeper] : next.Keepers) {
      if (to_add == 0) break;
      if (!keeper.Status.Healthy || keeper.Status.Stopping || next.FindDB(keeper) != nullptr) continue;
      cluster::DB db = newDB(keeper_uid, cluster::DBInitModeResync, cluster::RoleStandby);
      db.Spec->FollowConfig = cluster::FollowConfig{.Type = cluster::FollowTypeInternal, .DBUID = master_uid};
      log_->Infow("added new standby db", "db", db.UID, "keeper", keeper_uid);
      next.DBs[db.UID] = std::move(db);
      --to_add;
    }
    return Ok();
  }
  const auto& sync = OrEmpty(next.DBs.at(master_uid).Spec->SynchronousStandbys);
  std::vector<std::string> remove;
  for (const auto& [uid, db] : next.DBs) {
    if (uid == master_uid) continue;
    QM_ASSIGN_OR_RETURN(DBType type, dbType(next, uid));
    if (type == DBType::Standby && !standbys.good.contains(uid) && !Contains(sync, uid)) remove.push_back(uid);
  }
  for (const auto& uid : remove) {
    log_->Infow("removing non good standby", "db", uid);
    next.DBs.erase(uid);
  }
  size_t excess = g - max_standbys;
  std::vector<std::string> surplus;
  for (const auto& [uid, db] : standbys.good) {
    if (excess == 0) break;
    if (Contains(sync, uid)) continue;
    surplus.push_back(uid);
    --excess;
  }
  for (const auto& uid : surplus) {
    log_->Infow("removing good standby in excess", "db", uid);
    next.DBs.erase(uid);
  }
  return Ok();
}

Status Sentinel::followMaster(cluster::ClusterData& next, const std::string& master_uid) const {
  for (auto& [uid, db] : next.DBs) {
    if (uid == master_uid) continue;
    QM_ASSIGN_OR_RETURN(DBType type, dbType(next, uid));
    if (type != DBType::Standby) continue;
    db.Spec->Role = cluster::RoleStandby;
    db.Spec->Followers = std::vector<std::string>{};
    db.Spec->FollowConfig = cluster::FollowConfig{.Type = cluster::FollowTypeInternal, .DBUID = master_uid};
    db.Spec->SynchronousReplication = false;
    db.Spec->SynchronousStandbys.reset();
    db.Spec->ExternalSynchronousStandbys.reset();
  }
  return Ok();
}

void Sentinel::setFollowers(cluster::ClusterData& next, const std::string& master_uid) const {
  auto it = next.DBs.find(master_uid);
  if (it == next.DBs.end()) return;
  std::vector<std::string> followers;
  for (const auto& [uid, db] : next.DBs) {
    if (uid == master_uid || !db.Spec || !db.Spec->FollowConfig) continue;
    if (db.Spec->FollowConfig->Type == cluster::FollowTypeInternal && db.Spec->FollowConfig->DBUID == master_uid)
      followers.push_back(uid);
  }
  it->second.Spec->Followers = Sorted(std::move(followers));
}

// ---- synchronous standbys (step 10) ----

Status Sentinel::updateSynchronousStandbys(const cluster::ClusterData& cd, cluster::ClusterData& next,
                                           const std::string& master_uid, const DBsByStatus& standbys) const {
  const cluster::ClusterSpec spec = cd.Cluster->DefSpec();
  auto& master = next.DBs.at(master_uid);
  const bool master_group = spec.Role.value_or(cluster::ClusterRoleMaster) == cluster::ClusterRoleMaster;
  if (!spec.SynchronousReplication.value_or(false) || !master_group) {
    master.Spec->SynchronousReplication = false;
    master.Spec->SynchronousStandbys.reset();
    master.Spec->ExternalSynchronousStandbys.reset();
    master.Status.SynchronousStandbys.reset();
    return Ok();
  }

  // 1. Bounds.
  size_t min = *spec.MinSynchronousStandbys, max = *spec.MaxSynchronousStandbys;
  bool merge = true;
  if (auto k = next.Keepers.find(KeeperOf(master)); k != next.Keepers.end()) {
    const auto& v = k->second.Status.PostgresBinaryVersion;
    if (v.Maj == 9 && v.Min <= 5) {
      min = max = 1;
      merge = false;
    }
  }

  // 2. Reported versus wanted.
  const std::vector<std::string> spec_sync = OrEmpty(master.Spec->SynchronousStandbys);
  std::vector<std::string> reported = OrEmpty(master.Status.SynchronousStandbys);
  if (!SameUnordered(reported, spec_sync)) {
    std::vector<std::string> kept;
    for (const auto& s : reported) {
      if (Contains(spec_sync, s)) kept.push_back(s);
    }
    for (const auto& s : master.Status.CurSynchronousStandbys) {
      if (Contains(spec_sync, s) && !Contains(kept, s)) kept.push_back(s);
    }
    bool reset = false;
    for (const auto& s : spec_sync) {
      if (Contains(kept, s)) continue;
      if (!next.DBs.contains(s)) {
        log_->Info("one of the new synchronousStandbys has been removed");
        reset = true;
      } else if (!standbys.good.contains(s) && !standbys.converging.contains(s)) {
        // A standby still applying its spec (one just re-pointed at a new master) is waited for:
        // the master acknowledges nothing it has not confirmed, and dropping it would leave the
        // master with no synchronous standby at all until a later cycle named one again.
        log_->Infow("one of the new synchronousStandbys is not in good state", "db", s, "inSyncStandbys",
                    Join(kept), "synchronousStandbys", Join(spec_sync));
        reset = true;
      }
    }
    master.Status.SynchronousStandbys = kept;
    if (reset) {
      log_->Infow("setting the expected sync-standbys to the current known in sync sync-standbys",
                  "inSyncStandbys", Join(kept), "synchronousStandbys", Join(spec_sync));
      master.Spec->SynchronousStandbys = Sorted(kept);
    }
  }
  // 3. Still waiting for the wanted ones to be in sync.
  if (!SameUnordered(OrEmpty(master.Status.SynchronousStandbys), OrEmpty(master.Spec->SynchronousStandbys))) {
    const auto& in = cd.DBs.at(master_uid);
    log_->Infow("waiting for new defined synchronous standbys to be in sync", "inSyncStandbys",
                Join(OrEmpty(in.Status.SynchronousStandbys)), "synchronousStandbys",
                Join(OrEmpty(in.Spec->SynchronousStandbys)));
    return Ok();
  }

  // 4-9. The new set.
  const std::set<std::string> prev(OrEmpty(master.Spec->SynchronousStandbys).begin(),
                                   OrEmpty(master.Spec->SynchronousStandbys).end());
  std::set<std::string> sync = prev;
  for (auto it = sync.begin(); it != sync.end();) {
    if (!next.DBs.contains(*it)) {
      log_->Infow("removing non existent db from synchronousStandbys", "masterDB", master_uid, "db", *it);
      it = sync.erase(it);
    } else if (!standbys.good.contains(*it)) {
      log_->Infow("removing failed synchronous standby", "masterDB", master_uid, "db", *it);
      it = sync.erase(it);
    } else {
      ++it;
    }
  }
  while (sync.size() > max) {
    auto last = std::prev(sync.end());
    log_->Infow("removing synchronous standby in excess", "masterDB", master_uid, "db", *last);
    sync.erase(last);
  }
  if (sync.size() < max) {
    QM_ASSIGN_OR_RETURN(std::vector<const cluster::DB*> best, findBestStandbys(next, cd.DBs.at(master_uid)));
    for (const cluster::DB* db : best) {
      if (sync.size() >= max) break;
      if (sync.contains(db->UID)) continue;
      auto k = next.Keepers.find(KeeperOf(*db));
      if (k != next.Keepers.end() && k->second.Status.CanBeSynchronousReplica == false) {
        log_->Infow("cannot choose standby as synchronous", "db", db->UID, "keeper", KeeperOf(*db));
        continue;
      }
      log_->Infow("adding new synchronous standby in good state trying to reach MaxSynchronousStandbys",
                  "masterDB", master_uid, "synchronousStandbyDB", db->UID, "keeper", KeeperOf(*db));
      sync.insert(db->UID);
    }
  }
  for (const auto& p : prev) {
    if (sync.size() >= min) break;
    if (sync.contains(p) || !next.DBs.contains(p)) continue;
    log_->Infow("adding previous synchronous standby to reach MinSynchronousStandbys", "masterDB", master_uid,
                "synchronousStandbyDB", p, "keeper", KeeperOf(next.DBs.at(p)));
    sync.insert(p);
  }
  // 10. Merging: while a new standby catches up, the previous ones keep protecting commits.
  if (merge &&
      std::any_of(sync.begin(), sync.end(), [&](const std::string& s) { return !prev.contains(s); })) {
    log_->Infow("merging current and previous synchronous standbys", "masterDB", master_uid,
                "prevSynchronousStandbys", Join(prev), "synchronousStandbys", Join(sync));
    for (const auto& p : prev) {
      if (!next.DBs.contains(p) || sync.contains(p)) continue;
      log_->Infow("adding previous synchronous standby", "masterDB", master_uid, "synchronousStandbyDB", p,
                  "keeper", KeeperOf(next.DBs.at(p)));
      sync.insert(p);
    }
  }
  // 11-13.
  if (sync == prev) {
    log_->Debugw("synchronousStandbys not changed", "masterDB", master_uid, "prevSynchronousStandbys",
                 Join(prev), "synchronousStandbys", Join(sync));
  } else {
    log_->Infow("synchronousStandbys changed", "masterDB", master_uid, "prevSynchronousStandbys", Join(prev),
                "synchronousStandbys", Join(sync));
  }
  std::vector<std::string> external;
  if (sync.size() < min) {
    log_->Infow("using a fake synchronous standby since there are not enough real standbys available",
                "masterDB", master_uid, "required", min);
    external.push_back(kFakeStandbyName);
  }
  master.Spec->SynchronousReplication = true;
  master.Spec->SynchronousStandbys = std::vector<std::string>(sync.begin(), sync.end());
  master.Spec->ExternalSynchronousStandbys = std::move(external);
  std::vector<std::string> status;
  for (const auto& s : OrEmpty(master.Status.SynchronousStandbys)) {
    if (sync.contains(s)) status.push_back(s);
  }
  master.Status.SynchronousStandbys = std::move(status);
  return Ok();
}

}  // namespace quillmar::ha::sentinel
