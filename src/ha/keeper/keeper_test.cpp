// The keeper's passes as decisions: cluster data in an in-memory store, the instance a test
// double, and what the keeper asked of the instance checked after each pass.
#include "ha/keeper/keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "pg/client.h"
#include "support/eventually.h"
#include "support/fake_ha_store.h"
#include "support/fake_instance.h"
#include "support/ports.h"
#include "support/recording_logger.h"

namespace quillmar::ha::keeper {
namespace {

using testing::FakeHaStore;
using testing::FakeInstance;
using testing::RecordingLogger;

class MemoryStateStorage final : public StateStorage {
 public:
  Result<std::optional<cluster::ClusterData>> Get(const Context&) override { return saved; }
  void Save(const Context&, const cluster::ClusterData& cd) override { saved = cd; }
  std::optional<cluster::ClusterData> saved;
};

bool Has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("keeper-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    log_ = std::make_shared<RecordingLogger>();
    store_ = std::make_shared<FakeHaStore>();
    storage_ = std::make_shared<MemoryStateStorage>();
    cfg_.Common.ClusterName = "rg1";
    cfg_.Common.StoreBackend = "etcdv3";
    cfg_.Common.StorePrefix = "quillmar/cl/ha/cluster";
    cfg_.Common.StoreRemoteLogs = "quillmar/cl/ha/remoteLogs";
    cfg_.Name = "keeper_1";
    cfg_.UID = "keeper_1";
    cfg_.DataDir = dir_ + "/keeper";
    cfg_.PgListenAddress = "127.0.0.1";
    cfg_.PgPort = "5432";
    cfg_.PgBinPath = "/usr/lib/postgresql/15/bin";
    cfg_.PgReplAuthMethod = "md5";
    cfg_.PgReplUsername = "repl";
    cfg_.PgReplPassword = "rp";
    cfg_.PgSUAuthMethod = "md5";
    cfg_.PgSUUsername = "admin";
    cfg_.PgSUPassword = "sp";
    cfg_.TarvPort = "7000";
    MakeKeeper();
  }
  // (Re)builds the keeper from cfg_ on a fresh instance double.
  void MakeKeeper(std::shared_ptr<metric::IntCounter> demotions = nullptr) {
    keeper_.reset();
    auto instance = std::make_unique<FakeInstance>();
    pg_ = instance.get();
    KeeperDeps deps{.log = log_,
                    .store = store_,
                    .connector = pg::NewConnector(log_),
                    .state_storage = storage_,
                    .demotions = std::move(demotions),
                    .make_instance = {},
                    .hostname = [] { return std::string("node1"); }};
    auto k = Keeper::New(cfg_, std::move(deps));
    ASSERT_TRUE(k) << k.error().Message();
    keeper_ = std::move(*k);
    keeper_->UseInstance(std::move(instance));
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& e : log_->Entries()) std::cerr << "log: " << e.message << "\n";
    }
    keeper_.reset();
    (void)RemoveAll(dir_);
  }

  // A group whose master db1 is this keeper's, already initialised on it in an earlier pass
  // unless the test says otherwise.
  cluster::ClusterData Data(const std::string& role = "master") {
    cluster::ClusterData cd;
    cd.FormatVersion = 1;
    cd.Cluster = cluster::Cluster{.UID = "c1", .Generation = 1};
    cd.Cluster->Spec = cluster::ClusterSpec{};
    cd.Cluster->Spec->InitMode = cluster::ClusterInitModeNew;
    cd.Cluster->Status.Master = role == "master" ? "db1" : "db0";
    cluster::Keeper k{.UID = "keeper_1"};
    k.Spec = cluster::KeeperSpec{.Priority = 1};
    k.Status.BootUUID = keeper_->BootUUID();
    cd.Keepers["keeper_1"] = k;
    cluster::DB db{.UID = "db1", .Generation = 4};
    db.Spec = cluster::DBSpec{.KeeperUID = "keeper_1", .InitMode = "new", .Role = role};
    db.Status.ListenAddress = "10.0.0.1";
    db.Status.Port = "5432";
    if (role == "standby") {
      db.Spec->FollowConfig = cluster::FollowConfig{.Type = "internal", .DBUID = "db0"};
      cluster::DB master{.UID = "db0", .Generation = 1};
      master.Spec = cluster::DBSpec{.KeeperUID = "keeper_0", .Role = "master"};
      master.Status.ListenAddress = "10.0.0.2";
      master.Status.Port = "5432";
      cd.DBs["db0"] = master;
    }
    cd.DBs["db1"] = db;
    return cd;
  }
  // Runs one pass on that data.
  void Pass(const cluster::ClusterData& cd) {
    store_->data = cd;
    pg_->ClearCalls();
    keeper_->postgresKeeperSM(ctx_, roles_);
  }
  // The data with somebody to hand over to: a healthy standby db2 on a healthy keeper_2.
  static cluster::ClusterData WithHealthyStandby(cluster::ClusterData cd) {
    cd.Keepers["keeper_2"] = cluster::Keeper{.UID = "keeper_2"};
    cd.Keepers["keeper_2"].Status.Healthy = true;
    cd.DBs["db2"] = cluster::DB{.UID = "db2", .Generation = 1};
    cd.DBs["db2"].Spec = cluster::DBSpec{.KeeperUID = "keeper_2", .Role = "standby"};
    cd.DBs["db2"].Status.Healthy = true;
    return cd;
  }
  // Runs HandOver on a thread of its own, which raises `returned` at its end, once the keeper
  // has published that it is stopping.
  std::jthread HandOverOnItsOwn(std::atomic<bool>& returned) {
    std::jthread stop([this, &returned] {
      keeper_->HandOver(ctx_);
      returned = true;
    });
    EXPECT_TRUE(testing::Eventually([&] {
      auto info = store_->Published("keeper_1");
      return info && info->Stopping;
    })) << "the keeper did not publish that it is stopping";
    return stop;
  }
  void Adopted() {
    // As if an earlier pass had initialised db1 here.
    auto cd = Data();
    pg_->initialized = true;
    Pass(cd);
  }

  Context ctx_ = Context::Background();
  std::string dir_;
  Config cfg_;
  std::shared_ptr<RecordingLogger> log_;
  std::shared_ptr<FakeHaStore> store_;
  std::shared_ptr<MemoryStateStorage> storage_;
  FakeInstance* pg_ = nullptr;
  std::unique_ptr<Keeper> keeper_;
  common::KeeperRoles roles_;
};

