// The cluster document (quillmar/<cluster>/data/cluster) and the smaller cluster-level records:
// the replication-group table, the node heartbeat and the extension's dictionary of distributed
// tables.
//
// The administration side fills the cluster document's defaults and validates it with
// ValidateAndFix before storing it; the node daemons only read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "entities/ha/ha_spec.h"
#include "logger/logger.h"
#include "pg/params/params.h"

namespace quillmar::entities::cluster {

// Validation errors of the cluster document (shared values, compared with Is()).
extern const Error ErrReplPasswordNotProvided;   // "password not provided for password repl auth method"
extern const Error ErrSuPasswordNotProvided;     // "password not provided for password su auth method"
extern const Error ErrSuSSLKeyNotSpecified;      // "PgSuSSLKey not specified"
extern const Error ErrReplSSLKeyNotSpecified;    // "PgReplSSLKey not specified"
extern const Error ErrSSLRootCertNotSpecified;   // "PgSSLRootCert not specified"
extern const Error ErrInvalidSSLMode;            // "invalid value of PgSSLMode"
extern const Error ErrSSLParameterNotOn;         // "pgParameter ssl must be specified and set to on"
extern const Error ErrSSLCertFileNotSpecified;   // "pgParameter ssl_cert_file not specified"
extern const Error ErrSSLKeyFileNotSpecified;    // "pgParameter ssl_key_file not specified"
extern const Error ErrSSLCAFileNotSpecified;     // "pgParameter ssl_ca_file not specified"
extern const Error ErrStrictUserHBANotSet;       // "StrictUserHBA must be specified and set to true"

// Errors the cluster store raises.
extern const Error ErrNoMastersFound;         // "no masters found"
extern const Error ErrNoQuillmardInfo;        // "didn't get quillmard info"
extern const Error ErrNoData;                 // "no data"

using Options = std::vector<pg::params::Option>;

struct ClusterSpec {
  std::string PgSuAuthMethod;
  std::string PgSuPassword;
  std::string PgSuUsername;
  std::string PgSuSSLKey;
  std::string PgSuSSLCert;
  std::string PgSSLRootCert;
  std::string PgSSLMode;
  std::string PgReplAuthMethod;
  std::string PgReplPassword;
  std::string PgReplUsername;
  std::string PgReplSSLKey;
  std::string PgReplSSLCert;
  ha::HaSpec HaSpec;
  std::optional<std::map<std::string, std::string>> FDWOptions;

  // Fills the defaults, applies the options template's rules (the lists for the inter-node
  // transport in use), adjusts the synchronous-standby bounds to the replication factor and
  // validates. Changes only this record; the caller stores it.
  Status ValidateAndFix(logger::Logger& log, uint16_t repfactor);
  // The same with explicit option lists instead of the loaded template.
  Status ValidateAndFix(logger::Logger& log, uint16_t repfactor, const Options& fdw_options,
                        const Options& pg_options);

  // Every key of FDWOptions must name one of the options: "invalid fdw option: <key>".
  Status CheckAvailableFdwOptions(const Options& options) const;

  friend bool operator==(const ClusterSpec&, const ClusterSpec&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using S = ClusterSpec;
    return std::tuple{F("PgSuAuthMethod", &S::PgSuAuthMethod),
                      F("PgSuPassword", &S::PgSuPassword, kOmitEmpty),
                      F("PgSuUsername", &S::PgSuUsername),
                      F("PgSuSSLKey", &S::PgSuSSLKey, kOmitEmpty),
                      F("PgSuSSLCert", &S::PgSuSSLCert, kOmitEmpty),
                      F("PgSSLRootCert", &S::PgSSLRootCert, kOmitEmpty),
                      F("PgSSLMode", &S::PgSSLMode, kOmitEmpty),
                      F("PgReplAuthMethod", &S::PgReplAuthMethod),
                      F("PgReplPassword", &S::PgReplPassword, kOmitEmpty),
                      F("PgReplUsername", &S::PgReplUsername),
                      F("PgReplSSLKey", &S::PgReplSSLKey, kOmitEmpty),
                      F("PgReplSSLCert", &S::PgReplSSLCert, kOmitEmpty),
                      F("HaSpec", &S::HaSpec),
                      F("FDWOptions", &S::FDWOptions)};
  }

 private:
  void adjustNewSpecDefaults();
  Status applyRules(logger::Logger& log, const Options& fdw_options, const Options& pg_options);
  Status validate(logger::Logger& log, const Options& fdw_options) const;
};

struct ClusterData {
  uint64_t FormatVersion = 0;
  ClusterSpec Spec;

  friend bool operator==(const ClusterData&, const ClusterData&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("FormatVersion", &ClusterData::FormatVersion),
                      json::F("Spec", &ClusterData::Spec)};
  }
};

// A replication group as the table under quillmar/<cluster>/data/repgroups lists it.
using RepGroupStatus = int64_t;
struct RepGroup {
  RepGroupStatus Status = 0;
  std::string HaName;       // the element under which the group's own keys live
  std::string StorePrefix;  // the store prefix of the group's keys
  int64_t SysId = 0;        // the PostgreSQL system identifier

  friend bool operator==(const RepGroup&, const RepGroup&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("Status", &RepGroup::Status), F("HaName", &RepGroup::HaName),
                      F("StorePrefix", &RepGroup::StorePrefix), F("SysId", &RepGroup::SysId)};
  }
};
// The table: replication-group number -> group.
using RepGroups = std::map<int64_t, RepGroup>;

// The heartbeat record of one node daemon.
struct QuillmardInfo {
  std::string ClusterUUID;  // of the last ladle whose configuration the node applied

  friend bool operator==(const QuillmardInfo&, const QuillmardInfo&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("ClusterUUID", &QuillmardInfo::ClusterUUID)};
  }
};

// The extension's dictionary of distributed tables, read from the database.
struct ShardedTable {
  std::string Schema;
  std::string Relname;
  int64_t Nparts = 0;
  std::vector<int64_t> Partmap;  // partition number -> replication-group number
  std::string ColocateWithSchema;
  std::string ColocateWithRelname;

  friend bool operator==(const ShardedTable&, const ShardedTable&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using T = ShardedTable;
    return std::tuple{F("Schema", &T::Schema),   F("Relname", &T::Relname),
                      F("Nparts", &T::Nparts),   F("Partmap", &T::Partmap),
                      F("ColocateWithSchema", &T::ColocateWithSchema),
                      F("ColocateWithRelname", &T::ColocateWithRelname)};
  }
};

struct GlobalTable {
  std::string Schema;
  std::string Relname;

  friend bool operator==(const GlobalTable&, const GlobalTable&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("Schema", &GlobalTable::Schema), json::F("Relname", &GlobalTable::Relname)};
  }
};

struct ExtensionDictionary {
  std::vector<ShardedTable> ShardedTables;
  std::vector<GlobalTable> GlobalTables;
};

// The dictionary's lists; empty for an absent dictionary.
std::vector<ShardedTable> GetShardedTables(const ExtensionDictionary* d);
std::vector<GlobalTable> GetGlobalTables(const ExtensionDictionary* d);

}  // namespace quillmar::entities::cluster
