// Reconciliation decisions against a real etcd, with keepers and sentinels built for the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cluster/cluster_store.h"
#include "core/files.h"
#include "metric/meter.h"
#include "quillmard/state.h"
#include "support/etcd_fixture.h"
#include "support/test_services.h"

namespace quillmar::daemon {
namespace {

namespace fs = std::filesystem;
using entities::cluster::ClusterData;
using entities::cluster::KeeperInfo;
using entities::cluster::LadleData;
using entities::cluster::NodeLayout;

// Each test edits ladle_ and cluster_ in memory, writes them with Publish, runs Pass and compares
// the manager's services with what it expects. st_ carries over from pass to pass, as it would in
// a running daemon, so the order of passes within a test matters.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto etcd = testing::EtcdCluster::Start();
    ASSERT_TRUE(etcd) << etcd.error().Message();
    etcd_ = std::move(*etcd);
    dir_ = *MakeTempDir("qm-reconcile-");
    // Kept one level below dir_ so that tests can put things outside the data directory. Mode 0700
    // is required, because a pass rejects a directory that is open to others.
    data_ = dir_ + "/data";
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);

    settings_.common.ClusterName = "c1";
    settings_.common.ConnInfo.Endpoints = etcd_->Endpoints();
    settings_.common.StoreTimeout = Duration::Seconds(5);
    settings_.common.Retries = 2;
    settings_.common.SessionTimeout = 10;
    settings_.log_level = "debug";
    settings_.timers = settings::DeriveTimers(settings_.common.StoreTimeout);

    // The 1 ms collect period lets a scrape right after a pass already see the new counts.
    auto meter = metric::New({metric::WithServiceName("quillmard"), metric::WithPrometheus(),
                              metric::WithCollectPeriod(Duration::Milliseconds(1))});
    ASSERT_TRUE(meter) << meter.error().Message();
    metrics_ = *meter;
    st_.metrics.etcdErrorsCounter = *metrics_->IntCounter("etcd_errors_total");
    st_.metrics.reconfigureCounter = *metrics_->IntCounter("reconfigurations_number_total");
    st_.metrics.demotionsCounter = *metrics_->IntCounter("demotions_number_total");
    st_.metrics.etcdUnavalilableTime = *metrics_->IntGauge("etcd_unavailable_time_seconds");

    factory_ = std::make_shared<testing::TestServiceFactory>();
    manager_ = std::make_unique<Manager>(NodeContext{settings_.common, "debug", "node1"}, factory_, roles_);
    auto cs = cluster::NewClusterStore(settings_.common, logger::Global());
    ASSERT_TRUE(cs) << cs.error().Message();
    st_.cs = *cs;
    node_ = std::make_unique<Node>(Node{settings_, "node1", logger::Global(), *manager_, *metrics_, roles_});

    ladle_.ClusterUUID = "uuid-1";
    ladle_.Spec.DataDir = data_;
    // Layout is optional; giving it an empty value here lets Place dereference it without a check.
    ladle_.Layout.emplace();
    cluster_.Spec.PgSuUsername = "su";
    cluster_.Spec.PgReplUsername = "repl";
  }
  void TearDown() override {
    // Services are stopped first, then the manager goes, and the store is closed last, so that
    // services can still reach it while they end.
    if (manager_) bowlStopServices(Context::Background(), *node_);
    manager_.reset();
    // bowlShutdown leaves no store behind, so after the orderly stop test there is nothing to
    // close here.
    if (st_.cs) (void)st_.cs->Close();
    (void)RemoveAll(dir_);
  }

  // Replaces the node's whole keeper list: a keeper left out of the new list counts as removed.
  // Nothing reaches the store before Publish.
  void Place(const std::string& node, std::vector<KeeperInfo> keepers) {
    NodeLayout l;
    l.Keepers = std::move(keepers);
    (*ladle_.Layout)[node] = l;
  }
  static KeeperInfo K(const std::string& rg, int64_t uid, int64_t port = 5432) {
    KeeperInfo k;
    k.Id.RepGroup = rg;
    k.Id.Uid = uid;
    k.PgPort = port;
    // Derived from the Postgres port, 5432 giving 6432, so changing one changes both and keepers
    // with different ports differ in both.
    k.TarvPort = port + 1000;
    return k;
  }
  void Publish() {
    ASSERT_TRUE(st_.cs->PutLadleData(Context::Background(), ladle_));
    ASSERT_TRUE(st_.cs->PutClusterData(Context::Background(), cluster_));
  }
  // Runs one pass in the calling thread. No watch loop is running, so an armed retry timer is only
  // inspected, and a retry is simply another call.
  Status Pass() { return bowlReconfigure(Context::Background(), st_, *node_); }
  // The exposition as a scrape right now sees it.
  std::string Scrape() {
    auto scrape = metrics_->Scraper();
    return scrape ? (*scrape)() : std::string();
  }
  std::set<std::string> Running() const {
    std::set<std::string> out;
    for (const auto& s : manager_->GetServices()) out.insert(s.Name);
    return out;
  }
  // Waits at most 500 rounds of 10 ms for exactly this set; a service too many fails just like a
  // missing one.
  void WaitRunning(const std::set<std::string>& want) {
    for (int i = 0; i < 500 && Running() != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Running(), want);
  }

  std::unique_ptr<testing::EtcdCluster> etcd_;
  std::string dir_, data_;
  settings::DaemonSettings settings_;
  std::shared_ptr<metric::MetricService> metrics_;
  ha::common::KeeperRoles roles_;
  std::shared_ptr<testing::TestServiceFactory> factory_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<Node> node_;
  bowlState st_;
  LadleData ladle_;
  ClusterData cluster_;
};

