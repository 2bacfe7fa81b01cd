// The key-value operations against a real etcd.
#include <gtest/gtest.h>

#include <thread>

#include "store/etcd/client.h"
#include "store/etcd_store.h"
#include "store/retrier.h"
#include "store_test_util.h"
#include "support/etcd_fixture.h"

namespace quillmar::store {
namespace {

using testing::SharedEtcd;
using Clock = std::chrono::steady_clock;

// Every test gets its own store on the shared etcd and its own key prefix, so tests neither see
// each other's keys nor have to delete them. OpenFast's defaults apply: 1 s per attempt, two
// attempts, 50 ms pauses. The timing checks below depend on these numbers.
class KV : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = OpenFast(SharedEtcd().Endpoints(), "cluster0");
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may dereference s_
    // without checking it again.
    ASSERT_NE(s_, nullptr);
    p_ = UniquePrefix("kv");
  }
  Context ctx_ = Context::Background();
  std::shared_ptr<EtcdV3Store> s_;
  std::string p_;
};

// Absence is a normal answer, not a failure: Get succeeds with an empty optional, List with an
// empty vector, and both kinds of Delete succeed. Callers therefore check two layers, the result
// and then the optional inside it, as `first && *first` does below.
TEST_F(KV, AbsentKeysAreNoErrors) {
  auto got = s_->Get(ctx_, p_ + "/absent");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->has_value());
  auto list = s_->List(ctx_, p_ + "/nothing");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(s_->Delete(ctx_, p_ + "/absent", false));
  EXPECT_TRUE(s_->Delete(ctx_, p_ + "/absent", true));
}

TEST_F(KV, PutGetCarriesTheModificationRevision) {
  const std::string key = p_ + "/k";
  ASSERT_TRUE(s_->Put(ctx_, key, "v1"));
  auto first = s_->Get(ctx_, key);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(s_->Put(ctx_, key, "v2"));
  auto second = s_->Get(ctx_, key);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->Value, "v2");
  EXPECT_EQ((*second)->Key, key);
  // The revision counter belongs to the whole etcd keyspace, not to one key, so the test asks for
  // growth and not for a step of one.
  EXPECT_GT((*second)->LastIndex, (*first)->LastIndex);
  // This read goes round the store to the raw client, so LastIndex is held against etcd's own
  // field and not against another value the store produced.
  auto raw = s_->Client()->Get(ctx_, key);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*second)->LastIndex, static_cast<uint64_t>(raw->Kvs.at(0).ModRevision));
}

// A prefix is matched byte by byte: "repgroup" also finds "repgroups", not just "repgroup/a". A
// caller that wants only the children has to append the slash itself.
TEST_F(KV, PrefixesAddNoSeparator) {
  const std::string base = p_ + "/quillmar/cluster0/data/";
  for (const char* k : {"repgroup", "repgroups", "repgroup/a", "other"}) {
    ASSERT_TRUE(s_->Put(ctx_, base + k, k));
  }
  auto list = s_->List(ctx_, base + "repgroup");
  ASSERT_TRUE(list);
  std::vector<std::string> keys;
  for (const auto& kv : *list) keys.push_back(kv.Key.substr(base.size()));
  // The order is part of the check: keys come back sorted by bytes, and '/' (0x2F) sorts before
  // 's' (0x73), so "repgroup/a" precedes "repgroups".
  EXPECT_EQ(keys, (std::vector<std::string>{"repgroup", "repgroup/a", "repgroups"}));

  // The prefix delete follows the same byte rule as List, so it takes three of the four keys and
  // leaves "other".
  ASSERT_TRUE(s_->Delete(ctx_, base + "repgroup", true));
  list = s_->List(ctx_, base);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).Key, base + "other");

  // Without the flag only the exact key goes.
  ASSERT_TRUE(s_->Put(ctx_, base + "x", "1"));
  // "xy" starts with "x", so it would vanish too if the delete below treated its key as a prefix.
  ASSERT_TRUE(s_->Put(ctx_, base + "xy", "1"));
  ASSERT_TRUE(s_->Delete(ctx_, base + "x", false));
  EXPECT_TRUE(s_->Get(ctx_, base + "xy")->has_value());
  EXPECT_FALSE(s_->Get(ctx_, base + "x")->has_value());
}

