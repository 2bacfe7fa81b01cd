// Locks, the meta lock and elections against a real etcd, with etcdctl as the other client.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "core/ids.h"
#include "core/json.h"
#include "core/process.h"
#include "store/etcd/concurrency.h"
#include "store/etcd_store.h"
#include "store_test_util.h"
#include "support/etcd_fixture.h"

namespace quillmar::store {
namespace {

using testing::SharedEtcd;
using testing::WaitForOutput;
using Clock = std::chrono::steady_clock;

class Locks : public ::testing::Test {
 protected:
  // Waits until n keys exist under the lock's prefix (holder and waiters): the observable sign
  // that a waiter has queued.
  bool WaitForKeys(const std::string& prefix, size_t n) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      auto keys = a_->List(ctx_, prefix + "/");
      if (keys && keys->size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void SetUp() override {
    cluster_ = UniquePrefix("c");
    for (char& c : cluster_) {
      if (c == '/') c = '-';
    }
    a_ = OpenFast(SharedEtcd().Endpoints(), cluster_);
    b_ = OpenFast(SharedEtcd().Endpoints(), cluster_);
    ASSERT_TRUE(a_ && b_);
  }
  Context ctx_ = Context::Background();
  std::string cluster_;
  std::shared_ptr<EtcdV3Store> a_, b_;
};

TEST_F(Locks, GetMetaLockInfo) {
  // Nobody holds it: no info, and no info key left behind.
  auto none = a_->GetMetaLockInfo(ctx_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(a_->Get(ctx_, MetaLockInfoKey(cluster_))->has_value());

  // A holder that wrote its info.
  auto held = b_->MetaLock(ctx_);
  ASSERT_TRUE(held) << held.error().Message();
  const auto start = Clock::now();
  auto info = a_->GetMetaLockInfo(ctx_);
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_TRUE(info->has_value());
  EXPECT_GE(SecondsSince(start), 0.9) << "TryMetaLock waits the store timeout (1 s)";
  EXPECT_EQ((*info)->Cluster, cluster_);
  EXPECT_EQ((*info)->Host, *Hostname());
  auto argv = json::Decode<std::vector<std::string>>((*info)->Command);
  ASSERT_TRUE(argv) << (*info)->Command;
  ASSERT_FALSE(argv->empty());
  EXPECT_NE(argv->at(0).find("store_integration_test"), std::string::npos);
  EXPECT_LT(std::abs(Time::Now().Sub((*info)->LockTime).Seconds()), 30.0);

  // Releasing removes the info key; a second Unlock does nothing.
  (*held)->Unlock(ctx_);
  (*held)->Unlock(ctx_);
  EXPECT_FALSE(a_->Get(ctx_, MetaLockInfoKey(cluster_))->has_value());

  // A holder without info (a plain lock on the meta-lock name).
  auto plain = b_->Lock(ctx_, MetaLockName(cluster_));
  ASSERT_TRUE(plain) << plain.error().Message();
  auto missing = a_->GetMetaLockInfo(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrGetMetaLockInfo));
  EXPECT_EQ(missing.error().Message(),
            fmt::format("lock: quillmar/{}/data/metalock: get meta lock info", cluster_));
  (*plain)->Unlock(ctx_);
}

TEST_F(Locks, TryLockGivesUpAfterTheStoreTimeout) {
  auto held = a_->Lock(ctx_, "quillmar/" + cluster_ + "/x");
  ASSERT_TRUE(held) << held.error().Message();
  const auto start = Clock::now();
  auto second = b_->TryLock(ctx_, "quillmar/" + cluster_ + "/x");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(ErrLockAlreadyAcquired)) << second.error().Message();
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_LT(SecondsSince(start), 5.0);

  // A caller that gives up earlier gets its own error, wrapped.
  auto [short_ctx, cancel] = WithTimeout(ctx_, Duration::Milliseconds(200));
  auto third = b_->Lock(short_ctx, "quillmar/" + cluster_ + "/x");
  cancel();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "failed to lock mutex: context deadline exceeded");