TEST_F(KeeperTest, NewAssignmentIsInitialisedThenStartedAsMaster) {
  pg_->initialized = false;
  Pass(Data());
  const std::vector<std::string> init = {
      "StopIfStarted(fast)", "RemoveAll", "Init",      "StartTmpMerged", "WaitReady", "SetupRoles",
      "StopIfStarted(fast)", "IsStarted", "IsStarted", "Start",          "WaitReady"};
  auto calls = pg_->Calls();
  ASSERT_GE(calls.size(), init.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + init.size()), init);
  EXPECT_TRUE(pg_->started);
  // What was applied is recorded. The instance was down when the role step began, so no role
  // is reported yet: a load balancer must not send writes to a server that is only starting.
  EXPECT_EQ(keeper_->DBState().UID, "db1");
  EXPECT_EQ(keeper_->DBState().Generation, 4);
  EXPECT_FALSE(keeper_->DBState().Initializing);
  EXPECT_EQ(roles_.Load("keeper_1"), "undefined");
  EXPECT_EQ(pg_->Desired().at("quillmar.tarv_use_port"), "7000");
  EXPECT_EQ(storage_->saved, store_->data);

  // A second pass with the same data changes nothing, and reports the running master.
  Pass(Data());
  EXPECT_EQ(roles_.Load("keeper_1"), "master");
  calls = pg_->Calls();
  EXPECT_FALSE(Has(calls, "Start") || Has(calls, "Reload") || Has(calls, "Init")) << calls.size();
}

TEST_F(KeeperTest, InterruptedInitialisationIsWipedAndRedone) {
  Adopted();
  pg_->initialized = true;
  pg_->failures = {{"SetupRoles", "connection refused"}};
  auto cd = Data();
  cd.DBs["db1"].UID = "db2";  // a new assignment
  cd.DBs["db2"] = cd.DBs["db1"];
  cd.DBs.erase("db1");
  Pass(cd);
  EXPECT_TRUE(keeper_->DBState().Initializing);
  EXPECT_EQ(keeper_->DBState().UID, "db2");

  pg_->failures.clear();
  Pass(cd);
  auto calls = pg_->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "StopIfStarted(fast)");
  EXPECT_EQ(calls[1], "RemoveAll");
  EXPECT_TRUE(Has(calls, "Init"));
  EXPECT_FALSE(keeper_->DBState().Initializing);
  bool warned = false;
  for (const auto& m : log_->Messages(logger::Level::kWarn))
    warned = warned || m == "db failed to initialize or resync";
  EXPECT_TRUE(warned);
}

