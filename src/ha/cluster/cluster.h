// A replication group's cluster data, and what its members publish about themselves.
//
// ClusterData is the one document per replication group (stored under "<group path>/clusterdata"):
// the group's spec, its phase and current master, one Keeper per keeper the sentinel knows, one
// DB per database instance (the desired state a keeper converges to plus the last status the
// sentinel saw) and the proxy record. The leading sentinel is its only regular writer and always
// writes it by compare-and-set; keepers only read it.
//
// Beside it live the records the other participants publish under their own keys: KeeperInfo
// (with its PostgresState), SentinelInfo and ProxyInfo.
//
// JSON form. Keys are written in declaration order; members marked kOmitEmpty are left out when
// empty; a nested record that is not optional is always written; a list without kOmitEmpty is a
// std::optional<std::vector<...>> so that a never-set list is written as null and a set but empty
// one as []. Durations are written as text ("5s", "1m30s"), except ProxyInfo's timeout, which is
// a number of nanoseconds.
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
#include "core/time.h"
#include "entities/ha/ha_spec.h"
#include "ha/common/role.h"
#include "logger/logger.h"

namespace quillmar::ha::cluster {

using quillmar::Duration;

// The only cluster data format this program reads and writes.
inline constexpr uint64_t CurrentCDFormatVersion = 1;

// ---- enumerations (plain strings in the documents) ----

using ClusterPhase = std::string;
inline constexpr const char* ClusterPhaseInitializing = "initializing";
inline constexpr const char* ClusterPhaseNormal = "normal";

using ClusterInitMode = std::string;
inline constexpr const char* ClusterInitModeNew = "new";
inline constexpr const char* ClusterInitModeExisting = "existing";
inline constexpr const char* ClusterInitModePITR = "pitr";

using ClusterRole = std::string;
inline constexpr const char* ClusterRoleMaster = "master";
inline constexpr const char* ClusterRoleStandby = "standby";

using SUReplAccessMode = std::string;
inline constexpr const char* SUReplAccessAll = "all";
inline constexpr const char* SUReplAccessStrict = "strict";

using DBInitMode = std::string;
inline constexpr const char* DBInitModeNone = "none";
inline constexpr const char* DBInitModeNew = "new";
inline constexpr const char* DBInitModeExisting = "existing";
inline constexpr const char* DBInitModePITR = "pitr";
inline constexpr const char* DBInitModeResync = "resync";

using FollowType = std::string;
// Follows another database of this replication group.
inline constexpr const char* FollowTypeInternal = "internal";
// Follows a server outside the replication group (a standby replication group's master).
inline constexpr const char* FollowTypeExternal = "external";

using common::Role;
using common::RoleMaster;
using common::RoleStandby;

using PGParameters = std::map<std::string, std::string>;

// ---- spec defaults ----

inline constexpr Duration DefaultSleepInterval = Duration::Seconds(5);
inline constexpr Duration DefaultRequestTimeout = Duration::Seconds(10);
inline constexpr Duration DefaultConvergenceTimeout = Duration::Seconds(30);
inline constexpr Duration DefaultInitTimeout = Duration::Minutes(5);
inline constexpr Duration DefaultSyncTimeout = Duration(0);  // no limit
inline constexpr Duration DefaultDBWaitReadyTimeout = Duration::Seconds(60);
inline constexpr Duration DefaultFailInterval = Duration::Seconds(20);
inline constexpr Duration DefaultDeadKeeperRemovalInterval = Duration::Hours(48);
inline constexpr Duration DefaultProxyCheckInterval = Duration::Seconds(5);
inline constexpr Duration DefaultProxyTimeout = Duration::Seconds(15);
inline constexpr uint16_t DefaultMaxStandbys = 20;
inline constexpr uint16_t DefaultMaxStandbysPerSender = 3;
// 1024 * 1204 bytes of WAL: the historical value, kept so that existing groups behave alike.
inline constexpr uint32_t DefaultMaxStandbyLag = 1024 * 1204;
inline constexpr bool DefaultSynchronousReplication = false;
inline constexpr uint16_t DefaultMinSynchronousStandbys = 1;
inline constexpr uint16_t DefaultMaxSynchronousStandbys = 1;
inline constexpr uint16_t DefaultAdditionalWalSenders = 5;
inline constexpr bool DefaultUsePgrewind = false;
inline constexpr bool DefaultMergePGParameter = true;
inline constexpr const char* DefaultRole = ClusterRoleMaster;
inline constexpr const char* DefaultSUReplAccessMode = SUReplAccessAll;
inline constexpr bool DefaultStrictUserHBA = false;
inline constexpr bool DefaultAutomaticPgRestart = false;

// ---- nested spec records ----

// The nested records are those of the cluster document's replication-group spec, which carries
// the same keys with the same meaning; only the point-in-time recovery record orders its keys
// differently here.
using entities::ha::ArchiveRecoverySettings;
using entities::ha::ExistingConfig;
using entities::ha::NewConfig;
using entities::ha::RecoveryTargetSettings;
using entities::ha::StandbyConfig;
using entities::ha::StandbySettings;

struct PITRConfig {
  // The command that restores a base backup into the data directory (%d: the directory).
  std::string DataRestoreCommand;
  std::string MasterKeeperID;
  std::optional<cluster::ArchiveRecoverySettings> ArchiveRecoverySettings;
  std::optional<cluster::RecoveryTargetSettings> RecoveryTargetSettings;
  bool DoNotRemovePgdata = false;

