// The spec updater against a real etcd: what it writes, what it leaves alone, the meta lock it
// holds and waits for, and a sentinel's write that lands between its read and its write.
#include "monitor/spec_updater.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "cluster/cluster_store.h"
#include "support/etcd_fixture.h"
#include "support/eventually.h"
#include "support/recording_logger.h"

namespace quillmar::monitor {
namespace {

using entities::cluster::KeeperInfo;
using entities::cluster::LadleData;
using entities::cluster::NodeLayout;
using entities::cluster::RepGroup;
using testing::Eventually;
using testing::RecordingLogger;
using testing::SharedEtcd;

class CountingCounter final : public metric::IntCounter {
 public:
  void Add(int64_t v, const metric::Attributes&) override { n += v; }
  std::atomic<int64_t> n{0};
};

// Delegates to the real store; a test overrides what it wants to interfere with.
class StoreWrapper : public ClusterStore {
 public:
  explicit StoreWrapper(std::shared_ptr<ClusterStore> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<store::Store> GetStore() const override { return inner_->GetStore(); }
  std::string GetClusterName() const override { return inner_->GetClusterName(); }
  Result<std::optional<entities::cluster::RepGroups>> GetRepGroups(const Context& ctx) const override {
    return inner_->GetRepGroups(ctx);
  }
  Result<std::optional<LadleData>> GetLadleData(const Context& ctx) const override {
    return inner_->GetLadleData(ctx);
  }
  Result<std::optional<entities::cluster::ClusterData>> GetClusterData(const Context& ctx) const override {
    return inner_->GetClusterData(ctx);
  }
  Result<HaClusterDataRead> GetHaClusterData(const Context& ctx, const RepGroup& rg) const override {
    return inner_->GetHaClusterData(ctx, rg);
  }
  Status PutHaClusterData(const Context& ctx, const RepGroup& rg, const HaClusterData& cd) const override {
    return inner_->PutHaClusterData(ctx, rg, cd);
  }
  Result<store::KVPair> AtomicPutHaClusterData(const Context& ctx, const RepGroup& rg,
                                               const HaClusterData& cd,
                                               const std::optional<store::KVPair>& previous) const override {
    return inner_->AtomicPutHaClusterData(ctx, rg, cd, previous);
  }

 protected:
  std::shared_ptr<ClusterStore> inner_;
};

const RepGroup kRg1{.HaName = "rg1", .StorePrefix = "quillmar"};
const RepGroup kRg2{.HaName = "rg2", .StorePrefix = "quillmar"};

class SpecUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::string("sm-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    flags_.ClusterName = cluster_;
    flags_.ConnInfo.Endpoints = SharedEtcd().Endpoints();
    flags_.StoreTimeout = Duration::Seconds(5);
    flags_.Retries = 1;  // a lost compare-and-set reports at once
    flags_.SessionTimeout = 30;
    log_ = std::make_shared<RecordingLogger>();
    auto cs = cluster::NewClusterStore(flags_, log_);
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = *cs;
    kv_ = cs_->GetStore();
    ASSERT_TRUE(kv_->Delete(ctx_, "quillmar/" + cluster_ + "/", true));
    store_ = std::make_shared<ClusterStoreAdapter>(cs_);
    counter_ = std::make_shared<CountingCounter>();
  }
  void TearDown() override {
    if (cs_) {
      EXPECT_TRUE(cs_->Close());
    }
  }

  std::unique_ptr<SpecUpdater> Updater(std::shared_ptr<ClusterStore> cs = nullptr) {
    auto u = NewSpecUpdater(cs ? cs : store_, Duration(0));
    EXPECT_TRUE(u) << u.error().Message();
    (*u)->WithLogger(log_).WithCounter(counter_);
    return std::move(*u);
  }