const std::string kKeeper1 = "quillmar-keeper@c1-rg1-1.service";
const std::string kKeeper2 = "quillmar-keeper@c1-rg2-2.service";
// Sentinel names carry no uid, so keepers of one group on a node map to the same sentinel.
const std::string kSentinel1 = "quillmar-sentinel@c1-rg1.service";
const std::string kSentinel2 = "quillmar-sentinel@c1-rg2.service";

TEST_F(ReconcileTest, MissingDocumentsRetryAndRecordNothing) {
  // The pass itself succeeds without documents; that it got nowhere shows only in the armed timer
  // and the empty UUID.
  ASSERT_TRUE(Pass());  // neither document: "configuration not found"
  EXPECT_TRUE(st_.retryTimer.has_value());
  EXPECT_TRUE(st_.clusterUUID.empty());

  ASSERT_TRUE(st_.cs->PutLadleData(Context::Background(), ladle_));
  // Cleared so that a timer found after the next pass must have been armed by that pass.
  st_.DisarmRetry();
  ASSERT_TRUE(Pass());  // ladle without cluster document
  EXPECT_TRUE(st_.retryTimer.has_value());
  EXPECT_TRUE(Running().empty());

  // The node is not in the layout: nothing runs, yet the UUID is recorded for the heartbeat.
  Place("other-node", {K("rg1", 1)});
  Publish();
  ASSERT_TRUE(Pass());
  EXPECT_EQ(st_.clusterUUID, "uuid-1");
  EXPECT_TRUE(st_.retryTimer.has_value());
  EXPECT_TRUE(Running().empty());
}

