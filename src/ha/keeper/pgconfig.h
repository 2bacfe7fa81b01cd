// What a keeper wants its PostgreSQL instance to be: the server parameters, the client
// authentication lines, the recovery options, and the connection parameters the keeper uses to
// reach its own instance and the other members of its replication group.
//
// Every function here is a pure computation over the data it is handed: the keeper reads the
// cluster data, its local state and the server's version, and passes them in; nothing here
// touches a file, a server or the store. The keeper hands the results to its instance manager,
// which writes the files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "ha/cluster/cluster.h"
#include "ha/common/parameters.h"
#include "ha/keeper/config.h"
#include "ha/postgresql/instance.h"
#include "ha/postgresql/queries.h"
#include "logger/logger.h"

namespace quillmar::ha::keeper {

// The directory of the instance's unix socket: forced on the instance and used by the local
// connection parameters, so that local connections never leave the machine.
inline constexpr const char* kPgSocketDir = "/tmp";

// The prefix of the application name a keeper's connections carry: "quillmar_" + database UID
// is how a master recognises its standbys (replication statistics, synchronous_standby_names,
// slot names).
inline constexpr const char* kApplicationNamePrefix = "quillmar_";
// How often a standby retries its upstream, unless the spec's parameters say otherwise.
inline constexpr const char* kWalRetrieveRetryInterval = "500ms";
// The same for a database the cluster data makes master. Its standby server loads it just before
// the promotion; the value only matters until the promotion is done.
inline constexpr const char* kPromotingWalRetrieveRetryInterval = "50ms";

// ---- server parameters ----
//
// `version` is the server program's version as the keeper read it; when that read failed, the
// functions that depend on it log "failed to get postgres binary version: <cause>" as a warning
// and go on with what they can still decide.

// "hot_standby" when the version is unknown; otherwise "logical" when the database spec asks
// for exactly that (no other user value is taken), else the server's name for the standby
// level: "hot_standby" before 9.6, "replica" from 9.6 on.
std::string walLevel(const cluster::DB& db, const Result<postgresql::Version>& version, logger::Logger& log);

// The spec's "wal_keep_segments" as a decimal integer, never below 8: a missing value, one that
// does not parse or one below 9 gives 8.
int64_t walKeepSegments(const cluster::DB& db);

// The spec's "wal_keep_size" as written, or "128" (MB) when absent.
std::string walKeepSize(const cluster::DB& db);

// The parameters the keeper always forces: the socket directory, hot_standby, wal_level and,
// by server version, "wal_keep_segments" (before 13) or "wal_keep_size" (13 on). With an
// unknown version neither of the last two is set.
common::Parameters mandatoryPGParameters(const cluster::DB& db, const Result<postgresql::Version>& version,
                                         logger::Logger& log);

// The instance's full parameter set. Later sources overwrite earlier ones: the parameters found
// in the instance's own configuration when it was initialised (only when the spec includes the
// previous configuration), the spec's parameters, the forced ones, then what the keeper's
// configuration and the database spec fix (listen address, port, slots, WAL senders, the
// extension's settings, wal_log_hints, synchronous_standby_names, the keeper's priority).
common::Parameters createPGParameters(const Config& cfg, const cluster::DB& db, const cluster::Keeper& keeper,
                                      const std::optional<common::Parameters>& init_pg_parameters,
                                      const Result<postgresql::Version>& version, logger::Logger& log);

// ---- client authentication ----

// The pg_hba lines of the database. With the cluster spec's StrictUserHBA the spec's own lines
// are used as they are (none at all when absent). Otherwise the socket lines for the superuser
// and the replication user come first, then the network lines of the access mode ("all":
// everywhere; "strict": each other member's address, only on a master or on a standby that
// follows a server outside the group), then, unless only_internal, the user lines (trust lines
// first, so that they take precedence) or, without user lines, password access from anywhere.
//
// Fails with "invalid db role in db Spec" in strict mode when the database is neither master
// nor standby, and names a member whose listen address cannot stand in a pg_hba line (neither
// an IP address nor a host name). A member with no known address yet gets no line.
Result<std::vector<std::string>> generateHBA(const Config& cfg, const cluster::ClusterData& cd,
                                             const cluster::DB& db, bool only_internal);

// Splits lines into those whose last blank-separated field is exactly "trust" and all others
// (empty lines too), keeping the order within each.
std::pair<std::vector<std::string>, std::vector<std::string>> filterHBA(
    const std::vector<std::string>& lines);

// ---- recovery ----

// The recovery options for the mode: the standby settings' connection, slot and apply delay
// (each when not empty); for archive recovery the restore command with archiving switched off;
// the recovery targets with "recovery_target_action" = "promote", or, without targets,
// "recovery_target_timeline" = "latest".
postgresql::RecoveryOptions createRecoveryOptions(
    postgresql::RecoveryMode mode, const std::optional<cluster::StandbySettings>& standby,
    const std::optional<cluster::ArchiveRecoverySettings>& archive,
    const std::optional<cluster::RecoveryTargetSettings>& target);

// ---- connection parameters ----
//
// All connect to database "postgres". With a client certificate for the user, the TLS files
// and mode of the configuration are used and no password; without one, the password (unless
// the method is "trust").

// The superuser on the local instance: over the socket directory, or over TLS to `hostname`
// (the machine's host name) when the superuser has a client certificate.
postgresql::ConnParams getLocalConnParams(const Config& cfg, const std::string& hostname);
// The replication user on the local instance, chosen the same way by its own certificate.
postgresql::ConnParams getLocalReplConnParams(const Config& cfg, const std::string& hostname);
// The superuser on another member `other`, named "quillmar_<db UID>"; without a certificate
// TLS is preferred, not required.
postgresql::ConnParams getSUConnParams(const Config& cfg, const cluster::DB& db, const cluster::DB& other);
// The replication user on another member `other`, named "quillmar_<db UID>".
postgresql::ConnParams getReplConnParams(const Config& cfg, const cluster::DB& db, const cluster::DB& other);

}  // namespace quillmar::ha::keeper
