// The Manager: a keeper's handle on one local PostgreSQL data directory and the server that
// runs on it.
//
// It runs the server's own programs from PgBinPath (initdb, postgres, pg_ctl, pg_basebackup,
// pg_rewind) through the project's process runner: an argument vector, never a shell (the
// operator's restore command is the one exception), each program in a process group of its
// own that is killed when the caller's context ends. The programs' output goes to the daemon's
// own streams and is captured for error messages. Passwords reach the programs only through
// files of mode 0600 in the keeper's directory that are deleted on every way out (and, left by
// a crash, when the next Manager is made), never through an argument. The server and the
// programs that write into the data directory are fenced (core/fence.h): they do not outlive
// a daemon that dies.
//
// The server is a child of the daemon, started only by Start/StartTmpMerged and stopped only
// through pg_ctl. When the Manager is destroyed with its server still running (the keeper ends
// without having stopped it), the server gets a fast shutdown and, should it linger, is killed:
// no server outlives the keeper that started it.
//
// Configuration files are regenerated whole from the desired configuration at every start,
// reload and promotion (conf.cpp); the current configuration is a copy of the desired one
// taken when a start was confirmed by the pid file or a reload succeeded.
//
// Threads: the keeper's state-machine task is the only caller that changes the configuration
// or starts, stops, reloads or promotes; its state-reporting task calls the read-only probes
// and the queries concurrently with it. The desired and current values are guarded by a
// mutex, so a probe never reads a value that is being replaced.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/process.h"
#include "ha/postgresql/instance.h"
#include "logger/logger.h"
#include "pg/connect.h"
#include "pg/keeping_connector.h"

namespace quillmar::ha::postgresql {

// The files the manager writes or watches in the data directory.
inline constexpr const char* kPostgresqlConf = "postgresql.conf";
inline constexpr const char* kTempPostgresqlConf = "quillmar-temp-postgresql.conf";
inline constexpr const char* kPgHbaConf = "pg_hba.conf";
inline constexpr const char* kRecoveryConf = "recovery.conf";
inline constexpr const char* kStandbySignal = "standby.signal";
inline constexpr const char* kRecoverySignal = "recovery.signal";
inline constexpr const char* kPromoteTriggerFile = "quillmar-promote.signal";
inline constexpr const char* kPostgresqlAutoConf = "postgresql.auto.conf";

// pg_ctl status found no usable data directory (exit status 4): no server can be running there.
extern const Error ErrUnknownPostgresState;  // "unknown postgres state"

struct ManagerConfig {
  std::string PgBinPath;  // directory of the server programs
  // The keeper's data directory; the instance lives in its "postgres" subdirectory.
  std::string DataDir;
  ConnParams LocalConnParams;  // the keeper's local superuser connection
  ConnParams ReplConnParams;   // a local replication connection
  std::string SUAuthMethod;    // "trust", "md5" or "scram-sha-256"
  std::string SUUsername;
  std::string SUPassword;
  std::string SUSSLCert;
  std::string SUSSLKey;
  std::string SSLRootCert;  // for connections to other instances
  std::string SSLMode;
  std::string ReplAuthMethod;
  std::string ReplUsername;
  std::string ReplPassword;
  // The deadline of every single query, until SetRequestTimeout changes it.
  Duration RequestTimeout = Duration::Seconds(10);
  // How long a started server may take to write its pid file before the start fails with
  // "instance still starting" (the server is left running).
  Duration StartTimeout = Duration::Seconds(60);
  // The bound of every run of pg_ctl and initdb, so that a hung program cannot hold the
  // keeper forever (pg_ctl -w itself gives up after a minute).
  Duration CommandTimeout = Duration::Minutes(5);
  // How long a coordinated promotion waits for the server to leave recovery in one call; a
  // promotion that takes longer (a standby replaying a long backlog) is waited for again by the
  // next call.
  Duration PromoteTimeout = Duration::Seconds(60);
};

// A crash leaves the data directory's postmaster.pid behind, and pg_ctl takes any live process
// with that pid for the server: once the pid is reused (a rebooted machine, a busy pid space),
// `pg_ctl status` reports a stranger as the running server and `pg_ctl stop` sends it the
// shutdown signal. A server always runs with its data directory as working directory, so a
// file whose pid is a live process elsewhere, or a zombie, cannot be the server's: it is
// removed (with a warning), as the server itself would on its next start. A file whose pid is
// gone, or belongs to a process this user cannot inspect, is left to pg_ctl. Returns whether it
// removed the file.
bool RemoveStalePostmasterPid(const std::string& data_dir, logger::Logger& log);

class Manager final : public Instance {
 public:
  Manager(ManagerConfig config, std::shared_ptr<logger::Logger> log,
          std::shared_ptr<pg::Connector> connector);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- desired and current configuration ----
  void SetParameters(common::Parameters parameters) override;
  void SetRecoveryOptions(RecoveryOptions options) override;
  void SetHba(std::vector<std::string> lines) override;
  common::Parameters CurParameters() const override;
  RecoveryOptions CurRecoveryOptions() const override;
  std::vector<std::string> CurHba() const override;
  void UpdateCurParameters() override;
  void UpdateCurRecoveryOptions() override;
  void UpdateCurHba() override;
  void SetPgInPrePromoteMode(bool on) override { pre_promote_mode_ = on; }
  bool PgInPrePromoteMode() const override { return pre_promote_mode_; }
  const std::string& DataDir() const override { return data_dir_; }
  void SetRequestTimeout(Duration timeout) override { request_timeout_ns_ = timeout.Nanoseconds(); }
  Duration RequestTimeout() const { return Duration(request_timeout_ns_.load()); }

