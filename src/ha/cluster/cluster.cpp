/*
 * Completes and checks a group's spec, applies spec changes to a cluster record, builds initial
 * records, and answers questions about a loaded document, such as where the master runs and
 * whether its references hold. Validate, DefSpec and UpdateSpec rely on WithDefaults, so rules are
 * tested against effective values while the stored spec keeps its absent members absent.
 * Everything works on values in memory and takes no lock; storing the result and guarding shared
 * access is up to the caller.
 */
#include "ha/cluster/cluster.h"

#include <algorithm>
#include <charconv>

#include "core/ids.h"
#include "ha/common/slot_name.h"

namespace quillmar::ha::cluster {

namespace {

// Only an absent member is filled; an explicit 0 or false counts as set and is kept. T is deduced
// from both arguments, so their types must agree exactly, which is why the string constants below
// are wrapped in their alias types.
template <typename T>
void Default(std::optional<T>& member, T value) {
  if (!member) member = std::move(value);
}

}  // namespace

// ---- spec ----

ClusterSpec ClusterSpec::WithDefaults() const {
  // Works on a copy, so the caller's spec still shows which members were really set.
  ClusterSpec s = *this;
  Default(s.SleepInterval, DefaultSleepInterval);
  Default(s.RequestTimeout, DefaultRequestTimeout);
  Default(s.ConvergenceTimeout, DefaultConvergenceTimeout);
  Default(s.InitTimeout, DefaultInitTimeout);
  Default(s.SyncTimeout, DefaultSyncTimeout);
  Default(s.DBWaitReadyTimeout, DefaultDBWaitReadyTimeout);
  Default(s.FailInterval, DefaultFailInterval);
  Default(s.DeadKeeperRemovalInterval, DefaultDeadKeeperRemovalInterval);
  Default(s.ProxyCheckInterval, DefaultProxyCheckInterval);
  Default(s.ProxyTimeout, DefaultProxyTimeout);
  Default(s.MaxStandbys, DefaultMaxStandbys);
  Default(s.MaxStandbysPerSender, DefaultMaxStandbysPerSender);
  Default(s.MaxStandbyLag, DefaultMaxStandbyLag);
  Default(s.SynchronousReplication, DefaultSynchronousReplication);
  Default(s.MinSynchronousStandbys, DefaultMinSynchronousStandbys);
  Default(s.MaxSynchronousStandbys, DefaultMaxSynchronousStandbys);
  Default(s.AdditionalWalSenders, DefaultAdditionalWalSenders);
  Default(s.UsePgrewind, DefaultUsePgrewind);
  Default(s.MergePgParameters, DefaultMergePGParameter);
  Default(s.Role, ClusterRole(DefaultRole));
  // The cluster:: prefix is needed: inside this class the plain name means the member, which hides
  // the constant.
  Default(s.DefaultSUReplAccessMode, SUReplAccessMode(cluster::DefaultSUReplAccessMode));
  Default(s.StrictUserHBA, DefaultStrictUserHBA);
  Default(s.AutomaticPgRestart, DefaultAutomaticPgRestart);
  return s;
}

// Checks run in order and the first failure is returned. Members with a default can be
// dereferenced freely on the completed copy; InitMode and the nested configurations have none and
// must be tested first.
Status ClusterSpec::Validate() const {
  const ClusterSpec s = WithDefaults();
  const std::pair<const char*, Duration> durations[] = {
      {"sleepInterval", *s.SleepInterval},
      {"requestTimeout", *s.RequestTimeout},
      {"convergenceTimeout", *s.ConvergenceTimeout},
      {"initTimeout", *s.InitTimeout},
      {"syncTimeout", *s.SyncTimeout},
      {"dbWaitReadyTimeout", *s.DBWaitReadyTimeout},
      {"failInterval", *s.FailInterval},
      {"deadKeeperRemovalInterval", *s.DeadKeeperRemovalInterval},
      {"proxyCheckInterval", *s.ProxyCheckInterval},
      {"proxyTimeout", *s.ProxyTimeout},
  };
  for (const auto& [name, d] : durations) {
    // Only negative values are refused. Zero has to pass because SyncTimeout defaults to 0,
    // meaning no limit.
    if (d < Duration(0)) return Fail(Errorf("{} must be positive", name));
  }
  // Since defaults are filled in, setting one side alone can break the rule: a proxyTimeout of 5s
  // fails against the default check interval of 5s.
  if (*s.ProxyCheckInterval >= *s.ProxyTimeout) {
    return Fail("proxyCheckInterval should be less than proxyTimeout");
  }
  if (*s.MaxStandbys < 1) return Fail("maxStandbys must be at least 1");
  if (*s.MaxStandbysPerSender < 1) return Fail("maxStandbysPerSender must be at least 1");
  if (*s.MaxSynchronousStandbys < 1) return Fail("maxSynchronousStandbys must be at least 1");
  // The same applies here: minSynchronousStandbys set to 2 on its own fails, because the maximum
  // defaults to 1.
  if (*s.MaxSynchronousStandbys < *s.MinSynchronousStandbys) {
    return Fail("maxSynchronousStandbys must be greater or equal to minSynchronousStandbys");
  }
  // Must come before the mode is dereferenced below, as InitMode has no default.
  if (!s.InitMode) return Fail("initMode undefined");
  if (s.AdditionalMasterReplicationSlots) {
    for (const auto& slot : *s.AdditionalMasterReplicationSlots) {
      if (!common::IsValidReplSlotName(slot))
        return Fail(Errorf("wrong replication slot name: {}", Quoted(slot)));
      // The keeper names its own slots quillmar_<db uid>; a user slot must not collide.
      if (slot.starts_with("quillmar_"))
        return Fail(Errorf("replication slot name is reserved: {}", Quoted(slot)));
    }
  }
  if (s.PGHBA) {
    for (const auto& entry : *s.PGHBA) {
      // Each entry is meant as one line of pg_hba.conf, and a newline would split it into two.
      if (entry.find('\n') != std::string::npos)
        return Fail("pgHBA entries cannot contain newline characters");
    }
  }
  const std::string& mode = *s.InitMode;
  if (mode == ClusterInitModeNew) {
    if (*s.Role == ClusterRoleStandby) return Fail("invalid cluster role standby when initMode is \"new\"");
  } else if (mode == ClusterInitModePITR) {
    if (!s.PITRConfig) return Fail("pitrConfig undefined. Required when initMode is \"pitr\"");
    if (s.PITRConfig->DataRestoreCommand.empty()) return Fail("pitrConfig.DataRestoreCommand undefined");
    if (s.PITRConfig->RecoveryTargetSettings && *s.Role == ClusterRoleStandby) {
      return Fail("cannot define pitrConfig.RecoveryTargetSettings when required cluster role is standby");
    }
  } else if (mode == ClusterInitModeExisting) {
    if (!s.ExistingConfig) return Fail("existingConfig undefined. Required when initMode is \"existing\"");
    if (s.ExistingConfig->KeeperUID.empty()) return Fail("existingConfig.keeperUID undefined");
  } else {
    return Fail(Errorf("unknown initMode: {}", Quoted(mode)));
  }
  const std::string& access = *s.DefaultSUReplAccessMode;
  if (access != SUReplAccessAll && access != SUReplAccessStrict) {
    return Fail(Errorf("unknown defaultSUReplAccessMode: {}", Quoted(access)));
  }
  const std::string& role = *s.Role;
  if (role == ClusterRoleMaster) return Ok();
  // Only the pitr and existing modes get here with a standby role, since "new" has already refused
  // it.
  if (role == ClusterRoleStandby) {
    if (!s.StandbyConfig) return Fail("standbyConfig undefined. Required when cluster role is \"standby\"");
    return Ok();
  }
  return Fail(Errorf("unknown role: {}", Quoted(role)));
}

// ---- cluster ----

ClusterSpec Cluster::DefSpec() const { return Spec ? Spec->WithDefaults() : ClusterSpec{}.WithDefaults(); }

// Nothing is assigned until every check has passed, so a failed update leaves the record as it
// was. The generation and change time are not touched, even on success.
Status Cluster::UpdateSpec(const ClusterSpec& ns) {
  if (auto st = ns.Validate(); !st) return Fail(Errorf("invalid cluster spec: {}", st.error().Message()));
  const ClusterSpec current = DefSpec();
  const ClusterSpec next = ns.WithDefaults();
  // Validate guarantees that next has an init mode, so a cluster whose current spec is absent or
  // lacks one compares unequal and is refused.
  if (current.InitMode != next.InitMode) return Fail("cannot change cluster init mode");
  // Roles are compared after defaults, so a spec without a role counts as master. Standby to
  // master is allowed, and leaving the role out of ns on a standby group therefore requests that
  // change.
  if (*current.Role == ClusterRoleMaster && *next.Role == ClusterRoleStandby) {
    return Fail("cannot update a cluster from master role to standby role");
  }
  // Stores ns rather than next: absent members stay absent and keep following the program's
  // defaults.
  Spec = ns;
  return Ok();
}

// The spec is stored without being validated; a caller that needs a valid one must call Validate
// itself.
Cluster NewCluster(std::string uid, ClusterSpec spec) {
  Cluster c;
  c.UID = std::move(uid);
  c.Generation = 1;
  c.ChangeTime = Time::Now();
  c.Spec = std::move(spec);
  c.Status.Phase = ClusterPhaseInitializing;
  return c;
}

ClusterData NewClusterData(cluster::Cluster c) {
  ClusterData cd;
  cd.FormatVersion = CurrentCDFormatVersion;
  cd.Cluster = std::move(c);
  // An empty record rather than an absent one, so the proxy is written as an object instead of
  // null. ChangeTime is left for whoever writes the document.
  cd.Proxy = Proxy{};
  return cd;
}

// ---- keepers ----

std::vector<std::string> SortedKeys(const Keepers& keepers) {
  // std::map orders std::string keys by unsigned byte comparison already.
  std::vector<std::string> keys;
  keys.reserve(keepers.size());
  for (const auto& [uid, k] : keepers) keys.push_back(uid);
  return keys;
}

// Copies only the UID, priority and boot identifier. The binary version, the CanBe flags and
// Stopping keep their defaults even when info carries them, so the caller has to transfer those.
Keeper NewKeeperFromKeeperInfo(const KeeperInfo& info) {
  Keeper k;
  k.UID = info.UID;
  k.Generation = 1;
  k.Spec = KeeperSpec{info.Priority.value_or(0)};
  k.Status.Healthy = true;
  k.Status.LastHealthyTime = Time::Now();
  k.Status.BootUUID = info.BootUUID;
  return k;
}

// ---- databases ----

const PostgresTimelineHistory* GetTimelineHistory(const PostgresTimelinesHistory& history,
                                                  uint64_t timeline) {
  // The result points into history and is valid only while that vector lives unchanged.
  for (const auto& h : history) {
    if (h.TimelineID == timeline) return &h;
  }
  return nullptr;
}

// A null History is treated as empty, and a missing history entry never counts as proof of a fork:
// in that case the answer is false.
bool IsDifferentTimelineBranch(const TimelinePosition& followed, const TimelinePosition& own,
                               logger::Logger& log) {
  static const PostgresTimelinesHistory kNone;
  const auto& followed_history = followed.History ? *followed.History : kNone;
  const auto& own_history = own.History ? *own.History : kNone;
  if (followed.TimelineID < own.TimelineID) {
    log.Infow("followed instance timeline < than our timeline", "followedTimeline", followed.TimelineID,
              "timeline", own.TimelineID);
    return true;
  }
  if (followed.TimelineID > own.TimelineID) {
    // The followed instance moved to a later timeline: it can be followed only if it left ours
    // at or after the point reached on it.
    const auto* h = GetTimelineHistory(followed_history, own.TimelineID);
    // Example: we are on timeline 2 at position 500 and the followed instance is on 3. If its
    // history says it left timeline 2 at 400, we hold WAL it never had, so the result is true; at
    // 500 or later it is false.
    if (h != nullptr && h->SwitchPoint < own.XLogPos) {
      log.Infow("followed instance timeline forked before our current state", "followedTimeline",
                followed.TimelineID, "followedXlogpos", h->SwitchPoint, "timeline", own.TimelineID, "xlogpos",
                own.XLogPos);
      return true;
    }
    return false;
  }
  // Timeline 1 has no predecessor to compare. The test also keeps 0 from wrapping around in the
  // subtraction below.
  if (own.TimelineID <= 1) return false;
  // Same timeline: both must have entered it at the same point.
  const auto* theirs = GetTimelineHistory(followed_history, own.TimelineID - 1);
  // The entry for timeline N-1 records where it was left, which is where N began. With both on
  // timeline 3, switch points of 400 and 450 for timeline 2 mean two different timelines sharing a
  // number.
  const auto* ours = GetTimelineHistory(own_history, own.TimelineID - 1);
  if (theirs != nullptr && ours != nullptr && theirs->SwitchPoint != ours->SwitchPoint) {
    log.Infow("followed instance timeline forked at a different xlog pos than our timeline",
              "followedTimeline", followed.TimelineID, "followedXlogpos", theirs->SwitchPoint, "timeline",
              own.TimelineID, "xlogpos", ours->SwitchPoint);
    return true;
  }
  return false;
}

// Linear scan in database UID order; a database without a spec has no owner and is skipped.
const DB* ClusterData::FindDB(const Keeper& keeper) const {
  for (const auto& [uid, db] : DBs) {
    if (db.Spec && db.Spec->KeeperUID == keeper.UID) return &db;
  }
  return nullptr;
}

DB* ClusterData::FindDB(const Keeper& keeper) {
  // Reuses the const lookup. Casting const away is valid because this overload runs only on a
  // non-const object.
  return const_cast<DB*>(static_cast<const ClusterData*>(this)->FindDB(keeper));
}

// Follows the chain from the status's master UID to the database and on to its keeper. Host and
// port come from the database's last reported status, not from its spec.
Result<MasterInfo> ClusterData::GetMasterInfo() const {
  if (!Cluster) return Fail("cluster unavailable");
  auto db = DBs.find(Cluster->Status.Master);
  if (Cluster->Status.Master.empty() || db == DBs.end()) return Fail("master not found");
  // A master database without a spec or owned by a keeper this document does not know cannot be
  // reached through its keeper: report it rather than invent one.
  if (!db->second.Spec) return Fail("master not found");
  auto keeper = Keepers.find(db->second.Spec->KeeperUID);
  if (keeper == Keepers.end()) return Fail("master not found");
  const std::string& port_text = db->second.Status.Port;
  int64_t port = 0;
  const char* first = port_text.data();
  const char* last = first + port_text.size();
  // std::from_chars does not accept a leading plus sign, so it is skipped by hand: "+5432" gives
  // 5432.
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, port);
  // The whole text must be a number: "5432x" stops before the end, a lone "+" leaves nothing to
  // parse, and a value too large for int64_t sets ec.
  if (port_text.empty() || ec != std::errc() || ptr != last || first == last) {
    return Fail(Errorf("invalid master db port: {}", port_text));
  }
  MasterInfo mi;
  mi.KeeperUID = keeper->second.UID;
  mi.DBUID = db->second.UID;
  mi.Host = db->second.Status.ListenAddress;
  mi.Port = port;
  return mi;
}

