// One pass of the keeper's state machine. It derives everything from the cluster data, the
// instance's files and the local state files, so a pass that stops half-way is continued by the
// next. Each step that fails logs why and ends the pass (returns false); nothing is retried
// within a pass.
#include <unistd.h>

#include <algorithm>

#include "ha/keeper/keeper.h"
#include "ha/keeper/pgconfig.h"
#include "ha/keeper/report.h"
#include "ha/util/util.h"
#include "pg/extension.h"

namespace quillmar::ha::keeper {

namespace {

const cluster::DB* FindDBByUID(const cluster::ClusterData& cd, const std::string& uid) {
  auto it = cd.DBs.find(uid);
  return it == cd.DBs.end() ? nullptr : &it->second;
}

// Connection parameters as shown in a log line: who and where, never the secrets.
std::string Masked(postgresql::ConnParams p) {
  if (p.Isset("user")) p.Set("user", "******");
  if (p.Isset("password")) p.Set("password", "******");
  return p.ConnString();
}

std::string ParamsText(const common::Parameters& p) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : p) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + (k == "primary_conninfo" ? "<connection string>" : v);
  }
  return out + "]";
}

}  // namespace

common::Parameters Keeper::pgParameters(const Context& ctx, const Pass& p) {
  return createPGParameters(cfg_, *p.db, *p.keeper, DBState().InitPGParameters, pgm_->BinaryVersion(ctx),
                            *log_);
}

void Keeper::postgresKeeperSM(const Context& ctx, common::KeeperRoles& roles) {
  std::lock_guard hold(pass_mu_);
  if (server_handed_down_) return;
  roles_ = &roles;
  Pass p;
  p.roles = &roles;
  if (!readClusterData(ctx, p)) return;
  if (!findAssignment(ctx, p)) return;

  // C. A new assignment first needs a data directory for it. While it is being made the
  // instance has no role to report.
  if (DBState().Initializing || DBState().UID != p.db->UID) reportRole(common::Role(common::RoleUndefined));
  if (DBState().Initializing && !cleanupFailedInit(ctx, p)) return;
  if (DBState().UID != p.db->UID && !initialize(ctx, p)) return;

  if (!currentState(ctx, p)) return;

  // E. The role.
  const common::Role& target = p.db->Spec->Role;
  log_->Debugw("target role", "targetRole", target);
  if (target == common::RoleMaster) {
    if (!convergeMaster(ctx, p)) return;
  } else if (target == common::RoleStandby) {
    if (!convergeStandby(ctx, p)) return;
  } else {
    log_->Info("our db requested role is none");
    return;
  }

  applyConfiguration(ctx, p);
}

// A. Reading the cluster data.
bool Keeper::readClusterData(const Context& ctx, Pass& p) {
  hostname_ = deps_.hostname ? deps_.hostname() : hostname_;
  if (hostname_.empty()) log_->Error("unable to get hostname: host name unknown");

  // With demotion on, a read that hangs (a store whose packets are dropped) must not hold the
  // pass past the demotion timeout: the master decides in time whether to step down.
  const auto read_started = std::chrono::steady_clock::now();
  Context read_ctx = ctx;
  Context::CancelFunc cancel_read = [] {};
  if (cfg_.MasterDemotionEnabled && cfg_.MasterDemotionTimeout > Duration()) {
    std::tie(read_ctx, cancel_read) = WithTimeout(ctx, cfg_.MasterDemotionTimeout);
  }
  auto read = deps_.store->GetClusterData(read_ctx);
  cancel_read();
  if (!read) {
    if (deps_.etcd_errors) deps_.etcd_errors->Add(1);
    log_->Errorf("error retrieving cluster data: {}", read.error());
    // A demoted master's server is down: like any stopped instance it is no longer reported as
    // a master, so that load balancers stop sending writes to this node.
    if (cfg_.MasterDemotionEnabled && tryDemoteMaster(ctx, read_started)) {
      reportRole(common::Role(common::RoleUndefined));
    }
    return false;
  }
  resetCollectStandByInfoErrorTime();
  if (!read->data) {
    log_->Info("no cluster data available, waiting for it to appear");
    return false;
  }
  p.cd = std::move(*read->data);
  if (p.cd.FormatVersion != 1) {
    log_->Errorw("unsupported clusterdata format version", "version", p.cd.FormatVersion);
    return false;
  }
  // A cluster record is what every later step reads its timeouts and access rules from; the
  // sentinel always writes one.
  if (!p.cd.Cluster) {
    log_->Error("clusterdata validation failed: no cluster record");
    return false;
  }
  if (!Step(p.cd.Cluster->DefSpec().Validate(), "clusterdata validation failed")) return false;
  deps_.state_storage->Save(ctx, p.cd);
  p.spec = p.cd.Cluster->DefSpec();
  sleep_interval_ns_ = p.spec.SleepInterval->Nanoseconds();
  request_timeout_ns_ = p.spec.RequestTimeout->Nanoseconds();
  fail_interval_ns_ = p.spec.FailInterval->Nanoseconds();
  if (pgm_) pgm_->SetRequestTimeout(*p.spec.RequestTimeout);
  bool changed = false;
  {
    std::lock_guard lock(local_state_mu_);
    if (keeper_state_.ClusterUID != p.cd.Cluster->UID) {
      keeper_state_.ClusterUID = p.cd.Cluster->UID;
      changed = true;
    }
  }
  if (changed) {
    if (auto st = saveKeeperState(); !st) {
      log_->Errorf("failed to save keeper local state: {}", st.error());
      return false;
    }
    // Nothing was published before the keeper knew its group's record: the sentinels learn of
    // it from a publication right after this pass, not an interval later.
    publish_soon_ = true;
  }
  return true;
}

