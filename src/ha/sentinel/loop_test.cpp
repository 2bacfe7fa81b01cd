// The conversion of the keepers' published information into keeper and database status, with
// a clock the test moves by hand.
#include <gtest/gtest.h>

#include <algorithm>

#include "ha/sentinel/sentinel.h"
#include "metric/meter.h"
#include "support/fake_ha_store.h"
#include "support/recording_logger.h"

namespace quillmar::ha::sentinel {
namespace {

using cluster::KeeperInfo;
using cluster::KeepersInfo;

constexpr Duration kSleep = cluster::DefaultSleepInterval;
constexpr Duration kFail = cluster::DefaultFailInterval;

// Cluster "c1" with keeper k1 (booted as "b1") running database d1, whose last status came from
// an earlier leader.
cluster::ClusterData BaseData() {
  cluster::ClusterSpec spec;
  spec.InitMode = cluster::ClusterInitModeNew;
  auto cd = cluster::NewClusterData(cluster::NewCluster("c1", spec));
  cluster::Keeper k;
  k.UID = "k1";
  k.Spec = cluster::KeeperSpec{0};
  k.Status.BootUUID = "b1";
  cd.Keepers["k1"] = k;
  cluster::DB db;
  db.UID = "d1";
  db.Generation = 2;
  db.Spec = cluster::DBSpec{.KeeperUID = "k1"};
  db.Status.CurrentGeneration = 1;
  db.Status.XLogPos = 50;
  db.Status.SystemID = "old-sys";
  cd.DBs["d1"] = db;
  return cd;
}

// What k1 publishes: a healthy d1 at WAL position 100, generation 2.
KeeperInfo Info(std::string info_uid, std::string boot = "b1") {
  KeeperInfo i;
  i.InfoUID = std::move(info_uid);
  i.UID = "k1";
  i.ClusterUID = "c1";
  i.BootUUID = std::move(boot);
  i.PostgresBinaryVersion = {15, 4};
  i.PostgresState = cluster::PostgresState{.UID = "d1",
                                           .Generation = 2,
                                           .ListenAddress = "127.0.0.1",
                                           .Port = "5433",
                                           .Healthy = true,
                                           .SystemID = "sys",
                                           .TimelineID = 1,
                                           .XLogPos = 100,
                                           .SynchronousStandbys = std::vector<std::string>{"d2"}};
  return i;
}

class KeepersStatus : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void Reset() {
    log_ = std::make_shared<testing::RecordingLogger>();
    Config cfg;
    cfg.Common.ClusterName = "rg1";
    cfg.Common.StoreBackend = "etcdv3";
    auto s = Sentinel::New(cfg, SentinelDeps{.log = log_, .Now = [this] { return now_; }});
    ASSERT_TRUE(s) << s.error().Message();
    s_ = std::move(*s);
    cd_ = BaseData();
  }
  // A leader's first cycle and the ones after it, keeping the histories as the cycle does.
  void FirstCycle(const KeepersInfo& infos) {
    auto [cd, h] = s_->updateKeepersStatus(cd_, infos, true);
    EXPECT_EQ(cd, cd_) << "a first cycle leaves the status as read";
    cd_ = std::move(cd);
    s_->keeperInfoHistories = std::move(h);
  }
  void Cycle(const KeepersInfo& infos) {
    auto [cd, h] = s_->updateKeepersStatus(cd_, infos, false);
    cd_ = std::move(cd);
    s_->keeperInfoHistories = std::move(h);
  }
  static KeepersInfo Of(const KeeperInfo& i) { return {{i.UID, i}}; }
  void Advance(Duration d) { now_ += d.Nanoseconds(); }
  const cluster::Keeper& K1() { return cd_.Keepers.at("k1"); }
  const cluster::DB& D1() { return cd_.DBs.at("d1"); }
  std::vector<std::string> Warnings() { return log_->Messages(logger::Level::kWarn); }

