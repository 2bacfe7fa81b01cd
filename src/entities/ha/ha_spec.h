// The replication-group specification that the cluster document applies to every replication
// group, and the endpoint of one of a replication group's instances.
//
// HaSpec carries the keys of a replication group's own specification plus the master-demotion
// and minimum-synchronous-standby monitor settings. Every member is omitted from the JSON form
// when empty, except "pgHBA" (null when absent) and "masterDemotionEnabled".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/json.h"

namespace quillmar::entities::ha {

// Values of HaSpec::InitMode.
inline constexpr const char* kClusterInitModeNew = "new";
inline constexpr const char* kClusterInitModeExisting = "existing";
inline constexpr const char* kClusterInitModePITR = "pitr";
// Values of HaSpec::Role.
inline constexpr const char* kClusterRoleMaster = "master";
inline constexpr const char* kClusterRoleStandby = "standby";
// Values of HaSpec::DefaultSUReplAccessMode.
inline constexpr const char* kSUReplAccessAll = "all";
inline constexpr const char* kSUReplAccessStrict = "strict";

using PGParameters = std::map<std::string, std::string>;

// Blank text and false are left out of the JSON, and a missing key leaves the member at its
// default, so both directions agree without optional members.
struct NewConfig {
  std::string Locale;
  std::string Encoding;
  // A plain bool: after decoding, a missing key and an explicit false look the same. HaSpec uses
  // std::optional<bool> where that difference matters, as in ValidateSpec.
  bool DataChecksums = false;

  // The defaulted comparison takes in a new member by itself; JsonFields does not and needs an
  // entry added by hand.
  friend bool operator==(const NewConfig&, const NewConfig&) = default;
  // Names the members for json::Encode and json::Decode. A member without an entry here would be
  // missing from the JSON, and the order of entries is the order of the output.
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("locale", &NewConfig::Locale, kOmitEmpty),
                      F("encoding", &NewConfig::Encoding, kOmitEmpty),
                      F("dataChecksums", &NewConfig::DataChecksums, kOmitEmpty)};
  }
};

// Used by both PITRConfig and StandbyConfig, so a changed key here changes the JSON under both.
struct ArchiveRecoverySettings {
  std::string RestoreCommand;

  friend bool operator==(const ArchiveRecoverySettings&, const ArchiveRecoverySettings&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{
        json::F("restoreCommand", &ArchiveRecoverySettings::RestoreCommand, json::kOmitEmpty)};
  }
};

// The targets are kept as plain text, with blank meaning not given. Nothing is parsed here, not
// even the time or the transaction number, so a value is written back as it was read.
struct RecoveryTargetSettings {
  std::string RecoveryTarget;
  std::string RecoveryTargetLsn;
  std::string RecoveryTargetName;
  std::string RecoveryTargetTime;
  std::string RecoveryTargetXid;
  std::string RecoveryTargetTimeline;

  friend bool operator==(const RecoveryTargetSettings&, const RecoveryTargetSettings&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using R = RecoveryTargetSettings;
    return std::tuple{F("recoveryTarget", &R::RecoveryTarget, kOmitEmpty),
                      F("recoveryTargetLsn", &R::RecoveryTargetLsn, kOmitEmpty),
                      F("recoveryTargetName", &R::RecoveryTargetName, kOmitEmpty),
                      F("recoveryTargetTime", &R::RecoveryTargetTime, kOmitEmpty),
                      F("recoveryTargetXid", &R::RecoveryTargetXid, kOmitEmpty),
                      F("recoveryTargetTimeline", &R::RecoveryTargetTimeline, kOmitEmpty)};
  }
};

struct PITRConfig {
  std::string DataRestoreCommand;
  // The ha:: prefix is needed because the member has the same name as its type. Unqualified, the
  // name would mean the type first and the member afterwards, which C++ does not allow within one
  // class.
  std::optional<ha::ArchiveRecoverySettings> ArchiveRecoverySettings;
  std::optional<ha::RecoveryTargetSettings> RecoveryTargetSettings;
  std::string MasterKeeperID;
  bool DoNotRemovePgdata = false;

  friend bool operator==(const PITRConfig&, const PITRConfig&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    // The key is independent of the member's name: MasterKeeperID is written as "masterKeeperId",
    // with a small d, whereas ExistingConfig writes "keeperUID" in capitals. Renaming a member is
    // harmless to stored documents; changing a key is not.
    return std::tuple{F("dataRestoreCommand", &PITRConfig::DataRestoreCommand, kOmitEmpty),
                      F("archiveRecoverySettings", &PITRConfig::ArchiveRecoverySettings, kOmitEmpty),
                      F("recoveryTargetSettings", &PITRConfig::RecoveryTargetSettings, kOmitEmpty),
                      F("masterKeeperId", &PITRConfig::MasterKeeperID, kOmitEmpty),
                      F("doNotRemovePgdata", &PITRConfig::DoNotRemovePgdata, kOmitEmpty)};
  }
};

