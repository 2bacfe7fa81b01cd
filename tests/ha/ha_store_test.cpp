// The replication group's store against a real etcd.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "core/json.h"
#include "ha/store/store.h"
#include "store/store_test_util.h"
#include "support/etcd_fixture.h"
#include "support/recording_logger.h"

namespace quillmar::ha::store {
namespace {

using quillmar::store::ErrKeyModified;
using quillmar::store::UniquePrefix;
using testing::SharedEtcd;

// Gives each test a fresh key path and a KVBackedStore on top of kv_. The tests hold both ends: s_
// is the code under test, while kv_ reads and writes the same keys directly, to plant odd values
// or to look at leases.
class HaStore : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_ = quillmar::store::OpenFast(SharedEtcd().Endpoints(), "cluster0", Duration::Seconds(2), 1);
    ASSERT_NE(kv_, nullptr);
    path_ = quillmar::store::KeyJoin({UniquePrefix("ha"), "quillmar/cluster0/ha/cluster", "rg1"});
    log_ = std::make_shared<testing::RecordingLogger>();
    s_ = NewKVBackedStore(path_, kv_, log_);
  }
  // Follows the key to its lease and asks etcd for the time to live granted to that lease. The
  // granted value, unlike the remaining one, does not shrink as the test runs, so callers can
  // compare it exactly. A missing key or a failed lookup gives -1.
  int64_t GrantedTTL(const std::string& key) {
    auto client = kv_->Client();
    auto got = client->Get(ctx_, key);
    EXPECT_TRUE(got && !got->Kvs.empty()) << key;
    // EXPECT_TRUE records a failure but carries on, so this return is what keeps Kvs[0] below from
    // being read on an empty answer.
    if (!got || got->Kvs.empty()) return -1;
    auto ttl = client->TimeToLive(ctx_, got->Kvs[0].Lease);
    EXPECT_TRUE(ttl);
    return ttl ? ttl->GrantedTTL : -1;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<quillmar::store::EtcdV3Store> kv_;
  std::string path_;
  std::shared_ptr<testing::RecordingLogger> log_;
  std::shared_ptr<KVBackedStore> s_;
};

// Builds a small but complete document. The generation is the mark by which the tests tell which
// of several writes is the one stored.
cluster::ClusterData Data(int64_t generation) {
  cluster::ClusterSpec spec;
  spec.InitMode = cluster::ClusterInitModeNew;
  auto c = cluster::NewCluster("c1", spec);
  c.Generation = generation;
  return cluster::NewClusterData(c);
}

// Walks one key through a chain of writes, each depending on the state the one before left:
// create, refused create, swap, refused swap, swap with a bare pair, plain put.
TEST_F(HaStore, ClusterDataCompareAndSet) {
  auto none = s_->GetClusterData(ctx_);
  ASSERT_TRUE(none) << none.error().Message();
  // A key that was never written is a successful read with neither data nor pair, not an error.
  EXPECT_FALSE(none->data);
  EXPECT_FALSE(none->pair);

  // Without a previous pair the write only creates.
  auto first = s_->AtomicPutClusterData(ctx_, Data(1), std::nullopt);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Key, path_ + "/clusterdata");
  // Generation 99 must not reach the store: the read that follows still expects 1.
  auto again = s_->AtomicPutClusterData(ctx_, Data(99), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrKeyModified)) << again.error().Message();

  auto read = s_->GetClusterData(ctx_);
  ASSERT_TRUE(read && read->data && read->pair);
  EXPECT_EQ(read->data->Cluster->Generation, 1);
  EXPECT_EQ(read->pair->Key, path_ + "/clusterdata");
  // The pair carries the stored text itself, and encoding the decoded data again must give the
  // same bytes, so a round trip loses nothing.
  EXPECT_EQ(read->pair->Value, json::Encode(*read->data));
  // The write returns the same index a later read reports, so a writer could chain its next swap
  // on the pair it got back.
  EXPECT_EQ(read->pair->LastIndex, first->LastIndex);

  // The pair of the last read wins once; the same old pair then loses and changes nothing.
  auto second = s_->AtomicPutClusterData(ctx_, Data(2), read->pair);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_GT(second->LastIndex, read->pair->LastIndex);
  auto stale = s_->AtomicPutClusterData(ctx_, Data(3), read->pair);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrKeyModified));
  auto now = s_->GetClusterData(ctx_);
  ASSERT_TRUE(now && now->data);
  // Generation 2 is the swap that won; a 3 here would mean the refused write had still gone
  // through.
  EXPECT_EQ(now->data->Cluster->Generation, 2);
  EXPECT_EQ(now->pair->LastIndex, second->LastIndex);

  // Only key and last index of the previous pair matter.
  quillmar::store::KVPair bare{now->pair->Key, "whatever", now->pair->LastIndex};
  ASSERT_TRUE(s_->AtomicPutClusterData(ctx_, Data(4), bare));

  // An unconditional write needs no pair.
  ASSERT_TRUE(s_->PutClusterData(ctx_, Data(5)));
  EXPECT_EQ(s_->GetClusterData(ctx_)->data->Cluster->Generation, 5);
}

