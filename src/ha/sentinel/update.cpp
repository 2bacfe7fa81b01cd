// The leading sentinel's decision step: from the cluster data as the cycle prepared it, the
// next cluster data. The input is never changed; every change is made on a deep copy.
//
// A failover runs over several cycles: the cycle that elects a new master only records it; the
// next ones, once the new master is healthy and converged, remove the old master's database,
// re-point the standbys and rebuild the synchronous set.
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

std::string KeeperOf(const cluster::DB& db) { return db.Spec ? db.Spec->KeeperUID : std::string(); }

}  // namespace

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
  // The database role and follow configuration a new master of this group takes.
  auto master_role = [&](cluster::DB& db) {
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
      }
      cluster::DB db =
          newDB(keeper->UID, pitr ? cluster::DBInitModePITR : cluster::DBInitModeNew, cluster::RoleMaster);
      db.Spec->IncludeConfig = spec.MergePgParameters.value_or(false);
      if (pitr) {
        log_->Infow("initializing cluster using selected keeper as master db owner", "keeper", keeper->UID);
        db.Spec->PITRConfig = spec.PITRConfig;
        master_role(db);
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
  const cluster::ClusterSpec spec = cd.Cluster->DefSpec();
  const bool master_group = spec.Role.value_or(cluster::ClusterRoleMaster) == cluster::ClusterRoleMaster;

  // 1. Dead keepers.
  removeDeadKeepers(cd, next);

  // 2. Master check.
  const std::string cur_master_uid = cd.Cluster->Status.Master;
  auto cur = cd.DBs.find(cur_master_uid);
  if (cur == cd.DBs.end())
    return Fail(Errorf("db for keeper {} not available. This shouldn't happen!", Quoted(cur_master_uid)));
  const cluster::DB& cur_master = cur->second;
  bool master_ok = true;
  if (!cur_master.Status.Healthy) {
    log_->Infow("master db is failed", "db", cur_master.UID, "keeper", KeeperOf(cur_master));
    master_ok = false;
  }
  QM_ASSIGN_OR_RETURN(ConvergenceState cur_state, dbConvergenceState(cur_master, *spec.ConvergenceTimeout));
  if (cur_state == ConvergenceState::Failed) {
    log_->Infow("db not converged", "db", cur_master.UID, "keeper", KeeperOf(cur_master));
    master_ok = false;
  }

  // 3. Election.
  std::string wanted = cur_master_uid;
  QM_ASSIGN_OR_RETURN(const cluster::DB* candidate, findBestNewMaster(next, cur_master, !master_ok));
  if (candidate != nullptr) {
    auto priority = [&](const std::string& keeper_uid) -> int64_t {
      auto k = cd.Keepers.find(keeper_uid);
      return k != cd.Keepers.end() && k->second.Spec ? k->second.Spec->Priority : 0;
    };
    if (!master_ok) {
      log_->Infow("electing db as the new master", "db", candidate->UID, "keeper", KeeperOf(*candidate));
      wanted = candidate->UID;
    } else {
      const int64_t cur_priority = priority(KeeperOf(cur_master));
      const int64_t new_priority = priority(KeeperOf(*candidate));
      if (new_priority > cur_priority) {
        log_->Infow("electing db as the new master because it has higher priority", "db", candidate->UID,
                    "keeper", KeeperOf(*candidate), "currPriority", cur_priority, "newPriority",
                    new_priority);
        wanted = candidate->UID;
      }
    }
  }

  if (wanted != cur_master_uid) {
    // 4. Master change: only recorded in this cycle.
    auto& old_master = next.DBs.at(cur_master_uid);
    old_master.Spec->Followers = std::vector<std::string>{};
    next.Cluster->Status.Master = wanted;
    auto& nm = next.DBs.at(wanted);
    if (!master_group) {
      nm.Spec->Role = cluster::RoleStandby;
      const auto sc = spec.StandbyConfig.value_or(cluster::StandbyConfig{});
      nm.Spec->FollowConfig = cluster::FollowConfig{.Type = cluster::FollowTypeExternal,
                                                    .StandbySettings = sc.StandbySettings,
                                                    .ArchiveRecoverySettings = sc.ArchiveRecoverySettings};
    } else {
      nm.Spec->Role = cluster::RoleMaster;
      nm.Spec->FollowConfig.reset();
    }
    if (next.Proxy && !next.Proxy->Spec.MasterDBUID.empty()) {
      next.Proxy->Spec.MasterDBUID.clear();
      ++next.Proxy->Generation;
    }
    if (spec.SynchronousReplication.value_or(false) && master_group) {
      nm.Spec->SynchronousReplication = true;
      std::vector<std::string> sync = OrEmpty(cur_master.Spec->SynchronousStandbys);
      for (auto& s : sync) {
        if (s == wanted) s = cur_master_uid;
      }
      std::vector<std::string> external;
      if (sync.empty()) external.push_back(kFakeStandbyName);
      nm.Spec->SynchronousStandbys = Sorted(std::move(sync));
      nm.Spec->ExternalSynchronousStandbys = Sorted(std::move(external));
    } else {
      nm.Spec->SynchronousReplication = false;
      nm.Spec->SynchronousStandbys.reset();
      nm.Spec->ExternalSynchronousStandbys.reset();
    }
  } else {
    // 5. Proxy.
    if (next.Proxy) {
      auto& proxy = *next.Proxy;
      if (!proxy.Spec.MasterDBUID.empty()) {
        std::vector<std::string> enabled;
        for (const auto& [uid, st] : proxy.Status) enabled.push_back(uid);
        if (enabled != proxy.Spec.EnabledProxies) {
          proxy.Spec.EnabledProxies = std::move(enabled);
          ++proxy.Generation;
        }
      } else {
        std::vector<std::string> behind;
        for (const auto& [uid, st] : proxy.Status) {
          if (st.Generation != proxy.Generation) behind.push_back(uid);
        }
        if (!behind.empty()) {
          log_->Infow("waiting for proxies to be converged to the current generation", "proxies",
                      Join(behind));
        } else {
          proxy.Spec.MasterDBUID = cur_master_uid;
          ++proxy.Generation;
        }
      }
    }
    // 6. Role of the master.
    auto& master = next.DBs.at(cur_master_uid);
    if (master_group) {
      master.Spec->Role = cluster::RoleMaster;
      master.Spec->FollowConfig.reset();
    }
    // 7. The rest only with a healthy, converged master.
    QM_ASSIGN_OR_RETURN(ConvergenceState state, dbConvergenceState(master, *spec.ConvergenceTimeout));
    if (master.Status.Healthy && state == ConvergenceState::Converged) {
      // 8. Cleanup.
      std::vector<std::string> others;
      for (const auto& [uid, db] : next.DBs) {
        if (uid != cur_master_uid) others.push_back(uid);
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
          log_->Infow("removing db that won't be able to sync due to missing wals on current master", "db",
                      uid, "keeper", KeeperOf(next.DBs.at(uid)));
          next.DBs.erase(uid);
        }
      }

      // 9. Standby states.
      QM_ASSIGN_OR_RETURN(DBsByStatus standbys, validStandbysByStatus(next));
      log_->Debugw("standbys states", "good", standbys.good.size(), "failed", standbys.failed.size(),
                   "converging", standbys.converging.size());
      std::vector<std::string> good;
      for (const auto& [uid, db] : standbys.good) good.push_back(uid);
      for (const auto& uid : good) next.DBs.at(uid).Spec->InitMode = cluster::DBInitModeNone;

      // 10. Synchronous standbys.
      QM_TRY(updateSynchronousStandbys(cd, next, cur_master_uid, standbys));

      // 11. Standby count.
      QM_ASSIGN_OR_RETURN(standbys, validStandbysByStatus(next));
      const size_t max_standbys = *spec.MaxStandbys;
      const size_t g = standbys.good.size(), c = standbys.converging.size();
      if (g < max_standbys) {
        size_t to_add = g + c >= max_standbys ? 0 : max_standbys - g - c;
        for (const auto& [keeper_uid, keeper] : next.Keepers) {
          if (to_add == 0) break;
          if (!keeper.Status.Healthy || next.FindDB(keeper) != nullptr) continue;
          cluster::DB db = newDB(keeper_uid, cluster::DBInitModeResync, cluster::RoleStandby);
          db.Spec->FollowConfig =
              cluster::FollowConfig{.Type = cluster::FollowTypeInternal, .DBUID = cur_master_uid};
          log_->Infow("added new standby db", "db", db.UID, "keeper", keeper_uid);
          next.DBs[db.UID] = std::move(db);
          --to_add;
        }
      } else {
        const auto& sync = OrEmpty(next.DBs.at(cur_master_uid).Spec->SynchronousStandbys);
        std::vector<std::string> remove;
        for (const auto& [uid, db] : next.DBs) {
          if (uid == cur_master_uid) continue;
          QM_ASSIGN_OR_RETURN(DBType type, dbType(next, uid));
          if (type == DBType::Standby && !standbys.good.contains(uid) && !Contains(sync, uid))
            remove.push_back(uid);
        }
        for (const auto& uid : remove) {
          log_->Infow("removing non good standby", "db", uid);
          next.DBs.erase(uid);
        }
        size_t excess = g - max_standbys;
        for (const auto& [uid, db] : standbys.good) {
          if (excess == 0) break;
          if (Contains(sync, uid)) continue;
          log_->Infow("removing good standby in excess", "db", uid);
          next.DBs.erase(uid);
          --excess;
        }
      }

      // 12. Every standby follows the master.
      for (auto& [uid, db] : next.DBs) {
        if (uid == cur_master_uid) continue;
        QM_ASSIGN_OR_RETURN(DBType type, dbType(next, uid));
        if (type != DBType::Standby) continue;
        db.Spec->Role = cluster::RoleStandby;
        db.Spec->Followers = std::vector<std::string>{};
        db.Spec->FollowConfig =
            cluster::FollowConfig{.Type = cluster::FollowTypeInternal, .DBUID = cur_master_uid};
        db.Spec->SynchronousReplication = false;
        db.Spec->SynchronousStandbys.reset();
        db.Spec->ExternalSynchronousStandbys.reset();
      }
    }
  }

  // 14. Followers of the database that was master at the start of the cycle.
  if (auto it = next.DBs.find(cur_master_uid); it != next.DBs.end()) {
    std::vector<std::string> followers;
    for (const auto& [uid, db] : next.DBs) {
      if (uid == cur_master_uid || !db.Spec || !db.Spec->FollowConfig) continue;
      if (db.Spec->FollowConfig->Type == cluster::FollowTypeInternal &&
          db.Spec->FollowConfig->DBUID == wanted) {
        followers.push_back(uid);
      }
    }
    it->second.Spec->Followers = Sorted(std::move(followers));
  }
  return Ok();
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
      } else if (!standbys.good.contains(s)) {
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
