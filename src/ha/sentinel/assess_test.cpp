// The sentinel's assessment of databases and candidates, decided over hand-built cluster data
// with a fixed clock and fixed random draws.
#include <gtest/gtest.h>

#include <algorithm>

#include "ha/sentinel/sentinel.h"
#include "support/recording_logger.h"

namespace quillmar::ha::sentinel {
namespace {

using cluster::ClusterData;
using cluster::DB;
using testing::RecordingLogger;

// Drives a real `Sentinel` by calling its assessment methods directly on cluster data that the
// tests build and edit in place. The fixture starts with one converged master, `m`, on keeper
// `km`. Tests add standbys, bend single fields, and compare the returned states, lists and logged
// messages. Time and random draws come from fixture fields, so timeouts and draws are exact. Some
// tests also write the sentinel's own maps of convergence records and stalled positions, which
// outlive a single call and must be set or cleared per case.
constexpr int64_t kSecond = 1'000'000'000;

class AssessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingLogger>();
    Config cfg;
    cfg.Common.ClusterName = "rg1";
    cfg.Common.StoreBackend = "etcdv3";
    SentinelDeps deps;
    deps.log = log_;
    // Reads `now_` at call time, so changing the field after the sentinel is built moves its
    // clock.
    deps.Now = [this] { return now_; };
    // Keeps the bound it was called with, so a test can tell how many candidates took part in the
    // draw. The returned value is not reduced to the bound, so `rand_value_` must stay below the
    // expected number of candidates.
    deps.RandFn = [this](int n) {
      rand_n_ = n;
      return rand_value_;
    };
    deps.UIDFn = [] { return std::string("5e471e1a"); };
    auto s = Sentinel::New(cfg, deps);
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so the dereference
    // below never touches an error result.
    ASSERT_TRUE(s) << s.error().Message();
    s_ = std::move(*s);

    cd_.FormatVersion = cluster::CurrentCDFormatVersion;
    cd_.Cluster = cluster::NewCluster("c1", cluster::ClusterSpec{});
    cd_.Cluster->Status.Phase = cluster::ClusterPhaseNormal;
    // This uid has to match the master database added below. AddDB also hard-codes it as the
    // database that new standbys follow.
    cd_.Cluster->Status.Master = "m";
    AddKeeper("km", 0);
    AddDB("m", "km", cluster::RoleMaster, 1000);
  }

  // Assigning through the map index replaces any keeper with the same uid, so adding it again
  // undoes earlier edits to its health or `CanBeMaster`. The returned reference is to the entry
  // inside `cd_`, so callers can adjust it in place.
  cluster::Keeper& AddKeeper(const std::string& uid, int64_t priority, bool healthy = true) {
    cluster::Keeper k;
    k.UID = uid;
    k.Spec = cluster::KeeperSpec{priority};
    k.Status.Healthy = healthy;
    return cd_.Keepers[uid] = k;
  }

  // A converged, healthy database on timeline 1 of system "sys".
  DB& AddDB(const std::string& uid, const std::string& keeper, const std::string& role, uint64_t xlog) {
    DB db;
    db.UID = uid;
    // The generation equals the reported one set below, which is what makes the database
    // converged. The value is 2 because generation 1 gets special treatment in the resync and WAL
    // tests.
    db.Generation = 2;
    db.Spec = cluster::DBSpec{};
    db.Spec->KeeperUID = keeper;
    db.Spec->Role = role;
    // Only standbys get a follow configuration. Tests that need an external follower overwrite it
    // afterwards and leave the role as standby.
    if (role == cluster::RoleStandby)
      db.Spec->FollowConfig = cluster::FollowConfig{cluster::FollowTypeInternal, "m"};
    db.Status.Healthy = true;
    db.Status.CurrentGeneration = 2;
    db.Status.SystemID = "sys";
    db.Status.TimelineID = 1;
    db.Status.XLogPos = xlog;
    // Overwrites the whole entry. Loops that add `s1` again for each case depend on this to drop
    // what the previous case changed.
    return cd_.DBs[uid] = db;
  }
  // The keeper's uid is the database's uid with a `k` in front, so `s1` lives on `ks1`. Tests use
  // that name to reach the keeper later.
  DB& AddStandby(const std::string& uid, int64_t priority, uint64_t xlog) {
    AddKeeper("k" + uid, priority);
    return AddDB(uid, "k" + uid, cluster::RoleStandby, xlog);
  }
  DB& Master() { return cd_.DBs.at("m"); }
  // Edits a copy of the current spec, or of an empty one if none is set, and stores it back.
  // Settings from an earlier call therefore survive.
  void SetSpec(auto&& edit) {
    cluster::ClusterSpec spec = cd_.Cluster->Spec.value_or(cluster::ClusterSpec{});
    edit(spec);
    cd_.Cluster->Spec = spec;
  }