// Once an init mode's own steps have succeeded, a failure later in the pass (or a restart of
// the daemon) is continued by the next pass: the new data directory is not wiped and made again.
TEST_F(KeeperTest, FailureAfterTheInstanceIsMadeDoesNotWipeIt) {
  pg_->initialized = false;
  pg_->failures = {{"GetRole", "cannot read the data directory"}};
  Pass(Data());
  EXPECT_TRUE(Has(pg_->Calls(), "Init"));
  EXPECT_EQ(keeper_->DBState().UID, "db1");
  EXPECT_FALSE(keeper_->DBState().Initializing);
  EXPECT_EQ(keeper_->DBState().Generation, 0) << "the pass did not complete";

  pg_->failures.clear();
  Pass(Data());
  EXPECT_FALSE(Has(pg_->Calls(), "RemoveAll"));
  EXPECT_FALSE(Has(pg_->Calls(), "Init"));
  EXPECT_TRUE(pg_->started);
  EXPECT_EQ(keeper_->DBState().Generation, 4);
}

// A restore that must run over the data directory as it is keeps it when an interrupted
// attempt is cleaned up.
TEST_F(KeeperTest, InterruptedRestoreKeepsTheDataDirectoryWhenAskedTo) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "doNotRemovePgdata" : "default");
    MakeKeeper();
    pg_->initialized = true;
    auto cd = Data();
    auto& spec = *cd.DBs["db1"].Spec;
    spec.InitMode = "pitr";
    spec.PITRConfig = cluster::PITRConfig{.DataRestoreCommand = "restore %d", .DoNotRemovePgdata = keep};
    pg_->failures = {{"Restore", "the archive is unreachable"}};
    Pass(cd);
    EXPECT_TRUE(keeper_->DBState().Initializing);
    pg_->failures = {{"Restore", "the archive is unreachable"}};
    Pass(cd);
    EXPECT_EQ(Has(pg_->Calls(), "RemoveAll"), !keep);
    EXPECT_TRUE(Has(pg_->Calls(), "Restore"));
    (void)SaveDBLocalState(cfg_.DataDir, DBLocalState{});
  }
}

// A master whose followers' slots cannot be made now still gets the rest of its pass: its
// access rules (ordinary users back in) and the applied generation.
TEST_F(KeeperTest, FailedSlotOnTheMasterDoesNotEndThePass) {
  Adopted();
  auto cd = Data();
  cd.DBs["db1"].Spec->Followers = std::vector<std::string>{"db2"};
  cd.DBs["db1"].Generation = 5;
  pg_->failures = {{"CreateReplicationSlot quillmar_db2", "out of replication slots"}};
  Pass(cd);
  EXPECT_EQ(keeper_->DBState().Generation, 5);
  pg_->failures.clear();
  Pass(cd);
  EXPECT_TRUE(Has(pg_->Calls(), "CreateReplicationSlot quillmar_db2"));
}

// Load balancers route by the role map: an instance the keeper stops, or is about to rebuild,
// is never reported as a master.
TEST_F(KeeperTest, StoppedOrRebuiltInstanceIsNotReportedAsMaster) {
  struct Case {
    const char* name;
    std::function<void(cluster::ClusterData&)> change;
  };
  const Case cases[] = {
      {"no db assigned", [](cluster::ClusterData& cd) { cd.DBs.clear(); }},
      {"boot UUID not acknowledged",
       [](cluster::ClusterData& cd) { cd.Keepers["keeper_1"].Status.BootUUID = "old"; }},
      {"new assignment to initialise",
       [](cluster::ClusterData& cd) {
         cd.DBs["db2"] = cd.DBs["db1"];
         cd.DBs["db2"].UID = "db2";
         cd.DBs.erase("db1");
       }},
  };
  for (const auto& c : cases) {
    MakeKeeper();
    Adopted();
    Pass(Data());
    ASSERT_EQ(roles_.Load("keeper_1"), "master") << c.name;
    auto cd = Data();
    c.change(cd);
    // The rebuild fails half-way: the role must already be gone.
    pg_->failures = {{"Init", "disk full"}};
    Pass(cd);
    EXPECT_EQ(roles_.Load("keeper_1"), "undefined") << c.name;
    pg_->failures.clear();
    (void)SaveDBLocalState(cfg_.DataDir, DBLocalState{});
  }
}