  friend bool operator==(const PITRConfig&, const PITRConfig&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("dataRestoreCommand", &PITRConfig::DataRestoreCommand, kOmitEmpty),
                      F("masterKeeperId", &PITRConfig::MasterKeeperID, kOmitEmpty),
                      F("archiveRecoverySettings", &PITRConfig::ArchiveRecoverySettings, kOmitEmpty),
                      F("recoveryTargetSettings", &PITRConfig::RecoveryTargetSettings, kOmitEmpty),
                      F("doNotRemovePgdata", &PITRConfig::DoNotRemovePgdata, kOmitEmpty)};
  }
};

struct ClusterSpec {
  std::optional<Duration> SleepInterval;
  std::optional<Duration> RequestTimeout;
  std::optional<Duration> ConvergenceTimeout;
  std::optional<Duration> InitTimeout;
  std::optional<Duration> SyncTimeout;  // 0: no limit
  std::optional<Duration> DBWaitReadyTimeout;
  std::optional<Duration> FailInterval;
  std::optional<Duration> DeadKeeperRemovalInterval;
  std::optional<Duration> ProxyCheckInterval;
  std::optional<Duration> ProxyTimeout;
  std::optional<uint16_t> MaxStandbys;
  std::optional<uint16_t> MaxStandbysPerSender;
  std::optional<uint32_t> MaxStandbyLag;  // bytes of WAL
  std::optional<bool> SynchronousReplication;
  std::optional<uint16_t> MinSynchronousStandbys;
  std::optional<uint16_t> MaxSynchronousStandbys;
  std::optional<uint16_t> AdditionalWalSenders;
  std::optional<std::vector<std::string>> AdditionalMasterReplicationSlots;
  std::optional<bool> UsePgrewind;
  std::optional<ClusterInitMode> InitMode;
  std::optional<bool> MergePgParameters;
  std::optional<ClusterRole> Role;
  std::optional<cluster::NewConfig> NewConfig;
  std::optional<cluster::PITRConfig> PITRConfig;
  std::optional<cluster::ExistingConfig> ExistingConfig;
  std::optional<cluster::StandbyConfig> StandbyConfig;
  std::optional<SUReplAccessMode> DefaultSUReplAccessMode;
  cluster::PGParameters PGParameters;
  std::optional<std::vector<std::string>> PGHBA;
  std::optional<bool> StrictUserHBA;
  std::optional<bool> AutomaticPgRestart;

  // A copy in which every absent member that has a default holds it. InitMode, the nested
  // configurations, PGParameters, PGHBA and AdditionalMasterReplicationSlots get none.
  ClusterSpec WithDefaults() const;
  // Checks the spec, completed with its defaults, and reports the first broken rule.
  Status Validate() const;
  ClusterSpec DeepCopy() const { return *this; }