// The format version is tested first, as the other checks presume this layout. Empty keeper and
// master references mean "not set" and pass, whereas an internal follow target or a follower entry
// must always name an existing database.
Status ClusterData::CheckConsistency() const {
  if (FormatVersion != CurrentCDFormatVersion) {
    return Fail(Errorf("unsupported clusterdata format version {}", FormatVersion));
  }
  for (const auto& [uid, k] : Keepers) {
    if (!k.UID.empty() && k.UID != uid) return Fail(Errorf("keeper {} is stored under key {}", k.UID, uid));
  }
  for (const auto& [uid, db] : DBs) {
    if (!db.UID.empty() && db.UID != uid) return Fail(Errorf("db {} is stored under key {}", db.UID, uid));
    // Without a spec there are no references to check, so such a database passes; GetMasterInfo
    // tests for that case itself.
    if (!db.Spec) continue;
    if (!db.Spec->KeeperUID.empty() && !Keepers.contains(db.Spec->KeeperUID)) {
      return Fail(Errorf("db {} names unknown keeper {}", uid, db.Spec->KeeperUID));
    }
    // An external follow config points outside this document, so its DBUID is not looked up.
    if (db.Spec->FollowConfig && db.Spec->FollowConfig->Type == FollowTypeInternal &&
        !DBs.contains(db.Spec->FollowConfig->DBUID)) {
      return Fail(Errorf("db {} follows unknown db {}", uid, db.Spec->FollowConfig->DBUID));
    }
    if (db.Spec->Followers) {
      for (const auto& f : *db.Spec->Followers) {
        if (!DBs.contains(f)) return Fail(Errorf("db {} names unknown follower {}", uid, f));
      }
    }
  }
  // A freshly created cluster has no master yet and must pass.
  if (Cluster && !Cluster->Status.Master.empty() && !DBs.contains(Cluster->Status.Master)) {
    return Fail(Errorf("cluster master names unknown db {}", Cluster->Status.Master));
  }
  if (Proxy && !Proxy->Spec.MasterDBUID.empty() && !DBs.contains(Proxy->Spec.MasterDBUID)) {
    return Fail(Errorf("proxy names unknown master db {}", Proxy->Spec.MasterDBUID));
  }
  return Ok();
}

// ---- published records ----

void SortByUID(SentinelsInfo& infos) {
  // std::sort is not stable, so records with equal UIDs may end up in either order.
  std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) { return a.UID < b.UID; });
}

// Copies the records and drops the map keys, so afterwards a record is identified only by its own
// UID member.
ProxiesInfoSlice ToSlice(const ProxiesInfo& infos) {
  ProxiesInfoSlice out;
  out.reserve(infos.size());
  for (const auto& [uid, info] : infos) out.push_back(info);
  return out;
}

// Sorts by the UID inside each record, which need not match the map key that ordered the output of
// ToSlice.
void SortByUID(ProxiesInfoSlice& infos) {
  std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) { return a.UID < b.UID; });
}

}  // namespace quillmar::ha::cluster