// A keeper whose daemon stops in order publishes that it is stopping; as the master it waits until
// the group has elected another master and its pass has stopped the server, which it stops at
// once (no shutdown checkpoint for the standbys still streaming from it to receive).
TEST_F(KeeperTest, StoppingMasterWaitsForTheHandOver) {
  Adopted();
  Pass(Data());
  ASSERT_EQ(roles_.Load("keeper_1"), "master");
  auto cd = WithHealthyStandby(Data());
  Pass(cd);

  std::atomic<bool> returned = false;
  std::jthread stop = HandOverOnItsOwn(returned);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned) << "the master stopped before the group had another";

  // The group elects db2: this keeper's database is gone.
  cd.DBs.erase("db1");
  cd.Cluster->Status.Master = "db2";
  Pass(cd);
  stop.join();
  EXPECT_TRUE(Has(pg_->Calls(), "StopImmediatelyIfStarted")) << ::testing::PrintToString(pg_->Calls());
  EXPECT_EQ(roles_.Load("keeper_1"), "undefined");

  // A standby, or a master with nobody to take over, stops without waiting.
  MakeKeeper();
  Adopted();
  Pass(Data());
  keeper_->HandOver(ctx_);
  EXPECT_EQ(roles_.Load("keeper_1"), "master");
}

// The master of a synchronous group stops its server (after a checkpoint, in fast mode, which
// sends all of its WAL to its standbys) before it publishes that it is stopping, and no later
// pass starts it again.
TEST_F(KeeperTest, StoppingSynchronousMasterStopsItsServerFirst) {
  Adopted();
  auto cd = WithHealthyStandby(Data());
  cd.Cluster->Spec->SynchronousReplication = true;
  Pass(cd);
  ASSERT_EQ(roles_.Load("keeper_1"), "master");
  pg_->ClearCalls();

  std::atomic<bool> returned = false;
  std::jthread stop = HandOverOnItsOwn(returned);
  // It waits for the group to name another master: the elector may be this node's sentinel.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned);
  auto elected = cd;
  elected.DBs.erase("db1");
  elected.Cluster->Status.Master = "db2";
  ASSERT_TRUE(store_->PutClusterData(ctx_, elected));
  stop.join();
  const auto calls = pg_->Calls();
  const auto checkpoint = std::find(calls.begin(), calls.end(), "Checkpoint");
  const auto fast_stop = std::find(calls.begin(), calls.end(), "StopIfStarted(fast)");
  EXPECT_TRUE(checkpoint != calls.end() && fast_stop != calls.end() && checkpoint < fast_stop)
      << ::testing::PrintToString(calls);
  EXPECT_EQ(roles_.Load("keeper_1"), "undefined");

  // The data still names this keeper's database master: the pass leaves the server down.
  Pass(cd);
  EXPECT_FALSE(Has(pg_->Calls(), "Start")) << ::testing::PrintToString(pg_->Calls());
  EXPECT_FALSE(pg_->started);
}

