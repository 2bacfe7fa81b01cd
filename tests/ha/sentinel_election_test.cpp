// Sentinels of one replication group against a real etcd: one leader among three, a new leader
// once the old one stops, and at most one write per read when two believe they lead.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "ha/sentinel/sentinel.h"
#include "ha/store/election.h"
#include "ha/store/store.h"
#include "store/store_test_util.h"
#include "support/etcd_fixture.h"
#include "support/eventually.h"
#include "support/recording_logger.h"

namespace quillmar::ha::sentinel {

// The stand-in convergence step's hook (stubs_for_loop_test.cpp).
extern std::function<Status(const Sentinel&, cluster::ClusterData&)> update_cluster_for_test;

namespace {

using quillmar::store::UniquePrefix;
using testing::Eventually;
using testing::SharedEtcd;

class Counter final : public metric::IntCounter {
 public:
  void Add(int64_t v, const metric::Attributes&) override { n += v; }
  std::atomic<int64_t> n = 0;
};

// A sentinel running its Start on a task of its own, until Stop.
struct Running {
  std::unique_ptr<Sentinel> s;
  std::shared_ptr<testing::RecordingLogger> log;
  Context::CancelFunc cancel;
  std::thread task;

  void Stop() {
    if (!task.joinable()) return;
    cancel();
    task.join();
  }
  ~Running() { Stop(); }
  bool Leads() { return s->leaderInfo().first; }
};

class SentinelElection : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_ = quillmar::store::OpenFast(SharedEtcd().Endpoints(), "cluster0", Duration::Seconds(2), 1);
    ASSERT_NE(kv_, nullptr);
    path_ = quillmar::store::KeyJoin({UniquePrefix("sentinel"), "quillmar/cluster0/ha/cluster", "rg1"});
    store_ = ha::store::NewKVBackedStore(path_, kv_, std::make_shared<testing::RecordingLogger>());
    // Short cycles once the data has been read.
    cluster::ClusterSpec spec;
    spec.InitMode = cluster::ClusterInitModeNew;
    spec.SleepInterval = Duration::Milliseconds(200);
    auto put = store_->AtomicPutClusterData(ctx_, cluster::NewClusterData(cluster::NewCluster("c1", spec)),
                                            std::nullopt);
    ASSERT_TRUE(put) << put.error().Message();
  }
  void TearDown() override { update_cluster_for_test = nullptr; }

