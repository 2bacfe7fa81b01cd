// The assessment of databases and candidates: which database is valid, healthy, converged, able
// to catch up, and which standby is the best one to follow or to promote. Everything here reads
// the cluster data and the sentinel's timers and writes nothing, except setDBSpecFromClusterSpec,
// which copies the cluster-wide settings into the database specs.
//
// An unknown database UID or a database with no spec role the sentinel knows cannot come from
// data the sentinel built itself; they are reported as errors so that the cycle ends without
// writing, never as a crash.
#include <algorithm>

#include "ha/postgresql/queries.h"
#include "ha/sentinel/sentinel.h"

namespace quillmar::ha::sentinel {

namespace {

using cluster::ClusterData;
using cluster::DB;

// The spec completed with defaults; a document without a cluster record reads as the defaults.
cluster::ClusterSpec SpecOf(const ClusterData& cd) {
  return cd.Cluster ? cd.Cluster->DefSpec() : cluster::ClusterSpec{}.WithDefaults();
}

Result<const DB*> LookupDB(const ClusterData& cd, const std::string& uid) {
  auto it = cd.DBs.find(uid);
  if (it == cd.DBs.end()) return Fail(Errorf("requested unexisting db uid {}", Quoted(uid)));
  return &it->second;
}

Result<const DB*> MasterOf(const ClusterData& cd) {
  if (!cd.Cluster) return Fail("cluster unavailable");
  return LookupDB(cd, cd.Cluster->Status.Master);
}

int64_t KeeperPriority(const ClusterData& cd, const std::string& keeper_uid) {
  auto it = cd.Keepers.find(keeper_uid);
  if (it == cd.Keepers.end() || !it->second.Spec) return 0;
  return it->second.Spec->Priority;
}

const std::string& KeeperOf(const DB& db) {
  static const std::string kNone;
  return db.Spec ? db.Spec->KeeperUID : kNone;
}

// Under synchronous replication in a master group a standby that the master waited for has every
// committed transaction, whatever its last reported position: the lag does not count there. That
// holds only once the master itself replicates synchronously, which is what findBestNewMaster's
// check of the synchronous standbys reads too: right after synchronous replication is switched
// on, and until the master has applied it, no standby is known to be in sync, and without the lag
// limit a standby far behind would pass both guards.
bool LagIgnored(const cluster::ClusterSpec& spec, const DB& master) {
  return *spec.SynchronousReplication && *spec.Role == cluster::ClusterRoleMaster && master.Spec &&
         master.Spec->SynchronousReplication && master.Status.CurrentGeneration == master.Generation;
}

}  // namespace

Result<DBType> Sentinel::dbType(const ClusterData& cd, const std::string& db_uid) const {
  QM_ASSIGN_OR_RETURN(const DB* db, LookupDB(cd, db_uid));
  if (db->Spec) {
    if (db->Spec->Role == cluster::RoleMaster) return DBType::Master;
    if (db->Spec->Role == cluster::RoleStandby) {
      // The master of a standby group follows a server outside the group: within the group it
      // plays the master.
      const bool external =
          db->Spec->FollowConfig && db->Spec->FollowConfig->Type == cluster::FollowTypeExternal;
      return external ? DBType::Master : DBType::Standby;
    }
  }
  return Fail("invalid db type in db Spec");
}

Result<DBValidity> Sentinel::dbValidity(const ClusterData& cd, const std::string& db_uid) const {
  QM_ASSIGN_OR_RETURN(const DB* db, LookupDB(cd, db_uid));
  if (db->Status.CurrentGeneration == 0) return DBValidity::Unknown;
  QM_ASSIGN_OR_RETURN(const DB* master, MasterOf(cd));
  if (!db->Status.SystemID.empty() && db->Status.SystemID != master->Status.SystemID) {
    log_->Infow("invalid db since the postgres systemdID is different that the master one", "db", db->UID,
                "keeper", KeeperOf(*db), "dbSystemdID", db->Status.SystemID, "masterSystemID",
                master->Status.SystemID);
    return DBValidity::Invalid;
  }
  return isDifferentTimelineBranch(*master, *db) ? DBValidity::Invalid : DBValidity::Valid;
}

bool Sentinel::isDifferentTimelineBranch(const DB& followed, const DB& db) const {
  return cluster::IsDifferentTimelineBranch(
      {followed.Status.TimelineID, followed.Status.XLogPos, &followed.Status.TimelinesHistory},
      {db.Status.TimelineID, db.Status.XLogPos, &db.Status.TimelinesHistory}, *log_);
}

Result<ConvergenceState> Sentinel::dbConvergenceState(const DB& db, Duration timeout) const {
  if (db.Status.CurrentGeneration == db.Generation) return ConvergenceState::Converged;
  if (timeout.IsZero()) return ConvergenceState::Converging;
  // No record of this generation yet: the wait has just begun (another writer raised the
  // generation, or this leader has not refreshed its records since). A record of an older
  // generation times a wait that has ended.
  auto it = dbConvergenceInfos.find(db.UID);
  if (it == dbConvergenceInfos.end() || it->second.Generation != db.Generation) {
    return ConvergenceState::Converging;
  }
  if (deps_.Now() - it->second.Timer > timeout.Nanoseconds()) return ConvergenceState::Failed;
  return ConvergenceState::Converging;
}

Result<DBStatus> Sentinel::dbStatus(const ClusterData& cd, const std::string& db_uid) const {
  QM_ASSIGN_OR_RETURN(const DB* db, LookupDB(cd, db_uid));
  // The keeper's health as the cycle stored it; a database whose keeper is gone has failed.
  auto keeper = cd.Keepers.find(KeeperOf(*db));
  if (keeper == cd.Keepers.end() || !keeper->second.Status.Healthy) return DBStatus::Failed;

  const cluster::ClusterSpec spec = SpecOf(cd);
  Duration timeout = *spec.ConvergenceTimeout;
  // A first resync copies the whole master, which may take far longer than applying a spec.
  if (db->Generation == 1 && db->Spec && db->Spec->InitMode == cluster::DBInitModeResync) {
    timeout = *spec.SyncTimeout;
  }
  QM_ASSIGN_OR_RETURN(const ConvergenceState state, dbConvergenceState(*db, timeout));
  if (state == ConvergenceState::Converging) return DBStatus::Converging;
  if (state == ConvergenceState::Converged && db->Status.Healthy) return DBStatus::Good;
  return DBStatus::Failed;
}

namespace {

// The valid databases of one type, sorted by status.
template <typename S>
Result<DBsByStatus> ValidByStatus(const S& s, const ClusterData& cd, DBType type) {
  DBsByStatus out;
  for (const auto& [uid, db] : cd.DBs) {
    QM_ASSIGN_OR_RETURN(const DBValidity validity, s.dbValidity(cd, uid));
    if (validity != DBValidity::Valid) continue;
    QM_ASSIGN_OR_RETURN(const DBType t, s.dbType(cd, uid));
    if (t != type) continue;
    QM_ASSIGN_OR_RETURN(const DBStatus status, s.dbStatus(cd, uid));
    switch (status) {
      case DBStatus::Good:
        out.good.emplace(uid, &db);
        break;
      case DBStatus::Failed:
        out.failed.emplace(uid, &db);
        break;
      case DBStatus::Converging:
        out.converging.emplace(uid, &db);
        break;
    }
  }
  return out;
}

}  // namespace

Result<DBsByStatus> Sentinel::validMastersByStatus(const ClusterData& cd) const {
  return ValidByStatus(*this, cd, DBType::Master);
}

Result<DBsByStatus> Sentinel::validStandbysByStatus(const ClusterData& cd) const {
  return ValidByStatus(*this, cd, DBType::Standby);
}

bool Sentinel::isLagBelowMax(const ClusterData& cd, const DB& master, const DB& db) const {
  // Unsigned positions subtracted as a signed value: a database ahead of the recorded master
  // position has a negative lag and always passes.
  const int64_t lag = static_cast<int64_t>(master.Status.XLogPos - db.Status.XLogPos);
  log_->Debugf("curMasterDB.Status.XLogPos: {}, db.Status.XLogPos: {}, lag: {}", master.Status.XLogPos,
               db.Status.XLogPos, lag);
  if (lag > static_cast<int64_t>(*SpecOf(cd).MaxStandbyLag)) {
    log_->Infow("ignoring keeper since its behind that maximum xlog position", "db", db.UID, "dbXLogPos",
                db.Status.XLogPos, "masterXLogPos", master.Status.XLogPos);
    return false;
  }
  return true;
}

namespace {

// The candidates of one status map that are on the master's timeline and pass the lag rule.
template <typename S>
void AppendCandidates(const S& s, const ClusterData& cd, const DB& master, const DBsByUID& dbs,
                      logger::Logger& log, std::vector<const DB*>& out, bool waive_lag = false) {
  const bool lag_ignored = waive_lag || LagIgnored(SpecOf(cd), master);
  for (const auto& [uid, db] : dbs) {
    if (db->UID == master.UID) {
      log.Debugw("ignoring db since it's the current master", "db", db->UID, "keeper", KeeperOf(*db));
      continue;
    }
    if (db->Status.TimelineID != master.Status.TimelineID) {
      log.Debugw("ignoring keeper since its pg timeline is different than master timeline", "db", db->UID,
                 "dbTimeline", db->Status.TimelineID, "masterTimeline", master.Status.TimelineID);
      continue;
    }
    if (!lag_ignored && !s.isLagBelowMax(cd, master, *db)) {
      log.Debugw("ignoring keeper since its lag is above the max configured lag", "db", db->UID, "dbXLogPos",
                 db->Status.XLogPos, "masterXLogPos", master.Status.XLogPos);
      continue;
    }
    out.push_back(db);
  }
}

}  // namespace

Result<std::vector<const DB*>> Sentinel::findBestStandbys(const ClusterData& cd, const DB& master) const {
  QM_ASSIGN_OR_RETURN(const DBsByStatus standbys, validStandbysByStatus(cd));
  std::vector<const DB*> out;
  AppendCandidates(*this, cd, master, standbys.good, *log_, out);
  sortDBs(cd, out);
  return out;
}

Result<std::vector<const DB*>> Sentinel::findBestNewMasters(const ClusterData& cd, const DB& master,
                                                               bool waive_lag) const {
  QM_ASSIGN_OR_RETURN(const DBsByStatus valid, validStandbysByStatus(cd));
  std::vector<const DB*> standbys;
  AppendCandidates(*this, cd, master, valid.good, *log_, standbys, waive_lag);
  std::vector<const DB*> out;
  for (const DB* db : standbys) {
    auto keeper = cd.Keepers.find(KeeperOf(*db));
    if (keeper != cd.Keepers.end() && keeper->second.Status.CanBeMaster == false) {
      log_->Infow("ignoring keeper since it cannot be master", "db", db->UID, "keeper", KeeperOf(*db));
      continue;
    }
    if (keeper != cd.Keepers.end() && keeper->second.Status.Stopping) {
      log_->Infow("ignoring keeper since it is stopping", "db", db->UID, "keeper", KeeperOf(*db));
      continue;
    }
    out.push_back(db);
  }
  // Other databases of master type (a standby group's master following outside) may take over
  // too; their keeper's wish not to be master is not asked, as they already act as one.
  QM_ASSIGN_OR_RETURN(const DBsByStatus masters, validMastersByStatus(cd));
  AppendCandidates(*this, cd, master, masters.good, *log_, out, waive_lag);
  sortDBs(cd, out);
  return out;
}

Result<const DB*> Sentinel::findBestNewMaster(const ClusterData& cd, const DB& master, bool log_errors,
                                              bool waive_lag) const {
  QM_ASSIGN_OR_RETURN(const std::vector<const DB*> candidates, findBestNewMasters(cd, master, waive_lag));
  if (candidates.empty()) {
    if (log_errors) log_->Error("no eligible masters");
    return nullptr;
  }
  // A master of an asynchronous group may carry a synchronous configuration only as the fence of
  // a switchover: it promises nothing about its standbys.
  const cluster::ClusterSpec group = SpecOf(cd);
  if (!master.Spec || !master.Spec->SynchronousReplication || !*group.SynchronousReplication ||
      *group.Role != cluster::ClusterRoleMaster) {
    return candidates.front();
  }

  // Under synchronous replication only a standby the master both wanted and reported as
  // synchronous is sure to hold every committed transaction.
  const auto& reported = master.Status.SynchronousStandbys;
  const auto& spec = master.Spec->SynchronousStandbys;
  std::vector<std::string> common;
  if (reported && spec) {
    for (const auto& uid : *reported) {
      if (std::find(spec->begin(), spec->end(), uid) != spec->end()) common.push_back(uid);
    }
  }
  if (common.empty()) {
    if (log_errors) {
      log_->Warnw(
          "cannot choose synchronous standby since there are no common elements between the latest master "
          "reported synchronous standbys and the db spec ones",
          "reported", reported, "spec", spec);
    }
    return nullptr;
  }
  const DB* best = nullptr;
  int64_t best_priority = 0;
  for (const DB* db : candidates) {
    if (std::find(common.begin(), common.end(), db->UID) == common.end()) continue;
    const int64_t priority = KeeperPriority(cd, KeeperOf(*db));
    if (best == nullptr || priority > best_priority) {
      best = db;
      best_priority = priority;
    }
  }
  if (best == nullptr && log_errors) {
    std::vector<std::string> possible;
    for (const DB* db : candidates) possible.push_back(db->UID);
    log_->Warnw(
        "cannot choose synchronous standby since there's not match between the possible masters and the "
        "usable synchronousStandbys",
        "reported", reported, "spec", spec, "common", common, "possibleMasters", possible);
  }
  return best;
}

void Sentinel::sortDBs(const ClusterData& cd, std::vector<const DB*>& dbs) const {
  std::stable_sort(dbs.begin(), dbs.end(), [&cd](const DB* a, const DB* b) {
    if (a->Status.XLogPos != b->Status.XLogPos) return a->Status.XLogPos > b->Status.XLogPos;
    return KeeperPriority(cd, KeeperOf(*a)) > KeeperPriority(cd, KeeperOf(*b));
  });
}

Result<bool> Sentinel::dbCanSync(const ClusterData& cd, const std::string& db_uid) const {
  QM_ASSIGN_OR_RETURN(const DB* db, LookupDB(cd, db_uid));
  QM_ASSIGN_OR_RETURN(const DB* master, MasterOf(cd));
  if (master->Status.OlderWalFile.empty() || db->UID == master->UID) return true;
  QM_ASSIGN_OR_RETURN(const DBType type, dbType(cd, db_uid));
  if (type != DBType::Standby || db->Generation == 1 || !db->Status.Healthy ||
      db->Status.XLogPos == master->Status.XLogPos) {
    return true;
  }
  // A standby that keeps reporting the same position may be stuck waiting for WAL the master
  // has already recycled; it will never catch up by streaming.
  auto count = dbNotIncreasingXLogPos.find(db->UID);
  if (count == dbNotIncreasingXLogPos.end() || count->second <= 10) return true;

  const std::string required = postgresql::XlogPosToWalFileNameNoTimeline(db->Status.XLogPos);
  std::string older;
  if (auto name = postgresql::WalFileNameNoTimeLine(master->Status.OlderWalFile); name) {
    older = *name;
  } else {
    log_->Warnw("wrong wal file name", "filename", master->Status.OlderWalFile);
  }
  log_->Debugw("xlog pos isn't advancing on standby, checking if the master has the required wals", "db",
               db->UID, "keeper", KeeperOf(*db), "requiredWAL", required, "olderMasterWAL", older);
  if (required < older) {
    log_->Infow("db won't be able to sync due to missing required wals on master", "db", db->UID, "keeper",
                KeeperOf(*db), "requiredWAL", required, "olderMasterWAL", older);
    return false;
  }
  return true;
}

Result<const cluster::Keeper*> Sentinel::findInitialKeeper(const ClusterData& cd) const {
  if (cd.Keepers.empty()) return Fail("no keepers registered");
  int64_t highest = 0;
  std::vector<std::string> uids;
  for (const auto& [uid, keeper] : cd.Keepers) {
    // A dead keeper, or one that refuses the role, would never initialise the database: the
    // initialisation would time out and draw it again.
    if (!keeper.Status.Healthy || keeper.Status.CanBeMaster == false || keeper.Status.Stopping) continue;
    const int64_t priority = keeper.Spec ? keeper.Spec->Priority : 0;
    if (uids.empty() || priority > highest) {
      highest = priority;
      uids.clear();
    }
    if (priority == highest) uids.push_back(uid);
  }
  if (uids.empty()) return Fail("no healthy keeper that can be master");
  // Draw first, then sort: the choice stays uniform and a fixed draw picks a fixed keeper.
  const int r = deps_.RandFn(static_cast<int>(uids.size()));
  std::sort(uids.begin(), uids.end());
  if (r < 0 || static_cast<size_t>(r) >= uids.size()) {
    return Fail(Errorf("random choice {} out of range [0, {})", r, uids.size()));
  }
  return &cd.Keepers.at(uids[r]);
}

void Sentinel::setDBSpecFromClusterSpec(ClusterData& cd) const {
  const cluster::ClusterSpec spec = SpecOf(cd);
  for (auto& [uid, db] : cd.DBs) {
    if (!db.Spec) continue;
    auto& s = *db.Spec;
    s.RequestTimeout = *spec.RequestTimeout;
    s.MaxStandbys = *spec.MaxStandbys;
    s.UsePgrewind = *spec.UsePgrewind;
    s.PGParameters = spec.PGParameters;
    s.PGHBA = spec.PGHBA;
    s.AdditionalWalSenders = *spec.AdditionalWalSenders;
    if (s.FollowConfig && s.FollowConfig->Type == cluster::FollowTypeExternal) {
      s.FollowConfig->StandbySettings = spec.StandbyConfig ? spec.StandbyConfig->StandbySettings
                                                           : std::optional<cluster::StandbySettings>{};
      s.FollowConfig->ArchiveRecoverySettings = spec.StandbyConfig
                                                    ? spec.StandbyConfig->ArchiveRecoverySettings
                                                    : std::optional<cluster::ArchiveRecoverySettings>{};
    }
    // Only a master keeps replication slots of its own; a database of unknown role is left as
    // it is for the convergence step to report.
    if (auto type = dbType(cd, uid); type) {
      if (*type == DBType::Master) {
        s.AdditionalReplicationSlots = spec.AdditionalMasterReplicationSlots;
      } else {
        s.AdditionalReplicationSlots.reset();
      }
    }
  }
}

}  // namespace quillmar::ha::sentinel