// Without synchronous replication only the master's own demotion keeps a cut-off master from
// taking writes after a failover; the keeper says so at start when the settings cannot.
TEST(OverlapRisk, WarnsWhenDemotionCannotComeBeforeTheFailover) {
  struct Case {
    const char* name;
    bool synchronous, demotion;
    Duration demotion_timeout, fail, sleep;
    bool warns;
  } cases[] = {
      {"synchronous", true, false, Duration(), Duration::Seconds(20), Duration::Seconds(5), false},
      {"asynchronous, no demotion", false, false, Duration(), Duration::Seconds(20), Duration::Seconds(5), true},
      {"asynchronous, the default demotion timeout", false, true, Duration::Seconds(30), Duration::Seconds(20),
       Duration::Seconds(5), true},
      {"asynchronous, timeout plus two intervals at the fail interval", false, true, Duration::Seconds(10),
       Duration::Seconds(20), Duration::Seconds(5), true},
      {"asynchronous, demotion in time", false, true, Duration::Seconds(3), Duration::Seconds(8),
       Duration::Seconds(2), false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.MasterDemotionEnabled = c.demotion;
    cfg.MasterDemotionTimeout = c.demotion_timeout;
    cluster::ClusterSpec spec;
    spec.SynchronousReplication = c.synchronous;
    spec.FailInterval = c.fail;
    spec.SleepInterval = c.sleep;
    EXPECT_EQ(OverlapRisk(cfg, spec).has_value(), c.warns) << c.name;
  }
}

// Keeper information outlives a late renewal: its time to live is three intervals (and never
// below the store's floor, which the store applies).
TEST_F(KeeperTest, KeeperInformationOutlivesALateRenewal) {
  EXPECT_EQ(KeeperInfoTTL(Duration::Seconds(5)), Duration::Seconds(15));
  EXPECT_EQ(KeeperInfoTTL(Duration::Seconds(30)), Duration::Seconds(90));
}

TEST_F(KeeperTest, DataThatDoesNotAssignAnythingLeavesOrStopsTheInstance) {
  Adopted();
  struct Case {
    const char* name;
    std::function<void(cluster::ClusterData&)> change;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"store unreachable", [&](cluster::ClusterData&) { store_->unreachable = true; }, {}},
      {"format version 2", [](cluster::ClusterData& cd) { cd.FormatVersion = 2; }, {}},
      {"keeper unknown", [](cluster::ClusterData& cd) { cd.Keepers.clear(); }, {}},
      {"no db assigned", [](cluster::ClusterData& cd) { cd.DBs.clear(); }, {"StopIfStarted(fast)"}},
      // A keeper that restarted keeps its instance down until the data carries its boot UUID.
      {"boot UUID not acknowledged",
       [](cluster::ClusterData& cd) { cd.Keepers["keeper_1"].Status.BootUUID = "old"; },
       {"StopIfStarted(fast)"}},
      {"no role requested",
       [](cluster::ClusterData& cd) { cd.DBs["db1"].Spec->Role = "undefined"; },
       {"IsStarted"}},
  };
  for (const auto& c : cases) {
    store_->unreachable = false;
    auto cd = Data();
    c.change(cd);
    Pass(cd);
    EXPECT_EQ(pg_->Calls(), c.calls) << c.name;
  }
}

TEST_F(KeeperTest, SynchronousMasterFoundDownAdmitsUsersOnlyOnceStandbysAreSynchronous) {
  Adopted();
  auto cd = Data();
  cd.DBs["db1"].Spec->SynchronousReplication = true;
  cd.DBs["db1"].Spec->SynchronousStandbys = std::vector<std::string>{"db2"};
  pg_->started = false;
  Pass(cd);
  EXPECT_TRUE(pg_->started);
  EXPECT_TRUE(keeper_->WaitSyncStandbysSynced());
  auto user_lines = [&] {
    for (const auto& l : pg_->CurHba()) {
      if (l.starts_with("host all all")) return true;
    }
    return false;
  };
  EXPECT_FALSE(user_lines());

  // The standby is not synchronous yet: still only the internal lines.
  Pass(cd);
  EXPECT_FALSE(user_lines());
  pg_->sync_standbys = {"quillmar_db2"};
  Pass(cd);
  EXPECT_FALSE(keeper_->WaitSyncStandbysSynced());
  EXPECT_TRUE(Has(pg_->Calls(), "Reload"));
  EXPECT_TRUE(user_lines());
}

// A master that names a new synchronous standby makes the standbys reply once the server counts
// it as synchronous, so that commits waiting for it go through at once; never otherwise. It waits
// for the server to count the standby only while that standby streams from it.
TEST_F(KeeperTest, NewSynchronousStandbyIsWokenOnceTheServerCountsIt) {
  Adopted();
  auto cd = Data();
  cd.DBs["db1"].Spec->SynchronousReplication = true;
  cd.DBs["db1"].Spec->SynchronousStandbys = std::vector<std::string>{"db2"};
  pg_->async_standbys = {"quillmar_db2"};
  Pass(cd);
  EXPECT_TRUE(Has(pg_->Calls(), "Reload"));
  EXPECT_FALSE(Has(pg_->Calls(), "WakeStandbys")) << "the server never counted db2 as synchronous";
  EXPECT_GT(pg_->streaming_queries.load(), 1) << "db2 streams: the server may count it once it has reloaded";

  // A master just promoted: the standbys it names still follow the old master.
  cd.DBs["db1"].Spec->SynchronousStandbys = std::vector<std::string>{"db4"};
  pg_->streaming_queries = 0;
  Pass(cd);
  EXPECT_TRUE(Has(pg_->Calls(), "Reload"));
  EXPECT_FALSE(Has(pg_->Calls(), "WakeStandbys"));
  EXPECT_EQ(pg_->streaming_queries.load(), 1) << "nobody to wake, so nothing to wait for";

  cd.DBs["db1"].Spec->SynchronousStandbys = std::vector<std::string>{"db3"};
  pg_->sync_standbys = {"quillmar_db3"};
  Pass(cd);
  EXPECT_TRUE(Has(pg_->Calls(), "WakeStandbys"));
  Pass(cd);
  EXPECT_FALSE(Has(pg_->Calls(), "WakeStandbys")) << "nothing changed";
}