  // Keeps the order of the input, so comparing the result checks the ranking as well as the
  // membership.
  static std::vector<std::string> UIDs(const std::vector<const DB*>& dbs) {
    std::vector<std::string> out;
    for (const DB* db : dbs) out.push_back(db->UID);
    return out;
  }
  // Lists the uids in the map's own iteration order; the expected lists rely on that order being
  // sorted by uid.
  static std::vector<std::string> Keys(const DBsByUID& m) {
    std::vector<std::string> out;
    for (const auto& [uid, db] : m) out.push_back(uid);
    return out;
  }
  // Matches the whole message text among everything logged at that level since SetUp, including by
  // earlier cases of the same test. A check that something was not logged must therefore run
  // before the step that logs it.
  bool Logged(logger::Level level, const std::string& message) const {
    auto msgs = log_->Messages(level);
    return std::find(msgs.begin(), msgs.end(), message) != msgs.end();
  }

  std::shared_ptr<RecordingLogger> log_;
  // In nanoseconds, 1000 seconds after zero. Records 3600 seconds old thus have a start time of
  // minus 2600 seconds, which works because the times are signed.
  int64_t now_ = 1000 * kSecond;
  int rand_value_ = 0;
  // Stays at -1 until the sentinel makes its first draw.
  int rand_n_ = -1;
  // Declared after the logger and the fields its callbacks read. Members are destroyed in reverse
  // order, so the sentinel goes first and its callbacks never outlive what they use.
  std::unique_ptr<Sentinel> s_;
  ClusterData cd_;
};

TEST_F(AssessTest, BrokenDataIsAnErrorNotACrash) {
  AddStandby("s1", 0, 1000);
  // The role stays standby while the follow type becomes external. The expected type is Master, so
  // for a standby the follow type decides.
  AddStandby("ext", 0, 1000).Spec->FollowConfig = cluster::FollowConfig{cluster::FollowTypeExternal};
  AddStandby("odd", 0, 1000).Spec->Role = "leader";

  EXPECT_EQ(s_->dbType(cd_, "m"), DBType::Master);
  EXPECT_EQ(s_->dbType(cd_, "s1"), DBType::Standby);
  EXPECT_EQ(s_->dbType(cd_, "ext"), DBType::Master);
  ASSERT_FALSE(s_->dbType(cd_, "odd"));
  EXPECT_EQ(s_->dbType(cd_, "odd").error().Message(), "invalid db type in db Spec");
  // A reported database of unknown role stops the whole classification rather than vanish.
  EXPECT_FALSE(s_->validStandbysByStatus(cd_));

  EXPECT_EQ(s_->dbStatus(cd_, "nope").error().Message(), "requested unexisting db uid \"nope\"");
  EXPECT_EQ(s_->dbValidity(cd_, "nope").error().Message(), "requested unexisting db uid \"nope\"");
  EXPECT_EQ(s_->dbCanSync(cd_, "nope").error().Message(), "requested unexisting db uid \"nope\"");
}