struct ExistingConfig {
  std::string KeeperUID;

  friend bool operator==(const ExistingConfig&, const ExistingConfig&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("keeperUID", &ExistingConfig::KeeperUID, json::kOmitEmpty)};
  }
};

struct StandbySettings {
  std::string PrimaryConninfo;
  std::string PrimarySlotName;
  // Text and not a Duration, so it does not go through the Duration form that rewrites "0.5s" as
  // "500ms".
  std::string RecoveryMinApplyDelay;

  friend bool operator==(const StandbySettings&, const StandbySettings&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("primaryConninfo", &StandbySettings::PrimaryConninfo, kOmitEmpty),
                      F("primarySlotName", &StandbySettings::PrimarySlotName, kOmitEmpty),
                      F("recoveryMinApplyDelay", &StandbySettings::RecoveryMinApplyDelay, kOmitEmpty)};
  }
};

struct StandbyConfig {
  // Qualified for the same reason as in PITRConfig: member and type share a name.
  std::optional<ha::StandbySettings> StandbySettings;
  std::optional<ha::ArchiveRecoverySettings> ArchiveRecoverySettings;

  friend bool operator==(const StandbyConfig&, const StandbyConfig&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("standbySettings", &StandbyConfig::StandbySettings, kOmitEmpty),
                      F("archiveRecoverySettings", &StandbyConfig::ArchiveRecoverySettings, kOmitEmpty)};
  }
};

// Optional members separate "not given" from a given zero. For example, "proxyTimeout":0 decodes
// to a present duration and is written back as "0s", while a missing key stays nullopt. No
// defaults are filled in here, so a reader has to test a member before dereferencing it.
struct HaSpec {
  // Durations are read from text with a unit, such as "1m30s" for 90 seconds. A bare "90" is
  // refused, though the number 0 is accepted.
  std::optional<Duration> SleepInterval;
  std::optional<Duration> RequestTimeout;
  std::optional<Duration> ConvergenceTimeout;
  std::optional<Duration> InitTimeout;
  std::optional<Duration> SyncTimeout;
  std::optional<Duration> DBWaitReadyTimeout;
  std::optional<Duration> FailInterval;
  std::optional<Duration> DeadKeeperRemovalInterval;
  std::optional<Duration> ProxyCheckInterval;
  // ValidateSpec requires this to be present but does not look at its value.
  std::optional<Duration> ProxyTimeout;
  std::optional<uint16_t> MaxStandbys;
  std::optional<uint16_t> MaxStandbysPerSender;
  // 32 bits wide, unlike the 16-bit counts around it, which end at 65535.
  std::optional<uint32_t> MaxStandbyLag;
  // Required by ValidateSpec, where false is as good an answer as true.
  std::optional<bool> SynchronousReplication;
  std::optional<uint16_t> MinSynchronousStandbys;
  std::optional<uint16_t> MaxSynchronousStandbys;
  std::optional<uint16_t> AdditionalWalSenders;
  std::optional<std::vector<std::string>> AdditionalMasterReplicationSlots;
  std::optional<bool> UsePgrewind;
  // Comparing this with one of the constants compares characters, not pointers, since the left
  // side holds a std::string. An absent mode is unequal to each of them.
  std::optional<std::string> InitMode;  // kClusterInitMode*
  std::optional<bool> MergePgParameters;
  std::optional<std::string> Role;  // kClusterRole*
  std::optional<ha::NewConfig> NewConfig;
  std::optional<ha::PITRConfig> PITRConfig;
  std::optional<ha::ExistingConfig> ExistingConfig;
  std::optional<ha::StandbyConfig> StandbyConfig;
  std::optional<std::string> DefaultSUReplAccessMode;  // kSUReplAccess*
  // An empty map counts as present for ValidateSpec. The map is sorted by parameter name, so
  // insertion order does not affect comparison.
  std::optional<ha::PGParameters> PGParameters;
  // The order of the entries matters: PostgreSQL uses the first pg_hba.conf record that matches a
  // connection. Comparison is therefore sensitive to order too.
  std::optional<std::vector<std::string>> PGHBA;
  std::optional<bool> StrictUserHBA;
  std::optional<bool> AutomaticPgRestart;
  // Cannot be absent: a missing key reads as false, and the key is written even then.
  // MinSyncMonitorEnabled below is also a plain bool but is left out when false.
  bool MasterDemotionEnabled = false;
  std::optional<Duration> MasterDemotionTimeout;
  bool MinSyncMonitorEnabled = false;
  std::optional<Duration> MinSyncMonitorUnhealthyTimeout;