// B. Finding the assignment.
bool Keeper::findAssignment(const Context& ctx, Pass& p) {
  auto k = p.cd.Keepers.find(UID());
  if (k == p.cd.Keepers.end()) {
    log_->Info("our keeper data is not available, waiting for it to appear");
    return false;
  }
  p.keeper = &k->second;
  p.db = p.cd.FindDB(*p.keeper);
  setSeenAssignment(p.db);
  metrics_.SetPlacement(PlacementOf(p.cd, p.db));
  if (p.db == nullptr || !p.db->Spec) {
    log_->Info("no db assigned");
    // A master that the group replaced stops at once: its shutdown checkpoint would reach the
    // standbys that still stream from it until they are pointed at the new master, put them past
    // the new master's switch point, and cost each a new copy before it can follow.
    const bool replaced_master = reported_master_;
    reportRole(common::Role(common::RoleUndefined));
    auto st = replaced_master ? pgm_->StopImmediatelyIfStarted(ctx) : pgm_->StopIfStarted(ctx, true);
    if (!st) log_->Errorf("failed to stop pg instance: {}", st.error());
    return false;
  }
  if (p.keeper->Status.BootUUID != boot_uuid_) {
    log_->Infow("our db boot UID is different than the cluster data one, waiting for it to be updated",
                "bootUUID", boot_uuid_, "clusterBootUUID", p.keeper->Status.BootUUID);
    if (auto st = stopInstance(ctx); !st) log_->Errorf("failed to stop pg instance: {}", st.error());
    return false;
  }
  auto hba = generateHBA(cfg_, p.cd, *p.db, wait_sync_standbys_synced_);
  if (!hba) {
    log_->Errorf("failed to generate pg_hba: {}", hba.error());
    return false;
  }
  pgm_->SetHba(std::move(*hba));
  return true;
}

// D. What the instance is now.
bool Keeper::currentState(const Context& ctx, Pass& p) {
  auto initialized = pgm_->IsInitialized();
  if (!initialized) {
    log_->Errorf("failed to detect if instance is initialized: {}", initialized.error());
    return false;
  }
  p.initialized = *initialized;
  bool started = false;
  if (p.initialized) {
    if (auto s = pgm_->IsStarted(ctx); s) {
      started = *s;
    } else {
      log_->Errorf("failed to retrieve instance status: {}", s.error());
    }
  }
  log_->Debugw("db status", "initialized", p.initialized, "started", started);
  pgm_->SetParameters(pgParameters(ctx, p));
  if (p.initialized) {
    auto role = pgm_->GetRole(ctx);
    if (!role) {
      log_->Errorf("error retrieving current pg role: {}", role.error());
      return false;
    }
    p.role = *role;
  } else {
    log_->Info("database cluster not initialized");
    p.role = common::RoleUndefined;
  }
  // Load balancers route by this entry: a role is only reported for a running instance, so a
  // master whose server is down (or not started yet after a restart of the keeper) is never
  // answered as one. The pass that finds it running reports it.
  reportRole(started ? p.role : common::Role(common::RoleUndefined));
  return true;
}

