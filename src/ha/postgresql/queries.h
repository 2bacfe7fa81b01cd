// What the instance manager asks of, and changes in, its PostgreSQL instance through SQL: the
// connection parameters and their connection-string form, the statements sent to the instance,
// and the pure helpers on versions, WAL positions and WAL file names that the keeper and the
// sentinel share.
//
// Every query function opens its own connection through the connector, sends one statement (or
// a fixed short sequence) and closes the connection on every way out; nothing is kept between
// calls, so the functions hold no state and may be called from any task.
//
// The Manager (data directory and server handle, manager.h beside this file) wraps these: each
// wrapper gives the call a deadline of the manager's request timeout and its local connection
// parameters, except GetSystemData and GetTimelinesHistory, which take its replication
// parameters. GetReplicationSlots gets the major version from the data directory's version file
// (whose error is returned as it is) and IsRestartRequired the server program's version (a
// failure there is "error fetching pg version: <cause>"); both are read by the Manager.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "logger/logger.h"
#include "pg/connect.h"

namespace quillmar::ha::postgresql {

// Connection parameters (host, port, user, password, dbname, sslmode, application_name,
// replication, client_encoding...) as libpq's key/value connection strings take them.
class ConnParams {
 public:
  ConnParams() = default;
  ConnParams(std::initializer_list<std::pair<const std::string, std::string>> init) : params_(init) {}

  void Set(std::string name, std::string value) { params_[std::move(name)] = std::move(value); }
  // The value, or empty text when the name is absent.
  std::string Get(std::string_view name) const;
  void Del(std::string_view name);
  // True when the name is present, even with an empty value.
  bool Isset(std::string_view name) const { return params_.contains(name); }
  // Same names with the same values.
  bool Equals(const ConnParams& other) const { return params_ == other.params_; }
  ConnParams Copy() const { return *this; }
  const std::map<std::string, std::string, std::less<>>& Entries() const { return params_; }

  // "name=value" for every entry with a non-empty value, sorted by the whole pair's bytes and
  // joined with single spaces. In a value a backslash becomes \\, a single quote \' and white
  // space is preceded by a backslash, so that a value can never end early and run into another
  // parameter; values are not put between quotes. An empty set gives empty text.
  std::string ConnString() const;

 private:
  std::map<std::string, std::string, std::less<>> params_;
};

// A value as it goes into a connection string, unquoted: a backslash becomes \\, a single quote
// \' and white space is preceded by a backslash, so the value can never end early and run
// into another parameter.
std::string ConnValue(std::string_view value);

// What IDENTIFY_SYSTEM reports.
struct SystemData {
  std::string SystemID;
  uint64_t TimelineID = 0;
  uint64_t XLogPos = 0;  // WAL position as an integer
  friend bool operator==(const SystemData&, const SystemData&) = default;
};

// One entry of a timeline history file: the timeline that ended at SwitchPoint, and why.
struct TimelineHistory {
  uint64_t TimelineID = 0;
  uint64_t SwitchPoint = 0;
  std::string Reason;
  friend bool operator==(const TimelineHistory&, const TimelineHistory&) = default;
};

// A PostgreSQL major and minor version (9.6.24 is {9, 6}, 15.5 is {15, 5}).
struct Version {
  int Major = 0;
  int Minor = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// One foreign server of the local instance: its name and options (host, port, dbname, TLS
// options and the extension's own ones).
struct FdwServerRecord {
  std::string Srvname;
  std::map<std::string, std::string> Srvopts;
  friend bool operator==(const FdwServerRecord&, const FdwServerRecord&) = default;
};
// Foreign servers by the number (decimal text) of the replication group they reach.
using FdwServers = std::map<std::string, FdwServerRecord>;

// ---- pure helpers ----

// The text form H/L of a WAL position (two hexadecimal numbers of at most 32 bits) as the
// integer H * 2^32 + L. Not two parts: "bad pg_lsn: <text>"; a part that is not such a number
// fails with the parse error.
Result<uint64_t> PGLsnToInt(std::string_view lsn);

// The version in the output of "postgres --version" ("postgres (PostgreSQL) 15.5 ...").
// No version there: "failed to parse postgres binary version: <quoted text>".
Result<Version> ParseBinaryVersion(std::string_view text);
// "major[.minor[.more]]"; a missing minor is 0 and further parts are ignored.
Result<Version> ParseVersion(std::string_view text);

// The high 32 bits of the position and its bits 24 to 31 (the segment of 16 MiB segments),
// each as eight uppercase hexadecimal digits: 0x12A000028 gives 000000010000002A.
std::string XlogPosToWalFileNameNoTimeline(uint64_t pos);
// The last 16 characters of a 24-character WAL file name made only of 0-9 and A-F;
// anything else: "bad wal file name".
Result<std::string> WalFileNameNoTimeLine(std::string_view name);

// Fills a restore command: "%d" becomes the replacement and "%%" a single "%"; any other
// character after "%", and a "%" at the very end, stay as they are.
std::string expand(std::string_view text, std::string_view replacement);

// True when the path can be inspected, false when it does not exist, the error otherwise.
Result<bool> fileExists(const std::string& path);

// Parses a timeline history file's content: one entry per line of the form
// "<timeline> <switch point> <reason...>", in the file's order; lines of another form are
// skipped.
Result<std::vector<TimelineHistory>> ParseTimelinesHistory(std::string_view content);

// ---- queries ----
//
// Each opens its own connection with params.ConnString() and closes it before returning.
// Connection and statement errors are returned as they are unless a function says otherwise.

// Runs "select 1".
Status Ping(const Context& ctx, pg::Connector& connector, const ConnParams& params);

// Runs "CHECKPOINT" (a superuser's statement).
Status Checkpoint(const Context& ctx, pg::Connector& connector, const ConnParams& params);

// Whether the instance is in recovery. An instance that cannot answer is an error, which a
// caller that polls takes as "not yet" (never as "left recovery").
Result<bool> GetIsInRecovery(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                             logger::Logger& log);

// Writes one small WAL record (a non-transactional logical message, which no transaction waits
// on): every streaming standby receives it and replies at once. A commit waiting for a
// synchronous standby is released only by that standby's next reply.
Status WakeStandbys(const Context& ctx, pg::Connector& connector, const ConnParams& params);

// A standby streaming from the server: its application name and how the server counts it
// ("sync", "async", "potential" or "quorum").
struct StreamingStandby {
  std::string Name;
  std::string SyncState;