  // The waiter's key was taken back: only the holder's key is left.
  auto keys = a_->List(ctx_, "quillmar/" + cluster_ + "/x/");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
  (*held)->Unlock(ctx_);
  auto now_free = b_->TryLock(ctx_, "quillmar/" + cluster_ + "/x");
  ASSERT_TRUE(now_free) << now_free.error().Message();
  (*now_free)->Unlock(ctx_);
}

TEST_F(Locks, EtcdctlHoldsTheMetaLock) {
  auto etcdctl = SharedEtcd().StartEtcdctl({"lock", MetaLockName(cluster_)});
  ASSERT_TRUE(etcdctl) << etcdctl.error().Message();
  ASSERT_TRUE(WaitForOutput(**etcdctl, MetaLockName(cluster_) + "/", Duration::Seconds(10)))
      << (*etcdctl)->Output();

  const auto start = Clock::now();
  auto tried = a_->TryMetaLock(ctx_);
  ASSERT_FALSE(tried);
  EXPECT_TRUE(tried.error().SameAs(ErrLockAlreadyAcquired)) << tried.error().Message();
  EXPECT_GE(SecondsSince(start), 0.9);

  // MetaLock waits until etcdctl lets go.
  std::atomic<bool> released{false};
  std::thread release([&] {
    ASSERT_TRUE(WaitForKeys(MetaLockName(cluster_), 2));  // we queue behind etcdctl
    released = true;
    (*etcdctl)->Signal(SIGINT);
  });
  auto got = a_->MetaLock(ctx_);
  release.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(released);
  EXPECT_TRUE(a_->Get(ctx_, MetaLockInfoKey(cluster_))->has_value());
  (*got)->Unlock(ctx_);
}

TEST_F(Locks, EtcdctlWaitsForOurLock) {
  const std::string name = "quillmar/" + cluster_ + "/data/metalock";
  auto ours = a_->MetaLock(ctx_);
  ASSERT_TRUE(ours) << ours.error().Message();
  // Our key has the standard shape: <name>/<lease id in hex>, bound to the session lease.
  auto keys = a_->Client()->Get(ctx_, name + "/", {.Prefix = true});
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->Kvs.size(), 1u);
  EXPECT_EQ(keys->Kvs[0].Key, fmt::format("{}/{:x}", name, keys->Kvs[0].Lease));

  auto etcdctl = SharedEtcd().StartEtcdctl({"lock", name});
  ASSERT_TRUE(etcdctl);
  EXPECT_FALSE(WaitForOutput(**etcdctl, name + "/", Duration::Milliseconds(1500)))
      << "etcdctl took the lock while we held it: " << (*etcdctl)->Output();
  (*ours)->Unlock(ctx_);
  EXPECT_TRUE(WaitForOutput(**etcdctl, name + "/", Duration::Seconds(10))) << (*etcdctl)->Output();
  (*etcdctl)->Signal(SIGINT);
}

TEST_F(Locks, ElectionWithEtcdctl) {
  const std::string name = "quillmar/" + cluster_ + "/sentinel-leader";
  auto leader = SharedEtcd().StartEtcdctl({"elect", name, "theirs"});
  ASSERT_TRUE(leader);
  ASSERT_TRUE(WaitForOutput(**leader, "theirs", Duration::Seconds(10))) << (*leader)->Output();

  auto session = etcd::Session::New(a_->Client(), 5);
  ASSERT_TRUE(session) << session.error().Message();
  etcd::Election e(**session, name);
  {
    auto [cctx, cancel] = WithTimeout(ctx_, Duration::Milliseconds(700));
    auto st = e.Campaign(cctx, "ours");
    cancel();
    ASSERT_FALSE(st) << "we led while etcdctl did";
    EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().Message();
  }
  auto current = e.Leader(ctx_);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Value, "theirs");

  Status campaign = Fail("not run");
  std::thread t([&] {
    auto [cctx, cancel] = WithTimeout(ctx_, Duration::Seconds(15));
    campaign = e.Campaign(cctx, "ours");
    cancel();
  });
  ASSERT_TRUE(WaitForKeys(name, 2));  // our candidate key queues behind etcdctl's
  (*leader)->Signal(SIGINT);          // etcdctl resigns
  t.join();
  ASSERT_TRUE(campaign) << campaign.error().Message();

  auto listen = SharedEtcd().StartEtcdctl({"elect", "--listen", name});
  ASSERT_TRUE(listen);
  EXPECT_TRUE(WaitForOutput(**listen, "ours", Duration::Seconds(10))) << (*listen)->Output();
  EXPECT_EQ(e.Leader(ctx_)->Value, "ours");
  ASSERT_TRUE(e.Proclaim(ctx_, "ours-again"));
  EXPECT_TRUE(WaitForOutput(**listen, "ours-again", Duration::Seconds(10))) << (*listen)->Output();
  ASSERT_TRUE(e.Resign(ctx_));
  auto nobody = e.Leader(ctx_);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().SameAs(etcd::ErrElectionNoLeader));
  (void)(*session)->Close();
}