// E, target "master".
bool Keeper::convergeMaster(const Context& ctx, Pass& p) {
  log_->Info("our db requested role is master");
  if (p.role == common::RoleUndefined) {
    log_->Error("database cluster not initialized but requested role is master. This shouldn't happen!");
    return false;
  }
  pgm_->SetRecoveryOptions({});
  auto started = pgm_->IsStarted(ctx);
  if (!started) {
    log_->Errorf("failed to retrieve instance status: {}", started.error());
    return false;
  }
  if (!*started) {
    if (p.db->Spec->SynchronousReplication) {
      // Normal users wait until every synchronous standby is synchronous again: what they
      // commit must not depend on a standby that may have missed it.
      wait_sync_standbys_synced_ = true;
      log_->Info(
          "not allowing connection as normal users since synchronous replication is enabled and instance was "
          "down");
      auto hba = generateHBA(cfg_, p.cd, *p.db, true);
      if (!hba) {
        log_->Errorf("failed to generate pg_hba: {}", hba.error());
        return false;
      }
      pgm_->SetHba(std::move(*hba));
    }
    if (auto st = pgm_->Start(ctx); !st) {
      log_->Errorf("failed to start postgres: {}", st.error());
      return false;
    }
    if (auto st = pgm_->WaitReady(ctx, *p.spec.DBWaitReadyTimeout); !st) {
      log_->Errorf("timeout waiting for instance to be ready: {}", st.error());
      return false;
    }
  }

  auto quillmar = pgm_->CheckQuillmar(ctx, std::string(pg::extension::kName));
  if (!quillmar) {
    log_->Errorf("failed to check quillmar extension: {}", quillmar.error());
    return false;
  }
  const bool with_extension = *quillmar;
  if (with_extension) {
    auto mode = pgm_->GetPGMode(ctx);
    if (!mode) {
      log_->Errorf("failed to check postgresql mode: {}", mode.error());
      return false;
    }
    pgm_->SetPgInPrePromoteMode(*mode);
    pg_in_pre_promote_mode_ = *mode;
  }
  if (p.role == common::RoleMaster && with_extension && pg_in_pre_promote_mode_) {
    log_->Infow("postgres is in pre promote mode", "mode", pg_in_pre_promote_mode_);
    log_->Info("promotion to master final steps");
    if (!quillmarPromote(ctx)) return false;
    reportPromoted(ctx, p);
  } else if (with_extension) {
    if (p.role == common::RoleStandby) {
      log_->Info("promoting to master");
      if (!preparePromotion(ctx, p)) return false;
      if (!quillmarPromote(ctx)) return false;
      reportPromoted(ctx, p);
    } else {
      log_->Info("already master");
    }
  } else if (p.role == common::RoleStandby) {
    log_->Info("promoting to master");
    if (!preparePromotion(ctx, p)) return false;
    if (auto st = pgm_->Promote(ctx); !st) {
      log_->Errorf("failed to promote instance: {}", st.error());
      return false;
    }
    reportPromoted(ctx, p);
  } else {
    log_->Info(" --> already master in normal mode");
  }

  // A slot that cannot be made now is made by a later pass; the rest of this one (parameters,
  // client authentication, the applied generation) must not wait for it, or a master found
  // down would keep its ordinary users locked out.
  if (auto st = refreshReplicationSlots(ctx, *pgm_, *p.db, *log_); !st) {
    log_->Errorf("error updating replication slots: {}", st.error());
  }
  return true;
}

