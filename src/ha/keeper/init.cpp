// Producing a data directory for a newly assigned database, by the database's init mode.
//
// Before any destructive step the local state records the new database with the initialising
// flag set, so a pass that dies half-way leaves the flag on disk and the next pass wipes the
// directory and starts the same init mode again from the beginning ("existing", which deletes
// nothing, never sets the flag).
#include "ha/keeper/keeper.h"
#include "ha/keeper/pgconfig.h"
#include "ha/keeper/report.h"

namespace quillmar::ha::keeper {

namespace {

const cluster::DB* FindDBByUID(const cluster::ClusterData& cd, const std::string& uid) {
  auto it = cd.DBs.find(uid);
  return it == cd.DBs.end() ? nullptr : &it->second;
}

}  // namespace

// A restore that the operator asked to run over the data directory as it is ("pitr" with
// doNotRemovePgdata) keeps it through the clean-up too: the directory may hold what the
// restore command needs.
bool Keeper::cleanupFailedInit(const Context& ctx, const Pass& p) {
  log_->Warn("db failed to initialize or resync");
  if (!Step(stopInstance(ctx), "failed to stop pg instance")) return false;
  const auto& spec = *p.db->Spec;
  const bool keep = spec.InitMode == cluster::DBInitModePITR && spec.PITRConfig &&
                    spec.PITRConfig->DoNotRemovePgdata;
  if (keep) {
    log_->Info("keeping the postgres data dir: the restore asks not to remove it");
  } else if (!Step(pgm_->RemoveAll(ctx), "failed to remove the postgres data dir")) {
    return false;
  }
  if (!Step(saveDBState(DBLocalState{}), "failed to save db local state")) return false;
  return true;
}

bool Keeper::initialize(const Context& ctx, Pass& p) {
  auto initialized = pgm_->IsInitialized();
  if (!initialized) {
    log_->Errorf("failed to detect if instance is initialized: {}", initialized.error());
    return false;
  }
  log_->Infow("current db UID different than cluster data db UID", "db", DBState().UID, "cdDB", p.db->UID);
  pgm_->SetRecoveryOptions({});
  wait_sync_standbys_synced_ = false;

  const auto& mode = p.db->Spec->InitMode;
  bool done = false;
  if (mode == cluster::DBInitModeNew) {
    done = initNew(ctx, p);
  } else if (mode == cluster::DBInitModeExisting) {
    return initExisting(ctx, p);
  } else if (mode == cluster::DBInitModePITR) {
    done = initPITR(ctx, p);
  } else if (mode == cluster::DBInitModeResync) {
    done = initResync(ctx, p, *initialized);
  }
  if (done) {
    // The instance is made: from here on a failure (a slot, a start, the store) or a restart of
    // the daemon must be continued by the next pass, not taken for a failed initialisation that
    // wipes the new data directory and runs a restore or a copy again.
    DBLocalState made = DBState();
    made.Initializing = false;
    return Step(saveDBState(std::move(made)), "failed to save db local state");
  }
  if (mode == cluster::DBInitModeNew || mode == cluster::DBInitModePITR || mode == cluster::DBInitModeResync)
    return false;
  if (mode == cluster::DBInitModeNone) {
    log_->Error(
        "different local dbUID but init mode is none, this shouldn't happen. Something bad happened to the "
        "keeper "
        "data. Check that keeper data is on a persistent volume and that the keeper state files weren't "
        "removed");
    return false;
  }
  log_->Errorw("unknown db init mode", "initMode", mode);
  return false;
}

// With includePreviousConfig, what the fresh instance's own configuration files set is kept in
// the local state (and merged under the user's parameters from then on).
bool Keeper::readInitParameters(const Context& ctx, bool fatal) {
  auto params = pgm_->GetConfigFilePGParameters(ctx);
  auto fail = [&](const char* what, const Error& e) {
    if (fatal) {
      log_->Errorw(what, "error", e.Message());
    } else {
      log_->Errorf("{}: {}", what, e);
    }
    return false;
  };
  if (!params) return fail("failed to retrieve postgres parameters", params.error());
  DBLocalState state = DBState();
  state.InitPGParameters = common::Parameters(params->begin(), params->end());
  if (auto st = saveDBState(std::move(state)); !st) return fail("failed to save db local state", st.error());
  return true;
}

bool Keeper::initNew(const Context& ctx, Pass& p) {
  const auto& spec = *p.db->Spec;
  log_->Info("initializing the database cluster");
  if (!Step(saveDBState(DBLocalState{.UID = p.db->UID, .Generation = 0, .Initializing = true}),
            "failed to save db local state"))
    return false;
  pgm_->SetParameters(pgParameters(ctx, p));
  if (!Step(stopInstance(ctx), "failed to stop pg instance")) return false;
  if (!Step(pgm_->RemoveAll(ctx), "failed to remove the postgres data dir")) return false;
  postgresql::InitConfig init;
  if (spec.NewConfig) {
    init.Locale = spec.NewConfig->Locale;
    init.Encoding = spec.NewConfig->Encoding;
    init.DataChecksums = spec.NewConfig->DataChecksums;
  }
  if (!Step(pgm_->Init(ctx, init), "failed to initialize postgres database cluster")) return false;
  if (!Step(pgm_->StartTmpMerged(ctx), "failed to start instance")) return false;
  if (!Step(pgm_->WaitReady(ctx, *p.spec.DBWaitReadyTimeout), "timeout waiting for instance to be ready"))
    return false;
  if (spec.IncludeConfig && !readInitParameters(ctx, false)) return false;
  log_->Info("setting roles");
  if (!Step(pgm_->SetupRoles(ctx), "failed to setup roles")) return false;
  if (!Step(stopInstance(ctx), "failed to stop pg instance")) return false;
  return true;
}

bool Keeper::initExisting(const Context& ctx, Pass& p) {
  if (!Step(saveDBState(DBLocalState{.UID = p.db->UID, .Generation = 0, .Initializing = false}),
            "failed to save db local state"))
    return false;
  pgm_->SetParameters(pgParameters(ctx, p));
  if (!Step(stopInstance(ctx), "failed to stop pg instance")) return false;
  if (!Step(pgm_->StartTmpMerged(ctx), "failed to start instance")) return false;
  if (!Step(pgm_->WaitReady(ctx, *p.spec.DBWaitReadyTimeout), "timeout waiting for instance to be ready"))
    return false;
  if (p.db->Spec->IncludeConfig && !readInitParameters(ctx, false)) return false;
  if (!Step(stopInstance(ctx), "failed to stop pg instance")) return false;
  return true;
}

// A point-in-time restore's failures go to the keeper's "fatal" remote-log key as well, so an
// operator sees them; the process does not end.
bool Keeper::initPITR(const Context& ctx, Pass& p) {
  const auto& spec = *p.db->Spec;
  log_->Info("restoring the database cluster");
  if (!Step(saveDBState(DBLocalState{.UID = p.db->UID, .Generation = 0, .Initializing = true}),
            "failed to save db local state"))
    return false;
  auto fatal = [&](const char* what, const Error& e) {
    klog_->FErrorw(what, "error", e.Message());
    return false;
  };
  const cluster::PITRConfig pitr = spec.PITRConfig.value_or(cluster::PITRConfig{});
  pgm_->SetParameters(pgParameters(ctx, p));
  if (auto st = stopInstance(ctx); !st) return fatal("failed to stop pg instance", st.error());
  if (!pitr.DoNotRemovePgdata) {
    if (auto st = pgm_->RemoveAll(ctx); !st)
      return fatal("failed to remove the postgres data dir", st.error());
  }
  log_->Info("executing DataRestoreCommand");
  if (auto st = pgm_->Restore(ctx, pitr.DataRestoreCommand); !st) {
    return fatal("failed to restore postgres database cluster", st.error());
  }
  const bool external = spec.FollowConfig && spec.FollowConfig->Type == cluster::FollowTypeExternal;
  pgm_->SetRecoveryOptions(
      createRecoveryOptions(external ? postgresql::RecoveryMode::Standby : postgresql::RecoveryMode::Recovery,
                            external ? spec.FollowConfig->StandbySettings : std::nullopt,
                            pitr.ArchiveRecoverySettings, pitr.RecoveryTargetSettings));
  if (auto st = pgm_->StartTmpMerged(ctx); !st) return fatal("failed to start instance", st.error());
  const Duration sync_timeout = *p.spec.SyncTimeout;
  if (!external) {
    log_->Infof("waiting for recovery to be completed with timeout = {}", sync_timeout.String());
    if (auto st = pgm_->WaitRecoveryDone(ctx, sync_timeout); !st)
      return fatal("recovery not finished", st.error());
    log_->Info("recovery completed");
    pgm_->SetRecoveryOptions({});
  }
  if (auto st = pgm_->WaitReady(ctx, sync_timeout); !st)
    return fatal("timeout waiting for instance to be ready", st.error());
  if (spec.IncludeConfig && !readInitParameters(ctx, true)) return false;
  if (auto st = stopInstance(ctx); !st) return fatal("failed to stop pg instance", st.error());
  return true;
}

bool Keeper::initResync(const Context& ctx, Pass& p, bool initialized) {
  log_->Info("resyncing the database cluster");
  if (!Step(saveDBState(DBLocalState{.UID = p.db->UID, .Generation = 0, .Initializing = true}),
            "failed to save db local state"))
    return false;
  if (!Step(stopInstance(ctx), "failed to stop pg instance")) return false;
  pgm_->SetParameters(pgParameters(ctx, p));
  std::string system_id;
  if (initialized) {
    auto id = pgm_->GetSystemdID();
    if (!id) {
      log_->Errorf("error retrieving systemd ID: {}", id.error());
      return false;
    }
    system_id = *id;
  } else {
    log_->Info("database cluster not initialized");
  }
  const auto& follow = p.db->Spec->FollowConfig;
  const cluster::DB* followed = follow ? FindDBByUID(p.cd, follow->DBUID) : nullptr;
  if (followed == nullptr) {
    log_->Errorw("no db data available for followed db", "followedDB", follow ? follow->DBUID : "");
    return false;
  }
  // Only the same database lineage can be rewound, and only against an existing master.
  bool try_rewind = initialized && system_id == followed->Status.SystemID;
  const cluster::DB* master = FindDBByUID(p.cd, p.cd.Cluster->Status.Master);
  if (try_rewind && master == nullptr) {
    log_->Warn("no current master, disabling pg_rewind for this resync");
    try_rewind = false;
  }
  if (!Step(resync(ctx, p, master, *followed, try_rewind), "failed to resync from followed instance"))
    return false;
  if (!Step(pgm_->Start(ctx), "failed to start instance")) return false;
  if (!try_rewind) return true;

  // A rewound standby must be able to follow; otherwise it is copied again in full.
  bool full = false;
  if (auto st = pgm_->WaitReady(ctx, *p.spec.DBWaitReadyTimeout); !st) {
    log_->Error(
        "pg_rewinded standby is not accepting connection. it's probably waiting for unavailable wals. "
        "Forcing a "
        "full resync");
    full = true;
  } else {
    // A state collected only in part (no timeline) proves nothing about the branch: the pass
    // ends, and the initialisation left unfinished is wiped and redone by the next one.
    auto state = GetPGState(ctx);
    if (!state) {
      log_->Errorf("cannot get current pgstate: {}", state.error());
      return false;
    }
    if (!state->Healthy) {
      log_->Error("cannot get current pgstate: the instance's state could be read only in part");
      return false;
    }
    full = isDifferentTimelineBranch(*followed, *state, *log_);
  }
  if (full) {
    if (auto st = stopInstance(ctx); !st) {
      log_->Errorf("failed to stop pg instance: {}", st.error());
      return false;
    }
    if (auto st = resync(ctx, p, master, *followed, false); !st) {
      log_->Errorf("failed to resync from followed instance: {}", st.error());
      return false;
    }
  }
  return true;
}

Status Keeper::resync(const Context& ctx, const Pass& p, const cluster::DB* master,
                      const cluster::DB& followed, bool try_pg_rewind) {
  const cluster::DB& db = *p.db;
  const postgresql::ConnParams repl = getReplConnParams(cfg_, db, followed);
  cluster::StandbySettings standby;
  standby.PrimaryConninfo = repl.ConnString();
  standby.PrimarySlotName = std::string(kQuillmarPrefix) + db.UID;
  const auto standby_options =
      createRecoveryOptions(postgresql::RecoveryMode::Standby, standby, std::nullopt, std::nullopt);

  if (try_pg_rewind && master != nullptr && !cfg_.PgSUUsername.empty() && !cfg_.PgSUPassword.empty() &&
      db.Spec->UsePgrewind) {
    log_->Infow("syncing using pg_rewind", "masterDB", master->UID, "keeper",
                followed.Spec ? followed.Spec->KeeperUID : "");
    if (auto st = pgm_->SyncFromFollowedPGRewind(ctx, getSUConnParams(cfg_, db, *master), cfg_.PgSUPassword);
        st) {
      pgm_->SetRecoveryOptions(standby_options);
      return Ok();
    } else {
      log_->Errorw("error syncing with pg_rewind", "error", st.error().Message());
    }
  }

  // A slot holds the WAL the copy needs from its start; server 10 cannot take one for a base
  // backup.
  std::string slot;
  if (auto v = pgm_->BinaryVersion(ctx); !v) {
    log_->Warnf("failed to get postgres binary version: {}", v.error());
  } else if ((v->Major == 9 && v->Minor >= 6) || v->Major > 10) {
    slot = std::string(kQuillmarPrefix) + db.UID;
  }
  if (auto st = pgm_->RemoveAll(ctx); !st)
    return Fail(Errorf("failed to remove the postgres data dir: {}", st.error()));
  const std::string keeper = followed.Spec ? followed.Spec->KeeperUID : "";
  if (log_->Enabled(logger::Level::kDebug)) {
    postgresql::ConnParams shown = repl;
    if (shown.Isset("password")) shown.Set("password", "******");
    log_->Debugw("syncing from followed db", "followedDB", followed.UID, "keeper", keeper, "replConnParams",
                 shown.ConnString());
  } else {
    log_->Infow("syncing from followed db", "followedDB", followed.UID, "keeper", keeper);
  }
  if (auto st = pgm_->SyncFromFollowed(ctx, repl, slot); !st)
    return Fail(Errorf("sync error: {}", st.error()));
  log_->Info("sync succeeded");
  pgm_->SetRecoveryOptions(standby_options);
  return Ok();
}

}  // namespace quillmar::ha::keeper