TEST_F(HaStore, ClusterDataBadDocuments) {
  const std::string key = path_ + "/clusterdata";
  // An empty value reads as no data.
  ASSERT_TRUE(kv_->Put(ctx_, key, ""));
  auto empty = s_->GetClusterData(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->data);
  EXPECT_FALSE(empty->pair);

  for (const char* bad :
       {"{", "[1]", R"({"formatVersion":"one"})", R"({"cluster":{"spec":{"failInterval":"20"}}})"}) {
    // The bad texts go in through kv_, since s_ encodes whatever it writes. They cover a truncated
    // object, an array in place of an object, and a string of the wrong type at the top level and
    // deep inside the cluster spec.
    ASSERT_TRUE(kv_->Put(ctx_, key, bad));
    auto r = s_->GetClusterData(ctx_);
    EXPECT_FALSE(r) << "accepted: " << bad;
  }
  // A document of another format version still reads; the reader checks it before use.
  ASSERT_TRUE(kv_->Put(ctx_, key, R"({"formatVersion":2,"dbs":{"d":{"spec":{"keeperUID":"gone"}}}})"));
  auto v2 = s_->GetClusterData(ctx_);
  ASSERT_TRUE(v2 && v2->data);
  // The document has two faults, its version and a db that points to an unknown keeper. The
  // version is reported first; setting it to 1 below brings out the second.
  EXPECT_EQ(v2->data->CheckConsistency().error().Message(), "unsupported clusterdata format version 2");
  v2->data->FormatVersion = 1;
  EXPECT_EQ(v2->data->CheckConsistency().error().Message(), "db d names unknown keeper gone");
  // The document has no cluster part, so there is no master to look up and the call must fail with
  // an error.
  EXPECT_EQ(v2->data->GetMasterInfo().error().Message(), "cluster unavailable");
}

TEST_F(HaStore, KeeperInfoLeasesAndKeys) {
  // Leases are whole seconds with a floor of 20: 5 s and -1 s both become 20, and 21.7 s is cut to
  // 21 rather than rounded up to 22.
  EXPECT_EQ(LeaseSeconds(Duration::Seconds(5)), 20);
  EXPECT_EQ(LeaseSeconds(Duration::Milliseconds(21700)), 21);
  EXPECT_EQ(LeaseSeconds(Duration::Seconds(-1)), 20);

  EXPECT_TRUE(s_->GetKeepersInfo(ctx_)->empty());

  cluster::KeeperInfo a;
  a.UID = "keeper_1";
  a.InfoUID = "i1";
  ASSERT_TRUE(s_->SetKeeperInfo(ctx_, "keeper_1", a, Duration::Seconds(5)));
  EXPECT_EQ(GrantedTTL(path_ + "/keepers/info/keeper_1"), 20);
  cluster::KeeperInfo b;
  b.UID = "keeper_2";
  ASSERT_TRUE(s_->SetKeeperInfo(ctx_, "keeper_2", b, Duration::Milliseconds(21700)));
  EXPECT_EQ(GrantedTTL(path_ + "/keepers/info/keeper_2"), 21);
  // A value whose uid differs from its key name is listed under the uid.
  cluster::KeeperInfo c;
  // The key is named keeper_3 but the value says keeper_7. The map below must therefore hold
  // keeper_7 and lack keeper_3, while the lease is still found under the key's name.
  c.UID = "keeper_7";
  ASSERT_TRUE(s_->SetKeeperInfo(ctx_, "keeper_3", c, Duration::Seconds(30)));
  EXPECT_EQ(GrantedTTL(path_ + "/keepers/info/keeper_3"), 30);

  auto infos = s_->GetKeepersInfo(ctx_);
  ASSERT_TRUE(infos) << infos.error().Message();
  ASSERT_EQ(infos->size(), 3u);
  EXPECT_EQ(infos->at("keeper_1"), a);
  EXPECT_TRUE(infos->contains("keeper_2"));
  EXPECT_TRUE(infos->contains("keeper_7"));
  EXPECT_FALSE(infos->contains("keeper_3"));

  // The first value that does not decode fails the whole read.
  ASSERT_TRUE(kv_->Put(ctx_, path_ + "/keepers/info/keeper_4", R"({"priority":"high"})"));
  EXPECT_FALSE(s_->GetKeepersInfo(ctx_));
}