// Readies a standby to leave recovery. The slots of the standbys that follow it are made first,
// so that a standby re-pointed here finds its slot when it connects rather than retry seconds
// later. The parameters it runs with as a master, its synchronous standbys above all, are
// loaded while it is still in recovery (where they have no effect): from its first moment as a
// master it acknowledges no commit that its synchronous standbys have not confirmed.
bool Keeper::preparePromotion(const Context& ctx, Pass& p) {
  if (auto st = refreshReplicationSlots(ctx, *pgm_, *p.db, *log_); !st) {
    log_->Errorf("error updating replication slots: {}", st.error());
  }
  if (common::Diff(pgm_->CurParameters(), pgParameters(ctx, p)).empty()) return true;
  log_->Info("loading the master's parameters before the promotion");
  // The standby keeps following its upstream until the promotion itself.
  pgm_->SetRecoveryOptions(pgm_->CurRecoveryOptions());
  auto st = pgm_->Reload(ctx);
  pgm_->SetRecoveryOptions({});
  return Step(st, "failed to reload postgres instance");
}

// A promoted instance is reported as master as soon as its server has left recovery, so that
// load balancers send writes to it now rather than a pass later. Until the server answers that
// it takes writes, the entry stays as it was.
void Keeper::reportPromoted(const Context& ctx, Pass& p) {
  if (p.roles == nullptr) return;
  if (auto in_recovery = pgm_->GetIsInRecovery(ctx); !in_recovery || *in_recovery) return;
  p.role = common::RoleMaster;
  reportRole(p.role);
}

// The other groups' masters, then the coordinated promotion.
bool Keeper::quillmarPromote(const Context& ctx) {
  auto groups = getRepgroupsInfo(ctx);
  if (!groups) return false;
  auto masters = getHaNeighborsClustersConfig(ctx, *groups);
  if (!masters) return false;
  std::string shown;
  for (const auto& [n, m] : *masters) shown += (shown.empty() ? "" : " ") + n + ":" + m.Host + ":" + m.Port;
  log_->Infow("replication groups masters", "qmrmasters", shown);
  if (!Step(pgm_->QuillmarPromote(ctx, cfg_.TarvPort, *masters), "failed to promote instance")) return false;
  return true;
}

// The recovery options a standby of this database wants: the follow configuration's own
// settings for an external master, a replication connection to the followed member otherwise.
Result<postgresql::RecoveryOptions> Keeper::standbyOptions(const Pass& p, bool with_archive) {
  const auto& follow = p.db->Spec->FollowConfig;
  if (!follow) return Fail("no follow configuration for a standby");
  if (follow->Type == cluster::FollowTypeExternal) {
    return createRecoveryOptions(postgresql::RecoveryMode::Standby, follow->StandbySettings,
                                 with_archive ? follow->ArchiveRecoverySettings : std::nullopt, std::nullopt);
  }
  if (follow->Type == cluster::FollowTypeInternal) {
    const cluster::DB* followed = FindDBByUID(p.cd, follow->DBUID);
    if (followed == nullptr) return Fail(Errorf("no db data available for followed db {}", follow->DBUID));
    cluster::StandbySettings settings;
    settings.PrimaryConninfo = getReplConnParams(cfg_, *p.db, *followed).ConnString();
    settings.PrimarySlotName = std::string(kQuillmarPrefix) + p.db->UID;
    return createRecoveryOptions(postgresql::RecoveryMode::Standby, settings, std::nullopt, std::nullopt);
  }
  return Fail(Errorf("unknown follow type {}", Quoted(follow->Type)));
}

// Whether a standby's changed recovery settings take effect at a reload: from major version 13
// on the server re-reads the upstream connection and slot at a reload and reconnects; every
// other change (and an older server) needs a restart.
bool Keeper::reloadsRecoveryChange(const Context& ctx, const postgresql::RecoveryOptions& current,
                                   const postgresql::RecoveryOptions& wanted) {
  if (current.Mode != wanted.Mode) return false;
  auto version = pgm_->BinaryVersion(ctx);
  if (!version || version->Major < 13) return false;
  for (const auto& name : common::Diff(current.RecoveryParameters, wanted.RecoveryParameters)) {
    if (name != "primary_conninfo" && name != "primary_slot_name") return false;
  }
  return true;
}