  friend bool operator==(const ClusterSpec&, const ClusterSpec&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using S = ClusterSpec;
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
        F("additionalWalSenders", &S::AdditionalWalSenders),
        F("additionalMasterReplicationSlots", &S::AdditionalMasterReplicationSlots),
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
        F("automaticPgRestart", &S::AutomaticPgRestart),
    };
  }
};

// ---- the cluster record ----

struct ClusterStatus {
  int64_t CurrentGeneration = 0;
  ClusterPhase Phase;
  std::string Master;  // UID of the master database
  // Set by the spec monitor while it has lowered the group's minimum number of synchronous
  // standbys below the configured value.
  bool MinSyncStandbysModified = false;

  friend bool operator==(const ClusterStatus&, const ClusterStatus&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using S = ClusterStatus;
    return std::tuple{F("currentGeneration", &S::CurrentGeneration, kOmitEmpty),
                      F("phase", &S::Phase, kOmitEmpty), F("master", &S::Master, kOmitEmpty),
                      F("minSyncStandbysModified", &S::MinSyncStandbysModified)};
  }
};

struct Cluster {
  std::string UID;  // keeper information carrying another cluster UID is ignored
  int64_t Generation = 0;
  Time ChangeTime;
  std::optional<ClusterSpec> Spec;
  ClusterStatus Status;

  // The spec completed with its defaults (an absent spec counts as an empty one). Every reader
  // of a spec value goes through this.
  ClusterSpec DefSpec() const;
  // Replaces the spec with ns after checking it: it must validate, keep the init mode, and not
  // turn a master group into a standby group. Nothing else is touched.
  quillmar::Status UpdateSpec(const ClusterSpec& ns);
  Cluster DeepCopy() const { return *this; }

  friend bool operator==(const Cluster&, const Cluster&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("uid", &Cluster::UID, kOmitEmpty), F("generation", &Cluster::Generation, kOmitEmpty),
                      F("changeTime", &Cluster::ChangeTime), F("spec", &Cluster::Spec, kOmitEmpty),
                      F("status", &Cluster::Status)};
  }
};

// ---- keepers ----

struct KeeperSpec {
  int64_t Priority = 0;  // a higher value is preferred when choosing a master

  friend bool operator==(const KeeperSpec&, const KeeperSpec&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("priority", &KeeperSpec::Priority, json::kOmitEmpty)};
  }
};

struct PostgresBinaryVersion {
  int64_t Maj = 0;
  int64_t Min = 0;

  friend bool operator==(const PostgresBinaryVersion&, const PostgresBinaryVersion&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("Maj", &PostgresBinaryVersion::Maj),
                      json::F("Min", &PostgresBinaryVersion::Min)};
  }
};

struct KeeperStatus {
  bool Healthy = false;
  Time LastHealthyTime;
  std::string BootUUID;  // the boot identifier the keeper last published
  cluster::PostgresBinaryVersion PostgresBinaryVersion;
  // When found set, the sentinel clears it and treats the keeper as unhealthy for one cycle.
  bool ForceFail = false;
  std::optional<bool> CanBeMaster;              // absent: yes
  std::optional<bool> CanBeSynchronousReplica;  // absent: yes
  // The keeper's daemon is stopping in order: a master hands its role over, and no new database
  // is given to it.
  bool Stopping = false;

  friend bool operator==(const KeeperStatus&, const KeeperStatus&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using S = KeeperStatus;
    return std::tuple{F("healthy", &S::Healthy, kOmitEmpty),
                      F("lastHealthyTime", &S::LastHealthyTime),
                      F("bootUUID", &S::BootUUID, kOmitEmpty),
                      F("postgresBinaryVersion", &S::PostgresBinaryVersion),
                      F("forceFail", &S::ForceFail, kOmitEmpty),
                      F("canBeMaster", &S::CanBeMaster, kOmitEmpty),
                      F("canBeSynchronousReplica", &S::CanBeSynchronousReplica, kOmitEmpty),
                      F("stopping", &S::Stopping, kOmitEmpty)};
  }
};

struct Keeper {
  std::string UID;
  int64_t Generation = 0;
  Time ChangeTime;
  std::optional<KeeperSpec> Spec;
  KeeperStatus Status;