TEST_F(ReconcileTest, StartsRestartsAndPurges) {
  Place("node1", {K("rg1", 1), K("rg2", 2)});
  Publish();
  ASSERT_TRUE(Pass());
  EXPECT_FALSE(st_.retryTimer.has_value());
  WaitRunning({kKeeper1, kKeeper2, kSentinel1, kSentinel2});
  EXPECT_EQ(st_.clusterUUID, "uuid-1");
  EXPECT_EQ(settings::QuillmarDataDir(), data_);  // the ladle's data directory is the data root now

  // A pass with nothing changed keeps everything.
  const int starts = factory_->keepers_built;
  // The factory counts every keeper it builds, so comparing counts reveals a restart that the set
  // of running names would hide.
  ASSERT_TRUE(Pass());
  EXPECT_EQ(factory_->keepers_built, starts);

  // A new port restarts that keeper only.
  Place("node1", {K("rg1", 1, 6000), K("rg2", 2)});
  Publish();
  ASSERT_TRUE(Pass());
  WaitRunning({kKeeper1, kKeeper2, kSentinel1, kSentinel2});
  EXPECT_EQ(factory_->keepers_built, starts + 1);

  // rg2's keeper leaves the node: it is stopped and purged with its sentinel.
  const std::string keeper_dir = data_ + "/keeper-c1-rg2-2";
  const std::string tblspc_target = dir_ + "/tablespace-16384";
  fs::create_directories(keeper_dir + "/postgres/pg_tblspc");
  fs::create_directories(tblspc_target + "/PG_15");
  // The tablespace lies outside the keeper's directory and is reached only through this link, so
  // the purge has to follow it and delete the target too.
  fs::create_directory_symlink(tblspc_target, keeper_dir + "/postgres/pg_tblspc/16384");
  const std::string info_key = "quillmar/c1/ha/cluster/rg2/keepers/info/keeper_2";
  const std::string log_key = "quillmar/c1/ha/remoteLogs/rg2/keeper_2/x";
  // "keeper_20" begins with "keeper_2", so deleting by a prefix without the closing slash would
  // take this key as well.
  const std::string other_log_key = "quillmar/c1/ha/remoteLogs/rg2/keeper_20";  // another keeper's
  auto kv = st_.cs->GetStore();
  ASSERT_TRUE(kv->Put(Context::Background(), info_key, "{}"));
  ASSERT_TRUE(kv->Put(Context::Background(), log_key, "oops"));
  ASSERT_TRUE(kv->Put(Context::Background(), other_log_key, "kept"));
  // Keeper 1 keeps port 6000, so the removal of rg2 is the only change.
  Place("node1", {K("rg1", 1, 6000)});
  Publish();
  ASSERT_TRUE(Pass());
  WaitRunning({kKeeper1, kSentinel1});
  EXPECT_FALSE(fs::exists(keeper_dir));
  EXPECT_FALSE(fs::exists(tblspc_target));
  // The first dereference yields the result of a successful read; what is tested is whether the
  // key has a value.
  EXPECT_FALSE(*kv->Get(Context::Background(), info_key));
  EXPECT_FALSE(*kv->Get(Context::Background(), log_key));
  EXPECT_TRUE(*kv->Get(Context::Background(), other_log_key));

  // The cluster re-created under another UUID: everything is stopped and started afresh.
  ladle_.ClusterUUID = "uuid-2";
  Publish();
  // Ports and layout stay as they are, so the one extra build can only come from the new UUID.
  const int before = factory_->keepers_built;
  ASSERT_TRUE(Pass());
  WaitRunning({kKeeper1, kSentinel1});
  EXPECT_EQ(factory_->keepers_built, before + 1);
  for (const auto& s : manager_->GetServices()) EXPECT_EQ(s.ClusterUUID, "uuid-2");
  EXPECT_EQ(st_.clusterUUID, "uuid-2");
}

TEST_F(ReconcileTest, EndedKeeperComesBackThroughTheStopQueue) {
  Place("node1", {K("rg1", 1)});
  Publish();
  factory_->keepers_end_at_once = true;
  ASSERT_TRUE(Pass());
  // Blocks until the ended keeper's name arrives, so the next pass can't run before the manager
  // has noticed the end.
  auto name = manager_->StopQueue().Recv(Context::Background());
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, kKeeper1);
  // Switched off before the pass, or the replacement would end at once as well.
  factory_->keepers_end_at_once = false;
  ASSERT_TRUE(Pass());  // what the watch loop does for the stop queue
  WaitRunning({kKeeper1, kSentinel1});
  // Two builds: the keeper that ended and its replacement.
  EXPECT_EQ(factory_->keepers_built, 2);
}