  // An independent copy of every nested value.
  HaSpec DeepCopy() const { return *this; }

  // Checks that the members every replication group needs are present: "PGParameters is not
  // set", "PGHBA is not set", "ProxyTimeout is not set", "AutomaticPgRestart is not set",
  // "SynchronousReplication is not set", checked in that order.
  Status ValidateSpec() const;

  // Presence is part of the comparison: a member that is absent differs from one that holds zero
  // or false.
  friend bool operator==(const HaSpec&, const HaSpec&) = default;

  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using S = HaSpec;
    // The order of this list is the output order, whatever order the input had. Only "pgHBA" and
    // "masterDemotionEnabled" lack kOmitEmpty, so a default HaSpec encodes as
    // {"pgHBA":null,"masterDemotionEnabled":false}.
    return std::tuple{
        F("sleepInterval", &S::SleepInterval, kOmitEmpty),
        F("requestTimeout", &S::RequestTimeout, kOmitEmpty),
        F("convergenceTimeout", &S::ConvergenceTimeout, kOmitEmpty),
        F("initTimeout", &S::InitTimeout, kOmitEmpty),
        F("syncTimeout", &S::SyncTimeout, kOmitEmpty),
        F("dbWaitReadyTimeout", &S::DBWaitReadyTimeout, kOmitEmpty),
        F("failInterval", &S::FailInterval, kOmitEmpty),
        F("deadKeeperRemovalInterval", &S::DeadKeeperRemovalInterval, kOmitEmpty),
        F("proxyCheckInterval", &S::ProxyCheckInterval, kOmitEmpty),
        F("proxyTimeout", &S::ProxyTimeout, kOmitEmpty),
        F("maxStandbys", &S::MaxStandbys, kOmitEmpty),
        F("maxStandbysPerSender", &S::MaxStandbysPerSender, kOmitEmpty),
        F("maxStandbyLag", &S::MaxStandbyLag, kOmitEmpty),
        F("synchronousReplication", &S::SynchronousReplication, kOmitEmpty),
        F("minSynchronousStandbys", &S::MinSynchronousStandbys, kOmitEmpty),
        F("maxSynchronousStandbys", &S::MaxSynchronousStandbys, kOmitEmpty),
        F("additionalWalSenders", &S::AdditionalWalSenders, kOmitEmpty),
        F("additionalMasterReplicationSlots", &S::AdditionalMasterReplicationSlots, kOmitEmpty),
        F("usePgrewind", &S::UsePgrewind, kOmitEmpty),
        F("initMode", &S::InitMode, kOmitEmpty),
        F("mergePgParameters", &S::MergePgParameters, kOmitEmpty),
        F("role", &S::Role, kOmitEmpty),
        F("newConfig", &S::NewConfig, kOmitEmpty),
        F("pitrConfig", &S::PITRConfig, kOmitEmpty),
        F("existingConfig", &S::ExistingConfig, kOmitEmpty),
        F("standbyConfig", &S::StandbyConfig, kOmitEmpty),
        F("defaultSUReplAccessMode", &S::DefaultSUReplAccessMode, kOmitEmpty),
        F("pgParameters", &S::PGParameters, kOmitEmpty),
        F("pgHBA", &S::PGHBA),
        F("strictUserHBA", &S::StrictUserHBA, kOmitEmpty),
        F("automaticPgRestart", &S::AutomaticPgRestart, kOmitEmpty),
        F("masterDemotionEnabled", &S::MasterDemotionEnabled),
        F("masterDemotionTimeout", &S::MasterDemotionTimeout, kOmitEmpty),
        F("minSyncMonitorEnabled", &S::MinSyncMonitorEnabled, kOmitEmpty),
        F("minSyncMonitorUnhealthyTimeout", &S::MinSyncMonitorUnhealthyTimeout, kOmitEmpty),
    };
  }
};

// Where one PostgreSQL instance of a replication group listens.
struct Endpoint {
  std::string Address;
  // Kept as text, so equality is textual: "5432" and "05432" are different ports here.
  std::string Port;
  std::string TarvPort;  // empty when unknown
  int64_t Priority = 0;  // the keeper's priority

  // Priority takes part, so the same address and ports with another priority make an unequal
  // endpoint.
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace quillmar::entities::ha
