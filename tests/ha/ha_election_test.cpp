// The sentinels' election against a real etcd, with etcdctl as a second client.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "ha/store/election.h"
#include "ha/store/store.h"
#include "store/store_test_util.h"
#include "support/etcd_fixture.h"
#include "support/recording_logger.h"

namespace quillmar::ha::store {
namespace {

using quillmar::store::UniquePrefix;
using testing::SharedEtcd;

class HaElection : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_ = quillmar::store::OpenFast(SharedEtcd().Endpoints(), "cluster0");
    ASSERT_NE(kv_, nullptr);
    group_ = quillmar::store::KeyJoin({UniquePrefix("election"), "quillmar/cluster0/ha/cluster/rg1"});
  }
  std::unique_ptr<Election> New(const std::string& uid) {
    auto e = NewEtcdv3Election(kv_, group_, uid, Duration::Seconds(2),
                               std::make_shared<testing::RecordingLogger>());
    EXPECT_TRUE(e) << e.error().Message();
    return e ? std::move(*e) : nullptr;
  }
  // The next state on the queue within d; nullopt when none came (or the queue closed).
  static std::optional<bool> Next(const ElectionQueues& q, Duration d) {
    return q.elected->RecvFor(Context::Background(), d);
  }
  // The current leader's lease, read straight from etcd.
  int64_t LeaderLease() {
    auto got = kv_->Client()->Get(ctx_, group_ + "/sentinel-leader/",
                                  quillmar::store::etcd::GetOptions::FirstCreate());
    EXPECT_TRUE(got && !got->Kvs.empty());
    return got && !got->Kvs.empty() ? got->Kvs[0].Lease : 0;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<quillmar::store::EtcdV3Store> kv_;
  std::string group_;
};

TEST_F(HaElection, OneLeaderAmongTwoAndLeaderAfterLoss) {
  auto a = New("sentinel_a");
  auto b = New("sentinel_b");
  ASSERT_TRUE(a && b);
  auto nobody = a->Leader(ctx_);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().SameAs(ErrElectionNoLeader)) << nobody.error().Message();

  auto qa = a->RunForElection();
  ASSERT_TRUE(qa) << qa.error().Message();
  EXPECT_EQ(Next(*qa, Duration::Seconds(5)), false);
  EXPECT_EQ(Next(*qa, Duration::Seconds(10)), true);
  auto twice = a->RunForElection();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "already running");

  auto qb = b->RunForElection();
  ASSERT_TRUE(qb);
  EXPECT_EQ(Next(*qb, Duration::Seconds(5)), false);
  EXPECT_EQ(Next(*qb, Duration::Seconds(1)), std::nullopt) << "two leaders";
  EXPECT_EQ(*a->Leader(ctx_), "sentinel_a");
  EXPECT_EQ(*b->Leader(ctx_), "sentinel_a");

  // etcdctl, another client of the same recipe, sees the same leader.
  auto listen = SharedEtcd().StartEtcdctl({"elect", "--listen", group_ + "/sentinel-leader"});
  ASSERT_TRUE(listen);
  EXPECT_TRUE(testing::WaitForOutput(**listen, "sentinel_a", Duration::Seconds(10))) << (*listen)->Output();

  // Losing the lease: a reports false twice, b takes over; a campaigns again on a new session.
  ASSERT_TRUE(kv_->Client()->Revoke(ctx_, LeaderLease()));
  EXPECT_EQ(Next(*qa, Duration::Seconds(20)), false);
  EXPECT_EQ(Next(*qa, Duration::Seconds(5)), false);
  EXPECT_EQ(Next(*qb, Duration::Seconds(10)), true);
  EXPECT_EQ(*a->Leader(ctx_), "sentinel_b");
  EXPECT_TRUE(testing::WaitForOutput(**listen, "sentinel_b", Duration::Seconds(10))) << (*listen)->Output();
  EXPECT_EQ(Next(*qa, Duration::Milliseconds(500)), std::nullopt);

  // b stops: its key goes at once and a leads again.
  ASSERT_TRUE(b->Stop());
  EXPECT_EQ(Next(*qa, Duration::Seconds(10)), true);
  EXPECT_EQ(*a->Leader(ctx_), "sentinel_a");
  EXPECT_TRUE(qb->elected->Closed());
  EXPECT_TRUE(qb->errors->Closed());
  (*listen)->Signal(SIGINT);

  ASSERT_TRUE(a->Stop());
  EXPECT_EQ(a->Stop().error().Message(), "not running");
  nobody = b->Leader(ctx_);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().SameAs(ErrElectionNoLeader));
}

// A key under the prefix counts as a campaigning candidate; it lapses when nothing renews it:
// its name is no lease, or its lease has less than half of the election's time to live left.
TEST_F(HaElection, CandidatesAndTheirLapsingSessions) {
  auto a = New("sentinel_a");
  ASSERT_TRUE(a);
  auto qa = a->RunForElection();
  ASSERT_TRUE(qa) << qa.error().Message();
  EXPECT_EQ(Next(*qa, Duration::Seconds(5)), false);
  EXPECT_EQ(Next(*qa, Duration::Seconds(10)), true);
  auto client = kv_->Client();
  const std::string prefix = group_ + "/sentinel-leader/";
  auto short_lease = client->Grant(ctx_, 8);
  ASSERT_TRUE(short_lease) << short_lease.error().Message();
  struct Case {
    std::string name;
    std::string key;  // an extra key under the prefix; none when empty
    int64_t lease = 0;
    Candidacy want;
  };
  const std::vector<Case> cases = {
      {"the live session alone", "", 0, {.campaigning = 1, .lapsing = 0}},
      {"a key whose name is no lease", prefix + "not-a-lease", 0, {.campaigning = 2, .lapsing = 1}},
      {"a session with little time left",
       fmt::format("{}{:x}", prefix, short_lease->ID),
       short_lease->ID,
       {.campaigning = 2, .lapsing = 1}},
      {"a lease that does not exist", prefix + "7ffffffffff0", 0, {.campaigning = 2, .lapsing = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.key.empty()) {
      ASSERT_TRUE(client->Put(ctx_, c.key, "sentinel_x", c.lease));
    }
    auto got = a->Candidates(ctx_);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->campaigning, c.want.campaigning);
    EXPECT_EQ(got->lapsing, c.want.lapsing);
    if (!c.key.empty()) {
      ASSERT_TRUE(client->Delete(ctx_, c.key));
    }
  }
  ASSERT_TRUE(a->Stop());
}