  int64_t now_ = 1'000'000'000'000;
  std::shared_ptr<testing::RecordingLogger> log_;
  std::unique_ptr<Sentinel> s_;
  cluster::ClusterData cd_;
};

TEST_F(KeepersStatus, FirstCycleOnlySeedsAndUnchangedInformationNeverCounts) {
  KeeperInfo k2 = Info("j1");
  k2.UID = "k2";
  k2.PostgresState.reset();
  FirstCycle({{"k1", Info("i1")}, {"k2", k2}});
  ASSERT_EQ(s_->keeperInfoHistories.size(), 2u);
  EXPECT_FALSE(s_->keeperInfoHistories.at("k1").Seen);
  EXPECT_TRUE(s_->keeperErrorTimers.empty());
  EXPECT_TRUE(s_->dbErrorTimers.empty());

  // The same publications an interval later: read at the leadership's start, so they may be
  // old. k2 is not added, and k1's loss counts from the start.
  const int64_t started = now_;
  Advance(kSleep);
  Cycle({{"k1", Info("i1")}, {"k2", k2}});
  EXPECT_FALSE(cd_.Keepers.contains("k2"));
  EXPECT_EQ(s_->keeperErrorTimers.at("k1"), started);
  EXPECT_TRUE(s_->dbErrorTimers.contains("d1"));
  EXPECT_TRUE(K1().Status.Healthy) << "within failInterval";

  // A new publication counts at once and adds the unknown keeper.
  Advance(Duration::Seconds(1));
  k2.InfoUID = "j2";
  Cycle({{"k1", Info("i2")}, {"k2", k2}});
  EXPECT_TRUE(cd_.Keepers.contains("k2"));
  EXPECT_TRUE(s_->keeperErrorTimers.empty());
  EXPECT_TRUE(s_->keeperInfoHistories.at("k1").Seen);
  EXPECT_EQ(s_->keeperInfoHistories.at("k1").Timer, now_);
  EXPECT_FALSE(s_->dbErrorTimers.contains("d1"));
  EXPECT_TRUE(D1().Status.Healthy);
}

TEST_F(KeepersStatus, InformationGoesStaleAfterSleepIntervalAndKeeperFailsAfterFailInterval) {
  FirstCycle(Of(Info("i1")));
  Cycle(Of(Info("i2")));
  const int64_t seen = now_;
  Advance(kSleep);
  Cycle(Of(Info("i2")));  // exactly one interval old: still active
  EXPECT_TRUE(s_->keeperErrorTimers.empty());
  EXPECT_EQ(s_->keeperInfoHistories.at("k1").Timer, seen) << "an unchanged publication keeps its time";

  // Noticed a second late, the loss still counts from the moment the information went stale,
  // and the next check is due exactly when the keeper outlasts failInterval.
  Advance(Duration::Seconds(1));
  Cycle(Of(Info("i2")));
  const int64_t stale = seen + kSleep.Nanoseconds();
  ASSERT_TRUE(s_->keeperErrorTimers.contains("k1"));
  EXPECT_EQ(s_->keeperErrorTimers.at("k1"), stale);
  EXPECT_TRUE(K1().Status.Healthy);
  EXPECT_EQ(s_->nextHealthChange(cd_), stale + kFail.Nanoseconds() + 1);

  now_ = stale + kFail.Nanoseconds();
  Cycle(Of(Info("i2")));
  EXPECT_TRUE(K1().Status.Healthy) << "exactly failInterval: still healthy";
  const Time last_healthy = K1().Status.LastHealthyTime;
  Advance(Duration(1));
  Cycle(Of(Info("i2")));
  EXPECT_FALSE(K1().Status.Healthy);
  EXPECT_FALSE(D1().Status.Healthy) << "a database is no better than its keeper";
  EXPECT_EQ(K1().Status.LastHealthyTime, last_healthy);

  Cycle(Of(Info("i3")));
  EXPECT_TRUE(K1().Status.Healthy);
  EXPECT_TRUE(D1().Status.Healthy);
  EXPECT_EQ(s_->nextHealthChange(cd_), 0);
}

// With the keeper-information watch, a publication dates from its arrival, not from the cycle
// that read it; but what was watched before this leadership never fails a keeper sooner than
// failInterval after the leadership began.
TEST_F(KeepersStatus, WatchedArrivalDatesTheLossWithinTheLeadership) {
  s_->NoteKeeperInfo("k1", "i2");
  const int64_t arrived = now_;
  Advance(Duration::Seconds(1));
  s_->NoteKeeperInfo("k1", "i2");  // the same publication again keeps its arrival
  FirstCycle(Of(Info("i1")));
  Cycle(Of(Info("i2")));
  EXPECT_EQ(s_->keeperInfoHistories.at("k1").Timer, now_) << "the history itself is as read";
  Advance(kSleep + Duration(1));
  Cycle(Of(Info("i2")));
  EXPECT_EQ(s_->keeperErrorTimers.at("k1"), arrived + kSleep.Nanoseconds());

  // A new leadership long after that publication arrived.
  s_->keeperErrorTimers.clear();
  s_->NoteKeeperInfo("k1", "i3");
  Advance(kFail * 3);
  FirstCycle(Of(Info("i2")));
  const int64_t started = now_;
  Advance(Duration::Seconds(1));
  Cycle(Of(Info("i3")));
  Advance(kSleep + Duration::Seconds(1));
  Cycle(Of(Info("i3")));
  EXPECT_EQ(s_->keeperErrorTimers.at("k1"), started);
  EXPECT_TRUE(K1().Status.Healthy);
}

// The leader of a group still being created counts, in its first cycle, a publication it watched
// arrive within the last interval, so that the initial master need not wait for the next ones.
// An older one, or one in a group that runs, waits as before.
TEST_F(KeepersStatus, NewGroupsLeaderCountsWhatItWatchedArriveJustNow) {
  struct Case {
    const char* name;
    Duration age;
    std::string phase;
    bool counted;
  } cases[] = {
      {"fresh, group being created", Duration::Seconds(1), cluster::ClusterPhaseInitializing, true},
      {"older than an interval", kSleep + Duration::Seconds(1), cluster::ClusterPhaseInitializing, false},
      {"fresh, group running", Duration::Seconds(1), cluster::ClusterPhaseNormal, false},
  };
  for (const auto& c : cases) {
    Reset();
    cd_.Cluster->Status.Phase = c.phase;
    s_->NoteKeeperInfo("k1", "i1");
    Advance(c.age);
    auto [cd, h] = s_->updateKeepersStatus(cd_, Of(Info("i1")), true);
    EXPECT_EQ(cd.Keepers.at("k1").Status.Healthy, c.counted) << c.name;
    EXPECT_EQ(cd.DBs.at("d1").Status.CurrentGeneration, c.counted ? 2 : 1) << c.name;
  }
}

// The first master of a new group is a preferred keeper when one is heard; one that is not
// preferred is chosen only an interval into the leadership, when every live keeper has published.
TEST_F(KeepersStatus, FirstMasterWaitsAnIntervalForAPreferredKeeper) {
  cluster::ClusterSpec spec;
  spec.InitMode = cluster::ClusterInitModeNew;
  auto cd = cluster::NewClusterData(cluster::NewCluster("c1", spec));
  auto keeper = [](const std::string& uid, int64_t priority) {
    cluster::Keeper k{.UID = uid};
    k.Spec = cluster::KeeperSpec{priority};
    k.Status.Healthy = true;
    return k;
  };
  cd.Keepers["ka"] = keeper("ka", 0);
  (void)s_->updateKeepersStatus(cd, {}, true);  // the leadership begins now
  auto first_master = [&] {
    auto next = s_->updateCluster(cd);
    EXPECT_TRUE(next) << next.error().Message();
    return next && !next->DBs.empty() ? next->DBs.begin()->second.Spec->KeeperUID : std::string();
  };
  EXPECT_EQ(first_master(), "") << "chosen before a preferred keeper could be heard";
  cd.Keepers["kb"] = keeper("kb", 1);
  EXPECT_EQ(first_master(), "kb");
  cd.Keepers.erase("kb");
  Advance(kSleep);
  EXPECT_EQ(first_master(), "ka");
}

TEST_F(KeepersStatus, ForceFailMakesTheKeeperUnhealthyForOneCycle) {
  cd_.Keepers["k1"].Status.ForceFail = true;
  FirstCycle(Of(Info("i1")));
  EXPECT_TRUE(K1().Status.ForceFail) << "not acted on in a first cycle";
  Cycle(Of(Info("i2")));
  EXPECT_FALSE(K1().Status.Healthy);
  EXPECT_FALSE(K1().Status.ForceFail);
  EXPECT_FALSE(D1().Status.Healthy);
  EXPECT_FALSE(K1().Status.LastHealthyTime.IsZero()) << "a never-healthy keeper gets a first time";
  Cycle(Of(Info("i3")));
  EXPECT_TRUE(K1().Status.Healthy);
  EXPECT_TRUE(D1().Status.Healthy);
}

TEST_F(KeepersStatus, PublishedPriorityAppliesOnlyAfterANewBoot) {
  FirstCycle(Of(Info("i1")));
  KeeperInfo i = Info("i2");
  i.Priority = 7;
  i.CanBeMaster = false;
  Cycle(Of(i));
  EXPECT_EQ(K1().Spec->Priority, 0) << "same boot: the data's priority stands";
  EXPECT_EQ(K1().Status.CanBeMaster, std::optional<bool>(false));
  EXPECT_EQ(K1().Status.PostgresBinaryVersion, (cluster::PostgresBinaryVersion{15, 4}));

  i = Info("i3", "b2");
  i.Priority = 7;
  Cycle(Of(i));
  EXPECT_EQ(K1().Spec->Priority, 7);
  EXPECT_EQ(K1().Status.BootUUID, "b2");
  EXPECT_EQ(K1().Status.CanBeMaster, std::nullopt);

  // An operator's later change is not undone by the same process's report.
  cd_.Keepers["k1"].Spec->Priority = 3;
  i.InfoUID = "i4";
  Cycle(Of(i));
  EXPECT_EQ(K1().Spec->Priority, 3);
}

TEST_F(KeepersStatus, InformationOfAnotherClusterIsIgnored) {
  KeeperInfo stranger = Info("x1");
  stranger.UID = "k9";
  stranger.ClusterUID = "old";
  KeeperInfo k1 = Info("i1");
  k1.ClusterUID = "old";
  FirstCycle({{"k1", k1}, {"k9", stranger}});
  EXPECT_TRUE(s_->keeperInfoHistories.empty());
  stranger.InfoUID = "x2";
  k1.InfoUID = "i2";
  Cycle({{"k1", k1}, {"k9", stranger}});
  EXPECT_FALSE(cd_.Keepers.contains("k9"));
  EXPECT_TRUE(s_->keeperInfoHistories.empty());
  EXPECT_TRUE(s_->keeperErrorTimers.contains("k1"));
}

TEST_F(KeepersStatus, DatabaseStateCases) {
  struct Case {
    const char* name;
    std::function<void(KeepersInfo&)> publish;
    std::string warning;  // empty: none
    bool db_error;
    uint64_t xlog;
    std::string system_id;
    std::string listen;
    int not_increasing;  // 0: no entry
  };
  const Case cases[] = {
      {"healthy state", [](KeepersInfo&) {}, "", false, 100, "sys", "127.0.0.1", 0},
      {"no keeper information", [](KeepersInfo& m) { m.clear(); }, "no keeper info available", true, 50,
       "old-sys", "", 0},
      {"no state", [](KeepersInfo& m) { m["k1"].PostgresState.reset(); }, "no db state available", true, 50,
       "old-sys", "", 0},
      {"state of another database", [](KeepersInfo& m) { m["k1"].PostgresState->UID = "d9"; },
       "received db state for unexpected db uid", true, 50, "old-sys", "", 0},
      {"unhealthy state keeps the last good values",
       [](KeepersInfo& m) {
         m["k1"].PostgresState->Healthy = false;
         m["k1"].PostgresState->ListenAddress = "127.0.0.9";
       },
       "", true, 50, "old-sys", "127.0.0.9", 0},
      {"WAL position not moving", [](KeepersInfo& m) { m["k1"].PostgresState->XLogPos = 50; }, "", false, 50,
       "sys", "127.0.0.1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    FirstCycle(Of(Info("i1")));
    KeepersInfo infos = Of(Info("i2"));
    c.publish(infos);
    Cycle(infos);
    auto warnings = Warnings();
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
    EXPECT_EQ(s_->dbErrorTimers.contains("d1"), c.db_error);
    EXPECT_TRUE(D1().Status.Healthy) << "an error within failInterval leaves it healthy";
    EXPECT_EQ(D1().Status.XLogPos, c.xlog);
    EXPECT_EQ(D1().Status.SystemID, c.system_id);
    EXPECT_EQ(D1().Status.ListenAddress, c.listen);
    const auto n = s_->dbNotIncreasingXLogPos.find("d1");
    EXPECT_EQ(n == s_->dbNotIncreasingXLogPos.end() ? 0 : n->second, c.not_increasing);
    if (!c.listen.empty()) {
      EXPECT_EQ(D1().Status.CurrentGeneration, 2);
    }
    if (!c.db_error) {
      EXPECT_EQ(D1().Status.CurSynchronousStandbys, std::vector<std::string>{"d2"});
    }
  }
}

TEST_F(KeepersStatus, ConvergenceWaitKeepsItsStartPerGeneration) {
  s_->refreshConvergenceInfos(cd_);  // d1: generation 2 wanted, 1 applied
  ASSERT_TRUE(s_->dbConvergenceInfos.contains("d1"));
  const int64_t started = now_;
  EXPECT_EQ(s_->dbConvergenceInfos.at("d1").Generation, 2);
  Advance(Duration::Seconds(3));
  s_->refreshConvergenceInfos(cd_);
  EXPECT_EQ(s_->dbConvergenceInfos.at("d1").Timer, started);
  cd_.DBs["d1"].Generation = 3;
  s_->refreshConvergenceInfos(cd_);
  EXPECT_EQ(s_->dbConvergenceInfos.at("d1").Timer, now_);
  cd_.DBs["d1"].Status.CurrentGeneration = 3;
  s_->refreshConvergenceInfos(cd_);
  EXPECT_FALSE(s_->dbConvergenceInfos.contains("d1"));
}

// A follower's cycle publishes its presence and stops: it neither reads the keepers'
// information nor writes the data.
TEST(FollowerCycle, ReadsNoKeeperInformationAndWritesNothing) {
  auto store = std::make_shared<testing::FakeHaStore>();
  store->data = BaseData();
  store->published["k1"] = Info("i1");
  Config cfg;
  cfg.Common.ClusterName = "rg1";
  cfg.Common.StoreBackend = "etcdv3";
  auto s =
      Sentinel::New(cfg, SentinelDeps{.log = std::make_shared<testing::RecordingLogger>(), .store = store});
  ASSERT_TRUE(s) << s.error().Message();
  (*s)->clusterSentinelCheck(Context::Background());
  EXPECT_EQ(store->keepers_reads, 0);
  EXPECT_EQ(store->data->DBs.at("d1").Status.XLogPos, 50u);
}

// Every group's sentinel of the process contributes its own series of "healthy_keepers".
TEST(HealthyKeepersGauge, OneSeriesPerReplicationGroup) {
  auto meter = metric::New(metric::DaemonOptions());
  ASSERT_TRUE(meter) << meter.error().Message();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();  // Start registers the gauge and returns at once
  std::vector<std::unique_ptr<Sentinel>> sentinels;
  for (const auto& [group, healthy] : {std::pair{"rg1", 1}, std::pair{"rg2", 2}}) {
    auto store = std::make_shared<testing::FakeHaStore>();
    store->data = BaseData();
    store->data->Keepers["k1"].Status.Healthy = true;
    if (healthy == 2) {
      store->data->Keepers["k2"] = store->data->Keepers["k1"];
      store->data->Keepers["k2"].UID = "k2";
    }
    Config cfg;
    cfg.Common.ClusterName = group;
    cfg.Common.StoreBackend = "etcdv3";
    auto s = Sentinel::New(cfg, SentinelDeps{.log = std::make_shared<testing::RecordingLogger>(),
                                             .store = store,
                                             .metrics = meter->get()});
    ASSERT_TRUE(s) << s.error().Message();
    (*s)->Start(ctx);
    sentinels.push_back(std::move(*s));
  }
  auto scrape = (*meter)->Scraper();
  ASSERT_TRUE(scrape);
  const std::string text = (*scrape)();
  EXPECT_NE(text.find("quillmard_healthy_keepers{rep_group=\"rg1\",service_name=\"quillmard\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("quillmard_healthy_keepers{rep_group=\"rg2\",service_name=\"quillmard\"} 2\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace quillmar::ha::sentinel