  friend bool operator==(const Keeper&, const Keeper&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("uid", &Keeper::UID, kOmitEmpty), F("generation", &Keeper::Generation, kOmitEmpty),
                      F("changeTime", &Keeper::ChangeTime), F("spec", &Keeper::Spec, kOmitEmpty),
                      F("status", &Keeper::Status)};
  }
};

// Keeper UID -> keeper.
using Keepers = std::map<std::string, Keeper>;
// The keeper UIDs in ascending byte order.
std::vector<std::string> SortedKeys(const Keepers& keepers);

// ---- databases ----

struct PostgresTimelineHistory {
  uint64_t TimelineID = 0;
  uint64_t SwitchPoint = 0;  // WAL position
  std::string Reason;

  friend bool operator==(const PostgresTimelineHistory&, const PostgresTimelineHistory&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using H = PostgresTimelineHistory;
    return std::tuple{F("timelineID", &H::TimelineID, kOmitEmpty),
                      F("switchPoint", &H::SwitchPoint, kOmitEmpty), F("reason", &H::Reason, kOmitEmpty)};
  }
};
using PostgresTimelinesHistory = std::vector<PostgresTimelineHistory>;
// The first entry for that timeline, or nullptr.
const PostgresTimelineHistory* GetTimelineHistory(const PostgresTimelinesHistory& history, uint64_t timeline);

// Where an instance stands on its timelines: the timeline, the WAL position reached on it and
// the history that led there.
struct TimelinePosition {
  uint64_t TimelineID = 0;
  uint64_t XLogPos = 0;
  const PostgresTimelinesHistory* History = nullptr;
};
// Whether the followed instance's timelines branched off from the other one's position, so that
// it cannot follow without a new copy: the followed one is on an earlier timeline, left the
// other's timeline before the position reached on it, or entered the shared timeline at another
// point. Each reason is logged at info level.
bool IsDifferentTimelineBranch(const TimelinePosition& followed, const TimelinePosition& own,
                               logger::Logger& log);

struct FollowConfig {
  FollowType Type;
  std::string DBUID;  // the followed database, for FollowTypeInternal
  std::optional<cluster::StandbySettings> StandbySettings;
  std::optional<cluster::ArchiveRecoverySettings> ArchiveRecoverySettings;

  friend bool operator==(const FollowConfig&, const FollowConfig&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("type", &FollowConfig::Type, kOmitEmpty),
                      F("dbuid", &FollowConfig::DBUID, kOmitEmpty),
                      F("standbySettings", &FollowConfig::StandbySettings, kOmitEmpty),
                      F("archiveRecoverySettings", &FollowConfig::ArchiveRecoverySettings, kOmitEmpty)};
  }
};

// The state the owning keeper must converge its instance to.
struct DBSpec {
  std::string KeeperUID;  // the keeper that owns this database
  Duration RequestTimeout;
  uint16_t MaxStandbys = 0;
  bool SynchronousReplication = false;
  bool UsePgrewind = false;
  uint16_t AdditionalWalSenders = 0;
  std::optional<std::vector<std::string>> AdditionalReplicationSlots;
  DBInitMode InitMode;
  std::optional<cluster::NewConfig> NewConfig;
  std::optional<cluster::PITRConfig> PITRConfig;
  cluster::PGParameters PGParameters;
  std::optional<std::vector<std::string>> PGHBA;
  cluster::Role Role;
  std::optional<cluster::FollowConfig> FollowConfig;
  std::optional<std::vector<std::string>> Followers;  // database UIDs
  bool IncludeConfig = false;
  // The database UIDs the master must wait for.
  std::optional<std::vector<std::string>> SynchronousStandbys;
  // Further standby names; holds a placeholder when there are not enough real synchronous
  // standbys.
  std::optional<std::vector<std::string>> ExternalSynchronousStandbys;

