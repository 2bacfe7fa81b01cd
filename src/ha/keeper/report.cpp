/*
 * Reads the state of a running PostgreSQL instance into a report and brings its replication slots
 * in line with the database's specification. CollectPGState gathers parameters, synchronous
 * standbys, system data and timeline history into local values, and fills the caller's state only
 * once all of them have been read. refreshReplicationSlots reads the present slots and lets
 * updateReplSlots drop and create the difference. Slots and standbys are recognised as the
 * keeper's own by a name prefix, and others are left alone. A finished report is also what
 * isDifferentTimelineBranch compares with the followed database.
 */
#include "ha/keeper/report.h"

#include <algorithm>
#include <array>
#include <set>

namespace quillmar::ha::keeper {

namespace {
// The size is written out, so it has to grow with the list. If it were larger than the number of
// names, the spare entries would be empty views and an empty name would count as managed.
// wal_level is not listed, so a configured value for it is reported.
constexpr std::array<std::string_view, 21> kManagedParameters = {"unix_socket_directories",
                                                                 "wal_keep_segments",
                                                                 "wal_keep_size",
                                                                 "hot_standby",
                                                                 "listen_addresses",
                                                                 "port",
                                                                 "max_replication_slots",
                                                                 "max_wal_senders",
                                                                 "wal_log_hints",
                                                                 "synchronous_standby_names",
                                                                 "primary_conninfo",
                                                                 "primary_slot_name",
                                                                 "recovery_min_apply_delay",
                                                                 "restore_command",
                                                                 "recovery_target_timeline",
                                                                 "recovery_target",
                                                                 "recovery_target_lsn",
                                                                 "recovery_target_name",
                                                                 "recovery_target_time",
                                                                 "recovery_target_xid",
                                                                 "recovery_target_action"};
}  // namespace

// The comparison is exact and case-sensitive.
bool IsManagedParameter(std::string_view name) {
  return std::find(kManagedParameters.begin(), kManagedParameters.end(), name) != kManagedParameters.end();
}

Result<std::vector<std::string>> GetInSyncStandbys(const Context& ctx, postgresql::Instance& instance) {
  auto names = instance.GetSyncStandbys(ctx);
  if (!names) {
    return Fail(Wrap("failed to retrieve current sync standbys status from instance", names.error()));
  }
  std::vector<std::string> uids;
  for (const auto& n : *names) {
    // Standbys without the prefix, such as external ones, are skipped because they have no uid to
    // report. For the others the prefix is cut off, leaving the bare uid.
    if (n.starts_with(kQuillmarPrefix)) uids.push_back(n.substr(kQuillmarPrefix.size()));
  }
  return uids;
}

Result<cluster::PostgresTimelinesHistory> getTimeLinesHistory(const Context& ctx,
                                                              postgresql::Instance& instance,
                                                              uint64_t timeline, size_t maximum,
                                                              logger::Logger& log) {
  cluster::PostgresTimelinesHistory out;
  // Timeline 1 is the first and has no history file, so the empty result here is a success and the
  // instance is not asked.
  if (timeline < 2) return out;
  auto history = instance.GetTimelinesHistory(ctx, timeline);
  if (!history) {
    log.Errorw("error getting timeline history", "error", history.error().Message());
    return Fail(history.error());
  }
  // Keeps the newest entries, which stand at the end: with 5 entries and a maximum of 2, skip is 3
  // and indexes 3 and 4 are copied. The comparison comes first because the sizes are unsigned, and
  // 1 - 2 would wrap to a huge number.
  const size_t skip = history->size() > maximum ? history->size() - maximum : 0;
  for (size_t i = skip; i < history->size(); ++i) {
    const auto& h = (*history)[i];
    out.push_back({.TimelineID = h.TimelineID, .SwitchPoint = h.SwitchPoint, .Reason = h.Reason});
  }
  return out;
}

// Most read failures are logged and still return Ok, so success does not mean that a report was
// made. The caller has to look at state.Healthy, which is set only at the end and never cleared
// here. Only a failing IsInitialized is returned as an error.
Status CollectPGState(const Context& ctx, postgresql::Instance& instance, cluster::PostgresState& state,
                      logger::Logger& log) {
  QM_ASSIGN_OR_RETURN(bool initialized, instance.IsInitialized());
  if (!initialized) return Ok();
  auto params = instance.GetConfigFilePGParameters(ctx);
  if (!params) {
    log.Errorw("cannot get configured pg parameters", "error", params.error().Message());
    return Ok();
  }
  // Managed parameters are filtered out, so the report holds just those that the managed list does
  // not name.
  cluster::PGParameters reported;
  for (auto& [name, value] : *params) {
    if (!IsManagedParameter(name)) reported.emplace(name, value);
  }
  auto sync = GetInSyncStandbys(ctx, instance);
  if (!sync) {
    log.Errorw("failed to retrieve current in sync standbys from instance", "error", sync.error().Message());
    return Ok();
  }
  auto system = instance.GetSystemData(ctx);
  if (!system) {
    log.Errorw("error getting pg state", "error", system.error().Message());
    return Ok();
  }
  auto history = getTimeLinesHistory(ctx, instance, system->TimelineID, 2, log);
  if (!history) return Ok();  // logged there
  // Nothing before this point writes to state, so a failed read leaves it as the caller passed it
  // and never mixes old and new values.
  state.PGParameters = std::move(reported);
  state.SynchronousStandbys = std::move(*sync);
  state.SystemID = system->SystemID;
  state.TimelineID = system->TimelineID;
  state.XLogPos = system->XLogPos;
  state.TimelinesHistory = std::move(*history);
  // The older WAL file is optional: a failure is only a warning, leaves that field untouched and
  // does not keep the instance from being reported healthy.
  if (auto wal = instance.OlderWalFile(); !wal) {
    log.Warnw("error getting older wal file", "error", wal.error().Message());
  } else {
    log.Debugw("older wal file", "filename", *wal);
    state.OlderWalFile = *wal;
  }
  state.Healthy = true;
  return Ok();
}

// Suppose the present slots are those of a and b plus a foreign one, own_uid is a and the
// followers are a and c. The wanted set is then just c's slot, so a's and b's are dropped, c's is
// created and the foreign slot stays.
Status updateReplSlots(const Context& ctx, postgresql::Instance& instance,
                       const std::vector<std::string>& current, const std::string& own_uid,
                       const std::vector<std::string>& followers, const std::vector<std::string>& additional,
                       logger::Logger& log) {
  // A set, so a uid named both as follower and as additional slot is created only once. The own
  // uid is left out of the followers but not out of the additional slots.
  std::set<std::string> wanted;
  for (const auto& f : followers) {
    if (f != own_uid) wanted.insert(std::string(kQuillmarPrefix) + f);
  }
  for (const auto& a : additional) wanted.insert(std::string(kQuillmarPrefix) + a);
  // Dropping comes before creating, which frees places under the server's max_replication_slots
  // limit. A failed drop is logged and the loop goes on.
  for (const auto& slot : current) {
    if (!slot.starts_with(kQuillmarPrefix) || wanted.contains(slot)) continue;
    log.Infow("dropping replication slot", "slot", slot);
    if (auto st = instance.DropReplicationSlot(ctx, slot); !st) {
      log.Errorw("failed to drop replication slot", "slot", slot, "err", st.error().Message());
    }
  }
  for (const auto& slot : wanted) {
    if (std::find(current.begin(), current.end(), slot) != current.end()) continue;
    log.Infow("creating replication slot", "slot", slot);
    if (auto st = instance.CreateReplicationSlot(ctx, slot); !st) {
      log.Errorw("failed to create replication slot", "slot", slot, "error", st.error().Message());
      // A failed creation ends the function at once, leaving the remaining wanted slots uncreated,
      // since a follower depends on its slot being there.
      return st;
    }
  }
  return Ok();
}

Status refreshReplicationSlots(const Context& ctx, postgresql::Instance& instance, const cluster::DB& db,
                               logger::Logger& log) {
  auto slots = instance.GetReplicationSlots(ctx);
  if (!slots) {
    log.Errorw("failed to get replication slots", "error", slots.error().Message());
    return Fail(slots.error());
  }
  // Stands in for a list that is absent. A database without a spec therefore wants no slots, and
  // every prefixed slot on the instance is dropped.
  static const std::vector<std::string> kNone;
  const auto& spec = db.Spec;
  const auto& followers = spec && spec->Followers ? *spec->Followers : kNone;
  const auto& additional =
      spec && spec->AdditionalReplicationSlots ? *spec->AdditionalReplicationSlots : kNone;
  if (auto st = updateReplSlots(ctx, instance, *slots, db.UID, followers, additional, log); !st) {
    log.Errorw("error updating replication slots", "error", st.error().Message());
    return st;
  }
  return Ok();
}

// Puts the followed database's reported position first and the local state second. The histories
// are passed by address, so both objects must stay alive and unchanged during the call.
bool isDifferentTimelineBranch(const cluster::DB& followed, const cluster::PostgresState& state,
                               logger::Logger& log) {
  return cluster::IsDifferentTimelineBranch(
      {followed.Status.TimelineID, followed.Status.XLogPos, &followed.Status.TimelinesHistory},
      {state.TimelineID, state.XLogPos, &state.TimelinesHistory}, log);
}

}  // namespace quillmar::ha::keeper
