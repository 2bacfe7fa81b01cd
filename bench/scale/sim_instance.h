// A simulated PostgreSQL instance for running many keepers in one process: no server, no data
// directory, only the state a real instance would be in after what the keeper asked of it.
// Every member of a simulated group has the same system and sits at the same WAL position, so
// standbys are always caught up. The keeper's state machine and its reporting task call it
// from two tasks, so every call takes the one lock.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "ha/postgresql/instance.h"
#include "support/instance_configs.h"

namespace quillmar::bench {

// Answers a keeper's instance calls from a few in-memory fields. Setup and role calls write the
// initialized flag and the role, start and stop calls write the started flag, and the query calls
// read these back or return constants. Configuration is held in two sets, requested and current,
// which the Set, Update and Cur methods write, copy and read. No order of calls is enforced:
// starting an uninitialized instance succeeds, for example. Shared mutable state is reached
// through Locked, while constants and the directory are read without it.
class SimInstance final : public ha::postgresql::Instance {
  // Defined before its first use: its return type is deduced.
  template <typename F>
  auto Locked(F&& f) const {
    // The mutex is not recursive, so f must not call another method that goes through Locked, or
    // the thread blocks on itself. The result is returned by value, so a getter's copy is made
    // before the lock is released.
    std::lock_guard lock(mu_);
    return f();
  }

 public:
  using Parameters = ha::common::Parameters;
  using RecoveryOptions = ha::postgresql::RecoveryOptions;