TEST_F(KV, CompareAndSet) {
  const std::string key = p_ + "/cas";
  // No previous pair: only when the key does not exist.
  auto created = s_->AtomicPutWithTTL(ctx_, key, "one", std::nullopt, 0);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->Key, key);
  EXPECT_EQ(created->Value, "one");
  auto read = s_->Get(ctx_, key);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(created->LastIndex, (*read)->LastIndex) << "LastIndex is the revision of this write";

  struct Case {
    const char* name;
    std::optional<KVPair> previous;
    bool ok;
  };
  // Only the revision differs from the real pair, so a refusal can come from nothing else. If the
  // key was created at revision 40, this pair claims 39.
  KVPair stale = *created;
  stale.LastIndex -= 1;
  KVPair current = *created;
  // The rows run in order against one key and depend on each other. The first two must leave it
  // untouched for the third to succeed; the third then moves the revision on, which turns the very
  // same pair stale for the fourth.
  const Case cases[] = {
      {"no previous pair, key exists", std::nullopt, false},
      {"stale previous pair", stale, false},
      {"current previous pair", current, true},
      {"the same pair again is stale now", current, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    // The case's name doubles as the value written, so the read below shows which row's write took
    // effect.
    auto r = s_->AtomicPutWithTTL(ctx_, key, c.name, c.previous, 0);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_GT(r->LastIndex, created->LastIndex);
      auto now = s_->Get(ctx_, key);
      EXPECT_EQ((*now)->Value, c.name);
      // The returned index must match what a read gives, so that a caller can feed the returned
      // pair into its next compare-and-set without reading first.
      EXPECT_EQ((*now)->LastIndex, r->LastIndex);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrKeyModified)) << r.error().Message();
      // A lost comparison is retried like every failure: 2 attempts, 2 pauses of 50 ms.
      EXPECT_GE(SecondsSince(start), 0.1);
    }
  }
}

TEST_F(KV, LeasesExpire) {
  auto client = s_->Client();
  // Three ways to write: plain passes a TTL of 0 and gets no lease, cas takes its lease through
  // the compare-and-set, ttl through the simple put.
  const std::string plain = p_ + "/plain", cas = p_ + "/cas", ttl = p_ + "/ttl";
  ASSERT_TRUE(s_->AtomicPutWithTTL(ctx_, plain, "v", std::nullopt, 0));
  ASSERT_TRUE(s_->AtomicPutWithTTL(ctx_, cas, "v", std::nullopt, 1));
  ASSERT_TRUE(s_->PutWithTTL(ctx_, ttl, "v", 1));
  // The at(0) throws when the key is gone, so this helper works only while the key exists. That is
  // why the leases are looked at straight after the writes.
  auto lease_of = [&](const std::string& k) { return client->Get(ctx_, k)->Kvs.at(0).Lease; };
  EXPECT_EQ(lease_of(plain), 0);
  EXPECT_NE(lease_of(cas), 0);
  EXPECT_NE(lease_of(ttl), 0);
  auto granted = client->TimeToLive(ctx_, lease_of(ttl));
  ASSERT_TRUE(granted);
  // etcd raises a TTL that is shorter than one and a half election timeouts. With the fixture's
  // 500 ms that floor is 750 ms, rounded up to 1 s, so the request is granted as asked; with
  // etcd's default of 1000 ms it would come back as 2.
  EXPECT_EQ(granted->GrantedTTL, 1);

  // etcd drops expired leases in a background pass, not at the exact second, so the test polls
  // with a generous limit instead of sleeping for 1 s.
  const auto until = Clock::now() + std::chrono::seconds(6);
  bool gone = false;
  while (!gone && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = !s_->Get(ctx_, cas)->has_value() && !s_->Get(ctx_, ttl)->has_value();
  }
  EXPECT_TRUE(gone) << "keys with a 1 s lease still there after 6 s";
  // The key without a lease is the control: it shows that the other two went because of their
  // leases.
  EXPECT_TRUE(s_->Get(ctx_, plain)->has_value());
}