  // ---- lifecycle ----
  // initdb with the superuser; its password goes through a "pwfile" temporary file for
  // password methods (not with a client certificate). A failed initdb leaves no data directory.
  Status Init(const Context& ctx, const InitConfig& config) override;
  Status Start(const Context& ctx) override;
  Status StartTmpMerged(const Context& ctx) override;
  // pg_ctl stop -w; "-m fast" when fast (pg_ctl's own default mode otherwise).
  Status Stop(const Context& ctx, bool fast) override;
  // Whether the server runs, by pg_ctl status's rules (read in process): started, not
  // started, ErrUnknownPostgresState (no usable data directory), or "cannot get instance
  // state: <cause>" for a PID file that cannot be read.
  Result<bool> IsStarted(const Context& ctx) override;
  // Stops only a running server and checks that it stopped ("failed to stop"); an unknown
  // state counts as not running.
  Status StopIfStarted(const Context& ctx, bool fast) override;
  // As StopIfStarted, with "-m immediate".
  Status StopImmediatelyIfStarted(const Context& ctx) override;
  Status Reload(const Context& ctx) override;
  Status Restart(const Context& ctx, bool fast) override;
  // pg_ctl promote -w, then the configuration files are rewritten for the desired state.
  Status Promote(const Context& ctx) override;
  Status QuillmarPromote(const Context& ctx, const std::string& tarv_port,
                         const QuillmarMasters& masters) override;
  Status WaitReady(const Context& ctx, Duration timeout) override;
  Status WaitPromote(const Context& ctx, Duration timeout) override;
  Status WaitRecoveryDone(const Context& ctx, Duration timeout) override;
  // Deletes the data directory, refusing while the instance runs.
  Status RemoveAll(const Context& ctx) override;
  Status SetupRoles(const Context& ctx) override;

  // ---- filling the data directory from elsewhere ----
  Status SyncFromFollowed(const Context& ctx, const ConnParams& repl_params,
                          const std::string& slot) override;
  Status SyncFromFollowedPGRewind(const Context& ctx, const ConnParams& su_params,
                                  const std::string& password) override;
  Status Restore(const Context& ctx, const std::string& command) override;