  // Clover 0 is n1..n3 hosting rg1, clover 1 is n4..n6 hosting rg2; keeper_N on the N-th node.
  void PutLayout(bool second_clover = true) {
    LadleData l;
    l.FormatVersion = 1;
    l.ClusterUUID = "uuid";
    l.Layout.emplace();
    l.Clovers.emplace();
    for (int c = 0; c < (second_clover ? 2 : 1); ++c) {
      std::vector<std::string> nodes;
      for (int k = 0; k < 3; ++k) {
        const std::string node = "n" + std::to_string(c * 3 + k + 1);
        nodes.push_back(node);
        (*l.Layout)[node] =
            NodeLayout{.Keepers = std::vector<KeeperInfo>{KeeperInfo{.Id = {c == 0 ? "rg1" : "rg2", k}}}};
      }
      (*l.Clovers)[c] = nodes;
    }
    ladle_ = l;
    ASSERT_TRUE(cs_->PutLadleData(ctx_, l));
    entities::cluster::RepGroups groups{{1, kRg1}};
    if (second_clover) groups[2] = kRg2;
    ASSERT_TRUE(cs_->PutRepGroups(ctx_, groups));
  }
  void PutClusterDocument(std::optional<uint16_t> configured) {
    entities::cluster::ClusterData cd;
    cd.FormatVersion = 1;
    cd.Spec.HaSpec.MinSyncMonitorEnabled = true;
    cd.Spec.HaSpec.SynchronousReplication = true;
    cd.Spec.HaSpec.MinSynchronousStandbys = configured;
    ASSERT_TRUE(cs_->PutClusterData(ctx_, cd));
  }
  // A group's data as its sentinel keeps it: keeper_0..2, those named stale last healthy an
  // hour ago, the others just now.
  static HaClusterData Group(std::optional<uint16_t> min_sync, const std::set<std::string>& stale = {},
                             bool marked = false, uint16_t max_sync = 2) {
    ha::cluster::ClusterSpec spec;
    spec.InitMode = "new";
    spec.SynchronousReplication = true;
    spec.MinSynchronousStandbys = min_sync;
    spec.MaxSynchronousStandbys = max_sync;
    auto cd = ha::cluster::NewClusterData(ha::cluster::NewCluster("uid", spec));
    cd.Cluster->Status.MinSyncStandbysModified = marked;
    cd.Cluster->Status.Master = "db0";
    for (const char* uid : {"keeper_0", "keeper_1", "keeper_2"}) {
      auto& k = cd.Keepers[uid];
      k.UID = uid;
      k.Generation = 3;
      k.Status.Healthy = !stale.contains(uid);
      k.Status.LastHealthyTime = stale.contains(uid) ? Time::Now().Add(-Duration::Hours(1)) : Time::Now();
    }
    return cd;
  }
  // Written as the group's leading sentinel writes it: stamped with the time of the write.
  void PutGroup(const RepGroup& rg, HaClusterData cd) {
    cd.ChangeTime = Time::Now();
    ASSERT_TRUE(cs_->PutHaClusterData(ctx_, rg, cd));
  }
  HaClusterDataRead Read(const RepGroup& rg) {
    auto r = cs_->GetHaClusterData(ctx_, rg);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : HaClusterDataRead{};
  }
  // The lock's waiters and holder live under the lock name; none may remain after a pass.
  size_t LockKeys() {
    auto keys = kv_->List(ctx_, store::MetaLockName(cluster_) + "/");
    return keys ? keys->size() : 99;
  }
  // Whether an entry from the `from`-th on holds the text at that level.
  bool Logged(logger::Level level, std::string_view text, size_t from = 0) {
    const auto entries = log_->Entries();
    for (size_t i = from; i < entries.size(); ++i) {
      if (entries[i].level == level && entries[i].message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string cluster_;
  settings::CommonFlags flags_;
  Context ctx_ = Context::Background();
  std::shared_ptr<RecordingLogger> log_;
  std::shared_ptr<cluster::ClusterStore> cs_;
  std::shared_ptr<store::Store> kv_;
  std::shared_ptr<ClusterStore> store_;
  std::shared_ptr<CountingCounter> counter_;
  LadleData ladle_;
};

TEST(NewSpecUpdater, NeedsAStore) {
  auto u = NewSpecUpdater(nullptr, Duration::Seconds(10));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "store not set");
  auto d = NewSpecUpdater(std::make_shared<StoreWrapper>(nullptr), Duration(0));
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->UnhealthyTimeout(), Duration::Seconds(30));
}

TEST_F(SpecUpdaterTest, LowersWhileANodeIsDownAndRestoresWhenItIsBack) {
  PutLayout();
  PutClusterDocument(2);
  PutGroup(kRg1, Group(2, {"keeper_2"}));
  PutGroup(kRg2, Group(2));
  const HaClusterData down = Read(kRg1).data;
  const uint64_t rg2_rev = Read(kRg2).pair.LastIndex;
  auto u = Updater();

  // n3 is down: rg1 can keep one synchronous standby; only the two fields change.
  ASSERT_TRUE(u->Exec(ctx_));
  auto lowered = Read(kRg1);
  HaClusterData want = down;
  want.Cluster->Spec->MinSynchronousStandbys = 1;
  want.Cluster->Status.MinSyncStandbysModified = true;
  EXPECT_EQ(lowered.data, want);
  EXPECT_EQ(Read(kRg2).pair.LastIndex, rg2_rev);
  EXPECT_EQ(counter_->n, 1);
  EXPECT_EQ(LockKeys(), 0u);
  EXPECT_FALSE(kv_->Get(ctx_, store::MetaLockInfoKey(cluster_))->has_value());

  // Still down: nothing to write, though the pass still counts the affected group.
  ASSERT_TRUE(u->Exec(ctx_));
  EXPECT_EQ(Read(kRg1).pair.LastIndex, lowered.pair.LastIndex);
  EXPECT_EQ(counter_->n, 2);

  // The sentinel sees n3's keeper again: the next pass restores the configured value.
  HaClusterData back = Read(kRg1).data;
  back.Keepers["keeper_2"].Status.LastHealthyTime = Time::Now();
  back.Keepers["keeper_2"].Status.Healthy = true;
  PutGroup(kRg1, back);
  ASSERT_TRUE(u->Exec(ctx_));
  auto restored = Read(kRg1);
  want = back;
  want.ChangeTime = restored.data.ChangeTime;
  want.Cluster->Spec->MinSynchronousStandbys = 2;
  want.Cluster->Status.MinSyncStandbysModified = false;
  EXPECT_EQ(restored.data, want);
  EXPECT_EQ(counter_->n, 3);

  // All healthy and nothing marked: a pass writes nothing and counts nothing.
  ASSERT_TRUE(u->Exec(ctx_));
  EXPECT_EQ(Read(kRg1).pair.LastIndex, restored.pair.LastIndex);
  EXPECT_EQ(Read(kRg2).pair.LastIndex, rg2_rev);
  EXPECT_EQ(counter_->n, 3);
  EXPECT_FALSE(u->NextDue());

  // n3's keeper lost again, declared unhealthy by its sentinel: nothing is due before it has
  // been so for the timeout, and the pass names that moment.
  HaClusterData lost = Read(kRg1).data;
  const Time last = Time::Now().Add(-Duration::Seconds(10));
  lost.Keepers["keeper_2"].Status.LastHealthyTime = last;
  lost.Keepers["keeper_2"].Status.Healthy = false;
  PutGroup(kRg1, lost);
  const uint64_t rev = Read(kRg1).pair.LastIndex;
  ASSERT_TRUE(u->Exec(ctx_));
  EXPECT_EQ(Read(kRg1).pair.LastIndex, rev);
  EXPECT_EQ(u->NextDue(), last.Add(u->UnhealthyTimeout()));
}

// When the leading sentinel dies, nobody refreshes the keepers' health until another leads (the
// lease plus a few intervals, beyond the unhealthy timeout). Data that old is no sign of nodes
// down: health counts as of the sentinel's last write.
TEST_F(SpecUpdaterTest, StaleHealthAfterTheLeadersDeathLowersNothing) {
  PutLayout(false);
  PutClusterDocument(2);
  const Time written = Time::Now().Add(-Duration::Minutes(2));
  HaClusterData cd = Group(2);
  for (auto& [uid, k] : cd.Keepers) k.Status.LastHealthyTime = written;
  cd.ChangeTime = written;
  ASSERT_TRUE(cs_->PutHaClusterData(ctx_, kRg1, cd));
  const uint64_t rev = Read(kRg1).pair.LastIndex;
  auto u = Updater();
  ASSERT_TRUE(u->Exec(ctx_));
  EXPECT_EQ(Read(kRg1).pair.LastIndex, rev);
  EXPECT_FALSE(u->NextDue());

  // The last leader had declared two keepers unhealthy 10 s before it died: their timeout is
  // long past on this clock, yet no sentinel has confirmed it. The next pass is due shortly.
  for (const char* uid : {"keeper_1", "keeper_2"}) {
    cd.Keepers[uid].Status.Healthy = false;
    cd.Keepers[uid].Status.LastHealthyTime = written.Add(-Duration::Seconds(10));
  }
  ASSERT_TRUE(cs_->PutHaClusterData(ctx_, kRg1, cd));
  const uint64_t rev2 = Read(kRg1).pair.LastIndex;
  const Time before = Time::Now();
  ASSERT_TRUE(u->Exec(ctx_));
  EXPECT_EQ(Read(kRg1).pair.LastIndex, rev2);
  ASSERT_TRUE(u->NextDue());
  EXPECT_GE(*u->NextDue(), before.Add(SpecUpdater::kStaleRecheck));

  // A new leader writes, still seeing them unhealthy: now they are down, and the group lowered.
  cd.Keepers["keeper_0"].Status.LastHealthyTime = Time::Now();
  PutGroup(kRg1, cd);
  ASSERT_TRUE(u->Exec(ctx_));
  EXPECT_EQ(Read(kRg1).data.Cluster->Spec->MinSynchronousStandbys, 0);
}

TEST_F(SpecUpdaterTest, TwoNodesDownLowerToZeroAndOneBackRaisesToOne) {
  PutLayout(false);
  PutClusterDocument(2);
  PutGroup(kRg1, Group(2, {"keeper_1", "keeper_2"}));
  auto u = Updater();
  ASSERT_TRUE(u->Exec(ctx_));
  EXPECT_EQ(Read(kRg1).data.Cluster->Spec->MinSynchronousStandbys, 0);

  HaClusterData one_back = Read(kRg1).data;
  one_back.Keepers["keeper_1"].Status.LastHealthyTime = Time::Now();
  PutGroup(kRg1, one_back);
  ASSERT_TRUE(u->Exec(ctx_));
  auto cd = Read(kRg1).data;
  EXPECT_EQ(cd.Cluster->Spec->MinSynchronousStandbys, 1);
  EXPECT_TRUE(cd.Cluster->Status.MinSyncStandbysModified);
}

// The updater gives back what it took and nothing more: a group's own minimum below the cluster's
// is never raised, a restore writes the value the group held before it was lowered, and a value
// the group's spec cannot hold is never written.
TEST_F(SpecUpdaterTest, RestoresOnlyWhatItLowered) {
  PutLayout(false);
  PutClusterDocument(2);
  auto u = Updater();

  // n3 down, target 1; rg1's own minimum is 0.
  PutGroup(kRg1, Group(0, {"keeper_2"}));
  uint64_t rev = Read(kRg1).pair.LastIndex;
  ASSERT_TRUE(u->Exec(ctx_));
  EXPECT_EQ(Read(kRg1).pair.LastIndex, rev);

  // rg1's own minimum is 3, above the cluster's: lowered to 1, and restored to 3.
  PutGroup(kRg1, Group(3, {"keeper_2"}, false, 3));
  ASSERT_TRUE(u->Exec(ctx_));
  HaClusterData cd = Read(kRg1).data;
  EXPECT_EQ(cd.Cluster->Spec->MinSynchronousStandbys, 1);
  ASSERT_TRUE(cd.Cluster->Status.MinSyncStandbysModified);
  cd.Keepers["keeper_2"].Status.LastHealthyTime = Time::Now();
  PutGroup(kRg1, cd);
  ASSERT_TRUE(u->Exec(ctx_));
  cd = Read(kRg1).data;
  EXPECT_EQ(cd.Cluster->Spec->MinSynchronousStandbys, 3);
  EXPECT_FALSE(cd.Cluster->Status.MinSyncStandbysModified);

  // Marked by an updater that is gone, healthy again, but the configured 2 is above the group's
  // maximum of 1: nothing is written.
  PutGroup(kRg1, Group(0, {}, true, 1));
  rev = Read(kRg1).pair.LastIndex;
  const size_t from = log_->Entries().size();
  ASSERT_TRUE(u->Exec(ctx_));
  EXPECT_EQ(Read(kRg1).pair.LastIndex, rev);
  EXPECT_TRUE(Logged(logger::Level::kError, "the replication group's spec would be invalid", from));
}

// Documents the updater cannot use are reported; nothing is written and the lock is let go, so
// the next tick simply tries again.
TEST_F(SpecUpdaterTest, BadInputIsReportedAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;  // the error Exec returns; nullptr: none
    logger::Level level;
    const char* logged;
  };
  const std::string ladle_key = "quillmar/" + cluster_ + "/data/ladle";
  const std::string cluster_key = "quillmar/" + cluster_ + "/data/cluster";
  const Case cases[] = {
      {"missing ladle", [&] { ASSERT_TRUE(kv_->Delete(ctx_, ladle_key, false)); },
       "empty ladle data sm-BadInputIsReportedAndNothingIsWritten", logger::Level::kError,
       "empty ladle data: sm-BadInputIsReportedAndNothingIsWritten"},
      {"missing cluster document", [&] { ASSERT_TRUE(kv_->Delete(ctx_, cluster_key, false)); },
       "empty cluster data: sm-BadInputIsReportedAndNothingIsWritten", logger::Level::kError,
       "empty cluster data: sm-BadInputIsReportedAndNothingIsWritten"},
      {"undecodable ladle", [&] { ASSERT_TRUE(kv_->Put(ctx_, ladle_key, "{\"Layout\":")); },
       "get ladle data: ", logger::Level::kError, "get ladle data: "},
      {"undecodable group data",
       [&] {
         ASSERT_TRUE(kv_->Put(ctx_, cluster::HaClusterPrefix(cluster_, "rg2") + "/clusterdata", "[1,"));
       },
       "get ha cluster data: ", logger::Level::kError, "get ha cluster data: "},
      {"group listed without data",
       [&] {
         ASSERT_TRUE(kv_->Delete(ctx_, cluster::HaClusterPrefix(cluster_, "rg2") + "/clusterdata", false));
       },
       "get ha cluster data: clusterdata not found", logger::Level::kError, "get ha cluster data: "},
      {"down node in no clover",
       [&] {
         LadleData l = ladle_;
         (*l.Clovers)[0]->pop_back();  // n3 hosts rg1's keeper_2 but no clover lists it
         ASSERT_TRUE(cs_->PutLadleData(ctx_, l));
       },
       nullptr, logger::Level::kError, "node n3 is taken as down but is in no clover"},
      {"no configured minimum", [&] { PutClusterDocument(std::nullopt); }, nullptr, logger::Level::kError,
       "cluster document has no minSynchronousStandbys"},
      {"group without a minimum", [&] { PutGroup(kRg1, Group(std::nullopt, {"keeper_2"})); }, nullptr,
       logger::Level::kWarn, "replication group spec has no minSynchronousStandbys"},
  };
  auto u = Updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutLayout();
    PutClusterDocument(2);
    PutGroup(kRg1, Group(2, {"keeper_2"}));
    PutGroup(kRg2, Group(2));
    c.arrange();
    const uint64_t rev = Read(kRg1).pair.LastIndex;
    const size_t logged_before = log_->Entries().size();
    auto st = u->Exec(ctx_);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
    EXPECT_TRUE(Logged(c.level, c.logged, logged_before));
    EXPECT_EQ(Read(kRg1).pair.LastIndex, rev);
    EXPECT_EQ(LockKeys(), 0u);
  }
}

TEST_F(SpecUpdaterTest, WaitsWhileAnotherHoldsTheMetaLock) {
  PutLayout();
  PutClusterDocument(2);
  PutGroup(kRg1, Group(2, {"keeper_2"}));
  PutGroup(kRg2, Group(2));
  const uint64_t rev = Read(kRg1).pair.LastIndex;
  auto etcdctl = SharedEtcd().StartEtcdctl({"lock", store::MetaLockName(cluster_)});
  ASSERT_TRUE(etcdctl) << etcdctl.error().Message();
  ASSERT_TRUE(testing::WaitForOutput(**etcdctl, store::MetaLockName(cluster_) + "/", Duration::Seconds(10)))
      << (*etcdctl)->Output();
  auto u = Updater();

  // With the monitor's 5 s deadline the pass gives up, leaving no waiter behind.
  {
    auto [tctx, cancel] = WithTimeout(ctx_, Duration::Seconds(5));
    auto st = u->Exec(tctx);
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("get meta lock: failed to lock mutex: "))
        << st.error().Message();
    EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().Message();
    EXPECT_TRUE(Logged(logger::Level::kError, "get meta lock: "));
    EXPECT_EQ(LockKeys(), 1u);
  }