  explicit SimInstance(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  void SetParameters(Parameters p) override {
    // Only the requested set changes here; CurParameters keeps returning the old map until the
    // current set is updated. Recovery options and HBA lines work the same way.
    Locked([&] { conf_.parameters = std::move(p); });
  }
  void SetRecoveryOptions(RecoveryOptions o) override {
    Locked([&] { conf_.recovery = std::move(o); });
  }
  void SetHba(std::vector<std::string> lines) override {
    Locked([&] { conf_.hba = std::move(lines); });
  }
  Parameters CurParameters() const override {
    return Locked([&] { return conf_.cur_parameters; });
  }
  RecoveryOptions CurRecoveryOptions() const override {
    return Locked([&] { return conf_.cur_recovery; });
  }
  std::vector<std::string> CurHba() const override {
    return Locked([&] { return conf_.cur_hba; });
  }
  void UpdateCurParameters() override {
    Locked([&] { conf_.cur_parameters = conf_.parameters; });
  }
  void UpdateCurRecoveryOptions() override {
    Locked([&] { conf_.cur_recovery = conf_.recovery; });
  }
  void UpdateCurHba() override {
    Locked([&] { conf_.cur_hba = conf_.hba; });
  }
  void SetPgInPrePromoteMode(bool on) override {
    Locked([&] { pre_promote_ = on; });
  }
  bool PgInPrePromoteMode() const override {
    return Locked([&] { return pre_promote_; });
  }
  // Returning a reference without the lock works because the string is const and set once in the
  // constructor.
  const std::string& DataDir() const override { return data_dir_; }
  void SetRequestTimeout(Duration) override {}

  Status Init(const Context&, const ha::postgresql::InitConfig&) override {
    return Locked([&] {
      initialized_ = true;
      role_ = "master";
      return Ok();
    });
  }
  Status Start(const Context&) override { return DoStart(); }
  Status StartTmpMerged(const Context&) override { return DoStart(); }
  Status Stop(const Context&, bool) override {
    // The comma expression clears the flag first and then yields Ok() as the result. The role is
    // kept, so a stopped standby that starts again is still a standby.
    return Locked([&] { return started_ = false, Ok(); });
  }
  Result<bool> IsStarted(const Context&) override {
    return Locked([&] { return started_; });
  }
  // Needs no check of the flag, since stopping a stopped instance just clears it again. It holds
  // no lock itself because Stop takes it.
  Status StopIfStarted(const Context& ctx, bool fast) override { return Stop(ctx, fast); }
  Status Reload(const Context&) override {
    return Locked([&] { return conf_.Applied(), Ok(); });
  }
  Status Restart(const Context&, bool) override { return DoStart(); }
  Status Promote(const Context&) override {
    return Locked([&] { return role_ = "master", Ok(); });
  }
  Status QuillmarPromote(const Context& ctx, const std::string&,
                         const ha::postgresql::QuillmarMasters&) override {
    return Promote(ctx);
  }
  // The waits return at once, whatever the state: starts and promotions here are complete when
  // their own call returns.
  Status WaitReady(const Context&, Duration) override { return Ok(); }
  Status WaitPromote(const Context&, Duration) override { return Ok(); }
  Status WaitRecoveryDone(const Context&, Duration) override { return Ok(); }
  Status RemoveAll(const Context&) override {
    // Clears only the initialized flag; role, slots and the started flag survive. A following Init
    // sets the role to master, a following SyncFromFollowed to standby.
    return Locked([&] { return initialized_ = false, Ok(); });
  }
  Status SetupRoles(const Context&) override { return Ok(); }
  Status SyncFromFollowed(const Context&, const ha::postgresql::ConnParams&, const std::string&) override {
    return Locked([&] {
      initialized_ = true;
      role_ = "standby";
      return Ok();
    });
  }
  Status SyncFromFollowedPGRewind(const Context&, const ha::postgresql::ConnParams&,
                                  const std::string&) override {
    // Unlike SyncFromFollowed, this leaves the initialized flag as it was.
    return Locked([&] { return role_ = "standby", Ok(); });
  }
  Status Restore(const Context&, const std::string&) override {
    // The role is not touched, so a restored instance keeps the one it had before.
    return Locked([&] { return initialized_ = true, Ok(); });
  }

  Result<ha::postgresql::Version> BinaryVersion(const Context&) override { return kVersion; }
  Result<ha::postgresql::Version> PGDataVersion() override { return kVersion; }
  Result<bool> IsInitialized() override {
    return Locked([&] { return initialized_; });
  }
  Result<ha::common::Role> GetRole(const Context&) override {
    return Locked([&] { return ha::common::Role(role_); });
  }
  Result<std::string> GetSystemdID() override { return std::string(kSystemID); }
  Result<std::string> OlderWalFile() override { return std::string("000000010000000000000001"); }

  Status Ping(const Context&) override {
    // The one method here that can return a failure: it fails before the first start and after
    // each stop.
    return Locked([&]() -> Status { return started_ ? Ok() : Fail("the server is not running"); });
  }
  Result<bool> GetIsInRecovery(const Context&) override {
    // A stopped standby reports false here, although GetRole still answers standby.
    return Locked([&] { return started_ && role_ == "standby"; });
  }
  Result<std::vector<std::string>> GetSyncStandbys(const Context&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<ha::postgresql::StreamingStandby>> GetStreamingStandbys(const Context&) override {
    return std::vector<ha::postgresql::StreamingStandby>{};
  }
  Status WakeStandbys(const Context&) override { return Ok(); }
  Result<std::vector<std::string>> GetReplicationSlots(const Context&) override {
    return Locked([&] { return slots_; });
  }
  Status CreateReplicationSlot(const Context&, const std::string& name) override {
    return Locked([&] { return slots_.push_back(name), Ok(); });
  }
  Status DropReplicationSlot(const Context&, const std::string& name) override {
    // Removes every entry equal to the name and succeeds when there is none: dropping "a" from a,
    // b, a leaves b.
    return Locked([&] { return std::erase(slots_, name), Ok(); });
  }
  Result<bool> GetPGMode(const Context&) override { return false; }
  Result<int64_t> GetLocalReplGroupId(const Context&) override { return 1; }
  Result<bool> CheckQuillmar(const Context&, const std::string&) override { return false; }
  bool HasSslEnabled(const Context&) override { return false; }
  Result<ha::postgresql::SystemData> GetSystemData(const Context&) override {
    // Shares kSystemID with GetSystemdID, so both calls agree. The position is the same 0x3000000
    // (50331648) on each instance and never advances.
    return ha::postgresql::SystemData{.SystemID = kSystemID, .TimelineID = 1, .XLogPos = 0x3000000};
  }
  Result<std::vector<ha::postgresql::TimelineHistory>> GetTimelinesHistory(const Context&,
                                                                           uint64_t) override {
    return std::vector<ha::postgresql::TimelineHistory>{};
  }
  Result<std::map<std::string, std::string>> GetConfigFilePGParameters(const Context&) override {
    // Hands back the current parameters, not the requested ones, so a set that is still pending
    // does not show.
    return Locked([&] { return conf_.cur_parameters; });
  }
  Result<bool> IsRestartRequired(const Context&, const std::vector<std::string>&) override { return false; }
  Result<ha::postgresql::FdwServers> GetFdwServersList(const Context&) override {
    return ha::postgresql::FdwServers{};
  }

 private:
  static constexpr ha::postgresql::Version kVersion{15, 5};
  static constexpr const char* kSystemID = "7300000000000000001";

  // Shared by Start, StartTmpMerged and Restart. A restart therefore never exposes a stopped state
  // to the other task. It takes the lock itself, so it must be called without it.
  Status DoStart() {
    return Locked([&] {
      started_ = true;
      conf_.Applied();
      return Ok();
    });
  }

  // Mutable so that the const getters can lock it through Locked.
  mutable std::mutex mu_;
  const std::string data_dir_;
  bool initialized_ = false;
  bool started_ = false;
  bool pre_promote_ = false;
  // A new instance already reports master before Init has run; only the initialized flag tells the
  // two states apart.
  std::string role_ = "master";
  std::vector<std::string> slots_;
  testing::InstanceConfigs conf_;
};

}  // namespace quillmar::bench