  friend bool operator==(const DBSpec&, const DBSpec&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using S = DBSpec;
    return std::tuple{F("keeperUID", &S::KeeperUID, kOmitEmpty),
                      F("requestTimeout", &S::RequestTimeout),
                      F("maxStandbys", &S::MaxStandbys, kOmitEmpty),
                      F("synchronousReplication", &S::SynchronousReplication, kOmitEmpty),
                      F("usePgrewind", &S::UsePgrewind, kOmitEmpty),
                      F("additionalWalSenders", &S::AdditionalWalSenders),
                      F("additionalReplicationSlots", &S::AdditionalReplicationSlots),
                      F("initMode", &S::InitMode, kOmitEmpty),
                      F("newConfig", &S::NewConfig, kOmitEmpty),
                      F("pitrConfig", &S::PITRConfig, kOmitEmpty),
                      F("pgParameters", &S::PGParameters, kOmitEmpty),
                      F("pgHBA", &S::PGHBA),
                      F("role", &S::Role, kOmitEmpty),
                      F("followConfig", &S::FollowConfig, kOmitEmpty),
                      F("followers", &S::Followers),
                      F("includePreviousConfig", &S::IncludeConfig, kOmitEmpty),
                      F("synchronousStandbys", &S::SynchronousStandbys),
                      F("externalSynchronousStandbys", &S::ExternalSynchronousStandbys)};
  }
};

// What the sentinel last learned from the database's keeper.
struct DBStatus {
  bool Healthy = false;
  int64_t CurrentGeneration = 0;  // the DB generation the keeper has applied
  std::string ListenAddress;
  std::string Port;
  std::string SystemID;  // PostgreSQL system identifier; the document's key is "systemdID"
  uint64_t TimelineID = 0;
  uint64_t XLogPos = 0;
  PostgresTimelinesHistory TimelinesHistory;
  cluster::PGParameters PGParameters;
  // Kept in memory only, never written.
  std::vector<std::string> CurSynchronousStandbys;
  // The database UIDs the master reports as synchronous.
  std::optional<std::vector<std::string>> SynchronousStandbys;
  std::string OlderWalFile;  // the oldest WAL file still present on the instance

  friend bool operator==(const DBStatus&, const DBStatus&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using S = DBStatus;
    return std::tuple{F("healthy", &S::Healthy, kOmitEmpty),
                      F("currentGeneration", &S::CurrentGeneration, kOmitEmpty),
                      F("listenAddress", &S::ListenAddress, kOmitEmpty),
                      F("port", &S::Port, kOmitEmpty),
                      F("systemdID", &S::SystemID, kOmitEmpty),
                      F("timelineID", &S::TimelineID, kOmitEmpty),
                      F("xLogPos", &S::XLogPos, kOmitEmpty),
                      F("timelinesHistory", &S::TimelinesHistory, kOmitEmpty),
                      F("pgParameters", &S::PGParameters, kOmitEmpty),
                      F("synchronousStandbys", &S::SynchronousStandbys),
                      F("olderWalFile", &S::OlderWalFile, kOmitEmpty)};
  }
};

struct DB {
  std::string UID;
  int64_t Generation = 0;  // raised by the sentinel whenever the spec changes
  Time ChangeTime;
  std::optional<DBSpec> Spec;
  DBStatus Status;

  friend bool operator==(const DB&, const DB&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("uid", &DB::UID, kOmitEmpty), F("generation", &DB::Generation, kOmitEmpty),
                      F("changeTime", &DB::ChangeTime), F("spec", &DB::Spec, kOmitEmpty),
                      F("status", &DB::Status)};
  }
};

// Database UID -> database.
using DBs = std::map<std::string, DB>;

// ---- proxy ----

struct ProxySpec {
  std::string MasterDBUID;
  std::vector<std::string> EnabledProxies;  // proxy UIDs

  friend bool operator==(const ProxySpec&, const ProxySpec&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("masterDbUid", &ProxySpec::MasterDBUID, kOmitEmpty),
                      F("enabledProxies", &ProxySpec::EnabledProxies, kOmitEmpty)};
  }
};

struct ProxyStatus {
  std::string ListenAddress;
  std::string Port;
  int64_t Generation = 0;  // the proxy generation the proxy has applied

  friend bool operator==(const ProxyStatus&, const ProxyStatus&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("listenAddress", &ProxyStatus::ListenAddress, kOmitEmpty),
                      F("port", &ProxyStatus::Port, kOmitEmpty),
                      F("generation", &ProxyStatus::Generation, kOmitEmpty)};
  }
};