// The sentinel's watch on the keepers' publications: every publication of this group arrives,
// and nothing of a group whose name extends this one's, nor the group's other keys.
TEST_F(HaStore, FollowKeepersInfoSeesThisGroupsPublicationsOnly) {
  // Guards seen, which the follower thread appends to while the test thread searches it.
  std::mutex mu;
  std::vector<std::string> seen;
  auto [ctx, cancel] = WithCancel(ctx_);
  // The follow call occupies its thread until the context is cancelled, so it runs beside the
  // test. The thread takes its own copy of the context.
  std::jthread follower([&, ctx = ctx] {
    FollowKeepersInfo(ctx, *kv_, path_, [&](std::string_view text) {
      auto info = json::Decode<cluster::KeeperInfo>(text);
      std::lock_guard lock(mu);
      // A text that does not decode leaves a mark instead of being dropped, so the final check on
      // the list fails on it.
      seen.push_back(info ? info->InfoUID : "undecodable");
    });
  });
  // Uses the same keeper uid k1 for all publications, whichever store they go through, so InfoUID
  // alone tells them apart.
  auto publish = [&](const std::shared_ptr<KVBackedStore>& store, const std::string& info_uid) {
    cluster::KeeperInfo info;
    info.UID = "k1";
    info.InfoUID = info_uid;
    ASSERT_TRUE(store->SetKeeperInfo(ctx_, "k1", info, Duration::Seconds(5)));
  };
  auto arrived = [&](const std::string& info_uid) {
    std::lock_guard lock(mu);
    return std::ranges::find(seen, info_uid) != seen.end();
  };
  // The watch opens in its own time: publish until one arrives.
  for (int i = 0; i < 100 && !arrived("ready"); ++i) {
    publish(s_, "ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(arrived("ready"));

  // The other group's path is this one plus a character, as rg10 is to rg1. A watch on the bare
  // path without a closing slash would match its keys too.
  publish(NewKVBackedStore(path_ + "0", kv_, log_), "other-group");
  ASSERT_TRUE(s_->PutClusterData(ctx_, Data(1)));
  // Serves as a fence. etcd delivers a watch's events in revision order, so once this one has
  // arrived, an event from either of the two writes before it would already be in the list.
  publish(s_, "last");
  for (int i = 0; i < 100 && !arrived("last"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  // After the join nothing else touches seen, which is why the checks below read it without the
  // lock.
  follower.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "last");
  for (const auto& uid : seen) EXPECT_TRUE(uid == "ready" || uid == "last") << uid;
}

TEST_F(HaStore, SentinelAndProxyInfo) {
  EXPECT_TRUE(s_->GetSentinelsInfo(ctx_)->empty());
  EXPECT_TRUE(s_->GetProxiesInfo(ctx_)->empty());
  // Written out of order, so the list expected below cannot simply echo the order of the writes.
  for (const char* uid : {"s2", "s1", "s3"}) {
    ASSERT_TRUE(s_->SetSentinelInfo(ctx_, cluster::SentinelInfo{uid}, Duration::Seconds(1)));
  }
  // The 1 s asked for is raised to the same 20 s floor that keeper leases have.
  EXPECT_EQ(GrantedTTL(path_ + "/sentinels/info/s1"), 20);
  auto sentinels = s_->GetSentinelsInfo(ctx_);
  ASSERT_TRUE(sentinels);
  EXPECT_EQ(*sentinels, (cluster::SentinelsInfo{{"s1"}, {"s2"}, {"s3"}}));

  cluster::ProxyInfo p;
  p.UID = "p1";
  p.ProxyTimeout = Duration::Seconds(15);
  ASSERT_TRUE(s_->SetProxyInfo(ctx_, p, Duration::Seconds(25)));
  // The lease follows the duration passed to the call, 25 s, and not the ProxyTimeout of 15 s
  // inside the value.
  EXPECT_EQ(GrantedTTL(path_ + "/proxies/info/p1"), 25);
  auto raw = kv_->Get(ctx_, path_ + "/proxies/info/p1");
  ASSERT_TRUE(raw && *raw);
  // Pins the exact stored text: the timeout is in nanoseconds, so 15 s is 15000000000, and a zero
  // Generation is written out while the empty InfoUID is left out.
  EXPECT_EQ((*raw)->Value, R"({"UID":"p1","Generation":0,"ProxyTimeout":15000000000})");
  auto proxies = s_->GetProxiesInfo(ctx_);
  ASSERT_TRUE(proxies);
  EXPECT_EQ(proxies->at("p1"), p);
}

// The leader's read of what keepers and proxies published: the same answers as the two reads,
// all from one revision of the store, and a value that does not decode fails only its own half.
TEST_F(HaStore, KeepersAndProxiesInOneRead) {
  auto empty = s_->GetKeepersAndProxiesInfo(ctx_);
  // The answer holds two separate results, one for each half, so each has to be checked before it
  // is used.
  ASSERT_TRUE(empty.keepers && empty.proxies);
  EXPECT_TRUE(empty.keepers->empty());
  EXPECT_TRUE(empty.proxies->empty());

  for (const char* uid : {"k2", "k1"}) {
    cluster::KeeperInfo k;
    k.InfoUID = std::string("i-") + uid;
    k.UID = uid;
    k.ClusterUID = "c1";
    ASSERT_TRUE(s_->SetKeeperInfo(ctx_, uid, k, Duration::Seconds(20)));
  }
  cluster::ProxyInfo p;
  p.UID = "p1";
  p.ProxyTimeout = Duration::Seconds(15);
  ASSERT_TRUE(s_->SetProxyInfo(ctx_, p, Duration::Seconds(25)));
  auto both = s_->GetKeepersAndProxiesInfo(ctx_);
  ASSERT_TRUE(both.keepers) << both.keepers.error().Message();
  ASSERT_TRUE(both.proxies) << both.proxies.error().Message();
  EXPECT_EQ(*both.keepers, *s_->GetKeepersInfo(ctx_));
  EXPECT_EQ(*both.proxies, *s_->GetProxiesInfo(ctx_));
  EXPECT_EQ(both.keepers->size(), 2u);
  EXPECT_EQ(both.proxies->at("p1"), p);

  // A writer moves keeper k1 and proxy p1 on together, one transaction per step, so every
  // revision has them at the same step. Two reads one after the other would find the proxy
  // ahead whenever a step fell between them; the reads here go on until they have seen the
  // writer take many steps.
  {
    // The transaction has no conditions, so both puts always apply and share one revision. They
    // carry no lease, which also detaches the two keys from the leases given above. False means
    // the transaction failed, and that ends the writer's loop.
    auto step = [&](int n) {
      cluster::KeeperInfo k;
      k.UID = "k1";
      k.InfoUID = std::to_string(n);
      cluster::ProxyInfo q = p;
      q.InfoUID = std::to_string(n);
      using quillmar::store::etcd::Op;
      return kv_->Client()->Txn(ctx_, {},
                                {Op::PutOp(path_ + "/keepers/info/k1", json::Encode(k)),
                                 Op::PutOp(path_ + "/proxies/info/p1", json::Encode(q))})
          .has_value();
    };
    // Brings both keys to step 0 before the first read. Until then k1 holds "i-k1" and p1 an empty
    // InfoUID, which the comparison below would take for a mixed read.
    ASSERT_TRUE(step(0));
    std::atomic<int> written{0};
    // At the end of this block the jthread's destructor requests a stop and joins, also when an
    // ASSERT returns early. step and written are declared before it, so they outlive the thread
    // that uses them.
    std::jthread writer([&](std::stop_token stop) {
      for (int n = 1; !stop.stop_requested() && step(n); ++n) written.store(n);
    });
    // Collects the distinct steps observed. Reads that kept meeting the same step would agree
    // trivially, so the loop wants 100 different ones and gives up after 20000 reads.
    std::set<std::string> seen;
    for (int i = 0; i < 20000 && seen.size() < 100; ++i) {
      auto r = s_->GetKeepersAndProxiesInfo(ctx_);
      ASSERT_TRUE(r.keepers && r.proxies) << "read " << i;
      ASSERT_TRUE(r.keepers->contains("k1") && r.proxies->contains("p1"));
      const std::string at = r.keepers->at("k1").InfoUID;
      // If the halves came from separate reads and step 7 fell between them, the keeper would show
      // 6 and the proxy 7.
      ASSERT_EQ(at, r.proxies->at("p1").InfoUID) << "read " << i << " mixes two revisions";
      seen.insert(at);
    }
    EXPECT_GE(seen.size(), 100u) << "the writer made " << written.load() << " steps";
  }

  // A value that does not decode fails its own half only.
  for (const std::string broken : {"keepers", "proxies"}) {
    SCOPED_TRACE(broken);
    const std::string key = path_ + "/" + broken + "/info/broken";
    ASSERT_TRUE(kv_->Put(ctx_, key, "{"));
    auto half = s_->GetKeepersAndProxiesInfo(ctx_);
    // In the round that breaks "keepers", the keepers half must fail and the proxies half succeed;
    // the other round is the mirror image.
    EXPECT_EQ(half.keepers.has_value(), broken != "keepers");
    EXPECT_EQ(half.proxies.has_value(), broken != "proxies");
    // Without this delete the broken keeper would still be there in the second round and fail the
    // half that is expected to succeed.
    ASSERT_TRUE(kv_->Delete(ctx_, key, false));
  }

  // A store that cannot answer fails both.
  auto closed = quillmar::store::OpenFast(SharedEtcd().Endpoints(), "cluster0", Duration::Seconds(2), 1);
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(closed->Close());
  auto none = NewKVBackedStore(path_, closed, log_)->GetKeepersAndProxiesInfo(ctx_);
  EXPECT_FALSE(none.keepers);
  EXPECT_FALSE(none.proxies);
}

// A sentinel's presence is written once and then kept alive by renewing its lease; the key is
// written again when its lease is gone or its time to live changes.
TEST_F(HaStore, SentinelInfoKeepsItsLease) {
  const std::string key = path_ + "/sentinels/info/s1";
  // Returns the lease the key hangs on, 0 for a key without a lease and -1 for no key. Unlike
  // GrantedTTL it records no failure, because a missing key is an expected answer here.
  auto lease_of = [&] {
    auto got = kv_->Client()->Get(ctx_, key);
    return got && !got->Kvs.empty() ? got->Kvs[0].Lease : int64_t{-1};
  };
  ASSERT_TRUE(s_->SetSentinelInfo(ctx_, cluster::SentinelInfo{"s1"}, Duration::Seconds(5)));
  const int64_t first = lease_of();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(s_->SetSentinelInfo(ctx_, cluster::SentinelInfo{"s1"}, Duration::Seconds(5)));
  // The same lease id shows that the second call renewed the lease and did not put the key on a
  // new one.
  EXPECT_EQ(lease_of(), first);

  // Revoking a lease deletes the keys attached to it, which gives the effect of an expiry without
  // waiting 20 s for one.
  ASSERT_TRUE(kv_->Client()->Revoke(ctx_, first));
  EXPECT_EQ(lease_of(), -1);
  ASSERT_TRUE(s_->SetSentinelInfo(ctx_, cluster::SentinelInfo{"s1"}, Duration::Seconds(5)));
  const int64_t second = lease_of();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(GrantedTTL(key), 20);

  // 5 s was granted as 20, so 30 s is a real change in length, and a granted lease cannot be
  // lengthened by renewing it: the key has to move to a new one.
  ASSERT_TRUE(s_->SetSentinelInfo(ctx_, cluster::SentinelInfo{"s1"}, Duration::Seconds(30)));
  EXPECT_NE(lease_of(), second);
  EXPECT_EQ(GrantedTTL(key), 30);
}

TEST_F(HaStore, FeedbackAndQuillmarInfo) {
  // The key lies outside path_: feedback is written under the full key the caller gives, not below
  // the group's path.
  const std::string key = UniquePrefix("remoteLogs") + "/node1/keeper_1";
  ASSERT_TRUE(s_->PutKeeperFeedback(ctx_, key, "last error: disk full"));
  // Splits the key at its last slash, so the prefix ends in /node1 and the name is keeper_1; the
  // read must join them back into the same key.
  auto got = s_->GetQuillmarInfo(ctx_, key.substr(0, key.rfind('/')), "keeper_1");
  ASSERT_TRUE(got && *got) << (got ? "missing" : got.error().Message());
  EXPECT_EQ((*got)->Value, "last error: disk full");
  EXPECT_EQ((*got)->Key, key);
  auto lease = kv_->Client()->Get(ctx_, key);
  // Lease 0 means none: feedback stays in the store after the keeper that wrote it has gone.
  EXPECT_EQ(lease->Kvs.at(0).Lease, 0);

  // The prefix and key are joined with the cleaning join.
  auto joined = s_->GetQuillmarInfo(ctx_, key.substr(0, key.rfind('/')) + "//", "./keeper_1");
  ASSERT_TRUE(joined && *joined);

  auto missing = s_->GetQuillmarInfo(ctx_, path_, "nothing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  const auto infos = log_->Messages(logger::Level::kInfo);
  // One message for each of the three GetQuillmarInfo calls above, the one that found nothing
  // included.
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "got quillmar cluster path"), 3);
}

// A store whose every read reports the "Key not found in store" error.
class NotFoundStore final : public quillmar::store::Store {
 public:
  Result<KVPair> AtomicPutWithTTL(const Context&, const std::string&, std::string_view,
                                  const std::optional<KVPair>&, int64_t) override {
    return Fail(ErrKeyNotFound);
  }
  Status Close() override { return Ok(); }
  Status Delete(const Context&, const std::string&, bool) override { return Ok(); }
  // Reports absence as an error, where a successful result with an empty optional would be the
  // other way to say it. Callers have to treat both alike.
  Result<std::optional<KVPair>> Get(const Context&, const std::string&) override {
    return Fail(ErrKeyNotFound);
  }
  Result<std::optional<quillmar::store::MetaLockInfo>> GetMetaLockInfo(const Context&) override {
    return std::optional<quillmar::store::MetaLockInfo>();
  }
  Result<std::vector<KVPair>> List(const Context&, const std::string&) override {
    return Fail(ErrKeyNotFound);
  }
  // Locks, leases, watches and sessions fail with a plain text instead of ErrKeyNotFound, so a
  // read that came to depend on one of them could not pass for absence.
  Result<quillmar::store::LockPtr> Lock(const Context&, const std::string&) override {
    return Fail("no locks");
  }
  Result<quillmar::store::LockPtr> MetaLock(const Context&) override { return Fail("no locks"); }
  Status Put(const Context&, const std::string&, std::string_view) override { return Ok(); }
  Status PutWithTTL(const Context&, const std::string&, std::string_view, int64_t) override { return Ok(); }
  Result<quillmar::store::Lease> Grant(const Context&, int64_t) override { return Fail("no leases"); }
  Result<int64_t> KeepAliveOnce(const Context&, int64_t) override { return Fail("no leases"); }
  Result<int64_t> LeaseTimeToLive(const Context&, int64_t) override { return Fail("no leases"); }
  Status PutWithLease(const Context&, const std::string&, std::string_view, int64_t) override { return Ok(); }
  Result<quillmar::store::LockPtr> TryLock(const Context&, const std::string&) override {
    return Fail("no locks");
  }
  Result<quillmar::store::LockPtr> TryMetaLock(const Context&) override { return Fail("no locks"); }
  Result<std::shared_ptr<quillmar::store::etcd::Watcher>> Watch(
      const Context&, const std::string&, const quillmar::store::WatchOptions&) override {
    return Fail("no watches");
  }
  Result<std::unique_ptr<quillmar::store::etcd::Session>> NewSession(const Context&, int64_t) override {
    return Fail("no sessions");
  }
};

// Needs no etcd: the store under test is built directly on the stub. Get and List fail with
// ErrKeyNotFound there, and the reads must turn that into success with nothing in it.
TEST(HaStoreNotFound, ReadsAsAbsence) {
  KVBackedStore s("quillmar/c/ha/cluster/rg", std::make_shared<NotFoundStore>(),
                  std::make_shared<testing::RecordingLogger>());
  const Context ctx = Context::Background();
  auto cd = s.GetClusterData(ctx);
  ASSERT_TRUE(cd);
  EXPECT_FALSE(cd->data || cd->pair);
  EXPECT_TRUE(s.GetKeepersInfo(ctx)->empty());
  EXPECT_TRUE(s.GetSentinelsInfo(ctx)->empty());
  EXPECT_TRUE(s.GetProxiesInfo(ctx)->empty());
  // The star unwraps the result, so what is tested is the optional inside: the call succeeded and
  // found no pair.
  EXPECT_FALSE(*s.GetQuillmarInfo(ctx, "a", "b"));
}

}  // namespace
}  // namespace quillmar::ha::store
