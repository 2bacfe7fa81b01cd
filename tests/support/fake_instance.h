// A test double of the keeper's PostgreSQL instance: it records what was asked of it, in order,
// answers from plain fields the test sets, and fails an operation whose name the test lists in
// `failures`. Starting, stopping, promoting and initialising change the fields the way a real
// instance would, so that a sequence of keeper passes sees a consistent instance.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ha/postgresql/instance.h"
#include "support/instance_configs.h"

namespace quillmar::testing {

// Answers the keeper's calls from memory, with no server behind it. Operations that can be made to
// fail go through Op, which logs the name if asked and then looks it up in `failures`; QM_TRY
// returns on a failure before any field changes, so a failed operation leaves the instance as it
// was. Configuration takes a second path: the setters fill the desired half of conf_, and a start,
// restart or reload copies it to the current half. The mutex covers the call log alone, so tests
// set the plain fields before another thread uses the instance.
class FakeInstance final : public ha::postgresql::Instance {
 public:
  using Parameters = ha::common::Parameters;
  using RecoveryOptions = ha::postgresql::RecoveryOptions;

  // ---- what the instance is ----
  bool initialized = true;
  // With the defaults a test begins with an initialised data directory whose server is stopped.
  bool started = false;
  // Independent of in_recovery: a sync turns the role to "standby" but leaves in_recovery alone,
  // so a test that needs both sets both.
  std::string role = "master";  // from the recovery marker files
  bool in_recovery = false;
  bool slow_promotion = false;  // a promoted server still answers that it is in recovery
  bool quillmar = false;
  // The server's answer to GetPGMode, kept apart from the manager's own flag that
  // SetPgInPrePromoteMode sets.
  bool pre_promote_mode = false;
  // Cleared by Restart alone; a plain start or a reload leaves it set.
  bool restart_required = false;
  // GetSystemdID answers from this field and GetSystemData from system_data, so a test that
  // changes the identifier has to change it in both.
  std::string system_id = "7000000000000000001";
  std::vector<std::string> slots;
  std::vector<std::string> sync_standbys;
  std::vector<std::string> async_standbys;  // streaming, but not (yet) counted as synchronous
  // Counts failed queries too, since the increment comes before the failure check. Atomic, so a
  // test can read it while another thread queries.
  std::atomic<int> streaming_queries{0};
  std::map<std::string, std::string> config_file_parameters;
  ha::postgresql::SystemData system_data{.SystemID = "7000000000000000001", .TimelineID = 1, .XLogPos = 100};
  std::vector<ha::postgresql::TimelineHistory> history;
  std::string older_wal_file = "000000010000000000000001";
  ha::postgresql::Version version{15, 5};
  ha::postgresql::FdwServers fdw_servers;
  // Start and Restart apply the recovery settings as well but do not touch this copy.
  RecoveryOptions recovery_at_reload;  // the recovery settings the last reload wrote

  // Operation names that fail, with the error message.
  std::map<std::string, std::string> failures;

  // Returns a copy taken under the lock, so the result stays stable while another thread goes on
  // recording.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // The desired values the keeper set.
  Parameters Desired() const { return conf_.parameters; }
  RecoveryOptions DesiredRecovery() const { return conf_.recovery; }
  std::vector<std::string> DesiredHba() const { return conf_.hba; }

  // ---- Instance ----
  void SetParameters(Parameters p) override { conf_.parameters = std::move(p); }
  void SetRecoveryOptions(RecoveryOptions o) override { conf_.recovery = std::move(o); }
  void SetHba(std::vector<std::string> lines) override { conf_.hba = std::move(lines); }
  Parameters CurParameters() const override { return conf_.cur_parameters; }
  RecoveryOptions CurRecoveryOptions() const override { return conf_.cur_recovery; }
  std::vector<std::string> CurHba() const override { return conf_.cur_hba; }
  // The three UpdateCur methods each copy one part of the desired configuration to the current
  // one, without a reload and without an entry in the call log.
  void UpdateCurParameters() override { conf_.cur_parameters = conf_.parameters; }
  void UpdateCurRecoveryOptions() override { conf_.cur_recovery = conf_.recovery; }
  void UpdateCurHba() override { conf_.cur_hba = conf_.hba; }
  void SetPgInPrePromoteMode(bool on) override { manager_pre_promote_ = on; }
  bool PgInPrePromoteMode() const override { return manager_pre_promote_; }
  const std::string& DataDir() const override { return data_dir_; }
  void SetRequestTimeout(Duration timeout) override { request_timeout = timeout; }