struct Proxy {
  std::string UID;
  int64_t Generation = 0;
  Time ChangeTime;
  ProxySpec Spec;
  std::map<std::string, ProxyStatus> Status;  // proxy UID -> status

  friend bool operator==(const Proxy&, const Proxy&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("uid", &Proxy::UID, kOmitEmpty), F("generation", &Proxy::Generation, kOmitEmpty),
                      F("changeTime", &Proxy::ChangeTime), F("spec", &Proxy::Spec),
                      F("status", &Proxy::Status, kOmitEmpty)};
  }
};

// ---- published records ----

struct PostgresState {
  std::string UID;         // the database UID the keeper runs
  int64_t Generation = 0;  // the database generation applied
  std::string ListenAddress;
  std::string Port;
  bool Healthy = false;
  std::string SystemID;
  uint64_t TimelineID = 0;
  uint64_t XLogPos = 0;
  PostgresTimelinesHistory TimelinesHistory;
  cluster::PGParameters PGParameters;
  std::optional<std::vector<std::string>> SynchronousStandbys;
  std::string OlderWalFile;

  PostgresState DeepCopy() const { return *this; }

  friend bool operator==(const PostgresState&, const PostgresState&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using S = PostgresState;
    return std::tuple{F("uid", &S::UID, kOmitEmpty),
                      F("generation", &S::Generation, kOmitEmpty),
                      F("listenAddress", &S::ListenAddress, kOmitEmpty),
                      F("port", &S::Port, kOmitEmpty),
                      F("healthy", &S::Healthy, kOmitEmpty),
                      F("systemID", &S::SystemID, kOmitEmpty),
                      F("timelineID", &S::TimelineID, kOmitEmpty),
                      F("xLogPos", &S::XLogPos, kOmitEmpty),
                      F("timelinesHistory", &S::TimelinesHistory, kOmitEmpty),
                      F("pgParameters", &S::PGParameters, kOmitEmpty),
                      F("synchronousStandbys", &S::SynchronousStandbys),
                      F("olderWalFile", &S::OlderWalFile, kOmitEmpty)};
  }
};

// What a keeper publishes about itself.
struct KeeperInfo {
  std::string InfoUID;  // fresh for every publication
  std::string UID;      // the keeper's UID
  std::string ClusterUID;
  std::string BootUUID;
  cluster::PostgresBinaryVersion PostgresBinaryVersion;
  std::optional<int64_t> Priority;
  std::optional<cluster::PostgresState> PostgresState;
  std::optional<bool> CanBeMaster;
  std::optional<bool> CanBeSynchronousReplica;
  // Published from the moment the keeper's daemon stops in order until it ends; absent
  // otherwise, so readers that do not know it see the information as before.
  bool Stopping = false;

  KeeperInfo DeepCopy() const { return *this; }

  friend bool operator==(const KeeperInfo&, const KeeperInfo&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using K = KeeperInfo;
    return std::tuple{F("infoUID", &K::InfoUID, kOmitEmpty),
                      F("uid", &K::UID, kOmitEmpty),
                      F("clusterUID", &K::ClusterUID, kOmitEmpty),
                      F("bootUUID", &K::BootUUID, kOmitEmpty),
                      F("postgresBinaryVersion", &K::PostgresBinaryVersion),
                      F("priority", &K::Priority, kOmitEmpty),
                      F("postgresState", &K::PostgresState, kOmitEmpty),
                      F("canBeMaster", &K::CanBeMaster, kOmitEmpty),
                      F("canBeSynchronousReplica", &K::CanBeSynchronousReplica, kOmitEmpty),
                      F("stopping", &K::Stopping, kOmitEmpty)};
  }
};
// Keeper UID -> information.
using KeepersInfo = std::map<std::string, KeeperInfo>;

struct SentinelInfo {
  std::string UID;

  friend bool operator==(const SentinelInfo&, const SentinelInfo&) = default;
  static constexpr auto JsonFields() { return std::tuple{json::F("UID", &SentinelInfo::UID)}; }
};
using SentinelsInfo = std::vector<SentinelInfo>;
// Sorts by UID, ascending byte order.
void SortByUID(SentinelsInfo& infos);