// A standby whose master moves takes the new upstream once: at a reload from major version 13
// on, which re-reads the upstream connection, and at a restart before.
TEST_F(KeeperTest, StandbyFollowsItsMovedMasterOnce) {
  for (const auto& [major, how] : {std::pair{15, "Reload"}, std::pair{12, "Restart(fast)"}}) {
    SCOPED_TRACE(major);
    if (major != 15) {  // a fresh keeper for the second round
      TearDown();
      SetUp();
    }
    pg_->version = {major, 0};
    auto cd = Data("standby");
    pg_->initialized = true;
    pg_->role = "standby";
    // Adopt db1 as a standby first (init mode "existing" takes the directory as it is).
    cd.DBs["db1"].Spec->InitMode = "existing";
    Pass(cd);
    EXPECT_TRUE(pg_->started);
    EXPECT_NE(pg_->CurRecoveryOptions().RecoveryParameters.at("primary_conninfo").find("host=10.0.0.2"),
              std::string::npos);
    EXPECT_EQ(pg_->CurRecoveryOptions().RecoveryParameters.at("primary_slot_name"), "quillmar_db1");

    cd.DBs["db0"].Status.ListenAddress = "10.0.0.9";
    Pass(cd);
    EXPECT_TRUE(Has(pg_->Calls(), how));
    EXPECT_EQ(Has(pg_->Calls(), "Restart(fast)"), major < 13);
    EXPECT_NE(pg_->CurRecoveryOptions().RecoveryParameters.at("primary_conninfo").find("host=10.0.0.9"),
              std::string::npos);
    Pass(cd);
    EXPECT_FALSE(Has(pg_->Calls(), "Restart(fast)"));
    EXPECT_FALSE(Has(pg_->Calls(), "Reload"));
    // A standby never becomes a master in place, nor the other way round.
    cd.DBs["db1"].Spec->Role = "standby";
    pg_->role = "master";
    Pass(cd);
    EXPECT_EQ(log_->Messages(logger::Level::kError).back(), "cannot move from master role to standby role");
  }
}

TEST_F(KeeperTest, RestartOnlyParametersReloadUnlessAutomaticRestart) {
  Adopted();
  auto cd = Data();
  cd.DBs["db1"].Spec->PGParameters = {{"shared_buffers", "1GB"}};
  pg_->restart_required = true;
  Pass(cd);
  EXPECT_TRUE(Has(pg_->Calls(), "Reload"));
  EXPECT_FALSE(Has(pg_->Calls(), "Restart(fast)"));
  cd.DBs["db1"].Spec->PGParameters = {{"shared_buffers", "2GB"}};
  cd.Cluster->Spec->AutomaticPgRestart = true;
  Pass(cd);
  EXPECT_TRUE(Has(pg_->Calls(), "Reload"));
  EXPECT_TRUE(Has(pg_->Calls(), "Restart(fast)"));
}

// A standby resynchronised by pg_rewind is kept only when its state, read after the rewind,
// shows it on the followed database's branch; when the state can be read only in part, the
// initialisation stays unfinished and the next pass wipes it and copies the master whole.
TEST_F(KeeperTest, RewoundStandbyIsCheckedBeforeItIsKept) {
  // The old data directory gets a new standby database (uid) of the master db0.
  auto rewind_data = [&](const std::string& uid) {
    auto cd = Data("standby");
    cluster::DB db = cd.DBs["db1"];
    cd.DBs.erase("db1");
    db.UID = uid;
    db.Spec->InitMode = "resync";
    db.Spec->UsePgrewind = true;
    cd.DBs[uid] = db;
    cd.DBs["db0"].Status.SystemID = "42";
    cd.DBs["db0"].Status.TimelineID = 2;
    return cd;
  };
  Adopted();
  pg_->system_id = "42";
  pg_->system_data.SystemID = "42";
  pg_->system_data.TimelineID = 2;
  Pass(rewind_data("db2"));
  EXPECT_TRUE(Has(pg_->Calls(), "SyncFromFollowedPGRewind"));
  EXPECT_FALSE(Has(pg_->Calls(), "SyncFromFollowed"));
  EXPECT_FALSE(keeper_->DBState().Initializing);

  pg_->failures["GetSyncStandbys"] = "connection refused";
  Pass(rewind_data("db3"));
  EXPECT_TRUE(Has(pg_->Calls(), "SyncFromFollowedPGRewind"));
  EXPECT_FALSE(Has(pg_->Calls(), "SyncFromFollowed"));
  EXPECT_TRUE(keeper_->DBState().Initializing) << "a rewind whose result is unknown was taken as done";
  pg_->failures.clear();
  Pass(rewind_data("db3"));
  EXPECT_TRUE(Has(pg_->Calls(), "RemoveAll"));
  EXPECT_TRUE(Has(pg_->Calls(), "SyncFromFollowed"));
}