  // ---- probes ----
  // The server program's version ("postgres -V"); remembered while the program file is the
  // same one, since it is asked on every configuration write.
  Result<Version> BinaryVersion(const Context& ctx) override;
  // The version in the data directory's PG_VERSION.
  Result<Version> PGDataVersion() override;
  Result<bool> IsInitialized() override;
  // "standby" when the recovery marker (recovery.conf before 12, standby.signal from 12 on)
  // exists, "master" otherwise.
  Result<common::Role> GetRole(const Context& ctx) override;
  // The database system identifier from the control file, in decimal.
  Result<std::string> GetSystemdID() override;
  // The oldest complete WAL segment in the data directory; empty when there is none.
  Result<std::string> OlderWalFile() override;

  // ---- queries ----
  Status Ping(const Context& ctx) override;
  Result<bool> GetIsInRecovery(const Context& ctx) override;
  Result<std::vector<std::string>> GetSyncStandbys(const Context& ctx) override;
  Result<std::vector<StreamingStandby>> GetStreamingStandbys(const Context& ctx) override;
  Status WakeStandbys(const Context& ctx) override;
  Status Checkpoint(const Context& ctx) override;
  Result<std::vector<std::string>> GetReplicationSlots(const Context& ctx) override;
  Status CreateReplicationSlot(const Context& ctx, const std::string& name) override;
  Status DropReplicationSlot(const Context& ctx, const std::string& name) override;
  Result<bool> GetPGMode(const Context& ctx) override;
  Result<int64_t> GetLocalReplGroupId(const Context& ctx) override;
  // Whether the library is preloaded and the extension installed. The preloaded libraries are
  // read once per postmaster: the setting only changes with a new one.
  Result<bool> CheckQuillmar(const Context& ctx, const std::string& name) override;
  bool HasSslEnabled(const Context& ctx) override;
  Result<SystemData> GetSystemData(const Context& ctx) override;
  // A timeline's history, remembered for the running postmaster: the file of an existing
  // timeline never changes, and only a server that was stopped meanwhile (a rewind, a base
  // backup, a restore) can hold another one under the same number.
  Result<std::vector<TimelineHistory>> GetTimelinesHistory(const Context& ctx, uint64_t timeline) override;
  Result<std::map<std::string, std::string>> GetConfigFilePGParameters(const Context& ctx) override;
  Result<bool> IsRestartRequired(const Context& ctx, const std::vector<std::string>& changed) override;
  Result<FdwServers> GetFdwServersList(const Context& ctx) override;

  // ---- coordinated promotion's pieces ----
  // Re-points, on another group's primary reached by connstr, the foreign server of this
  // group to this machine (host name, port, transport port), unless it already points here.
  Status UpdateRemoteForeignServer(const Context& ctx, const std::string& connstr, int64_t local_group,
                                   int local_port, int tarv_port, const std::string& server_name);
  // The connection string that reaches the group behind a foreign server, as the superuser.
  std::string getFdwConnString(const Context& ctx, const FdwServerRecord& record);

  // ---- configuration files (conf.cpp) ----
  Status writeConfs(const Context& ctx, bool temporary);
  Status writeConf(bool temporary, bool with_recovery_parameters);
  Status writePgHba();
  Status writeRecoveryConf();
  Status writeStandbySignal();
  Status writeRecoverySignal();
  Status writePromoteTriggerFile();
  Status cleanupPostgresqlAutoConf();
  Status setPrePromoteFlagPostgresqlAutoConf(bool on);

 private:
  // pg_ctl stop -w, with "-m <mode>" unless mode is null.
  Status stopWithMode(const Context& ctx, const char* mode);
  Status stopIfStarted(const Context& ctx, const char* mode);
  // The promotion of a server that entered pre-promote mode: keeps the promote trigger in place
  // until the server has left recovery, then answers; an error while it is still in recovery.
  Status awaitPromotion(const Context& ctx);