TEST_F(AssessTest, ConvergenceIsTimedPerGeneration) {
  // The database waits for generation 3; its keeper reports 2.
  struct Case {
    const char* name;
    std::optional<DBConvergenceInfo> record;
    ConvergenceState want;
  };
  // The timeout is 30 seconds. An age of exactly 30 still converges and 31 fails, so the limit
  // itself is allowed. The record for generation 2 is 3600 seconds old but does not count, because
  // the database now waits for generation 3.
  const Case cases[] = {
      // Another writer raised the generation and no cycle has recorded the wait yet.
      {"no record", std::nullopt, ConvergenceState::Converging},
      {"record of an older generation", DBConvergenceInfo{2, now_ - 3600 * kSecond},
       ConvergenceState::Converging},
      {"waiting within the timeout", DBConvergenceInfo{3, now_ - 30 * kSecond}, ConvergenceState::Converging},
      {"waiting beyond the timeout", DBConvergenceInfo{3, now_ - 31 * kSecond}, ConvergenceState::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DB& db = AddStandby("s1", 0, 1000);
    db.Generation = 3;
    // The sentinel is shared by all cases, so the previous record has to go, or a case without one
    // would be timed from it.
    s_->dbConvergenceInfos.erase("s1");
    if (c.record) s_->dbConvergenceInfos["s1"] = *c.record;
    EXPECT_EQ(s_->dbConvergenceState(db, Duration::Seconds(30)), c.want);
    // `dbStatus` takes no timeout and uses the cluster's setting. Agreement with the 30 seconds
    // passed above depends on the default limit separating ages of 30 and 31 seconds.
    EXPECT_EQ(s_->dbStatus(cd_, "s1"), c.want == ConvergenceState::Failed ? DBStatus::Failed
                                                                         : DBStatus::Converging);
  }
}

TEST_F(AssessTest, Validity) {
  struct Case {
    const char* name;
    int64_t current_generation;
    const char* system_id;
    uint64_t timeline, xlog;
    uint64_t master_timeline;
    cluster::PostgresTimelinesHistory master_history, history;
    DBValidity want;
  };
  // A history entry such as {3, 100} says that timeline 3 was left at position 100. With the
  // master on timeline 4, a standby still on 3 at position 150 holds 50 units the master never
  // had, so it is invalid; at 100 or 50 it can still follow. On equal timelines the earlier forks
  // must agree: leaving timeline 2 at 100 and at 120 means two different histories. A reported
  // generation of 0 gives Unknown even when the system also differs.
  const Case cases[] = {
      {"never reported", 0, "other", 1, 0, 1, {}, {}, DBValidity::Unknown},
      {"another system", 2, "other", 1, 0, 1, {}, {}, DBValidity::Invalid},
      {"system not reported yet", 2, "", 1, 0, 1, {}, {}, DBValidity::Valid},
      {"ahead of the master's timeline", 2, "sys", 5, 0, 4, {}, {}, DBValidity::Invalid},
      {"master forked before our position", 2, "sys", 3, 150, 4, {{3, 100, ""}}, {}, DBValidity::Invalid},
      {"master forked at our position", 2, "sys", 3, 100, 4, {{3, 100, ""}}, {}, DBValidity::Valid},
      {"master forked after our position", 2, "sys", 3, 50, 4, {{3, 100, ""}}, {}, DBValidity::Valid},
      {"same timeline, same fork", 2, "sys", 3, 500, 3, {{2, 100, ""}}, {{2, 100, ""}}, DBValidity::Valid},
      {"same timeline, other fork", 2, "sys", 3, 500, 3, {{2, 100, ""}}, {{2, 120, ""}}, DBValidity::Invalid},
      {"first timeline", 2, "sys", 1, 500, 1, {}, {}, DBValidity::Valid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The master is not rebuilt between cases, so both its timeline and its history are set each
    // time.
    Master().Status.TimelineID = c.master_timeline;
    Master().Status.TimelinesHistory = c.master_history;
    DB& db = AddStandby("s1", 0, c.xlog);
    db.Status.CurrentGeneration = c.current_generation;
    db.Status.SystemID = c.system_id;
    db.Status.TimelineID = c.timeline;
    db.Status.TimelinesHistory = c.history;
    EXPECT_EQ(s_->dbValidity(cd_, "s1"), c.want);
    // Measured against itself, the master must stay valid whatever timeline and history the case
    // gives it.
    EXPECT_EQ(s_->dbValidity(cd_, "m"), DBValidity::Valid);

    auto standbys = s_->validStandbysByStatus(cd_);
    ASSERT_TRUE(standbys);
    // Both Unknown and Invalid keep the standby out of the good list, although it is otherwise
    // healthy and, in most cases, converged.
    const bool listed = standbys->good.contains("s1");
    EXPECT_EQ(listed, c.want == DBValidity::Valid);
  }
  EXPECT_TRUE(Logged(logger::Level::kInfo, "followed instance timeline forked before our current state"));
  EXPECT_TRUE(Logged(logger::Level::kInfo,
                     "followed instance timeline forked at a different xlog pos than our timeline"));
}

TEST_F(AssessTest, StatusByKeeperHealthAndConvergence) {
  struct Case {
    const char* name;
    bool keeper_healthy;
    int64_t generation;  // the reported generation is always 2
    const char* init_mode;
    bool healthy;
    int64_t waiting_since_s;  // seconds before now
    DBStatus want;
  };
  // The first resync has generation 1 against a reported 2, and the mismatch alone makes it
  // unconverged. It is still converging after 3600 seconds, while the same wait at generation 3
  // fails because the ordinary convergence timeout applies there.
  const Case cases[] = {
      {"converged and healthy", true, 2, "", true, 0, DBStatus::Good},
      {"keeper unhealthy", false, 2, "", true, 0, DBStatus::Failed},
      {"converged but unhealthy", true, 2, "", false, 0, DBStatus::Failed},
      {"converging within the timeout", true, 3, "", true, 30, DBStatus::Converging},
      {"convergence timed out", true, 3, "", true, 31, DBStatus::Failed},
      // The first resync is bounded by syncTimeout, which by default is no limit at all.
      {"first resync", true, 1, cluster::DBInitModeResync, true, 3600, DBStatus::Converging},
      {"later resync", true, 3, cluster::DBInitModeResync, true, 3600, DBStatus::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DB& db = AddStandby("s1", 0, 1000);
    // Has to follow AddStandby, which has just recreated the keeper as healthy.
    cd_.Keepers.at("ks1").Status.Healthy = c.keeper_healthy;
    db.Generation = c.generation;
    db.Spec->InitMode = c.init_mode;
    db.Status.Healthy = c.healthy;
    // The record carries the same generation as the database, so its age counts. With a record of
    // another generation the timed-out cases would still be converging.
    s_->dbConvergenceInfos["s1"] = {c.generation, now_ - c.waiting_since_s * kSecond};
    EXPECT_EQ(s_->dbStatus(cd_, "s1"), c.want);
  }
}

TEST_F(AssessTest, ValidMastersAndStandbysAreSplitByTypeAndStatus) {
  AddStandby("good", 0, 1000);
  AddStandby("failed", 0, 1000).Status.Healthy = false;
  // A reported generation of 0 means unknown validity, so this database must appear in none of the
  // three standby lists below.
  AddStandby("unknown", 0, 1000).Status.CurrentGeneration = 0;
  AddStandby("ext", 0, 1000).Spec->FollowConfig = cluster::FollowConfig{cluster::FollowTypeExternal};
  DB& conv = AddStandby("conv", 0, 1000);
  conv.Generation = 3;
  // The wait starts at the current time, so its age is zero and the database is converging, not
  // failed.
  s_->dbConvergenceInfos["conv"] = {3, now_};

  auto standbys = s_->validStandbysByStatus(cd_);
  ASSERT_TRUE(standbys);
  EXPECT_EQ(Keys(standbys->good), (std::vector<std::string>{"good"}));
  EXPECT_EQ(Keys(standbys->failed), (std::vector<std::string>{"failed"}));
  EXPECT_EQ(Keys(standbys->converging), (std::vector<std::string>{"conv"}));
  auto masters = s_->validMastersByStatus(cd_);
  ASSERT_TRUE(masters);
  // The external follower counts as a master here and is absent from the standby lists, so one
  // database never shows up on both sides.
  EXPECT_EQ(Keys(masters->good), (std::vector<std::string>{"ext", "m"}));
  EXPECT_EQ(standbys->good.at("good"), &cd_.DBs.at("good"));  // points into the data
}

TEST_F(AssessTest, BestStandbysByTimelineAndLag) {
  const uint64_t mib = 1 << 20;
  Master().Status.XLogPos = 10 * mib;
  AddStandby("near", 0, 9 * mib);                          // 1 MiB behind: within the default 1232896
  AddStandby("far", 0, 8 * mib);                           // 2 MiB behind
  // Positions are unsigned, so a bare 10 MiB minus 11 MiB would wrap to a huge lag. The expected
  // list keeps this standby and ranks it first.
  AddStandby("ahead", 0, 11 * mib);                        // ahead of the recorded master position
  AddStandby("oldtl", 0, 10 * mib).Status.TimelineID = 0;  // valid, but not on the master's timeline

  auto best = s_->findBestStandbys(cd_, Master());
  ASSERT_TRUE(best);
  EXPECT_EQ(UIDs(*best), (std::vector<std::string>{"ahead", "near"}));
  EXPECT_TRUE(Logged(logger::Level::kDebug, "ignoring keeper since its lag is above the max configured lag"));
  EXPECT_TRUE(Logged(logger::Level::kDebug,
                     "ignoring keeper since its pg timeline is different than master timeline"));

  // Once the master replicates synchronously the lag does not matter; before it does (the
  // cluster's spec just switched it on, or the master has not applied it yet) it still does.
  SetSpec([](cluster::ClusterSpec& s) { s.SynchronousReplication = true; });
  struct Case {
    const char* name;
    bool master_sync;
    int64_t master_reported_generation;  // the master's generation is 2
    std::vector<std::string> want;
  };
  // The lag limit is dropped only when the master's spec is synchronous and its reported
  // generation equals its own generation of 2. Then `far` returns, ranked last by position.
  // `oldtl` stays out in all cases, since the timeline check still applies.
  const Case cases[] = {
      {"master not synchronous yet", false, 2, {"ahead", "near"}},
      {"master not converged to it yet", true, 1, {"ahead", "near"}},
      {"master synchronous", true, 2, {"ahead", "near", "far"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Master().Spec->SynchronousReplication = c.master_sync;
    Master().Status.CurrentGeneration = c.master_reported_generation;
    best = s_->findBestStandbys(cd_, Master());
    ASSERT_TRUE(best);
    EXPECT_EQ(UIDs(*best), c.want);
  }
}

TEST_F(AssessTest, SortByPositionThenPriority) {
  const DB& low = AddStandby("low", 5, 100);
  const DB& high = AddStandby("high", 0, 200);
  const DB& p1 = AddStandby("p1", 1, 150);
  const DB& p5 = AddStandby("p5", 5, 150);
  // Deliberately out of order. `high` wins on position 200 despite priority 0, the tie at 150 goes
  // to priority 5 over 1, and `low` comes last at 100 although its priority is 5.
  std::vector<const DB*> dbs{&low, &p1, &high, &p5};
  s_->sortDBs(cd_, dbs);
  EXPECT_EQ(UIDs(dbs), (std::vector<std::string>{"high", "p5", "p1", "low"}));
}

TEST_F(AssessTest, BestNewMasters) {
  AddStandby("s1", 0, 1000);
  AddStandby("nomaster", 0, 1000);
  cd_.Keepers.at("knomaster").Status.CanBeMaster = false;
  // A master-type database other than the current master is a candidate; its keeper's wish is
  // not asked.
  AddStandby("ext", 0, 1000).Spec->FollowConfig = cluster::FollowConfig{cluster::FollowTypeExternal};
  // The same refusal that removes `nomaster` has no effect on a master-type database.
  cd_.Keepers.at("kext").Status.CanBeMaster = false;

  auto best = s_->findBestNewMasters(cd_, Master());
  ASSERT_TRUE(best);
  // Both have position 1000 and priority 0, so neither sort key separates them. The expected order
  // puts the standby ahead of the external follower.
  EXPECT_EQ(UIDs(*best), (std::vector<std::string>{"s1", "ext"}));
  EXPECT_TRUE(Logged(logger::Level::kInfo, "ignoring keeper since it cannot be master"));
  EXPECT_TRUE(Logged(logger::Level::kDebug, "ignoring db since it's the current master"));
}

TEST_F(AssessTest, BestNewMaster) {
  // Priorities rise as positions fall across the three standbys, so choosing by position and
  // choosing by priority give different winners.
  AddStandby("s1", 1, 900);
  AddStandby("s2", 5, 800);
  AddStandby("s3", 9, 700);

  // Without synchronous replication: the most advanced.
  auto best = s_->findBestNewMaster(cd_, Master(), true);
  ASSERT_TRUE(best);
  EXPECT_EQ((*best)->UID, "s1");

  // An asynchronous group's master with a synchronous configuration is fenced for a switchover:
  // its list promises nothing, and the most advanced standby still wins.
  Master().Spec->SynchronousReplication = true;
  Master().Spec->SynchronousStandbys = std::vector<std::string>{"s2"};
  Master().Status.SynchronousStandbys = std::vector<std::string>{"s2"};
  best = s_->findBestNewMaster(cd_, Master(), true);
  // The first test checks that the call succeeded, the second that it found a candidate. A null
  // pointer inside a successful result means there is no eligible master.
  ASSERT_TRUE(best && *best);
  EXPECT_EQ((*best)->UID, "s1");

  SetSpec([](cluster::ClusterSpec& s) { s.SynchronousReplication = true; });
  Master().Spec->SynchronousStandbys = std::vector<std::string>{"s1", "s2"};
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> reported;
    const char* want;  // nullptr: none
    const char* warning;
  };
  // Only standbys named both in the master's spec (`s1`, `s2`) and in its report can win. With
  // `s3` and `s1` reported, `s1` is chosen although `s3` has priority 9. With both in common, `s2`
  // wins on priority 5 against 1, although `s1` is further ahead, at 900 against 800.
  const Case cases[] = {
      {"nothing reported", std::nullopt, nullptr,
       "cannot choose synchronous standby since there are no common elements between the latest master "
       "reported "
       "synchronous standbys and the db spec ones"},
      {"reported but not in the spec", std::vector<std::string>{"s3"}, nullptr,
       "cannot choose synchronous standby since there are no common elements between the latest master "
       "reported "
       "synchronous standbys and the db spec ones"},
      // Priority picks among the synchronous ones, not the position.
      {"both in common", std::vector<std::string>{"s1", "s2"}, "s2", nullptr},
      {"one in common", std::vector<std::string>{"s3", "s1"}, "s1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Master().Status.SynchronousStandbys = c.reported;
    best = s_->findBestNewMaster(cd_, Master(), true);
    ASSERT_TRUE(best);
    if (c.want == nullptr) {
      EXPECT_EQ(*best, nullptr);
    } else {
      ASSERT_NE(*best, nullptr);
      EXPECT_EQ((*best)->UID, c.want);
    }
    if (c.warning != nullptr) {
      EXPECT_TRUE(Logged(logger::Level::kWarn, c.warning));
    }
  }

  // Equal priorities: the candidate first in rank wins, whatever order the master reported.
  cd_.Keepers.at("ks2").Spec->Priority = 1;
  Master().Status.SynchronousStandbys = std::vector<std::string>{"s2", "s1"};
  best = s_->findBestNewMaster(cd_, Master(), true);
  ASSERT_TRUE(best && *best);
  // Both priorities are now 1. `s1` ranks first by its position of 900 against 800, even though
  // the master lists `s2` first.
  EXPECT_EQ((*best)->UID, "s1");

  // The common standby is no candidate (unhealthy keeper): none, and said why.
  Master().Status.SynchronousStandbys = std::vector<std::string>{"s2"};
  cd_.Keepers.at("ks2").Status.Healthy = false;
  best = s_->findBestNewMaster(cd_, Master(), true);
  ASSERT_TRUE(best);
  EXPECT_EQ(*best, nullptr);
  EXPECT_TRUE(
      Logged(logger::Level::kWarn,
             "cannot choose synchronous standby since there's not match between the possible masters and the "
             "usable synchronousStandbys"));

  // No candidate at all: an error line only when asked for.
  for (auto& [uid, k] : cd_.Keepers) k.Status.Healthy = false;
  best = s_->findBestNewMaster(cd_, Master(), false);
  ASSERT_TRUE(best);
  EXPECT_EQ(*best, nullptr);
  // Must come before the call that asks for the error line, because recorded messages are never
  // cleared.
  EXPECT_FALSE(Logged(logger::Level::kError, "no eligible masters"));
  ASSERT_TRUE(s_->findBestNewMaster(cd_, Master(), true));
  EXPECT_TRUE(Logged(logger::Level::kError, "no eligible masters"));
}

TEST_F(AssessTest, CanSyncOnlyWhileTheMasterKeepsTheNeededWAL) {
  // 16 MiB, PostgreSQL's default WAL segment size, so multiples of it fall on file boundaries.
  const uint64_t segment = 1 << 24;
  Master().Status.XLogPos = 9 * segment;
  // The name encodes timeline 1 and segment 5. A standby at 3 segments needs a file older than any
  // the master keeps, while one at 5 or 6 can still be served.
  Master().Status.OlderWalFile = "000000010000000000000005";
  struct Case {
    const char* name;
    uint64_t xlog;
    int not_increasing;
    int64_t generation;
    bool healthy;
    const char* older_wal;
    bool want;
  };
  // A standby counts as stuck only after more than 10 cycles without progress. From 11 on, it is
  // given up only if it is also healthy, past its first generation, behind the master, and in need
  // of an older file than the one reported. An empty or malformed file name gives the benefit of
  // the doubt.
  const Case cases[] = {
      {"stuck 10 cycles", 3 * segment, 10, 2, true, nullptr, true},
      {"stuck 11 cycles, WAL recycled", 3 * segment, 11, 2, true, nullptr, false},
      {"stuck 11 cycles, WAL still there", 6 * segment, 11, 2, true, nullptr, true},
      {"stuck 11 cycles, needs the oldest WAL kept", 5 * segment, 11, 2, true, nullptr, true},
      {"first generation", 3 * segment, 11, 1, true, nullptr, true},
      {"unhealthy", 3 * segment, 11, 2, false, nullptr, true},
      {"at the master's position", 9 * segment, 11, 2, true, nullptr, true},
      {"master reports no WAL file", 3 * segment, 11, 2, true, "", true},
      {"malformed master WAL file", 3 * segment, 11, 2, true, "garbage", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value persists in the master, and null means keep the current one. Cases that replace
    // the file name therefore have to stay at the end of the table.
    if (c.older_wal != nullptr) Master().Status.OlderWalFile = c.older_wal;
    DB& db = AddStandby("s1", 0, c.xlog);
    // Sets both generations together, so the database stays converged and the case varies only
    // whether this is its first generation.
    db.Generation = db.Status.CurrentGeneration = c.generation;
    db.Status.Healthy = c.healthy;
    s_->dbNotIncreasingXLogPos["s1"] = c.not_increasing;
    EXPECT_EQ(s_->dbCanSync(cd_, "s1"), c.want);
    // The master is never judged against its own WAL, so the answer stays true even when its file
    // name is malformed.
    EXPECT_EQ(s_->dbCanSync(cd_, "m"), true);
  }
  EXPECT_TRUE(
      Logged(logger::Level::kInfo, "db won't be able to sync due to missing required wals on master"));
  EXPECT_TRUE(Logged(logger::Level::kWarn, "wrong wal file name"));
}

TEST_F(AssessTest, InitialKeeperIsDrawnAmongTheHighestPriority) {
  cd_.Keepers.clear();
  auto none = s_->findInitialKeeper(cd_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no keepers registered");

  // Only healthy keepers that may be master are drawn from: a dead one would never initialise.
  AddKeeper("kc", 2, /*healthy=*/false);
  // Both unusable keepers have the top priority of 2, so they would enter the draw below if
  // eligibility were not checked before priority.
  AddKeeper("kd", 2).Status.CanBeMaster = false;
  auto dead = s_->findInitialKeeper(cd_);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().Message(), "no healthy keeper that can be master");

  AddKeeper("ka", 0);
  AddKeeper("kb", 2);
  AddKeeper("ke", 2).Status.CanBeMaster = true;
  // Of five keepers, `kc` is unhealthy, `kd` refuses the role and `ka` has a lower priority, which
  // leaves two. Draw 0 takes `kb` and draw 1 takes `ke`, so candidates are numbered in uid order.
  // Leaving `CanBeMaster` unset, as for `kb`, counts as willing.
  for (auto [draw, want] : {std::pair{0, "kb"}, std::pair{1, "ke"}}) {
    rand_value_ = draw;
    auto k = s_->findInitialKeeper(cd_);
    ASSERT_TRUE(k);
    EXPECT_EQ(rand_n_, 2);
    EXPECT_EQ((*k)->UID, want);
    // The result must point at the entry in the cluster data, not at a copy.
    EXPECT_EQ(*k, &cd_.Keepers.at(want));
  }
}

TEST_F(AssessTest, ClusterSpecIsCopiedIntoEveryDB) {
  SetSpec([](cluster::ClusterSpec& s) {
    s.RequestTimeout = Duration::Seconds(7);
    s.MaxStandbys = 4;
    s.UsePgrewind = true;
    s.AdditionalWalSenders = 2;
    s.PGParameters = {{"work_mem", "8MB"}};
    s.PGHBA = std::vector<std::string>{"host all all 127.0.0.1/32 md5"};
    s.AdditionalMasterReplicationSlots = std::vector<std::string>{"slot1"};
    s.StandbyConfig = cluster::StandbyConfig{cluster::StandbySettings{"host=remote", "slotx", ""},
                                             cluster::ArchiveRecoverySettings{"cp %f %p"}};
  });
  Master().Spec->SynchronousStandbys = std::vector<std::string>{"s1"};
  // The stale slot shows that the copy also clears: a standby of the internal master must end up
  // with no additional slots.
  AddStandby("s1", 0, 1000).Spec->AdditionalReplicationSlots = std::vector<std::string>{"stale"};
  AddStandby("ext", 0, 1000).Spec->FollowConfig = cluster::FollowConfig{cluster::FollowTypeExternal};

  s_->setDBSpecFromClusterSpec(cd_);
  for (const auto& [uid, db] : cd_.DBs) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(db.Spec->RequestTimeout, Duration::Seconds(7));
    EXPECT_EQ(db.Spec->MaxStandbys, 4);
    EXPECT_TRUE(db.Spec->UsePgrewind);
    EXPECT_EQ(db.Spec->AdditionalWalSenders, 2);
    EXPECT_EQ(db.Spec->PGParameters, (cluster::PGParameters{{"work_mem", "8MB"}}));
    EXPECT_EQ(db.Spec->PGHBA, (std::vector<std::string>{"host all all 127.0.0.1/32 md5"}));
  }
  const auto& m = *cd_.DBs.at("m").Spec;
  EXPECT_EQ(m.AdditionalReplicationSlots, (std::vector<std::string>{"slot1"}));
  EXPECT_EQ(m.SynchronousStandbys, (std::vector<std::string>{"s1"}));  // left to the convergence step
  // The cluster's standby configuration reaches only databases that already follow an external
  // source; it does not turn the master into a follower.
  EXPECT_FALSE(m.FollowConfig);
  const auto& s1 = *cd_.DBs.at("s1").Spec;
  EXPECT_FALSE(s1.AdditionalReplicationSlots);
  // The follow configuration itself remains, but the remote connection settings must not reach a
  // standby that replicates from the group's own master.
  EXPECT_FALSE(s1.FollowConfig->StandbySettings);
  const auto& ext = *cd_.DBs.at("ext").Spec;
  EXPECT_EQ(ext.AdditionalReplicationSlots, (std::vector<std::string>{"slot1"}));
  ASSERT_TRUE(ext.FollowConfig->StandbySettings);
  EXPECT_EQ(ext.FollowConfig->StandbySettings->PrimaryConninfo, "host=remote");
  ASSERT_TRUE(ext.FollowConfig->ArchiveRecoverySettings);
  EXPECT_EQ(ext.FollowConfig->ArchiveRecoverySettings->RestoreCommand, "cp %f %p");
}

}  // namespace
}  // namespace quillmar::ha::sentinel