// Whether a restart is pending is asked only of a keeper that may act on the answer: a server
// that cannot answer goes unnoticed without automaticPgRestart, and is reported with it.
TEST_F(KeeperTest, PendingRestartIsAskedOnlyWithAutomaticRestart) {
  Adopted();
  pg_->failures = {{"IsRestartRequired", "connection refused"}};
  auto asked = [&] {
    for (const auto& m : log_->Messages(logger::Level::kError)) {
      if (m == "failed to check if restart is required: connection refused") return true;
    }
    return false;
  };
  auto cd = Data();
  Pass(cd);
  EXPECT_FALSE(asked());
  cd.Cluster->Spec->AutomaticPgRestart = true;
  Pass(cd);
  EXPECT_TRUE(asked());
  EXPECT_FALSE(Has(pg_->Calls(), "Restart(fast)"));
}

// The cluster-data watch starts an early pass only when the keeper's own assignment changed:
// the sentinel rewrites the data every cycle with new times and positions.
TEST_F(KeeperTest, WatchWakesThePassOnlyForANewAssignment) {
  const auto cd = Data();  // keeper_1 holds db1, generation 4
  auto without_db = cd;
  without_db.DBs.clear();
  auto without_keeper = cd;
  without_keeper.Keepers.clear();
  auto other_times = cd;
  other_times.DBs["db1"].Status.XLogPos = 99;
  other_times.ChangeTime = Time::Now();
  struct Case {
    std::string name;
    std::string text;
    std::pair<std::string, int64_t> seen;
    bool wake;
  } cases[] = {
      {"same assignment", json::Encode(cd), {"db1", 4}, false},
      {"same spec, new status and times", json::Encode(other_times), {"db1", 4}, false},
      {"new generation", json::Encode(cd), {"db1", 3}, true},
      {"first assignment", json::Encode(cd), {}, true},
      {"database taken away", json::Encode(without_db), {"db1", 4}, true},
      {"still nothing assigned", json::Encode(without_db), {}, false},
      {"keeper gone", json::Encode(without_keeper), {"db1", 4}, true},
      {"unreadable", "{not json", {"db1", 3}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssignmentChanged(c.text, "keeper_1", c.seen), c.wake) << c.name;
  }
}

TEST_F(KeeperTest, PromotionPlainOrCoordinated) {
  Adopted();
  // Without the extension a standby told to be master is promoted plainly. The role map says
  // master in the same pass only once the server answers that it left recovery.
  pg_->role = "standby";
  pg_->slow_promotion = true;
  Pass(Data());
  EXPECT_TRUE(Has(pg_->Calls(), "Promote"));
  EXPECT_EQ(roles_.Load("keeper_1"), "standby");
  pg_->role = "standby";
  pg_->slow_promotion = false;
  Pass(Data());
  EXPECT_TRUE(Has(pg_->Calls(), "Promote"));
  EXPECT_EQ(roles_.Load("keeper_1"), "master");

  // With the extension, the other groups' masters come from the store.
  store_->documents["quillmar/cl/data/repgroups"] = R"({"1":{"HaName":"rg1"},"2":{"HaName":"rg2"}})";
  auto other = Data();
  other.DBs["db1"].Status.ListenAddress = "10.0.2.1";
  other.DBs["db1"].Status.Port = "6432";
  store_->documents["quillmar/cl/ha/cluster/rg2/clusterdata"] = json::Encode(other);
  pg_->quillmar = true;
  pg_->role = "standby";
  Pass(Data());
  EXPECT_TRUE(Has(pg_->Calls(), "QuillmarPromote"));
  EXPECT_EQ(pg_->last_tarv_port, "7000");
  EXPECT_EQ(pg_->last_masters, (postgresql::QuillmarMasters{{"2", {"10.0.2.1", "6432"}}}));

  // An interrupted coordinated promotion (already master, still in pre-promote mode) is
  // finished on the next pass.
  pg_->role = "master";
  pg_->pre_promote_mode = true;
  Pass(Data());
  EXPECT_TRUE(Has(pg_->Calls(), "QuillmarPromote"));
  EXPECT_TRUE(pg_->PgInPrePromoteMode());
}

