// What a keeper does with its PostgreSQL instance, said as what, not how.
//
// The keeper reaches its instance only through Instance: the Manager (manager.h) is the real
// one, with a data directory, a server process and SQL connections; the keeper's decision tests
// hand in a double that records what the keeper asked for. Every operation that runs a program,
// waits or talks to the server takes a Context and ends with an error when the context does.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "ha/common/parameters.h"
#include "ha/common/role.h"
#include "ha/postgresql/queries.h"

namespace quillmar::ha::postgresql {

enum class RecoveryMode : int {
  None = 0,      // no recovery: a primary
  Standby = 1,   // a streaming standby
  Recovery = 2,  // archive recovery (a point-in-time restore), after which it becomes a primary
};

// How the instance recovers: the mode, and the recovery settings (primary_conninfo,
// primary_slot_name, restore_command, recovery targets) written with the configuration.
struct RecoveryOptions {
  RecoveryMode Mode = RecoveryMode::None;
  common::Parameters RecoveryParameters;

  RecoveryOptions DeepCopy() const { return *this; }
  friend bool operator==(const RecoveryOptions&, const RecoveryOptions&) = default;
};

// What initdb is given.
struct InitConfig {
  std::string Locale;
  std::string Encoding;
  bool DataChecksums = false;
};

// Where another replication group's master listens.
struct QuillmarMaster {
  std::string Host;
  std::string Port;
  friend bool operator==(const QuillmarMaster&, const QuillmarMaster&) = default;
};
// The other groups' masters by group number (decimal text).
using QuillmarMasters = std::map<std::string, QuillmarMaster>;

class Instance {
 public:
  virtual ~Instance() = default;

  // ---- desired and current configuration ----
  // The desired values are what the next start, reload or promotion writes; the current ones
  // are copies taken at the last confirmed start or successful reload.
  virtual void SetParameters(common::Parameters parameters) = 0;
  virtual void SetRecoveryOptions(RecoveryOptions options) = 0;
  virtual void SetHba(std::vector<std::string> lines) = 0;
  virtual common::Parameters CurParameters() const = 0;
  virtual RecoveryOptions CurRecoveryOptions() const = 0;
  virtual std::vector<std::string> CurHba() const = 0;
  virtual void UpdateCurParameters() = 0;
  virtual void UpdateCurRecoveryOptions() = 0;
  virtual void UpdateCurHba() = 0;
  // Set when the instance was found in pre-promote mode: a coordinated promotion is then
  // finished without entering the mode again.
  virtual void SetPgInPrePromoteMode(bool on) = 0;
  virtual bool PgInPrePromoteMode() const = 0;
  virtual const std::string& DataDir() const = 0;
  // The deadline of every single query from now on; the keeper follows its group's cluster
  // spec (requestTimeout) with it.
  virtual void SetRequestTimeout(Duration timeout) = 0;

  // ---- lifecycle ----
  virtual Status Init(const Context& ctx, const InitConfig& config) = 0;
  virtual Status Start(const Context& ctx) = 0;
  // Starts with a temporary configuration file that includes the current postgresql.conf and
  // then the desired parameters.
  virtual Status StartTmpMerged(const Context& ctx) = 0;
  virtual Status Stop(const Context& ctx, bool fast) = 0;
  virtual Result<bool> IsStarted(const Context& ctx) = 0;
  virtual Status StopIfStarted(const Context& ctx, bool fast) = 0;
  // Stops a running server at once, without the shutdown checkpoint (it recovers at its next
  // start): for a server that has just lost the master role, whose shutdown checkpoint would
  // reach the standbys still streaming from it and put them past the new master's switch point.
  // An instance that cannot do better stops the usual way.
  virtual Status StopImmediatelyIfStarted(const Context& ctx) { return StopIfStarted(ctx, true); }
  virtual Status Reload(const Context& ctx) = 0;
  virtual Status Restart(const Context& ctx, bool fast) = 0;
  virtual Status Promote(const Context& ctx) = 0;
  // Promotion that first re-points every other replication group's foreign server here.
  virtual Status QuillmarPromote(const Context& ctx, const std::string& tarv_port,
                                 const QuillmarMasters& masters) = 0;
  // A timeout of zero waits without limit (still bounded by ctx).
  virtual Status WaitReady(const Context& ctx, Duration timeout) = 0;
  virtual Status WaitPromote(const Context& ctx, Duration timeout) = 0;
  virtual Status WaitRecoveryDone(const Context& ctx, Duration timeout) = 0;
  virtual Status RemoveAll(const Context& ctx) = 0;
  virtual Status SetupRoles(const Context& ctx) = 0;

  // ---- filling the data directory from elsewhere ----
  virtual Status SyncFromFollowed(const Context& ctx, const ConnParams& repl_params,
                                  const std::string& slot) = 0;
  virtual Status SyncFromFollowedPGRewind(const Context& ctx, const ConnParams& su_params,
                                          const std::string& password) = 0;
  virtual Status Restore(const Context& ctx, const std::string& command) = 0;

  // ---- probes ----
  virtual Result<Version> BinaryVersion(const Context& ctx) = 0;
  virtual Result<Version> PGDataVersion() = 0;
  virtual Result<bool> IsInitialized() = 0;
  virtual Result<common::Role> GetRole(const Context& ctx) = 0;
  virtual Result<std::string> GetSystemdID() = 0;
  virtual Result<std::string> OlderWalFile() = 0;

  // ---- queries (each bounded by the request timeout) ----
  virtual Status Ping(const Context& ctx) = 0;
  // An instance that cannot be asked is an error, never an answer: a caller that polls takes
  // it as "not yet".
  virtual Result<bool> GetIsInRecovery(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> GetSyncStandbys(const Context& ctx) = 0;
  virtual Result<std::vector<StreamingStandby>> GetStreamingStandbys(const Context& ctx) = 0;
  // Makes every streaming standby reply at once (see postgresql::WakeStandbys).
  virtual Status WakeStandbys(const Context& ctx) = 0;
  // Runs a checkpoint (see postgresql::Checkpoint); an instance that cannot has nothing to do.
  virtual Status Checkpoint(const Context&) { return Ok(); }
  virtual Result<std::vector<std::string>> GetReplicationSlots(const Context& ctx) = 0;
  virtual Status CreateReplicationSlot(const Context& ctx, const std::string& name) = 0;
  virtual Status DropReplicationSlot(const Context& ctx, const std::string& name) = 0;
  virtual Result<bool> GetPGMode(const Context& ctx) = 0;
  virtual Result<int64_t> GetLocalReplGroupId(const Context& ctx) = 0;
  // Whether the library is preloaded and the extension installed. A failed check is an error,
  // not "no extension": a promotion must not take the plain path because a query failed.
  virtual Result<bool> CheckQuillmar(const Context& ctx, const std::string& name) = 0;
  virtual bool HasSslEnabled(const Context& ctx) = 0;
  virtual Result<SystemData> GetSystemData(const Context& ctx) = 0;
  virtual Result<std::vector<TimelineHistory>> GetTimelinesHistory(const Context& ctx, uint64_t timeline) = 0;
  virtual Result<std::map<std::string, std::string>> GetConfigFilePGParameters(const Context& ctx) = 0;
  virtual Result<bool> IsRestartRequired(const Context& ctx, const std::vector<std::string>& changed) = 0;
  virtual Result<FdwServers> GetFdwServersList(const Context& ctx) = 0;
};

}  // namespace quillmar::ha::postgresql