  // election_path: where this sentinel campaigns (the group's own path unless a test splits them).
  std::unique_ptr<Running> Start(const std::string& election_path) {
    auto r = std::make_unique<Running>();
    r->log = std::make_shared<testing::RecordingLogger>();
    Config cfg;
    cfg.Common.ClusterName = "rg1";
    cfg.Common.StoreBackend = "etcdv3";
    SentinelDeps deps{.log = r->log,
                      .store = store_,
                      .make_election =
                          [this, election_path, log = r->log](const std::string& uid) {
                            auto e = ha::store::NewEtcdv3Election(kv_, election_path, uid,
                                                                  Duration::Seconds(2), log);
                            EXPECT_TRUE(e);
                            return std::shared_ptr<ha::store::Election>(std::move(*e));
                          },
                      .etcd_errors = errors_};
    auto s = Sentinel::New(cfg, std::move(deps));
    EXPECT_TRUE(s) << s.error().Message();
    r->s = std::move(*s);
    auto [ctx, cancel] = WithCancel(Context::Background());
    r->cancel = cancel;
    r->task = std::thread([s = r->s.get(), ctx] { s->Start(ctx); });
    return r;
  }
  static int Leaders(const std::vector<std::unique_ptr<Running>>& rs) {
    return static_cast<int>(std::count_if(rs.begin(), rs.end(), [](const auto& r) { return r->Leads(); }));
  }
  std::string LeaderUID() {
    auto e = ha::store::NewEtcdv3Election(kv_, path_, "observer", Duration::Seconds(2),
                                          std::make_shared<testing::RecordingLogger>());
    auto uid = (*e)->Leader(ctx_);
    return uid ? *uid : "";
  }
  cluster::ClusterData Data() {
    auto read = store_->GetClusterData(ctx_);
    EXPECT_TRUE(read && read->data);
    return read && read->data ? *read->data : cluster::ClusterData{};
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<quillmar::store::EtcdV3Store> kv_;
  std::string path_;
  std::shared_ptr<ha::store::KVBackedStore> store_;
  std::shared_ptr<Counter> errors_ = std::make_shared<Counter>();
};

TEST_F(SentinelElection, OneLeaderAmongThreeAndAnotherAfterItStops) {
  const auto initial = Data();
  std::vector<std::unique_ptr<Running>> rs;
  for (int i = 0; i < 3; ++i) rs.push_back(Start(path_));

  bool never_two = true;
  ASSERT_TRUE(Eventually([&] {
    const int n = Leaders(rs);
    never_two = never_two && n <= 1;
    return n == 1;
  }));
  EXPECT_TRUE(never_two);
  auto leader = std::find_if(rs.begin(), rs.end(), [](const auto& r) { return r->Leads(); });
  EXPECT_EQ(LeaderUID(), (*leader)->s->UID()) << "the campaign's value is the sentinel's UID";

  // Every sentinel runs its cycles; the leader writes. The document's change time moves with
  // every write, the unchanged cluster record keeps its own.
  ASSERT_TRUE(Eventually([&] {
    auto sentinels = store_->GetSentinelsInfo(ctx_);
    return sentinels && sentinels->size() == 3 && Data().ChangeTime != initial.ChangeTime;
  }));
  EXPECT_EQ(Data().Cluster->ChangeTime, initial.Cluster->ChangeTime);
  EXPECT_EQ(errors_->n, 0);

  // Stopping the leader gives its leadership up: another takes over well within the TTL.
  const auto stopped_at = std::chrono::steady_clock::now();
  (*leader)->Stop();
  EXPECT_FALSE((*leader)->Leads());
  auto stopped = std::move(*leader);
  rs.erase(leader);
  ASSERT_TRUE(Eventually([&] { return Leaders(rs) == 1; }, std::chrono::seconds(20)));
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  auto next = std::find_if(rs.begin(), rs.end(), [](const auto& r) { return r->Leads(); });
  EXPECT_EQ(LeaderUID(), (*next)->s->UID());
  auto infos = (*next)->log->Messages(logger::Level::kInfo);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "sentinel leadership acquired"), infos.end());
  infos = stopped->log->Messages(logger::Level::kInfo);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "stopping sentinel"), infos.end());
  std::cout << "new leader after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
}

TEST_F(SentinelElection, TwoLeadersNeverBothWriteTheSameRead) {
  // Both campaign on paths of their own, so both win: a leader that has not yet noticed the loss
  // of its lease looks like this to the store. Their first steps are held until both have read
  // the same data; every later step fails, so that only those two writes happen.
  std::mutex mu;
  std::condition_variable cv;
  std::map<const Sentinel*, int> steps;
  update_cluster_for_test = [&](const Sentinel& s, cluster::ClusterData& cd) -> Status {
    std::unique_lock lock(mu);
    if (++steps[&s] > 1) return Fail("held by the test");
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return steps.size() == 2; })) {
      return Fail("the other sentinel never reached its step");
    }
    cluster::Keeper mark;
    mark.UID = "written-by-" + s.UID();
    cd.Keepers[mark.UID] = mark;
    return Ok();
  };
  auto a = Start(path_ + "-a");
  auto b = Start(path_ + "-b");
  // Cycles are serial: a second step means the first cycle's write has been tried.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return steps.size() == 2 && steps.begin()->second > 1 && steps.rbegin()->second > 1;
  }));
  EXPECT_TRUE(a->Leads() && b->Leads());
  a->Stop();
  b->Stop();

  const auto data = Data();
  int marks = 0;
  for (const auto& [uid, k] : data.Keepers) marks += uid.starts_with("written-by-") ? 1 : 0;
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(errors_->n, 1);
  auto failed_writes = [](const Running& r) {
    int n = 0;
    for (const auto& m : r.log->Messages(logger::Level::kError)) {
      n += m.starts_with("error saving clusterdata: ") && m.ends_with("key modified") ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(failed_writes(*a) + failed_writes(*b), 1);
}

}  // namespace
}  // namespace quillmar::ha::sentinel