// A standby being promoted has its followers' slots and the master's synchronous standbys before
// it leaves recovery: its first commits as a master already wait for a synchronous standby, and
// a standby re-pointed at it finds its slot.
TEST_F(KeeperTest, PromotionLoadsTheSynchronousStandbysFirst) {
  Adopted();
  pg_->role = "standby";
  pg_->SetRecoveryOptions({postgresql::RecoveryMode::Standby, {{"primary_conninfo", "host=10.0.0.2"}}});
  pg_->UpdateCurRecoveryOptions();
  auto cd = Data();
  cd.DBs["db1"].Spec->SynchronousReplication = true;
  cd.DBs["db1"].Spec->SynchronousStandbys = std::vector<std::string>{"db2"};
  cd.DBs["db1"].Spec->Followers = std::vector<std::string>{"db2"};
  pg_->ClearCalls();
  Pass(cd);
  const auto calls = pg_->Calls();
  auto at = [&](const std::string& name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
  ASSERT_TRUE(Has(calls, "Promote"));
  EXPECT_LT(at("CreateReplicationSlot quillmar_db2"), at("Promote"));
  EXPECT_LT(at("Reload"), at("Promote"));
  EXPECT_EQ(pg_->CurParameters().at("synchronous_standby_names"), "quillmar_db2");
  // The reload before the promotion kept the upstream; the promotion itself drops it.
  EXPECT_EQ(pg_->recovery_at_reload.Mode, postgresql::RecoveryMode::Standby);
}

// A master that cannot read the store and cannot reach the group's other member is stopped once
// the demotion timeout has passed since the first failed attempt. From then on it is no longer
// reported as master, and further passes without the store neither stop it again nor count
// another demotion; once the store answers, the data makes it the master again.
TEST_F(KeeperTest, MasterThatLostTheStoreIsDemotedOnce) {
  class Counter final : public metric::IntCounter {
   public:
    void Add(int64_t v, const metric::Attributes&) override { value += v; }
    int64_t value = 0;
  };
  auto demotions = std::make_shared<Counter>();
  cfg_.MasterDemotionEnabled = true;
  cfg_.MasterDemotionTimeout = Duration::Milliseconds(200);
  MakeKeeper(demotions);
  auto port = quillmar::testing::FreeLoopbackPort();  // nothing listens there
  ASSERT_TRUE(port);
  auto cd = Data();
  cluster::DB other{.UID = "db2", .Generation = 1};
  other.Spec = cluster::DBSpec{.KeeperUID = "keeper_2", .Role = "standby"};
  other.Status.ListenAddress = "127.0.0.1";
  other.Status.Port = std::to_string(*port);
  cd.DBs["db2"] = other;
  pg_->initialized = true;
  Pass(cd);
  Pass(cd);
  ASSERT_TRUE(pg_->started);
  ASSERT_EQ(roles_.Load("keeper_1"), "master");

  store_->unreachable = true;
  Pass(cd);  // the other member cannot be asked: the timeout starts
  EXPECT_TRUE(pg_->started);
  EXPECT_EQ(demotions->value, 0);
  EXPECT_EQ(roles_.Load("keeper_1"), "master");
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past the timeout
  Pass(cd);
  EXPECT_FALSE(pg_->started);
  EXPECT_TRUE(Has(pg_->Calls(), "StopIfStarted(fast)"));
  EXPECT_EQ(demotions->value, 1);
  EXPECT_EQ(roles_.Load("keeper_1"), "undefined");
  Pass(cd);
  Pass(cd);
  EXPECT_FALSE(Has(pg_->Calls(), "StopIfStarted(fast)"));
  EXPECT_EQ(demotions->value, 1);

  store_->unreachable = false;
  Pass(cd);
  Pass(cd);
  EXPECT_TRUE(pg_->started);
  EXPECT_EQ(roles_.Load("keeper_1"), "master");
  EXPECT_EQ(demotions->value, 1);
}

}  // namespace
}  // namespace quillmar::ha::keeper