// A duration written as its number of nanoseconds rather than as text.
struct NanosDuration : Duration {
  using Duration::Duration;
  constexpr NanosDuration(Duration d) : Duration(d) {}  // NOLINT: implicit by design
};

struct ProxyInfo {
  std::string InfoUID;
  std::string UID;
  int64_t Generation = 0;
  NanosDuration ProxyTimeout;
  std::string ListenAddress;
  std::string Port;

  friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using P = ProxyInfo;
    return std::tuple{F("infoUID", &P::InfoUID, kOmitEmpty),
                      F("UID", &P::UID),
                      F("Generation", &P::Generation),
                      F("ProxyTimeout", &P::ProxyTimeout),
                      F("listenAddress", &P::ListenAddress, kOmitEmpty),
                      F("port", &P::Port, kOmitEmpty)};
  }
};
// Proxy UID -> information.
using ProxiesInfo = std::map<std::string, ProxyInfo>;
using ProxiesInfoSlice = std::vector<ProxyInfo>;
// The records as a list (in UID order here, though callers must not rely on any order).
ProxiesInfoSlice ToSlice(const ProxiesInfo& infos);
void SortByUID(ProxiesInfoSlice& infos);

// Where the master is: an answer record.
struct MasterInfo {
  std::string KeeperUID;
  std::string DBUID;
  std::string Host;
  int64_t Port = 0;

  friend bool operator==(const MasterInfo&, const MasterInfo&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("keeper_uid", &MasterInfo::KeeperUID), F("db_uid", &MasterInfo::DBUID),
                      F("host", &MasterInfo::Host), F("port", &MasterInfo::Port)};
  }
};

// ---- the document ----

struct ClusterData {
  uint64_t FormatVersion = 0;
  Time ChangeTime;  // when the leading sentinel last wrote it
  std::optional<cluster::Cluster> Cluster;
  cluster::Keepers Keepers;
  cluster::DBs DBs;
  std::optional<cluster::Proxy> Proxy;

  ClusterData DeepCopy() const { return *this; }

  // The database owned by that keeper (the first found; there is at most one), or nullptr.
  const DB* FindDB(const Keeper& keeper) const;
  DB* FindDB(const Keeper& keeper);

  // Where the master database runs. Fails with "cluster unavailable" without a cluster record,
  // "master not found" when the status names no database of this document (or the master
  // database names no keeper of it), and "invalid master db port: <port>".
  Result<MasterInfo> GetMasterInfo() const;

  // Checks what a reader needs before following the document's references: a supported format
  // version, and that every keeper, database and proxy reference names a record of this
  // document. Reports the first problem found.
  Status CheckConsistency() const;

  friend bool operator==(const ClusterData&, const ClusterData&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using D = ClusterData;
    return std::tuple{F("formatVersion", &D::FormatVersion),
                      F("changeTime", &D::ChangeTime),
                      F("cluster", &D::Cluster),
                      F("keepers", &D::Keepers),
                      F("dbs", &D::DBs),
                      F("proxy", &D::Proxy)};
  }
};

// A new cluster record: generation 1, change time now, the spec and phase "initializing".
cluster::Cluster NewCluster(std::string uid, ClusterSpec spec);
// The initial cluster data around a cluster record: current format, no keepers, no databases,
// a proxy record with an empty status map.
ClusterData NewClusterData(cluster::Cluster c);
// A keeper first seen through its published information: generation 1, healthy now.
Keeper NewKeeperFromKeeperInfo(const KeeperInfo& info);

}  // namespace quillmar::ha::cluster

namespace quillmar::json {
template <>
struct Codec<ha::cluster::NanosDuration> {
  static void Encode(Writer& w, const ha::cluster::NanosDuration& v) { w.Int(v.Nanoseconds()); }
  static Status Decode(const Value& j, ha::cluster::NanosDuration& v) {
    int64_t ns = 0;
    QM_TRY(Codec<int64_t>::Decode(j, ns));
    v = ha::cluster::NanosDuration(ns);
    return Ok();
  }
  static bool IsEmpty(const ha::cluster::NanosDuration& v) { return v.IsZero(); }
};
}  // namespace quillmar::json