  struct ServerOutput;

  // A program run with the common output handling (program.h), bounded by CommandTimeout so
  // that a hung pg_ctl or initdb cannot hold the caller forever.
  Status RunBounded(const Context& ctx, std::vector<std::string> argv,
                    FenceAction fence = FenceAction::kNone);
  Status start(const Context& ctx, std::vector<std::string> extra_args);
  std::string Program(const char* name) const { return config_.PgBinPath + "/" + name; }
  std::string InData(std::string_view name) const;
  // A child of ctx bounded by the request timeout.
  std::pair<Context, Context::CancelFunc> Request(const Context& ctx) const;
  // Runs one query function of queries.h, query(bounded ctx, connector, params, args...), under
  // the request timeout: the one way every query of the manager is bounded.
  template <typename Query, typename... Args>
  auto Bounded(const Context& ctx, pg::Connector& connector, const ConnParams& params, Query&& query,
               Args&&... args) {
    auto [rctx, cancel] = Request(ctx);
    struct Cancel {
      Context::CancelFunc& fn;
      ~Cancel() { fn(); }
    } done{cancel};
    return std::invoke(std::forward<Query>(query), rctx, connector, params, std::forward<Args>(args)...);
  }
  // The same over the local superuser connection, which is kept (see local_).
  template <typename Query, typename... Args>
  auto Local(const Context& ctx, Query&& query, Args&&... args) {
    return Bounded(ctx, *local_, config_.LocalConnParams, std::forward<Query>(query),
                   std::forward<Args>(args)...);
  }
  void UpdateCurrent();
  // Ends the running server at destruction: fast shutdown, then kill.
  void EndServer();
  // The running postmaster as its pid file names it (pid and start time); nullopt without a
  // readable pid file.
  std::optional<std::string> PostmasterIdentity() const;
  // shared_preload_libraries of the running server, remembered for its postmaster.
  Result<std::string> SharedPreloadLibraries(const Context& ctx);

  ManagerConfig config_;
  std::string data_dir_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<pg::Connector> connector_;
  // The local superuser session, kept between queries: the collection and the state machine ask
  // the server a few questions every few seconds, and a new session for each (a server process
  // and a SCRAM exchange) cost more than the questions. It is given up whenever this manager
  // stops or starts the server. Replication connections and connections to other servers stay
  // one per call: a kept replication connection would hold a WAL sender slot and show in
  // pg_stat_replication.
  std::shared_ptr<pg::KeepingConnector> local_;

  mutable std::mutex mu_;  // the desired and current configuration
  common::Parameters parameters_;
  RecoveryOptions recovery_options_;
  std::vector<std::string> hba_;
  common::Parameters cur_parameters_;
  RecoveryOptions cur_recovery_options_;
  std::vector<std::string> cur_hba_;
  bool pre_promote_mode_ = false;
  // Read by the state-reporting task's queries while the state machine may change it.
  std::atomic<int64_t> request_timeout_ns_;

  // The server started by this manager, and earlier ones that had not ended when a new start
  // began (a start that timed out leaves its server running).
  std::unique_ptr<Process> server_;
  std::vector<std::unique_ptr<Process>> earlier_servers_;
  std::shared_ptr<ServerOutput> server_output_;

  std::mutex version_mu_;
  struct VersionCache {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtime_ns = 0;
    Version version;
  };
  std::optional<VersionCache> version_cache_;

  std::mutex preload_mu_;
  struct PreloadCache {
    std::string postmaster;  // PostmasterIdentity() when the value was read
    std::string libraries;
  };
  std::optional<PreloadCache> preload_cache_;

  std::mutex history_mu_;
  struct HistoryCache {
    std::string postmaster;  // PostmasterIdentity() when the history was read
    uint64_t timeline = 0;
    std::vector<TimelineHistory> history;
  };
  std::optional<HistoryCache> history_cache_;
};

}  // namespace quillmar::ha::postgresql