  // Leaves `started` alone: an initialised instance runs only after a start or restart.
  Status Init(const Context&, const ha::postgresql::InitConfig&) override {
    QM_TRY(Op("Init"));
    initialized = true;
    role = "master";
    return Ok();
  }
  Status Start(const Context&) override { return DoStart("Start"); }
  Status StartTmpMerged(const Context&) override { return DoStart("StartTmpMerged"); }
  Status Stop(const Context&, bool fast) override {
    // The mode is part of the operation's name: a `failures` entry for "Stop" does not fail a fast
    // stop, which is looked up as "Stop(fast)".
    QM_TRY(Op(fast ? "Stop(fast)" : "Stop"));
    started = false;
    return Ok();
  }
  Result<bool> IsStarted(const Context&) override {
    // Recorded, unlike the other state queries, so expected call lists have to include it.
    QM_TRY(Op("IsStarted"));
    return started;
  }
  Status StopIfStarted(const Context&, bool fast) override {
    // Logged even when the instance is already stopped, so an entry does not prove that a running
    // server was stopped.
    QM_TRY(Op(fast ? "StopIfStarted(fast)" : "StopIfStarted"));
    started = false;
    return Ok();
  }
  Status StopImmediatelyIfStarted(const Context&) override {
    QM_TRY(Op("StopImmediatelyIfStarted"));
    started = false;
    return Ok();
  }
  Status Reload(const Context&) override {
    QM_TRY(Op("Reload"));
    recovery_at_reload = conf_.recovery;
    conf_.Applied();
    return Ok();
  }
  Status Restart(const Context&, bool fast) override {
    QM_TRY(Op(fast ? "Restart(fast)" : "Restart"));
    // Also turns a stopped instance into a started one.
    started = true;
    restart_required = false;
    conf_.Applied();
    return Ok();
  }
  Status Promote(const Context&) override {
    QM_TRY(Op("Promote"));
    role = "master";
    // With slow_promotion set the role is already "master" while GetIsInRecovery still says true,
    // and it stays so until the test clears in_recovery.
    in_recovery = slow_promotion;
    return Ok();
  }
  Status QuillmarPromote(const Context&, const std::string& tarv_port,
                         const ha::postgresql::QuillmarMasters& masters) override {
    QM_TRY(Op("QuillmarPromote"));
    last_tarv_port = tarv_port;
    last_masters = masters;
    role = "master";
    // Ends recovery at once, whatever slow_promotion says.
    in_recovery = false;
    pre_promote_mode = false;
    return Ok();
  }
  // The waits return immediately and look at neither the timeout nor the state; a test plays a
  // timeout by listing the name in `failures`.
  Status WaitReady(const Context&, Duration) override { return Op("WaitReady"); }
  Status WaitPromote(const Context&, Duration) override { return Op("WaitPromote"); }
  Status WaitRecoveryDone(const Context&, Duration) override { return Op("WaitRecoveryDone"); }
  Status RemoveAll(const Context&) override {
    QM_TRY(Op("RemoveAll"));
    // Only this flag changes; role, slots and `started` keep their values.
    initialized = false;
    return Ok();
  }
  Status SetupRoles(const Context&) override { return Op("SetupRoles"); }
  Status SyncFromFollowed(const Context&, const ha::postgresql::ConnParams& params,
                          const std::string& slot) override {
    QM_TRY(Op("SyncFromFollowed"));
    // Stored after the failure check, so a failed sync leaves the values of the last successful
    // one.
    last_sync_params = params;
    last_sync_slot = slot;
    initialized = true;
    role = "standby";
    return Ok();
  }
  Status SyncFromFollowedPGRewind(const Context&, const ha::postgresql::ConnParams& params,
                                  const std::string&) override {
    // The slot argument is ignored here: last_sync_slot still holds what the last full sync was
    // given.
    QM_TRY(Op("SyncFromFollowedPGRewind"));
    last_sync_params = params;
    role = "standby";
    return Ok();
  }
  Status Restore(const Context&, const std::string& command) override {
    QM_TRY(Op("Restore"));
    last_restore_command = command;
    // The role stays as it was, unlike after Init or a sync.
    initialized = true;
    return Ok();
  }
  Result<ha::postgresql::Version> BinaryVersion(const Context&) override {
    // Passing false only keeps the probe out of the log; a `failures` entry still fails it.
    QM_TRY(Op("BinaryVersion", false));
    return version;
  }
  // Shares the field with BinaryVersion, so the two versions are equal, and `failures` has no
  // effect here.
  Result<ha::postgresql::Version> PGDataVersion() override { return version; }
  Result<bool> IsInitialized() override {
    QM_TRY(Op("IsInitialized", false));
    return initialized;
  }
  Result<ha::common::Role> GetRole(const Context&) override {
    QM_TRY(Op("GetRole", false));
    return role;
  }
  Result<std::string> GetSystemdID() override {
    QM_TRY(Op("GetSystemdID", false));
    return system_id;
  }
  Result<std::string> OlderWalFile() override {
    QM_TRY(Op("OlderWalFile", false));
    return older_wal_file;
  }
  Status Ping(const Context&) override { return Op("Ping", false); }
  Result<bool> GetIsInRecovery(const Context&) override {
    QM_TRY(Op("GetIsInRecovery", false));
    return in_recovery;
  }
  Result<std::vector<std::string>> GetSyncStandbys(const Context&) override {
    QM_TRY(Op("GetSyncStandbys", false));
    return sync_standbys;
  }
  Result<std::vector<ha::postgresql::StreamingStandby>> GetStreamingStandbys(const Context&) override {
    ++streaming_queries;
    QM_TRY(Op("GetStreamingStandbys", false));
    std::vector<ha::postgresql::StreamingStandby> out;
    // Synchronous standbys come first, then the asynchronous ones, each in the order the test
    // listed them.
    for (const auto& n : sync_standbys) out.push_back({n, "sync"});
    for (const auto& n : async_standbys) out.push_back({n, "async"});
    return out;
  }
  Status WakeStandbys(const Context&) override { return Op("WakeStandbys"); }
  Status Checkpoint(const Context&) override { return Op("Checkpoint"); }
  Result<std::vector<std::string>> GetReplicationSlots(const Context&) override {
    QM_TRY(Op("GetReplicationSlots", false));
    return slots;
  }
  Status CreateReplicationSlot(const Context&, const std::string& name) override {
    // The slot's name is part of the operation: to fail the creation of slot "a", list
    // "CreateReplicationSlot a".
    QM_TRY(Op("CreateReplicationSlot " + name));
    // Duplicates are not rejected: creating "a" twice lists it twice.
    slots.push_back(name);
    return Ok();
  }
  Status DropReplicationSlot(const Context&, const std::string& name) override {
    QM_TRY(Op("DropReplicationSlot " + name));
    // Removes each entry of that name, and dropping an unknown slot succeeds.
    std::erase(slots, name);
    return Ok();
  }
  Result<bool> GetPGMode(const Context&) override {
    QM_TRY(Op("GetPGMode", false));
    return pre_promote_mode;
  }
  Result<int64_t> GetLocalReplGroupId(const Context&) override { return 1; }
  Result<bool> CheckQuillmar(const Context&, const std::string&) override {
    QM_TRY(Op("CheckQuillmar", false));
    return quillmar;
  }
  bool HasSslEnabled(const Context&) override { return false; }
  Result<ha::postgresql::SystemData> GetSystemData(const Context&) override {
    QM_TRY(Op("GetSystemData", false));
    return system_data;
  }
  Result<std::vector<ha::postgresql::TimelineHistory>> GetTimelinesHistory(const Context&,
                                                                           uint64_t) override {
    QM_TRY(Op("GetTimelinesHistory", false));
    return history;
  }
  Result<std::map<std::string, std::string>> GetConfigFilePGParameters(const Context&) override {
    QM_TRY(Op("GetConfigFilePGParameters", false));
    return config_file_parameters;
  }
  Result<bool> IsRestartRequired(const Context&, const std::vector<std::string>&) override {
    QM_TRY(Op("IsRestartRequired", false));
    return restart_required;
  }
  Result<ha::postgresql::FdwServers> GetFdwServersList(const Context&) override { return fdw_servers; }

