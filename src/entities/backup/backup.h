// Recovery records of backup and restore: what the recovery-information query reports for
// each replication group.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace quillmar::entities::backup {

extern const Error ErrUnknownBackupFormatVersion;  // "unknown backup format version"
extern const Error ErrCheckRestoreCommand;         // "check restore command"
extern const Error ErrInvalidBackupMode;           // "invalid backup mode"

using BackupType = std::string;

struct RecoveryInfo {
  backup::BackupType BackupType;
  std::string SyncPointLSN;
  int64_t SyncPointCSN = 0;
  std::string DataRestoreCommand;
  std::string RestoreCommand;
  Time RecoveryTime;  // always written

  friend bool operator==(const RecoveryInfo&, const RecoveryInfo&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using R = RecoveryInfo;
    return std::tuple{F("BackupType", &R::BackupType, kOmitEmpty),
                      F("SyncPointLSN", &R::SyncPointLSN, kOmitEmpty),
                      F("SyncPointCSN", &R::SyncPointCSN, kOmitEmpty),
                      F("DataRestoreCommand", &R::DataRestoreCommand, kOmitEmpty),
                      F("RestoreCommand", &R::RestoreCommand, kOmitEmpty),
                      F("RecoveryTime", &R::RecoveryTime)};
  }
};

struct RepGroupRecoveryInfo {
  int64_t Id = 0;  // the replication group's number
  std::string HaName;
  std::string Host;
  std::string PgData;   // the data directory the instance reports
  std::string ConnStr;  // the superuser connection string
  std::map<std::string, backup::RecoveryInfo> RecoveryInfo;

  friend bool operator==(const RepGroupRecoveryInfo&, const RepGroupRecoveryInfo&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using R = RepGroupRecoveryInfo;
    return std::tuple{F("Id", &R::Id, kOmitEmpty),         F("HaName", &R::HaName, kOmitEmpty),
                      F("Host", &R::Host, kOmitEmpty),     F("PgData", &R::PgData, kOmitEmpty),
                      F("ConnStr", &R::ConnStr, kOmitEmpty), F("RecoveryInfo", &R::RecoveryInfo, kOmitEmpty)};
  }
};

}  // namespace quillmar::entities::backup