// E, target "standby".
bool Keeper::convergeStandby(const Context& ctx, Pass& p) {
  const auto& follow = p.db->Spec->FollowConfig;
  if (!follow) {
    log_->Error("no follow configuration for a standby");
    return false;
  }
  if (follow->Type == cluster::FollowTypeInternal) {
    log_->Infow("our db requested role is standby", "followedDB", follow->DBUID);
    if (FindDBByUID(p.cd, follow->DBUID) == nullptr) {
      log_->Errorw("no db data available for followed db", "followedDB", follow->DBUID);
      return false;
    }
  } else if (follow->Type != cluster::FollowTypeExternal) {
    log_->Errorw("unknown follow type", "followType", follow->Type);
    return false;
  }
  if (p.role == common::RoleUndefined) {
    log_->Info("our db role is none");
    return false;
  }
  if (p.role == common::RoleMaster) {
    log_->Error("cannot move from master role to standby role");
    return false;
  }

  log_->Info("already standby");
  auto started = pgm_->IsStarted(ctx);
  if (!started) {
    log_->Errorf("failed to retrieve instance status: {}", started.error());
    return false;
  }
  if (!*started) {
    auto options = standbyOptions(p, false);
    if (!options) {
      log_->Error(options.error().Message());
      return false;
    }
    pgm_->SetRecoveryOptions(std::move(*options));
    if (auto st = pgm_->Start(ctx); !st) {
      log_->Errorf("failed to start postgres: {}", st.error());
      return false;
    }
  }

  auto wanted = standbyOptions(p, follow->Type == cluster::FollowTypeExternal);
  if (!wanted) {
    log_->Error(wanted.error().Message());
    return false;
  }
  if (follow->Type == cluster::FollowTypeInternal) {
    log_->Debugw("newReplConnParams", "newReplConnParams",
                 Masked(getReplConnParams(cfg_, *p.db, *FindDBByUID(p.cd, follow->DBUID))));
  }
  const auto current = pgm_->CurRecoveryOptions();
  if (wanted->RecoveryParameters != current.RecoveryParameters) {
    if (reloadsRecoveryChange(ctx, current, *wanted)) {
      // A new master to follow: the server takes the new connection at a reload and streams
      // from it at once, where a restart would cost the standby its connections and its caches.
      log_->Infow("recovery parameters changed, reloading postgres instance", "curRecoveryParameters",
                  ParamsText(current.RecoveryParameters), "newRecoveryParameters",
                  ParamsText(wanted->RecoveryParameters));
      pgm_->SetRecoveryOptions(std::move(*wanted));
      if (auto st = pgm_->Reload(ctx); !st) {
        log_->Errorf("failed to reload postgres instance: {}", st.error());
        return false;
      }
    } else {
      log_->Infow("recovery parameters changed, restarting postgres instance", "curRecoveryParameters",
                  ParamsText(current.RecoveryParameters), "newRecoveryParameters",
                  ParamsText(wanted->RecoveryParameters));
      pgm_->SetRecoveryOptions(std::move(*wanted));
      if (auto st = pgm_->Restart(ctx, true); !st) {
        log_->Errorf("failed to restart postgres instance: {}", st.error());
        return false;
      }
    }
  }
  // A standby keeps the slots of the members that follow it, like a master.
  if (auto st = refreshReplicationSlots(ctx, *pgm_, *p.db, *log_); !st) {
    log_->Errorf("error updating replication slots: {}", st.error());
  }
  return true;
}

// A commit waiting for a synchronous standby is released only when that standby next replies,
// and a standby with nothing new to receive replies only every wal_receiver_status_interval
// (10 s by default). After a failover every client's commit waits for the standby just named,
// which by then has received all there is: without a nudge the writes would stall until its
// next periodic reply.
void Keeper::wakeSyncStandbys(const Context& ctx, const std::vector<std::string>& wanted) {
  if (wanted.empty()) return;
  constexpr int kTries = 20;
  constexpr Duration kPause = Duration::Milliseconds(50);
  for (int i = 0; i < kTries; ++i) {
    // The server takes a reload in its own time; a reply it receives before that counts the
    // standby under the old names.
    if (auto standbys = pgm_->GetStreamingStandbys(ctx); standbys) {
      bool streaming = false;
      for (const auto& s : *standbys) {
        if (!s.Name.starts_with(kQuillmarPrefix) ||
            std::ranges::find(wanted, s.Name.substr(kQuillmarPrefix.size())) == wanted.end())
          continue;
        if (s.Synchronous()) {
          if (auto st = pgm_->WakeStandbys(ctx); !st) log_->Warnf("cannot wake the standbys: {}", st.error());
          return;
        }
        streaming = true;
      }
      // None of them streams from this server (a master just promoted, whose standbys still
      // follow the old one): there is nobody to wake, and waiting would only hold back the end
      // of the pass and so the report that the sentinel waits for.
      if (!streaming) return;
    }
    if (ctx.WaitFor(kPause)) return;
  }
}