// A lease that its owner renews: writes under it, renewals that keep its keys, and a lost
// lease reported as such by both the renewal and the write.
TEST_F(KV, LeaseRenewedByItsOwner) {
  const std::string key = p_ + "/beat";
  auto lease = s_->Grant(ctx_, 2);
  ASSERT_TRUE(lease) << lease.error().Message();
  // The server may grant more than was asked for, so only the lower bound is checked.
  EXPECT_GE(lease->TTL, 2);
  ASSERT_TRUE(s_->PutWithLease(ctx_, key, "v1", lease->ID));
  // A renewal touches the lease and not the key, so this index must still hold after all the
  // renewals. A renewal done by writing the key again would change it.
  const uint64_t written = (*s_->Get(ctx_, key))->LastIndex;

  // Renewed past three times its time to live, the key stays, unchanged.
  const auto until = Clock::now() + std::chrono::seconds(6);
  while (Clock::now() < until) {
    // One renewal every 500 ms against a 2 s lease gives about four chances per lifetime, so a
    // single slow call does not lose the key.
    auto ttl = s_->KeepAliveOnce(ctx_, lease->ID);
    ASSERT_TRUE(ttl) << ttl.error().Message();
    EXPECT_GT(*ttl, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  auto kept = s_->Get(ctx_, key);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->LastIndex, written);

  // Revoking a lease deletes its keys in the same step, so the next read needs no polling, unlike
  // an expiry.
  ASSERT_TRUE(s_->Client()->Revoke(ctx_, lease->ID));
  EXPECT_FALSE(s_->Get(ctx_, key)->has_value());
  // The two calls report the lost lease differently: the renewal succeeds with a remaining time of
  // 0, while the write fails with ErrLeaseNotFound. An owner that looks only at the renewal's
  // status would miss the loss.
  auto gone = s_->KeepAliveOnce(ctx_, lease->ID);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(*gone, 0);
  auto put = s_->PutWithLease(ctx_, key, "v2", lease->ID);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Is(etcd::ErrLeaseNotFound)) << put.error().Message();
}

TEST_F(KV, OddKeysAndLargeValues) {
  // Keys are bytes: anything goes through unchanged.
  for (std::string k : {std::string("sp ace"), std::string("nul\0byte", 8), std::string("\xff\xfe"),
                        std::string("ünïcödé/..//."), std::string("line\nbreak")}) {
    // The bytes go in as they are, including the zero byte: "nul\0byte" is built with its length
    // of 8 because a plain literal would end after "nul". The value repeats the odd part, so
    // values are tested along with keys.
    const std::string key = p_ + "/" + k;
    ASSERT_TRUE(s_->Put(ctx_, key, k));
    auto got = s_->Get(ctx_, key);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->Value, k);
  }
  // This is 1048576 bytes, below etcd's default request limit of 1.5 MiB, which the fixture does
  // not change. The 4 MiB value further down exceeds it.
  const std::string one_mb(1 << 20, 'x');
  ASSERT_TRUE(s_->Put(ctx_, p_ + "/big", one_mb));
  EXPECT_EQ((*s_->Get(ctx_, p_ + "/big"))->Value.size(), one_mb.size());

  // Beyond the server's request limit: a clear error, no crash, bounded by the retrier.
  const std::string huge(4 << 20, 'y');
  auto st = s_->Put(ctx_, p_ + "/huge", huge);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Message().empty());
  // The compare-and-set path puts its own text in front of the cause, so the check is on the
  // prefix and leaves the rest open.
  auto cas = s_->AtomicPutWithTTL(ctx_, p_ + "/huge", huge, std::nullopt, 0);
  ASSERT_FALSE(cas);
  EXPECT_TRUE(cas.error().Message().starts_with("failed to commit tx: ")) << cas.error().Message();

  // An empty key is refused by the server.
  auto empty = s_->Put(ctx_, "", "v");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "etcdserver: key is not provided");
}