TEST_F(HaElection, StopDuringCampaignClosesBothQueues) {
  auto a = New("sentinel_a");
  auto b = New("sentinel_b");
  auto qa = a->RunForElection();
  ASSERT_TRUE(qa);
  EXPECT_EQ(Next(*qa, Duration::Seconds(5)), false);
  EXPECT_EQ(Next(*qa, Duration::Seconds(10)), true);

  auto qb = b->RunForElection();
  ASSERT_TRUE(qb);
  EXPECT_EQ(Next(*qb, Duration::Seconds(5)), false);
  // b waits in its campaign once its candidate key queues behind a's.
  for (int i = 0; i < 500 && kv_->List(ctx_, group_ + "/sentinel-leader/")->size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(kv_->List(ctx_, group_ + "/sentinel-leader/")->size(), 2u);
  ASSERT_TRUE(b->Stop());
  EXPECT_TRUE(qb->elected->Closed());
  EXPECT_TRUE(qb->errors->Closed());
  auto recv = qb->elected->Recv(ctx_);
  ASSERT_FALSE(recv);
  EXPECT_TRUE(recv.error().Is(ErrChannelClosed));
  EXPECT_FALSE(qb->errors->Recv(ctx_));

  // The stopped candidate left no key behind, and it can run again.
  auto keys = kv_->List(ctx_, group_ + "/sentinel-leader/");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
  auto again = b->RunForElection();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Next(*again, Duration::Seconds(5)), false);
  ASSERT_TRUE(a->Stop());
  EXPECT_EQ(Next(*again, Duration::Seconds(10)), true);
  // Stop also ends a reader that never reads again: the task does not wait for it.
  ASSERT_TRUE(b->Stop());
  EXPECT_TRUE(again->elected->Closed());
}

TEST_F(HaElection, WaiterThatLosesItsSessionCampaignsAgain) {
  auto a = New("sentinel_a");
  auto b = New("sentinel_b");
  auto qa = a->RunForElection();
  ASSERT_TRUE(qa);
  EXPECT_EQ(Next(*qa, Duration::Seconds(5)), false);
  EXPECT_EQ(Next(*qa, Duration::Seconds(10)), true);
  auto qb = b->RunForElection();
  ASSERT_TRUE(qb);
  EXPECT_EQ(Next(*qb, Duration::Seconds(5)), false);

  // b's key is the newer one: revoke its lease while it waits.
  int64_t waiter = 0;
  for (int i = 0; i < 50 && waiter == 0; ++i) {
    auto keys = kv_->Client()->Get(ctx_, group_ + "/sentinel-leader/",
                                   quillmar::store::etcd::GetOptions::LastCreate());
    ASSERT_TRUE(keys);
    if (!keys->Kvs.empty() && keys->Kvs[0].Value == "sentinel_b") waiter = keys->Kvs[0].Lease;
    if (waiter == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(waiter, 0);
  ASSERT_TRUE(kv_->Client()->Revoke(ctx_, waiter));
  // b reports the loss without ever claiming the leadership, and no error.
  EXPECT_EQ(Next(*qb, Duration::Seconds(20)), false);
  EXPECT_EQ(Next(*qb, Duration::Seconds(5)), false);
  EXPECT_FALSE(qb->errors->RecvFor(ctx_, Duration::Milliseconds(200)));
  EXPECT_FALSE(qb->elected->Closed());
  EXPECT_EQ(*b->Leader(ctx_), "sentinel_a");

  // On its new session b is next in line.
  ASSERT_TRUE(a->Stop());
  EXPECT_EQ(Next(*qb, Duration::Seconds(10)), true);
  ASSERT_TRUE(b->Stop());
}

TEST_F(HaElection, StoreErrorEndsTheCampaign) {
  auto closed_store = quillmar::store::OpenFast(SharedEtcd().Endpoints(), "cluster0");
  ASSERT_TRUE(closed_store);
  ASSERT_TRUE(closed_store->Close());
  etcdv3Election e(closed_store, group_ + "/sentinel-leader", "sentinel_x", ElectionTTL, Duration::Seconds(2),
                   std::make_shared<testing::RecordingLogger>());
  auto q = e.RunForElection();
  ASSERT_TRUE(q);
  EXPECT_EQ(Next(*q, Duration::Seconds(5)), false);
  auto err = q->errors->RecvFor(ctx_, Duration::Seconds(10));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(quillmar::store::etcd::ErrClientClosed)) << err->Message();
  auto closed = q->elected->Recv(ctx_);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrChannelClosed));
  EXPECT_FALSE(e.Leader(ctx_));
  // The sentinel's way back: stop, then run again.
  ASSERT_TRUE(e.Stop());
}

}  // namespace
}  // namespace quillmar::ha::store