  // What the last calls were given.
  std::optional<Duration> request_timeout;
  std::string last_tarv_port;
  ha::postgresql::QuillmarMasters last_masters;
  ha::postgresql::ConnParams last_sync_params;
  std::string last_sync_slot;
  std::string last_restore_command;

 private:
  // Records an operation (probes are not recorded: they would drown what a test looks for) and
  // fails it when listed.
  Status Op(const std::string& name, bool record = true) {
    {
      // The name is logged before the failure check, so a failed operation still shows up in
      // Calls().
      std::lock_guard lock(mu_);
      if (record) calls_.push_back(name);
    }
    // The match is on the whole name, and the entry is not used up: the operation keeps failing
    // until the test erases it.
    if (auto it = failures.find(name); it != failures.end()) return Fail(it->second);
    return Ok();
  }
  // Both kinds of start have the same effect and differ only in the logged name. A failed one
  // leaves the current configuration unapplied.
  Status DoStart(const char* name) {
    QM_TRY(Op(name));
    started = true;
    conf_.Applied();
    return Ok();
  }

  // Mutable because the const Calls() has to lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  InstanceConfigs conf_;
  bool manager_pre_promote_ = false;
  std::string data_dir_ = "/nonexistent/postgres";
};

}  // namespace quillmar::testing
