// What a keeper reports about its instance and the checks it makes against the other members:
// the collected instance state, the synchronous standbys, the timeline history, the replication
// slots of its followers, and whether another member's timeline branched off its own.
//
// Each is a function of the instance (through the Instance seam) and the data it is given, so
// that the keeper's passes and its reporting task share them and tests need no server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "ha/cluster/cluster.h"
#include "ha/postgresql/instance.h"
#include "logger/logger.h"

namespace quillmar::ha::keeper {

// The prefix of the slot, application name and synchronous standby name of a database.
inline constexpr std::string_view kQuillmarPrefix = "quillmar_";

// Parameters the keeper manages itself, so they are never reported as the instance's own.
bool IsManagedParameter(std::string_view name);

// The database UIDs of the synchronous standbys the instance reports, in its order: names
// without the "quillmar_" prefix (a standby outside the replication group) are left out.
// Failure: "failed to retrieve current sync standbys status from instance: <cause>".
Result<std::vector<std::string>> GetInSyncStandbys(const Context& ctx, postgresql::Instance& instance);

// The newest `maximum` entries of the history of `timeline`; timeline 1 has none (the instance
// is not asked).
Result<cluster::PostgresTimelinesHistory> getTimeLinesHistory(const Context& ctx,
                                                              postgresql::Instance& instance,
                                                              uint64_t timeline, size_t maximum,
                                                              logger::Logger& log);

// Fills in what an initialised instance answers about itself. `state` arrives with the
// database UID, generation, address and port; any failure is logged and leaves it not healthy.
// Only the initialisation probe's error is returned (with the partial state kept in `state`).
Status CollectPGState(const Context& ctx, postgresql::Instance& instance, cluster::PostgresState& state,
                      logger::Logger& log);

// Makes the instance's "quillmar_" slots those of the followers (other than itself) and the
// additional slots: extra ones are dropped (a failure is logged and skipped), missing ones
// created (the first failure is returned). Slots without the prefix are never touched.
Status updateReplSlots(const Context& ctx, postgresql::Instance& instance,
                       const std::vector<std::string>& current, const std::string& own_uid,
                       const std::vector<std::string>& followers, const std::vector<std::string>& additional,
                       logger::Logger& log);
// The same for the database the instance holds, starting from the slots it has.
Status refreshReplicationSlots(const Context& ctx, postgresql::Instance& instance, const cluster::DB& db,
                               logger::Logger& log);

// Whether the followed database's timeline has branched off from the instance's state, so that
// the instance cannot follow it without a new copy.
bool isDifferentTimelineBranch(const cluster::DB& followed, const cluster::PostgresState& state,
                               logger::Logger& log);

}  // namespace quillmar::ha::keeper