// A waiter whose lease ends while it queues loses its key. When the holder then lets go, the
// waiter must not report the lock as held: nothing backs it, and the next comer would take it
// too.
TEST_F(Locks, QueuedWaiterWithoutItsKeyDoesNotHold) {
  const std::string name = "quillmar/" + cluster_ + "/revoked";
  auto etcdctl = SharedEtcd().StartEtcdctl({"lock", name});
  ASSERT_TRUE(etcdctl);
  ASSERT_TRUE(WaitForOutput(**etcdctl, name + "/", Duration::Seconds(10))) << (*etcdctl)->Output();

  Result<LockPtr> ours = Fail("not run");
  std::thread waiter([&] { ours = b_->Lock(ctx_, name); });
  ASSERT_TRUE(WaitForKeys(name, 2));
  // Our key is the newer one; its lease goes.
  auto keys = a_->Client()->Get(ctx_, name + "/", etcd::GetOptions::LastCreate());
  ASSERT_TRUE(keys && keys->Kvs.size() == 1);
  ASSERT_TRUE(a_->Client()->Revoke(ctx_, keys->Kvs[0].Lease));
  (*etcdctl)->Signal(SIGINT);  // the holder lets go
  waiter.join();
  ASSERT_FALSE(ours) << "a lock with no key behind it was reported as held";
  EXPECT_TRUE(ours.error().Is(etcd::ErrSessionExpired)) << ours.error().Message();
  EXPECT_TRUE(a_->List(ctx_, name + "/")->empty());
}

// TryLock bounds the session's grant by its own limit: a grant that is merely slow ends as
// what it is, not as "lock already acquired" for a lock that nobody holds.
TEST(LockGrant, SlowGrantIsNotReportedAsHeld) {
  auto etcd = testing::EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().Message();
  auto kv = OpenFast((*etcd)->Endpoints(), "slow", Duration::Seconds(1), 1);
  ASSERT_TRUE(kv);
  kv->WithSessionTimeout(10);
  const Context ctx = Context::Background();
  // Freeze the server: requests are accepted and never answered until it resumes.
  auto signal_all = [&](const char* sig) {
    return RunProcess(ctx, ProcessOptions{.argv = {"pkill", sig, "-f", (*etcd)->Dir()}, .search_path = true});
  };
  ASSERT_TRUE(signal_all("-STOP"));
  std::thread resume([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past TryLock's 1 s limit
    (void)signal_all("-CONT");
  });
  const auto start = Clock::now();
  auto tried = kv->TryLock(ctx, "quillmar/slow/lock");
  const double took = SecondsSince(start);
  resume.join();
  ASSERT_FALSE(tried);
  EXPECT_FALSE(tried.error().Is(ErrLockAlreadyAcquired)) << tried.error().Message();
  EXPECT_LT(took, 1.4) << "the grant was not bounded by TryLock's limit";
  // Once the server answers, the lock is free to take.
  ASSERT_TRUE((*etcd)->WaitHealthy());
  auto now = kv->TryLock(ctx, "quillmar/slow/lock");
  ASSERT_TRUE(now) << now.error().Message();
  (*now)->Unlock(ctx);
}

}  // namespace
}  // namespace quillmar::store