  // Given time, the pass queues behind etcdctl and runs once etcdctl lets go.
  std::atomic<bool> done{false};
  Status result = Fail("not run");
  std::thread pass([&] {
    auto [tctx, cancel] = WithTimeout(ctx_, Duration::Seconds(60));
    result = u->Exec(tctx);
    cancel();
    done = true;
  });
  EXPECT_TRUE(Eventually([&] { return LockKeys() == 2; }, std::chrono::seconds(10)));
  EXPECT_FALSE(done);
  EXPECT_EQ(Read(kRg1).pair.LastIndex, rev);
  (*etcdctl)->Signal(SIGINT);
  pass.join();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(Read(kRg1).data.Cluster->Spec->MinSynchronousStandbys, 1);
  EXPECT_EQ(LockKeys(), 0u);
}

// The leading sentinel writes the group's data between the updater's read and its write.
class SentinelWritesFirst final : public StoreWrapper {
 public:
  using StoreWrapper::StoreWrapper;
  Result<store::KVPair> AtomicPutHaClusterData(const Context& ctx, const RepGroup& rg,
                                               const HaClusterData& cd,
                                               const std::optional<store::KVPair>& previous) const override {
    if (interfere) {
      auto now = inner_->GetHaClusterData(ctx, rg);
      if (!now) return Fail(now.error());
      now->data.Cluster->Generation += 1;
      now->data.Cluster->Status.Master = "db1";
      sentinel_wrote = now->data;
      if (auto st = inner_->PutHaClusterData(ctx, rg, now->data); !st) return Fail(st.error());
    }
    return inner_->AtomicPutHaClusterData(ctx, rg, cd, previous);
  }
  mutable bool interfere = true;
  mutable HaClusterData sentinel_wrote;
};

