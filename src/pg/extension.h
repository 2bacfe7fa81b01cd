// What the daemon relies on of the cluster's database extension "quillmar": the settings it
// writes or reads, and the tables and procedures it reads or calls. The extension itself is not
// part of this program; every name the program uses of it is here, so that a change of the
// extension's interface is a change of this file.
#pragma once

#include <string_view>

namespace quillmar::pg::extension {

// The extension's name: as an installed extension and as a preloaded library.
inline constexpr std::string_view kName = "quillmar";
// The preloaded libraries every instance needs: the foreign-data wrapper that links the
// replication groups, and the extension.
inline constexpr std::string_view kSharedPreloadLibraries = "postgres_fdw, quillmar";

// ---- settings (server configuration parameters the extension defines) ----

// The ladle's cluster UUID; written by the keeper into postgresql.conf.
inline constexpr std::string_view kClusterUUID = "quillmar.cluster_uuid";
// The instance's inter-node transport port; written by the keeper into postgresql.conf.
inline constexpr std::string_view kTarvUsePort = "quillmar.tarv_use_port";
// The keeper's priority in decimal; written by the keeper into postgresql.conf.
inline constexpr std::string_view kKeeperPriority = "quillmar.keeper_priority";
// 'on' while an instance enters a coordinated promotion, 'off' afterwards; written into the
// automatic configuration file and read back through pg_settings.
inline constexpr std::string_view kPrePromoteMode = "quillmar.pre_promote_mode";
// A new UUID per cluster configuration; set by the cluster document's defaults.
inline constexpr std::string_view kConfigUUID = "quillmar.config_uuid";
// The replication group's number; set in a replication group's parameters when its spec is
// updated.
inline constexpr std::string_view kRepGroupID = "quillmar.rgid";

// ---- objects ----

// One row per replication group: id (the group's number) and srvid (the foreign server that
// reaches that group; NULL for the instance's own group).
inline constexpr std::string_view kRepGroupsTable = "quillmar.repgroups";
inline constexpr std::string_view kRepGroupsIdColumn = "id";
inline constexpr std::string_view kRepGroupsSrvIdColumn = "srvid";
// Called on another group's primary with the calling group's number, host name, port,
// transport port and kUpdateForeignServerTimeout; afterwards that primary's foreign server for
// the calling group carries the options host, port and tarv_port with the given values.
inline constexpr std::string_view kUpdateForeignServerProcedure = "quillmar.update_foreign_server";
inline constexpr int kUpdateForeignServerTimeout = 60;
// The options of a foreign server that the procedure above sets.
inline constexpr std::string_view kForeignServerHostOption = "host";
inline constexpr std::string_view kForeignServerPortOption = "port";
inline constexpr std::string_view kForeignServerTarvPortOption = "tarv_port";

// For the administration side: where each partition of a sharded table lives (rel, pnum,
// rgid), the sharded and the global tables, and the global transaction id of a two-phase
// commit across the replication groups.
inline constexpr std::string_view kPartsTable = "quillmar.parts";
inline constexpr std::string_view kShardedTablesTable = "quillmar.sharded_tables";
inline constexpr std::string_view kGlobalTablesTable = "quillmar.global_tables";
inline constexpr std::string_view kGetTwophaseGidFunction = "quillmar.get_twophase_gid";

}  // namespace quillmar::pg::extension