TEST_F(KV, WatchDeliversChanges) {
  auto client = s_->Client();
  const std::string key = p_ + "/watched";
  ASSERT_TRUE(s_->Put(ctx_, key, "before"));
  ASSERT_TRUE(s_->Delete(ctx_, key, false));  // watching a deleted key is fine
  etcd::WatchOptions opts;
  opts.RequireLeader = true;
  // No start revision is set, so the watch begins at the present: the put and delete above are not
  // replayed, and "after" has to be the first value seen.
  auto w = client->Watch(ctx_, key, opts);
  ASSERT_TRUE(w) << w.error().Message();
  // The sibling begins with the watched key, so a watch that took its key as a prefix would
  // deliver this event first.
  ASSERT_TRUE(s_->Put(ctx_, key + "-sibling", "not watched"));
  ASSERT_TRUE(s_->Put(ctx_, key, "after"));
  ASSERT_TRUE(s_->Delete(ctx_, key, false));

  // One deadline covers the whole loop. etcd may send both events in one response or in two, so
  // the loop counts events and not responses.
  auto [rctx, cancel] = WithTimeout(ctx_, Duration::Seconds(5));
  std::vector<etcd::Event> events;
  while (events.size() < 2) {
    auto r = (*w)->Recv(rctx);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_FALSE(r->Canceled);
    events.insert(events.end(), r->Events.begin(), r->Events.end());
  }
  cancel();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].T, etcd::Event::Type::kPut);
  EXPECT_EQ(events[0].Kv.Value, "after");
  EXPECT_EQ(events[1].T, etcd::Event::Type::kDelete);

  (*w)->Close();
  (*w)->Close();
  // Closing twice is allowed, and a later Recv must return at once. ctx_ has no deadline, so a
  // Recv that waited here would hang the test.
  auto after = (*w)->Recv(ctx_);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrChannelClosed));
}

TEST_F(KV, WatchEndsWithItsContext) {
  auto [wctx, cancel] = WithCancel(ctx_);
  auto w = s_->Client()->Watch(wctx, p_ + "/w");
  ASSERT_TRUE(w) << w.error().Message();
  // The lambda takes a copy of cancel because the detached thread may still be running when this
  // function's locals are gone.
  std::thread([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  }).detach();
  // Recv gets ctx_ and not wctx, so the error can come only from the watch having closed and not
  // from Recv's own context being cancelled.
  auto r = (*w)->Recv(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrChannelClosed));
  // Many watches share one stream; the others keep working.
  auto w2 = s_->Client()->Watch(ctx_, p_ + "/w2");
  ASSERT_TRUE(w2);
  ASSERT_TRUE(s_->Put(ctx_, p_ + "/w2", "x"));
  auto [rctx, rcancel] = WithTimeout(ctx_, Duration::Seconds(5));
  auto got = (*w2)->Recv(rctx);
  rcancel();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Events.at(0).Kv.Value, "x");
}

TEST(Open, BadEndpointsAndUnreachableClusters) {
  struct Case {
    const char* name;
    std::string endpoints;
    double min_seconds;  // the dial timeout, for endpoints that could answer
    double max_seconds;
  };
  // Port 1 on loopback: nothing listens there.
  const std::string dead = "http://127.0.0.1:1";
  // Malformed endpoints must be refused without dialling, hence the 0.5 s ceiling. The unreachable
  // ones have to use up the 500 ms dial timeout; 0.45 leaves a little slack for timers.
  const Case cases[] = {
      {"empty list", "", 0, 0.5},
      {"empty pieces", ",,", 0, 0.5},
      {"no port", "http://127.0.0.1", 0, 0.5},
      {"port out of range", "http://127.0.0.1:99999", 0, 0.5},
      {"unsupported scheme", "unix:///tmp/etcd.sock", 0, 0.5},
      {"path", "http://127.0.0.1:2379/v3", 0, 0.5},
      {"unreachable", dead, 0.45, 2.5},
      {"unreachable twice", dead + "," + dead, 0.45, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenOptions o;
    o.ClusterName = "cluster0";
    o.Endpoints = c.endpoints;
    o.Timeout = Duration::Milliseconds(500);
    const auto start = Clock::now();
    auto s = Open(o);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().SameAs(ErrClusterUnavailable)) << s.error().Message();
    // The exact text is compared because every cause, from a bad port to a dead host, must end in
    // the same plain error.
    EXPECT_EQ(s.error().Message(), "etcd cluster unavailable");
    EXPECT_GE(SecondsSince(start), c.min_seconds);
    EXPECT_LT(SecondsSince(start), c.max_seconds);
  }
}

