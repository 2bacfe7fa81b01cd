// Sentinels of one replication group against a real etcd: one leader among three, a new leader
// once the old one stops, and at most one write per read when two believe they lead.
#include <fmt/format.h>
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

namespace {

using quillmar::store::UniquePrefix;
using testing::Eventually;
using testing::SharedEtcd;

// The group's store, with the sentinels' first two writes held until both have arrived (so both
// were computed from the same read) and every later write refused without reaching etcd.
class HoldingStore final : public ha::store::Store {
 public:
  explicit HoldingStore(std::shared_ptr<ha::store::Store> inner) : inner_(std::move(inner)) {}
  std::vector<bool> results;  // of the first two writes

  Result<quillmar::store::KVPair> AtomicPutClusterData(
      const Context& ctx, const cluster::ClusterData& cd,
      const std::optional<quillmar::store::KVPair>& prev) override {
    std::unique_lock lock(mu_);
    if (++arrived_ > 2) return Fail("held by the test");
    cv_.notify_all();
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= 2; })) {
      return Fail("the other sentinel never wrote");
    }
    lock.unlock();
    auto r = inner_->AtomicPutClusterData(ctx, cd, prev);
    lock.lock();
    results.push_back(r.has_value());
    return r;
  }
  size_t Done() {
    std::lock_guard lock(mu_);
    return results.size();
  }
  Result<ha::store::ClusterDataRead> GetClusterData(const Context& ctx) override {
    return inner_->GetClusterData(ctx);
  }
  Status PutClusterData(const Context& ctx, const cluster::ClusterData& cd) override {
    return inner_->PutClusterData(ctx, cd);
  }
  Status SetKeeperInfo(const Context& ctx, const std::string& uid, const cluster::KeeperInfo& i,
                       Duration t) override {
    return inner_->SetKeeperInfo(ctx, uid, i, t);
  }
  Result<cluster::KeepersInfo> GetKeepersInfo(const Context& ctx) override {
    return inner_->GetKeepersInfo(ctx);
  }
  Status SetSentinelInfo(const Context& ctx, const cluster::SentinelInfo& i, Duration t) override {
    return inner_->SetSentinelInfo(ctx, i, t);
  }
  Result<cluster::SentinelsInfo> GetSentinelsInfo(const Context& ctx) override {
    return inner_->GetSentinelsInfo(ctx);
  }
  Result<std::optional<int64_t>> SentinelInfoTimeToLive(const Context& ctx, const std::string& uid) override {
    return inner_->SentinelInfoTimeToLive(ctx, uid);
  }
  Status SetProxyInfo(const Context& ctx, const cluster::ProxyInfo& i, Duration t) override {
    return inner_->SetProxyInfo(ctx, i, t);
  }
  Result<cluster::ProxiesInfo> GetProxiesInfo(const Context& ctx) override {
    return inner_->GetProxiesInfo(ctx);
  }
  Status PutKeeperFeedback(const Context& ctx, const std::string& k, const std::string& t) override {
    return inner_->PutKeeperFeedback(ctx, k, t);
  }
  Result<std::optional<quillmar::store::KVPair>> GetQuillmarInfo(const Context& ctx, const std::string& p,
                                                                 const std::string& k) override {
    return inner_->GetQuillmarInfo(ctx, p, k);
  }
  Status Close() override { return Ok(); }

 private:
  std::shared_ptr<ha::store::Store> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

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
    spec.FailInterval = Duration::Minutes(2);  // no keeper publishes in most tests
    // A group in its normal phase with a master on a keeper: the leader's steps write without
    // changing the cluster record.
    auto cd = cluster::NewClusterData(cluster::NewCluster("c1", spec));
    cd.Cluster->Status.Phase = cluster::ClusterPhaseNormal;
    cd.Cluster->Status.Master = "db1";
    cluster::Keeper k{.UID = "k1", .Generation = 1};
    k.Spec = cluster::KeeperSpec{};
    cd.Keepers["k1"] = k;
    cluster::DB db{.UID = "db1", .Generation = 1};
    db.Spec = cluster::DBSpec{
        .KeeperUID = "k1", .InitMode = "none", .Role = "master", .Followers = std::vector<std::string>{}};
    db.Status = {.Healthy = true, .CurrentGeneration = 1};
    cd.DBs["db1"] = db;
    // The database's spec as a leader completes it, so that the first leader cycle leaves the
    // generation alone and the group stays settled.
    Config cfg;
    cfg.Common.ClusterName = "rg1";
    cfg.Common.StoreBackend = "etcdv3";
    auto completing = Sentinel::New(cfg, SentinelDeps{.log = std::make_shared<testing::RecordingLogger>()});
    ASSERT_TRUE(completing);
    (*completing)->setDBSpecFromClusterSpec(cd);
    auto put = store_->AtomicPutClusterData(ctx_, cd, std::nullopt);
    ASSERT_TRUE(put) << put.error().Message();
  }
  // election_path: where this sentinel campaigns (the group's own path unless a test splits them).
  // runs_master: the sentinel's node runs keeper k1, the group's master.
  std::unique_ptr<Running> Start(const std::string& election_path,
                                 std::shared_ptr<ha::store::Store> store = nullptr,
                                 bool runs_master = false) {
    auto r = std::make_unique<Running>();
    r->log = std::make_shared<testing::RecordingLogger>();
    Config cfg;
    cfg.Common.ClusterName = "rg1";
    cfg.Common.StoreBackend = "etcdv3";
    SentinelDeps deps{
        .log = r->log,
        .store = store ? store : store_,
        .make_election =
            [this, election_path, log = r->log](const std::string& uid) {
              auto e = ha::store::NewEtcdv3Election(kv_, election_path, uid, Duration::Seconds(2), log);
              EXPECT_TRUE(e);
              return std::shared_ptr<ha::store::Election>(std::move(*e));
            },
        .etcd_errors = errors_,
        .watch_keepers_info =
            [this](const Context& ctx, const std::function<void(std::string_view)>& on_change) {
              ha::store::FollowKeepersInfo(ctx, *kv_, path_, on_change);
            },
        .is_local_keeper = [runs_master](const std::string& uid) { return runs_master && uid == "k1"; }};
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

// A leader on the master's node gives the leadership to another candidate, so that losing that
// node does not also cost the election's lease; alone, it keeps it.
TEST_F(SentinelElection, LeaderOnTheMastersNodeHandsOver) {
  std::vector<std::unique_ptr<Running>> rs;
  rs.push_back(Start(path_, nullptr, true));
  ASSERT_TRUE(Eventually([&] { return rs[0]->Leads(); }));
  // Several cycles with no other candidate.
  for (int writes = 0; writes < 3;) {
    const auto before = Data().ChangeTime;
    ASSERT_TRUE(Eventually([&] { return Data().ChangeTime != before; }));
    ++writes;
  }
  EXPECT_TRUE(rs[0]->Leads());

  // Two candidates line up behind the leader before the other sentinels: one whose session lives
  // but whose cycles never run (it publishes no sentinel information), and one that nothing
  // renews, as a node that has just died leaves behind (a key that names no lease: it lapses for
  // as long as the test keeps it, where a dead node's key lapses until its lease runs out).
  auto stuck = kv_->Grant(ctx_, 60);
  ASSERT_TRUE(stuck);
  const std::string stuck_key = fmt::format("{}/sentinel-leader/{:x}", path_, stuck->ID);
  ASSERT_TRUE(kv_->PutWithLease(ctx_, stuck_key, "stuck", stuck->ID));
  const std::string dead_key = path_ + "/sentinel-leader/dead";
  ASSERT_TRUE(kv_->Put(ctx_, dead_key, "dead"));

  // Not while the master has still to apply a new generation (a parameter the leader passes on).
  auto cd = Data();
  const int64_t wanted = cd.DBs.at("db1").Generation + 1;
  cd.Cluster->Spec->PGParameters = cluster::PGParameters{{"work_mem", "8MB"}};
  ASSERT_TRUE(store_->PutClusterData(ctx_, cd));
  ASSERT_TRUE(Eventually([&] { return Data().DBs.at("db1").Generation == wanted; }));
  rs.push_back(Start(path_));
  rs.push_back(Start(path_));
  for (int writes = 0; writes < 5;) {
    const auto before = Data().ChangeTime;
    ASSERT_TRUE(Eventually([&] { return Data().ChangeTime != before; }));
    ++writes;
  }
  EXPECT_TRUE(rs[0]->Leads());

  // Once it has reported the generation, it is settled.
  cluster::KeeperInfo applied{.InfoUID = "i1", .UID = "k1", .ClusterUID = "c1"};
  applied.PostgresState = cluster::PostgresState{.UID = "db1", .Generation = wanted, .Healthy = true};
  ASSERT_TRUE(store_->SetKeeperInfo(ctx_, "k1", applied, Duration::Seconds(60)));
  ASSERT_TRUE(Eventually([&] { return Data().DBs.at("db1").Status.CurrentGeneration == wanted; }));
  // The stuck candidate is next in line: many 200 ms cycles, and no handover.
  for (int writes = 0; writes < 5;) {
    const auto before = Data().ChangeTime;
    ASSERT_TRUE(Eventually([&] { return Data().ChangeTime != before; }));
    ++writes;
  }
  EXPECT_TRUE(rs[0]->Leads());
  const auto debug = rs[0]->log->Messages(logger::Level::kDebug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "not handing the sentinels' leadership over: the next candidate has not run a cycle lately"),
            debug.end());
  ASSERT_TRUE(kv_->Delete(ctx_, stuck_key, false));
  // Now the dead one is next: again many cycles, and no handover.
  for (int writes = 0; writes < 5;) {
    const auto before = Data().ChangeTime;
    ASSERT_TRUE(Eventually([&] { return Data().ChangeTime != before; }));
    ++writes;
  }
  EXPECT_TRUE(rs[0]->Leads());
  // Once it is gone, a sentinel that runs its cycles is next in line, and the leadership passes.
  ASSERT_TRUE(kv_->Delete(ctx_, dead_key, false));
  ASSERT_TRUE(Eventually([&] { return !rs[0]->Leads() && Leaders(rs) == 1; }, std::chrono::seconds(30)));
  EXPECT_NE(LeaderUID(), rs[0]->s->UID());
  auto infos = rs[0]->log->Messages(logger::Level::kInfo);
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "handing the sentinels' leadership over: the master runs on this node"),
            infos.end());
  EXPECT_EQ(errors_->n, 0);
}