TEST_F(SpecUpdaterTest, AConcurrentSentinelWriteIsNeverOverwritten) {
  PutLayout();
  PutClusterDocument(2);
  PutGroup(kRg1, Group(2, {"keeper_2"}));
  PutGroup(kRg2, Group(2));
  auto racing = std::make_shared<SentinelWritesFirst>(store_);
  auto u = Updater(racing);

  auto st = u->Exec(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(store::ErrKeyModified)) << st.error().Message();
  EXPECT_EQ(st.error().Message(), "put ha data: unable to complete atomic operation, key modified");
  EXPECT_TRUE(
      Logged(logger::Level::kError, "put ha data: unable to complete atomic operation, key modified"));
  EXPECT_EQ(Read(kRg1).data, racing->sentinel_wrote);
  EXPECT_EQ(LockKeys(), 0u);

  // The next pass starts from the sentinel's data and keeps it.
  racing->interfere = false;
  ASSERT_TRUE(u->Exec(ctx_));
  HaClusterData want = racing->sentinel_wrote;
  want.Cluster->Spec->MinSynchronousStandbys = 1;
  want.Cluster->Status.MinSyncStandbysModified = true;
  EXPECT_EQ(Read(kRg1).data, want);
}

// A pass cancelled while it holds the meta lock (the daemon stopping) still lets the lock go.
class BlocksUntilCancelled final : public StoreWrapper {
 public:
  using StoreWrapper::StoreWrapper;
  Result<std::optional<entities::cluster::RepGroups>> GetRepGroups(const Context& ctx) const override {
    entered = true;
    ctx.Wait();
    return inner_->GetRepGroups(ctx);
  }
  mutable std::atomic<bool> entered{false};
};

TEST_F(SpecUpdaterTest, CancelledWhileHoldingTheMetaLockReleasesIt) {
  PutLayout();
  PutClusterDocument(2);
  auto blocking = std::make_shared<BlocksUntilCancelled>(store_);
  auto u = Updater(blocking);
  auto [cctx, cancel] = WithCancel(ctx_);
  Status result = Ok();
  std::thread pass([&, c = cctx] { result = u->Exec(c); });
  ASSERT_TRUE(Eventually([&] { return blocking->entered.load(); }, std::chrono::seconds(10)));
  // Held, with the holder's information beside it.
  EXPECT_EQ(LockKeys(), 1u);
  EXPECT_TRUE(kv_->Get(ctx_, store::MetaLockInfoKey(cluster_))->has_value());

  cancel();
  pass.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "get rep groups: context canceled");
  EXPECT_EQ(LockKeys(), 0u);
  auto again = kv_->TryMetaLock(ctx_);
  ASSERT_TRUE(again) << again.error().Message();
  (*again)->Unlock(ctx_);
}

}  // namespace
}  // namespace quillmar::monitor