TEST(Open, OneGoodEndpointAmongDeadOnesIsEnough) {
  OpenOptions o;
  o.ClusterName = "cluster0";
  // The dead endpoint comes first, so the client has to get past it to reach the good one.
  o.Endpoints = "http://127.0.0.1:1," + SharedEtcd().Endpoint(0);
  o.Timeout = Duration::Seconds(2);
  o.Retries = 0;  // treated as one attempt
  auto s = Open(o);
  ASSERT_TRUE(s) << s.error().Message();
  const std::string key = UniquePrefix("open");
  auto ctx = Context::Background();
  ASSERT_TRUE((*s)->Put(ctx, key, "v"));
  auto got = (*s)->Get(ctx, key);
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().Message());
  EXPECT_EQ((*got)->Value, "v");
  ASSERT_TRUE((*s)->Close());
  auto closed = (*s)->Get(ctx, key);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(etcd::ErrClientClosed)) << closed.error().Message();
}

// A store outage: an open watch whose stream breaks simply closes (it is not a cancellation by
// the server, which would come with an error), and once etcd answers again the client is back
// within a second or two - well inside a heartbeat key's time to live.
TEST(Outage, WatchClosesAndTheClientReconnectsPromptly) {
  // This test stops etcd, so it starts a cluster of its own; the shared one must stay up for the
  // other tests.
  auto etcd = testing::EtcdCluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().Message();
  OpenOptions o;
  o.ClusterName = "cluster0";
  o.Endpoints = (*etcd)->Endpoints();
  o.Timeout = Duration::Seconds(1);
  o.Retries = 1;
  auto s = Open(o);
  ASSERT_TRUE(s) << s.error().Message();
  const auto ctx = Context::Background();
  auto w = (*s)->Watch(ctx, "outage/w", {.RequireLeader = true});
  ASSERT_TRUE(w) << w.error().Message();

  (*etcd)->StopMember(0);
  auto [rctx, rcancel] = WithTimeout(ctx, Duration::Seconds(10));
  auto ended = (*w)->Recv(rctx);
  rcancel();
  ASSERT_FALSE(ended) << "the watch delivered a response after its stream broke";
  EXPECT_TRUE(ended.error().Is(ErrChannelClosed)) << ended.error().Message();
  // Requests fail while etcd is away, and the channel backs off between attempts.
  const auto outage_end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < outage_end) {
    EXPECT_FALSE((*s)->Get(ctx, "outage/k"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  ASSERT_TRUE((*etcd)->RestartMember(0));
  ASSERT_TRUE((*etcd)->WaitHealthy());
  // The clock starts only once etcd is healthy, so the time measured is the client's reconnection
  // and not the server's start.
  const auto back = Clock::now();
  // The body is empty because the Put itself does the waiting. The 30 s cap ends the loop if the
  // client never returns, and the check below then fails.
  while (!(*s)->Put(ctx, "outage/k", "v") && SecondsSince(back) < 30) {
  }
  EXPECT_LT(SecondsSince(back), 2.5) << "the client took this long to reconnect";
  auto again = (*s)->Watch(ctx, "outage/w", {.RequireLeader = true});
  EXPECT_TRUE(again) << again.error().Message();
}

// A retrier that claims success without running anything: the store must not hand out a
// value that no attempt produced.
class SkippingRetrier final : public Retrier {
 public:
  Status Exec(const Context&, const Attempt&) override { return Ok(); }
  Duration GetFuncTimeout() const override { return Duration::Seconds(1); }
};

TEST(Store, NeverReadsAResultThatWasNotProduced) {
  auto c = etcd::Client::New({.Endpoints = {SharedEtcd().Endpoint(0)}});
  ASSERT_TRUE(c);
  // The retrier reports Ok while every result is still unset. Each call must turn that into an
  // error; passing the Ok on would give callers an empty pair, or a write that never happened.
  auto s = EtcdV3Store::New(*c, "cluster0", std::make_shared<SkippingRetrier>(), 2, nullptr);
  auto ctx = Context::Background();
  EXPECT_FALSE(s->Get(ctx, "k"));
  EXPECT_FALSE(s->List(ctx, "k"));
  EXPECT_FALSE(s->AtomicPutWithTTL(ctx, "k", "v", std::nullopt, 0));
  EXPECT_FALSE(s->Put(ctx, "k", "v"));
}

}  // namespace
}  // namespace quillmar::store