// A keeper's report of the generation the leader waits for is acted on when it arrives, not at
// the next regular cycle: each step of a failover waits for such a report.
TEST_F(SentinelElection, AwaitedReportIsActedOnAtOnce) {
  auto cd = Data();
  cd.Cluster->Spec->SleepInterval = Duration::Seconds(6);
  cd.DBs["db1"].Generation = 2;  // asked of k1, which still runs generation 1
  ASSERT_TRUE(store_->PutClusterData(ctx_, cd));
  auto info = [](const std::string& info_uid, int64_t generation) {
    cluster::KeeperInfo i{.InfoUID = info_uid, .UID = "k1", .ClusterUID = "c1"};
    i.PostgresState = cluster::PostgresState{.UID = "db1", .Generation = generation, .Healthy = true};
    return i;
  };
  ASSERT_TRUE(store_->SetKeeperInfo(ctx_, "k1", info("i1", 1), Duration::Seconds(60)));

  auto r = Start(path_);
  // The first cycle of the leadership only takes note of what it reads.
  ASSERT_TRUE(Eventually([&] { return Data().ChangeTime != cd.ChangeTime; }, std::chrono::seconds(20)));
  const auto first = Data();
  const auto& db1 = first.DBs.at("db1");
  EXPECT_EQ(db1.Status.CurrentGeneration, 1);
  const int64_t wanted = db1.Generation;  // the cycle may have completed the spec and moved it on

  ASSERT_TRUE(store_->SetKeeperInfo(ctx_, "k1", info("i2", wanted), Duration::Seconds(60)));
  // Well before the next regular cycle, six seconds after the first.
  EXPECT_TRUE(Eventually([&] { return Data().DBs.at("db1").Status.CurrentGeneration == wanted; },
                         std::chrono::seconds(3)));
  EXPECT_EQ(errors_->n, 0);
}

TEST_F(SentinelElection, TwoLeadersNeverBothWriteTheSameRead) {
  // Both campaign on paths of their own, so both win: a leader that has not yet noticed the loss
  // of its lease looks like this to the store. Their first writes are held until both have been
  // computed from the same read.
  auto holding = std::make_shared<HoldingStore>(store_);
  auto a = Start(path_ + "-a", holding);
  auto b = Start(path_ + "-b", holding);
  ASSERT_TRUE(Eventually([&] { return holding->Done() == 2; }));
  EXPECT_TRUE(a->Leads() && b->Leads());
  a->Stop();
  b->Stop();

  EXPECT_EQ(std::count(holding->results.begin(), holding->results.end(), true), 1);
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