// The orderly stop releases what the services hold while the store still answers: a keeper
// holding a lock lets go of it, and the process lives on (a lock whose session ends under its
// holder ends the process with status 1, which would end this test too).
TEST_F(ReconcileTest, OrderlyStopReleasesLocksBeforeTheStoreCloses) {
  factory_->keepers_hold_lock = true;
  factory_->lock_prefix = "quillmar/c1/test-locks";
  Place("node1", {K("rg1", 1)});
  Publish();
  ASSERT_TRUE(Pass());
  WaitRunning({kKeeper1, kSentinel1});
  const std::string prefix = "quillmar/c1/test-locks/" + kKeeper1 + "/";
  auto kv = st_.cs->GetStore();
  // The keeper takes its lock some time after it counts as running, so the key is awaited
  // separately.
  for (int i = 0; i < 500 && kv->List(Context::Background(), prefix)->empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Without this check, the empty list at the end would also pass for a keeper that never held a
  // lock.
  ASSERT_EQ(kv->List(Context::Background(), prefix)->size(), 1u) << "the keeper never took its lock";

  bowlShutdown(st_, *node_);
  EXPECT_FALSE(st_.cs);
  EXPECT_TRUE(Running().empty());
  // The shutdown has closed the fixture's store, so looking at the keys needs a new client.
  auto other = cluster::NewClusterStore(settings_.common, logger::Global());
  ASSERT_TRUE(other) << other.error().Message();
  // Looked up once, without polling: the lock must already be gone when bowlShutdown returns.
  EXPECT_TRUE((*other)->GetStore()->List(Context::Background(), prefix)->empty())
      << "the lock was not released";
  (void)(*other)->Close();
}

TEST_F(ReconcileTest, TwoKeepersOfOneGroupShareTheSentinel) {
  Place("node1", {K("rg1", 1), K("rg1", 2, 5433)});
  Publish();
  ASSERT_TRUE(Pass());  // the second start of the group's sentinel fails: "already started"
  EXPECT_TRUE(st_.retryTimer.has_value());
  // The UUID is recorded only by a pass that gets through, so it is still empty after the failed
  // start.
  EXPECT_TRUE(st_.clusterUUID.empty());
  ASSERT_TRUE(Pass());  // the retry finds the sentinel running and completes
  EXPECT_FALSE(st_.retryTimer.has_value());
  WaitRunning({kKeeper1, "quillmar-keeper@c1-rg1-2.service", kSentinel1});
  EXPECT_EQ(st_.clusterUUID, "uuid-1");
}

TEST_F(ReconcileTest, UndecodableDocumentsAndALostStoreLeaveServicesRunning) {
  Place("node1", {K("rg1", 1)});
  Publish();
  ASSERT_TRUE(Pass());
  WaitRunning({kKeeper1, kSentinel1});
  // Reads the counter's value behind the label block, so a line ending in "} 2" gives 2. A series
  // that isn't exposed yet counts as 0.
  auto errors = [&] {
    const std::string text = Scrape();
    const auto at = text.find("quillmard_etcd_errors_total{");
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + text.find("} ", at) + 2);
  };

  // A ladle that is not a ladle: logged, counted, retried; nothing stops.
  ASSERT_TRUE(
      st_.cs->GetStore()->Put(Context::Background(), "quillmar/c1/data/ladle", R"({"Layout":"nope"})"));
  st_.DisarmRetry();
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(st_.retryTimer.has_value());
  EXPECT_EQ(errors(), 1);
  // Compared directly and not through WaitRunning, since the services must not have been touched
  // at all.
  EXPECT_EQ(Running(), (std::set<std::string>{kKeeper1, kSentinel1}));

  // The store goes away: the same, and the services keep running.
  etcd_->StopMember(0);
  st_.DisarmRetry();
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(st_.retryTimer.has_value());
  // One error from the undecodable ladle and one from the lost store.
  EXPECT_EQ(errors(), 2);
  EXPECT_EQ(Running(), (std::set<std::string>{kKeeper1, kSentinel1}));
}

TEST_F(ReconcileTest, InvalidDataDirectoryStopsTheDaemon) {
  // Each make function runs inside the loop, just before its path is published, and creates what
  // that case needs.
  struct Case {
    std::function<std::string()> make;
    std::string want;
  } cases[] = {
      {[&] { return dir_ + "/missing"; }, "does not exist"},
      {[&] {
         // The temporary stream is closed at the end of the statement, so the file exists before
         // the path is used.
         std::ofstream(dir_ + "/file") << "x";
         return dir_ + "/file";
       },
       "is not a directory"},
      {[&] {
         ::mkdir((dir_ + "/open").c_str(), 0750);
         ::chmod((dir_ + "/open").c_str(), 0750);
         // The umask can remove bits from the mode given to mkdir, so chmod sets 0750 exactly. The
         // group's bits are what the check refuses.
         return dir_ + "/open";
       },
       "has inappropriate permissions. It must be 'rwx------' (0700)."},
  };
  for (auto& c : cases) {
    ladle_.Spec.DataDir = c.make();
    Publish();
    auto st = Pass();
    // Unlike a missing document or a lost store, a bad data directory is returned as an error and
    // not left to a retry.
    ASSERT_FALSE(st) << c.want;
    // With a start position of 0, rfind can only match at the beginning, so this tests the
    // message's prefix.
    EXPECT_EQ(
        st.error().Message().rfind("couldn't update local ladle data: DataDir " + ladle_.Spec.DataDir, 0), 0u)
        << st.error().Message();
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
}

}  // namespace
}  // namespace quillmar::daemon