// F. Parameters, client authentication, restart and bookkeeping.
void Keeper::applyConfiguration(const Context& ctx, Pass& p) {
  const auto& spec = *p.db->Spec;
  const common::Parameters next = pgParameters(ctx, p);
  const common::Parameters current = pgm_->CurParameters();
  auto value = [](const common::Parameters& m, const char* name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
  const std::string cur_sync = value(current, "synchronous_standby_names");
  const std::string next_sync = value(next, "synchronous_standby_names");
  if (spec.SynchronousReplication && cur_sync != next_sync) {
    log_->Infow("needed synchronous_standby_names changed", "prevSyncStandbyNames", cur_sync,
                "syncStandbyNames", next_sync);
  } else if (!spec.SynchronousReplication && !cur_sync.empty()) {
    log_->Infow("sync replication disabled, removing current synchronous_standby_names", "syncStandbyNames",
                cur_sync);
  }

  const std::vector<std::string> changed_names = common::Diff(current, next);
  bool reload = false;
  if (changed_names.empty()) {
    log_->Info("postgres parameters not changed");
  } else {
    log_->Info("postgres parameters changed, reloading postgres instance");
    pgm_->SetParameters(next);
    reload = true;
  }

  if (spec.SynchronousReplication && wait_sync_standbys_synced_) {
    auto in_sync = GetInSyncStandbys(ctx, *pgm_);
    if (!in_sync) {
      log_->Errorf("failed to retrieve current in sync standbys from instance: {}", in_sync.error());
      return;
    }
    const std::vector<std::string> wanted = spec.SynchronousStandbys.value_or(std::vector<std::string>{});
    if (util::CompareStringSliceNoOrder(*in_sync, wanted)) {
      wait_sync_standbys_synced_ = false;
    } else {
      log_->Info(
          "not allowing connection as normal users since synchronous replication is enabled, instance was "
          "down and "
          "not all sync standbys are synced");
    }
  } else {
    wait_sync_standbys_synced_ = false;
  }

  auto hba = generateHBA(cfg_, p.cd, *p.db, wait_sync_standbys_synced_);
  if (!hba) {
    log_->Errorf("failed to generate pg_hba: {}", hba.error());
    return;
  }
  if (*hba == pgm_->CurHba()) {
    log_->Info("postgres hba entries not changed");
  } else {
    log_->Info("postgres hba entries changed, reloading postgres instance");
    pgm_->SetHba(std::move(*hba));
    reload = true;
  }
  if (reload) {
    if (auto st = pgm_->Reload(ctx); !st) {
      log_->Errorf("failed to reload postgres instance: {}", st.error());
    } else if (p.role == common::RoleMaster && spec.SynchronousReplication && cur_sync != next_sync) {
      wakeSyncStandbys(ctx, spec.SynchronousStandbys.value_or(std::vector<std::string>{}));
    }
  }

  // Whether a restart is pending only matters to a keeper allowed to restart by itself: without
  // automaticPgRestart the answer would go unused, so the server is not asked, and pending
  // values wait for a restart for another reason.
  bool restart = false;
  if (p.spec.AutomaticPgRestart.value_or(false)) {
    if (auto r = pgm_->IsRestartRequired(ctx, changed_names); !r) {
      log_->Errorf("failed to check if restart is required: {}", r.error());
    } else {
      restart = *r;
    }
  }
  if (restart) {
    log_->Info("restarting postgres");
    if (auto st = pgm_->Restart(ctx, true); !st)
      log_->Errorf("failed to restart postgres instance: {}", st.error());
  }

  DBLocalState applied = DBState();
  applied.Generation = p.db->Generation;
  applied.Initializing = false;
  if (auto st = saveDBState(std::move(applied)); !st)
    log_->Errorf("failed to save db local state: {}", st.error());
}

}  // namespace quillmar::ha::keeper