  bool Synchronous() const { return SyncState == "sync"; }
};

// Every standby streaming from the server, in row order.
Result<std::vector<StreamingStandby>> GetStreamingStandbys(const Context& ctx, pg::Connector& connector,
                                                           const ConnParams& params);

// The application names of the synchronous standbys (sync_state "sync"), in row order.
Result<std::vector<std::string>> GetSyncStandbys(const Context& ctx, pg::Connector& connector,
                                                 const ConnParams& params);

// The replication slots, in row order. From major version 10 on, temporary slots (which
// belong to a running base backup or similar) are left out.
Result<std::vector<std::string>> GetReplicationSlots(const Context& ctx, pg::Connector& connector,
                                                     const ConnParams& params, int major_version);

// Create or drop a physical replication slot. The name must satisfy
// common::IsValidReplSlotName; any other name is refused before a connection is opened.
Status CreateReplicationSlot(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                             std::string_view name);
Status DropReplicationSlot(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                           std::string_view name);

// Whether the instance is in pre-promote mode (quillmar.pre_promote_mode not off). A server
// without the setting is an error.
Result<bool> GetPGMode(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                       logger::Logger& log);

// The id of the instance's own replication group (the repgroups row without a foreign server).
Result<int64_t> GetLocalReplGroupId(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                                    logger::Logger& log);

// The server's shared_preload_libraries setting as it stands.
Result<std::string> GetSharedPreloadLibraries(const Context& ctx, pg::Connector& connector,
                                              const ConnParams& params);

// Whether shared_preload_libraries contains the name anywhere (a plain substring test).
Result<bool> HasSharedPreloadLibrary(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                                     std::string_view name);

// Whether the extension is installed in the database.
Result<bool> HasExtension(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                          std::string_view name);

// Whether the library is preloaded and the extension installed. A failure is an error, never
// "no extension": "failed to check extension exists: <cause>" when the preloaded libraries
// cannot be read, "failed to check extension enabled: <cause>" when the extension cannot.
Result<bool> CheckQuillmar(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                           std::string_view name);
// The same with shared_preload_libraries already read (or its failure to be read): only the
// installed extension is asked, and only when the library is preloaded.
Result<bool> CheckQuillmar(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                           std::string_view name, const Result<std::string>& preload_libraries);

// Whether ssl is on; any failure answers false.
bool HasSslEnabled(const Context& ctx, pg::Connector& connector, const ConnParams& params);

// IDENTIFY_SYSTEM over a replication connection (the params are copied and given
// replication=1 and client_encoding=UTF8).
Result<SystemData> GetSystemData(const Context& ctx, pg::Connector& connector, const ConnParams& params);

// TIMELINE_HISTORY <timeline> over a replication connection, parsed.
Result<std::vector<TimelineHistory>> GetTimelinesHistory(const Context& ctx, pg::Connector& connector,
                                                         const ConnParams& params, uint64_t timeline);

// The parameters set in the configuration files (the last value of a name listed twice).
Result<std::map<std::string, std::string>> GetConfigFilePGParameters(const Context& ctx,
                                                                     pg::Connector& connector,
                                                                     const ConnParams& params);

// Whether a restart is needed to apply changed parameters. `version` is the server program's
// version: before 9.5 the server cannot tell, so the changed names are looked up among the
// parameters that take a restart; later servers report pending_restart themselves.
Result<bool> IsRestartRequired(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                               Version version, const std::vector<std::string>& changed_names);

// The local instance's foreign servers: group number, server name, options as a JSON object.
inline constexpr const char* kForeignServersListSQL =
    "SELECT r.id, f.srvname,\n"
    "CASE\n"
    "  WHEN f.srvoptions IS NULL THEN ''\n"
    "  ELSE '{' ||\n"
    "    pg_catalog.array_to_string(ARRAY(SELECT trim(both '{}' from "
    "json_build_object(option_name,option_value)::TEXT)\n"
    "    FROM pg_catalog.pg_options_to_table(f.srvoptions)),', ') || '}'\n"
    "END AS \"fdw\"\n"
    "FROM pg_catalog.pg_foreign_server f\n"
    "JOIN quillmar.repgroups r on r.srvid = f.oid";
// On another group's primary: whether its foreign server for group $1 already carries the
// options $2 ("host=<host>") and $3 ("port=<port>") and the transport port $4 (decimal text).
// A transport port of 0 means none, and so do a missing tarv_port option and an empty one: a
// server without one already points here for an instance without one. The wanted values go in
// as parameters, so no text is ever pasted into the statement.
inline constexpr const char* kRemoteForeignServerCheckSQL =
    "SELECT COUNT(*) FILTER (WHERE q.opt IN ( $2, $3 )) = 2\n"
    "  AND COALESCE(NULLIF(MAX(substr(q.opt, 11)) FILTER (WHERE q.opt LIKE 'tarv\\_port=%'), ''), '0') = $4\n"
    "FROM (\n"
    "\tSELECT unnest(f.srvoptions) as opt\n"
    "\tFROM quillmar.repgroups s\n"
    "\tJOIN pg_foreign_server f ON s.srvid=f.oid\n"
    "\tWHERE s.id = $1\n"
    ") q";
// Re-points that server: group number, host, port, transport port (0: none, which removes the
// option), lock timeout in seconds.
inline constexpr const char* kRemoteForeignServerUpdateSQL =
    "CALL quillmar.update_foreign_server($1, $2, $3, $4, 60)";

// The local instance's foreign servers that reach other replication groups, by group number.
// A row that cannot be read or whose options are not a JSON object (also a server without
// options) is logged as "error: <cause>" and fails the call.
Result<FdwServers> getForeignServersList(const Context& ctx, pg::Connector& connector,
                                         const ConnParams& params, logger::Logger& log);

// On another group's primary (reached by connstr): unless the foreign server of local_group
// already carries host=<this machine's host name>, port=local_port and the transport port
// tarv_port (0: none), calls the extension's procedure that sets them. server_name is for the
// log only.
Status updateRemoteForeignServer(const Context& ctx, pg::Connector& connector, const std::string& connstr,
                                 int64_t local_group, int local_port, int tarv_port,
                                 const std::string& server_name, logger::Logger& log);

// ---- roles ----
// The role name goes in as a quoted identifier. A password never goes into a statement: the
// client library turns it into the verifier the server stores (PasswordAlgorithm of the
// role's authentication method), and that goes in as a quoted literal, so a statement that the
// server logs, or one that fails, shows no password. The statement's error is returned
// unchanged.

// How a password is stored for an authentication method: "md5" for "md5", "scram-sha-256" for
// every other method (a SCRAM verifier also serves md5 lines of pg_hba.conf, never the clear
// text).
std::string_view PasswordAlgorithm(std::string_view auth_method);

Status setPassword(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                   std::string_view role, std::string_view password, std::string_view auth_method);
// A role with LOGIN, REPLICATION and the password.
Status createRole(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                  std::string_view role, std::string_view password, std::string_view auth_method);
Status createPasswordlessRole(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                              std::string_view role);
Status alterRole(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                 std::string_view role, std::string_view password, std::string_view auth_method);
Status alterPasswordlessRole(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                             std::string_view role);

}  // namespace quillmar::ha::postgresql
